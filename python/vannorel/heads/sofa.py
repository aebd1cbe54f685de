"""Measured heads: reading head-related impulse responses (HRIRs) from
SOFA files of the SimpleFreeFieldHRIR convention (netCDF-4, read as
HDF5 with h5py).

Directions follow the file's own convention: azimuth in degrees,
counter-clockwise seen from above, 0 straight ahead and +90 on the
left; elevation in degrees, +90 straight up. The two ears are put in
the order (left, right): by ReceiverPosition the left ear is the one
with the larger y (y points to the listener's left), and the responses
themselves are checked against that (see `vannorel.heads._sofa_checks`).
"""

from __future__ import annotations

import math
import os
import warnings
from dataclasses import dataclass, field
from typing import List, Optional

import numpy as np

from .._errors import VannorelError
from ..files.formats import PathLike
from ._sofa_checks import (angle_problem, cartesian_factor, direction_problem, ear_evidence,
                           rate_problem, spherical_factors)

#: The one convention this reader accepts.
CONVENTION = "SimpleFreeFieldHRIR"
#: Where the ear order comes from: the responses (checked against
#: ReceiverPosition) or ReceiverPosition alone.
EAR_SOURCES = ("responses", "metadata")
#: A Data.Delay longer than this is no head's.
MAX_DELAY_SECONDS = 1.0
#: The highest sampling rate read (Hz): beyond it a rate is a broken file.
HIGHEST_RATE = 10e6


class SofaError(VannorelError, ValueError):
    """A SOFA file that cannot be read as a set of HRIRs; the message
    names the file."""


class SofaWarning(UserWarning):
    """A SOFA file whose metadata contradicts its responses; the
    message, one line, names the file."""


@dataclass
class HrirSet:
    """The HRIRs of one head.

    ``left`` and ``right`` are float64 arrays [direction, tap];
    ``azimuth``, ``elevation`` (degrees, as in the file: azimuth
    counter-clockwise, +90 is left) and ``distance`` (metres, NaN when
    the file gives none) have one entry per direction; ``fs`` is the
    sampling rate in Hz; ``path`` the file it came from; ``warnings``
    the one-line warnings of reading it (each naming the file);
    ``ears`` how the ear order was found.
    """

    left: np.ndarray
    right: np.ndarray
    azimuth: np.ndarray
    elevation: np.ndarray
    distance: np.ndarray
    fs: float
    path: str = ""
    warnings: List[str] = field(default_factory=list)
    ears: str = ""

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

    def coordinates(self, variable: str, values: np.ndarray) -> np.ndarray:
        """Rows of ``values`` as (azimuth, elevation, distance) in
        degrees and metres, from the variable's Type and Units."""
        kind = self.attribute(variable, "Type")
        units = self.attribute(variable, "Units")
        if kind == "cartesian":
            factors = cartesian_factor(units)
            if factors is None:
                raise self.fail(f"{variable} has Units {units!r}, expected metre")
            return cartesian_to_spherical(values * np.asarray(factors))
        if kind == "spherical":
            factors = spherical_factors(units)
            if factors is None:
                raise self.fail(f"{variable} has Units {units!r}, expected "
                                f"'degree, degree, metre' (or radians)")
            values = values * np.asarray(factors)
            problem = angle_problem(values, units)
            if problem is not None:
                raise self.fail(f"{variable} has {problem}")
            if np.any(values[:, 2] < 0):
                raise self.fail(f"{variable} has negative distances")
            return values
        raise self.fail(f"{variable} has Type {kind or 'missing'!r}, "
                        f"expected 'spherical' or 'cartesian'")

    def positions(self, variable: str, rows: int) -> np.ndarray:
        """``variable`` as [rows, 3] (azimuth, elevation, distance),
        from spherical or Cartesian coordinates; one row stands for all."""
        values = self.array(variable)
        if values.ndim == 3:  # [rows, 3, I]: one measurement
            values = values[:, :, 0]
        if values.ndim != 2 or values.shape[1] != 3 or values.shape[0] not in (1, rows):
            raise self.fail(f"{variable} has shape {values.shape}, expected ({rows}, 3)")
        return np.broadcast_to(self.coordinates(variable, values), (rows, 3)).copy()

    def check_orientation(self) -> None:
        """The listener looks along +x with +z up, where the file says."""
        for variable, expected in (("ListenerView", (1.0, 0.0, 0.0)),
                                   ("ListenerUp", (0.0, 0.0, 1.0))):
            if variable not in self.handle:
                continue
            values = self.array(variable).reshape(-1, 3)
            if self.attribute(variable, "Type") == "spherical":
                az, el, _ = np.radians(self.coordinates(variable, values).T)
                values = np.stack([np.cos(el) * np.cos(az), np.cos(el) * np.sin(az),
                                   np.sin(el)], axis=1)
            for row in values:
                problem = direction_problem(row, expected, variable)
                if problem is not None:
                    raise self.fail(problem)

    def sampling_rate(self) -> float:
        rate = self.array("Data.SamplingRate").reshape(-1)
        if rate.size < 1 or np.any(rate != rate[0]) or not rate[0] > 0:
            raise self.fail(f"Data.SamplingRate must be one positive rate, not {rate.tolist()}")
        if rate[0] > HIGHEST_RATE:
            raise self.fail(f"Data.SamplingRate of {rate[0]:g} Hz is beyond any sampling "
                            f"rate of sound (at most {HIGHEST_RATE:g} Hz)")
        problem = rate_problem(float(rate[0]), self.attribute("Data.SamplingRate", "Units"))
        if problem is not None:
            raise self.fail(problem)
        return float(rate[0])


def _metadata_left(reader: _Reader) -> Optional[int]:
    """Index of the left ear by ReceiverPosition (the larger y), or None
    when both ears are at the same y."""
    receivers = reader.array("ReceiverPosition")
    if receivers.ndim == 3:
        receivers = receivers[:, :, 0]
    if receivers.shape != (2, 3):
        raise reader.fail(f"ReceiverPosition has shape {receivers.shape}, expected two ears (2, 3)")
    spherical = reader.coordinates("ReceiverPosition", receivers)
    azimuth, elevation = np.radians(spherical[:, 0]), np.radians(spherical[:, 1])
    y = spherical[:, 2] * np.cos(elevation) * np.sin(azimuth)
    if y[0] == y[1]:
        return None
    return 0 if y[0] > y[1] else 1


def _ear_order(reader: _Reader, ir: np.ndarray, positions: np.ndarray, fs: float,
               ears: str, notes: List[str]) -> tuple:
    """Indices of (left, right) in the receiver dimension: from the
    responses where they decide (``ears`` "responses"), else from
    ReceiverPosition. A disagreement is a warning in ``notes``."""
    by_metadata = _metadata_left(reader)
    evidence = ear_evidence(ir[:, 0], ir[:, 1], positions[:, 0], positions[:, 1], fs)
    by_responses = evidence.verdict
    name = reader.name
    if by_responses is not None and by_metadata is not None and by_responses != by_metadata:
        agreeing = evidence.as_left if by_responses == 0 else evidence.as_right
        followed = ("the responses are followed (ears='metadata', --ears metadata, follows "
                    "ReceiverPosition)" if ears == "responses"
                    else "ReceiverPosition is followed, as asked")
        notes.append(
            f"{name}: ReceiverPosition puts the left ear (larger y) at receiver "
            f"{by_metadata + 1}, but the responses show receiver {by_responses + 1} as the left "
            f"ear: louder by {abs(evidence.ild_db):.1f} dB and earlier by "
            f"{abs(evidence.lead_ms):.2f} ms for sources on the left (medians, {agreeing} of "
            f"{evidence.lateral} directions near +-90 degrees); {followed}")
    if by_metadata is None:
        if by_responses is None or ears == "metadata":
            raise reader.fail("ReceiverPosition does not tell the ears apart (both at the same y)")
        notes.append(f"{name}: ReceiverPosition does not tell the ears apart (both at the "
                     f"same y); the ears are taken from the responses")
    if ears == "responses" and by_responses is not None:
        left, how = by_responses, "responses"
    else:
        left, how = by_metadata, "metadata"
    if by_responses is None:
        how = f"metadata (the responses do not decide: {evidence.lateral} directions near +-90)"
    elif by_responses == by_metadata:
        how = "metadata and responses agree"
    return (left, 1 - left), how


def _apply_delays(reader: _Reader, ir: np.ndarray, fs: float) -> np.ndarray:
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
    if delay.max() > MAX_DELAY_SECONDS * fs:
        raise reader.fail(f"Data.Delay holds a delay of {delay.max():g} samples, more than "
                          f"{MAX_DELAY_SECONDS:g} s at {fs:g} Hz")
    shift = delay.astype(np.int64)
    shifted = np.zeros((ir.shape[0], 2, ir.shape[2] + int(shift.max())))
    for m in range(ir.shape[0]):
        for r in range(2):
            shifted[m, r, shift[m, r]:shift[m, r] + ir.shape[2]] = ir[m, r]
    return shifted


def read_sofa(path: PathLike, *, ears: str = "responses") -> HrirSet:
    """Read the HRIRs of a SimpleFreeFieldHRIR file.

    Takes Data.IR [direction, ear, tap], Data.SamplingRate (hertz,
    1 kHz to 1 MHz), SourcePosition (spherical in degrees or radians,
    or Cartesian in metres, converted; values that contradict their
    Units are refused) and the ear order; a Data.Delay of whole samples
    is applied to the responses. ListenerView and ListenerUp, where
    present, must be +x and +z.

    ``ears`` "responses" (default): the left ear is the one that is
    louder and earlier for the directions near +90 degrees; where
    ReceiverPosition says otherwise, a `SofaWarning` (one line, naming
    the file, also kept in ``warnings`` of the result) says so and the
    responses are followed. ``ears`` "metadata": ReceiverPosition is
    followed (the warning still comes). Where the responses do not
    decide (no lateral directions, or no clear difference), the
    metadata is followed.

    Raises `SofaError`, with the file's name, for a missing or broken
    file, another convention, or a missing or malformed variable.
    """
    import h5py

    if ears not in EAR_SOURCES:
        raise ValueError(f"ears must be one of {', '.join(EAR_SOURCES)}, not {ears!r}")
    name = os.fspath(path)
    if not os.path.exists(name):
        raise SofaError(f"{name}: no such file")
    if os.path.isdir(name):
        raise SofaError(f"{name}: is a folder, not a SOFA file")
    try:
        handle = h5py.File(name, "r")
    except OSError as error:
        raise SofaError(f"{name}: not a readable SOFA (netCDF-4/HDF5) file ({error})") from None
    notes: List[str] = []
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
        fs = reader.sampling_rate()
        positions = reader.positions("SourcePosition", ir.shape[0])
        reader.check_orientation()
        ir = _apply_delays(reader, ir, fs)
        (left, right), how = _ear_order(reader, ir, positions, fs, ears, notes)
        distance = positions[:, 2]
        hrirs = HrirSet(
            left=np.ascontiguousarray(ir[:, left, :]),
            right=np.ascontiguousarray(ir[:, right, :]),
            azimuth=positions[:, 0], elevation=positions[:, 1],
            distance=np.where(distance > 0, distance, math.nan), fs=fs, path=name,
            warnings=notes, ears=how,
        )
    for note in notes:
        warnings.warn(note, SofaWarning, stacklevel=2)
    return hrirs


def debian_kemar() -> Optional[str]:
    """The MIT KEMAR set that Debian's libmysofa1 installs, or None."""
    for candidate in ("/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa",
                      "/usr/share/libmysofa/default.sofa"):
        if os.path.isfile(candidate):
            return candidate
    return None
