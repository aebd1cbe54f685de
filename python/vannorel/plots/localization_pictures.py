"""The picture of a localisation: the azimuth histogram with the sources
marked, and each moment's azimuth against time."""

from __future__ import annotations

import io

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from .head_pictures import AZIMUTH_LABEL

#: Size of the picture in pixels (width, height).
PICTURE_SIZE = (1200, 900)
_DPI = 100


def draw_localization(found, title: str = "") -> Figure:
    """A matplotlib figure of ``found`` (a `Localization`)."""
    figure = Figure(figsize=(PICTURE_SIZE[0] / _DPI, PICTURE_SIZE[1] / _DPI), dpi=_DPI)
    FigureCanvasAgg(figure)
    top, bottom = figure.subplots(2, 1)
    total = found.histogram.sum()
    share = found.smoothed / total if total > 0 else found.smoothed
    top.plot(found.bins_deg, 100.0 * share, color="black", linewidth=1.0)
    for row, (azimuth, weight) in enumerate(zip(found.sources["azimuth_deg"],
                                                found.sources["weight"])):
        top.axvline(azimuth, color=f"C{row % 10}", linestyle="--")
        top.annotate(f"{row + 1}: {azimuth:+.1f} deg ({100 * weight:.0f} %)",
                     (azimuth, 100.0 * share.max() if share.size else 0.0),
                     textcoords="offset points", xytext=(4, -12 * (row + 1)),
                     color=f"C{row % 10}")
    top.set_xlim(-180, 180)
    top.set_xticks(np.arange(-180, 181, 30))
    top.set_xlabel(AZIMUTH_LABEL)
    top.set_ylabel("coherent weight per degree [%]\n(smoothed)")
    heading = title + (": " if title else "")
    top.set_title(heading + (found.message or f"{found.sources['azimuth_deg'].size} "
                                              "source(s), strongest first"))
    shown = np.isfinite(found.azimuth_deg)
    for row in range(-1, found.sources["azimuth_deg"].size):
        mine = shown & (found.source == row)
        bottom.scatter(found.time[mine], found.azimuth_deg[mine], s=4,
                       color="0.6" if row < 0 else f"C{row % 10}",
                       label="no source" if row < 0 else f"source {row + 1}")
    bottom.set_ylim(-180, 180)
    bottom.set_yticks(np.arange(-180, 181, 45))
    bottom.set_xlabel("time [s]")
    bottom.set_ylabel("azimuth [deg]\n(+90 = left)")
    if shown.any():
        bottom.legend(loc="upper right", markerscale=3)
    figure.tight_layout()
    return figure


def localization_png(found, title: str = "") -> bytes:
    """The picture of ``found`` as PNG bytes."""
    buffer = io.BytesIO()
    draw_localization(found, title).savefig(buffer, format="png")
    return buffer.getvalue()
