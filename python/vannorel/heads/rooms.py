"""Reverberant test scenes: a source in a shoebox room, rendered by the
image-source method through the HRIRs of a measured head.

The room spans 0..LENGTH along x, 0..WIDTH along y and 0..HEIGHT along
z (metres). The listener looks along +x with +y on the left and +z up,
as SOFA's directions have it: an image's azimuth is counter-clockwise
from +x, +90 degrees on the left, its elevation up from the horizontal.

Every image of the source in the walls up to ``order`` reflections
(|i| + |j| + |k| <= order over the images' indices along the three
axes: (2K + 1)(2K^2 + 2K + 3) / 3 of them) arrives after its distance r
over the speed of sound, attenuated by 1 / r (r in metres: 1 at 1 m)
and by ``reflection`` at every wall, through the head's measured
response nearest its direction (by the angle between them). The delay
is fractional: a windowed sinc (Blackman window) of
2 `FRACTIONAL_DELAY_HALF_TAPS` taps centred on the exact arrival, which
is a single unit tap when the delay is a whole number of samples. Taps
before time 0 (arrivals within 16 samples) are dropped. The result is
the same for the same inputs: images in a fixed order, no randomness.
"""

from __future__ import annotations

import itertools
import math
from dataclasses import dataclass
from typing import Sequence, Tuple

import numpy as np

from .rendering import Rendering, source_and_responses
from .sofa import HrirSet, angle_between

SPEED_OF_SOUND = 343.0
REFLECTION, ORDER = 0.7, 3
#: The largest order: (2K + 1)(2K^2 + 2K + 3) / 3 = 11521 images at 20.
MAX_ORDER = 20
#: The farthest image may arrive this late at most.
MAX_ARRIVAL_S = 60.0
#: Source and listener at least this far apart (a head's radius is 9 cm).
MIN_DISTANCE_M = 0.1
FRACTIONAL_DELAY_HALF_TAPS = 16
#: Delays are taken on a grid of 2^-20 sample, so that a whole number
#: of samples computed with rounding error is that whole number.
DELAY_GRID = float(2 ** 20)


@dataclass
class ImageSources:
    """The images of a source, one entry per image, the direct sound
    first: ``position`` [image, 3] (m), ``index`` [image, 3] (the
    image's index along x, y, z, whose magnitude is its number of
    reflections on that axis),
    ``reflections``, ``distance`` (m), ``azimuth`` and ``elevation``
    (degrees, SOFA's convention), ``delay_s`` and ``gain``."""

    position: np.ndarray
    index: np.ndarray
    reflections: np.ndarray
    distance: np.ndarray
    azimuth: np.ndarray
    elevation: np.ndarray
    delay_s: np.ndarray
    gain: np.ndarray

    def __len__(self) -> int:
        return int(self.distance.size)


def image_count(order: int) -> int:
    """The number of images up to ``order`` reflections."""
    return (2 * order + 1) * (2 * order * order + 2 * order + 3) // 3


def _triple(value: Sequence[float], what: str) -> np.ndarray:
    values = np.asarray(value, dtype=np.float64).reshape(-1)
    if values.size != 3 or not np.all(np.isfinite(values)):
        raise ValueError(f"{what} must be three finite numbers X,Y,Z (metres), not "
                         f"{','.join(str(v) for v in np.asarray(value).reshape(-1))}")
    return values


def check_room(room: Sequence[float], listener: Sequence[float],
               source_position: Sequence[float], reflection: float, order: int,
               speed_of_sound: float) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The room's dimensions, the listener's and the source's positions
    as arrays, once every one is valid (finite; positive dimensions;
    both inside the room, not on a wall, at least `MIN_DISTANCE_M`
    apart; 0 <= ``reflection`` < 1; ``order`` a whole number from 0 to
    `MAX_ORDER`; a positive finite speed of sound); else ValueError."""
    size = _triple(room, "the room (LENGTH,WIDTH,HEIGHT)")
    if np.any(size <= 0):
        raise ValueError(f"the room's dimensions must be positive, not "
                         f"{','.join(f'{v:g}' for v in size)}")
    places = {}
    for what, value in (("the listener", listener), ("the source", source_position)):
        place = _triple(value, what)
        if np.any(place <= 0) or np.any(place >= size):
            raise ValueError(f"{what} at {','.join(f'{v:g}' for v in place)} is not inside the "
                             f"room 0..{size[0]:g}, 0..{size[1]:g}, 0..{size[2]:g} (m)")
        places[what] = place
    if not np.linalg.norm(places["the source"] - places["the listener"]) >= MIN_DISTANCE_M:
        raise ValueError(f"the source must be at least {MIN_DISTANCE_M:g} m from the listener")
    if not (math.isfinite(reflection) and 0.0 <= reflection < 1.0):
        raise ValueError(f"the reflection must be at least 0 and below 1, not {reflection}")
    if isinstance(order, bool) or int(order) != order or not 0 <= order <= MAX_ORDER:
        raise ValueError(f"the order must be a whole number from 0 to {MAX_ORDER}, not {order}")
    if not (math.isfinite(speed_of_sound) and speed_of_sound > 0):
        raise ValueError(f"the speed of sound must be positive, not {speed_of_sound}")
    return size, places["the listener"], places["the source"]


def _axis_images(source: float, length: float, index: np.ndarray) -> np.ndarray:
    """Positions along one axis of the images of index ``index``: even
    ones are the source moved by index x length, odd ones its mirror."""
    return np.where(index % 2 == 0, source + index * length, (index + 1) * length - source)


def image_sources(room: Sequence[float], listener: Sequence[float],
                  source_position: Sequence[float], *, reflection: float = REFLECTION,
                  order: int = ORDER, speed_of_sound: float = SPEED_OF_SOUND) -> ImageSources:
    """Every image up to ``order`` reflections, ordered by the number of
    reflections, then by their indices (see the module's description)."""
    size, here, there = check_room(room, listener, source_position, reflection, order,
                                   speed_of_sound)
    k = int(order)
    indices = np.array([i for i in itertools.product(range(-k, k + 1), repeat=3)
                        if sum(map(abs, i)) <= k], dtype=np.int64).reshape(-1, 3)
    reflections = np.abs(indices).sum(axis=1)
    indices = indices[np.argsort(reflections, kind="stable")]
    reflections = np.abs(indices).sum(axis=1)
    position = np.stack([_axis_images(there[a], size[a], indices[:, a]) for a in range(3)],
                        axis=1)
    relative = position - here
    horizontal = np.hypot(relative[:, 0], relative[:, 1])
    distance = np.sqrt(np.sum(relative ** 2, axis=1))
    delay = distance / speed_of_sound
    if delay.max() > MAX_ARRIVAL_S:
        raise ValueError(f"the farthest image arrives after {delay.max():.0f} s, more than "
                         f"{MAX_ARRIVAL_S:g} s: lower the order or the room's size")
    return ImageSources(
        position=position, index=indices, reflections=reflections, distance=distance,
        azimuth=np.degrees(np.arctan2(relative[:, 1], relative[:, 0])),
        elevation=np.degrees(np.arctan2(relative[:, 2], horizontal)),
        delay_s=delay, gain=float(reflection) ** reflections / distance)


def fractional_delay(delay: float) -> Tuple[int, np.ndarray]:
    """(first sample, taps) of the windowed sinc that delays by
    ``delay`` samples (>= 0); a whole ``delay`` gives one unit tap."""
    delay = round(delay * DELAY_GRID) / DELAY_GRID
    whole = math.floor(delay)
    if delay == whole:
        return whole, np.ones(1)
    half = FRACTIONAL_DELAY_HALF_TAPS
    n = np.arange(whole - half + 1, whole + half + 1)
    t = n - delay
    window = 0.42 + 0.5 * np.cos(np.pi * t / half) + 0.08 * np.cos(2 * np.pi * t / half)
    taps = np.sinc(t) * window
    kept = n >= 0
    return int(n[kept][0]), taps[kept]


def room_responses(images: ImageSources, left_ir: np.ndarray, right_ir: np.ndarray,
                   directions: np.ndarray, fs: float) -> Tuple[np.ndarray, np.ndarray]:
    """The two ears' responses of the room: for every image, its
    delayed, attenuated copy of the responses at ``directions`` (one
    index per image into ``left_ir`` / ``right_ir``, [direction, tap])."""
    placed = [fractional_delay(d * fs) for d in images.delay_s]
    taps = left_ir.shape[1]
    length = max(start + h.size for start, h in placed) + taps - 1
    left, right = np.zeros(length), np.zeros(length)
    for (start, h), gain, direction in zip(placed, images.gain, directions):
        stop = start + h.size + taps - 1
        left[start:stop] += gain * np.convolve(h, left_ir[direction])
        right[start:stop] += gain * np.convolve(h, right_ir[direction])
    return left, right


def nearest_directions(hrirs: HrirSet, azimuth: np.ndarray, elevation: np.ndarray
                       ) -> np.ndarray:
    """Per direction, the index of the nearest measured one (the first
    of equally near ones), as `HrirSet.nearest`."""
    out = np.empty(azimuth.size, dtype=np.int64)
    for start in range(0, azimuth.size, 256):
        block = slice(start, start + 256)
        angles = angle_between(hrirs.azimuth[None, :], hrirs.elevation[None, :],
                               azimuth[block, None], elevation[block, None])
        out[block] = np.argmin(angles, axis=1)
    return out


def render_room(source: object, fs: float, hrirs: HrirSet, *, room: Sequence[float],
                listener: Sequence[float], source_position: Sequence[float],
                reflection: float = REFLECTION, order: int = ORDER,
                speed_of_sound: float = SPEED_OF_SOUND) -> Rendering:
    """Render the mono ``source`` (at ``fs`` Hz) at ``source_position``
    in the shoebox ``room`` (LENGTH, WIDTH, HEIGHT in metres) as heard
    by the head of ``hrirs`` at ``listener``, looking along +x: the
    image sources up to ``order`` reflections, each through the
    response nearest its direction, delayed by its distance over
    ``speed_of_sound`` (m/s) and attenuated by 1 / distance and by
    ``reflection`` per wall (see the module's description). The
    responses are resampled to ``fs`` when the set's rate differs. The
    result is the source's length plus the room's response length minus
    one; its ``images`` are the image sources, its ``direction`` the
    direct sound's measured direction.
    """
    images = image_sources(room, listener, source_position, reflection=reflection,
                           order=order, speed_of_sound=speed_of_sound)
    source, fs_int, left_ir, right_ir = source_and_responses(source, fs, hrirs)
    directions = nearest_directions(hrirs, images.azimuth, images.elevation)
    left_room, right_room = room_responses(images, left_ir, right_ir, directions, fs_int)
    direct = np.full(source.size, directions[0], dtype=np.int64)
    if source.size == 0:
        return Rendering(np.zeros(0), np.zeros(0), fs_int, direct, images)
    from scipy.signal import fftconvolve

    return Rendering(fftconvolve(source, left_room), fftconvolve(source, right_room), fs_int,
                     direct, images)
