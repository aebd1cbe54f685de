"""The head's table that localisation compares a recording with: per band
and measured horizontal direction, the band cues that the per-band
analysis finds in noise rendered through the head's responses, with
their spread over time (`vannorel.heads.head_tables`).

Everything localisation reads of a head goes through `head_cues`: give
it a SOFA file, an `HrirSet`, a head's table file (``.npz``, as
``hrtf --table`` writes it) or a ready table (any object with the
fields of `HeadBandTable`) and it returns a table at the recording's
rate. A SOFA file and the table file that ``hrtf --table`` makes from it
with the same options give the same table, bit for bit.

Fields, with the signs of the whole package (positive ITD and ILD: a
source on the left; azimuth counter-clockwise, +90 the left):
``cf_hz`` [band], ``azimuth_deg`` [direction], ``itd_kinds`` (the
names of the first axis of the ITDs), ``itd_ms`` and ``itd_iqr_ms``
[kind, direction, band], ``ild_db`` and ``ild_iqr_db`` [direction,
band]. Where a band's period is shorter than twice the head's largest
ITD, its fine-structure ITD is known only up to whole periods: the
table holds its circular mean and the interquartile range of the values
about it, wrapped to the period. NaN: a kind of ITD the analysis does
not give in that band.
"""

from __future__ import annotations

import os
from types import SimpleNamespace
from typing import Callable, Dict, Optional

import numpy as np

from ._table_cues import circular_centre_and_iqr, wrapped_to_period
from .head_tables import ANALYSIS_KEYS, ENVELOPE_ITD, ITD_KINDS, HeadBandTable, make_head_table
from .sofa import HrirSet, read_sofa, wrapped_azimuth

__all__ = ["BAND_OPTIONS", "ENVELOPE_ITD", "ITD_KINDS", "analysis_options", "band_options",
           "circular_centre_and_iqr", "head_cues", "horizontal_table", "wrapped_to_period"]

#: The per-band analysis of a table made here and of every recording it is
#: compared with (the analysis' defaults; the ILD range of a head).
BAND_OPTIONS = dict(low_hz=80.0, high_hz=8000.0, bands_per_erb=1.0, tau_ic_ms=10.0,
                    tau_ild_ms=10.0, tau_itd_ms=10.0, max_itd_ms=1.0, max_ild_db=40.0)
#: Below 17.8 kHz the highest band lies at this share of the rate.
HIGHEST_SHARE_OF_FS = 0.45

_TABLE_FIELDS = ("cf_hz", "azimuth_deg", "itd_kinds", "itd_ms", "itd_iqr_ms", "ild_db",
                 "ild_iqr_db")
_MEASURED: Dict[tuple, HeadBandTable] = {}


def band_options(fs: int) -> Dict[str, float]:
    """`BAND_OPTIONS` at ``fs`` Hz: the highest band below
    `HIGHEST_SHARE_OF_FS` of the rate where 8 kHz is not."""
    options = dict(BAND_OPTIONS)
    options["high_hz"] = min(options["high_hz"], HIGHEST_SHARE_OF_FS * fs)
    return options


def analysis_options(table) -> Dict[str, float]:
    """The options of the per-band analysis that ``table`` was made with,
    for the recording compared with it (the defaults for what a table
    object does not say)."""
    params = getattr(table, "params", None) or {}
    defaults = band_options(int(table.fs)) if hasattr(table, "fs") else dict(BAND_OPTIONS)
    return {key: float(np.asarray(params[key]).item()) if key in params else defaults[key]
            for key in ANALYSIS_KEYS if key in params or key in defaults}


def horizontal_table(table):
    """The table's directions at elevation 0 (a table of every elevation
    holds others), in order of azimuth in (-180, 180]."""
    elevation = getattr(table, "elevation_deg", None)
    rows = (np.arange(np.size(table.azimuth_deg)) if elevation is None
            else np.flatnonzero(np.abs(np.asarray(elevation, np.float64)) <= 1e-6))
    if rows.size == 0:
        raise ValueError(f"{getattr(table, 'head_file', 'the table')}: the table has no "
                         "direction at elevation 0")
    azimuth = wrapped_azimuth(np.asarray(table.azimuth_deg, np.float64)[rows])
    order = rows[np.argsort(azimuth, kind="stable")]
    return SimpleNamespace(
        cf_hz=np.asarray(table.cf_hz, np.float64),
        azimuth_deg=wrapped_azimuth(np.asarray(table.azimuth_deg, np.float64)[order]),
        itd_kinds=tuple(table.itd_kinds), itd_ms=np.asarray(table.itd_ms)[:, order],
        itd_iqr_ms=np.asarray(table.itd_iqr_ms)[:, order],
        ild_db=np.asarray(table.ild_db)[order], ild_iqr_db=np.asarray(table.ild_iqr_db)[order],
        params=getattr(table, "params", {}) or {})


def head_cues(head: object, fs: int, *, ears: str = "responses", jobs: Optional[int] = None,
              progress: Optional[Callable[[int, int], object]] = None):
    """The table of ``head`` at ``fs`` Hz: ``head`` is a SOFA file's path,
    an `HrirSet` (read with ``ears``), a table file's path (``.npz``) or a
    table object. A SOFA file's table (`make_head_table` at ``fs`` with its
    defaults and ``ears``) is made once per process, rate and ear choice;
    ``progress(done, total)`` counts its directions while it is made."""
    if all(hasattr(head, name) for name in _TABLE_FIELDS):
        table = head
    elif isinstance(head, HrirSet):
        table = make_head_table(head.path, hrirs=head, fs=int(fs), ears=ears, jobs=jobs,
                                progress=progress)
    else:
        path = os.fspath(head)  # type: ignore[arg-type]
        if path.lower().endswith(".npz"):
            table = HeadBandTable.load(path)
        else:
            stat = os.stat(path)
            key = (os.path.realpath(path), stat.st_mtime_ns, stat.st_size, int(fs), ears)
            if key not in _MEASURED:
                _MEASURED[key] = make_head_table(path, hrirs=read_sofa(path, ears=ears),
                                                 fs=int(fs), ears=ears, jobs=jobs,
                                                 progress=progress)
            table = _MEASURED[key]
    table_fs = getattr(table, "fs", fs)
    if int(table_fs) != int(fs):
        raise ValueError(f"{getattr(table, 'head_file', head)}: the table is at {table_fs} Hz, "
                         f"the recording at {fs} Hz: make the table at the recording's rate")
    return table
