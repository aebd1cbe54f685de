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

from ._distributions import (  # noqa: F401 (the statistics' names, from here as before)
    ILD_EXACT_BUDGET, ILD_FINE_BINS, ILD_SHOWN_BINS, _QUANTILES, _ValueDistribution,
    _even_histogram, _finite, _kept, _quantiles_of_values, lag_values_ms,
    quantiles_of_counts,
)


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
