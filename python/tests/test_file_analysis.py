"""analyze_file and `analyze` of the command line on recordings read in
blocks: the same bits as the program on the whole, every hop-th value,
outputs written as they come and left only when the run succeeds."""

from __future__ import annotations

import os

import numpy as np
import pytest
import soundfile

from vannorel import RecordingError, analyze, analyze_file, load_cues
from vannorel.commands import analyze as analyze_command
from vannorel.files.audio import RecordingBlocks

from conftest import delayed, noise

# Reading in blocks runs through the extension's stream.
pytestmark = pytest.mark.usefixtures("core")

FS = 8000
SERIES = ("ild", "itd", "ic", "power")


@pytest.fixture
def recording(tmp_path):
    """A 16-bit WAV of 5000 frames and its samples as float32."""
    left = np.round(noise(5000) * 32768) / np.float32(32768)
    right = delayed(left, 2) * np.float32(0.5)
    path = tmp_path / "rec.wav"
    soundfile.write(path, np.stack([left, right], axis=1), FS, subtype="FLOAT")
    return path, left, right


def same_values(a, b) -> bool:
    return all(getattr(a, n).tobytes() == getattr(b, n).tobytes() for n in SERIES)


@pytest.mark.parametrize("block_frames", [1, 7, 8, 9, 1000, 65536])
def test_blocks_of_any_size_give_the_programs_cues(program, recording, block_frames):
    path, left, right = recording
    by_program = analyze(left, right, FS, engine="program", program=program)
    streamed = analyze_file(path, block_frames=block_frames, engine="extension")
    assert same_values(streamed, by_program) and streamed.hop == 1
    assert streamed.parameters() == by_program.parameters()


@pytest.mark.parametrize("hop_ms, step", [(1.0, 8), (0.2, 2), (0.06, 1), (10.0, 80),
                                          (700.0, 5600)])
def test_hop_keeps_the_exact_values_at_its_times(recording, hop_ms, step):
    path, left, right = recording
    every = analyze(left, right, FS, engine="extension")
    blocks = []
    kept = analyze_file(path, hop_ms=hop_ms, block_frames=333, on_block=blocks.append)
    assert [b.offset for b in blocks] == [step * i for i in np.cumsum([0] + [len(b) for b in blocks[:-1]])]
    assert all(b.hop == step for b in blocks)
    assert np.concatenate([b.ic for b in blocks]).tobytes() == kept.ic.tobytes()
    assert kept.hop == step and len(kept) == -(-len(every) // step)
    for name in SERIES:
        assert getattr(kept, name).tobytes() == getattr(every, name)[::step].tobytes()
    assert np.array_equal(kept.time, every.time[::step])
    assert kept.time[0] == 8 / FS  # the first value, at maxitds / fs
    of_arrays = analyze(left, right, FS, hop_ms=hop_ms)
    assert same_values(of_arrays, kept) and of_arrays.hop == step


def test_outputs_written_as_they_come_hold_every_value(recording, tmp_path):
    path, left, right = recording
    every = analyze(left, right, FS, engine="extension", max_itd_ms=0.5)
    archive, raw = tmp_path / "cues.h5", tmp_path / "cues.f32"
    cues = analyze_file(path, output=archive, cue_file=raw, block_frames=1024, max_itd_ms=0.5)
    assert same_values(cues, every)
    assert isinstance(cues.ic.base, np.memmap) or isinstance(cues.ic, np.memmap)
    loaded = load_cues(archive)
    assert same_values(loaded, every) and loaded.parameters() == every.parameters()
    assert raw.read_bytes() == b"".join(getattr(every, n).tobytes() for n in SERIES)
    import h5py

    with h5py.File(archive, "r") as file:
        assert file["itd"].attrs["unit"] == "ms" and file.attrs["maxitds"] == 4
    kept = analyze_file(path, output=tmp_path / "kept.npz", hop_ms=1.0, max_itd_ms=0.5)
    again = load_cues(tmp_path / "kept.npz")
    assert same_values(again, kept) and (again.hop, again.offset) == (8, 0)
    assert np.array_equal(again.time, kept.time)


def test_program_engine_gives_the_same_files(program, recording, tmp_path):
    path, _, _ = recording
    a = analyze_file(path, hop_ms=0.5, output=tmp_path / "a.h5", cue_file=tmp_path / "a.f32")
    b = analyze_file(path, hop_ms=0.5, output=tmp_path / "b.h5", cue_file=tmp_path / "b.f32",
                     program=program)
    assert same_values(a, b) and a.hop == b.hop == 4
    assert (tmp_path / "a.f32").read_bytes() == (tmp_path / "b.f32").read_bytes()


def leftovers(folder) -> list:
    return sorted(p.name for p in folder.iterdir() if p.name != "rec.wav")


def test_a_run_that_fails_midway_leaves_no_file(recording, tmp_path, monkeypatch):
    path, _, _ = recording
    blocks = RecordingBlocks.blocks

    def failing(self, frames):
        for number, block in enumerate(blocks(self, frames)):
            if number == 3:
                raise KeyboardInterrupt
            yield block

    monkeypatch.setattr(RecordingBlocks, "blocks", failing)
    for output in ("out.h5", "out.npz"):
        with pytest.raises(KeyboardInterrupt):
            analyze_file(path, output=tmp_path / output, cue_file=tmp_path / "out.f32",
                         block_frames=100)
        assert leftovers(tmp_path) == []


@pytest.mark.parametrize("frames, output, error, message", [
    (10, "out.h5", ValueError, "10 samples per channel, fewer than the 16"),
    (100, "fifo.h5", OSError, "an HDF5 archive is written in place"),
    (100, "missing/out.h5", OSError, r"missing/out\.h5: cannot write: No such file"),
])
def test_refused_runs_write_nothing(tmp_path, frames, output, error, message):
    path = tmp_path / "rec.wav"
    soundfile.write(path, np.zeros((frames, 2), np.float32), FS)
    if output == "fifo.h5":
        os.mkfifo(tmp_path / output)
    with pytest.raises(error, match=message):
        analyze_file(path, output=tmp_path / output, cue_file=tmp_path / "out.f32")
    assert leftovers(tmp_path) == ([output] if output == "fifo.h5" else [])


def test_recording_shorter_than_its_header_is_an_error(tmp_path, monkeypatch):
    # libsndfile reports the frames a cut WAV still holds; a header that
    # promises more than the data give is stood in for here
    path = tmp_path / "rec.wav"
    soundfile.write(path, np.zeros((4000, 2), np.float32), FS)
    monkeypatch.setattr(soundfile.SoundFile, "frames", property(lambda self: 5000))
    with pytest.raises(RecordingError, match="ends after 4000 of the 5000 frames"):
        analyze_file(path, output=tmp_path / "out.h5", cue_file=tmp_path / "out.f32")
    assert leftovers(tmp_path) == []


def test_default_output_is_an_archive_when_the_cues_are_large(tmp_path, monkeypatch):
    path = tmp_path / "rec.wav"
    soundfile.write(path, np.zeros((2000, 2), np.float32), FS)
    assert analyze_command.default_output(path, None, 1.0).name == "rec.npz"
    monkeypatch.setattr(analyze_command, "IN_MEMORY_LIMIT", 16 * 1000)
    assert analyze_command.default_output(path, None, 1.0).name == "rec.h5"
    assert analyze_command.default_output(path, 1.0, 1.0).name == "rec.npz"  # 248 values of 1984


def test_command_line_streams_into_an_archive_and_plots_it(run_cli, recording, tmp_path):
    path, left, right = recording
    done = run_cli("analyze", path, "-o", tmp_path / "cues.h5", "--hop-ms", "2",
                   "--cue-file", tmp_path / "cues.f32")
    assert done.returncode == 0, done.stderr
    assert "wrote" in done.stdout and "cues.h5" in done.stdout
    every = analyze(left, right, FS, engine="extension")
    kept = load_cues(tmp_path / "cues.h5")
    assert kept.hop == 16 and kept.ic.tobytes() == every.ic[::16].tobytes()
    drawn = run_cli("plot", tmp_path / "cues.h5", "-o", tmp_path / "cues.png")
    assert drawn.returncode == 0, drawn.stderr
    assert (tmp_path / "cues.png").stat().st_size > 0
    for hop in ("0", "inf", "-1"):
        refused = run_cli("analyze", path, "--hop-ms", hop)
        assert refused.returncode == 1 and "argument --hop-ms: must be" in refused.stderr


def test_command_line_reads_a_long_recording_in_bounded_memory(tmp_path):
    # three minutes at 48 kHz: whole, the samples and the cues alone take
    # 280 MB; read in blocks with --hop 10, the run stays near the
    # interpreter's own size
    import subprocess
    import sys

    from conftest import PACKAGE_ROOT

    path, frames = tmp_path / "long.wav", 3 * 60 * 48000
    with soundfile.SoundFile(path, "w", 48000, 2, "FLOAT") as sound:
        for start in range(0, frames, 1 << 20):
            block = noise(min(1 << 20, frames - start), seed=start)
            sound.write(np.stack([block, delayed(block, 3)], axis=1))
    # the peak of the run's own memory (VmHWM; the usage a parent gets
    # back would also count the forked test process)
    report_peak = ("import atexit, runpy, sys; atexit.register(lambda: print(open("
                   "'/proc/self/status').read().split('VmHWM:')[1].split()[0], "
                   "file=sys.stderr)); sys.argv[0] = 'vannorel'; "
                   "runpy.run_module('vannorel', run_name='__main__')")
    done = subprocess.run(
        [sys.executable, "-c", report_peak, "analyze", str(path), "--hop-ms", "10",
         "-o", str(tmp_path / "long.npz")],
        env=dict(os.environ, PYTHONPATH=os.fspath(PACKAGE_ROOT)),
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    assert done.returncode == 0, done.stderr
    peak_kib = int(done.stderr.split()[-1])
    assert peak_kib < 150 * 1024, f"peak {peak_kib / 1024:.0f} MB"
    assert len(load_cues(tmp_path / "long.npz")) == -(-(frames - 96) // 480)
