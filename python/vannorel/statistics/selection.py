"""Which cue values count as coherent: the selection rule, its warm-up
and the fewest coherent values whose medians are formed.

The rule: a value counts when its IC exceeds the threshold (optionally
also exceeds the IC of the value before it: "rising"), and it lies past
the warm-up. The smoothers start empty, so for the first few time
constants IC is near 1 whatever the signal: the warm-up, five times the
longest of the three time constants, is left out of every selection.
Medians of fewer than a minimum number of coherent values are not
formed: the statistics say so in their ``note`` instead.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional

from .._option_checks import check_options

#: Default IC threshold for broadband cues. The head's filtering keeps the
#: broadband IC of one anechoic source at 0.65 to 1 (KEMAR, white noise,
#: front and back; lower from behind the side), two equally loud sources
#: give 0.35 to 0.53 and diffuse noise about 0.1 (README, "Coherent values").
IC_THRESHOLD = 0.6
#: Default IC threshold for the cues of one auditory band: the band cue
#: between whole lags of a clean source reaches it in most bands from every
#: direction (docs/band-cues.md has the figures).
BAND_IC_THRESHOLD = 0.98
#: The warm-up lasts this many of the longest smoothing time constant.
WARMUP_TIME_CONSTANTS = 5.0
#: Medians need coherent values spanning at least this long (ms).
MIN_COHERENT_MS = 50.0


@dataclass(frozen=True)
class SelectionRule:
    """When a cue value counts as coherent: IC above ``ic_threshold``
    (and, with ``rising``, above the IC of the value before it), past the
    warm-up; medians need ``min_coherent_ms`` of coherent values."""

    ic_threshold: float = IC_THRESHOLD
    rising: bool = False
    min_coherent_ms: float = MIN_COHERENT_MS

    def __post_init__(self) -> None:
        check_options(ic_threshold=self.ic_threshold, min_coherent_ms=self.min_coherent_ms)

    def describe(self) -> str:
        """The rule as the summaries print it, e.g. ``IC > 0.6 and rising``."""
        return f"IC > {self.ic_threshold:g}" + (" and rising" if self.rising else "")


def warmup_ms(*tau_ms: float) -> float:
    """The warm-up for smoothers with these time constants (ms):
    `WARMUP_TIME_CONSTANTS` times the longest."""
    return WARMUP_TIME_CONSTANTS * max(tau_ms, default=0.0)


def _time_constant_samples(alpha: Optional[float]) -> Optional[float]:
    """Samples per time constant of a smoother with constant ``alpha``:
    -1 / ln(1 - alpha); None when alpha is unknown or outside 0 < alpha <= 1."""
    if alpha is None or not 0 < alpha <= 1:
        return None
    return 0.0 if alpha == 1 else -1.0 / math.log1p(-alpha)


def warmup_frames(*alphas: Optional[float]) -> Optional[int]:
    """The number of cue values at the start of a run that the warm-up
    takes, for the smoothing constants (the program's a, a1, a2):
    `WARMUP_TIME_CONSTANTS` times the longest time constant, in samples,
    rounded to a whole sample. None when a constant is unknown or outside 0 < a <= 1."""
    samples = [_time_constant_samples(alpha) for alpha in alphas]
    if not samples or any(s is None for s in samples):
        return None
    return int(round(WARMUP_TIME_CONSTANTS * max(samples)))  # type: ignore[type-var]


def min_coherent_count(rule: SelectionRule, fs: Optional[float], step: int = 1) -> int:
    """The fewest coherent values whose medians are formed: those that
    span ``rule.min_coherent_ms`` at ``fs`` Hz with one value every
    ``step`` samples, and never fewer than 1. Without ``fs`` the time
    cannot be converted: ``rule.min_coherent_ms`` is then read as a
    count of values."""
    if fs:
        return max(1, int(math.ceil(rule.min_coherent_ms * fs / (1000.0 * step))))
    return max(1, int(math.ceil(rule.min_coherent_ms)))
