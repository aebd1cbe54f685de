"""Cue statistics over the coherent values of a run, the usual way of
selecting the moments in which one source dominates (rules in
`vannorel.statistics.selection`). Works block by block, so the cue arrays may be
memory-mapped files larger than memory."""

from __future__ import annotations

import math
from typing import Dict, Iterator, Optional, Tuple

import numpy as np

from ..files.formats import Cues
from .accumulator import CueAccumulator, CueStatistics
from .selection import IC_THRESHOLD, MIN_COHERENT_MS, SelectionRule, warmup_frames

#: Values read at a time from the cue arrays.
BLOCK_VALUES = 1 << 18


def cue_step(cues: Cues) -> int:
    """Samples between two values of ``cues``: 1 for per-sample cues,
    the hop for cues kept every hop-th sample."""
    return int(getattr(cues, "hop", None) or 1)


def cue_index(cues: Cues, position: object) -> object:
    """The index among the run's per-sample values of the entries at
    ``position`` of ``cues`` (which may start at an offset and keep
    every hop-th value)."""
    return int(getattr(cues, "offset", None) or 0) + cue_step(cues) * position


def cue_blocks(cues: Cues, size: int = BLOCK_VALUES
               ) -> Iterator[Tuple[int, np.ndarray, np.ndarray, np.ndarray, np.ndarray]]:
    """The series of ``cues`` in blocks of ``size`` values: (position of
    the first value, ild, itd, ic, power), each a view of the arrays."""
    for first in range(0, len(cues), size):
        last = first + size
        yield (first, cues.ild[first:last], cues.itd[first:last], cues.ic[first:last],
               cues.power[first:last])


def accumulator_for(cues: Cues, rule: SelectionRule = SelectionRule()) -> CueAccumulator:
    """An empty `CueAccumulator` for the run that gave ``cues``: its
    ITD grid, ILD range and warm-up."""
    return CueAccumulator(fs=cues.fs, maxitds=cues.maxitds, maxild=cues.maxild,
                          warmup=warmup_frames(cues.a, cues.a1, cues.a2), rule=rule,
                          step=cue_step(cues))


def cue_statistics(cues: Cues, rule: SelectionRule = SelectionRule()) -> CueStatistics:
    """The `CueStatistics` of ``cues`` under ``rule``, read block by block."""
    accumulator = accumulator_for(cues, rule)
    for first, ild, itd, ic, _ in cue_blocks(cues):
        accumulator.add(ild, itd, ic, cue_index(cues, first))
    return accumulator.result()


class StreamedStatistics:
    """The `CueStatistics` of a streamed analysis, gathered block by
    block: give `add` to ``analyze_file(..., on_block=)``, which calls it
    with the `Cues` of each block (their offset and hop say where they
    lie); `result` gives the statistics of all of them."""

    def __init__(self, rule: SelectionRule = SelectionRule()) -> None:
        self.rule = rule
        self.accumulator: Optional[CueAccumulator] = None

    def add(self, block: Cues) -> None:
        if self.accumulator is None:
            self.accumulator = accumulator_for(block, self.rule)
        for first, ild, itd, ic, _ in cue_blocks(block):
            self.accumulator.add(ild, itd, ic, cue_index(block, first))

    def result(self) -> CueStatistics:
        """The statistics so far (of no values before the first block)."""
        if self.accumulator is None:
            return CueAccumulator(fs=None, maxitds=None, maxild=None, warmup=0,
                                  rule=self.rule).result()
        return self.accumulator.result()


def coherent_frames(cues: Cues, ic_threshold: float = IC_THRESHOLD, *,
                    rising: bool = False) -> np.ndarray:
    """Boolean mask of the coherent values: IC above ``ic_threshold``
    (NaN never is; with ``rising`` also above the IC before it), past
    the warm-up. Holds one byte per value."""
    with np.errstate(invalid="ignore"):
        selected = cues.ic > np.float32(ic_threshold)
        if rising:
            selected[0] = False
            selected[1:] &= cues.ic[1:] > cues.ic[:-1]
    warmup = warmup_frames(cues.a, cues.a1, cues.a2) or 0
    start = cue_index(cues, 0)
    selected[: max(0, math.ceil((warmup - start) / cue_step(cues)))] = False
    return selected


def coherent_summary(cues: Cues, ic_threshold: float = IC_THRESHOLD, *,
                     rising: bool = False,
                     min_coherent_ms: float = MIN_COHERENT_MS) -> Dict[str, object]:
    """Median and interquartile range of ITD (ms) and ILD (dB) over the
    coherent values (`coherent_frames`), their number and their fraction
    of the values past the warm-up, the warm-up in seconds, and a note.
    Medians of fewer than ``min_coherent_ms`` of coherent values are NaN
    and the note says why; it is empty when all is well."""
    rule = SelectionRule(ic_threshold, rising, min_coherent_ms)
    return cue_statistics(cues, rule).row()


def _number(value: float, unit: str) -> str:
    return "n/a" if math.isnan(value) else f"{value:+.3f} {unit}"


def describe_statistics(statistics: CueStatistics) -> str:
    """One line for people: the count, the rule, the medians, or why there
    are none."""
    s = statistics
    if not s.frames:
        return "no frames (the recording is not longer than twice the largest ITD)"
    warmup = ("" if s.warmup_s is None or math.isnan(s.warmup_s)  # type: ignore[arg-type]
              else f" after a {1000 * s.warmup_s:.4g} ms warm-up")  # type: ignore[operator]
    fraction = s.coherent_fraction
    share = "n/a" if math.isnan(fraction) else f"{fraction:.1%}"  # type: ignore[arg-type]
    text = f"{s.frames} frames; {s.rule.describe()}{warmup} in {share}"
    if math.isnan(s.itd_median_ms):  # type: ignore[arg-type]
        return f"{text}: no medians: {s.note}"
    several = [(name, unit, modes) for name, unit, modes in
               (("ITD", "ms", s.itd_modes), ("ILD", "dB", s.ild_modes))
               if isinstance(modes, list) and len(modes) >= 2]
    if several:
        # One median would lie between the sources: the modes instead.
        listed = "; ".join(f"{name} modes " + ", ".join(
            f"{_number(m['centre'], unit)} ({100 * m['weight']:.0f} %)" for m in modes)
            for name, unit, modes in several)
        text += (f": {listed}. warning: the histograms have several modes: the recording "
                 "holds several sources, and one median describes none of them")
        return f"{text}; {s.note}" if s.note else text
    text += (f": ITD median {_number(s.itd_median_ms, 'ms')} "  # type: ignore[arg-type]
             f"(IQR {s.itd_iqr_ms:.3f}), ILD median {_number(s.ild_median_db, 'dB')} "
             f"(IQR {s.ild_iqr_db:.3f})")
    return f"{text}; {s.note}" if s.note else text
