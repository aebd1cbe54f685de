"""The head's table that localisation compares a recording with: per band
and measured horizontal direction, the ITD and ILD that the per-band
analysis finds in noise rendered through the head's responses, with
their spread over time.

Everything localisation reads of a head goes through `head_cues`: give
it a SOFA file, an `HrirSet`, a head's table file (``.npz``, as
``hrtf --table`` writes it) or a ready table (any object with the
fields of `LocalizationTable`, such as a `HeadBandTable`) and it returns
a table at the recording's rate.

Fields, with the signs of the whole package (positive ITD and ILD: a
source on the left; azimuth counter-clockwise, +90 the left):
``cf_hz`` [band], ``azimuth_deg`` [direction], ``itd_kinds`` (the
names of the first axis of the ITDs), ``itd_ms`` and ``itd_iqr_ms``
[kind, direction, band], ``ild_db`` and ``ild_iqr_db`` [direction,
band]. The fine-structure ITD of a band is known only up to whole
periods of its centre frequency: the table holds its circular mean over
time (within half a period of 0) and the interquartile range of the
values about it, wrapped to the period; the envelope's ITD (where the
analysis gives one) its median and interquartile range. NaN: a kind of
ITD the analysis does not give.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from typing import Dict, Optional, Tuple

import numpy as np

from ..statistics.selection import WARMUP_TIME_CONSTANTS
from .rendering import noise, resampled_responses
from .sofa import HrirSet, read_sofa, wrapped_azimuth

ITD_KINDS = ("fine_structure", "envelope")
#: What ``params["envelope_itd"]`` of a table says when its envelope ITDs
#: are those of the analysis' band envelope, as localisation reads them;
#: a table without it is compared by its fine structure and ILD alone.
ENVELOPE_ITD = "band envelope"
#: The per-band analysis of the table and of every recording it is
#: compared with (the analysis' defaults; the ILD range of a head).
BAND_OPTIONS = dict(low_hz=80.0, high_hz=8000.0, bands_per_erb=1.0, tau_ic_ms=10.0,
                    tau_ild_ms=10.0, tau_itd_ms=10.0, max_itd_ms=1.0, max_ild_db=40.0)
#: Below 17.8 kHz the highest band lies at this share of the rate.
HIGHEST_SHARE_OF_FS = 0.45


def band_options(fs: int) -> Dict[str, float]:
    """`BAND_OPTIONS` at ``fs`` Hz: the highest band below
    `HIGHEST_SHARE_OF_FS` of the rate where 8 kHz is not."""
    options = dict(BAND_OPTIONS)
    options["high_hz"] = min(options["high_hz"], HIGHEST_SHARE_OF_FS * fs)
    return options


#: Noise per direction and the hop of the table's analysis.
TABLE_SECONDS, TABLE_HOP_MS, TABLE_SEED = 0.5, 1.0, 2027


@dataclass
class LocalizationTable:
    """A head's per-band cues of every horizontal direction (see the
    module's description)."""

    head_file: str
    fs: int
    cf_hz: np.ndarray
    azimuth_deg: np.ndarray
    itd_kinds: Tuple[str, ...]
    itd_ms: np.ndarray
    itd_iqr_ms: np.ndarray
    ild_db: np.ndarray
    ild_iqr_db: np.ndarray
    params: Dict[str, object] = field(default_factory=dict)


def wrapped_to_period(values: np.ndarray, period: np.ndarray) -> np.ndarray:
    """``values`` moved by whole ``period``s into [-period/2, period/2)."""
    return values - period * np.floor(values / period + 0.5)


def circular_centre_and_iqr(itd_ms: np.ndarray, period_ms: float) -> Tuple[float, float]:
    """The circular mean of ITDs known up to whole periods (within half a
    period of 0) and the interquartile range of the values about it."""
    if itd_ms.size == 0:
        return math.nan, math.nan
    phase = np.exp(2j * np.pi * itd_ms / period_ms)
    centre = float(np.angle(phase.mean()) * period_ms / (2.0 * np.pi))
    around = wrapped_to_period(itd_ms - centre, period_ms)
    q1, q3 = np.percentile(around, [25.0, 75.0])
    return centre, float(q3 - q1)


def _median_and_iqr(values: np.ndarray) -> Tuple[float, float]:
    if values.size == 0:
        return math.nan, math.nan
    q1, median, q3 = np.percentile(values, [25.0, 50.0, 75.0])
    return float(median), float(q3 - q1)


def _direction_cues(analyze_bands, left: np.ndarray, right: np.ndarray, fs: int,
                    jobs: Optional[int]) -> Tuple[np.ndarray, ...]:
    found = analyze_bands(left, right, fs, hop_ms=TABLE_HOP_MS, jobs=jobs, **band_options(fs))
    taus = [BAND_OPTIONS[f"tau_{cue}_ms"] for cue in ("ic", "ild", "itd")]
    warmup_s = WARMUP_TIME_CONSTANTS * max(taus) / 1000.0
    past = np.asarray(found.time) >= warmup_s
    extra = getattr(found, "extra", None) or {}
    fine = np.asarray(extra.get("fine_itd", found.itd), np.float64)[:, past]
    envelope = extra.get("envelope_itd")
    envelope = None if envelope is None else np.asarray(envelope, np.float64)[:, past]
    ild = np.asarray(found.ild, np.float64)[:, past]
    rows = []
    for b, centre in enumerate(found.cf):
        row = circular_centre_and_iqr(fine[b][np.isfinite(fine[b])], 1000.0 / centre)
        row += (_median_and_iqr(envelope[b][np.isfinite(envelope[b])]) if envelope is not None
                else (math.nan, math.nan))
        row += _median_and_iqr(ild[b])
        rows.append(row)
    return (np.asarray(found.cf, np.float64), *np.array(rows).T), envelope is not None


def measured_table(hrirs: HrirSet, fs: int, *, seconds: float = TABLE_SECONDS,
                   jobs: Optional[int] = None) -> LocalizationTable:
    """The table of ``hrirs`` at ``fs`` Hz: ``seconds`` of white noise at
    every direction at elevation 0 (responses resampled when the head
    was measured at another rate), analysed per band."""
    from ..analysis.bands import analyze_bands

    chosen = hrirs.horizontal()
    if chosen.size == 0:
        raise ValueError(f"{hrirs.path}: no direction at elevation 0")
    chosen = chosen[np.argsort(wrapped_azimuth(hrirs.azimuth[chosen]), kind="stable")]
    left_ir, right_ir = resampled_responses(hrirs, fs) if fs != hrirs.fs else (hrirs.left,
                                                                              hrirs.right)
    taps = left_ir.shape[1]
    steady = int(round(seconds * fs))
    source = noise((steady + taps - 1) / fs, fs, TABLE_SEED)
    columns, envelope = [], False
    for index in chosen:
        left = np.convolve(source, left_ir[index])[taps - 1:][:steady]
        right = np.convolve(source, right_ir[index])[taps - 1:][:steady]
        cues, envelope = _direction_cues(analyze_bands, left, right, fs, jobs)
        columns.append(cues)
    cf = columns[0][0]
    stack = (lambda k: np.array([c[k] for c in columns]))
    params: Dict[str, object] = dict(band_options(fs), seconds=seconds, hop_ms=TABLE_HOP_MS,
                                     seed=TABLE_SEED)
    if envelope:
        params["envelope_itd"] = ENVELOPE_ITD
    return LocalizationTable(
        head_file=hrirs.path, fs=int(fs), cf_hz=cf,
        azimuth_deg=wrapped_azimuth(hrirs.azimuth[chosen]), itd_kinds=ITD_KINDS,
        itd_ms=np.stack([stack(1), stack(3)]), itd_iqr_ms=np.stack([stack(2), stack(4)]),
        ild_db=stack(5), ild_iqr_db=stack(6), params=params)


_TABLE_FIELDS = ("cf_hz", "azimuth_deg", "itd_kinds", "itd_ms", "itd_iqr_ms", "ild_db",
                 "ild_iqr_db")
_MEASURED: Dict[tuple, LocalizationTable] = {}


def _loaded_table_file(path: str):
    """A head's table file, as `hrtf --table` writes it."""
    from .head_tables import HeadBandTable

    return HeadBandTable.load(path)


def head_cues(head: object, fs: int, *, jobs: Optional[int] = None) -> LocalizationTable:
    """The table of ``head`` at ``fs`` Hz: ``head`` is a SOFA file's path,
    an `HrirSet`, a table file's path (``.npz``) or a table object. A
    SOFA file's table is measured once per process and rate."""
    if all(hasattr(head, name) for name in _TABLE_FIELDS):
        table = head
    elif isinstance(head, HrirSet):
        table = measured_table(head, fs, jobs=jobs)
    else:
        path = os.fspath(head)  # type: ignore[arg-type]
        if path.lower().endswith(".npz"):
            table = _loaded_table_file(path)
        else:
            stat = os.stat(path)
            key = (os.path.realpath(path), stat.st_mtime_ns, stat.st_size, int(fs))
            if key not in _MEASURED:
                _MEASURED[key] = measured_table(read_sofa(path), fs, jobs=jobs)
            table = _MEASURED[key]
    table_fs = getattr(table, "fs", fs)
    if int(table_fs) != int(fs):
        raise ValueError(f"{getattr(table, 'head_file', head)}: the table is at {table_fs} Hz, "
                         f"the recording at {fs} Hz: make the table at the recording's rate")
    return table  # type: ignore[return-value]
