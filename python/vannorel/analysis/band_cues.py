"""Per-band cue maps of one recording (`BandCues`): saved as .npz, .mat
or netCDF (.nc), read back, and as labelled arrays (xarray, pandas)."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict

import numpy as np

from ..files.formats import PathLike, atomic_write, write_npz
from ..files.labelled import read_netcdf, write_netcdf
from ..files._safe_paths import display_name
from . import band_labels


@dataclass
class BandCues:
    """Per-band cue maps of one recording. ``ild``, ``itd``, ``ic`` and
    ``power`` are float32 arrays [band, time]; value [b, j] belongs to
    ``time[j]`` s = (j hop + maxitds) / fs. ``statistics`` holds arrays per
    band over every value after the warm-up (not only the hop's):
    ``values``, ``coherent``, ``itd_median_ms``, ``itd_iqr_ms``,
    ``ild_median_db``, ``ild_iqr_db`` [band], ``itd_hist`` [band, lag]
    over ``itd_values`` (ms), and ``ild_hist`` [band, bin] in
    `ILD_SHOWN_BINS` even bins over ``ild_edges`` (dB; the values at the
    clip in the outer bins). ``params`` holds every parameter of the run.

    Unless the run's ``cues`` was "integer", ``itd`` and ``ic`` are the
    band's cue, refined between whole lags (NaN where the ITD is ambiguous:
    a possible period alias or beyond the head's largest ITD), and ``extra``
    holds the maps of `EXTRA_MAPS`: the program's whole-lag ``itd_integer``
    and ``ic_integer``, the refined ``fine_itd``/``fine_ic`` and
    ``envelope_itd``/``envelope_ic`` of each source (NaN where a band lacks
    it; ms and IC), and ``ambiguous`` (1 where the ITD is ambiguous). The
    statistics then count the band cue: ``ambiguous`` [band] coherent
    values with an ambiguous ITD (in no ITD bin), ITD bins of 1/32 lag, and
    the modes of each histogram (`vannorel.analysis.band_modes.mode_arrays`)."""

    cf: np.ndarray
    time: np.ndarray
    ild: np.ndarray
    itd: np.ndarray
    ic: np.ndarray
    power: np.ndarray
    fs: int
    params: Dict[str, object] = field(default_factory=dict)
    statistics: Dict[str, np.ndarray] = field(default_factory=dict)
    extra: Dict[str, np.ndarray] = field(default_factory=dict)

    def arrays(self) -> Dict[str, object]:
        """Every array and parameter under flat names, as saved."""
        out: Dict[str, object] = dict(cf=self.cf, time=self.time, ild=self.ild, itd=self.itd,
                                      ic=self.ic, power=self.power, fs=np.int32(self.fs))
        out.update({f"map_{k}": v for k, v in self.extra.items()})
        out.update({f"param_{k}": np.asarray(v) for k, v in self.params.items()})
        out.update({f"stat_{k}": np.asarray(v) for k, v in self.statistics.items()})
        return out

    def __repr__(self) -> str:
        return band_labels.describe_maps(self)

    def to_xarray(self):
        """The maps as an ``xarray.Dataset`` over the dimensions ``band``
        and ``time`` (coordinates ``cf`` in Hz and ``time`` in s), with
        their units, the per-band statistics, and every parameter of the
        run as an attribute."""
        return band_labels.band_dataset(self)

    def to_dataframe(self):
        """The per-band statistics as a ``pandas.DataFrame``, one row per
        band indexed by the center frequency (``cf_hz``): values,
        coherent, coherent_fraction, ITD and ILD medians and IQRs."""
        return band_labels.statistics_table(self)

    def save(self, path: PathLike) -> None:
        """Writes ``.npz``, MATLAB ``.mat`` or netCDF ``.nc`` (by the
        suffix), replacing the file only once it is complete."""
        suffix = Path(path).suffix.lower()
        if suffix == ".nc":
            write_netcdf(path, self.to_xarray())
            return
        arrays = self.arrays()
        if suffix == ".npz":
            atomic_write(path, lambda stream: write_npz(stream, arrays))
        elif suffix == ".mat":
            from scipy.io import savemat

            from ..files.mat_files import unit_variables

            arrays.update(unit_variables())  # unit_ild, unit_itd, ..., unit_time
            atomic_write(path, lambda stream: savemat(stream, arrays, do_compression=False,
                                                      oned_as="column"))
        else:
            raise ValueError(f"{display_name(path)}: the maps are written as .npz, .mat or "
                             f".nc, not {suffix!r}")

    @classmethod
    def load(cls, path: PathLike) -> "BandCues":
        """Reads what `save` wrote (``.npz``, ``.mat`` or ``.nc``)."""
        suffix = Path(path).suffix.lower()
        if suffix == ".nc":
            return cls(**band_labels.maps_from_dataset(read_netcdf(path),  # type: ignore[arg-type]
                                                       display_name(path)))
        if suffix == ".mat":
            from scipy.io import loadmat

            raw = {k: v for k, v in loadmat(path).items() if not k.startswith("__")}
            flat = {k: (np.ravel(v) if k in ("cf", "time") or k.startswith(("param_", "stat_"))
                        and np.asarray(v).shape[-1:] == (1,) else v) for k, v in raw.items()}
        else:
            with np.load(path) as data:
                flat = {k: data[k] for k in data.files}
        params = {k[6:]: flat[k] for k in flat if k.startswith("param_")}
        statistics = {k[5:]: flat[k] for k in flat if k.startswith("stat_")}
        extra = {k[4:]: flat[k] for k in flat if k.startswith("map_")}
        return cls(cf=np.ravel(flat["cf"]), time=np.ravel(flat["time"]), ild=flat["ild"],
                   itd=flat["itd"], ic=flat["ic"], power=flat["power"],
                   fs=int(np.ravel(flat["fs"])[0]), params=params, statistics=statistics,
                   extra=extra)
