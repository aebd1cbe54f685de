"""Per-band maps as labelled arrays: an xarray Dataset over the dimensions
``band`` and ``time`` (coordinates ``cf`` in Hz and ``time`` in s), the
four maps with their units, the statistics per band beside them, and
every parameter of the run as an attribute; a pandas table of the
per-band statistics; one line that says what a result holds."""

from __future__ import annotations

from typing import Dict

import numpy as np

from .._errors import FormatError
from ..files.formats import SERIES
from ..files.labelled import series_variable, xarray_module

#: Statistics held as coordinates, on dimensions of their own.
STATISTIC_AXES = {"itd_values": "itd_bin", "ild_edges": "ild_edge"}
#: The second dimension of each histogram.
HISTOGRAM_AXES = {"itd_hist": "itd_bin", "ild_hist": "ild_bin"}
#: The per-band statistics of `statistics_table`, in its column order.
TABLE_COLUMNS = ("values", "coherent", "coherent_fraction", "itd_median_ms", "itd_iqr_ms",
                 "ild_median_db", "ild_iqr_db")


def _units(name: str) -> Dict[str, str]:
    if name.endswith("_ms") or name == "itd_values":
        return {"units": "ms"}
    if name.endswith("_db") or name == "ild_edges":
        return {"units": "dB"}
    return {"units": "1"}


def _attribute(value: object) -> object:
    """A parameter as a netCDF attribute: a number, a text or a 1-D array."""
    array = np.asarray(value)
    if array.dtype == bool:
        array = array.astype(np.uint8)
    if array.dtype.kind in "US":
        return str(array.item()) if array.ndim == 0 else [str(v) for v in array.ravel()]
    return array[()] if array.ndim == 0 else np.ravel(array)


def band_dataset(maps) -> object:
    """``maps`` (`BandCues`) as an xarray Dataset (see the module's notes)."""
    xr = xarray_module()
    bands = int(np.size(maps.cf))
    coordinates: Dict[str, tuple] = {
        "cf": ("band", np.asarray(maps.cf, np.float64), {"units": "Hz",
                                                          "long_name": "center frequency"}),
        "time": ("time", np.asarray(maps.time, np.float64), {"units": "s", "long_name": "time"}),
    }
    variables: Dict[str, tuple] = {
        name: series_variable(name, ("band", "time"), getattr(maps, name)) for name in SERIES}
    for name, value in maps.statistics.items():
        array = np.asarray(value)
        if name in STATISTIC_AXES:
            coordinates[name] = (STATISTIC_AXES[name], array, _units(name))
        elif array.ndim == 2:
            variables[name] = (("band", HISTOGRAM_AXES.get(name, f"{name}_bin")), array,
                               {"units": "1", "long_name": "counts"})
        elif array.ndim == 1 and array.size == bands:
            variables[name] = (("band",), array, _units(name))
        else:
            variables[name] = (tuple(f"{name}_{k}" for k in range(array.ndim)), array,
                               _units(name))
    attributes = {name: _attribute(value) for name, value in maps.params.items()}
    attributes["fs"] = np.int64(maps.fs)
    return xr.Dataset(variables, coords=coordinates, attrs=attributes)


def maps_from_dataset(dataset, name: str) -> Dict[str, object]:
    """The fields of the `BandCues` that `band_dataset` made ``dataset`` from."""
    if all(series in dataset.variables and dataset[series].ndim == 1 for series in SERIES):
        raise FormatError(f"{name}: holds broadband cues, not per-band maps: "
                          f"read it with load_cues")
    missing = [series for series in SERIES + ("cf",) if series not in dataset.variables]
    if missing:
        raise FormatError(f"{name}: not a file of per-band maps, it lacks {', '.join(missing)}")
    statistics = {key: np.asarray(dataset[key].values) for key in dataset.variables
                  if key not in SERIES + ("cf", "time")}
    params = {key: np.asarray(value) for key, value in dataset.attrs.items()}
    return dict(cf=np.asarray(dataset["cf"].values), time=np.asarray(dataset["time"].values),
                fs=int(np.asarray(dataset.attrs["fs"]).item()), params=params,
                statistics=statistics,
                **{series: np.asarray(dataset[series].values, np.float32) for series in SERIES})


def statistics_table(maps):
    """The per-band statistics as a pandas DataFrame, one row per band,
    indexed by the center frequency ``cf_hz``."""
    try:
        import pandas
    except ImportError:
        raise FormatError("tables need pandas (Debian: apt-get install python3-pandas)") \
            from None
    s = maps.statistics
    columns: Dict[str, np.ndarray] = {}
    for column in TABLE_COLUMNS:
        if column == "coherent_fraction" and "values" in s and "coherent" in s:
            values = np.asarray(s["values"], np.float64)
            with np.errstate(invalid="ignore", divide="ignore"):
                columns[column] = np.where(values > 0, np.asarray(s["coherent"]) / values,
                                           np.nan)
        elif column in s:
            columns[column] = np.asarray(s[column])
    index = pandas.Index(np.asarray(maps.cf, np.float64), name="cf_hz")
    return pandas.DataFrame(columns, index=index)


def _number(params: Dict[str, object], key: str) -> object:
    value = params.get(key)
    return None if value is None else np.asarray(value).ravel()[0].item()


def describe_maps(maps) -> str:
    """One line: the bands, the hops and their duration, the parameters."""
    cf = np.asarray(maps.cf)
    bands = cf.size
    text = f"BandCues({bands} band{'s' if bands != 1 else ''}"
    if bands:
        text += f" {cf[0]:.0f}-{cf[-1]:.0f} Hz"
    hops = int(np.size(maps.time))
    text += f", {hops:,} hop{'s' if hops != 1 else ''}"
    hop_ms = _number(maps.params, "hop_ms")
    if hop_ms is not None:
        text += f" of {hop_ms:.4g} ms"
    samples = _number(maps.params, "samples")
    if samples and maps.fs:
        text += f", {samples / maps.fs:.6g} s"
    text += f" at {maps.fs} Hz"
    shown = [f"{label} {_number(maps.params, key):g}{unit}"
             for key, label, unit in (("maxitds", "maxitds", ""),
                                      ("maxild", "max ILD", " dB"),
                                      ("ic_threshold", "IC >", ""))
             if _number(maps.params, key) is not None]
    return text + ("; " + ", ".join(shown) if shown else "") + ")"
