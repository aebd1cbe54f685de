"""From times in milliseconds to the program's parameters, and back."""

from __future__ import annotations

import math
from typing import Optional

import numpy as np

from .._renamed import renamed_keyword

#: Default ILD clip range (dB). Wide enough for a head's level
#: differences: per auditory band they reach about 31 dB (7 kHz, 70
#: degrees, KEMAR), which a 20 dB clip would cut.
MAX_ILD_DB = 40.0
#: Default time constant of each smoother (ms).
TAU_MS = 10.0


def smoothing_constant(tau_ms: float, fs: float) -> float:
    """The smoothing constant of an exponential average with time
    constant ``tau_ms`` milliseconds at ``fs`` Hz:

        alpha = 1 - exp(-1 / (tau * fs)),  tau = tau_ms / 1000 seconds.

    Each sample then weighs alpha and the past (1 - alpha): an impulse
    decays to 1/e of its weight after tau * fs samples. The program rounds
    alpha to single precision. ``tau_ms`` = 0 gives 1 (no memory).
    """
    if not tau_ms >= 0 or not fs > 0:
        raise ValueError(f"need tau_ms >= 0 and fs > 0, not tau_ms={tau_ms}, fs={fs}")
    if tau_ms == 0:
        return 1.0
    return -math.expm1(-1000.0 / (tau_ms * fs))


def time_constant_ms(alpha: float, fs: float) -> float:
    """The inverse of `smoothing_constant`: the time constant in
    milliseconds, tau = -1 / (fs * ln(1 - alpha)) seconds, for
    0 < alpha <= 1 (alpha = 1 gives 0)."""
    if not 0 < alpha <= 1 or not fs > 0:
        raise ValueError(f"need 0 < alpha <= 1 and fs > 0, not alpha={alpha}, fs={fs}")
    if alpha == 1:
        return 0.0
    return -1000.0 / (fs * math.log1p(-alpha))


def lag_range(max_itd_ms: float, fs: float) -> int:
    """The lag range in samples (the program's ``maxitds``) that covers
    ITDs of +-``max_itd_ms``: the nearest whole number of samples."""
    if not max_itd_ms >= 0 or not fs > 0:
        raise ValueError(
            f"need max_itd_ms >= 0 and fs > 0, not max_itd_ms={max_itd_ms}, fs={fs}"
        )
    return int(math.floor(max_itd_ms * fs / 1000.0 + 0.5))


def band_time_constants_ms(center_hz: object = None, *, ms: Optional[float] = None,
                           cycles: Optional[float] = None,
                           centre_hz: object = None) -> np.ndarray:
    """Time constants (ms) for bands with the center frequencies
    ``center_hz``: either one fixed value ``ms`` for every band, or
    ``cycles`` periods of each band's center frequency,
    1000 * cycles / center_hz (so higher bands average over shorter
    times). Give exactly one of the two. ``centre_hz`` is the old name
    of ``center_hz`` (warns once)."""
    center_hz = renamed_keyword(centre_hz, center_hz, "centre_hz", "center_hz",
                                function="band_time_constants_ms")
    if center_hz is None:
        raise TypeError("band_time_constants_ms() needs the center frequencies center_hz")
    centre = np.asarray(center_hz, dtype=np.float64)
    if (ms is None) == (cycles is None):
        raise ValueError("give the time constant either in ms or in cycles, not both or none")
    if ms is not None:
        if not ms >= 0:
            raise ValueError(f"the time constant must be 0 ms or more, not {ms}")
        return np.full(centre.shape, float(ms))
    if not cycles > 0:  # type: ignore[operator]
        raise ValueError(f"the time constant must be more than 0 cycles, not {cycles}")
    if not np.all(centre > 0):
        raise ValueError("center frequencies must be positive")
    return 1000.0 * float(cycles) / centre  # type: ignore[arg-type]


def hop_samples(hop_ms: float, fs: float) -> int:
    """The number of per-sample values between kept values for a hop of
    ``hop_ms`` milliseconds: the nearest whole number, at least 1."""
    from .._option_checks import check_option

    check_option("hop", hop_ms)
    if not fs > 0:
        raise ValueError(f"need fs > 0, not {fs}")
    return max(1, int(math.floor(hop_ms * fs / 1000.0 + 0.5)))
