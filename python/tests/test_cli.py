"""python3 -m vannorel, run as a user runs it."""

from __future__ import annotations

import csv
import struct

import numpy as np
import soundfile

from vannorel import Cues, read_cues
from vannorel.plots.cue_pictures import PICTURE_SIZE

from conftest import delayed, noise

FS = 8000


def png_size(path) -> tuple:
    header = path.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n" and header[12:16] == b"IHDR"
    return struct.unpack(">II", header[16:24])


def write_scene(path, delay: int, seconds: float = 0.5, seed: int = 1) -> None:
    left = noise(int(seconds * FS), seed)
    subtype = "FLOAT" if str(path).endswith(".wav") else "PCM_24"
    soundfile.write(path, np.stack([left, delayed(left, delay)], axis=1), FS,
                    subtype=subtype)


def test_analyze_writes_npz_raw_cues_and_picture(run_cli, tmp_path):
    recording = tmp_path / "scene.wav"
    write_scene(recording, delay=2)
    done = run_cli("analyze", recording, "-o", tmp_path / "c.npz", "--cue-file",
                   tmp_path / "c.f32", "--plot", tmp_path / "c.png", "--max-itd-ms", "0.5")
    assert done.returncode == 0, done.stderr
    assert "ITD median +0.250 ms" in done.stdout
    with np.load(tmp_path / "c.npz") as data:
        assert set(data.files) == {"ild", "itd", "ic", "power", "fs", "maxild",
                                   "maxitds", "a", "a1", "a2"}
        assert (int(data["fs"]), int(data["maxitds"]), float(data["maxild"])) == (FS, 4, 40)
        archived = {name: data[name] for name in ("ild", "itd", "ic", "power")}
    raw = read_cues(tmp_path / "c.f32")
    for name, values in archived.items():
        assert values.tobytes() == getattr(raw, name).tobytes()
    assert png_size(tmp_path / "c.png") == PICTURE_SIZE


def test_analyze_default_output_lies_beside_the_recording(run_cli, tmp_path):
    write_scene(tmp_path / "take1.flac", delay=0)
    done = run_cli("analyze", tmp_path / "take1.flac")
    assert done.returncode == 0, done.stderr
    assert len(Cues.load_npz(tmp_path / "take1.npz")) == 0.5 * FS - 2 * 8


def test_analyze_errors_are_reported_and_leave_files_alone(run_cli, tmp_path):
    soundfile.write(tmp_path / "mono.wav", np.zeros(400, np.float32), FS)
    write_scene(tmp_path / "good.wav", delay=0)
    (tmp_path / "out.npz").write_bytes(b"earlier result")
    for arguments, message in (
        (["mono.wav"], "has 1 channel"),
        (["gone.wav"], "no such file"),
        (["good.wav", "--program", tmp_path / "no-such-program"], "not an executable"),
        (["good.wav", "--max-itd-ms", "400"], "fewer than the 6400"),
    ):
        done = run_cli("analyze", tmp_path / arguments[0], *arguments[1:],
                       "-o", tmp_path / "out.npz", "--plot", tmp_path / "out.png")
        assert done.returncode == 1
        assert message in done.stderr and done.stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["good.wav", "mono.wav", "out.npz"]
    assert (tmp_path / "out.npz").read_bytes() == b"earlier result"


def test_plot_makes_a_picture_of_the_expected_size(run_cli, tmp_path):
    n = 3000
    t = np.arange(n) / FS
    cues = Cues(ild=np.sin(t), itd=np.cos(t), ic=np.linspace(0.9, 1, n), power=t + 1,
                fs=FS, maxitds=8, maxild=20.0, a=0.1, a1=0.1, a2=0.1)
    cues.save_npz(tmp_path / "c.npz")
    done = run_cli("plot", tmp_path / "c.npz", "-o", tmp_path / "c.png")
    assert done.returncode == 0, done.stderr
    assert png_size(tmp_path / "c.png") == PICTURE_SIZE


def test_batch_reports_a_corrupt_file_in_its_row_and_summarises_the_rest(run_cli, tmp_path):
    folder = tmp_path / "recordings"
    folder.mkdir()
    write_scene(folder / "a.wav", delay=2, seed=1)
    write_scene(folder / "b.flac", delay=3, seed=2)
    (folder / "broken.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEfmt garbage")
    (folder / "notes.txt").write_text("not a recording")
    done = run_cli("batch", folder, "-o", tmp_path / "summary.csv", "--jobs", "2",
                   "--progress", "--max-itd-ms", "0.5")
    assert done.returncode == 1
    assert "3/3 files, 1 failed" in done.stderr and "broken.wav" in done.stderr
    with open(tmp_path / "summary.csv", newline="") as table:
        rows = {row["file"].rsplit("/", 1)[-1]: row for row in csv.DictReader(table)}
    assert sorted(rows) == ["a.wav", "b.flac", "broken.wav"]
    assert rows["broken.wav"]["status"] == "error"
    assert "not a readable recording" in rows["broken.wav"]["error"]
    for name, delay in (("a.wav", 2), ("b.flac", 3)):
        row = rows[name]
        assert row["status"] == "ok" and row["error"] == ""
        assert float(row["itd_median_ms"]) == float(np.float32(np.float32(delay) / FS * 1000))
        assert float(row["itd_iqr_ms"]) == 0
        assert 0.5 < float(row["coherent_fraction"]) <= 1
        assert int(row["frames"]) == 0.5 * FS - 8


def test_demo_synthesises_analyses_and_draws_the_moving_source(run_cli, tmp_path):
    done = run_cli("demo", tmp_path / "demo", "--seconds", "2")
    assert done.returncode == 0, done.stderr
    assert "look here" in done.stdout
    assert png_size(tmp_path / "demo" / "scene.png") == PICTURE_SIZE
    assert soundfile.info(tmp_path / "demo" / "scene.wav").channels == 2
    cues = Cues.load_npz(tmp_path / "demo" / "scene.npz")
    coherent = cues.ic > 0.98
    quarters = np.array_split(np.arange(len(cues)), 4)
    # the source starts on the left (right ear later, left louder) and ends on the right
    first, last = quarters[0][coherent[quarters[0]]], quarters[-1][coherent[quarters[-1]]]
    assert np.median(cues.itd[first]) > 0.3 and np.median(cues.ild[first]) > 4
    assert np.median(cues.itd[last]) < -0.3 and np.median(cues.ild[last]) < -4
    assert 0.2 < coherent.mean() < 0.8  # bursts coherent, gaps not


def lateral_source(path, fs=16000, seconds=1.0, itd_ms=0.6, shadow_db=20.0):
    """An anechoic source to the left of a head: low-pass noise; the right
    ear hears it ``itd_ms`` later and shadowed, the more the higher the
    frequency (up to ``shadow_db``). Returns the broadband ILD (dB)."""
    n, pad = int(fs * seconds), 1024
    frequency = np.fft.rfftfreq(n + pad, 1 / fs)
    source = np.fft.rfft(noise(n + pad, seed=3)) / np.sqrt(1 + (frequency / 1000) ** 2)
    shadow = 10 ** (-shadow_db * frequency / (frequency + 3000) / 20)
    far = shadow * np.exp(-2j * np.pi * frequency * itd_ms / 1000)
    left = np.fft.irfft(source, n + pad)[pad:]
    right = np.fft.irfft(source * far, n + pad)[pad:]
    scale = 0.5 / max(np.abs(left).max(), np.abs(right).max())
    soundfile.write(path, np.stack([left, right], axis=1) * scale, fs, subtype="FLOAT")
    return 10 * np.log10(np.mean(left ** 2) / np.mean(right ** 2))


def test_lateral_source_gets_no_medians_from_start_up_values(run_cli, tmp_path):
    recording = tmp_path / "lateral.wav"
    ild_db = lateral_source(recording)
    done = run_cli("analyze", recording, "-o", tmp_path / "c.npz", "--plot", tmp_path / "c.png",
                   "--ic-threshold", "0.98")
    assert done.returncode == 0, done.stderr
    cues = Cues.load_npz(tmp_path / "c.npz")
    # the case: IC of the steady part far below 0.98, near 1 only while the
    # smoothers fill (5 x 10 ms at 16 kHz: 800 values)
    assert 0.65 < cues.ic[800:].min() and cues.ic[800:].max() < 0.96
    assert 0 < np.sum(cues.ic > 0.98) == np.sum(cues.ic[:800] > 0.98)
    assert "ITD median" not in done.stdout
    assert ("IC > 0.98 after a 50 ms warm-up in 0.0%: no medians: 0 coherent values, "
            "fewer than the 800 (50 ms) that medians need") in done.stdout
    assert png_size(tmp_path / "c.png") == PICTURE_SIZE

    done = run_cli("analyze", recording, "-o", tmp_path / "c.npz")
    assert done.returncode == 0, done.stderr
    assert "IC > 0.6 after a 50 ms warm-up in 100.0%: ITD median +0.625 ms" in done.stdout
    found = float(done.stdout.split("ILD median ")[1].split(" dB")[0])
    assert abs(found - ild_db) < 0.5

    done = run_cli("analyze", recording, "-o", tmp_path / "c.npz", "--rising")
    assert done.returncode == 0, done.stderr
    share = float(done.stdout.split("and rising after a 50 ms warm-up in ")[1].split("%")[0])
    assert 40 < share < 60 and "ITD median +0.625 ms" in done.stdout


def test_batch_rows_say_why_they_have_no_medians(run_cli, tmp_path):
    lateral_source(tmp_path / "lateral.wav", fs=FS)
    write_scene(tmp_path / "copy.wav", delay=2)
    done = run_cli("batch", tmp_path / "lateral.wav", tmp_path / "copy.wav", "-o",
                   tmp_path / "s.csv", "--ic-threshold", "0.98", "--min-coherent-ms", "20")
    assert done.returncode == 0, done.stderr
    with open(tmp_path / "s.csv", newline="") as table:
        rows = {row["file"].rsplit("/", 1)[-1]: row for row in csv.DictReader(table)}
    lateral, copy = rows["lateral.wav"], rows["copy.wav"]
    for row, seconds in ((lateral, 1.0), (copy, 0.5)):
        assert (row["selection"], float(row["warmup_s"])) == ("IC > 0.98", 0.05)
        assert int(row["frames"]) == seconds * FS - 16
    assert lateral["coherent_frames"] == "0" and lateral["itd_median_ms"] == ""
    assert lateral["ild_median_db"] == "" and "fewer than the 160 (20 ms)" in lateral["note"]
    assert copy["note"] == "" and float(copy["itd_median_ms"]) == 0.25
    assert int(copy["coherent_frames"]) >= 160


def test_bad_selection_options_are_refused_before_anything_is_written(run_cli, tmp_path):
    write_scene(tmp_path / "good.wav", delay=0)
    for option, value in (("--min-coherent-ms", "-1"), ("--ic-threshold", "nan")):
        done = run_cli("analyze", tmp_path / "good.wav", "-o", tmp_path / "c.npz", option,
                       value)
        assert done.returncode == 1 and "vannorel: error:" in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["good.wav"]


def test_streamed_archive_gets_the_summary_of_the_values_in_memory(run_cli, tmp_path):
    recording = tmp_path / "lateral.wav"
    lateral_source(recording)
    lines = {}
    for name, hop in (("a.npz", []), ("a.h5", []), ("b.npz", ["--hop-ms", "2"]),
                      ("b.h5", ["--hop-ms", "2"])):
        done = run_cli("analyze", recording, "-o", tmp_path / name, *hop)
        assert done.returncode == 0, done.stderr
        lines[name] = done.stdout.splitlines()[0]
    assert lines["a.h5"] == lines["a.npz"] and "ITD median +0.625 ms" in lines["a.h5"]
    # The hop thins the archive, not the summary: it counts every value.
    assert lines["b.h5"] == lines["b.npz"]
    assert lines["b.h5"].split()[1:] == lines["a.h5"].split()[1:]
    assert "IC > 0.6 after a 50 ms warm-up in 100.0%: ITD median +0.625 ms" in lines["b.h5"]
