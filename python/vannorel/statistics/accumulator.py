"""The statistics of the coherent cue values, accumulated block by block.

`CueAccumulator` takes the ILD, ITD and IC values in blocks, each block
with the cue index of its first value, for one series or for several
bands at once (arrays of shape (bands, n)). Memory does not grow with the
length of the series except for the exact ILD values, which it keeps up
to a budget:

- ITD takes only the values lag * 1000 / fs, so a count per lag gives
  its median and quartiles exactly.
- ILD is exact while the coherent values fit the budget; past it they go
  into 80,000 even bins over the clip range -limit..limit (each
  0.001 dB wide at +-40 dB) and the median and quartiles are those of the
  bin centres, within half a bin of the exact ones. Values exactly at the
  clip stay exact.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional, Sequence, Union

import numpy as np

from ._ic_hint import count_ic, ic_hint, new_ic_counts
from . import tables
from .selection import SelectionRule, min_coherent_count

#: Coherent ILD values kept exactly, at most (over all bands).
ILD_EXACT_BUDGET = 1 << 22
#: ILD bins once the exact values exceed the budget.
ILD_FINE_BINS = 80_000
#: Bins of the ILD histogram that is shown (0.25 dB at +-40 dB); each
#: holds 250 fine bins.
ILD_SHOWN_BINS = 320

_QUANTILES = (0.25, 0.5, 0.75)


def lag_values_ms(fs: int, maxitds: int) -> np.ndarray:
    """The ITDs the program can give, by lag index 0..2D, exactly as it
    forms them: single((lag - D) / fs) * 1000, rounded to single."""
    lags = np.arange(-maxitds, maxitds + 1, dtype=np.int64)
    quotient = lags.astype(np.float32) / np.float32(fs)
    return (quotient.astype(np.float64) * 1000.0).astype(np.float32)


def _lerp(low: np.ndarray, high: np.ndarray, t: np.ndarray) -> np.ndarray:
    """Linear interpolation as numpy's percentile forms it, from the
    nearer end, so that the result is exact when both ends are equal."""
    difference = high - low
    return np.where(t >= 0.5, high - difference * (1 - t), low + difference * t)


def quantiles_of_counts(values: np.ndarray, counts: np.ndarray,
                        quantiles: Sequence[float] = _QUANTILES) -> np.ndarray:
    """Quantiles (numpy's default, linear interpolation between ranks)
    of the data in which ``values[i]`` (ascending) occurs ``counts[i]``
    times; shape (bands, quantiles) for counts of shape (bands, values).
    NaN where a band has no data."""
    counts = np.atleast_2d(counts)
    cumulative = np.cumsum(counts, axis=1)
    total = cumulative[:, -1] if cumulative.shape[1] else np.zeros(counts.shape[0], np.int64)
    result = np.full((counts.shape[0], len(quantiles)), np.nan)
    for band in np.flatnonzero(total > 0):
        n = int(total[band])
        position = np.array(quantiles, dtype=np.float64) * (n - 1)
        below = np.floor(position)
        ranks = np.stack([below, np.minimum(below + 1, n - 1)]).astype(np.int64)
        picked = values[np.searchsorted(cumulative[band], ranks, side="right")]
        result[band] = _lerp(picked[0].astype(np.float64), picked[1].astype(np.float64),
                             position - below)
    return result


def _quantiles_of_values(chunks: List[np.ndarray],
                         quantiles: Sequence[float] = _QUANTILES) -> np.ndarray:
    """Quantiles as numpy's percentile gives them, of the values in
    ``chunks``, ranked in single precision (no double copy of them all)."""
    values = np.concatenate(chunks) if chunks else np.zeros(0, np.float32)
    n = values.size
    if n == 0:
        return np.full(len(quantiles), np.nan)
    position = np.array(quantiles, dtype=np.float64) * (n - 1)
    below = np.floor(position)
    ranks = np.stack([below, np.minimum(below + 1, n - 1)]).astype(np.int64)
    values.sort()  # faster than partitioning for six ranks
    low, high = values[ranks].astype(np.float64)
    return _lerp(low, high, position - below)


def _even_histogram(chunks: List[np.ndarray], edges: np.ndarray) -> np.ndarray:
    """np.histogram's counts over the evenly spaced ``edges`` (the last
    bin closed), without sorting the values."""
    bins = edges.size - 1
    counts = np.zeros(bins, np.int64)
    for chunk in chunks:
        values = chunk.astype(np.float64)
        values = values[(values >= edges[0]) & (values <= edges[-1])]
        index = ((values - edges[0]) * (bins / (edges[-1] - edges[0]))).astype(np.intp)
        np.clip(index, 0, bins - 1, out=index)
        index -= values < edges[index]  # rounding may put a value one bin off
        index += (values >= edges[index + 1]) & (index < bins - 1)
        counts += np.bincount(index, minlength=bins)
    return counts


def _kept(bounds: np.ndarray, keep: np.ndarray) -> np.ndarray:
    """The band bounds after keeping only the values where ``keep``."""
    return np.concatenate([[0], np.cumsum(keep)])[bounds]


def _finite(bounds: np.ndarray, values: np.ndarray):
    finite = np.isfinite(values)
    if finite.all():
        return bounds, values
    return _kept(bounds, finite), values[finite]


class _ValueDistribution:
    """Values of one cue per band, exact up to a budget, then in fine
    bins over -limit..limit (values exactly at +-limit kept apart)."""

    def __init__(self, bands: int, limit: float, budget: int) -> None:
        self.bands, self.limit, self.budget = bands, float(limit), budget
        self.chunks: List[List[np.ndarray]] = [[] for _ in range(bands)]
        self.kept = 0
        self.binned: Optional[np.ndarray] = None  # (bands, fine bins + 2) counts
        self.pending: List[np.ndarray] = []  # flat bin indices not yet counted
        self.pending_size = 0

    @property
    def exact(self) -> bool:
        return self.binned is None

    @property
    def resolution(self) -> float:
        return 2 * self.limit / ILD_FINE_BINS

    def add(self, bounds: np.ndarray, values: np.ndarray) -> None:
        """Take ``values`` (finite, single precision), those of band b
        between ``bounds[b]`` and ``bounds[b + 1]``."""
        if values.size == 0:
            return
        if self.binned is None:
            if self.kept + values.size <= self.budget:
                for b in np.flatnonzero(np.diff(bounds)):
                    self.chunks[b].append(values[bounds[b]:bounds[b + 1]])
                self.kept += values.size
                return
            self._start_bins()
        # per band ILD_FINE_BINS + 2 counts: exactly -limit, the fine
        # bins over the open range, exactly +limit
        scale = 1.0 / self.resolution
        index = np.multiply(values, scale, dtype=np.float64)
        index += self.limit * scale + 1
        index = index.astype(np.int64)
        np.clip(index, 1, ILD_FINE_BINS, out=index)
        if values.min() <= -self.limit:
            index[values <= -self.limit] = 0
        if values.max() >= self.limit:
            index[values >= self.limit] = ILD_FINE_BINS + 1
        for b in np.flatnonzero(np.diff(bounds)):
            if b:
                index[bounds[b]:bounds[b + 1]] += b * (ILD_FINE_BINS + 2)
        self.pending.append(index)
        self.pending_size += index.size
        if self.pending_size >= max(self.binned.size, 1 << 20):  # type: ignore[union-attr]
            self._count_pending()

    def _start_bins(self) -> None:
        self.binned = np.zeros((self.bands, ILD_FINE_BINS + 2), np.int64)
        chunks, self.chunks, self.kept = self.chunks, [[] for _ in range(self.bands)], 0
        for b, parts in enumerate(chunks):
            for part in parts:
                bounds = np.zeros(self.bands + 1, np.int64)
                bounds[b + 1:] = part.size
                self.add(bounds, part)

    def _count_pending(self) -> None:
        if self.pending_size:
            flat = np.concatenate(self.pending)
            self.binned += np.bincount(flat, minlength=self.binned.size).reshape(  # type: ignore[union-attr]
                self.binned.shape)  # type: ignore[union-attr]
        self.pending, self.pending_size = [], 0

    def counts(self) -> np.ndarray:
        """Values per band."""
        if self.binned is None:
            return np.array([sum(c.size for c in parts) for parts in self.chunks], np.int64)
        self._count_pending()
        return self.binned.sum(axis=1)

    def quantiles(self) -> np.ndarray:
        """(bands, 3): the quartiles and the median of each band."""
        if self.binned is None:
            return np.stack([_quantiles_of_values(parts) for parts in self.chunks])
        self._count_pending()
        centres = -self.limit + (np.arange(ILD_FINE_BINS) + 0.5) * self.resolution
        values = np.concatenate([[-self.limit], centres, [self.limit]])
        return quantiles_of_counts(values, self.binned)

    def histogram(self, edges: np.ndarray) -> np.ndarray:
        """(bands, len(edges) - 1) counts over ``edges``, which, once
        binned, must be ILD_SHOWN_BINS even bins over the whole range."""
        if self.binned is None:
            return np.stack([_even_histogram(parts, edges) for parts in self.chunks])
        self._count_pending()
        fine = self.binned[:, 1:-1].reshape(self.bands, ILD_SHOWN_BINS, -1)
        shown = fine.sum(axis=2)
        shown[:, 0] += self.binned[:, 0]
        shown[:, -1] += self.binned[:, -1]
        return shown


@dataclass
class CueStatistics:
    """What `CueAccumulator` found, per band (arrays of shape (bands,))
    or, for one series, as plain numbers.

    ``frames``: every value given; ``warmup_frames``: those the warm-up
    left out; ``coherent_frames``: those the rule selected;
    ``coherent_fraction``: coherent / (frames - warm-up). Medians and
    interquartile ranges (ITD in ms, ILD in dB) are NaN where fewer than
    ``min_coherent`` values were coherent; ``note`` then says why
    (empty when all is well). ``itd_counts`` over ``itd_values_ms`` (the
    ITDs of the lags; without ``fs``, centres of even bins) and
    ``ild_counts`` over ``ild_edges_db`` are the histograms of the
    coherent values; ``ild_exact`` says whether the ILD quartiles are
    exact or from bins ``ild_resolution_db`` wide."""

    rule: SelectionRule
    warmup_s: object
    min_coherent: int
    frames: object
    warmup_frames: object
    coherent_frames: object
    coherent_fraction: object
    itd_median_ms: object
    itd_iqr_ms: object
    ild_median_db: object
    ild_iqr_db: object
    note: object
    itd_values_ms: np.ndarray
    itd_counts: np.ndarray
    ild_edges_db: np.ndarray
    ild_counts: np.ndarray
    ild_exact: bool
    ild_resolution_db: float
    # The modes of the ITD and ILD histograms (vannorel.analysis.band_modes,
    # with_modes: dicts of centre, weight, spread in ms or dB), per band or
    # for the series; None until found.
    itd_modes: object = None
    ild_modes: object = None

    def __repr__(self) -> str:
        return tables.describe(self)

    def to_dataframe(self):
        """The summary as a ``pandas.DataFrame``: one row for one series,
        one per band for statistics of bands; the columns of `row` and
        ``warmup_frames``, the selection rule in ``attrs``."""
        return tables.frame(self)

    def row(self) -> dict:
        """The numbers of the summary row of one series (not of bands)."""
        return {name: getattr(self, name) for name in (
            "frames", "warmup_s", "coherent_frames", "coherent_fraction", "itd_median_ms",
            "itd_iqr_ms", "ild_median_db", "ild_iqr_db", "note")}


class CueAccumulator:
    """Counts, medians, interquartile ranges and histograms of the
    coherent ITD and ILD values of a run, taken block by block.

    ``fs`` and ``maxitds`` give the ITD grid (without them ITD is kept
    like ILD, over +-10 ms); ``maxild`` the ILD range (default 40 dB when
    unknown). ``warmup`` is the number of values at the start that the
    warm-up takes (one number, or one per band; None: unknown, nothing
    left out, and the note says so). ``bands`` is None for one series
    (blocks of shape (n,)) or the number of bands (blocks (bands, n)).
    ``step`` is the number of samples between two values given (a hop);
    the rising rule then compares with the value given before.
    """

    def __init__(self, *, fs: Optional[int], maxitds: Optional[int],
                 maxild: Optional[float], warmup: Union[None, int, Sequence[int]],
                 rule: SelectionRule = SelectionRule(), bands: Optional[int] = None,
                 step: int = 1, ild_budget: int = ILD_EXACT_BUDGET) -> None:
        self.single = bands is None
        self.bands = 1 if bands is None else int(bands)
        self.fs, self.maxitds, self.rule, self.step = fs, maxitds, rule, max(1, int(step))
        self.warmup_known = warmup is not None
        self.warmup = np.broadcast_to(
            np.asarray(0 if warmup is None else warmup, np.int64), (self.bands,)).copy()
        self.maxild = float(maxild) if maxild and maxild > 0 else 40.0
        self.min_coherent = min_coherent_count(rule, fs, self.step)
        self.threshold = np.float32(rule.ic_threshold)
        self.frames = 0
        self.dropped = np.zeros(self.bands, np.int64)
        self.coherent = np.zeros(self.bands, np.int64)
        self.previous_ic = np.full(self.bands, np.nan, np.float32)
        if fs and fs > 0 and maxitds is not None and maxitds >= 0:
            self.itd_values: Optional[np.ndarray] = lag_values_ms(fs, maxitds)
            self.itd_counts = np.zeros((self.bands, self.itd_values.size), np.int64)
            self.itd_other = None
        else:
            self.itd_values = None
            self.itd_other = _ValueDistribution(self.bands, 10.0, ild_budget)
        self.ild = _ValueDistribution(self.bands, self.maxild, ild_budget)
        # IC past the warm-up in bins of IC_BIN (NaN in none), for the note
        # of a selection that keeps too little.
        self.ic_counts = new_ic_counts(self.bands)

    def _shaped(self, values: object, name: str) -> np.ndarray:
        array = np.asarray(values)
        if self.single:
            array = array[None, :] if array.ndim == 1 else array
        if array.ndim != 2 or array.shape[0] != self.bands:
            raise ValueError(f"{name} must have shape ({'' if self.single else self.bands}"
                             f"{', ' if not self.single else ''}n), not {np.shape(values)}")
        return array

    def add(self, ild: object, itd: object, ic: object, start: int) -> np.ndarray:
        """Take one block: the values of cue index ``start`` onwards (in
        steps of ``step`` samples), blocks in order and without gaps.
        Returns the mask of the values selected, of the blocks' shape."""
        ild, itd, ic = (self._shaped(v, n) for v, n in ((ild, "ild"), (itd, "itd"), (ic, "ic")))
        if not ild.shape == itd.shape == ic.shape:
            raise ValueError(f"ild, itd and ic differ in shape: {ild.shape}, {itd.shape}, "
                             f"{ic.shape}")
        n = ic.shape[1]
        if n == 0:
            return np.zeros(ic.shape[1:] if self.single else ic.shape, bool)
        ic = ic.astype(np.float32, copy=False)
        # value i has the cue index start + step * i: the warm-up takes
        # the first ceil((warmup - start) / step) of them
        skip = np.minimum(n, -(-np.maximum(self.warmup - start, 0) // self.step))
        self.frames += n
        self.dropped += skip
        with np.errstate(invalid="ignore"):
            selected = ic > self.threshold
            if self.rule.rising:
                selected[:, 1:] &= ic[:, 1:] > ic[:, :-1]
                selected[:, 0] &= ic[:, 0] > self.previous_ic
        for band in np.flatnonzero(skip):
            selected[band, : skip[band]] = False
        self.previous_ic = ic[:, -1].copy()
        count_ic(self.ic_counts, ic, skip)
        counts = np.count_nonzero(selected, axis=1)
        self.coherent += counts
        chosen = np.flatnonzero(selected)  # with take, faster than a boolean index
        bounds = np.concatenate([[0], np.cumsum(counts)])
        self._add_itd(bounds, np.ascontiguousarray(itd).reshape(-1).take(chosen))
        values = np.ascontiguousarray(ild).reshape(-1).take(chosen).astype(np.float32,
                                                                          copy=False)
        self.ild.add(*_finite(bounds, values))
        return selected[0] if self.single else selected

    def _add_itd(self, bounds: np.ndarray, values: np.ndarray) -> None:
        """Count ``values`` (of band b between ``bounds[b]`` and
        ``bounds[b + 1]``) by lag."""
        bounds, values = _finite(bounds, values.astype(np.float32, copy=False))
        if self.itd_values is None:
            self.itd_other.add(bounds, values)  # type: ignore[union-attr]
            return
        d, size = int(self.maxitds), self.itd_values.size  # type: ignore[arg-type]
        lag = np.rint(values * np.float32(self.fs / 1000.0))
        lag += np.float32(d)
        inside = (lag >= 0) & (lag <= 2 * d)
        if not inside.all():
            bounds, values, lag = _kept(bounds, inside), values[inside], lag[inside]
        index = lag.astype(np.intp)
        on_grid = self.itd_values[index] == values
        if not on_grid.all():
            bounds, index = _kept(bounds, on_grid), index[on_grid]
        for b in np.flatnonzero(np.diff(bounds)):
            self.itd_counts[b] += np.bincount(index[bounds[b]:bounds[b + 1]], minlength=size)

    def result(self) -> CueStatistics:
        """The statistics of everything taken so far."""
        if self.itd_values is not None:
            itd_q = quantiles_of_counts(self.itd_values.astype(np.float64), self.itd_counts)
            itd_counts, itd_values = self.itd_counts.copy(), self.itd_values
        else:
            itd_q = self.itd_other.quantiles()  # type: ignore[union-attr]
            edges = np.linspace(-self.itd_other.limit, self.itd_other.limit,  # type: ignore[union-attr]
                                ILD_SHOWN_BINS + 1)
            itd_counts = self.itd_other.histogram(edges)  # type: ignore[union-attr]
            itd_values = (edges[:-1] + edges[1:]) / 2
        ild_q = self.ild.quantiles()
        ild_edges = np.linspace(-self.maxild, self.maxild, ILD_SHOWN_BINS + 1)
        ild_counts = self.ild.histogram(ild_edges)
        considered = self.frames - self.dropped
        enough = self.coherent >= self.min_coherent
        itd_q[~enough] = np.nan
        ild_q[~enough | (self.ild.counts() < self.min_coherent)] = np.nan
        with np.errstate(invalid="ignore", divide="ignore"):
            fraction = np.where(considered > 0, self.coherent / np.maximum(considered, 1),
                                np.nan)
        notes = [self._note(int(considered[b]), int(self.coherent[b]), int(self.warmup[b]), b)
                 for b in range(self.bands)]
        warmup_s = (self.warmup / self.fs) if self.fs else np.full(self.bands, np.nan)
        if not self.warmup_known:
            warmup_s = np.full(self.bands, np.nan)

        def pick(values):
            values = np.asarray(values)
            if not self.single:
                return values
            item = values[0]
            return item.item() if hasattr(item, "item") else item

        return CueStatistics(
            rule=self.rule, warmup_s=pick(warmup_s), min_coherent=self.min_coherent,
            frames=self.frames if self.single else np.full(self.bands, self.frames),
            warmup_frames=pick(self.dropped), coherent_frames=pick(self.coherent),
            coherent_fraction=pick(fraction),
            itd_median_ms=pick(itd_q[:, 1]), itd_iqr_ms=pick(itd_q[:, 2] - itd_q[:, 0]),
            ild_median_db=pick(ild_q[:, 1]), ild_iqr_db=pick(ild_q[:, 2] - ild_q[:, 0]),
            note=notes[0] if self.single else notes,
            itd_values_ms=itd_values, itd_counts=itd_counts[0] if self.single else itd_counts,
            ild_edges_db=ild_edges, ild_counts=ild_counts[0] if self.single else ild_counts,
            ild_exact=self.ild.exact, ild_resolution_db=0.0 if self.ild.exact
            else self.ild.resolution,
        )

    def _note(self, considered: int, coherent: int, warmup: int, band: int = 0) -> str:
        parts = []
        if not self.warmup_known:
            parts.append("warm-up unknown (smoothing constants not given), none left out")
        if self.frames and considered == 0:
            parts.append(f"all {self.frames} values lie in the warm-up")
        elif coherent < self.min_coherent:
            parts.append(f"{coherent} coherent values, fewer than the {self.min_coherent} "
                         f"({self.rule.min_coherent_ms:g} ms) that medians need")
            hint = ic_hint(self.ic_counts[band])
            if hint:
                parts.append(hint)
        return "; ".join(parts)
