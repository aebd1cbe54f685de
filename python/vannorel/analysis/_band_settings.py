"""Defaults and small helpers of the per-band analysis: the filterbank's
range and density, the time constants, the selection, the cue sources,
the center frequencies and the quantiles of binned values."""

from __future__ import annotations

import math
from typing import Dict, Sequence

import numpy as np

from .._renamed import renamed_function
from .extension import load_extension

#: Defaults of the filterbank and of the per-band analysis.
LOW_HZ, HIGH_HZ, BANDS_PER_ERB = 80.0, 8000.0, 1.0
HOP_MS = 10.0
#: Head shadow reaches some 30 dB at high frequencies: a wider clip than
#: the broadband analysis.
MAX_ILD_DB = 40.0
ENVELOPE_CUTOFF_HZ = 1000.0
# The selection follows the broadband one (vannorel.statistics.selection): a value
# counts when IC exceeds the threshold (and, with ``rising``, the IC of the
# value before it), past the warm-up; no medians from too few values.
# The statistics skip WARMUP_TIME_CONSTANTS of a band's longest time
# constant, as the broadband selection does: the smoothers start empty, and
# IC is near 1 only because of that.
#: Medians and IQRs need coherent values spanning at least this long.
MIN_COHERENT_MS = 50.0
#: ILD statistics: even bins over the open clip range (0.001 dB at +-40
#: dB), the values exactly at the clip in bins of their own; the picture
#: shows them merged into ILD_SHOWN_BINS.
ILD_FINE_BINS = 80_000
ILD_SHOWN_BINS = 320
#: Through KEMAR, the band cue of a clean source passes it (0.85 in envelope
#: bands) in 96.6 % of the cells of 31 bands and 72 directions, the
#: whole-lag cues in 76.8 % (docs/band-cues.md).
IC_THRESHOLD = 0.98

ENVELOPE_MODES = ("none", "all", "above")
#: Where a band's cue comes from: "auto" (fine structure below CUE_SPLIT_HZ,
#: with the envelope beside it where the band's period is shorter than twice
#: the head's largest ITD; the Hilbert envelope from CUE_SPLIT_HZ up), one
#: source for every band, or "integer": the program's cues at whole lags.
CUE_MODES = ("auto", "fine", "envelope", "both", "integer")
CUE_SPLIT_HZ = 1500.0
#: The IC threshold of bands whose cue is the envelope (without its mean):
#: a clean source through a measured head gives 0.88 to 0.99 in most of them.
ENVELOPE_IC_THRESHOLD = 0.85
#: The largest ITD of a human head, ms: ITDs beyond it are marked.
HEAD_ITD_MS = 0.9
#: The band cue's ITD histograms have this many bins per lag.
ITD_BINS_PER_LAG = 32
#: Maps of the band cue besides ild, itd, ic and power (BandCues.extra).
EXTRA_MAPS = ("itd_integer", "ic_integer", "fine_itd", "fine_ic", "envelope_itd",
              "envelope_ic", "ambiguous")

#: Blocks of this many samples per channel go from a file to the analysis.
FILE_BLOCK = 1 << 18


def _extension():
    """The extension vannorel._core (see `load_extension`)."""
    return load_extension()


def center_frequencies(low_hz: float = LOW_HZ, high_hz: float = HIGH_HZ,
                       bands_per_erb: float = BANDS_PER_ERB) -> np.ndarray:
    """Center frequencies in Hz from ``low_hz`` up to ``high_hz`` in steps
    of 1/``bands_per_erb`` on the ERB-number scale."""
    cf = _extension().erb_spaced_frequencies(float(low_hz), float(high_hz), float(bands_per_erb))
    if not cf:
        raise ValueError(f"no bands from {low_hz} Hz to {high_hz} Hz at {bands_per_erb} per ERB "
                         "(need 0 < low <= high and a positive density)")
    return np.asarray(cf, dtype=np.float64)


centre_frequencies = renamed_function(center_frequencies, "centre_frequencies")


def band_storage_bytes(bands: int, maxitds: int) -> int:
    """The memory the analysis of ``bands`` bands holds besides its maps:
    each band's ILD and ITD counts (in the extension and again in the
    statistics handed out) and its stream's lag state."""
    counts = 3 * 8 * (ILD_FINE_BINS + 2) + 3 * 8 * (2 * maxitds + 1)
    return bands * (counts + 64 * (2 * maxitds + 1) + 65536)


def available_cpus() -> int:
    """The CPUs this process may run on."""
    return int(_extension().available_cpus())


def quantiles_of_counts(values: np.ndarray, counts: np.ndarray,
                        qs: Sequence[float] = (0.25, 0.5, 0.75)) -> np.ndarray:
    """Quantiles as numpy's default (linear between ranks) gives them, of
    the data in which ``values[i]`` (ascending) occurs ``counts[i]`` times;
    NaN when there is none."""
    cumulative = np.cumsum(counts)
    n = int(cumulative[-1]) if cumulative.size else 0
    if n == 0:
        return np.full(len(qs), np.nan)
    position = np.asarray(qs, dtype=np.float64) * (n - 1)
    below = np.floor(position)
    low = values[np.searchsorted(cumulative, below, side="right")].astype(np.float64)
    high = values[np.searchsorted(cumulative, np.minimum(below + 1, n - 1),
                                  side="right")].astype(np.float64)
    t = position - below
    return np.where(t >= 0.5, high - (high - low) * (1 - t), low + (high - low) * t)


def band_summary(coherent: int, itd_counts: np.ndarray, itd_values: np.ndarray,
                 ild_counts: np.ndarray, ild_values: np.ndarray,
                 min_coherent: int) -> Dict[str, float]:
    """Median and interquartile range of one band's coherent ITDs (exact:
    they take one value per lag) and ILDs (from the fine bins: within half
    a bin); NaN when fewer than ``min_coherent`` values were coherent."""
    if coherent < max(1, min_coherent) or itd_counts.sum() == 0 or ild_counts.sum() == 0:
        return dict(itd_median_ms=math.nan, itd_iqr_ms=math.nan,
                    ild_median_db=math.nan, ild_iqr_db=math.nan)
    itd = quantiles_of_counts(itd_values, itd_counts)
    ild = quantiles_of_counts(ild_values, ild_counts)
    return dict(itd_median_ms=float(itd[1]), itd_iqr_ms=float(itd[2] - itd[0]),
                ild_median_db=float(ild[1]), ild_iqr_db=float(ild[2] - ild[0]))
