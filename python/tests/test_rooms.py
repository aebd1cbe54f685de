"""Shoebox rooms by the image-source method: the images against their
geometry worked out by hand, the direct sound and the first reflection
at the ears, option checks, and render --room."""

from __future__ import annotations

import math
import os

import numpy as np
import pytest
import soundfile
from scipy.signal import correlate, correlation_lags, resample_poly

from vannorel import read_sofa, render
from vannorel.heads.rendering import noise
from vannorel.heads.rooms import image_sources, render_room

from sofa_files import KEMAR, write_sofa

ROOM, LISTENER, SOURCE = (6.0, 4.0, 3.0), (2.0, 2.0, 1.0), (5.0, 1.0, 1.2)


def directions_set(tmp_path, fs, taps=16, seed=4):
    """Random responses at azimuths 0, 45, ... at elevation 0 and at +-45."""
    rng = np.random.default_rng(seed)
    azimuth = np.tile(np.arange(0, 360, 45.0), 3)
    elevation = np.repeat([0.0, 45.0, -45.0], 8)
    ir = rng.standard_normal((24, 2, taps)) * np.exp(-np.arange(taps) / 4.0)
    positions = np.stack([azimuth, elevation, np.ones(24)], axis=1)
    return read_sofa(write_sofa(tmp_path / "set.sofa", ir, fs, positions))


def impulse_set(tmp_path, fs):
    """A unit impulse at tap 0 in both ears for every direction."""
    ir = np.zeros((8, 2, 4))
    ir[:, :, 0] = 1.0
    return read_sofa(write_sofa(tmp_path / "impulses.sofa", ir, fs))


@pytest.mark.parametrize("order, count", [(0, 1), (1, 7), (2, 25), (3, 63), (5, 231)])
def test_image_count_and_reflections_per_order(order, count):
    images = image_sources(ROOM, LISTENER, SOURCE, order=order)
    assert len(images) == count
    # 4 n^2 + 2 images of exactly n reflections: the surface of the octahedron
    for n in range(1, order + 1):
        assert np.sum(images.reflections == n) == 4 * n * n + 2
    assert np.unique(np.round(images.position, 9), axis=0).shape[0] == count
    assert images.reflections[0] == 0 and np.all(np.diff(images.reflections) >= 0)


def test_first_order_images_are_the_mirrors_in_the_six_walls():
    images = image_sources(ROOM, LISTENER, SOURCE, order=1, reflection=0.5)
    first = images.reflections == 1
    mirrors = {(-5, 1, 1.2), (7, 1, 1.2), (5, -1, 1.2), (5, 7, 1.2), (5, 1, -1.2), (5, 1, 4.8)}
    assert {tuple(np.round(p, 9)) for p in images.position[first]} == mirrors
    for position, distance, gain, delay in zip(images.position, images.distance, images.gain,
                                               images.delay_s):
        expected = math.dist(position, LISTENER)
        reflections = 0 if tuple(position) == SOURCE else 1
        assert distance == pytest.approx(expected, rel=1e-12)
        assert gain == pytest.approx(0.5 ** reflections / expected, rel=1e-12)
        assert delay == pytest.approx(expected / 343.0, rel=1e-12)
    # the direct sound: 3 m ahead, 1 m to the right, 0.2 m up
    assert images.azimuth[0] == pytest.approx(math.degrees(math.atan2(-1, 3)))
    assert images.elevation[0] == pytest.approx(math.degrees(math.atan2(0.2, math.sqrt(10))))


def test_order_zero_is_the_free_field_render_delayed_and_attenuated(tmp_path):
    # 5 m at 343 m/s and 6860 Hz: exactly 100 samples; azimuth atan(4/3)
    fs = 6860
    hrirs = directions_set(tmp_path, fs)
    source = noise(0.2, fs, seed=6)
    scene = render_room(source, fs, hrirs, room=(6, 7, 3), listener=(1, 1, 1),
                        source_position=(4, 5, 1), order=0)
    free = render(source, fs, hrirs, math.degrees(math.atan2(4, 3)), 0.0)
    assert np.all(scene.direction == free.direction[0]) and free.direction[0] == 1  # 45 deg
    for room_ear, free_ear in ((scene.left, free.left), (scene.right, free.right)):
        assert room_ear.size == free_ear.size + 100
        assert np.abs(room_ear[:100]).max() < 1e-12  # silence, to rounding
        assert np.allclose(room_ear[100:], free_ear / 5.0, rtol=0, atol=1e-12)


@pytest.mark.skipif(not os.path.isfile(KEMAR), reason="libmysofa1's KEMAR set not installed")
def test_direct_sound_with_a_fractional_delay_at_the_ears_of_kemar():
    # 2 m (1.2, 1.6, 0) away: 257.143 samples at 44.1 kHz, 1/2 of the level
    hrirs = read_sofa(KEMAR)
    source = noise(0.2, 44100, seed=3)
    scene = render_room(source, 44100, hrirs, room=ROOM, listener=(2, 2, 1.5),
                        source_position=(3.2, 3.6, 1.5), order=0)
    free = render(source, 44100, hrirs, math.degrees(math.atan2(1.6, 1.2)), 0.0)
    for room_ear, free_ear in ((scene.left, free.left), (scene.right, free.right)):
        c = correlate(room_ear, free_ear)
        lags = correlation_lags(room_ear.size, free_ear.size)
        k = int(np.argmax(c))
        peak = lags[k] + 0.5 * (c[k - 1] - c[k + 1]) / (c[k - 1] - 2 * c[k] + c[k + 1])
        assert peak == pytest.approx(2 * 44100 / 343, abs=0.05)
        level = 10 * np.log10(np.sum(room_ear ** 2) / np.sum(free_ear ** 2))
        assert level == pytest.approx(20 * np.log10(0.5), abs=0.01)


def test_first_reflection_arrives_after_the_image_distance(tmp_path):
    # an impulse through unit responses: the room's response itself. The
    # listener 1 m above the floor, the source 2 m ahead at the same
    # height: the floor's image (4, 2, -1) comes first, sqrt(8) m away.
    fs = 44100
    hrirs = impulse_set(tmp_path, fs)
    impulse = np.zeros(1)
    impulse[0] = 1.0
    scene = render_room(impulse, fs, hrirs, room=ROOM, listener=(2, 2, 1),
                        source_position=(4, 2, 1), order=1, reflection=0.5)
    fine = resample_poly(scene.left, 32, 1)  # an independent band-limited interpolation
    arrivals = ((2.0, 1 / 2.0), (math.sqrt(8), 0.5 / math.sqrt(8)))
    for distance, gain in arrivals:
        at = distance / 343.0 * fs
        window = slice(int(32 * (at - 8)), int(32 * (at + 8)))
        peak = window.start + int(np.argmax(np.abs(fine[window])))
        assert peak / 32 == pytest.approx(at, abs=0.05)
        # the delay's low-frequency gain is one: the taps of an arrival sum to its gain
        taps = scene.left[math.floor(at) - 15:math.floor(at) + 17]
        assert np.sum(taps) == pytest.approx(gain, rel=1e-3)
    # nothing between the direct sound and the floor's reflection but their tails
    between = scene.left[int(2 / 343 * fs) + 17:int(math.sqrt(8) / 343 * fs) - 16]
    assert np.abs(between).max() < 1e-3 and np.array_equal(scene.left, scene.right)


def test_every_image_goes_through_the_response_nearest_its_direction(tmp_path):
    # direction k has a single left tap of k + 1 and a right tap of 1: the
    # taps of an arrival sum to its gain times k + 1 on the left
    fs = 44100
    azimuth = np.tile(np.arange(0, 360, 45.0), 3)
    elevation = np.repeat([0.0, 45.0, -45.0], 8)
    ir = np.zeros((24, 2, 1))
    ir[:, 0, 0] = np.arange(1, 25)
    ir[:, 1, 0] = 1.0
    hrirs = read_sofa(write_sofa(tmp_path / "gains.sofa", ir, fs,
                                 np.stack([azimuth, elevation, np.ones(24)], axis=1)))
    impulse = np.ones(1)
    # arrivals at least 48 samples apart, so that the taps of each stand alone
    listener, source = (2.0, 1.2, 1.0), (5.0, 3.4, 1.7)
    scene = render_room(impulse, fs, hrirs, room=(8, 5, 3), listener=listener,
                        source_position=source, order=1, reflection=0.5)
    # the six mirrors in the walls, worked out by hand, and the direct sound
    x, y, z = source
    places = [source, (-x, y, z), (16 - x, y, z), (x, -y, z), (x, 10 - y, z), (x, y, -z),
              (x, y, 6 - z)]
    units = np.stack([np.cos(np.radians(elevation)) * np.cos(np.radians(azimuth)),
                      np.cos(np.radians(elevation)) * np.sin(np.radians(azimuth)),
                      np.sin(np.radians(elevation))], axis=1)
    arrivals = [math.dist(p, listener) / 343.0 * fs for p in places]
    assert min(np.diff(np.sort(arrivals))) > 40
    chosen = set()
    for place, at in zip(places, arrivals):
        towards = np.subtract(place, listener) / math.dist(place, listener)
        nearest = int(np.argmax(units @ towards))  # the smallest angle
        reflections = 0 if place == source else 1
        gain = 0.5 ** reflections / math.dist(place, listener)
        taps = slice(math.floor(at) - 15, math.floor(at) + 17)
        assert np.sum(scene.left[taps]) == pytest.approx(gain * (nearest + 1), rel=1e-3)
        assert np.sum(scene.right[taps]) == pytest.approx(gain, rel=1e-3)
        chosen.add(nearest)
    assert len(chosen) >= 5  # ahead, behind, left, right, up and down differ


CHECKS = [
    (dict(room=(6, 4, math.nan)), "the room (LENGTH,WIDTH,HEIGHT) must be three finite numbers"),
    (dict(room=(6, math.inf, 3)), "must be three finite numbers"),
    (dict(room=(6, 4)), "must be three finite numbers"),
    (dict(room=(6, 0, 3)), "the room's dimensions must be positive"),
    (dict(listener=(2, 2, -1)), "the listener at 2,2,-1 is not inside the room"),
    (dict(listener=(6, 2, 1)), "the listener at 6,2,1 is not inside"),  # on a wall
    (dict(source_position=(5, 1, math.nan)), "the source must be three finite numbers"),
    (dict(source_position=(7, 1, 1)), "the source at 7,1,1 is not inside"),
    (dict(source_position=(2.05, 2, 1)), "at least 0.1 m from the listener"),
    (dict(reflection=1.0), "the reflection must be at least 0 and below 1"),
    (dict(reflection=-0.1), "the reflection must be at least 0"),
    (dict(reflection=math.nan), "the reflection must be"),
    (dict(order=21), "the order must be a whole number from 0 to 20"),
    (dict(order=1.5), "the order must be a whole number"),
    (dict(order=-1), "the order must be a whole number"),
    (dict(speed_of_sound=0.0), "the speed of sound must be positive"),
    (dict(room=(2000, 2000, 2000), listener=(1, 1, 1), source_position=(2, 2, 2), order=20),
     "the farthest image arrives after"),
]


@pytest.mark.parametrize("changed, message", CHECKS)
def test_room_options_are_checked(tmp_path, changed, message):
    options = dict(room=ROOM, listener=LISTENER, source_position=SOURCE)
    options.update(changed)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        render_room(np.ones(10), 8000, impulse_set(tmp_path, 8000), **options)


def test_render_command_in_a_room(run_cli, tmp_path):
    fs = 8000
    hrirs = directions_set(tmp_path, fs)
    done = run_cli("render", tmp_path / "set.sofa", "--room", "6,4,3", "--listener", "2,2,1",
                   "--source-position", "5,1,1.2", "--reflection", "0.6", "--order", "2",
                   "--noise", "0.25", "--seed", "5", "-o", tmp_path / "room.wav")
    assert done.returncode == 0, done.stderr
    assert "25 images up to order 2 (reflection 0.6)" in done.stdout
    assert "the direct sound from azimuth -18.4, elevation 3.6 at 3.169 m" in done.stdout
    frames, rate = soundfile.read(tmp_path / "room.wav", dtype="float64")
    scene = render_room(noise(0.25, fs, seed=5), fs, hrirs, room=ROOM, listener=LISTENER,
                        source_position=SOURCE, reflection=0.6, order=2)
    assert rate == fs and frames.shape == (scene.left.size, 2)
    assert np.allclose(frames, np.stack([scene.left, scene.right], axis=1), rtol=1e-6,
                       atol=1e-7)  # 32-bit float samples


@pytest.mark.parametrize("arguments, message", [
    (["--room", "6,4,3", "--listener", "2,2,1"], "--room needs --source-position"),
    (["--room", "6,4,3"], "--room needs --listener and --source-position"),
    (["--azimuth", "0", "--listener", "2,2,1", "--order", "2"],
     "--listener, --order place a source in a room"),
    (["--room", "6,4,3", "--azimuth", "0"], "not allowed with argument"),
    (["--room", "6,4"], "expected three finite numbers X,Y,Z"),
    (["--room", "6,4,inf"], "expected three finite numbers X,Y,Z"),
    (["--room", "6,4,3", "--listener", "2,nan,1", "--source-position", "5,1,1"],
     "expected three finite numbers"),
    (["--room", "6,4,3", "--listener", "2,2,1", "--source-position", "5,1,1",
      "--reflection", "1"], "must be at least 0 and below 1"),
    (["--room", "6,4,3", "--listener", "2,2,1", "--source-position", "5,1,1",
      "--reflection", "nan"], "must be at least 0 and below 1"),
    (["--room", "6,4,3", "--listener", "2,2,1", "--source-position", "5,1,1",
      "--order", "21"], "must be from 0 to 20"),
    (["--room", "6,4,3", "--listener", "2,2,1", "--source-position", "5,1,1",
      "--order", "two"], "not a whole number"),
    (["--room", "6,4,3", "--listener", "2,2,1", "--source-position", "5,1,1",
      "--elevation", "10"], "--elevation does not apply in a room"),
    (["--room", "6,4,3", "--listener", "2,2,1", "--source-position", "7,1,1"],
     "the source at 7,1,1 is not inside the room"),
])
def test_render_command_room_errors_write_nothing(run_cli, tmp_path, arguments, message):
    directions_set(tmp_path, 8000)
    done = run_cli("render", tmp_path / "set.sofa", *arguments, "--noise", "0.1",
                   "-o", tmp_path / "room.wav")
    assert done.returncode != 0 and message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr and len(done.stderr.strip().splitlines()) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["set.sofa"]
