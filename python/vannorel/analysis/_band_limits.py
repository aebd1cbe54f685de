"""How many bands a filterbank may have: as many as fit its frequency
range at the closest spacing, counted before any band is made."""

from __future__ import annotations

import math


#: The closest spacing of the bands: 1/20 ERB (each filter is about 1 ERB
#: wide, so twenty of them overlap at every frequency).
MAX_BANDS_PER_ERB = 20.0


def band_count(low_hz: float, high_hz: float, bands_per_erb: float) -> int:
    """How many center frequencies `center_frequencies` gives (0 for none),
    computed without making them."""
    if not (0 < low_hz <= high_hz and bands_per_erb > 0):
        return 0
    span = (_erb_number(high_hz) - _erb_number(low_hz)) * bands_per_erb
    if not math.isfinite(span):
        return 0
    return int(math.floor(span + 1e-9)) + 1


def _erb_number(f: float) -> float:
    return 21.4 * math.log10(4.37 * f / 1000.0 + 1.0)


def refuse_too_many_bands(low_hz: float, high_hz: float, bands_per_erb: float) -> None:
    """Raise ValueError, naming the count, for more bands than fit from
    ``low_hz`` to ``high_hz`` at the closest spacing, 1/`MAX_BANDS_PER_ERB`
    ERB, before any of them is made."""
    count = band_count(low_hz, high_hz, bands_per_erb)
    limit = band_count(low_hz, high_hz, MAX_BANDS_PER_ERB)
    if count > limit:
        raise ValueError(f"{count} bands from {low_hz:g} to {high_hz:g} Hz at {bands_per_erb:g} "
                         f"per ERB are too many: at most {limit} fit there at the closest "
                         f"spacing of 1/{MAX_BANDS_PER_ERB:g} ERB (choose fewer bands per ERB)")
