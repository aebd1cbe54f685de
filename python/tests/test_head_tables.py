"""A head's table: per-band ITD and ILD of every direction against the
responses' own band cues (scipy's gammatone and cross-correlation),
saving and loading, and recognising a table made otherwise."""

from __future__ import annotations

import hashlib
import math
import os

import numpy as np
import pytest
from scipy.signal import correlate, correlation_lags, gammatone, hilbert, lfilter

from vannorel import read_sofa
from vannorel.heads.head_tables import HeadBandTable, HeadTableError, make_head_table
from vannorel.heads.hrtf_cues import band_analysis

from sofa_files import KEMAR, kemar_subset, write_sofa

pytestmark = [pytest.mark.skipif(not os.path.isfile(KEMAR),
                                 reason="libmysofa1's KEMAR set not installed"),
              pytest.mark.skipif(band_analysis() is None, reason="no per-band analysis built")]

HEAD_FS = 44100
SECONDS = 0.4


@pytest.fixture(scope="module")
def kemar12(tmp_path_factory):
    path = tmp_path_factory.mktemp("head") / "kemar12.sofa"
    kemar_subset(path, step_deg=30)
    return path


@pytest.fixture(scope="module")
def tables(kemar12):
    return {fs: make_head_table(kemar12, fs=fs, seconds=SECONDS) for fs in (44100, 48000)}


def own_band_cues(hrirs, rows, cf):
    """Per direction and band, from the responses alone: ILD (energy
    ratio of the gammatone-filtered responses), ITD (lag of the largest
    cross-correlation within +-1 ms, > 0: the right ear lags) of the
    filtered responses and of their Hilbert envelopes; ms and dB."""
    max_lag = int(hrirs.fs / 1000)
    shape = (rows.size, cf.size)
    ild, itd, envelope_itd = np.empty(shape), np.empty(shape), np.empty(shape)
    for band, centre in enumerate(cf):
        b, a = gammatone(centre, "iir", fs=hrirs.fs)
        for row, index in enumerate(rows):
            left = lfilter(b, a, np.concatenate([hrirs.left[index], np.zeros(8192)]))
            right = lfilter(b, a, np.concatenate([hrirs.right[index], np.zeros(8192)]))
            ild[row, band] = 10 * np.log10(np.sum(left ** 2) / np.sum(right ** 2))
            lags = correlation_lags(right.size, left.size)
            near = np.abs(lags) <= max_lag
            for out, l, r in ((itd, left, right), (envelope_itd, np.abs(hilbert(left)),
                                                   np.abs(hilbert(right)))):
                out[row, band] = lags[near][np.argmax(correlate(r, l)[near])] * 1000 / hrirs.fs
    return ild, itd, envelope_itd


@pytest.mark.parametrize("fs", [44100, 48000])
def test_table_agrees_with_the_responses_own_band_cues(kemar12, tables, fs):
    table = tables[fs]
    hrirs = read_sofa(kemar12)
    assert table.fs == fs and table.params["resampled"] == (fs != HEAD_FS)
    assert np.array_equal(table.azimuth_deg, hrirs.azimuth[hrirs.horizontal()])
    ild, itd, envelope_itd = own_band_cues(hrirs, table.sofa_index, table.cf_hz)
    # Below 190 Hz the MIT responses hold 10 to 30 dB less energy than at
    # 1 kHz and the skirts of the two gammatone designs decide: not compared.
    measured = table.cf_hz >= 190
    assert np.abs(table.ild_db - ild)[:, measured].max() < 0.6
    # fine structure below 500 Hz: one cycle spans more than +-1 ms, so one
    # peak; whole samples at the table's rate and at the head's
    low = measured & (table.cf_hz < 500)
    fine = table.itd_ms[table.kind("fine_structure")]
    assert np.abs(fine - itd)[:, low].max() <= 1000 / fs + 1000 / HEAD_FS + 1e-9
    # envelopes from 2 kHz: a few samples, and the side of every lateral source
    high = table.cf_hz >= 2000
    envelope = table.itd_ms[table.kind("envelope")][:, high]
    assert np.median(np.abs(envelope - envelope_itd[:, high])) <= 3 * 1000 / HEAD_FS
    lateral = np.abs(np.sin(np.radians(table.azimuth_deg))) >= 0.5
    assert np.array_equal(np.sign(envelope[lateral]), np.sign(envelope_itd[lateral][:, high]))
    # the spreads over time: none negative, the fine ITD's within a sample or two
    for spread in (table.itd_iqr_ms, table.ild_iqr_db):
        assert np.all(np.isfinite(spread)) and spread.min() >= 0
    assert np.median(table.itd_iqr_ms[0]) <= 2 * 1000 / fs
    assert np.all((table.ic > 0) & (table.ic <= 1))


def test_saved_table_loads_back_whole(tables, tmp_path):
    table = tables[48000]
    table.save(tmp_path / "kemar.npz")
    loaded = HeadBandTable.load(tmp_path / "kemar.npz")
    for name in ("cf_hz", "azimuth_deg", "elevation_deg", "sofa_index", "itd_ms", "itd_iqr_ms",
                 "ild_db", "ild_iqr_db", "ic"):
        saved, back = getattr(table, name), getattr(loaded, name)
        assert back.dtype == saved.dtype and np.array_equal(back, saved), name
    assert (loaded.head_file, loaded.head_sha256, loaded.fs, loaded.itd_kinds) == (
        table.head_file, table.head_sha256, 48000, ("fine_structure", "envelope"))
    assert loaded.params == table.params
    # self-describing without this package: plain arrays and text
    with np.load(tmp_path / "kemar.npz", allow_pickle=False) as data:
        assert str(data["format"]) == "vannorel head table" and int(data["version"]) == 1
        assert "Positive ITD and ILD: source on the left" in str(data["description"])
        assert data["itd_ms"].shape == (2, 12, table.cf_hz.size)
        assert float(data["param_tau_ic_ms"]) == 10.0 and str(data["param_elevations"]) == (
            "horizontal")


def test_table_does_not_depend_on_the_thread_count(kemar12, tables):
    one = make_head_table(kemar12, fs=48000, seconds=SECONDS, jobs=1)
    for name in ("itd_ms", "itd_iqr_ms", "ild_db", "ild_iqr_db", "ic"):
        assert np.array_equal(getattr(one, name), getattr(tables[48000], name), equal_nan=True)


def test_table_recognises_another_head_or_parameter_set(kemar12, tables, tmp_path):
    table = tables[44100]
    assert table.head_sha256 == hashlib.sha256(kemar12.read_bytes()).hexdigest()
    assert table.mismatches(kemar12, seconds=SECONDS) == []
    assert table.mismatches(kemar12, fs=44100, seconds=SECONDS) == []
    other = tmp_path / "other.sofa"
    kemar_subset(other, step_deg=60)
    for fs, options, expected in (
        (None, {}, ["seconds: the table has 0.4, asked 0.5"]),
        (48000, dict(seconds=SECONDS), ["fs: the table has 44100, asked 48000"]),
        (None, dict(seconds=SECONDS, tau_ild_ms=20.0), ["tau_ild_ms: the table has 10.0"]),
        (None, dict(seconds=SECONDS, elevations="all"), ["elevations: the table has"]),
        (None, dict(seconds=SECONDS, ears="metadata"), ["ears: the table has 'responses'"]),
        (None, dict(seconds=SECONDS, bands_per_erb=2.0), ["bands_per_erb"]),
    ):
        found = table.mismatches(kemar12, fs=fs, **options)
        assert len(found) == len(expected) and all(
            f.startswith(e) for f, e in zip(found, expected)), found
    found = table.mismatches(other, seconds=SECONDS)
    assert len(found) == 1 and found[0].startswith(f"the head: the table was made from {kemar12}")


def test_table_of_every_elevation(tmp_path):
    path = tmp_path / "two-rings.sofa"
    kemar_subset(path, step_deg=90, elevations=(0, 30))
    table = make_head_table(path, elevations="all", seconds=0.2, low_hz=500, high_hz=2000)
    assert table.elevation_deg.tolist() == [0] * 4 + [30] * 4
    assert table.azimuth_deg.tolist() == [270, 0, 90, 180] * 2
    hrirs = read_sofa(path)
    assert np.array_equal(hrirs.elevation[table.sofa_index], table.elevation_deg)
    # the left is the left at either elevation
    left = table.azimuth_deg == 90
    assert np.all(table.ild_db[left] > 0) and np.all(table.itd_ms[0][left][:, :3] > 0.3)


BAD_TABLES = {
    "missing": (lambda p: None, "no such file"),
    "not a zip": (lambda p: p.write_bytes(b"not numpy"), "not a head table (.npz)"),
    "another npz": (lambda p: np.savez(p, cf=np.ones(3)), "not a head table (no 'vannorel"),
    "later version": (lambda p: np.savez(p, format=np.array("vannorel head table"),
                                         version=np.array(99)), "of version 99"),
    "incomplete": (lambda p: np.savez(p, format=np.array("vannorel head table"),
                                      version=np.array(1), cf_hz=np.ones(3)),
                   "an incomplete head table (no azimuth_deg"),
}


@pytest.mark.parametrize("case", sorted(BAD_TABLES))
def test_bad_table_files_are_refused_naming_them(tmp_path, case):
    make, message = BAD_TABLES[case]
    path = tmp_path / "table.npz"
    make(path)
    with pytest.raises(HeadTableError) as raised:
        HeadBandTable.load(path)
    assert str(raised.value).startswith(f"{path}: ") and message in str(raised.value)


@pytest.mark.parametrize("options, message", [
    (dict(elevations="some"), "elevations must be one of horizontal, all"),
    (dict(ears="labels"), "ears must be one of responses, metadata"),
    (dict(seconds=0.0), "seconds must be a finite positive number"),
    (dict(tau_ic_ms=math.nan), "tau_ic_ms must be a finite positive number"),
    (dict(fs=44100.5), "a positive whole number of Hz"),
    (dict(warmup_time_constants=-1.0), "warmup_time_constants must be 0 or more"),
    (dict(seconds=0.04), "end within the warm-up of 0.05 s"),
])
def test_table_options_are_checked(kemar12, options, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        make_head_table(kemar12, **options)


def test_table_errors_in_use(tables, tmp_path):
    with pytest.raises(HeadTableError, match="a head table is written as .npz"):
        tables[44100].save(tmp_path / "table.csv")
    with pytest.raises(KeyError, match="no ITD of kind 'onset'"):
        tables[44100].kind("onset")
    ir = np.zeros((1, 2, 8))
    ir[0, :, 0] = 1
    above = write_sofa(tmp_path / "above.sofa", ir, HEAD_FS, [[0, 30, 1]])
    with pytest.raises(ValueError, match="no direction at elevation 0"):
        make_head_table(above)
    assert not (tmp_path / "table.csv").exists()


def test_hrtf_command_writes_the_table(run_cli, tmp_path):
    path = tmp_path / "two-rings.sofa"
    kemar_subset(path, step_deg=90, elevations=(0, 30))
    done = run_cli("hrtf", path, "-o", tmp_path / "hrtf.csv", "--seconds", "0.2",
                   "--table", tmp_path / "table.npz", "--table-fs", "48000",
                   "--all-elevations")
    assert done.returncode == 0, done.stderr
    assert "head's table: 8 directions x 31 bands at 48000 Hz" in done.stdout
    loaded = HeadBandTable.load(tmp_path / "table.npz")
    made = make_head_table(path, fs=48000, elevations="all", seconds=0.2)
    assert loaded.mismatches(path, fs=48000, elevations="all", seconds=0.2) == []
    for name in ("itd_ms", "itd_iqr_ms", "ild_db", "ild_iqr_db", "ic", "cf_hz"):
        assert np.array_equal(getattr(loaded, name), getattr(made, name)), name
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hrtf.csv", "table.npz",
                                                          "two-rings.sofa"]


@pytest.mark.parametrize("arguments, message", [
    (["--table", "table.csv"], "table.csv: the head's table (--table) is written as .npz"),
    (["--table-fs", "48000"], "--table-fs and --all-elevations describe the head's table"),
    (["--all-elevations"], "give --table TABLE.npz"),
    (["--table", "table.npz", "--table-fs", "0"], "must be 1 or more"),
])
def test_hrtf_command_table_errors_write_nothing(run_cli, tmp_path, arguments, message):
    path = tmp_path / "kemar.sofa"
    kemar_subset(path, step_deg=90)
    done = run_cli("hrtf", path, "-o", "hrtf.csv", "--seconds", "0.2", *arguments, cwd=tmp_path)
    assert done.returncode != 0 and message in done.stderr, done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kemar.sofa"]
