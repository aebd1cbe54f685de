"""Failures as one line naming the user's file with status 1, and
recordings whose cues would mean little: refused or warned about."""

from __future__ import annotations

import csv
import os
import resource
import subprocess

import numpy as np
import pytest
import soundfile

from vannorel import Cues

from conftest import delayed, noise
from process_support import cli_command, cli_environment

FS = 8000


def scene(path, seconds=0.25, subtype="FLOAT", **options):
    left = noise(int(seconds * FS))
    frames = np.stack([left, delayed(left, 2)], axis=1)
    soundfile.write(path, frames, FS, subtype=subtype, **options)
    return frames


@pytest.fixture
def files(tmp_path):
    """Damaged and foreign files beside a good recording."""
    scene(tmp_path / "r.wav")
    Cues(ild=[1.0], itd=[0.0], ic=[1.0], power=[1.0]).save_npz(tmp_path / "c.npz")
    whole = (tmp_path / "c.npz").read_bytes()
    (tmp_path / "truncated.npz").write_bytes(whole[: len(whole) // 2])
    np.save(tmp_path / "c.npy", np.zeros(4, np.float32))
    np.savez(tmp_path / "other.npz", x=np.zeros(3))
    return tmp_path


@pytest.mark.parametrize("arguments, message", [
    (["plot", "truncated.npz", "-o", "p.png"],
     "truncated.npz: not a cue archive (.npz) (File is not a zip file)"),
    (["plot", "c.npy", "-o", "p.png"],
     "c.npy: unknown cue format; plot takes .npz, .h5, .hdf5, .mat or .nc"),
    (["plot", "other.npz", "-o", "p.png"], "other.npz: not a cue archive, it lacks ild"),
    (["plot", "gone.npz", "-o", "p.png"], "gone.npz: no such file"),
    (["analyze", "r.wav", "--max-itd-ms", "inf"],
     "argument --max-itd-ms: must be a finite number, not inf"),
    (["analyze", "r.wav", "--max-itd-ms", "nan"],
     "argument --max-itd-ms: must be a finite number, not nan"),
    (["analyze", "r.wav", "--tau-ic-ms", "inf"],
     "argument --tau-ic-ms: must be a finite number, not inf"),
    (["analyze", "r.wav", "--tau-itd-ms", "-1"], "argument --tau-itd-ms: must be 0 or more"),
    (["analyze", "r.wav", "--max-ild-db", "-3"], "argument --max-ild-db: must be more than 0"),
    (["analyze", "r.wav", "--max-ild-db", "0"], "argument --max-ild-db: must be more than 0"),
    (["batch", "r.wav", "-o", "s.csv", "--tau-ild-ms", "1e999"],
     "argument --tau-ild-ms: must be a finite number"),
    (["analyze", "r.wav", "--max-itd-ms", "x"], "argument --max-itd-ms: not a number: 'x'"),
])
def test_failures_are_one_line_with_status_1(run_cli, files, arguments, message):
    before = sorted(os.listdir(files))
    done = run_cli(*arguments, cwd=files)
    assert done.returncode == 1
    assert done.stdout == ""
    [line] = done.stderr.splitlines()
    assert line.startswith("vannorel: error: ") and message in line, line
    assert sorted(os.listdir(files)) == before


def silent_flac(path, minutes):
    """A long silent 48 kHz FLAC file: about 10 kB a minute on disk, 22 MiB
    of samples a minute once read."""
    with soundfile.SoundFile(path, "w", 48000, 2, subtype="PCM_16") as sound:
        block = np.zeros((48000 * 60, 2), np.int16)
        for _ in range(minutes):
            sound.write(block)


def limited_memory() -> None:
    """For a child process: 400 MiB of address space at the most."""
    limit = 400 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def test_running_out_of_memory_is_one_line_naming_the_recording(program, tmp_path):
    # ten minutes of silence: 100 kB of FLAC, 220 MiB of samples per copy,
    # read whole by the program engine (the extension reads it in blocks)
    silent_flac(tmp_path / "long.flac", minutes=10)
    done = subprocess.run(cli_command("analyze", tmp_path / "long.flac", "--engine", "program"),
                          env=cli_environment(program), preexec_fn=limited_memory,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert line.startswith(f"vannorel: error: {tmp_path / 'long.flac'}: out of memory"), line
    assert sorted(os.listdir(tmp_path)) == ["long.flac"]

    scene(tmp_path / "short.wav")
    # batch streams too (the extension), so only the program engine runs out
    done = subprocess.run(cli_command("batch", tmp_path / "long.flac", tmp_path / "short.wav",
                                      "-o", tmp_path / "s.csv", "--engine", "program"),
                          env=cli_environment(program), preexec_fn=limited_memory,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    with open(tmp_path / "s.csv", newline="") as table:
        rows = list(csv.DictReader(table))
    assert [(row["status"], row["error"]) for row in rows] == [("error", "out of memory"),
                                                              ("ok", "")]


@pytest.mark.parametrize("bad, at", [(np.nan, 0), (np.inf, 1000), (-np.inf, 1999)])
def test_a_recording_with_nan_or_infinity_is_refused(run_cli, tmp_path, bad, at):
    frames = noise(2000).reshape(1000, 2).repeat(2, axis=0)
    frames[at // 2, at % 2] = bad
    soundfile.write(tmp_path / "r.wav", frames, FS, subtype="FLOAT")
    done = run_cli("analyze", tmp_path / "r.wav")
    assert done.returncode == 1
    assert done.stderr == (f"vannorel: error: {tmp_path / 'r.wav'}: 1 sample is NaN or "
                           f"infinite, the first at {at // 2 / FS:.6g} s; every cue after it "
                           f"would be NaN (nothing was analysed)\n")
    assert os.listdir(tmp_path) == ["r.wav"]


def cut_short(path):
    scene(path, seconds=0.5)
    whole = path.read_bytes()
    path.write_bytes(whole[: len(whole) * 3 // 4])


@pytest.mark.parametrize("name, make, warning", [
    ("cut.wav", cut_short, "the audio data is cut short: the header announces 32000 bytes"),
    ("lossy.ogg", lambda p: scene(p, subtype="VORBIS"), "lossy format (Ogg Vorbis)"),
    ("lossy.mp3", lambda p: scene(p, subtype="MPEG_LAYER_III"), "lossy format (MP3)"),
])
def test_doubtful_recordings_are_analysed_with_a_warning(run_cli, tmp_path, name, make,
                                                        warning):
    make(tmp_path / name)
    done = run_cli("analyze", tmp_path / name, "-o", tmp_path / "c.npz")
    assert done.returncode == 0, done.stderr
    [line] = done.stderr.splitlines()
    assert line.startswith(f"vannorel: warning: {tmp_path / name}: {warning}"), line
    assert len(Cues.load_npz(tmp_path / "c.npz")) > 0

    done = run_cli("batch", tmp_path / name, tmp_path / "c.npz", "-o", tmp_path / "s.csv",
                   "--jobs", "2")
    assert done.returncode == 1  # c.npz is no recording
    assert f"vannorel: warning: {tmp_path / name}: {warning}" in done.stderr
    with open(tmp_path / "s.csv", newline="") as table:
        assert [row["status"] for row in csv.DictReader(table)] == ["ok", "error"]


def test_a_whole_lossless_recording_gets_no_warning(run_cli, tmp_path):
    scene(tmp_path / "r.flac", subtype="PCM_24")
    done = run_cli("analyze", tmp_path / "r.flac")
    assert done.returncode == 0 and done.stderr == ""


def test_batch_streams_a_recording_larger_than_its_memory_limit(program, tmp_path):
    # five minutes: 110 MiB of samples and 220 MiB of cues, were they held
    silent_flac(tmp_path / "long.flac", minutes=5)
    done = subprocess.run(cli_command("batch", tmp_path / "long.flac", "-o", tmp_path / "s.csv"),
                          env=cli_environment(program), preexec_fn=limited_memory,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    with open(tmp_path / "s.csv", newline="") as table:
        [row] = list(csv.DictReader(table))
    assert row["status"] == "ok" and int(row["frames"]) == 48000 * 300 - 96
    assert "fewer than" in row["note"]  # silence is never coherent


#: A file the analysis cannot use, and why, in the words of every command.
BAD_RECORDINGS = [
    ("garbage.wav", "not a readable recording (Format not recognised.)"),
    ("mono.wav", "has 1 channel; binaural analysis needs exactly two (left, right)"),
    ("gone.wav", "no such file"),
    ("folder.wav", "is a folder, not a recording"),
]


@pytest.fixture
def bad_recordings(tmp_path):
    (tmp_path / "garbage.wav").write_bytes(b"not audio at all, nor a header")
    soundfile.write(tmp_path / "mono.wav", noise(FS // 4), FS)
    (tmp_path / "folder.wav").mkdir()
    return tmp_path


@pytest.mark.parametrize("name, why", BAD_RECORDINGS, ids=[n for n, _ in BAD_RECORDINGS])
def test_one_wording_per_failure_in_every_command(run_cli, bad_recordings, name, why):
    folder = bad_recordings
    for command in (["analyze", name], ["bands", name, "--high-hz", "3000"]):
        done = run_cli(*command, cwd=folder)
        assert (done.returncode, done.stderr) == (1, f"vannorel: error: {name}: {why}\n"), command
    if name == "folder.wav":
        return  # a batch summarizes the recordings in a folder
    for extra in ([], ["--bands", "--high-hz", "3000"]):
        done = run_cli("batch", name, "-o", "s.csv", *extra, cwd=folder)
        assert done.returncode == 1
        assert done.stderr == f"vannorel: {name}: {why}\n", extra  # named once, as typed
        with open(folder / "s.csv", newline="") as table:
            [row] = csv.DictReader(table)
        assert (row["file"], row["status"], row["error"]) == (name, "error", why), extra


def test_plot_draws_band_maps_and_refuses_other_files_by_name(run_cli, files):
    left = noise(FS // 2)
    soundfile.write(files / "scene.wav", np.stack([left, delayed(left, 1)], axis=1), FS)
    for suffix in (".npz", ".mat", ".nc"):
        made = run_cli("bands", "scene.wav", "--high-hz", "3000", "-o", f"maps{suffix}",
                       cwd=files)
        assert made.returncode == 0, made.stderr
        drawn = run_cli("plot", f"maps{suffix}", "-o", f"maps{suffix}.png", cwd=files)
        assert (drawn.returncode, drawn.stderr) == (0, ""), suffix
        assert (files / f"maps{suffix}.png").read_bytes()[:4] == b"\x89PNG"
    (files / "broken.nc").write_bytes(b"CDF\x01 cut short")
    done = run_cli("plot", "broken.nc", "-o", "b.png", cwd=files)
    assert done.returncode == 1 and done.stderr.startswith("vannorel: error: broken.nc: not ")
    assert not (files / "b.png").exists()
