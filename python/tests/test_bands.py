"""Per-band analysis from Python: the maps and their axes, the statistics
and the selection rule, the .npz and .mat files (the .mat read by Octave),
the bands command and its picture, batch --bands."""

from __future__ import annotations

import csv
import math
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
import soundfile

import vannorel
from conftest import delayed, noise

bands = pytest.importorskip("vannorel.analysis.bands")
band_run = pytest.importorskip("vannorel.analysis._band_run")
try:
    bands._extension()
except Exception as error:  # noqa: BLE001
    if os.environ.get("VANNOREL_PROGRAM"):  # a built tree: the extension must be there
        raise
    pytest.skip(f"no per-band extension: {error}", allow_module_level=True)

FS = 44100


def lateral(n: int = FS, delay: int = 13, gain: float = 0.5, seed: int = 4):
    """The right channel lags the left by ``delay`` samples at ``gain``."""
    s = noise(n, seed)
    return s, (gain * delayed(s, delay)).astype(np.float32)


@pytest.fixture(scope="module")
def lateral_maps():
    left, right = lateral()
    return bands.analyze_bands(left, right, FS, high_hz=4000, jobs=3)


def test_maps_axes_and_parameters(lateral_maps):
    m = lateral_maps
    expected_cf = bands.center_frequencies(80, 4000, 1)
    assert np.array_equal(m.cf, expected_cf)
    # ERB-number steps of 1 (Glasberg and Moore), worked out here.
    e = 21.4 * np.log10(4.37 * m.cf / 1000 + 1)
    assert np.allclose(np.diff(e), 1.0, atol=1e-9)
    D = round(1.0 * FS / 1000)
    hop = round(0.010 * FS)
    M = FS - 2 * D
    assert m.ild.shape == m.itd.shape == m.ic.shape == m.power.shape == (m.cf.size, -(-M // hop))
    assert m.itd.dtype == np.float32
    assert np.allclose(m.time, (np.arange(m.time.size) * hop + D) / FS)
    assert m.params["maxitds"] == D and m.params["hop"] == hop
    alpha = -math.expm1(-1000.0 / (10 * FS))
    assert np.all(m.params["a"] == np.float32(alpha))


def test_every_band_finds_the_delay_and_the_level(lateral_maps):
    s = lateral_maps.statistics
    assert np.all(s["coherent"] > 0.9 * s["values"])
    assert np.allclose(s["itd_median_ms"], np.float32(13 / FS) * 1000, atol=1e-6)
    # Fine bins of 0.001 dB: the median within half a bin of 20 log10(2).
    assert np.allclose(s["ild_median_db"], 20 * math.log10(2), atol=0.0005 + 1e-6)
    assert np.all(s["itd_iqr_ms"] < 0.05)


def test_same_bits_for_any_thread_count():
    right, left = lateral(8000, delay=5, gain=0.8, seed=9)
    one = bands.analyze_bands(left, right, FS, jobs=1, hop_ms=0)
    many = bands.analyze_bands(left, right, FS, jobs=7, hop_ms=0)
    for key in ("ild", "itd", "ic", "power"):
        assert getattr(one, key).tobytes() == getattr(many, key).tobytes()
    for key in ("itd_hist", "ild_hist", "coherent"):
        assert np.array_equal(one.statistics[key], many.statistics[key])


def test_statistics_drop_the_warmup_and_need_enough_values():
    # Two independent noises: once the smoothers have filled, IC rarely
    # passes 0.9 in bands of a few hundred Hz, but it does in the first
    # milliseconds, while they hold only a few samples.
    left, right = noise(FS // 2, 1), noise(FS // 2, 2)
    options = dict(hop_ms=0, low_hz=600, high_hz=2000, ic_threshold=0.9)
    early = bands.analyze_bands(left, right, FS, warmup_time_constants=0, min_coherent_ms=0,
                                **options)
    dropped = bands.analyze_bands(left, right, FS, min_coherent_ms=0, **options)
    warmup = dropped.params["warmup"]
    assert np.all(warmup == round(5 * 10 * FS / 1000))
    assert np.all(dropped.statistics["values"] == early.ic.shape[1] - warmup)
    assert np.all(early.statistics["coherent"] > 4 * dropped.statistics["coherent"])
    # After the warm-up the count is exactly what the maps show.
    for b in range(dropped.cf.size):
        assert dropped.statistics["coherent"][b] == np.sum(dropped.ic[b, warmup[b]:] > 0.9)
    # Fewer coherent values than the minimum: no medians, NaN instead; so
    # the start-up values, which alone pass here, give no median at all.
    assert np.all(dropped.statistics["coherent"] < bands.MIN_COHERENT_MS * FS / 1000)
    default = bands.analyze_bands(left, right, FS, **options)
    assert np.all(np.isnan(default.statistics["itd_median_ms"]))
    counts = early.statistics["coherent"]
    for minimum, finite in ((int(counts.min()), True), (int(counts.max()) + 1, False)):
        m = bands.analyze_bands(left, right, FS, warmup_time_constants=0,
                                min_coherent_ms=(minimum - 0.5) * 1000 / FS, **options)
        for key in ("itd_median_ms", "itd_iqr_ms", "ild_median_db", "ild_iqr_db"):
            assert np.all(np.isfinite(m.statistics[key]) == finite), (minimum, key)


def test_rising_rule_counts_only_rising_ic():
    left, right = lateral(FS // 2, delay=3, gain=0.9, seed=5)
    right = (right + 0.3 * noise(right.size, 8)).astype(np.float32)
    m = bands.analyze_bands(left, right, FS, hop_ms=0, high_hz=500, ic_threshold=0.5,
                            rising=True)
    for b in range(m.cf.size):
        w = m.params["warmup"][b]
        ic = m.ic[b]
        expected = np.sum((ic[w:] > 0.5) & (ic[w:] > ic[w - 1:-1]))
        assert m.statistics["coherent"][b] == expected


def test_envelope_and_cycles_options():
    left, right = lateral(FS // 4)
    m = bands.analyze_bands(left, right, FS, envelope="above", envelope_above_hz=1500,
                            tau_cycles=20)
    assert np.array_equal(m.params["envelope"].astype(bool), m.cf >= 1500)
    assert np.allclose(m.params["tau_ic_ms"], 20000.0 / m.cf)
    with pytest.raises(ValueError, match="envelope"):
        bands.analyze_bands(left, right, FS, envelope="sometimes")
    with pytest.raises(ValueError, match="no bands"):
        bands.analyze_bands(left, right, FS, low_hz=5000, high_hz=100)
    with pytest.raises(ValueError, match="half the sampling frequency"):
        bands.analyze_bands(left, right, 12000)  # the top band, 7.6 kHz, lies above 6 kHz
    for bad in (np.nan, np.inf, -np.inf):
        spoilt = right.copy()
        spoilt[1234] = bad
        with pytest.raises(vannorel.RecordingError, match="right channel .* at sample 1234"):
            bands.analyze_bands(left, spoilt, FS)
    with pytest.raises(Exception, match="too short"):
        bands.analyze_bands(left[:50], right[:50], FS)


def test_npz_and_mat_round_trip(tmp_path, lateral_maps):
    for name in ("maps.npz", "maps.mat"):
        lateral_maps.save(tmp_path / name)
        back = bands.BandCues.load(tmp_path / name)
        for key in ("cf", "time", "ild", "itd", "ic", "power"):
            assert np.array_equal(getattr(back, key), getattr(lateral_maps, key),
                                  equal_nan=True), (name, key)
        assert np.array_equal(back.statistics["itd_hist"], lateral_maps.statistics["itd_hist"])
    with pytest.raises(ValueError, match=".npz, .mat or .nc"):
        lateral_maps.save(tmp_path / "maps.csv")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["maps.mat", "maps.npz"]


@pytest.mark.skipif(shutil.which("octave-cli") is None, reason="no octave-cli")
def test_octave_loads_the_mat_file(tmp_path, lateral_maps):
    lateral_maps.save(tmp_path / "maps.mat")
    script = (
        "m = load('maps.mat');"
        "f = fopen('back.f32', 'w');"
        "fwrite(f, single(m.itd'), 'single'); fwrite(f, single(m.ild'), 'single');"
        "fwrite(f, single(m.ic'), 'single'); fwrite(f, single(m.power'), 'single'); fclose(f);"
        "f = fopen('axes.f64', 'w'); fwrite(f, m.cf, 'double'); fwrite(f, m.time, 'double');"
        "fclose(f);"
        "printf('%d %d %s %d\\n', size(m.itd, 1), size(m.itd, 2), class(m.itd), m.param_maxitds);"
    )
    done = subprocess.run(["octave-cli", "--no-gui", "--quiet", "--eval", script],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    m = lateral_maps
    assert done.stdout.split() == [str(m.cf.size), str(m.time.size), "single",
                                   str(m.params["maxitds"])]
    back = np.fromfile(tmp_path / "back.f32", np.float32).reshape(4, m.cf.size, -1)
    for i, key in enumerate(("itd", "ild", "ic", "power")):
        assert back[i].tobytes() == getattr(m, key).tobytes(), key
    axes = np.fromfile(tmp_path / "axes.f64", np.float64)
    assert np.array_equal(axes, np.concatenate([m.cf, m.time]))


def write_wav(path: Path, left, right, fs=FS) -> Path:
    soundfile.write(path, np.stack([left, right], axis=1), fs, subtype="FLOAT")
    return path


def test_maps_larger_than_the_memory_are_refused(monkeypatch):
    left, right = lateral(FS // 10)
    # room for the bands' own storage, not for their maps
    storage = bands.band_storage_bytes(bands.center_frequencies().size, 44)
    monkeypatch.setattr(band_run, "_available_memory", lambda: storage + 1000)
    with pytest.raises(vannorel.RecordingError, match="need .* GB, more than .* longer hop"):
        bands.analyze_bands(left, right, FS, hop_ms=0)
    monkeypatch.setattr(band_run, "_available_memory", lambda: None)  # unknown: no limit
    assert bands.analyze_bands(left, right, FS, hop_ms=0).ic.shape[1] == left.size - 88


def test_file_analysis_equals_array_analysis(tmp_path):
    left, right = lateral(3 * bands.FILE_BLOCK // 2)
    path = write_wav(tmp_path / "scene.wav", left, right)
    from_file = bands.analyze_bands_file(path, high_hz=2000)
    from_arrays = bands.analyze_bands(left, right, FS, high_hz=2000)
    assert from_file.itd.tobytes() == from_arrays.itd.tobytes()
    assert from_file.params["samples"] == left.size


def test_bands_command_writes_maps_and_picture(tmp_path, run_cli):
    left, right = lateral(FS // 2)
    wav = write_wav(tmp_path / "scene.wav", left, right)
    done = run_cli("bands", wav, "-o", tmp_path / "map.mat", "--plot", tmp_path / "map.png",
                   "--high-hz", "3000", "--envelope", "above", "--jobs", "2")
    assert done.returncode == 0, done.stderr
    assert "+0.295" in done.stdout  # 13 samples at 44.1 kHz in ms, in every band's row
    assert (tmp_path / "map.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    m = bands.BandCues.load(tmp_path / "map.mat")
    assert m.cf[-1] <= 3000 and m.params["envelope_mode"] == "above"


@pytest.mark.parametrize("arguments, message", [
    (["mono.wav", "--plot", "pic.png"], "channel"),
    (["missing.wav", "--plot", "pic.png"], "missing.wav"),
    (["scene.wav", "-o", "map.txt", "--plot", "pic.png"],
     "vannorel: error: map.txt: unknown map format; -o takes .npz, .mat or .nc"),
    (["scene.wav", "--low-hz", "0", "--plot", "pic.png"], "--low-hz: must be more than 0"),
    (["scene.wav", "--tau-cycles", "-1"], "--tau-cycles: must be more than 0"),
    (["scene.wav", "--plot", "no/such/folder/pic.png"], "no/such/folder"),
    (["scene.wav", "-o", "no/such/folder/map.npz"], "no/such/folder"),
    (["nan.wav", "--plot", "pic.png"], "nan.wav: the left channel holds a non-finite sample"),
])
def test_bands_command_errors_leave_nothing(tmp_path, run_cli, arguments, message):
    left, right = lateral(FS // 10)
    write_wav(tmp_path / "scene.wav", left, right)
    soundfile.write(tmp_path / "mono.wav", left, FS)
    spoilt = left.copy()
    spoilt[-5] = np.nan
    write_wav(tmp_path / "nan.wav", spoilt, right)
    before = sorted(p.name for p in tmp_path.iterdir())
    done = run_cli("bands", *arguments, cwd=tmp_path)
    assert done.returncode == 1
    assert message in done.stderr and "Traceback" not in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_batch_bands_has_one_row_per_band(tmp_path, run_cli):
    left, right = lateral(FS // 4)
    write_wav(tmp_path / "a.wav", left, right)
    write_wav(tmp_path / "b.wav", right, left)
    (tmp_path / "c.wav").write_bytes(b"not audio")
    done = run_cli("batch", tmp_path, "--bands", "--high-hz", "1000", "-o",
                   tmp_path / "bands.csv")
    assert done.returncode == 1  # c.wav failed
    with open(tmp_path / "bands.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    per_file = {}
    for row in rows:
        per_file.setdefault(Path(row["file"]).name, []).append(row)
    n = bands.center_frequencies(80, 1000).size
    assert len(per_file["a.wav"]) == len(per_file["b.wav"]) == n
    assert [r["status"] for r in per_file["c.wav"]] == ["error"]
    # Swapping the channels flips the ITD's sign in every band.
    for a, b in zip(per_file["a.wav"], per_file["b.wav"]):
        assert float(a["itd_median_ms"]) == pytest.approx(-float(b["itd_median_ms"]))
        assert float(a["ild_median_db"]) == pytest.approx(-float(b["ild_median_db"]), abs=0.1)


def test_medians_and_iqr_are_those_of_every_selected_value():
    left, right = lateral(FS // 2, delay=4, gain=0.7, seed=12)
    right = (right + 0.4 * delayed(noise(right.size, 13), 9)).astype(np.float32)
    # The program's cues at whole lags, whose ITD medians are exact.
    m = bands.analyze_bands(left, right, FS, hop_ms=0, high_hz=3000, ic_threshold=0.8,
                            min_coherent_ms=0, cues="integer")
    s = m.statistics
    for b in range(m.cf.size):
        w = m.params["warmup"][b]
        chosen = m.ic[b, w:] > 0.8
        itd = m.itd[b, w:][chosen]
        ild = m.ild[b, w:][chosen]
        assert s["coherent"][b] == itd.size > 1000
        q = np.quantile(itd.astype(np.float64), [0.25, 0.5, 0.75])  # numpy's default
        assert s["itd_median_ms"][b] == pytest.approx(q[1], abs=1e-9)
        assert s["itd_iqr_ms"][b] == pytest.approx(q[2] - q[0], abs=1e-9)
        q = np.quantile(ild, [0.25, 0.5, 0.75])
        half_bin = 40.0 / bands.ILD_FINE_BINS
        assert s["ild_median_db"][b] == pytest.approx(q[1], abs=half_bin)
        assert s["ild_iqr_db"][b] == pytest.approx(q[2] - q[0], abs=2 * half_bin)
        assert s["itd_hist"][b].sum() == s["ild_hist"][b].sum() == itd.size
        shown, _ = np.histogram(ild, m.statistics["ild_edges"])
        assert np.abs(s["ild_hist"][b] - shown).sum() <= 2  # a value on an edge may go either way


KEMAR = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"


@pytest.mark.skipif(not os.path.isfile(KEMAR), reason="libmysofa1's KEMAR set not installed")
def test_kemar_source_at_60_degrees_per_band():
    # Noise rendered through the measured head, 60 degrees to the left: in
    # every band with enough coherent values the source is on the left,
    # and the head shadow grows with frequency to some 20 dB, unclipped.
    from vannorel.heads.rendering import render
    from vannorel.heads.sofa import read_sofa

    source = np.random.default_rng(6).standard_normal(FS) * 0.1
    scene = render(source, FS, read_sofa(KEMAR), azimuth=60)
    left, right = (np.asarray(c, np.float32) for c in (scene.left, scene.right))
    m = bands.analyze_bands(left, right, FS, envelope="above")
    s = m.statistics
    found = np.isfinite(s["itd_median_ms"])
    assert found[m.cf < 1000].all() and found.sum() >= 25
    low = m.cf < 1000
    assert np.all((s["itd_median_ms"][low] > 0.5) & (s["itd_median_ms"][low] < 0.8))
    assert np.all(s["ild_median_db"][found] > 1)
    assert 15 < np.nanmax(s["ild_median_db"]) < 35 < m.params["maxild"] + 1e-3
    ild = s["ild_median_db"]
    assert np.nanmax(ild[m.cf < 500]) < 5 < np.nanmax(ild[m.cf > 4000])
