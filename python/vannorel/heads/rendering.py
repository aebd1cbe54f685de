"""Binaural test scenes: a mono signal convolved with the HRIRs of a
measured head, at a fixed direction or along a trajectory.

A trajectory uses the nearest measured direction at every moment, not
an interpolation between directions: the scene then carries exactly
the cues of measured responses, which is what an analysis is checked
against (mixing two responses with different delays is a comb filter,
whose cues belong to no direction). Where the nearest direction
changes, the outputs of the two responses are cross-faded over a few
milliseconds (raised cosine), so that no click is added.
"""

from __future__ import annotations

import io
import os
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path
from typing import Optional, Sequence, Tuple

import numpy as np

from .._errors import RecordingError
from ..files.audio import unreadable
from ..files.formats import PathLike, atomic_write
from .sofa import HrirSet

#: Length of the cross-fade where a trajectory changes direction.
CROSSFADE_MS = 5.0


@dataclass
class Rendering:
    """A rendered scene: ``left`` and ``right`` (float64, of the length
    of the source plus the responses' length minus one), its rate
    ``fs``, and ``direction``, the index into the HRIR set in use at
    each sample of the source (of the source's length); in a room, that
    of the direct sound, and ``images`` the image sources
    (`vannorel.heads.rooms.ImageSources`)."""

    left: np.ndarray
    right: np.ndarray
    fs: int
    direction: np.ndarray
    images: Optional[object] = None


def resampled_responses(hrirs: HrirSet, fs: float) -> Tuple[np.ndarray, np.ndarray]:
    """The set's (left, right) responses at the rate ``fs``, by
    polyphase resampling (`scipy.signal.resample_poly`) when the rates
    differ; the set's own arrays when they agree."""
    if fs == hrirs.fs:
        return hrirs.left, hrirs.right
    from scipy.signal import resample_poly

    ratio = Fraction(fs / hrirs.fs).limit_denominator(10000)
    if abs(float(ratio) - fs / hrirs.fs) > 1e-9 * fs / hrirs.fs:
        raise ValueError(f"cannot resample from {hrirs.fs:g} Hz to {fs:g} Hz by a ratio "
                         f"of small integers")
    up, down = ratio.numerator, ratio.denominator
    return (resample_poly(hrirs.left, up, down, axis=1),
            resample_poly(hrirs.right, up, down, axis=1))


def source_and_responses(source: object, fs: float, hrirs: HrirSet
                         ) -> Tuple[np.ndarray, int, np.ndarray, np.ndarray]:
    """A mono source, its rate, and the set's responses at that rate.

    Parameters
    ----------
    source : array_like
        The source's samples, one-dimensional.
    fs : float
        The source's rate in Hz, a positive whole number.
    hrirs : HrirSet
        The measured head.

    Returns
    -------
    source : numpy.ndarray
        The samples as float64.
    fs : int
        The rate.
    left, right : numpy.ndarray
        The set's responses at that rate (`resampled_responses`).

    Raises
    ------
    ValueError
        For a source that is not mono or a rate that is not a positive
        whole number.
    """
    source = np.asarray(source, dtype=np.float64)
    if source.ndim != 1:
        raise ValueError(f"the source must be mono (one-dimensional), not of shape {source.shape}")
    fs_int = int(round(fs))
    if fs_int <= 0 or fs_int != fs:
        raise ValueError(f"the source's rate must be a positive whole number of Hz, not {fs}")
    left_ir, right_ir = resampled_responses(hrirs, fs_int)
    return source, fs_int, left_ir, right_ir


def trajectory_directions(hrirs: HrirSet, times: Sequence[float], azimuths: Sequence[float],
                          samples: int, fs: float, elevation: float = 0.0) -> np.ndarray:
    """The nearest measured direction at each of ``samples`` samples for
    an azimuth that moves linearly between the points (``times`` in
    seconds, ``azimuths`` in degrees; held before the first and after
    the last). Azimuths are not wrapped: 0 to 360 is a full turn
    counter-clockwise, 0 to -360 one clockwise."""
    times = np.asarray(times, dtype=np.float64)
    azimuths = np.asarray(azimuths, dtype=np.float64)
    if times.shape != azimuths.shape or times.size < 1:
        raise ValueError("a trajectory needs as many times as azimuths, at least one")
    if np.any(np.diff(times) <= 0):
        raise ValueError("the trajectory's times must increase")
    azimuth = np.interp(np.arange(samples) / fs, times, azimuths)
    # the nearest direction of each distinct azimuth on a 0.01 degree grid
    grid = np.round(azimuth * 100.0)
    values, inverse = np.unique(grid, return_inverse=True)
    nearest = np.array([hrirs.nearest(v / 100.0, elevation) for v in values], dtype=np.int64)
    return nearest[inverse]


def _crossfade_weights(direction: np.ndarray, fs: float) -> dict:
    """Per direction index, its weight at every sample: 1 where it is in
    use, 0 elsewhere, with raised-cosine ramps centred on each change."""
    n = direction.size
    fade = max(int(round(CROSSFADE_MS * fs / 1000.0)), 1)
    changes = np.flatnonzero(np.diff(direction)) + 1
    weights = {int(d): (direction == d).astype(np.float64) for d in np.unique(direction)}
    ramp = 0.5 - 0.5 * np.cos(np.pi * (np.arange(fade) + 0.5) / fade)  # 0 .. 1
    for change in changes:
        start = max(change - fade // 2, 0)
        stop = min(start + fade, n)
        start = max(stop - fade, 0)
        before, after = int(direction[change - 1]), int(direction[change])
        rising = ramp[: stop - start]
        # only the two directions on either side of the change share the span
        for index, weight in weights.items():
            if index not in (before, after):
                weight[start:stop] = 0.0
        weights[after][start:stop] = rising
        weights[before][start:stop] = 1.0 - rising
    return weights


def render(source: object, fs: float, hrirs: HrirSet, azimuth: float = 0.0,
           elevation: float = 0.0, *, trajectory: Optional[Tuple[Sequence[float],
                                                                  Sequence[float]]] = None
           ) -> Rendering:
    """Render the mono ``source`` (at ``fs`` Hz) through the HRIRs of
    ``hrirs``.

    The direction is (``azimuth``, ``elevation``) in degrees, SOFA's
    convention (azimuth counter-clockwise, +90 is the left), taken as
    the nearest measured direction; or, with ``trajectory`` = (times in
    s, azimuths in degrees), the nearest measured direction along that
    path (`trajectory_directions`), cross-faded where it changes. The
    responses are resampled to ``fs`` when the set's rate differs. The
    result is the full convolution: the source's length plus the
    responses' length minus one.
    """
    source, fs_int, left_ir, right_ir = source_and_responses(source, fs, hrirs)
    n = source.size
    taps = left_ir.shape[1]
    if trajectory is None:
        direction = np.full(n, hrirs.nearest(azimuth, elevation), dtype=np.int64)
    else:
        direction = trajectory_directions(hrirs, trajectory[0], trajectory[1], n, fs_int,
                                          elevation)
    from scipy.signal import fftconvolve

    left = np.zeros(n + taps - 1)
    right = np.zeros(n + taps - 1)
    if n == 0:
        return Rendering(left[:0], right[:0], fs_int, direction)
    # responses or a source too large for the scene overflow: the caller
    # finds the infinities in the result, with no warnings on the way
    with np.errstate(over="ignore", invalid="ignore"):
        for index, weight in _crossfade_weights(direction, fs_int).items():
            weighted = source * weight if trajectory is not None else source
            left += fftconvolve(weighted, left_ir[index])
            right += fftconvolve(weighted, right_ir[index])
    return Rendering(left, right, fs_int, direction)


def write_binaural(path: PathLike, left: np.ndarray, right: np.ndarray, fs: int) -> None:
    """Write a two-channel file whole (a temporary name first): 32-bit
    float where the format has it (WAV), else the format's default
    sample type, refused when a sample would clip."""
    import soundfile

    name = os.fspath(path)
    extension = Path(name).suffix.lstrip(".").upper()
    formats = soundfile.available_formats()
    if extension not in formats:
        raise ValueError(f"{name}: unknown sound file type {extension or '(none)'!r}; "
                         f"use .wav")
    subtype = "FLOAT" if soundfile.check_format(extension, "FLOAT") else None
    frames = np.stack([left, right], axis=1)
    if subtype is None and np.max(np.abs(frames), initial=0.0) > 1.0:
        raise ValueError(f"{name}: the scene exceeds full scale, which {extension} cannot "
                         f"hold; write a .wav (32-bit float)")
    buffer = io.BytesIO()
    soundfile.write(buffer, frames, fs, format=extension, subtype=subtype)
    atomic_write(name, lambda stream: stream.write(buffer.getvalue()))


def read_mono(path: PathLike) -> Tuple[np.ndarray, int]:
    """Read a one-channel recording (anything libsndfile reads); returns
    ``(samples, fs)``. More channels are an error: nothing is mixed down."""
    import soundfile

    name = os.fspath(path)
    if not os.path.isfile(name):
        raise RecordingError(f"{name}: no such file")
    try:
        frames, fs = soundfile.read(name, dtype="float64", always_2d=True)
    except (RuntimeError, soundfile.SoundFileError) as error:
        raise unreadable(name, error) from None
    if frames.shape[1] != 1:
        raise RecordingError(f"{name}: has {frames.shape[1]} channels; a source to render "
                             f"must be mono")
    if not np.isfinite(frames).all():
        at = int(np.flatnonzero(~np.isfinite(frames[:, 0]))[0])
        raise RecordingError(f"{name}: holds a sample that is not finite (NaN or infinity) "
                             f"at sample {at}")
    return np.ascontiguousarray(frames[:, 0]), int(fs)


def noise(seconds: float, fs: int, seed: int = 2026, rms: float = 0.1) -> np.ndarray:
    """Reproducible white Gaussian noise of ``rms`` (default 0.1, -20 dBFS)."""
    samples = int(round(seconds * fs))
    if samples < 1:
        raise ValueError(f"{seconds:g} s of noise at {fs} Hz is no sample")
    return rms * np.random.default_rng(seed).standard_normal(samples)
