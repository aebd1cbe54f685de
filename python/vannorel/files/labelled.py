"""Cues as labelled arrays (xarray) and as netCDF files (``.nc``).

A `Cues` becomes a Dataset over the dimension ``time`` (coordinate
``time`` in seconds), with the series ``ild``, ``itd``, ``ic`` and
``power`` as variables, each with its ``units``, and every parameter of
the run as an attribute: those the program ran with (``fs``,
``maxitds``, ``maxild``, ``a``, ``a1``, ``a2``, exactly as it held
them), where the values lie (``offset``, ``hop``), and the same in time
units for people (``max_itd_ms``, ``tau_ic_ms``, ``tau_ild_ms``,
``tau_itd_ms``, ``hop_ms``).

A netCDF file is written through xarray (``netCDF4``, else
``h5netcdf``) under a hidden name beside its place and renamed onto it
only once whole, so a failed run leaves any earlier file as it was.
"""

from __future__ import annotations

import contextlib
import math
import os
import shutil
import tempfile
from typing import Dict, Optional

import numpy as np

from .._errors import FormatError
from ._series import PARAMETERS, PLACEMENT, SERIES, UNITS
from ._safe_paths import (OutputError, describe_os_error, display_name, hidden_file_beside,
                          place_output, write_output, writes_in_place)

#: File name extensions of netCDF files.
NETCDF_SUFFIXES = (".nc",)
#: What each series is, for a reader of the file.
LONG_NAMES = {"ild": "interaural level difference (positive: left louder)",
              "itd": "interaural time difference (positive: right lags)",
              "ic": "interaural coherence", "power": "smoothed power, left plus right"}
#: The engines tried for netCDF files, in this order: netCDF4 writes texts
#: as netCDF's classic characters, which every reader takes (Octave's
#: netcdf package among them), h5netcdf as variable-length strings.
ENGINES = ("netcdf4", "h5netcdf")
#: Attributes in time units, derived from the run's parameters: not read back.
DERIVED = ("max_itd_ms", "tau_ic_ms", "tau_ild_ms", "tau_itd_ms", "hop_ms")


def is_netcdf_name(path: object) -> bool:
    """Whether ``path`` names a netCDF file (by its extension)."""
    return os.path.splitext(os.fsdecode(os.fspath(path)))[1].lower() in NETCDF_SUFFIXES


def xarray_module():
    """xarray, or a `FormatError` that says how to install it."""
    try:
        import xarray
    except ImportError:
        raise FormatError("labelled results and .nc files need xarray "
                          "(Debian: apt-get install python3-xarray python3-netcdf4)") from None
    return xarray


def netcdf_engine() -> str:
    """The first of `ENGINES` that is installed."""
    for engine, module in zip(ENGINES, ("netCDF4", "h5netcdf")):
        try:
            __import__(module)
        except ImportError:
            continue
        return engine
    raise FormatError(".nc files need h5netcdf or netCDF4 "
                      "(Debian: apt-get install python3-netcdf4)")


def _time_constant_ms(alpha: Optional[float], fs: Optional[int]) -> float:
    if alpha is None or not fs or not 0 < alpha <= 1:
        return math.nan
    return 0.0 if alpha == 1 else -1000.0 / (fs * math.log1p(-alpha))


def cue_attributes(cues) -> Dict[str, object]:
    """The run's parameters as attributes (see the module's notes)."""
    attributes: Dict[str, object] = {}
    for name, value in cues.parameters().items():
        integral = name in ("fs", "maxitds")
        attributes[name] = np.int64(value) if integral else np.float32(value)
    attributes["offset"] = np.int64(cues.offset)
    attributes["hop"] = np.int64(cues.hop)
    if cues.fs:
        if cues.maxitds is not None:
            attributes["max_itd_ms"] = 1000.0 * cues.maxitds / cues.fs
        for cue, alpha in (("ic", cues.a), ("ild", cues.a1), ("itd", cues.a2)):
            if alpha is not None:
                attributes[f"tau_{cue}_ms"] = _time_constant_ms(alpha, cues.fs)
        attributes["hop_ms"] = 1000.0 * cues.hop / cues.fs
    return attributes


def series_variable(name: str, dimensions: tuple, values: np.ndarray) -> tuple:
    """One cue series as an xarray variable with its units."""
    return dimensions, values, {"units": UNITS[name], "long_name": LONG_NAMES[name]}


def cues_dataset(cues) -> object:
    """``cues`` as an xarray Dataset (see the module's notes). Without
    ``fs`` or ``maxitds`` there is no time axis: the coordinate is then
    ``index``, the entries' places among the run's values."""
    xr = xarray_module()
    time = cues.time
    if time is not None:
        coordinates = {"time": ("time", time, {"units": "s", "long_name": "time"})}
    else:
        coordinates = {"index": ("time", cues.index, {"long_name": "value of the run"})}
    variables = {name: series_variable(name, ("time",), getattr(cues, name)) for name in SERIES}
    return xr.Dataset(variables, coords=coordinates, attrs=cue_attributes(cues))


def cues_fields(dataset, name: str = "the dataset") -> Dict[str, object]:
    """The fields of the `Cues` that `cues_dataset` made ``dataset`` from."""
    missing = [series for series in SERIES if series not in dataset]
    if missing:
        raise FormatError(f"{name}: not a cue file, it lacks {', '.join(missing)}")
    if any(dataset[series].ndim != 1 for series in SERIES):
        raise FormatError(f"{name}: holds per-band maps, not broadband cues: "
                          f"read it with BandCues.load")
    values: Dict[str, object] = {}
    for key in PARAMETERS + PLACEMENT:
        if key in dataset.attrs:
            value = np.asarray(dataset.attrs[key]).item()
            values[key] = float(value) if key in ("maxild", "a", "a1", "a2") else int(value)
    for series in SERIES:
        values[series] = np.asarray(dataset[series].values, np.float32)
    return values


def write_netcdf(path: object, dataset) -> None:
    """Write ``dataset`` as a netCDF file at ``path`` (see the module's
    notes); raises `OutputError` naming ``path``. Every float keeps its
    bits: no fill value is set aside."""
    engine = netcdf_engine()
    encoding = {name: {"_FillValue": None} for name in list(dataset.variables)}
    if writes_in_place(path):  # a device or FIFO takes the bytes in order
        with tempfile.TemporaryDirectory(prefix="vannorel-") as folder:
            scratch = os.path.join(folder, "result.nc")
            dataset.to_netcdf(scratch, engine=engine, encoding=encoding)
            with open(scratch, "rb") as written:
                write_output(path, lambda stream: shutil.copyfileobj(written, stream))
        return
    temporary, target = hidden_file_beside(path)
    try:
        dataset.to_netcdf(temporary, mode="w", engine=engine, encoding=encoding)
        with open(temporary, "rb+") as written:
            os.fsync(written.fileno())
        place_output(temporary, target)
    except BaseException as error:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        if isinstance(error, OSError) and not isinstance(error, OutputError):
            raise OutputError(describe_os_error(error, display_name(path)),
                              error.errno) from None
        raise


def read_netcdf(path: object):
    """The Dataset of a netCDF file, read whole (the file is closed)."""
    xr = xarray_module()
    name = display_name(path)
    if not os.path.exists(os.fspath(path)):
        raise FormatError(f"{name}: no such file")
    try:
        with xr.open_dataset(os.fspath(path), engine=netcdf_engine(), decode_times=False,
                             decode_timedelta=False, mask_and_scale=False) as dataset:
            return dataset.load()
    except (OSError, ValueError) as error:
        if isinstance(error, FormatError):
            raise
        raise FormatError(f"{name}: not a netCDF file ({error})") from None
