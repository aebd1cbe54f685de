"""The program's two raw file formats, and the `Cues` record.

Sample file: 8*N bytes, the N left samples then the N right samples.
Cue file: 16*M bytes, four blocks of M values: ILD (dB), ITD (ms),
IC, power. Every value is a 4-byte IEEE single in the byte order of the
host that wrote it; neither file has a header.
"""

from __future__ import annotations

import contextlib
import os
import zipfile
from dataclasses import dataclass
from typing import BinaryIO, Callable, Dict, Optional, Tuple, Union

import numpy as np

from .._errors import FormatError
from ._safe_paths import write_output
from ._series import PARAMETERS, PLACEMENT, SERIES, UNITS  # noqa: F401 (the names' home)

PathLike = Union[str, "os.PathLike[str]"]

def write_npz(stream: BinaryIO, arrays: Dict[str, np.ndarray]) -> None:
    """Write arrays as an uncompressed .npz archive.

    As `numpy.savez` writes it, but the archive is closed on failure, so
    that a full disk raises once and leaves no half-closed archive behind.

    Parameters
    ----------
    stream : binary file
        Where the archive goes, open for writing.
    arrays : dict of str to numpy.ndarray
        The members, each stored as ``NAME.npy`` without pickling.
    """
    archive = zipfile.ZipFile(stream, mode="w", compression=zipfile.ZIP_STORED,
                              allowZip64=True)
    try:
        for key, value in arrays.items():
            with archive.open(key + ".npy", "w", force_zip64=True) as member:
                np.lib.format.write_array(member, np.asanyarray(value), allow_pickle=False)
    except BaseException:
        with contextlib.suppress(Exception):
            archive.close()
        raise
    archive.close()


def _dtype(byteorder: str) -> np.dtype:
    if byteorder not in ("=", "<", ">"):
        raise ValueError(f"byteorder must be '=', '<' or '>', not {byteorder!r}")
    return np.dtype(byteorder + "f4")


def _as_channel(values: object, name: str) -> np.ndarray:
    array = np.asarray(values, dtype=np.float32)
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, not of shape {array.shape}")
    return array


def atomic_write(path: PathLike, write: Callable[[BinaryIO], object]) -> None:
    """Call ``write(file)`` to make ``path`` so that it exists only whole:
    see `vannorel.files._safe_paths.write_output`."""
    write_output(path, write)


def _checked_size(path: PathLike, unit: int, what: str) -> int:
    size = os.stat(path).st_size
    if size % unit:
        raise FormatError(
            f"{os.fspath(path)}: {size} bytes is not a {what}: "
            f"its length must be a multiple of {unit} bytes"
        )
    return size


def write_samples(
    path: PathLike, left: object, right: object, *, byteorder: str = "="
) -> None:
    """Write a sample file: all of ``left``, then all of ``right``, as
    single-precision values (rounded to single if they are not)."""
    left = _as_channel(left, "left")
    right = _as_channel(right, "right")
    if left.shape != right.shape:
        raise ValueError(
            f"left and right differ in length ({left.size} and {right.size} samples)"
        )
    dtype = _dtype(byteorder)

    def write(stream: BinaryIO) -> None:
        stream.write(memoryview(np.ascontiguousarray(left, dtype=dtype)))
        stream.write(memoryview(np.ascontiguousarray(right, dtype=dtype)))

    atomic_write(path, write)


def read_samples(path: PathLike, *, byteorder: str = "=") -> Tuple[np.ndarray, np.ndarray]:
    """Read a sample file; returns ``(left, right)`` as float32 arrays.

    Raises `FormatError` when the file's length is not a multiple of 8 bytes.
    """
    _checked_size(path, 8, "sample file")
    values = np.fromfile(path, dtype=_dtype(byteorder)).astype(np.float32, copy=False)
    n = values.size // 2
    return values[:n], values[n:]


@dataclass
class Cues:
    """The four cue series of one run, and what is known of that run.

    ``ild`` (dB, positive when the left channel is louder), ``itd`` (ms,
    positive when the right channel lags), ``ic`` (coherence) and
    ``power`` (left plus right smoothed power) are float32 arrays of one
    length M. Entry k belongs to input sample k + maxitds, so it stands
    for the time (k + maxitds) / fs seconds (`time`).

    ``fs`` and ``maxitds`` are the sampling frequency in Hz and the lag
    range in samples; ``maxild``, ``a``, ``a1`` and ``a2`` the ILD range
    and the three smoothing constants, exactly as single-precision
    values the program ran with (held as Python floats). Each is None
    when unknown, as for a cue file read without them.

    ``offset`` and ``hop`` say which of the run's per-sample values the
    entries are: entry k is value offset + k * hop, at the time
    (offset + k * hop + maxitds) / fs. Every value of a whole run has
    offset 0 and hop 1; a block of a stream starts at its offset, and a
    run kept every hop-th value (``hop=`` of `analyze_file`) has hop > 1.
    The series may be any float32 arrays, memory-mapped ones included:
    nothing here reads them whole.
    """

    ild: np.ndarray
    itd: np.ndarray
    ic: np.ndarray
    power: np.ndarray
    fs: Optional[int] = None
    maxitds: Optional[int] = None
    maxild: Optional[float] = None
    a: Optional[float] = None
    a1: Optional[float] = None
    a2: Optional[float] = None
    offset: int = 0
    hop: int = 1
    # With analyze(subsample=True): the ITD (ms) and IC of each entry at its
    # peak refined between whole lags (float32, like itd and ic); else None.
    itd_refined: Optional[np.ndarray] = None
    ic_refined: Optional[np.ndarray] = None

    def __post_init__(self) -> None:
        for name in SERIES:
            setattr(self, name, _as_channel(getattr(self, name), name))
        lengths = {getattr(self, name).size for name in SERIES}
        if len(lengths) != 1:
            raise ValueError(f"the four series differ in length: {sorted(lengths)}")
        if self.offset < 0 or self.hop < 1:
            raise ValueError(f"need offset >= 0 and hop >= 1, not {self.offset} and {self.hop}")

    def __len__(self) -> int:
        return int(self.ild.size)

    def __repr__(self) -> str:
        """One line: how many values, over how long, with which parameters."""
        count = len(self)
        text = f"Cues({count:,} value{'s' if count != 1 else ''}"
        if self.fs:
            text += f", {count * self.hop / self.fs:.6g} s at {self.fs} Hz"
            if self.hop != 1:
                text += f", hop {self.hop} ({1000 * self.hop / self.fs:.4g} ms)"
        elif self.hop != 1:
            text += f", hop {self.hop}"
        if self.offset:
            text += f", from value {self.offset}"
        shown = [f"{name}={getattr(self, name):.6g}" if isinstance(getattr(self, name), float)
                 else f"{name}={getattr(self, name)}"
                 for name in ("maxitds", "maxild", "a", "a1", "a2")
                 if getattr(self, name) is not None]
        return text + (", " + ", ".join(shown) if shown else "") + ")"

    def to_xarray(self):
        """The cues as an ``xarray.Dataset`` over ``time`` (seconds): the
        four series with their units, every run parameter as an
        attribute (see `vannorel.files.labelled`)."""
        from .labelled import cues_dataset

        return cues_dataset(self)

    @property
    def index(self) -> np.ndarray:
        """Index of every entry among the run's per-sample values,
        offset + k * hop."""
        return self.offset + self.hop * np.arange(len(self), dtype=np.int64)

    @property
    def time(self) -> Optional[np.ndarray]:
        """Time in seconds of every entry, (offset + k * hop + maxitds) / fs;
        None unless both ``fs`` and ``maxitds`` are known."""
        if not self.fs or self.maxitds is None:
            return None
        return (self.index + self.maxitds) / self.fs

    def parameters(self) -> dict:
        """The known run parameters, by name."""
        return {
            name: getattr(self, name)
            for name in PARAMETERS
            if getattr(self, name) is not None
        }

    def placement(self) -> dict:
        """``offset`` and ``hop`` by name, those that differ from 0 and 1."""
        placed = {}
        if self.offset != 0:
            placed["offset"] = self.offset
        if self.hop != 1:
            placed["hop"] = self.hop
        return placed

    def save_npz(self, path: PathLike) -> None:
        """Write an .npz with the four series and the known parameters
        (keys ``ild``, ``itd``, ``ic``, ``power``, ``fs``, ``maxild``,
        ``maxitds``, ``a``, ``a1``, ``a2``; ``offset`` and ``hop`` too
        unless they are 0 and 1)."""
        arrays = {name: getattr(self, name) for name in SERIES}
        for name, value in self.parameters().items():
            integral = name in ("fs", "maxitds")
            arrays[name] = np.array(value, dtype=np.int64 if integral else np.float32)
        for name, value in self.placement().items():
            arrays[name] = np.array(value, dtype=np.int64)
        atomic_write(path, lambda stream: write_npz(stream, arrays))

    @classmethod
    def load_npz(cls, path: PathLike) -> "Cues":
        """Read an .npz written by `save_npz`."""
        with np.load(path) as data:
            missing = [name for name in SERIES if name not in data]
            if missing:
                raise FormatError(
                    f"{os.fspath(path)}: not a cue archive, it lacks {', '.join(missing)}"
                )
            values = {name: data[name] for name in SERIES}
            for name in PARAMETERS:
                if name in data:
                    value = data[name].item()
                    values[name] = int(value) if name in ("fs", "maxitds") else float(value)
            for name in PLACEMENT:
                if name in data:
                    values[name] = int(data[name].item())
        return cls(**values)


def read_cues(
    path: PathLike,
    fs: Optional[int] = None,
    *,
    maxitds: Optional[int] = None,
    maxild: Optional[float] = None,
    a: Optional[float] = None,
    a1: Optional[float] = None,
    a2: Optional[float] = None,
    byteorder: str = "=",
) -> Cues:
    """Read a cue file into `Cues`.

    The file holds neither the sampling frequency nor the lag range;
    give ``fs`` and ``maxitds`` to get a time axis, and optionally
    ``maxild``, ``a``, ``a1`` and ``a2`` to keep them with the cues.
    Raises `FormatError` when the length is not a multiple of 16 bytes.
    """
    _checked_size(path, 16, "cue file")
    values = np.fromfile(path, dtype=_dtype(byteorder)).astype(np.float32, copy=False)
    blocks = values.reshape(4, values.size // 4)
    return Cues(*blocks, fs=fs, maxitds=maxitds, maxild=maxild, a=a, a1=a1, a2=a2)


def write_cues(path: PathLike, cues: Cues, *, byteorder: str = "=") -> None:
    """Write the four series of ``cues`` as a cue file."""
    dtype = _dtype(byteorder)

    def write(stream: BinaryIO) -> None:
        for name in SERIES:
            stream.write(memoryview(np.ascontiguousarray(getattr(cues, name), dtype=dtype)))

    atomic_write(path, write)
