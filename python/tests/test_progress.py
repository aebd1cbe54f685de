"""Progress: the callbacks of the functions that read files count up to
the whole, and the commands draw a bar on a terminal and nothing
elsewhere."""

from __future__ import annotations

import os
import pty
import subprocess

import numpy as np
import pytest
import soundfile

import vannorel
from vannorel.heads.sofa import read_sofa

from conftest import delayed, noise
from process_support import cli_command, cli_environment
from sofa_files import write_sofa

FS = 8000


def write_scene(path, frames: int, seed: int = 1) -> None:
    left = noise(frames, seed)
    soundfile.write(path, np.stack([left, delayed(left, 1)], axis=1), FS, subtype="PCM_16")


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory):
    """61 s: long enough for the commands to show a bar."""
    path = tmp_path_factory.mktemp("long") / "long.wav"
    write_scene(path, 61 * FS)
    return path


def write_head(path, fs: int = FS) -> None:
    """Four directions at elevation 0 (0, 90, 180, 270 degrees): the near ear
    earlier by a sample and louder."""
    ir = np.zeros((4, 2, 64))
    ir[:, :, 10] = 1.0
    ir[1, 1, 10], ir[1, 1, 11] = 0.0, 0.5
    ir[3, 0, 10], ir[3, 0, 11] = 0.0, 0.5
    write_sofa(path, ir, fs=fs)


@pytest.fixture(scope="module")
def head_beside(long_recording):
    """A SOFA file at the recording's rate, beside it."""
    write_head(long_recording.parent / "head.sofa")
    return long_recording.parent / "head.sofa"


def assert_counts_up_to(calls, total):
    done = [d for d, _ in calls]
    assert calls and all(t == total for _, t in calls), calls
    assert done == sorted(done) and len(set(done)) == len(done) and done[-1] == total, calls


@pytest.mark.parametrize("run, frames", [
    (lambda path, progress: vannorel.analyze_file(path, block_frames=1000, progress=progress),
     8500),
    (lambda path, progress: vannorel.analyze_file(path, engine="program", progress=progress),
     8500),
    (lambda path, progress: vannorel.analyze_bands_file(path, high_hz=1000, jobs=2,
                                                        progress=progress), 2**18 + 7),
], ids=["analyze_file", "analyze_file-program", "analyze_bands_file"])
def test_file_callbacks_count_frames_up_to_the_recording_s(tmp_path, run, frames):
    path = tmp_path / "r.wav"
    write_scene(path, frames)
    calls = []
    run(path, lambda done, total: calls.append((done, total)))
    assert_counts_up_to(calls, soundfile.info(path).frames)


@pytest.mark.parametrize("bands", [False, True], ids=["broadband", "bands"])
def test_batch_callback_counts_files(tmp_path, bands):
    for index in range(3):
        write_scene(tmp_path / f"{index}.wav", FS // 2, seed=index)
    calls = []
    options = dict(high_hz=1000) if bands else {}
    rows = vannorel.run_batch([tmp_path], tmp_path / "s.csv", jobs=2, bands=bands,
                              progress=lambda done, total: calls.append((done, total)),
                              **options)
    assert calls == [(1, 3), (2, 3), (3, 3)]
    assert {row["status"] for row in rows} == {"ok"}


def test_head_table_callback_counts_directions(tmp_path):
    ir = np.zeros((4, 2, 64))
    ir[:, 0, 10] = 1.0
    ir[:, 1, 12] = 0.5
    write_sofa(tmp_path / "h.sofa", ir, fs=2 * FS)
    calls = []
    vannorel.head_table(read_sofa(tmp_path / "h.sofa"), seconds=0.1,
                        progress=lambda done, total: calls.append((done, total)))
    assert calls == [(1, 4), (2, 4), (3, 4), (4, 4)]


def run_on_terminal(program, arguments, cwd):
    """Run the command with standard error on a pseudo-terminal; returns
    (status, what the terminal showed, standard output)."""
    leader, follower = pty.openpty()
    process = subprocess.Popen(cli_command(*arguments), cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=follower,
                               env=cli_environment(program, COLUMNS="100"))
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the command has closed the terminal
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    output = process.stdout.read()
    return process.wait(timeout=120), shown.decode(errors="replace"), output.decode()


COMMANDS = [
    (["analyze", "long.wav", "-o", "long.npz"], "analyze", "frames"),
    (["bands", "long.wav", "-o", "long-maps.npz", "--low-hz", "400", "--high-hz", "600"],
     "bands", "frames"),
    (["batch", "long.wav", "long.wav", "-o", "s.csv"], "batch", "files"),
    (["localize", "long.wav", "--head", "head.sofa", "-o", "s.csv"], "localize", "frames"),
]


@pytest.mark.parametrize("arguments, label, unit", COMMANDS, ids=[c[1] for c in COMMANDS])
def test_a_bar_on_a_terminal_and_nothing_elsewhere(program, long_recording, head_beside,
                                                   run_cli, arguments, label, unit):
    folder = long_recording.parent
    status, shown, output = run_on_terminal(program, arguments, folder)
    assert status == 0, shown
    assert f"{label}:" in shown and "100%" in shown and unit in shown, shown
    assert "wrote" in output and "\r" not in output
    quiet = run_cli(*arguments, cwd=folder)
    assert quiet.returncode == 0 and quiet.stderr == "", quiet.stderr
    assert quiet.stdout == output


def test_no_bar_for_a_short_recording_on_a_terminal(program, tmp_path):
    write_scene(tmp_path / "short.wav", FS)
    status, shown, _ = run_on_terminal(program, ["analyze", "short.wav"], tmp_path)
    assert status == 0 and shown == "", shown


def test_hrtf_shows_a_bar_over_directions_on_a_terminal(program, tmp_path):
    ir = np.zeros((6, 2, 64))
    ir[:, 0, 10] = 1.0
    ir[:, 1, 11] = 0.7
    write_sofa(tmp_path / "h.sofa", ir, fs=2 * FS)
    status, shown, _ = run_on_terminal(
        program, ["hrtf", "h.sofa", "-o", "h.csv", "--seconds", "0.1"], tmp_path)
    assert status == 0, shown
    assert "hrtf:" in shown and "directions" in shown and "6/6" in shown, shown


def test_localize_shows_a_bar_over_the_head_s_directions_and_none_for_a_table(
        program, run_cli, tmp_path):
    write_scene(tmp_path / "short.wav", FS)
    write_head(tmp_path / "head.sofa")
    arguments = ["localize", "short.wav", "--head", "head.sofa", "-o", "s.csv"]
    status, shown, output = run_on_terminal(program, arguments, tmp_path)
    assert status == 0, shown
    assert "localize: head's table" in shown and "4/4" in shown and "directions" in shown, shown
    assert "frames" not in shown and "wrote s.csv" in output  # a short recording: no bar
    made = run_cli("hrtf", "head.sofa", "-o", "h.csv", "--table", "head.npz", cwd=tmp_path)
    assert made.returncode == 0, made.stderr
    status, shown, again = run_on_terminal(
        program, ["localize", "short.wav", "--head", "head.npz", "-o", "s.csv"], tmp_path)
    assert status == 0 and shown == "", shown
    assert again == output.replace("head.sofa", "head.npz")
