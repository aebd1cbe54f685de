"""Absurd options are refused before any work, the same way on the
command line and in the functions: one line naming the option, status 1,
no file written."""

from __future__ import annotations

import os

import numpy as np
import pytest
import soundfile

import vannorel
from vannorel.analysis._band_limits import band_count
from vannorel.bands import center_frequencies

from conftest import delayed, noise

FS = 8000
KEMAR = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"


@pytest.fixture
def scene(tmp_path):
    left = noise(FS // 4)
    soundfile.write(tmp_path / "r.wav", np.stack([left, delayed(left, 2)], axis=1), FS,
                    subtype="FLOAT")
    return tmp_path


@pytest.mark.parametrize("arguments, message", [
    (["bands", "--max-ild-db", "-5"], "argument --max-ild-db: must be more than 0, not -5"),
    (["bands", "--max-ild-db", "0"], "argument --max-ild-db: must be more than 0, not 0"),
    (["bands", "--max-ild-db", "nan"], "argument --max-ild-db: must be a finite number"),
    (["bands", "--max-ild-db", "1e39"], "argument --max-ild-db: must be at most 3.40282e+38"),
    (["bands", "--tau-ic-ms", "inf"], "argument --tau-ic-ms: must be a finite number, not inf"),
    (["bands", "--ic-threshold", "nan"], "argument --ic-threshold: must be a finite number"),
    (["bands", "--ic-threshold", "2"], "argument --ic-threshold: must be below 1, not 2"),
    (["bands", "--ic-threshold", "-1.5"], "argument --ic-threshold: must be -1 or more"),
    (["bands", "--envelope-above-hz", "nan"], "argument --envelope-above-hz: must be a finite"),
    (["bands", "--hop-ms", "inf"], "argument --hop-ms: must be a finite number, not inf"),
    (["bands", "--hop-ms", "-1"], "argument --hop-ms: must be 0 or more, not -1"),
    (["bands", "--low-hz", "0"], "argument --low-hz: must be more than 0"),
    (["bands", "--tau-cycles", "0"], "argument --tau-cycles: must be more than 0"),
    (["bands", "--min-coherent-ms", "inf"], "argument --min-coherent-ms: must be a finite"),
    (["bands", "--jobs", str(2**40)], "argument --jobs: must be from 1 to 4096"),
    (["bands", "--jobs", "x"], "argument --jobs: not a whole number: 'x'"),
    (["bands", "--bands-per-erb", "1e6"],
     "30508153 bands from 80 to 8000 Hz at 1e+06 per ERB are too many: at most 611 fit"),
    (["analyze", "--hop", "1e300"], "argument --hop: must be at most 1e+11, not 1e300"),
    (["analyze", "--hop", "0"], "argument --hop: must be more than 0"),
    (["analyze", "--ic-threshold", "1"], "argument --ic-threshold: must be below 1, not 1"),
    (["analyze", "--min-coherent-ms", "nan"], "argument --min-coherent-ms: must be a finite"),
    (["batch", "--bands", "--hop-ms", "nan", "-o", "s.csv"], "argument --hop-ms: must be a"),
])
def test_absurd_options_are_refused_on_the_command_line(run_cli, scene, arguments, message):
    command, *options = arguments
    done = run_cli(command, "r.wav", *options, cwd=scene)
    assert done.returncode == 1 and done.stdout == ""
    [line] = done.stderr.splitlines()
    assert line.startswith("vannorel: error: ") and message in line, line
    assert sorted(os.listdir(scene)) == ["r.wav"]


@pytest.mark.parametrize("trajectory", ["0:90,1:nan", "nan:0,1:90", "0:90,inf:0", "0:inf"])
def test_a_trajectory_with_nan_or_infinity_is_refused(run_cli, tmp_path, trajectory):
    if not os.path.isfile(KEMAR):
        pytest.skip("Debian's KEMAR set (libmysofa1) is not installed")
    done = run_cli("render", KEMAR, "--trajectory", trajectory, "--noise", "0.1",
                   "-o", "t.wav", cwd=tmp_path)
    assert done.returncode == 1
    assert "argument --trajectory: the times and azimuths must be finite" in done.stderr
    assert not os.listdir(tmp_path)


NAN = float("nan")


@pytest.mark.parametrize("options, message", [
    (dict(max_ild_db=-3), "max_ild_db must be more than 0, not -3"),
    (dict(max_ild_db=NAN), "max_ild_db must be a finite number, not nan"),
    (dict(max_itd_ms=float("inf")), "max_itd_ms must be a finite number"),
    (dict(tau_ild_ms=-1), "tau_ild_ms must be 0 or more"),
    (dict(tau_ic_ms=float("inf")), "tau_ic_ms must be a finite number"),
    (dict(hop=1e300), r"hop must be at most 1e\+11"),
    (dict(hop=NAN), "hop must be a finite number"),
])
def test_absurd_options_are_refused_by_analyze(options, message):
    x = noise(400)
    with pytest.raises(ValueError, match=message):
        vannorel.analyze(x, delayed(x, 1), FS, engine="auto", **options)


@pytest.mark.parametrize("options, message", [
    (dict(ic_threshold=NAN), "ic_threshold must be a finite number, not nan"),
    (dict(ic_threshold=2), "ic_threshold must be below 1"),
    (dict(max_ild_db=-3), "max_ild_db must be more than 0"),
    (dict(envelope="above", envelope_cutoff_hz=0), "envelope_cutoff_hz must be more than 0"),
    (dict(envelope="above", envelope_cutoff_hz=4000),
     r"envelope_cutoff_hz must lie below half the sampling frequency \(4000 Hz\)"),
    (dict(envelope_above_hz=NAN), "envelope_above_hz must be a finite number"),
    (dict(hop_ms=float("inf")), "hop_ms must be a finite number"),
    (dict(bands_per_erb=1e6), "21813490 bands from 80 to 3000 Hz at 1e"),
    (dict(jobs=2**40), "jobs must be from 1 to 4096"),
    (dict(jobs=1.5), "jobs must be a whole number"),
    (dict(min_coherent_ms=float("inf")), "min_coherent_ms must be a finite number"),
    (dict(warmup_time_constants=NAN), "warmup_time_constants must be a finite number"),
])
def test_absurd_options_are_refused_by_analyze_bands(core, options, message):
    x = noise(2000)
    with pytest.raises(ValueError, match=message):
        vannorel.analyze_bands(x, x, FS, high_hz=3000, **options)


@pytest.mark.parametrize("options", [
    dict(max_ild_db=-3), dict(tau_itd_ms=NAN), dict(max_itd_ms=-1)])
def test_a_stream_refuses_what_analyze_refuses(core, options):
    with pytest.raises(ValueError, match=next(iter(options))):
        vannorel.CueStream(FS, **options)


@pytest.mark.parametrize("low, high, per_erb", [
    (80.0, 8000.0, 1.0), (80.0, 8000.0, 20.0), (100.0, 100.0, 3.0), (50.0, 20000.0, 7.5)])
def test_the_band_count_is_that_of_the_filterbank(core, low, high, per_erb):
    assert band_count(low, high, per_erb) == center_frequencies(low, high, per_erb).size


def test_bands_whose_storage_exceeds_the_memory_are_refused_before_any_is_made(
        core, monkeypatch):
    from vannorel import bands
    from vannorel.analysis import _band_run as band_run

    storage = bands.band_storage_bytes(band_count(80, 3000, 20), 8)
    monkeypatch.setattr(band_run, "_available_memory", lambda: storage - 1)
    made = []
    monkeypatch.setattr(core, "BandAnalysis", lambda *a, **k: made.append(a))
    with pytest.raises(ValueError, match=r"^437 bands with a lag range of 8 samples need"):
        vannorel.analyze_bands(noise(100), noise(100), FS, high_hz=3000, bands_per_erb=20)
    assert not made
