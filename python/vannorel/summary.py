"""Cue statistics over the coherent frames, the usual way of selecting
the frames in which one source dominates."""

from __future__ import annotations

import math
from typing import Dict

import numpy as np

from .formats import Cues

#: Default IC threshold: frames whose IC exceeds it count as coherent.
IC_THRESHOLD = 0.98


def coherent_frames(cues: Cues, ic_threshold: float = IC_THRESHOLD) -> np.ndarray:
    """Boolean mask of the frames whose IC exceeds ``ic_threshold``
    (NaN never does)."""
    with np.errstate(invalid="ignore"):
        return cues.ic > np.float32(ic_threshold)


def _median_and_iqr(values: np.ndarray) -> tuple:
    values = values[np.isfinite(values)].astype(np.float64)
    if values.size == 0:
        return math.nan, math.nan
    q25, q50, q75 = np.percentile(values, [25, 50, 75])
    return float(q50), float(q75 - q25)


def coherent_summary(cues: Cues, ic_threshold: float = IC_THRESHOLD) -> Dict[str, float]:
    """Median and interquartile range of ITD (ms) and ILD (dB) over the
    coherent frames, their number and fraction of all frames. Values
    that cannot be formed (no coherent frame) are NaN."""
    selected = coherent_frames(cues, ic_threshold)
    itd_median, itd_iqr = _median_and_iqr(cues.itd[selected])
    ild_median, ild_iqr = _median_and_iqr(cues.ild[selected])
    frames = len(cues)
    return {
        "frames": frames,
        "coherent_frames": int(selected.sum()),
        "coherent_fraction": float(selected.mean()) if frames else math.nan,
        "itd_median_ms": itd_median,
        "itd_iqr_ms": itd_iqr,
        "ild_median_db": ild_median,
        "ild_iqr_db": ild_iqr,
    }
