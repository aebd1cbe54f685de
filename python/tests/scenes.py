"""Binaural scenes made in the tests from a measured head's responses:
noise at a direction, noises modulated at different rates, and a
shoebox room by the image-source method (whole-sample delays)."""

from __future__ import annotations

import math
from typing import Tuple

import numpy as np
from scipy.signal import fftconvolve

#: The speed of sound (m/s).
SOUND_SPEED = 343.0


def direction_index(hrirs, azimuth: float, elevation: float = 0.0) -> int:
    """The measured direction nearest (azimuth, elevation), degrees."""
    a, e = np.radians(hrirs.azimuth), np.radians(hrirs.elevation)
    a0, e0 = math.radians(azimuth), math.radians(elevation)
    cosine = np.sin(e) * math.sin(e0) + np.cos(e) * math.cos(e0) * np.cos(a - a0)
    return int(np.argmax(cosine))


def noise(seconds: float, fs: int, seed: int) -> np.ndarray:
    """White Gaussian noise, RMS 0.1."""
    return 0.1 * np.random.default_rng(seed).standard_normal(int(round(seconds * fs)))


def modulated(signal: np.ndarray, fs: int, rate_hz: float) -> np.ndarray:
    """``signal`` with a full-depth sinusoidal amplitude modulation."""
    t = np.arange(signal.size) / fs
    return signal * (0.5 - 0.5 * np.cos(2.0 * np.pi * rate_hz * t))


def at_direction(signal: np.ndarray, hrirs, azimuth: float) -> Tuple[np.ndarray, np.ndarray]:
    """``signal`` through the responses of the direction nearest
    ``azimuth`` at elevation 0, as long as the signal."""
    i = direction_index(hrirs, azimuth)
    return (fftconvolve(signal, hrirs.left[i])[:signal.size],
            fftconvolve(signal, hrirs.right[i])[:signal.size])


def image_coordinate(n: int, source: float, length: float) -> float:
    """The n-th image of a coordinate between walls at 0 and ``length``
    (|n| reflections)."""
    return 2.0 * math.floor((n + 1) / 2) * length + (-1.0) ** n * source


def room_responses(hrirs, room, listener, source, reflection: float, order: int):
    """The two ears' responses of a shoebox ``room`` (metres) to a
    ``source`` heard at ``listener`` (looking along +x, +y on the
    left): every image with at most ``order`` reflections through the
    nearest measured direction, delayed by its distance (whole samples)
    and attenuated by 1/r and ``reflection`` per wall."""
    fs = hrirs.fs
    images = []
    for nx in range(-order, order + 1):
        for ny in range(-order, order + 1):
            for nz in range(-order, order + 1):
                count = abs(nx) + abs(ny) + abs(nz)
                if count > order:
                    continue
                position = [image_coordinate(n, s, size)
                            for n, s, size in zip((nx, ny, nz), source, room)]
                images.append((np.subtract(position, listener), count))
    longest = max(np.linalg.norm(v) for v, _ in images)
    taps = int(math.ceil(longest / SOUND_SPEED * fs)) + hrirs.taps + 1
    left, right = np.zeros(taps), np.zeros(taps)
    for vector, count in images:
        distance = float(np.linalg.norm(vector))
        azimuth = math.degrees(math.atan2(vector[1], vector[0]))
        elevation = math.degrees(math.asin(vector[2] / distance))
        i = direction_index(hrirs, azimuth, elevation)
        delay = int(round(distance / SOUND_SPEED * fs))
        gain = reflection ** count / distance
        left[delay:delay + hrirs.taps] += gain * hrirs.left[i]
        right[delay:delay + hrirs.taps] += gain * hrirs.right[i]
    return left, right


def in_room(signal: np.ndarray, hrirs, azimuth: float, *, reflection: float, order: int,
            distance: float = 2.0, room=(6.0, 4.0, 3.0), listener=(2.0, 2.0, 1.5)):
    """``signal`` from ``distance`` metres at ``azimuth`` (direct sound)
    in a shoebox room, as long as the signal."""
    a = math.radians(azimuth)
    source = (listener[0] + distance * math.cos(a), listener[1] + distance * math.sin(a),
              listener[2])
    left, right = room_responses(hrirs, room, listener, source, reflection, order)
    return fftconvolve(signal, left)[:signal.size], fftconvolve(signal, right)[:signal.size]


def bursts(signal: np.ndarray, fs: int, on_s: float = 0.1, period_s: float = 0.25,
           ramp_s: float = 0.002) -> np.ndarray:
    """``signal`` gated into bursts of ``on_s`` every ``period_s`` with
    linear ramps of ``ramp_s``: onsets, as speech has them."""
    t = np.arange(signal.size) / fs % period_s
    return signal * np.clip(np.minimum(t / ramp_s, (on_s - t) / ramp_s), 0.0, 1.0)


def angle_error(found: float, true: float) -> float:
    """The angle between two azimuths, degrees (0 to 180)."""
    return abs((found - true + 180.0) % 360.0 - 180.0)


def front_back_mirror(azimuth: float) -> float:
    """The azimuth with the same lateral angle on the other side of the
    interaural axis."""
    return 180.0 - azimuth
