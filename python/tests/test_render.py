"""Rendering scenes through HRIRs: direct convolution, nearest
directions, trajectories, resampling, and the render command."""

from __future__ import annotations

import os

import numpy as np
import pytest
import soundfile

from vannorel import read_sofa, render
from vannorel.heads.rendering import noise

from sofa_files import KEMAR, kemar_subset, write_sofa

FS = 8000


def random_set(tmp_path, m=8, taps=24, fs=FS, seed=3):
    """A set of m random responses at azimuths 0, 45, ..., elevation 0,
    and two more at elevation +-60 ahead."""
    rng = np.random.default_rng(seed)
    ir = rng.standard_normal((m + 2, 2, taps)) * np.exp(-np.arange(taps) / 6.0)
    azimuth = np.arange(m) * 360.0 / m
    positions = np.stack([azimuth, 0 * azimuth, 1 + 0 * azimuth], axis=1)
    positions = np.vstack([positions, [[0, 60, 1], [0, -60, 1]]])
    return write_sofa(tmp_path / "set.sofa", ir, fs, positions), ir


@pytest.mark.parametrize("azimuth, elevation, index", [
    (0, 0, 0), (44, 0, 1), (-90, 0, 6), (270, 0, 6), (359, 0, 0), (-1, 0, 0),
    (180, 0, 4), (100, 0, 2), (0, 50, 8), (10, -55, 9), (45, 20, 1),
])
def test_fixed_direction_is_the_direct_convolution_with_the_nearest_response(
        tmp_path, azimuth, elevation, index):
    path, ir = random_set(tmp_path)
    hrirs = read_sofa(path)
    source = noise(0.05, FS, seed=5)
    scene = render(source, FS, hrirs, azimuth, elevation)
    assert scene.fs == FS and np.all(scene.direction == index)
    # ears in the file's order (left first); np.convolve is the plain sum
    assert np.allclose(scene.left, np.convolve(source, ir[index, 0]), rtol=0, atol=1e-12)
    assert np.allclose(scene.right, np.convolve(source, ir[index, 1]), rtol=0, atol=1e-12)


def test_trajectory_holds_the_nearest_direction_and_cross_fades_between(tmp_path):
    # single-tap responses: direction k multiplies the left ear by k + 1
    ir = np.zeros((4, 2, 1))
    ir[:, 0, 0] = [1, 2, 3, 4]
    ir[:, 1, 0] = 1
    hrirs = read_sofa(write_sofa(tmp_path / "gains.sofa", ir, FS))  # azimuths 0, 90, 180, 270
    source = np.ones(FS)  # one second
    # azimuth 0 -> 180 over the second: nearest 0 below 45, 90 up to 135, then 180
    scene = render(source, FS, hrirs, trajectory=([0.0, 1.0], [0.0, 180.0]))
    gain = scene.left[:FS]
    t = np.arange(FS) / FS
    fade = 0.0025 + 1 / FS  # half the 5 ms cross-fade, and a tie at 45 degrees
    for low, high, expected in ((0, 0.25, 1), (0.25, 0.75, 2), (0.75, 1.0, 3)):
        steady = (t > low + fade + 1 / FS) & (t < high - fade - 1 / FS)
        assert np.all(gain[steady] == expected)
    for change, before, after in ((0.25, 1, 2), (0.75, 2, 3)):
        span = (t > change - fade - 1 / FS) & (t < change + fade + 1 / FS)
        assert np.all(np.diff(gain[span]) >= 0) and gain[span][0] == before
        assert gain[span][-1] == after
    assert np.array_equal(scene.right[:FS], source)  # the weights sum to one everywhere


def test_trajectory_through_identical_responses_is_one_convolution(tmp_path):
    rng = np.random.default_rng(8)
    one = rng.standard_normal((2, 16))
    ir = np.repeat(one[None], 12, axis=0)
    hrirs = read_sofa(write_sofa(tmp_path / "same.sofa", ir, FS))
    source = noise(0.3, FS, seed=9)
    # a fast turn back and forth: changes closer together than the cross-fade
    scene = render(source, FS, hrirs, trajectory=([0, 0.1, 0.12, 0.3], [0, 350, -20, 720]))
    assert np.unique(scene.direction).size == 12
    assert np.allclose(scene.left, np.convolve(source, one[0]), atol=1e-12)
    assert np.allclose(scene.right, np.convolve(source, one[1]), atol=1e-12)


@pytest.mark.parametrize("set_fs, source_fs", [(48000, 24000), (48000, 44100), (22050, 44100)])
def test_responses_are_resampled_to_the_source_rate(tmp_path, set_fs, source_fs):
    # right ear: the left one delayed by 0.5 ms and 6 dB down
    taps = 64
    ir = np.zeros((1, 2, taps))
    ir[0, 0, 10] = 1.0
    ir[0, 1, 10 + round(0.0005 * set_fs)] = 0.5
    hrirs = read_sofa(write_sofa(tmp_path / "set.sofa", ir, set_fs, [[30, 0, 1]]))
    source = noise(0.5, source_fs, seed=2)
    scene = render(source, source_fs, hrirs, 30.0)
    assert scene.fs == source_fs
    spectrum = np.conj(np.fft.rfft(scene.left)) * np.fft.rfft(scene.right)
    correlation = np.fft.irfft(spectrum, scene.left.size)
    assert np.argmax(correlation) == round(0.0005 * source_fs)
    ild = 10 * np.log10(np.sum(scene.left ** 2) / np.sum(scene.right ** 2))
    assert abs(ild - 20 * np.log10(2)) < 0.1


def test_render_command_writes_the_convolved_source_and_noise(run_cli, tmp_path):
    path, ir = random_set(tmp_path)
    source = noise(0.1, FS, seed=4).astype(np.float32)
    soundfile.write(tmp_path / "mono.wav", source, FS, subtype="FLOAT")
    done = run_cli("render", path, "--azimuth", "-90", "--source", tmp_path / "mono.wav",
                   "-o", tmp_path / "out.wav")
    assert done.returncode == 0, done.stderr
    assert "(270, 0)" in done.stdout
    frames, fs = soundfile.read(tmp_path / "out.wav", dtype="float64")
    assert fs == FS and frames.shape == (source.size + 23, 2)
    assert soundfile.info(tmp_path / "out.wav").subtype == "FLOAT"
    for ear in (0, 1):
        expected = np.convolve(source.astype(np.float64), ir[6, ear])
        assert np.allclose(frames[:, ear], expected, rtol=1e-6, atol=1e-7)

    done = run_cli("render", path, "--trajectory", "0:0,0.5:90", "--noise", "0.5",
                   "--seed", "7", "--fs", "16000", "-o", tmp_path / "turn.wav")
    assert done.returncode == 0, done.stderr
    assert "resampled from 8000 Hz" in done.stdout
    info = soundfile.info(tmp_path / "turn.wav")
    assert (info.samplerate, info.channels, info.frames) == (16000, 2, 8000 + 47)


def test_render_command_errors_name_the_cause_and_write_nothing(run_cli, tmp_path):
    path, _ = random_set(tmp_path)
    soundfile.write(tmp_path / "stereo.wav", np.zeros((100, 2), np.float32), FS)
    (tmp_path / "notes.sofa").write_text("not a SOFA file")
    cases = [
        (["--azimuth", "0", "--source", tmp_path / "stereo.wav"], "has 2 channels"),
        (["--azimuth", "0", "--source", tmp_path / "gone.wav"], "gone.wav: no such file"),
        (["--azimuth", "0", "--noise", "0.1", "--sofa-is", "x"], "unrecognized arguments"),
        (["--trajectory", "0:0,0:90", "--noise", "0.1"], "the times must increase"),
        (["--trajectory", "0-90", "--noise", "0.1"], "expected SECONDS:DEGREES"),
        (["--azimuth", "nan", "--noise", "0.1"], "must be a finite number"),
        (["--azimuth", "0", "--noise", "0.1", "--fs", "0"], "must be 1 or more"),
        (["--azimuth", "0", "--noise", "0.1", "--fs", "44100", "--source",
          tmp_path / "stereo.wav"], "not allowed with argument"),
        (["--azimuth", "0", "--fs", "44100", "--source", tmp_path / "stereo.wav"],
         "--fs is the rate of --noise"),
        (["--azimuth", "0", "--noise", "0.1", "--ears", "labels"], "invalid choice: 'labels'"),
    ]
    for arguments, message in cases:
        done = run_cli("render", path, *arguments, "-o", tmp_path / "out.wav")
        assert done.returncode != 0 and message in done.stderr, (arguments, done.stderr)
        assert "Traceback" not in done.stderr
    for sofa, output, message in (
        (tmp_path / "notes.sofa", tmp_path / "out.wav", "notes.sofa: not a readable SOFA"),
        (path, tmp_path / "no" / "out.wav", "does not exist"),
        (path, tmp_path / "out.xyz", "unknown sound file type"),
    ):
        done = run_cli("render", sofa, "--azimuth", "0", "--noise", "0.1", "-o", output)
        assert done.returncode == 1 and message in done.stderr, done.stderr
        assert len(done.stderr.strip().splitlines()) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["notes.sofa", "set.sofa",
                                                          "stereo.wav"]


@pytest.mark.skipif(not os.path.isfile(KEMAR), reason="libmysofa1's KEMAR set not installed")
@pytest.mark.parametrize("ears, exchanged", [("responses", False), ("metadata", True)])
def test_render_command_ear_order_of_a_file_with_swapped_labels(run_cli, tmp_path, ears,
                                                               exchanged):
    kemar_subset(tmp_path / "right.sofa", step_deg=90)
    kemar_subset(tmp_path / "swapped.sofa", step_deg=90, swap_responses=True)
    scenes = {}
    for name in ("right", "swapped"):
        done = run_cli("render", tmp_path / f"{name}.sofa", "--azimuth", "90", "--noise",
                       "0.05", "--ears", ears, "-o", tmp_path / f"{name}.wav")
        assert done.returncode == 0, done.stderr
        scenes[name] = soundfile.read(tmp_path / f"{name}.wav")[0]
        lines = done.stderr.splitlines()
        assert len(lines) == (name == "swapped")
    assert lines[0].startswith(f"vannorel: warning: {tmp_path / 'swapped.sofa'}: ")
    expected = scenes["right"][:, ::-1] if exchanged else scenes["right"]
    assert np.array_equal(scenes["swapped"], expected)
    # a source on the left is louder on the left when the responses are followed
    left, right = np.sum(scenes["swapped"] ** 2, axis=0)
    assert (left > 4 * right) != exchanged


def test_rates_without_a_small_ratio_are_refused(tmp_path):
    hrirs = read_sofa(write_sofa(tmp_path / "odd.sofa", np.ones((1, 2, 4)), 48000.5))
    with pytest.raises(ValueError, match="cannot resample from 48000.5 Hz to 44100 Hz"):
        render(np.ones(10), 44100, hrirs)
    with pytest.raises(ValueError, match="positive whole number"):
        render(np.ones(10), 0, hrirs)
    with pytest.raises(ValueError, match="must be mono"):
        render(np.ones((10, 2)), 44100, hrirs)
