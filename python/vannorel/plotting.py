"""One picture of a run: the four series over time, and the ITD and ILD
histograms of the coherent frames."""

from __future__ import annotations

import io
import math
import warnings
from typing import Optional

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from .formats import Cues, PathLike, atomic_write
from .summary import IC_THRESHOLD, coherent_frames, coherent_summary

#: Size of the picture in pixels (width, height).
PICTURE_SIZE = (1200, 900)
_DPI = 100
#: Longer series are drawn as a min-max band over this many bins.
_MAX_LINE_POINTS = 4000
_MAX_DOTS = 20000
_ALL = "0.65"
_COHERENT = "tab:blue"


def _band(axes, x: np.ndarray, y: np.ndarray, color: str) -> None:
    """Draw y over x as a line, or for long series as the band between
    the smallest and largest value of each of a few thousand bins."""
    if y.size <= _MAX_LINE_POINTS:
        axes.plot(x, y, color=color, linewidth=0.8)
        return
    width = math.ceil(y.size / _MAX_LINE_POINTS)
    bins = math.ceil(y.size / width)
    padded = np.full(bins * width, np.nan)
    padded[: y.size] = y
    padded = padded.reshape(bins, width)
    padded[~np.isfinite(padded)] = np.nan
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN bins
        low = np.nanmin(padded, axis=1)
        high = np.nanmax(padded, axis=1)
    axes.fill_between(x[::width][:bins], low, high, color=color, linewidth=0.6,
                      edgecolor=color)


def _dots(axes, x: np.ndarray, y: np.ndarray, selected: np.ndarray) -> None:
    index = np.flatnonzero(selected)
    if index.size > _MAX_DOTS:
        index = index[:: math.ceil(index.size / _MAX_DOTS)]
    axes.plot(x[index], y[index], ".", color=_COHERENT, markersize=2)


def _histogram(axes, values: np.ndarray, edges, label: str, unit: str) -> None:
    values = values[np.isfinite(values)]
    if values.size == 0:
        axes.text(0.5, 0.5, "no coherent frames", ha="center", va="center",
                  transform=axes.transAxes)
    else:
        axes.hist(values, bins=edges, color=_COHERENT)
        median = float(np.median(values))
        axes.axvline(median, color="black", linewidth=1, linestyle="--")
        axes.set_title(f"{label} of coherent frames: median {median:.3g} {unit}",
                       fontsize=10)
    axes.set_xlabel(f"{label} [{unit}]")
    axes.set_ylabel("frames")


def draw_cues(cues: Cues, ic_threshold: float = IC_THRESHOLD,
              title: Optional[str] = None) -> Figure:
    """The picture of ``cues`` as a matplotlib `Figure` (of
    `PICTURE_SIZE` pixels at 100 dpi). Grey: every frame; blue: the
    frames whose IC exceeds ``ic_threshold``."""
    figure = Figure(figsize=(PICTURE_SIZE[0] / _DPI, PICTURE_SIZE[1] / _DPI), dpi=_DPI)
    FigureCanvasAgg(figure)
    grid = figure.add_gridspec(4, 2, width_ratios=(2.6, 1), hspace=0.35, wspace=0.25,
                               left=0.07, right=0.97, top=0.92, bottom=0.07)
    time = cues.time
    x = time if time is not None else np.arange(len(cues), dtype=np.float64)
    selected = coherent_frames(cues, ic_threshold)
    with np.errstate(divide="ignore", invalid="ignore"):
        power_db = 10 * np.log10(np.where(cues.power > 0, cues.power, np.nan))

    rows = [
        ("ILD [dB]", cues.ild, True),
        ("ITD [ms]", cues.itd, True),
        ("IC", cues.ic, False),
        ("power [dB]", power_db, False),
    ]
    first = None
    for row, (label, values, with_dots) in enumerate(rows):
        axes = figure.add_subplot(grid[row, 0], sharex=first)
        first = first or axes
        _band(axes, x, values.astype(np.float64), _ALL if with_dots else _COHERENT)
        if with_dots:
            _dots(axes, x, values, selected)
        axes.set_ylabel(label)
        axes.grid(True, linewidth=0.3)
        if row < 3:
            axes.tick_params(labelbottom=False)
        if label == "IC":
            axes.axhline(ic_threshold, color="tab:red", linewidth=1, linestyle="--")
            finite = cues.ic[np.isfinite(cues.ic)]
            bottom = max(-1.05, float(finite.min()) - 0.05) if finite.size else -1.05
            axes.set_ylim(bottom, 1.05)
        if label == "power [dB]" and np.isfinite(values).any():
            # the first frames start from silence; keep them from
            # squeezing the rest of the panel
            finite = values[np.isfinite(values)]
            axes.set_ylim(np.percentile(finite, 1) - 6, finite.max() + 3)
    first.set_xlim(x[0] if x.size else 0, x[-1] if x.size > 1 else 1)
    axes.set_xlabel("time [s]" if time is not None else "frame")

    if cues.fs and cues.maxitds is not None:
        step = 1000.0 / cues.fs
        itd_edges = (np.arange(-cues.maxitds, cues.maxitds + 2) - 0.5) * step
    else:
        itd_edges = 50
    if cues.maxild and cues.maxild > 0:
        ild_edges = np.linspace(-cues.maxild, cues.maxild, 81)
    else:
        ild_edges = 50
    right = grid[:, 1].subgridspec(2, 1, hspace=0.4)
    _histogram(figure.add_subplot(right[0]), cues.itd[selected], itd_edges, "ITD", "ms")
    _histogram(figure.add_subplot(right[1]), cues.ild[selected], ild_edges, "ILD", "dB")

    summary = coherent_summary(cues, ic_threshold)
    heading = f"{title}: " if title else ""
    figure.suptitle(
        f"{heading}{len(cues)} frames, {summary['coherent_fraction']:.1%} with IC > "
        f"{ic_threshold:g} (blue)" if len(cues) else f"{heading}no frames",
        fontsize=12,
    )
    return figure


def plot_cues(cues: Cues, path: PathLike, ic_threshold: float = IC_THRESHOLD,
              title: Optional[str] = None) -> None:
    """Write the picture of ``cues`` (see `draw_cues`) as a PNG file."""
    figure = draw_cues(cues, ic_threshold, title)
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=_DPI)
    atomic_write(path, lambda stream: stream.write(buffer.getvalue()))
