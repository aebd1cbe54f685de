"""analyze and analyze_file against the real program."""

from __future__ import annotations

import subprocess

import numpy as np
import pytest
import soundfile

from vannorel import (
    ProgramError, ProgramNotFoundError, RecordingError, analyze, analyze_file,
    analyze_samples, find_program,
)
from vannorel.analysis.runner import program_arguments, run_program

from conftest import delayed, noise

FS = 8000


def raw_cue_bytes(cues) -> bytes:
    return b"".join(getattr(cues, name).tobytes() for name in ("ild", "itd", "ic", "power"))


def test_analyze_equals_the_program_run_by_hand(program, tmp_path):
    left = noise(3000)
    right = delayed(left, 2) * np.float32(0.5) + noise(3000, seed=2) * np.float32(0.1)
    cues = analyze(left, right, FS, max_itd_ms=0.5, tau_ic_ms=5, tau_ild_ms=2,
                   tau_itd_ms=8, max_ild_db=12, program=program)

    assert (cues.fs, cues.maxitds, cues.maxild) == (FS, 4, 12.0)
    for name, tau in (("a", 5), ("a1", 2), ("a2", 8)):
        assert getattr(cues, name) == float(np.float32(1 - np.exp(-1000 / (tau * FS))))

    # by hand: the constants as a person types them, nine digits each
    constants = ["%.9g" % (1 - np.exp(-1000 / (tau * FS))) for tau in (5, 2, 8)]
    samples, out = tmp_path / "in.f32", tmp_path / "out.f32"
    samples.write_bytes(left.tobytes() + right.tobytes())
    by_hand = subprocess.run(
        [str(program), str(FS), "12", "4", *constants, str(samples), str(out)],
        capture_output=True)
    assert by_hand.returncode == 0 and by_hand.stdout == b""
    assert out.stat().st_size == 16 * (3000 - 8)
    assert raw_cue_bytes(cues) == out.read_bytes()


def test_cues_follow_delay_and_level_of_the_right_channel(program):
    left = noise(4000)
    right = delayed(left, 3) * np.float32(0.5)
    cues = analyze(left, right, FS, max_itd_ms=1.0, max_ild_db=20, program=program)
    late = slice(2000, None)
    assert np.all(cues.itd[late] == np.float32(np.float32(3) / np.float32(FS) * 1000))
    assert cues.ild[late] == pytest.approx(10 * np.log10(4), abs=0.05)
    assert np.all(cues.ic[late] > 0.99)
    # the left channel delayed instead: the sign turns
    mirrored = analyze(right, left, FS, max_itd_ms=1.0, program=program)
    assert np.all(mirrored.itd[late] == -cues.itd[late])


def test_time_axis_puts_an_onset_at_its_sample(program):
    onset, d = 700, 8
    left = np.zeros(1500, np.float32)
    left[onset:] = noise(1500 - onset)
    cues = analyze(left, left, FS, max_itd_ms=1000 * d / FS, program=program)
    assert cues.maxitds == d and len(cues) == 1500 - 2 * d
    assert cues.time[0] == d / FS and cues.time[-1] == (1500 - d - 1) / FS
    # power is built from samples up to the one its time stands for
    first_loud = np.flatnonzero(cues.power > 1e-12)[0]
    assert cues.time[first_loud] == onset / FS


@pytest.mark.parametrize("file_size, maxitds, output, message", [
    (12, 0, "out.f32", "Input file has not a correct length!"),
    (None, 0, "out.f32", "Could not open input file!"),
    (16, 0, "missing/out.f32", "Could not open file for saving results!"),
    (16, -3, "out.f32", "Memory allocation problem!"),
])
def test_program_failure_becomes_an_exception_with_its_message(
        program, tmp_path, file_size, maxitds, output, message):
    samples = tmp_path / "in.f32"
    if file_size is not None:
        samples.write_bytes(bytes(file_size))
    arguments = program_arguments(FS, 10, maxitds, 0.1, 0.1, 0.1, samples, tmp_path / output)
    with pytest.raises(ProgramError) as caught:
        run_program(arguments, program=program)
    assert caught.value.message == message and caught.value.status == 1
    assert not (tmp_path / output).exists()


def test_signal_shorter_than_the_lag_range_is_refused_before_running(tmp_path):
    with pytest.raises(ValueError, match="fewer than the 10"):
        analyze_samples(noise(9), noise(9), FS, maxitds=5, maxild=10, a=0.1, a1=0.1,
                        a2=0.1, program=tmp_path / "never-run")


def test_named_program_must_exist(tmp_path, monkeypatch):
    with pytest.raises(ProgramNotFoundError, match="not an executable"):
        find_program(tmp_path / "nothing")
    monkeypatch.setenv("VANNOREL_PROGRAM", str(tmp_path / "nothing"))
    with pytest.raises(ProgramNotFoundError, match="VANNOREL_PROGRAM"):
        find_program()


@pytest.mark.parametrize("name, subtype", [("rec.wav", "PCM_16"), ("rec.wav", "FLOAT"),
                                           ("rec.flac", "PCM_16"), ("rec.flac", "PCM_24")])
def test_recordings_give_the_cues_of_their_samples(program, tmp_path, name, subtype):
    # values on the 16-bit grid survive every one of these formats unchanged
    left = np.round(noise(2000) * 32768) / np.float32(32768)
    right = delayed(left, 1)
    path = tmp_path / name
    soundfile.write(path, np.stack([left, right], axis=1), FS, subtype=subtype)
    from_file = analyze_file(path, max_itd_ms=0.5, program=program)
    from_arrays = analyze(left, right, FS, max_itd_ms=0.5, program=program)
    assert from_file.fs == FS
    assert raw_cue_bytes(from_file) == raw_cue_bytes(from_arrays)


@pytest.mark.parametrize("channels, message", [(1, "has 1 channel;"), (3, "has 3 channels;")])
def test_recording_that_is_not_two_channel_is_an_error(tmp_path, channels, message):
    path = tmp_path / "rec.wav"
    soundfile.write(path, np.zeros((100, channels), np.float32), FS)
    with pytest.raises(RecordingError, match=message):
        analyze_file(path)


@pytest.mark.parametrize("make, message", [
    (lambda p: None, "no such file"),
    (lambda p: p.write_bytes(b"RIFF not really a wave file"), "not a readable recording"),
    (lambda p: p.mkdir(), "is a folder"),
])
def test_unreadable_recording_is_an_error(tmp_path, make, message):
    path = tmp_path / "rec.wav"
    make(path)
    with pytest.raises(RecordingError, match=message):
        analyze_file(path)
