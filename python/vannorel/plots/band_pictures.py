"""One picture of per-band cues: ITD, ILD and IC maps over time x band
(incoherent values grey), and per band the histograms of the coherent
ITDs and ILDs as 2-D maps with the medians drawn."""

from __future__ import annotations

import io
from typing import Optional

import numpy as np
from matplotlib import colormaps
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.colors import LogNorm
from matplotlib.figure import Figure

from ..analysis.bands import BandCues
from ..files.formats import PathLike, atomic_write

#: Size of the picture in pixels (width, height).
BAND_PICTURE_SIZE = (1600, 1350)
_DPI = 100
#: Maps of more hops than this are drawn from every k-th column.
_MAX_COLUMNS = 3000
_GREY = "0.82"


def _band_ticks(axes, cf: np.ndarray, axis: str = "y") -> None:
    step = max(1, cf.size // 8)
    ticks = np.arange(0, cf.size, step)
    labels = [f"{f / 1000:.2g}k" if f >= 1000 else f"{f:.0f}" for f in cf[ticks]]
    if axis == "y":
        axes.set_yticks(ticks, labels)
        axes.set_ylabel("band centre [Hz]")
    else:
        axes.set_xticks(ticks, labels)


def _selected(maps: BandCues) -> np.ndarray:
    """Which map values the statistics' rule selects (IC above the
    threshold, after each band's warm-up; the rising rule as run)."""
    threshold = np.full(maps.cf.size, float(np.asarray(maps.params.get("ic_threshold", 0.98))))
    if "band_cues" in maps.params and str(maps.params.get("cues", "integer")) != "integer":
        envelope = np.asarray(maps.params["band_cues"]).astype(str) == "envelope"
        threshold[envelope] = float(np.asarray(maps.params["envelope_ic_threshold"]))
    chosen = maps.ic > threshold[:, None]
    hop = int(np.asarray(maps.params.get("hop", 1)))
    warmup = np.asarray(maps.params.get("warmup", np.zeros(maps.cf.size)), np.int64)
    index = np.arange(maps.time.size) * hop
    chosen &= index[None, :] >= warmup[:, None]
    return chosen


def _map(figure, axes, maps: BandCues, values: np.ndarray, shown: Optional[np.ndarray],
         title: str, unit: str, cmap: str, limits) -> None:
    stride = max(1, -(-values.shape[1] // _MAX_COLUMNS))
    data = values[:, ::stride].astype(np.float64)
    if shown is not None:
        data = np.where(shown[:, ::stride], data, np.nan)
    colours = colormaps[cmap].copy()
    colours.set_bad(_GREY)
    t = maps.time
    extent = (t[0] if t.size else 0.0, t[-1] if t.size else 1.0, -0.5, maps.cf.size - 0.5)
    image = axes.imshow(np.ma.masked_invalid(data), aspect="auto", origin="lower",
                        interpolation="nearest", cmap=colours, extent=extent,
                        vmin=limits[0], vmax=limits[1])
    figure.colorbar(image, ax=axes, label=unit, pad=0.01)
    _band_ticks(axes, maps.cf)
    axes.set_xlabel("time [s]")
    axes.set_title(title)


def _histogram_map(figure, axes, counts: np.ndarray, edges: np.ndarray,
                   medians: np.ndarray, cf: np.ndarray, title: str, unit: str,
                   modes: Optional[np.ndarray] = None,
                   weights: Optional[np.ndarray] = None) -> None:
    if counts.sum() == 0:
        axes.text(0.5, 0.5, "no coherent values", ha="center", va="center",
                  transform=axes.transAxes)
    else:
        image = axes.pcolormesh(edges, np.arange(cf.size + 1) - 0.5, np.where(counts > 0, counts,
                                np.nan), norm=LogNorm(vmin=1, vmax=max(2, counts.max())),
                                cmap="viridis", shading="flat")
        figure.colorbar(image, ax=axes, label="values", pad=0.01)
    # Markers, not a line: a line from band to band would cross between the
    # ridges of several sources. Where a band has several modes they stand
    # for it (sized by their share), and its median is not drawn.
    rows = np.arange(cf.size)
    several = np.zeros(cf.size, bool)
    if modes is not None and weights is not None:
        several = np.isfinite(modes).sum(axis=1) >= 2
        shown = np.isfinite(modes) & several[:, None]
        if shown.any():
            axes.scatter(modes[shown], np.broadcast_to(rows[:, None], modes.shape)[shown],
                         s=12 + 60 * weights[shown], marker="D", color="tab:orange",
                         edgecolors="black", linewidths=0.5, label="modes (several sources)",
                         zorder=3)
    finite = np.isfinite(medians) & ~several
    axes.plot(medians[finite], rows[finite], "o", color="tab:red", markersize=3,
              label="median")
    axes.set_xlim(edges[0], edges[-1])
    axes.set_ylim(-0.5, cf.size - 0.5)
    _band_ticks(axes, cf)
    axes.set_xlabel(unit)
    axes.set_title(title)
    axes.legend(loc="upper right", fontsize="small")


def draw_bands(maps: BandCues, title: Optional[str] = None) -> Figure:
    """The picture as a matplotlib Figure."""
    figure = Figure(figsize=(BAND_PICTURE_SIZE[0] / _DPI, BAND_PICTURE_SIZE[1] / _DPI),
                    dpi=_DPI, layout="constrained")
    grid = figure.subplots(3, 2)
    chosen = _selected(maps)
    maxitd = float(np.asarray(maps.params.get("maxitds", 0))) * 1000.0 / maps.fs
    maxild = float(np.asarray(maps.params.get("maxild", 40.0)))
    threshold = float(np.asarray(maps.params.get("ic_threshold", 0.98)))
    rule = f"IC <= {threshold:g}"
    sources = np.asarray(maps.params.get("band_cues", [])).astype(str)
    if "envelope" in sources:
        rule += f", {float(np.asarray(maps.params['envelope_ic_threshold'])):g} in envelope bands"
    if "ambiguous" in maps.extra:
        rule += "; or ambiguous"
    _map(figure, grid[0, 0], maps, maps.itd, chosen, f"ITD (grey: {rule})",
         "ITD [ms]", "RdBu_r", (-maxitd or -1, maxitd or 1))
    ild_limit = max(1.0, float(np.nanmax(np.abs(np.where(chosen, maps.ild, 0.0)))) if
                    maps.ild.size else 1.0)
    _map(figure, grid[0, 1], maps, maps.ild, chosen, f"ILD (grey: {rule.split(';')[0]})",
         "ILD [dB]", "PuOr_r", (-ild_limit, ild_limit))

    stats = maps.statistics
    itd_values = np.asarray(stats["itd_values"], np.float64)
    step = itd_values[1] - itd_values[0] if itd_values.size > 1 else 0.02
    itd_edges = np.concatenate([itd_values - step / 2, [itd_values[-1] + step / 2]])
    _histogram_map(figure, grid[1, 0], np.asarray(stats["itd_hist"]), itd_edges,
                   np.asarray(stats["itd_median_ms"]), maps.cf,
                   "coherent ITDs per band (every value)", "ITD [ms]",
                   stats.get("itd_mode"), stats.get("itd_mode_weight"))
    # The ILD histogram in 1 dB bins for the eye (the statistics keep finer ones).
    ild_hist = np.asarray(stats["ild_hist"])
    ild_edges = np.asarray(stats["ild_edges"], np.float64)
    merge = max(1, int(round(1.0 / (ild_edges[1] - ild_edges[0])))) if ild_edges.size > 1 else 1
    bins = ild_hist.shape[1] // merge * merge
    coarse = ild_hist[:, :bins].reshape(ild_hist.shape[0], -1, merge).sum(axis=2)
    _histogram_map(figure, grid[1, 1], coarse, ild_edges[: bins + 1: merge],
                   np.asarray(stats["ild_median_db"]), maps.cf,
                   "coherent ILDs per band (every value)", "ILD [dB]",
                   stats.get("ild_mode"), stats.get("ild_mode_weight"))

    # IC from the lowest percentile up: near 1 is where the reading matters.
    low = float(np.nanpercentile(maps.ic, 1)) if maps.ic.size else 0.0
    _map(figure, grid[2, 0], maps, maps.ic, None, "IC", "IC", "magma",
         (max(-1.0, min(low, threshold - 0.02)), 1.0))
    axes = grid[2, 1]
    values = np.maximum(np.asarray(stats["values"], np.float64), 1.0)
    fraction = np.asarray(stats["coherent"], np.float64) / values
    axes.barh(np.arange(maps.cf.size), 100.0 * fraction, color="tab:blue", height=0.8)
    axes.set_xlim(0, 100)
    axes.set_ylim(-0.5, maps.cf.size - 0.5)
    _band_ticks(axes, maps.cf)
    axes.set_xlabel(f"coherent values [%] (not {rule.split(';')[0]}, after the warm-up)")
    axes.set_title("coherence per band")
    missing = np.flatnonzero(~np.isfinite(np.asarray(stats["itd_median_ms"])))
    for b in missing:
        axes.text(1, b, "too few for medians", va="center", fontsize="x-small")
    if title:
        figure.suptitle(title)
    return figure


def picture_png(maps: BandCues, title: Optional[str] = None) -> bytes:
    """The picture as the bytes of a PNG file."""
    buffer = io.BytesIO()
    FigureCanvasAgg(draw_bands(maps, title)).print_png(buffer)
    return buffer.getvalue()


def plot_bands(maps: BandCues, path: PathLike, title: Optional[str] = None) -> None:
    """Draws the picture into a PNG at ``path`` (replaced only once drawn)."""
    png = picture_png(maps, title)
    atomic_write(path, lambda stream: stream.write(png))
