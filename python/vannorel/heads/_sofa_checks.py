"""Checks of a SOFA file's conventions against its own data: the units
of positions, the orientation of the listener, the sampling rate, and
which receiver is the left ear, judged from the responses themselves.

Files in the wild carry metadata that contradicts their responses:
early converters wrote ReceiverPosition with the ears the wrong way
round, so that a source on the left (+90 degrees) is louder and
earlier in the ear listed at y < 0. The responses are the measurement;
the metadata is a label written later.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass
from typing import List, Optional, Tuple

import numpy as np

#: Angle units and their factor to degrees.
ANGLE_UNITS = {"degree": 1.0, "degrees": 1.0, "deg": 1.0,
               "radian": 180.0 / math.pi, "radians": 180.0 / math.pi, "rad": 180.0 / math.pi}
#: Length units and their factor to metres.
LENGTH_UNITS = {"metre": 1.0, "meter": 1.0, "metres": 1.0, "meters": 1.0, "m": 1.0,
                "centimetre": 0.01, "centimeter": 0.01, "cm": 0.01,
                "millimetre": 0.001, "millimeter": 0.001, "mm": 0.001}
#: Rates of head-related responses in the wild lie well inside this range.
LOWEST_RATE_HZ, HIGHEST_RATE_HZ = 1000.0, 1_000_000.0
#: Directions within this angle of the interaural axis (+-90 degrees
#: azimuth) take part in the check of the ears.
LATERAL_WITHIN_DEG = 30.0
#: A lateral direction tells the ears apart when the nearer ear is at
#: least this much louder and earlier.
EAR_ILD_DB, EAR_LEAD_MS = 3.0, 0.1
#: Share of the lateral directions that must agree for the responses to
#: decide.
EAR_MAJORITY = 0.75
#: Cross-correlation lags searched by the check.
EAR_MAX_LAG_MS = 1.5


def unit_words(text: str) -> List[str]:
    """The words of a Units attribute ("degree, degree, metre")."""
    return [word for word in re.split(r"[\s,;]+", text.strip().lower()) if word]


def spherical_factors(units: str) -> Optional[Tuple[float, float, float]]:
    """Factors that bring spherical (azimuth, elevation, distance) to
    (degrees, degrees, metres); no Units means degrees and metres, a
    length alone degrees and that length; None for units this reader
    does not know."""
    words = unit_words(units)
    if not words:
        return 1.0, 1.0, 1.0
    if len(words) == 1 and words[0] in LENGTH_UNITS:
        return 1.0, 1.0, LENGTH_UNITS[words[0]]
    if len(words) == 1 and words[0] in ANGLE_UNITS:
        return ANGLE_UNITS[words[0]], ANGLE_UNITS[words[0]], 1.0
    if (len(words) == 3 and words[0] in ANGLE_UNITS and words[1] in ANGLE_UNITS
            and words[2] in LENGTH_UNITS):
        return ANGLE_UNITS[words[0]], ANGLE_UNITS[words[1]], LENGTH_UNITS[words[2]]
    return None


def cartesian_factor(units: str) -> Optional[Tuple[float, float, float]]:
    """Factors that bring Cartesian (x, y, z) to metres; None for units
    this reader does not know."""
    words = unit_words(units)
    if not words:
        return 1.0, 1.0, 1.0
    if len(words) == 1 and words[0] in LENGTH_UNITS:
        return (LENGTH_UNITS[words[0]],) * 3  # type: ignore[return-value]
    if len(words) == 3 and all(word in LENGTH_UNITS for word in words):
        return tuple(LENGTH_UNITS[word] for word in words)  # type: ignore[return-value]
    return None


def angle_problem(values: np.ndarray, units: str) -> Optional[str]:
    """Why spherical positions, already in degrees, do not fit their
    Units; None when they do. Elevations beyond +-90 degrees are no
    direction, azimuths beyond +-360 degrees are degrees labelled as
    radians; angles that all lie within +-2 pi and span more than 3
    while the Units say degrees are radians labelled as degrees."""
    azimuth, elevation = values[:, 0], values[:, 1]
    if np.any(np.abs(elevation) > 90.0 + 1e-6):
        return (f"elevations outside -90..90 degrees (up to {np.abs(elevation).max():g}) "
                f"with the Units {units or '(none: degrees)'!r}")
    if np.any(np.abs(azimuth) > 360.0 + 1e-6):
        return (f"azimuths beyond +-360 degrees (up to {np.abs(azimuth).max():g}) with the "
                f"Units {units or '(none: degrees)'!r}: degrees labelled as radians?")
    words = unit_words(units)
    said_degrees = not words or ANGLE_UNITS.get(words[0]) == 1.0
    distinct = np.unique(azimuth)
    if (said_degrees and distinct.size >= 3 and np.all(np.abs(values[:, :2]) <= 2 * math.pi + 1e-9)
            and np.ptp(azimuth) > 3.0):
        return (f"angles that all lie within +-2 pi although the Units "
                f"{units or '(none)'!r} say degrees: radians labelled as degrees?")
    return None


def rate_problem(rate: float, units: str) -> Optional[str]:
    """Why a sampling rate cannot be a head's; None when it can."""
    words = unit_words(units)
    if words and words[0] not in ("hertz", "hz"):
        return f"Data.SamplingRate has Units {units!r}, expected hertz"
    if not LOWEST_RATE_HZ <= rate <= HIGHEST_RATE_HZ:
        return (f"Data.SamplingRate is {rate:g} Hz, not a plausible rate of responses "
                f"({LOWEST_RATE_HZ:g} Hz to {HIGHEST_RATE_HZ:g} Hz)")
    return None


def _cross_correlation_lag(a: np.ndarray, b: np.ndarray, max_lag: int) -> np.ndarray:
    """Per row, the lag in -max_lag..max_lag at which
    sum_t a[t] b[t + lag] is largest (> 0: b lags)."""
    n_fft = 1 << int(math.ceil(math.log2(2 * a.shape[1] + 2 * max_lag + 1)))
    spectrum = np.conj(np.fft.rfft(a, n_fft, axis=1)) * np.fft.rfft(b, n_fft, axis=1)
    correlation = np.fft.irfft(spectrum, n_fft, axis=1)
    lags = np.arange(-max_lag, max_lag + 1)
    return lags[np.argmax(correlation[:, lags % n_fft], axis=1)]


def _onsets(ir: np.ndarray, threshold_db: float = 10.0) -> np.ndarray:
    magnitude = np.abs(ir)
    level = magnitude.max(axis=1, keepdims=True) * 10.0 ** (-threshold_db / 20.0)
    return np.argmax(magnitude >= level, axis=1)


@dataclass
class EarEvidence:
    """What the responses say about receiver 0. ``lateral``: directions
    near +-90 degrees; ``as_left`` / ``as_right``: of them, those where
    receiver 0 is louder and earlier for sources on its side as the left
    ear would be / as the right ear would be; ``ild_db`` and
    ``lead_ms``: medians over the lateral directions of receiver 0's
    level over receiver 1's and its lead, for sources on the left."""

    lateral: int
    as_left: int
    as_right: int
    ild_db: float
    lead_ms: float

    @property
    def verdict(self) -> Optional[int]:
        """The index of the left receiver by the responses, or None
        when they do not decide."""
        if self.lateral == 0:
            return None
        if self.as_left >= EAR_MAJORITY * self.lateral:
            return 0
        if self.as_right >= EAR_MAJORITY * self.lateral:
            return 1
        return None


def ear_evidence(first: np.ndarray, second: np.ndarray, azimuth: np.ndarray,
                 elevation: np.ndarray, fs: float) -> EarEvidence:
    """Judge the two receivers' responses ([direction, tap] each, in the
    file's order) at the directions (degrees, SOFA's convention: +90 is
    the left) within `LATERAL_WITHIN_DEG` of the interaural axis: at each,
    the ear on the source's side must be at least `EAR_ILD_DB` louder
    (energy ratio) and lead by at least `EAR_LEAD_MS` (cross-correlation
    lag, with the onsets at 10 dB below the peak in the same order)."""
    side = np.sin(np.radians(azimuth)) * np.cos(np.radians(elevation))
    lateral = np.flatnonzero(np.abs(side) >= math.cos(math.radians(LATERAL_WITHIN_DEG)) - 1e-9)
    if lateral.size == 0:
        return EarEvidence(0, 0, 0, math.nan, math.nan)
    a, b, s = first[lateral], second[lateral], np.sign(side[lateral])
    # Levels, lags and onsets do not change with a common scale; scaled to
    # a peak of one, responses near the largest double square without
    # overflowing.
    peak = max(float(np.max(np.abs(a))), float(np.max(np.abs(b))))
    if math.isfinite(peak) and peak > 0:
        a, b = a / peak, b / peak
    with np.errstate(divide="ignore", invalid="ignore"):
        ild = s * 10.0 * np.log10(np.sum(a ** 2, axis=1) / np.sum(b ** 2, axis=1))
    max_lag = max(1, int(round(EAR_MAX_LAG_MS * fs / 1000.0)))
    lead = s * _cross_correlation_lag(a, b, max_lag) * 1000.0 / fs
    onset = s * (_onsets(b) - _onsets(a))
    as_left = (ild >= EAR_ILD_DB) & (lead >= EAR_LEAD_MS) & (onset > 0)
    as_right = (ild <= -EAR_ILD_DB) & (lead <= -EAR_LEAD_MS) & (onset < 0)
    finite = ild[np.isfinite(ild)]
    return EarEvidence(int(lateral.size), int(as_left.sum()), int(as_right.sum()),
                       float(np.median(finite)) if finite.size else math.nan,
                       float(np.median(lead)))


def direction_problem(vector: np.ndarray, expected: Tuple[float, float, float],
                      variable: str) -> Optional[str]:
    """Why a ListenerView or ListenerUp (Cartesian, any length) does not
    point along ``expected``; None when it does (within 0.01 degrees)."""
    length = float(np.linalg.norm(vector))
    if not length > 0:
        return f"{variable} has no direction (zero length)"
    cosine = float(np.dot(vector / length, expected))
    if cosine < math.cos(math.radians(0.01)):
        return (f"{variable} points along {tuple(float(v) for v in vector)}, not "
                f"{expected}: directions relative to a turned listener are not supported")
    return None
