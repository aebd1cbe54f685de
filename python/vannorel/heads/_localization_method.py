"""The steps of localisation: per-band cues compared with a measured
head's table, pooled into a histogram over azimuth whose peaks are the
sources.

The method, per moment (one value per band at the hop):

1. Which band values count (`coherent_mask`): past the warm-up, with a
   signal (band power above `SILENT_POWER`), and coherent by the rule:
   ``"relative"`` keeps, per band, the most coherent ``coherent_share``
   of its values (and never one with IC at or below
   `RELATIVE_IC_FLOOR`), ``"fixed"`` those with IC above
   ``ic_threshold``; ``rising`` also asks IC above the band's value one
   hop before (an onset, where the direct sound leads its reflections).
2. Each kept value against every direction of the table
   (`moment_likelihoods`): a Gaussian log-likelihood of its ITD and ILD
   with the table's spreads (interquartile range / 1.349, never below
   the floors `ITD_FLOOR_MS`, `ILD_FLOOR_DB`), truncated at
   `TRUNCATION` so that one band of another source costs a bounded
   amount. The fine-structure ITD is compared up to whole periods of the
   band's centre frequency (its cross-correlation repeats every period);
   above `ENVELOPE_ABOVE_HZ` the envelope's ITD is used where the
   analysis gives it and the table holds the same envelope's. Summed
   over the moment's bands: the ILD's pattern across bands tells front
   from back.
3. The moment's azimuth is the best direction (the first of equal ones),
   refined by a parabola through its neighbours on an even circular
   grid; its weight is the sum of the kept values' IC.
4. The weights are pooled into a histogram of 1-degree bins, smoothed
   circularly by a fixed Gaussian kernel (`SMOOTHING_DEG`); its peaks,
   strongest first, are the sources when they carry at least
   ``min_weight`` of the total within half ``min_separation_deg`` and lie
   at least ``min_separation_deg`` from a stronger one.

Nothing is guessed: silence, a recording within the warm-up, no coherent
value, or channels equal to each other (ITD 0 and ILD 0 in every band
fit the front and the back alike) give no sources and a ``message``.
Azimuths are SOFA's: counter-clockwise, +90 the left, in (-180, 180].
"""

from __future__ import annotations

import math
from typing import Dict, List, Optional

import numpy as np

from ..analysis.extension import load_extension
from .head_tables import ENVELOPE_ITD
from .sofa import wrapped_azimuth

RULES = ("relative", "fixed")
#: Defaults of the selection.
RULE, COHERENT_SHARE, IC_THRESHOLD, RELATIVE_IC_FLOOR = "relative", 0.1, 0.98, 0.5
RISING, HOP_MS = True, 2.0
#: Floors of the table's spreads, and the truncation of one band's
#: squared distance (4 standard deviations).
ITD_FLOOR_MS, ILD_FLOOR_DB, TRUNCATION = 0.025, 1.0, 8.0
#: Above this the envelope's ITD is used where the analysis gives one.
ENVELOPE_ABOVE_HZ = 1500.0
#: Band power at or below this (200 dB below a full-scale sine's) is silence.
SILENT_POWER = 1e-20
#: The histogram's bins and its smoothing kernel (Gaussian, degrees).
BIN_DEG, SMOOTHING_DEG, KERNEL_HALF_WIDTH = 1.0, 2.5, 8
#: Defaults of the peak rule.
MAX_SOURCES, MIN_WEIGHT, MIN_SEPARATION_DEG = 4, 0.05, 20.0


def band_values(bands) -> Dict[str, Optional[np.ndarray]]:
    """The per-band arrays [band, moment] that localisation reads from a
    per-band analysis: ``fine_itd`` (ms), ``envelope_itd`` (ms, or None),
    ``ild`` (dB), ``ic`` and ``ambiguous`` (or None). Where the analysis
    keeps maps beyond its cues (``extra``), its fine-structure and
    envelope ITDs are taken from there."""
    extra = getattr(bands, "extra", None) or {}
    as_array = (lambda v: None if v is None else np.asarray(v))
    return dict(fine_itd=as_array(extra.get("fine_itd", bands.itd)),
                envelope_itd=as_array(extra.get("envelope_itd")),
                ild=as_array(bands.ild), ic=np.asarray(bands.ic, np.float64),
                power=as_array(bands.power), ambiguous=as_array(extra.get("ambiguous")))


def coherent_mask(ic: np.ndarray, power: np.ndarray, past: np.ndarray, *, rule: str,
                  coherent_share: float, ic_threshold: float, rising: bool) -> np.ndarray:
    """Which values [band, moment] count (see the module's description)."""
    usable = past[None, :] & (power > SILENT_POWER) & np.isfinite(ic)
    if rule == "fixed":
        keep = usable & (ic > ic_threshold)
    else:
        keep = np.zeros_like(usable)
        for b in range(ic.shape[0]):
            values = ic[b][usable[b]]
            if values.size == 0:
                continue
            rank = values.size - max(1, int(math.ceil(coherent_share * values.size)))
            lowest = np.partition(values, rank)[rank]  # the least of the share kept
            keep[b] = usable[b] & (ic[b] >= lowest) & (ic[b] > RELATIVE_IC_FLOOR)
    if rising:
        before = np.concatenate([np.full((ic.shape[0], 1), np.inf), ic[:, :-1]], axis=1)
        keep &= ic > before
    return keep


def _sigmas(table, kind: int) -> Dict[str, np.ndarray]:
    to_sigma = 1.0 / 1.349
    itd = np.fmax(np.asarray(table.itd_iqr_ms[kind], np.float64) * to_sigma, ITD_FLOOR_MS)
    ild = np.fmax(np.asarray(table.ild_iqr_db, np.float64) * to_sigma, ILD_FLOOR_DB)
    return dict(itd=itd, ild=ild)


def _cost(values: np.ndarray, centre: np.ndarray, sigma: np.ndarray,
          period: Optional[float] = None) -> np.ndarray:
    """[value, direction]: min(((value - centre) / sigma)^2 / 2, TRUNCATION),
    the difference taken up to whole ``period``s where one is given; 0
    for a value that is not finite (no cue)."""
    distance = np.subtract(values.astype(np.float64)[:, None], centre[None, :])
    if period is not None:  # wrapped_to_period, in place
        whole = distance / period
        whole += 0.5
        np.floor(whole, out=whole)
        whole *= period
        distance -= whole
    distance /= sigma[None, :]
    np.multiply(distance, distance, out=distance)
    distance *= 0.5
    np.minimum(distance, TRUNCATION, out=distance)
    missing = ~np.isfinite(values)
    if missing.any():
        distance[missing] = 0.0
    return distance


def moment_likelihoods(values: Dict[str, Optional[np.ndarray]], keep: np.ndarray,
                       table) -> np.ndarray:
    """Log-likelihood [moment, direction] of the kept values of the
    moments that have any (in their order; up to a constant per moment,
    see the module's description). Only kept values are scored, band by
    band, in double precision."""
    cf = np.asarray(table.cf_hz, np.float64)
    kinds = list(table.itd_kinds)
    fine = kinds.index("fine_structure")
    fine_table = np.asarray(table.itd_ms[fine], np.float64)  # [direction, band]
    fine_sigma = _sigmas(table, fine)
    ild_table = np.asarray(table.ild_db, np.float64)
    envelope_table = envelope_sigma = None
    params = getattr(table, "params", None) or {}
    if (values["envelope_itd"] is not None and "envelope" in kinds
            and str(params.get("envelope_itd", "")) == ENVELOPE_ITD):
        envelope_table = np.asarray(table.itd_ms[kinds.index("envelope")], np.float64)
        envelope_sigma = _sigmas(table, kinds.index("envelope"))["itd"]
    active = keep.any(axis=0)
    row = np.cumsum(active) - 1  # each active moment's row
    scores = np.zeros((int(active.sum()), fine_table.shape[0]))
    for b in range(cf.size):
        moments = np.flatnonzero(keep[b])
        if moments.size == 0:
            continue
        cost = _cost(values["ild"][b, moments], ild_table[:, b], fine_sigma["ild"][:, b])
        itd_cost = _cost(values["fine_itd"][b, moments], fine_table[:, b],
                         fine_sigma["itd"][:, b], 1000.0 / cf[b])
        if (envelope_table is not None and cf[b] >= ENVELOPE_ABOVE_HZ
                and np.isfinite(envelope_table[:, b]).all()):
            envelope = values["envelope_itd"][b, moments]
            envelope_cost = _cost(envelope, envelope_table[:, b], envelope_sigma[:, b])
            itd_cost = np.where(np.isfinite(envelope)[:, None], envelope_cost, itd_cost)
        cost += itd_cost
        scores[row[moments]] -= cost
    return scores


def _even_step(azimuth: np.ndarray) -> Optional[float]:
    """The step of an even circular grid of azimuths, or None."""
    if azimuth.size < 3:
        return None
    step = 360.0 / azimuth.size
    gaps = np.diff(np.concatenate([azimuth, [azimuth[0] + 360.0]]))
    return step if np.allclose(gaps, step, atol=1e-6) else None


def refined_azimuths(scores: np.ndarray, azimuth: np.ndarray) -> np.ndarray:
    """Per moment the best direction, refined by a parabola through the
    scores of its neighbours where the directions form an even circle."""
    best = np.argmax(scores, axis=1)
    found = azimuth[best].astype(np.float64)
    step = _even_step(azimuth)
    if step is None:
        return found
    rows = np.arange(scores.shape[0])
    n = azimuth.size
    before, at, after = (scores[rows, (best - 1) % n], scores[rows, best],
                         scores[rows, (best + 1) % n])
    curvature = before - 2.0 * at + after
    with np.errstate(divide="ignore", invalid="ignore"):
        offset = np.where(curvature < 0, 0.5 * (before - after) / curvature, 0.0)
    return wrapped_azimuth(found + np.clip(offset, -0.5, 0.5) * step)


def _kernel() -> np.ndarray:
    """The smoothing kernel, its exponentials from the portable functions."""
    x = np.arange(-KERNEL_HALF_WIDTH, KERNEL_HALF_WIDTH + 1) * BIN_DEG
    kernel = load_extension().portable_exp(-0.5 * (x / SMOOTHING_DEG) ** 2)
    return kernel / kernel.sum()


def azimuth_histogram(azimuth: np.ndarray, weight: np.ndarray):
    """Bins (centres -179..180 degrees), the histogram of the weights and
    its circular smoothing by the fixed kernel."""
    bins = np.arange(-179.0, 181.0, BIN_DEG)
    index = (np.rint(wrapped_azimuth(azimuth) / BIN_DEG).astype(np.int64) + 179) % bins.size
    histogram = np.bincount(index, weights=weight, minlength=bins.size)
    h = KERNEL_HALF_WIDTH
    padded = np.concatenate([histogram[-h:], histogram, histogram[:h]])
    return bins, histogram, np.convolve(padded, _kernel(), mode="valid")


def circular_distance(a: object, b: object) -> np.ndarray:
    """The angle between azimuths in degrees, 0 to 180."""
    return np.abs(wrapped_azimuth(np.asarray(a, np.float64) - np.asarray(b, np.float64)))


def histogram_peaks(bins: np.ndarray, histogram: np.ndarray, smoothed: np.ndarray, *,
                    max_sources: int, min_weight: float, min_separation_deg: float) -> List[int]:
    """Bins of the sources: local maxima of ``smoothed`` (above the bin
    before, not below the bin after), strongest first (ties: the lower
    azimuth), each with at least ``min_weight`` of the histogram within
    half ``min_separation_deg`` and that far from every stronger one."""
    total = histogram.sum()
    if not total > 0:
        return []
    peaks = np.flatnonzero((smoothed > np.roll(smoothed, 1)) & (smoothed >= np.roll(smoothed, -1)))
    order = peaks[np.lexsort((bins[peaks], -smoothed[peaks]))]
    chosen: List[int] = []
    for peak in order:
        if len(chosen) >= max_sources:
            break
        near = circular_distance(bins, bins[peak]) <= 0.5 * min_separation_deg
        if histogram[near].sum() / total < min_weight:
            continue
        if all(circular_distance(bins[peak], bins[c]) >= min_separation_deg for c in chosen):
            chosen.append(int(peak))
    return chosen


def circular_mean_and_spread(azimuth: np.ndarray, weight: np.ndarray):
    """Weighted circular mean (degrees, in (-180, 180]) and standard
    deviation (degrees; 180 where the mean has no direction) of azimuths,
    computed in the extension from the portable functions."""
    centre, _, spread = load_extension().circular_mean(
        np.asarray(azimuth, np.float64), np.asarray(weight, np.float64), period=360.0)
    return float(centre), float(spread) if math.isfinite(spread) else 180.0
