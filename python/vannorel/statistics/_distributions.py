"""Distributions of cue values that the statistics accumulate: ITDs
counted per lag, ILDs kept exactly up to a budget and binned past it,
and the quantiles and histograms of both."""

from __future__ import annotations

from typing import List, Optional, Sequence

import numpy as np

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
