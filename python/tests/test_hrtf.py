"""The cues of a head: the HRIRs' own values against hand-made
responses, the hrtf command's table against them, and the sign flag."""

from __future__ import annotations

import csv
import os
import subprocess
import sys

import numpy as np
import pytest

from vannorel import hrir_cues, read_sofa
from vannorel.heads.hrtf_cues import (center_frequencies, cross_correlation_lag, erb_hz,
                                      gammatone_power)
from vannorel.heads.response_cues import nearest_peak
from vannorel.heads.hrtf_cues import band_analysis
from vannorel.plots.head_pictures import HEAD_PICTURE_SIZE, MAP_ROW_HEIGHT

from sofa_files import KEMAR, kemar_subset, write_sofa
from test_cli import png_size

FS = 44100


@pytest.mark.parametrize("delay, gain", [(0, 1.0), (7, 0.5), (-12, 0.25), (30, 2.0),
                                         (-44, 1.0)])
def test_own_cues_of_a_delayed_scaled_impulse(tmp_path, delay, gain):
    # left: a short smooth pulse at tap 60; right: the same pulse `delay`
    # taps later, times `gain`; ITD = delay / fs (> 0: right lags),
    # ILD = -20 log10(gain) in every band (> 0: left louder)
    pulse = np.hanning(5)
    ir = np.zeros((1, 2, 160))
    ir[0, 0, 60:65] = pulse
    ir[0, 1, 60 + delay:65 + delay] = gain * pulse
    own = hrir_cues(read_sofa(write_sofa(tmp_path / "set.sofa", ir, FS, [[0, 0, 1]])))
    itd = delay * 1000.0 / FS
    for value in (own.itd_xcorr_ms, own.itd_xcorr_low_ms, own.itd_onset_ms):
        assert value[0] == pytest.approx(itd, abs=1e-12)
    ild = -20 * np.log10(gain)
    assert own.ild_db[0] == pytest.approx(ild, abs=1e-9)
    assert np.allclose(own.band_ild_db[0], ild, atol=1e-9)
    low = own.cf < 1000  # one lag, not an ambiguous cycle, in the low bands
    assert np.allclose(own.band_itd_ms[0, low], itd, atol=1e-12)


@pytest.mark.parametrize("values, target, index", [
    ([0, 1, 0, 2, 0, 3], 0, 1),     # the peak nearest, not the largest
    ([0, 1, 0, 2, 0, 3], 4, 3),     # the first of two as near
    ([0, 1, 0, 2, 0, 3], 5, 5),     # the largest at an end counts
    ([3, 2, 1, 2, 1, 0], 5, 3),     # the peak inside nearer than the largest at an end
    ([3, 2, 1, 0, 1, 2], 5, 0),     # an end rising beyond the row is no peak unless largest
    ([1, 1, 2, 2, 1, 1], 5, 3),     # a flat top: its last point, and
    ([1, 1, 2, 2, 1, 1], 0, 2),     # the largest (its first) where that is nearer
    ([1, 1, 1, 1], 3, 0),           # constant: the largest (the first)
    ([5], 0, 0),
])
def test_nearest_peak(values, target, index):
    assert nearest_peak(np.array(values, dtype=float), target) == index
    # rows side by side, each with its own target
    rows = np.stack([np.array(values, dtype=float)] * 2)
    assert np.array_equal(nearest_peak(rows, np.array([target, target])), [index, index])


def test_own_band_itds_are_the_heads_not_a_period_off(tmp_path):
    # A band's correlation peaks once per period; from 1.5 kHz up (periods of
    # 0.67 ms and less) a head's band ITDs lie within 0.1 ms of its broadband
    # ITD (KEMAR: 0.09 ms at most), while the largest peak within +-1 ms lies a
    # period off at +90 degrees and 3.9 kHz (0.975 against 0.726 ms).
    if not os.path.isfile(KEMAR):
        pytest.skip("libmysofa1's KEMAR set not installed")
    kemar_subset(tmp_path / "kemar12.sofa", step_deg=30)
    hrirs = read_sofa(tmp_path / "kemar12.sofa")
    own = hrir_cues(hrirs)
    high = own.cf >= 1500
    assert np.abs(own.band_itd_ms - own.itd_xcorr_ms[:, None])[:, high].max() < 0.1
    left = int(np.flatnonzero(hrirs.azimuth == 90)[0])
    band = int(np.argmin(np.abs(own.cf - 3856)))
    n_fft = 1 << int(np.ceil(np.log2(2 * hrirs.taps + 2 * 44 + 1)))
    weight = gammatone_power(np.fft.rfftfreq(n_fft, 1 / FS), own.cf[band])
    largest = cross_correlation_lag(hrirs.left[left:left + 1], hrirs.right[left:left + 1], 44,
                                    weight, n_fft)[0] * 1000 / FS
    assert largest - own.itd_xcorr_ms[left] > 0.2
    assert abs(own.band_itd_ms[left, band] - own.itd_xcorr_ms[left]) < 0.05


def test_band_centres_and_gammatone_response():
    cf = center_frequencies()
    assert cf[0] == pytest.approx(80.0) and cf[-1] <= 8000 and cf.size == 31
    # neighbours one ERB apart: cf[k+1] - cf[k] is the ERB at their midpoint in ERB number
    assert erb_hz(1000.0) == pytest.approx(132.639)  # Glasberg and Moore at 1 kHz
    assert np.allclose(np.diff(21.4 * np.log10(1 + 0.00437 * cf)), 1.0)
    b = 1.019 * erb_hz(2000.0)
    values = gammatone_power(np.array([2000.0, 2000.0 + b, 2000.0 - b]), 2000.0)
    assert np.allclose(10 * np.log10(values), [0.0, -12.0412, -12.0412], atol=1e-4)


@pytest.fixture(scope="module")
def kemar_tables(tmp_path_factory, program):
    """The hrtf command on 12 KEMAR directions: plain, flipped, clipped."""
    if not os.path.isfile(KEMAR):
        pytest.skip("libmysofa1's KEMAR set not installed")
    from conftest import PACKAGE_ROOT

    folder = tmp_path_factory.mktemp("hrtf")
    kemar_subset(folder / "kemar12.sofa", step_deg=30)
    # the ears' responses exchanged under the same ReceiverPosition
    kemar_subset(folder / "swapped.sofa", step_deg=30, swap_responses=True)
    results = {}
    for name, sofa, extra in (("plain", "kemar12.sofa", []),
                              ("flipped", "kemar12.sofa", ["--flip-sign"]),
                              ("clipped", "kemar12.sofa", ["--max-ild-db", "10"]),
                              ("swapped", "swapped.sofa", [])):
        done = subprocess.run(
            [sys.executable, "-m", "vannorel", "hrtf", folder / sofa,
             "-o", folder / f"{name}.csv", "--plot", folder / f"{name}.png",
             "--seconds", "0.4", *extra],
            env=dict(os.environ, PYTHONPATH=os.fspath(PACKAGE_ROOT),
                     VANNOREL_PROGRAM=os.fspath(program)),
            capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        with open(folder / f"{name}.csv", newline="") as table:
            reader = csv.reader(table)
            header = next(reader)
            rows = [list(map(float, row)) for row in reader]
        results[name] = dict(columns=dict(zip(header, np.array(rows).T)), header=header,
                             stdout=done.stdout, stderr=done.stderr,
                             picture=folder / f"{name}.png",
                             bands=any(n.startswith("ild_db_") for n in header))
    return results


def test_hrtf_table_equals_the_hrirs_own_cues(kemar_tables):
    table = kemar_tables["plain"]
    c = table["columns"]
    assert sorted(c["azimuth_deg"]) == list(range(0, 360, 30))
    assert not c["elevation_deg"].any()
    sample_ms = 1000.0 / FS
    assert np.all(np.abs(c["itd_ms"] - c["hrir_itd_xcorr_ms"]) <= sample_ms * 1.0001)
    assert not c["ild_clipped"].any()
    assert np.all(np.abs(c["ild_db"] - c["hrir_ild_db"]) < 0.3)
    # the head's shape: a source at +90 is on the left, at 270 on the right
    left, right = (np.flatnonzero(c["azimuth_deg"] == a)[0] for a in (90, 270))
    assert c["itd_ms"][left] > 0.6 and c["ild_db"][left] > 8
    assert c["itd_ms"][right] < -0.6 and c["ild_db"][right] < -8
    for name in ("hrir_itd_xcorr_below_1500hz_ms", "hrir_itd_onset_ms"):
        assert c[name][left] > 0.5 and c[name][right] < -0.5
    # per band: shadowing grows with frequency on the far side
    bands = [n for n in table["header"] if n.startswith("hrir_ild_db_")]
    assert len(bands) == 31
    assert c[bands[0]][left] < 3 < 15 < c[bands[-1]][left]
    assert png_size(table["picture"]) == picture_size(table)
    assert "positive ITD and ILD: source on the left" in table["stdout"]


def picture_size(table) -> tuple:
    """One row of band maps more when the program's per-band cues are in."""
    return HEAD_PICTURE_SIZE[0], HEAD_PICTURE_SIZE[1] + MAP_ROW_HEIGHT * table["bands"]


@pytest.mark.skipif(band_analysis() is None, reason="no per-band analysis built")
def test_hrtf_per_band_cues_equal_the_hrirs_own(kemar_tables):
    table = kemar_tables["plain"]
    c = table["columns"]
    found = sorted(n for n in table["header"] if n.startswith("ild_db_"))
    assert found and all("hrir_" + n in c for n in found)
    for name in found:  # the same bands; the band energies of two gammatone designs
        assert np.all(np.abs(c[name] - c["hrir_" + name]) < 0.6), name
    low = [n for n in table["header"] if n.startswith("itd_ms_") and int(n[7:-2]) < 1000]
    for name in low:  # below 1 kHz one lag, no ambiguous cycle
        assert np.all(np.abs(c[name] - c["hrir_" + name]) <= 1000.0 / FS * 1.0001), name


def test_hrtf_marks_clipped_ilds_and_compares_the_rest(kemar_tables):
    c = kemar_tables["clipped"]["columns"]
    clipped = c["ild_clipped"] == 1
    assert 4 <= clipped.sum() <= 8  # 60 to 120 degrees on either side
    assert np.array_equal(clipped, np.abs(c["hrir_ild_db"]) > 10.3)
    assert np.all(np.abs(c["ild_db"][clipped]) == np.float32(10))
    assert np.all(np.abs(c["ild_db"] - c["hrir_ild_db"])[~clipped] < 0.3)


def test_flip_sign_negates_every_itd_and_ild_and_nothing_else(kemar_tables):
    plain, flipped = kemar_tables["plain"], kemar_tables["flipped"]
    assert plain["header"] == flipped["header"]
    signed = [n for n in plain["header"] if "itd" in n or n.startswith(("ild_db", "hrir_ild"))]
    assert len(signed) == 2 + 3 + 1 + 2 * 31 * (2 if plain["bands"] else 1)
    for name in plain["header"]:
        a, b = plain["columns"][name], flipped["columns"][name]
        if name in signed:
            assert np.array_equal(b, -a), name
        else:
            assert np.array_equal(b, a), name
    assert "positive ITD and ILD: source on the right" in flipped["stdout"]
    assert png_size(flipped["picture"]) == picture_size(flipped)
    assert flipped["picture"].read_bytes() != plain["picture"].read_bytes()


def test_hrtf_follows_the_responses_where_the_ears_are_listed_wrongly(kemar_tables):
    plain, swapped = kemar_tables["plain"], kemar_tables["swapped"]
    assert plain["stderr"] == ""
    warning, = swapped["stderr"].splitlines()
    assert warning.startswith("vannorel: warning: ") and "swapped.sofa: ReceiverPosition" in warning
    assert "the responses are followed" in warning
    # the same head, the same cues
    assert plain["header"] == swapped["header"]
    for name in plain["header"]:
        assert np.array_equal(plain["columns"][name], swapped["columns"][name]), name


def test_hrtf_command_errors_write_nothing(run_cli, tmp_path):
    ir = np.zeros((2, 2, 8))
    ir[:, :, 0] = 1
    above = write_sofa(tmp_path / "above.sofa", ir, FS, [[0, 30, 1], [90, 45, 1]])
    odd = write_sofa(tmp_path / "odd.sofa", ir, 44100.5)
    (tmp_path / "table.csv").write_text("earlier table")
    for sofa, arguments, message in (
        (above, [], "above.sofa: no direction at elevation 0"),
        (odd, [], "odd.sofa: the rate 44100.5 Hz is not a whole number"),
        (tmp_path / "none.sofa", [], "none.sofa: no such file"),
        (above, ["--plot", tmp_path / "no" / "p.png"], "does not exist"),
        (above, ["--seconds", "0"], "must be positive"),
    ):
        done = run_cli("hrtf", sofa, "-o", tmp_path / "table.csv", *arguments)
        assert done.returncode != 0 and message in done.stderr, done.stderr
        assert "Traceback" not in done.stderr
    assert (tmp_path / "table.csv").read_text() == "earlier table"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["above.sofa", "odd.sofa", "table.csv"]


@pytest.mark.skipif(not os.path.isfile(KEMAR), reason="libmysofa1's KEMAR set not installed")
def test_head_demo_turns_a_source_around_kemar(run_cli, tmp_path):
    done = run_cli("head-demo", tmp_path / "demo", "--seconds", "2")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    rows = {}
    for line in lines:
        words = line.split()
        if len(words) == 6 and words[1].lstrip("+-").isdigit():
            rows[int(words[1])] = [float(w.strip("()")) for w in words[2:]]
    # found next to the HRIRs' own, every 30 degrees of the turn
    assert {90, 0, -90, 180} <= set(rows)
    for found_itd, own_itd, found_ild, own_ild in rows.values():
        assert abs(found_itd - own_itd) < 0.05 and abs(found_ild - own_ild) < 1.5
    assert rows[90][1] > 0.6 and rows[-90][1] < -0.6
    for name in ("turn.png", "hrtf.png"):
        assert png_size(tmp_path / "demo" / name)[0] >= 1200
    assert sorted(p.name for p in (tmp_path / "demo").iterdir()) == [
        "hrtf.csv", "hrtf.png", "turn.png", "turn.wav"]


def test_a_table_without_the_extension_says_how_to_get_it(tmp_path, program, monkeypatch):
    if not os.path.isfile(KEMAR):
        pytest.skip("libmysofa1's KEMAR set not installed")
    from vannorel.heads import hrtf_cues

    kemar_subset(tmp_path / "kemar4.sofa", step_deg=90)
    monkeypatch.setattr(hrtf_cues, "band_analysis", lambda: None)
    table = hrtf_cues.head_table(read_sofa(tmp_path / "kemar4.sofa"), seconds=0.1,
                                 program=program)
    assert table.band_cf is None
    (note,) = table.notes
    assert "apt-get install pybind11-dev python3-pybind11 python3-dev" in note
    assert "cmake --build --preset release" in note
