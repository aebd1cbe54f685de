"""One direction's row of a head's table: per band, the statistics over
time of the band cues that localisation compares a recording with.

- The fine-structure ITD where the band's period is shorter than twice
  the head's largest ITD is known only up to whole periods: its centre is
  the circular mean modulo the period (computed in the extension from the
  portable functions, so the same bits on every target), its spread the
  interquartile range of the values about the centre, each moved by whole
  periods to within half a period of it. Elsewhere its median and
  interquartile range.
- The envelope's ITD and the ILD: median and interquartile range.
- The IC of the band cue: its median.

Every step besides the circular mean is a sort, numpy's linear
interpolation between ranks, or one of the four basic operations.
"""

from __future__ import annotations

import math
from typing import Dict, Tuple

import numpy as np

#: The statistics of one row, in the order `direction_row` gives them.
ROW_FIELDS = ("fine", "fine_iqr", "envelope", "envelope_iqr", "ild", "ild_iqr", "ic")


def wrapped_to_period(values: np.ndarray, period: np.ndarray) -> np.ndarray:
    """``values`` moved by whole ``period``s into [-period/2, period/2)."""
    return values - period * np.floor(values / period + 0.5)


def circular_centre_and_iqr(itd_ms: np.ndarray, period_ms: float) -> Tuple[float, float]:
    """The circular mean of ITDs known up to whole periods (in (-period/2,
    period/2]) and the interquartile range of the values about it."""
    from ..analysis.extension import load_extension

    itd_ms = np.asarray(itd_ms, np.float64)
    itd_ms = itd_ms[np.isfinite(itd_ms)]
    if itd_ms.size == 0:
        return math.nan, math.nan
    centre = float(load_extension().circular_mean(itd_ms, period=float(period_ms))[0])
    around = wrapped_to_period(itd_ms - centre, period_ms)
    q1, q3 = np.percentile(around, [25.0, 75.0])
    return centre, float(q3 - q1)


def median_and_iqr(values: np.ndarray) -> Tuple[float, float]:
    """Median and interquartile range of the finite values (NaN for none)."""
    values = np.asarray(values, np.float64)
    values = values[np.isfinite(values)]
    if values.size == 0:
        return math.nan, math.nan
    q1, median, q3 = np.percentile(values, [25.0, 50.0, 75.0])
    return float(median), float(q3 - q1)


def circular_bands(cf_hz: np.ndarray, head_itd_ms: float) -> np.ndarray:
    """Which bands' fine-structure ITD is a circular mean: those whose
    period is shorter than twice the head's largest ITD (as the per-band
    analysis marks its aliases)."""
    return 1000.0 / np.asarray(cf_hz, np.float64) < 2.0 * head_itd_ms


def direction_row(found, past: np.ndarray, circular: np.ndarray) -> Dict[str, np.ndarray]:
    """The statistics [band] of one direction's per-band analysis
    ``found`` over the moments ``past`` (the warm-up left out); see the
    module's description."""
    extra = found.extra
    fine = np.asarray(extra["fine_itd"], np.float64)[:, past]
    envelope = np.asarray(extra["envelope_itd"], np.float64)[:, past]
    ild = np.asarray(found.ild, np.float64)[:, past]
    ic = np.asarray(found.ic, np.float64)[:, past]
    rows = []
    for b, centre_hz in enumerate(found.cf):
        if circular[b]:
            row = circular_centre_and_iqr(fine[b], 1000.0 / centre_hz)
        else:
            row = median_and_iqr(fine[b])
        row += median_and_iqr(envelope[b]) + median_and_iqr(ild[b])
        row += (median_and_iqr(ic[b])[0],)
        rows.append(row)
    columns = np.array(rows, np.float64).T
    return dict(zip(ROW_FIELDS, columns))
