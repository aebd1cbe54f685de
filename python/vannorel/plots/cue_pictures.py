"""One picture of a run: the four series over time, and the ITD and ILD
histograms of the coherent values.

The series are read once, block by block, so they may be memory-mapped
arrays larger than memory: each panel draws the smallest and largest
value of each of a few thousand columns, the coherent values as dots (at
most a few tens of thousands, every n-th one), and the histograms come
from a `CueAccumulator`."""

from __future__ import annotations

import io
import math
import warnings
from typing import List, Optional

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from ..files.formats import Cues, PathLike, atomic_write
from ..statistics.accumulator import CueStatistics
from ..statistics.selection import IC_THRESHOLD, SelectionRule
from ..statistics.summary import BLOCK_VALUES, accumulator_for, cue_blocks, cue_index

#: Size of the picture in pixels (width, height).
PICTURE_SIZE = (1200, 900)
_DPI = 100
#: Longer series are drawn as a min-max band over this many columns.
_MAX_LINE_POINTS = 4000
_MAX_DOTS = 20000
_ALL = "0.65"
_COHERENT = "tab:blue"
_WARMUP = "0.9"


class _Envelope:
    """The smallest and largest finite value of each column of
    ``width`` consecutive values of one series, taken block by block."""

    def __init__(self, width: int) -> None:
        self.width = width
        self.low: List[np.ndarray] = []
        self.high: List[np.ndarray] = []

    def add(self, values: np.ndarray) -> None:
        values = values.astype(np.float64)
        values[~np.isfinite(values)] = np.nan
        if self.width == 1:
            self.low.append(values)
            self.high.append(values)
            return
        columns = math.ceil(values.size / self.width)
        padded = np.full(columns * self.width, np.nan)
        padded[: values.size] = values
        padded = padded.reshape(columns, self.width)
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN columns
            self.low.append(np.nanmin(padded, axis=1))
            self.high.append(np.nanmax(padded, axis=1))

    def arrays(self):
        empty = np.zeros(0)
        return (np.concatenate(self.low) if self.low else empty,
                np.concatenate(self.high) if self.high else empty)


class _Dots:
    """Every n-th coherent (position, ITD, ILD), n doubling whenever
    more than twice `_MAX_DOTS` are kept."""

    def __init__(self) -> None:
        self.stride, self.seen = 1, 0
        self.kept: List[np.ndarray] = []

    def add(self, position: np.ndarray, itd: np.ndarray, ild: np.ndarray) -> None:
        ordinal = self.seen + np.arange(position.size)
        self.seen += position.size
        take = ordinal % self.stride == 0
        self.kept.append(np.stack([position[take], itd[take], ild[take]]).astype(np.float64))
        if sum(k.shape[1] for k in self.kept) > 2 * _MAX_DOTS:
            self.kept = [np.concatenate(self.kept, axis=1)[:, ::2]]
            self.stride *= 2

    def arrays(self) -> np.ndarray:
        return np.concatenate(self.kept, axis=1) if self.kept else np.zeros((3, 0))


def _draw_band(axes, x: np.ndarray, low: np.ndarray, high: np.ndarray, width: int,
               color: str) -> None:
    if width == 1:
        axes.plot(x, low, color=color, linewidth=0.8)
    else:
        axes.fill_between(x, low, high, color=color, linewidth=0.6, edgecolor=color)


def _histogram(axes, centres, counts, edges, median: float, label: str, unit: str,
               statistics: CueStatistics, zoom: float = 0.0) -> None:
    """Bars of ``counts``; with ``zoom`` > 0 the axis spans the occupied
    bins and a margin of at least ``zoom``."""
    total = int(np.sum(counts))
    if total:
        axes.bar(centres, counts, width=np.diff(edges), color=_COHERENT, align="center")
    if zoom and total:
        occupied = np.flatnonzero(counts)
        low, high = edges[occupied[0]], edges[occupied[-1] + 1]
        margin = max(zoom, 0.1 * (high - low))
        axes.set_xlim(max(edges[0], low - margin), min(edges[-1], high + margin))
    elif len(edges) > 1:
        axes.set_xlim(edges[0], edges[-1])
    if math.isnan(median):
        s = statistics
        axes.text(0.5, 0.5, f"no median:\n{total} coherent values,\nfewer than "
                  f"{s.min_coherent}\n({s.rule.min_coherent_ms:g} ms)",
                  ha="center", va="center", transform=axes.transAxes, fontsize=10,
                  color="tab:red")
        axes.set_title(f"{label} of {total} coherent values", fontsize=10)
    else:
        axes.axvline(median, color="black", linewidth=1, linestyle="--")
        axes.set_title(f"{label} of coherent values: median {median:.3g} {unit}",
                       fontsize=10)
    axes.set_xlabel(f"{label} [{unit}]")
    axes.set_ylabel("values")


def draw_cues(cues: Cues, ic_threshold: float = IC_THRESHOLD,
              title: Optional[str] = None, *, rule: Optional[SelectionRule] = None
              ) -> Figure:
    """The picture of ``cues`` as a matplotlib `Figure` (of
    `PICTURE_SIZE` pixels at 100 dpi). Grey: every value; blue: the
    coherent ones (``rule``, by default IC above ``ic_threshold``); the
    warm-up, left out of the selection, is shaded."""
    return _draw(cues, rule or SelectionRule(ic_threshold), title)[0]


def _draw(cues: Cues, rule: SelectionRule, title: Optional[str]):
    """The figure and the `CueStatistics` drawn in it, from one reading
    of the series."""
    figure = Figure(figsize=(PICTURE_SIZE[0] / _DPI, PICTURE_SIZE[1] / _DPI), dpi=_DPI)
    FigureCanvasAgg(figure)
    grid = figure.add_gridspec(4, 2, width_ratios=(2.6, 1), hspace=0.35, wspace=0.25,
                               left=0.07, right=0.97, top=0.92, bottom=0.07)
    n = len(cues)
    width = max(1, math.ceil(n / _MAX_LINE_POINTS))
    envelopes = [_Envelope(width) for _ in range(4)]
    dots = _Dots()
    accumulator = accumulator_for(cues, rule)
    block = max(1, BLOCK_VALUES // width) * width
    for first, ild, itd, ic, power in cue_blocks(cues, block):
        selected = accumulator.add(ild, itd, ic, cue_index(cues, first))
        with np.errstate(divide="ignore", invalid="ignore"):
            power_db = 10 * np.log10(np.where(power > 0, power.astype(np.float64), np.nan))
        for envelope, values in zip(envelopes, (ild, itd, ic, power_db)):
            envelope.add(values)
        chosen = np.flatnonzero(selected)
        dots.add(first + chosen, itd[chosen], ild[chosen])
    statistics = accumulator.result()

    if cues.fs and cues.maxitds is not None:
        def seconds(position):
            return (cue_index(cues, np.asarray(position, np.float64)) + cues.maxitds) / cues.fs
        x_label = "time [s]"
    else:
        def seconds(position):
            return cue_index(cues, np.asarray(position, np.float64))
        x_label = "frame"
    x = seconds(np.arange(0, n, width))
    dot_x, dot_itd, dot_ild = dots.arrays()
    dot_x = seconds(dot_x)

    labels = ("ILD [dB]", "ITD [ms]", "IC", "power [dB]")
    first_axes = None
    for row, (label, envelope) in enumerate(zip(labels, envelopes)):
        axes = figure.add_subplot(grid[row, 0], sharex=first_axes)
        first_axes = first_axes or axes
        low, high = envelope.arrays()
        with_dots = row < 2
        _draw_band(axes, x, low, high, width, _ALL if with_dots else _COHERENT)
        if with_dots:
            axes.plot(dot_x, dot_itd if row == 1 else dot_ild, ".", color=_COHERENT,
                      markersize=2)
        axes.set_ylabel(label)
        axes.grid(True, linewidth=0.3)
        if row < 3:
            axes.tick_params(labelbottom=False)
        if label == "IC":
            axes.axhline(rule.ic_threshold, color="tab:red", linewidth=1, linestyle="--")
            finite = low[np.isfinite(low)]
            bottom = max(-1.05, float(finite.min()) - 0.05) if finite.size else -1.05
            axes.set_ylim(bottom, 1.05)
        if label == "power [dB]":
            finite = low[np.isfinite(low)]
            top = high[np.isfinite(high)]
            if finite.size and top.size:
                # the first values start from silence; keep them from
                # squeezing the rest of the panel
                axes.set_ylim(np.percentile(finite, 1) - 6, top.max() + 3)
        in_warmup = min(n - 1, int(accumulator.dropped[0]))
        if in_warmup > 0:
            axes.axvspan(seconds(0), seconds(in_warmup), color=_WARMUP, zorder=0, linewidth=0)
    first_axes.set_xlim(x[0] if x.size else 0, seconds(n - 1) if n > 1 else 1)
    axes.set_xlabel(x_label)

    _draw_histograms(figure, grid, statistics, cues)
    figure.suptitle(_heading(title, statistics), fontsize=12)
    return figure, statistics


def _draw_histograms(figure, grid, statistics: CueStatistics, cues: Cues) -> None:
    right = grid[:, 1].subgridspec(2, 1, hspace=0.4)
    s = statistics
    centres = s.itd_values_ms.astype(np.float64)
    spacing = centres[1] - centres[0] if centres.size > 1 else 1.0
    edges = np.concatenate([centres - spacing / 2, centres[-1:] + spacing / 2])
    counts = s.itd_counts
    _histogram(figure.add_subplot(right[0]), centres, counts, edges, s.itd_median_ms,
               "ITD", "ms", s, zoom=0.0 if cues.fs else 0.1)
    ild_edges = s.ild_edges_db
    _histogram(figure.add_subplot(right[1]), (ild_edges[:-1] + ild_edges[1:]) / 2,
               s.ild_counts, ild_edges, s.ild_median_db, "ILD", "dB", s, zoom=2.0)


def _heading(title: Optional[str], s: CueStatistics) -> str:
    heading = f"{title}: " if title else ""
    if not s.frames:
        return f"{heading}no frames"
    warmup = "" if math.isnan(s.warmup_s) else f" after {1000 * s.warmup_s:.3g} ms warm-up"
    fraction = "n/a" if math.isnan(s.coherent_fraction) else f"{s.coherent_fraction:.1%}"
    text = f"{heading}{s.frames} frames, {fraction} with {s.rule.describe()}{warmup} (blue)"
    if math.isnan(s.itd_median_ms):
        text += "\nno medians: too few coherent values"
    return text


def plot_cues(cues: Cues, path: PathLike, ic_threshold: float = IC_THRESHOLD,
              title: Optional[str] = None, *, rule: Optional[SelectionRule] = None
              ) -> CueStatistics:
    """Write the picture of ``cues`` (see `draw_cues`) as a PNG file;
    returns the statistics it shows."""
    figure, statistics = _draw(cues, rule or SelectionRule(ic_threshold), title)
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=_DPI)
    atomic_write(path, lambda stream: stream.write(buffer.getvalue()))
    return statistics
