"""Where streamed cue values go, block by block: arrays in memory, an
HDF5 archive written as it goes (``.h5``), the program's raw cue file.

Each output knows from the start how many values it gets, writes them
at their place as they come, is made whole on disk by `finish` after the
last block, and appears under its name by `commit` (inside
`outputs_together`, with the command's other files): until then it is a
hidden file beside the target, removed by `discard`.

The HDF5 archive holds the datasets ``ild``, ``itd``, ``ic`` and
``power`` (float32, contiguous, each with a ``unit`` attribute) and the
attributes ``fs``, ``maxild``, ``maxitds``, ``a``, ``a1``, ``a2``,
``offset`` and ``hop`` of `Cues` on its root. `load_hdf5_cues` maps the
datasets into memory instead of reading them. For Octave's ``load``,
which reads the root's datasets only, the root also holds the time axis
``time`` (s, float64, written with the series), each parameter as a
scalar float64 dataset of the same name, and the units as fixed-length
strings ``unit_ild``, ``unit_itd``, ``unit_ic``, ``unit_power`` and
``unit_time`` (the variables of a cue .mat).
"""

from __future__ import annotations

import io
import os
from pathlib import Path
from typing import Optional

import numpy as np

from .._errors import FormatError, SuffixError
from .labelled import (NETCDF_SUFFIXES, cues_dataset, cues_fields, is_netcdf_name,
                       read_netcdf, write_netcdf)
from ._safe_paths import (OutputError, describe_os_error, display_name, hidden_file_beside,
                          place_output, writes_in_place)
from .formats import PLACEMENT, PARAMETERS, SERIES, UNITS, Cues, PathLike
from .mat_files import MAT_SUFFIX, load_mat_cues, save_mat_cues, unit_variables

#: File name extensions of the HDF5 archive.
HDF5_SUFFIXES = (".h5", ".hdf5")
#: The suffix by which `cue_format` names netCDF files.
NETCDF_SUFFIX = ".nc"
#: File name extensions of a result of `analyze` (cues): .npz, HDF5,
#: MATLAB, netCDF.
CUE_SUFFIXES = (".npz",) + HDF5_SUFFIXES + (MAT_SUFFIX,) + NETCDF_SUFFIXES


def _h5py():
    try:
        import h5py
    except ImportError:
        raise FormatError("writing or reading .h5 cue archives needs h5py "
                          "(Debian: apt-get install python3-h5py)") from None
    return h5py


class MemoryOutput:
    """The values kept in four float32 arrays."""

    def __init__(self, count: int) -> None:
        self.series = [np.empty(count, np.float32) for _ in SERIES]

    def write(self, start: int, values: np.ndarray) -> None:
        for row, series in zip(values, self.series):
            series[start:start + row.size] = row

    def finish(self) -> None:
        pass

    def commit(self) -> None:
        pass

    def discard(self) -> None:
        self.series = []


class _HiddenBeside:
    """A hidden file beside ``target`` while it is written; `place` puts
    it there (with the other outputs of `outputs_together`)."""

    def __init__(self, target: PathLike) -> None:
        self.name = display_name(target)
        self.temporary, self._target = hidden_file_beside(target)

    def failed(self, error: OSError) -> OutputError:
        """``error`` while writing, as a message naming the user's file."""
        return OutputError(describe_os_error(error, self.name), error.errno)

    def place(self) -> None:
        place_output(self.temporary, self._target)

    def remove(self) -> None:
        try:
            os.unlink(self.temporary)
        except FileNotFoundError:
            pass


class _FailureLatch(io.RawIOBase):
    """The hidden file as the HDF5 library writes it. The first failed
    write (a full disk, a file-size limit) is kept in ``error`` and every
    later write is taken as done: the library then closes the archive as
    usual instead of staying in a state that crashes the interpreter at
    its exit, and the caller, seeing ``error``, discards the file."""

    def __init__(self, path: str) -> None:
        super().__init__()
        self.raw = open(path, "r+b", buffering=0)
        self.error: Optional[OSError] = None

    def readable(self) -> bool:
        return True

    def writable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def seek(self, position: int, whence: int = 0) -> int:
        return self.raw.seek(position, whence)

    def tell(self) -> int:
        return self.raw.tell()

    def readinto(self, buffer) -> int:
        return self.raw.readinto(buffer)

    def write(self, data) -> int:
        size = memoryview(data).nbytes
        if self.error is None:
            try:
                written = self.raw.write(data)
                return size if written is None else written
            except OSError as error:
                self.error = error
        return size

    def truncate(self, size: Optional[int] = None) -> int:
        if self.error is None:
            try:
                return self.raw.truncate(size)
            except OSError as error:
                self.error = error
        return self.tell() if size is None else size

    def flush(self) -> None:
        pass

    def close(self) -> None:
        self.raw.close()
        super().close()


class Hdf5Output:
    """The values written as they come into an HDF5 archive at ``target``."""

    def __init__(self, target: PathLike, count: int, parameters: dict, hop: int,
                 offset: int = 0) -> None:
        h5py = _h5py()
        self._file_name = _HiddenBeside(target)
        self.temporary = self._file_name.temporary
        try:
            self._latch = _FailureLatch(self.temporary)
            self._file = h5py.File(self._latch, "w")
            self._datasets = []
            for name in SERIES:
                dataset = self._file.create_dataset(name, shape=(count,), dtype=np.float32)
                dataset.attrs["unit"] = UNITS[name]
                self._datasets.append(dataset)
            for name, value in parameters.items():
                integral = name in ("fs", "maxitds")
                self._file.attrs[name] = np.int64(value) if integral else np.float32(value)
            self._file.attrs["offset"] = np.int64(offset)
            self._file.attrs["hop"] = np.int64(hop)
            self._octave_variables(count, parameters, hop, offset)
        except BaseException:
            self.discard()
            raise

    def _octave_variables(self, count: int, parameters: dict, hop: int, offset: int) -> None:
        """The time axis, the parameters and the units as root datasets."""
        root = self._file
        for name, value in dict(parameters, offset=offset, hop=hop).items():
            root.create_dataset(name, data=np.float64(value))
        for name, unit in unit_variables().items():
            root.create_dataset(name, data=np.bytes_(unit))
        self._time = None
        fs, maxitds = parameters.get("fs"), parameters.get("maxitds")
        if fs and maxitds is not None:
            self._time = (root.create_dataset("time", shape=(count,), dtype=np.float64),
                          offset + maxitds, hop, fs)

    def _check(self) -> None:
        if self._latch.error is not None:
            raise self._file_name.failed(self._latch.error)

    def write(self, start: int, values: np.ndarray) -> None:
        try:
            for row, dataset in zip(values, self._datasets):
                dataset[start:start + row.size] = row
            if self._time is not None:
                dataset, first, hop, fs = self._time
                index = np.arange(start, start + values.shape[1], dtype=np.int64)
                dataset[start:start + index.size] = (first + index * hop) / fs
        except OSError as error:
            raise self._file_name.failed(self._latch.error or error) from None
        self._check()

    def finish(self) -> None:
        try:
            self._file.close()
            self._check()
            os.fsync(self._latch.raw.fileno())
            self._latch.close()
        except OSError as error:
            if isinstance(error, OutputError):
                raise
            raise self._file_name.failed(self._latch.error or error) from None

    def commit(self) -> None:
        self._file_name.place()

    def discard(self) -> None:
        file = getattr(self, "_file", None)
        if file is not None and file.id.valid:
            try:
                file.close()
            except Exception:  # the archive is thrown away
                pass
        latch = getattr(self, "_latch", None)
        if latch is not None and not latch.closed:
            latch.close()
        self._file_name.remove()


class CueFileOutput:
    """The values written as they come into a raw cue file at ``target``
    (four blocks of ``count`` values, host byte order)."""

    def __init__(self, target: PathLike, count: int) -> None:
        self._file_name = _HiddenBeside(target)
        self._count = count
        self._handle: Optional[int] = None
        try:
            self._handle = os.open(self._file_name.temporary, os.O_WRONLY)
            os.ftruncate(self._handle, 16 * count)
        except OSError as error:
            self.discard()
            raise self._file_name.failed(error) from None

    def write(self, start: int, values: np.ndarray) -> None:
        for block, row in enumerate(values):
            data = np.ascontiguousarray(row, np.float32).tobytes()
            position = 4 * (block * self._count + start)
            while data:
                try:
                    written = os.pwrite(self._handle, data, position)
                except OSError as error:
                    raise self._file_name.failed(error) from None
                data, position = data[written:], position + written

    def _close(self) -> None:
        if self._handle is not None:
            handle, self._handle = self._handle, None
            os.close(handle)

    def finish(self) -> None:
        try:
            os.fsync(self._handle)
        except OSError as error:
            raise self._file_name.failed(error) from None
        self._close()

    def commit(self) -> None:
        self._file_name.place()

    def discard(self) -> None:
        self._close()
        self._file_name.remove()


def is_hdf5_name(path: PathLike) -> bool:
    return Path(path).suffix.lower() in HDF5_SUFFIXES


def load_hdf5_cues(path: PathLike) -> Cues:
    """Read an archive written by `Hdf5Output` (or `save_hdf5_cues`).
    The series are memory-mapped, read only where they are used."""
    h5py = _h5py()
    name = os.fspath(path)
    try:
        file = h5py.File(name, "r")
    except OSError as error:
        raise FormatError(f"{name}: not an HDF5 cue archive ({error})") from None
    with file:
        missing = [series for series in SERIES if series not in file]
        if missing:
            raise FormatError(f"{name}: not a cue archive, it lacks {', '.join(missing)}")
        arrays = [_mapped(name, file[series]) for series in SERIES]
        values = {}
        for key in PARAMETERS + PLACEMENT:
            if key in file.attrs:
                value = file.attrs[key].item()
                values[key] = float(value) if key in ("maxild", "a", "a1", "a2") else int(value)
    return Cues(*arrays, **values)


def _mapped(name: str, dataset) -> np.ndarray:
    offset = dataset.id.get_offset()
    if dataset.size == 0:
        return np.empty(0, np.float32)
    if offset is None or dataset.chunks is not None or dataset.dtype.kind != "f":
        return dataset[...].astype(np.float32)  # not contiguous: read it
    mapped = np.memmap(name, dtype=dataset.dtype, mode="r", offset=offset, shape=dataset.shape)
    return mapped if dataset.dtype == np.float32 else mapped.astype(np.float32)


def save_hdf5_cues(path: PathLike, cues: Cues) -> None:
    """Write ``cues`` as an HDF5 archive (whole, as `Hdf5Output` would)."""
    output = Hdf5Output(path, len(cues), cues.parameters(), cues.hop, cues.offset)
    try:
        output.write(0, np.stack([getattr(cues, name) for name in SERIES]))
        output.finish()
        output.commit()
    except BaseException:
        output.discard()
        raise


def save_netcdf_cues(path: PathLike, cues: Cues) -> None:
    """Write ``cues`` as a netCDF file (`Cues.to_xarray`)."""
    write_netcdf(path, cues_dataset(cues))


def load_netcdf_cues(path: PathLike) -> Cues:
    """Read a netCDF file written by `save_netcdf_cues`."""
    return Cues(**cues_fields(read_netcdf(path), display_name(path)))  # type: ignore[arg-type]


def cue_format(path: PathLike, option: str = "-o") -> str:
    """The format that ``path`` names by its suffix: ".npz", ".h5", ".mat"
    or ".nc"; ".npz" for a device or FIFO (written in place, whatever its
    name). Any other suffix is refused naming the file and the suffixes
    taken by ``option``."""
    suffix = Path(path).suffix.lower()
    if suffix in HDF5_SUFFIXES:
        return ".h5"
    if is_netcdf_name(path):
        return NETCDF_SUFFIX
    if suffix in (".npz", MAT_SUFFIX):
        return suffix
    if writes_in_place(path):
        return ".npz"
    raise SuffixError(f"{display_name(path)}: unknown cue format; {option} takes "
                      f"{', '.join(CUE_SUFFIXES[:-1])} or {CUE_SUFFIXES[-1]}")


def check_cue_name(path: PathLike, option: str = "-o") -> None:
    """Refuses a cue file name that names no format (see `cue_format`)."""
    cue_format(path, option)


def save_cues(path: PathLike, cues: Cues) -> None:
    """Write ``cues`` whole as .npz, HDF5 archive, MATLAB or netCDF file,
    by the suffix of ``path`` (see `cue_format`)."""
    kind = cue_format(path, "the name")
    if kind == ".h5":
        save_hdf5_cues(path, cues)
    elif kind == MAT_SUFFIX:
        save_mat_cues(path, cues)
    elif kind == NETCDF_SUFFIX:
        save_netcdf_cues(path, cues)
    else:
        cues.save_npz(path)


def load_cues(path: PathLike) -> Cues:
    """Read cues saved as ``.npz``, as an HDF5 archive, as a MATLAB file or
    as a netCDF file (by suffix, one of `CUE_SUFFIXES`)."""
    kind = cue_format(path, "the name")
    if kind == ".h5":
        return load_hdf5_cues(path)
    if kind == MAT_SUFFIX:
        return load_mat_cues(path)
    if kind == NETCDF_SUFFIX:
        return load_netcdf_cues(path)
    return Cues.load_npz(path)
