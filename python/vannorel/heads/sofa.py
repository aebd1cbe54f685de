"""Measured heads: reading head-related impulse responses (HRIRs) from
SOFA files of the SimpleFreeFieldHRIR convention (netCDF-4, read as
HDF5 with h5py).

Directions follow the file's own convention: azimuth in degrees,
counter-clockwise seen from above, 0 straight ahead and +90 on the
left; elevation in degrees, +90 straight up. The two ears are put in
the order (left, right) from the file's ReceiverPosition: the left ear
is the one with the larger y (y points to the listener's left).
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Optional

import numpy as np

from .._errors import VannorelError
from ..files.formats import PathLike

#: The one convention this reader accepts.
CONVENTION = "SimpleFreeFieldHRIR"


class SofaError(VannorelError, ValueError):
    """A SOFA file that cannot be read as a set of HRIRs; the message
    names the file."""


@dataclass
class HrirSet:
    """The HRIRs of one head.

    ``left`` and ``right`` are float64 arrays [direction, tap];
    ``azimuth``, ``elevation`` (degrees, as in the file: azimuth
    counter-clockwise, +90 is left) and ``distance`` (metres, NaN when
    the file gives none) have one entry per direction; ``fs`` is the
    sampling rate in Hz; ``path`` the file it came from.
    """

    left: np.ndarray
    right: np.ndarray
    azimuth: np.ndarray
    elevation: np.ndarray
    distance: np.ndarray
    fs: float
    path: str = ""

    def __len__(self) -> int:
        return int(self.left.shape[0])

    @property
    def taps(self) -> int:
        return int(self.left.shape[1])

    def nearest(self, azimuth: float, elevation: float = 0.0) -> int:
        """Index of the measured direction nearest to (``azimuth``,
        ``elevation``) by the angle between them on the sphere; of
        equally near ones, the first in the file."""
        return int(np.argmin(angle_between(self.azimuth, self.elevation, azimuth, elevation)))

    def horizontal(self, tolerance: float = 1e-6) -> np.ndarray:
        """Indices of the directions at elevation 0, ordered by azimuth
        in (-180, 180] (right half first, then front, then left)."""
        chosen = np.flatnonzero(np.abs(self.elevation) <= tolerance)
        return chosen[np.argsort(wrapped_azimuth(self.azimuth[chosen]), kind="stable")]


def wrapped_azimuth(azimuth: object) -> np.ndarray:
    """Azimuth in degrees brought into (-180, 180]."""
    wrapped = np.mod(np.asarray(azimuth, dtype=np.float64), 360.0)
    return np.where(wrapped > 180.0, wrapped - 360.0, wrapped)


def angle_between(azimuth1, elevation1, azimuth2, elevation2) -> np.ndarray:
    """Great-circle angle in degrees between directions given in degrees."""
    a1, e1, a2, e2 = (np.radians(np.asarray(v, dtype=np.float64))
                      for v in (azimuth1, elevation1, azimuth2, elevation2))
    cosine = np.sin(e1) * np.sin(e2) + np.cos(e1) * np.cos(e2) * np.cos(a1 - a2)
    return np.degrees(np.arccos(np.clip(cosine, -1.0, 1.0)))


def cartesian_to_spherical(xyz: np.ndarray) -> np.ndarray:
    """Rows of (x, y, z) in metres to rows of (azimuth, elevation,
    distance): degrees counter-clockwise from +x (front) towards +y
    (left), degrees up from the horizontal plane, metres."""
    x, y, z = xyz[:, 0], xyz[:, 1], xyz[:, 2]
    horizontal = np.hypot(x, y)
    return np.stack([np.mod(np.degrees(np.arctan2(y, x)), 360.0),
                     np.degrees(np.arctan2(z, horizontal)),
                     np.hypot(horizontal, z)], axis=1)


def _text(value) -> str:
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, np.ndarray) and value.size == 1:
        return _text(value.reshape(-1)[0])
    try:
        import h5py
        if isinstance(value, h5py.Empty):
            return ""
    except ImportError:  # pragma: no cover
        pass
    return str(value)


class _Reader:
    """Reads variables of one open file, every failure a `SofaError`
    naming the file."""

    def __init__(self, handle, name: str) -> None:
        self.handle = handle
        self.name = name

    def fail(self, reason: str) -> SofaError:
        return SofaError(f"{self.name}: {reason}")

    def array(self, variable: str) -> np.ndarray:
        if variable not in self.handle:
            raise self.fail(f"not a complete {CONVENTION} file: the variable {variable} is missing")
        try:
            values = np.asarray(self.handle[variable][()], dtype=np.float64)
        except (TypeError, ValueError, OSError) as error:
            raise self.fail(f"the variable {variable} cannot be read as numbers ({error})") from None
        if not np.all(np.isfinite(values)):
            raise self.fail(f"the variable {variable} holds values that are not finite")
        return values

    def attribute(self, variable: str, name: str) -> str:
        return _text(self.handle[variable].attrs.get(name, b"")).strip().lower()

    def positions(self, variable: str, rows: int) -> np.ndarray:
        """``variable`` as [rows, 3] (azimuth, elevation, distance),
        from spherical or Cartesian coordinates; one row stands for all."""
        values = self.array(variable)
        if values.ndim == 3:  # [rows, 3, I]: one measurement
            values = values[:, :, 0]
        if values.ndim != 2 or values.shape[1] != 3 or values.shape[0] not in (1, rows):
            raise self.fail(f"{variable} has shape {values.shape}, expected ({rows}, 3)")
        kind = self.attribute(variable, "Type")
        units = self.attribute(variable, "Units")
        if kind == "cartesian":
            values = cartesian_to_spherical(values)
        elif kind == "spherical":
            if "rad" in units.split(",")[0]:
                values = values.copy()
                values[:, :2] = np.degrees(values[:, :2])
        else:
            raise self.fail(f"{variable} has Type {kind or 'missing'!r}, "
                            f"expected 'spherical' or 'cartesian'")
        return np.broadcast_to(values, (rows, 3)).copy()


def _ear_order(reader: _Reader) -> tuple:
    """Indices of (left, right) in the receiver dimension."""
    receivers = reader.array("ReceiverPosition")
    if receivers.ndim == 3:
        receivers = receivers[:, :, 0]
    if receivers.shape != (2, 3):
        raise reader.fail(f"ReceiverPosition has shape {receivers.shape}, expected two ears (2, 3)")
    if reader.attribute("ReceiverPosition", "Type") == "spherical":
        units = reader.attribute("ReceiverPosition", "Units")
        angles = receivers[:, :2] if "rad" in units.split(",")[0] else np.radians(receivers[:, :2])
        y = receivers[:, 2] * np.cos(angles[:, 1]) * np.sin(angles[:, 0])
    else:
        y = receivers[:, 1]
    if y[0] == y[1]:
        raise reader.fail("ReceiverPosition does not tell the ears apart (both at the same y)")
    return (0, 1) if y[0] > y[1] else (1, 0)


def _apply_delays(reader: _Reader, ir: np.ndarray) -> np.ndarray:
    """Shift each response by its Data.Delay (whole samples)."""
    if "Data.Delay" not in reader.handle:
        return ir
    delay = reader.array("Data.Delay")
    if delay.ndim == 3:
        delay = delay[:, :, 0]
    try:
        delay = np.broadcast_to(delay.reshape(-1, 2), (ir.shape[0], 2))
    except ValueError:
        raise reader.fail(f"Data.Delay has shape {delay.shape}, expected (1, 2) or "
                          f"({ir.shape[0]}, 2)") from None
    if not np.any(delay):
        return ir
    if np.any(delay < 0) or np.any(delay != np.round(delay)):
        raise reader.fail("Data.Delay holds negative or fractional delays; only whole "
                          "samples are supported")
    shift = delay.astype(np.int64)
    shifted = np.zeros((ir.shape[0], 2, ir.shape[2] + int(shift.max())))
    for m in range(ir.shape[0]):
        for r in range(2):
            shifted[m, r, shift[m, r]:shift[m, r] + ir.shape[2]] = ir[m, r]
    return shifted


def read_sofa(path: PathLike) -> HrirSet:
    """Read the HRIRs of a SimpleFreeFieldHRIR file.

    Takes Data.IR [direction, ear, tap], Data.SamplingRate,
    SourcePosition (spherical in degrees, or Cartesian in metres,
    converted) and the ear order from ReceiverPosition; a Data.Delay of
    whole samples is applied to the responses. Raises `SofaError`, with
    the file's name, for a missing or broken file, another convention,
    or a missing or malformed variable.
    """
    import h5py

    name = os.fspath(path)
    if not os.path.exists(name):
        raise SofaError(f"{name}: no such file")
    if os.path.isdir(name):
        raise SofaError(f"{name}: is a folder, not a SOFA file")
    try:
        handle = h5py.File(name, "r")
    except OSError as error:
        raise SofaError(f"{name}: not a readable SOFA (netCDF-4/HDF5) file ({error})") from None
    with handle:
        reader = _Reader(handle, name)
        convention = _text(handle.attrs.get("SOFAConventions", b"")).strip()
        if convention != CONVENTION:
            if not convention:
                raise reader.fail(f"no SOFAConventions attribute: not a SOFA file of the "
                                  f"{CONVENTION} convention")
            raise reader.fail(f"SOFA convention {convention!r}, expected {CONVENTION}")
        ir = reader.array("Data.IR")
        if ir.ndim != 3 or ir.shape[1] != 2 or ir.shape[0] < 1 or ir.shape[2] < 1:
            raise reader.fail(f"Data.IR has shape {ir.shape}, expected (directions, 2 ears, taps)")
        rate = reader.array("Data.SamplingRate").reshape(-1)
        if rate.size < 1 or np.any(rate != rate[0]) or not rate[0] > 0:
            raise reader.fail(f"Data.SamplingRate must be one positive rate, not {rate.tolist()}")
        fs = float(rate[0])
        positions = reader.positions("SourcePosition", ir.shape[0])
        left, right = _ear_order(reader)
        ir = _apply_delays(reader, ir)
        distance = positions[:, 2]
        return HrirSet(
            left=np.ascontiguousarray(ir[:, left, :]),
            right=np.ascontiguousarray(ir[:, right, :]),
            azimuth=positions[:, 0], elevation=positions[:, 1],
            distance=np.where(distance > 0, distance, math.nan), fs=fs, path=name,
        )


def debian_kemar() -> Optional[str]:
    """The MIT KEMAR set that Debian's libmysofa1 installs, or None."""
    for candidate in ("/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa",
                      "/usr/share/libmysofa/default.sofa"):
        if os.path.isfile(candidate):
            return candidate
    return None
