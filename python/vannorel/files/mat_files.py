"""Cues as MATLAB files (``.mat``, version 5, through scipy.io), which
MATLAB and Octave open with ``load``.

A cue file holds the four series ``ild``, ``itd``, ``ic`` (single) and
``power`` (single), the time axis ``time`` (s, double), the parameters
``fs``, ``maxitds``, ``maxild``, ``a``, ``a1``, ``a2``, ``offset`` and
``hop`` (double: every value exactly as the run had it, and arithmetic
on them in MATLAB stays in double), and the units ``unit_ild``,
``unit_itd``, ``unit_ic``, ``unit_power`` and ``unit_time``; every
vector a column.
"""

from __future__ import annotations

import numpy as np

from .._errors import FormatError
from .formats import PARAMETERS, PLACEMENT, SERIES, Cues, PathLike, atomic_write

#: Units of the four series and of the time axis.
UNITS = {"ild": "dB", "itd": "ms", "ic": "1", "power": "squared sample units", "time": "s"}
#: File name extension of MATLAB files.
MAT_SUFFIX = ".mat"


def _scipy_io():
    try:
        import scipy.io
    except ImportError:
        raise FormatError("writing or reading .mat files needs scipy "
                          "(Debian: apt-get install python3-scipy)") from None
    return scipy.io


def unit_variables() -> dict:
    """``unit_<series>`` and ``unit_time`` by name, as saved."""
    return {f"unit_{name}": unit for name, unit in UNITS.items()}


def cue_variables(cues: Cues) -> dict:
    """The variables of a cue .mat (or of the Octave-readable part of an
    HDF5 archive): series, time axis, parameters, placement and units."""
    variables: dict = {name: np.asarray(getattr(cues, name), np.float32) for name in SERIES}
    time = cues.time
    if time is not None:
        variables["time"] = np.asarray(time, np.float64)
    for name, value in cues.parameters().items():
        variables[name] = np.float64(value)
    variables["offset"] = np.float64(cues.offset)
    variables["hop"] = np.float64(cues.hop)
    variables.update(unit_variables())
    return variables


def save_mat_cues(path: PathLike, cues: Cues) -> None:
    """Write ``cues`` as a MATLAB file, replacing ``path`` only once it is
    complete."""
    io = _scipy_io()
    variables = cue_variables(cues)
    atomic_write(path, lambda stream: io.savemat(stream, variables, do_compression=False,
                                                 oned_as="column"))


def load_mat_cues(path: PathLike) -> Cues:
    """Read a cue .mat written by `save_mat_cues`."""
    io = _scipy_io()
    name = str(path)
    try:
        raw = io.loadmat(name)
    except (ValueError, TypeError, OSError) as error:
        if isinstance(error, FileNotFoundError):
            raise
        raise FormatError(f"{name}: not a MATLAB file ({error})") from None
    missing = [series for series in SERIES if series not in raw]
    if missing:
        raise FormatError(f"{name}: not a cue file, it lacks {', '.join(missing)}")
    values: dict = {series: np.ravel(raw[series]).astype(np.float32) for series in SERIES}
    for key in PARAMETERS + PLACEMENT:
        if key in raw:
            value = float(np.ravel(raw[key])[0])
            values[key] = value if key in ("maxild", "a", "a1", "a2") else int(value)
    return Cues(**values)
