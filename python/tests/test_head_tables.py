"""A head's table: per-band ITD and ILD of every direction against the
responses' own band cues (scipy's gammatone and cross-correlation),
saving and loading, and recognising a table made otherwise."""

from __future__ import annotations

import hashlib
import math
import os

import numpy as np
import pytest
from scipy.signal import correlate, correlation_lags, gammatone, hilbert, lfilter, resample_poly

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


#: The responses' own lags are refined by interpolating their correlation
#: this many times finer than the head's rate (1.4 us at 44.1 kHz).
FINER = 16


def peak_lag_ms(left, right, fs, max_lag):
    """The lag (ms, > 0: the right ear lags) of the largest cross-correlation
    within +-max_lag samples, the correlation interpolated band-limited
    (`resample_poly`) FINER times between samples."""
    lags = correlation_lags(right.size, left.size)
    pad = max_lag + 64  # beyond the interpolating filter's reach of +-max_lag
    near = np.abs(lags) <= pad
    finer = resample_poly(correlate(right, left)[near], FINER, 1)
    finer_lags = lags[near][0] + np.arange(finer.size) / FINER
    within = np.abs(finer_lags) <= max_lag
    return finer_lags[within][np.argmax(finer[within])] * 1000 / fs


def own_band_cues(hrirs, rows, cf):
    """Per direction and band, from the responses alone: ILD (energy
    ratio of the gammatone-filtered responses), ITD (lag of the largest
    cross-correlation within +-1 ms, between samples) of the filtered
    responses and of their Hilbert envelopes; ms and dB."""
    max_lag = int(hrirs.fs / 1000)
    shape = (rows.size, cf.size)
    ild, itd, envelope_itd = np.empty(shape), np.empty(shape), np.empty(shape)
    for band, centre in enumerate(cf):
        b, a = gammatone(centre, "iir", fs=hrirs.fs)
        for row, index in enumerate(rows):
            left = lfilter(b, a, np.concatenate([hrirs.left[index], np.zeros(8192)]))
            right = lfilter(b, a, np.concatenate([hrirs.right[index], np.zeros(8192)]))
            ild[row, band] = 10 * np.log10(np.sum(left ** 2) / np.sum(right ** 2))
            itd[row, band] = peak_lag_ms(left, right, hrirs.fs, max_lag)
            envelope_itd[row, band] = peak_lag_ms(np.abs(hilbert(left)), np.abs(hilbert(right)),
                                                  hrirs.fs, max_lag)
    return ild, itd, envelope_itd


@pytest.fixture(scope="module")
def own_cues(kemar12, tables):
    hrirs = read_sofa(kemar12)
    return hrirs, own_band_cues(hrirs, tables[44100].sofa_index, tables[44100].cf_hz)


@pytest.mark.parametrize("fs", [44100, 48000])
def test_table_agrees_with_the_responses_own_band_cues(tables, own_cues, fs):
    table = tables[fs]
    hrirs, (ild, itd, envelope_itd) = own_cues
    assert table.fs == fs and table.params["resampled"] == (fs != HEAD_FS)
    assert np.array_equal(table.azimuth_deg, hrirs.azimuth[hrirs.horizontal()])
    assert np.array_equal(table.cf_hz, tables[44100].cf_hz)
    # Below 190 Hz the MIT responses hold 10 to 30 dB less energy than at
    # 1 kHz and the skirts of the two gammatone designs decide: not compared.
    measured = table.cf_hz >= 190
    fine_bands = table.cf_hz < 1500  # the split: the envelope's cues from there up
    # The ILD of the band signal below the split; above it that of the Hilbert
    # envelopes, which follows the band's energy less closely at the deep
    # notches of the far ear (up to 0.9 dB at 1.7 kHz, 120 degrees off)
    assert np.abs(table.ild_db - ild)[:, measured & fine_bands].max() < 0.6
    assert np.abs(table.ild_db - ild)[:, ~fine_bands].max() < 1.0
    # the refined fine-structure ITD, up to whole periods where the band's
    # period is shorter than twice the head's largest ITD, within 15 us
    fine = table.itd_ms[table.kind("fine_structure")]
    circular = table.fine_circular.astype(bool)
    assert np.array_equal(circular, fine_bands & (1000 / table.cf_hz < 1.8))
    period = 1000 / table.cf_hz
    difference = fine - itd
    difference[:, circular] -= (period * np.round(difference / period))[:, circular]
    assert np.abs(difference)[:, measured & fine_bands].max() <= 0.015
    assert np.all(np.abs(fine[:, circular]) <= period[circular] / 2)
    assert np.isnan(fine[:, ~fine_bands]).all()
    # the envelope's ITD where the band has one (a period shorter than 1.8 ms);
    # from 2 kHz within 15 us in the median, and on the side of every lateral source
    envelope = table.itd_ms[table.kind("envelope")]
    assert np.array_equal(np.isfinite(envelope).all(axis=0), 1000 / table.cf_hz < 1.8)
    high = table.cf_hz >= 2000
    assert np.median(np.abs(envelope - envelope_itd)[:, high]) <= 0.015
    lateral = np.abs(np.sin(np.radians(table.azimuth_deg))) >= 0.5
    assert np.array_equal(np.sign(envelope[lateral][:, high]),
                          np.sign(envelope_itd[lateral][:, high]))
    # the spreads over time: none negative, the fine ITD's within a sample
    for spread in (table.itd_iqr_ms, table.ild_iqr_db):
        assert spread[np.isfinite(spread)].min() >= 0
    assert np.median(table.itd_iqr_ms[0][:, fine_bands]) <= 1000 / fs
    assert np.all((table.ic > 0) & (table.ic <= 1))


def test_saved_table_loads_back_whole(tables, tmp_path):
    table = tables[48000]
    table.save(tmp_path / "kemar.npz")
    loaded = HeadBandTable.load(tmp_path / "kemar.npz")
    for name in ("cf_hz", "azimuth_deg", "elevation_deg", "sofa_index", "itd_ms", "itd_iqr_ms",
                 "ild_db", "ild_iqr_db", "ic", "fine_circular"):
        saved, back = getattr(table, name), getattr(loaded, name)
        assert back.dtype == saved.dtype and np.array_equal(back, saved, equal_nan=True), name
    assert (loaded.head_file, loaded.head_sha256, loaded.fs, loaded.itd_kinds) == (
        table.head_file, table.head_sha256, 48000, ("fine_structure", "envelope"))
    assert loaded.params == table.params
    # self-describing without this package: plain arrays and text
    with np.load(tmp_path / "kemar.npz", allow_pickle=False) as data:
        assert str(data["format"]) == "vannorel head table" and int(data["version"]) == 2
        assert "Positive ITD and ILD: source on the left" in str(data["description"])
        assert data["itd_ms"].shape == (2, 12, table.cf_hz.size)
        assert float(data["param_tau_ic_ms"]) == 10.0 and str(data["param_elevations"]) == (
            "horizontal")
        assert str(data["param_envelope_itd"]) == "band envelope" and float(
            data["param_head_itd_ms"]) == 0.9 and data["fine_circular"].dtype == np.uint8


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
    # the whole-lag tables made before the band cues: remade, not misread
    "first version": (lambda p: np.savez(p, format=np.array("vannorel head table"),
                                         version=np.array(1), cf_hz=np.ones(3)),
                      "a head table of version 1; this package reads version 2: make it "
                      "again with hrtf --table"),
    "no version": (lambda p: np.savez(p, format=np.array("vannorel head table")),
                   "of version 0"),
    "incomplete": (lambda p: np.savez(p, format=np.array("vannorel head table"),
                                      version=np.array(2), cf_hz=np.ones(3)),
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
    (dict(hop_ms=0.0), "hop_ms must be a finite positive number"),
    (dict(head_itd_ms=-0.9), "head_itd_ms must be a finite positive number"),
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
    for name in ("itd_ms", "itd_iqr_ms", "ild_db", "ild_iqr_db", "ic", "cf_hz", "fine_circular"):
        assert np.array_equal(getattr(loaded, name), getattr(made, name), equal_nan=True), name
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
