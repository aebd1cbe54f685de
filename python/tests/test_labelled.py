"""Labelled results: cues and per-band maps as xarray Datasets and pandas
tables, netCDF files (.nc) from analyze and bands read back here and in
Octave, short reprs, and one stereo array in place of two channels."""

from __future__ import annotations

import errno
import math
import shutil
import subprocess

import numpy as np
import pytest
import soundfile

import vannorel
from vannorel import BandCues, CueStream, Cues, analyze, analyze_bands, load_cues

from conftest import delayed, noise

xr = pytest.importorskip("xarray")

FS = 16000
DELAY = 2  # samples the right channel lags: ITD +0.125 ms at 16 kHz
ITD_MS = 1000.0 * DELAY / FS


@pytest.fixture(scope="module")
def scene():
    left = noise(FS // 2, seed=3)
    return left, delayed(left, DELAY)


@pytest.fixture(scope="module")
def maps(scene):
    return analyze_bands(*scene, FS, high_hz=4000, hop_ms=5, jobs=2)


def test_cues_as_a_dataset_carry_the_time_axis_units_and_every_parameter(scene):
    cues = analyze(*scene, FS, hop_ms=1, tau_ic_ms=5)
    ds = cues.to_xarray()
    hop, maxitds = 16, 16  # 1 ms and 1 ms at 16 kHz
    assert ds.sizes == {"time": len(cues)}
    assert np.array_equal(ds["time"].values, (np.arange(len(cues)) * hop + maxitds) / FS)
    assert ds["time"].attrs["units"] == "s"
    assert {name: ds[name].attrs["units"] for name in ("ild", "itd", "ic", "power")} == {
        "ild": "dB", "itd": "ms", "ic": "1", "power": "squared sample units"}
    for name in ("ild", "itd", "ic", "power"):
        assert ds[name].values.tobytes() == getattr(cues, name).tobytes(), name
    expected = {"fs": FS, "maxitds": maxitds, "hop": hop, "offset": 0,
                "a": np.float32(-math.expm1(-1 / (0.005 * FS))),
                "a1": np.float32(-math.expm1(-1 / (0.010 * FS))), "maxild": 40.0,
                "max_itd_ms": 1.0, "hop_ms": 1.0}
    for key, value in expected.items():
        assert ds.attrs[key] == value, key
    assert ds.attrs["tau_ic_ms"] == pytest.approx(5.0, rel=1e-6)
    # the delay, read from the labelled series past the warm-up
    assert float(ds["itd"].sel(time=slice(0.1, None)).median()) == pytest.approx(ITD_MS)


def test_band_maps_as_a_dataset_and_their_statistics_as_a_table(maps):
    ds = maps.to_xarray()
    assert ds["itd"].dims == ("band", "time") and ds["cf"].dims == ("band",)
    assert np.array_equal(ds["cf"].values, maps.cf) and ds["cf"].attrs["units"] == "Hz"
    assert np.array_equal(ds["time"].values, (np.arange(maps.time.size) * 80 + 16) / FS)
    assert ds["itd"].values.tobytes() == maps.itd.tobytes()
    assert ds.attrs["ic_threshold"] == 0.98 and ds.attrs["hop"] == 80
    assert np.array_equal(ds.attrs["tau_ic_ms"], np.full(maps.cf.size, 10.0))
    # the band cues' ITD bins: 32 per lag over -(D + 1)..D + 1 lags, D = 16
    assert ds["itd_hist"].dims == ("band", "itd_bin") and ds["itd_values"].size == 2 * 32 * 17 + 1
    table = maps.to_dataframe()
    assert list(table.index) == list(maps.cf) and table.index.name == "cf_hz"
    # a pure delay: every band coherent, every band's median the delay
    assert (table["coherent"] == table["values"]).all()
    assert np.allclose(table["itd_median_ms"], ITD_MS, atol=1e-6)
    assert np.allclose(table["coherent_fraction"], 1.0)


def test_statistics_table_of_one_series(scene):
    stats = vannorel.cue_statistics(analyze(*scene, FS))
    table = stats.to_dataframe()
    assert table.shape[0] == 1 and table.attrs["selection"] == "IC > 0.6"
    assert table["itd_median_ms"][0] == pytest.approx(ITD_MS)
    assert table["frames"][0] == FS // 2 - 2 * 16


def test_analyze_and_bands_write_netcdf_that_reads_back_as_the_npz(run_cli, tmp_path, scene):
    soundfile.write(tmp_path / "scene.wav", np.stack(scene, axis=1), FS, subtype="FLOAT")
    for command, extra in (("analyze", ["--hop-ms", "2"]), ("bands", ["--high-hz", "3000"])):
        for suffix in (".npz", ".nc"):
            done = run_cli(command, "scene.wav", "-o", f"{command}{suffix}", *extra,
                           cwd=tmp_path)
            assert done.returncode == 0, done.stderr
    npz, nc = load_cues(tmp_path / "analyze.npz"), load_cues(tmp_path / "analyze.nc")
    assert repr(nc) == repr(npz)
    for name in ("ild", "itd", "ic", "power"):
        assert getattr(nc, name).tobytes() == getattr(npz, name).tobytes(), name
    assert np.array_equal(nc.time, npz.time)
    a, b = BandCues.load(tmp_path / "bands.npz"), BandCues.load(tmp_path / "bands.nc")
    for name in ("cf", "time", "ild", "itd", "ic", "power"):
        assert getattr(b, name).tobytes() == getattr(a, name).tobytes(), name
    for key in a.statistics:
        assert np.array_equal(a.statistics[key], b.statistics[key], equal_nan=True), key
    assert repr(a) == repr(b)
    # a reader that knows nothing of the package: time in seconds, not timedeltas
    with xr.open_dataset(tmp_path / "analyze.nc") as opened:
        assert opened["time"].dtype == np.float64 and opened.attrs["fs"] == FS
    drawn = run_cli("plot", "bands.nc", "-o", "bands.png", cwd=tmp_path)
    assert drawn.returncode == 0, drawn.stderr
    assert (tmp_path / "bands.png").read_bytes()[:4] == b"\x89PNG"


def test_a_failed_netcdf_write_names_the_file_and_keeps_the_old_one(tmp_path, monkeypatch,
                                                                    scene):
    cues = analyze(*scene, FS, hop_ms=10)
    target = tmp_path / "cues.nc"
    target.write_bytes(b"earlier result")

    def full_disk(self, path, **options):
        with open(path, "wb") as partial:
            partial.write(b"half")
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(xr.Dataset, "to_netcdf", full_disk)
    with pytest.raises(OSError, match=r"cues.nc: cannot write: No space left on device "
                                      r"\(the disk holding .* is full\)"):
        vannorel.save_cues(target, cues)
    assert target.read_bytes() == b"earlier result"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cues.nc"]


@pytest.mark.parametrize("content, reader, message", [
    (None, load_cues, "gone.nc: no such file"),
    (b"not a netCDF file", load_cues, "gone.nc: not a netCDF file"),
    ("maps", load_cues, "gone.nc: holds per-band maps, not broadband cues: read it with "
                        "BandCues.load"),
    ("cues", BandCues.load, "gone.nc: holds broadband cues, not per-band maps: read it "
                            "with load_cues"),
])
def test_netcdf_files_that_are_not_what_the_reader_expects(tmp_path, maps, scene, content,
                                                           reader, message):
    path = tmp_path / "gone.nc"
    if content == "maps":
        maps.save(path)
    elif content == "cues":
        vannorel.save_cues(path, analyze(*scene, FS, hop_ms=10))
    elif content is not None:
        path.write_bytes(content)
    with pytest.raises(vannorel.FormatError) as raised:
        reader(path)
    assert str(raised.value).startswith(str(tmp_path / message)), str(raised.value)


def test_reprs_are_short_and_say_what_a_result_holds(scene):
    ten_minutes = 60000  # hops of 10 ms
    big = BandCues(cf=vannorel.center_frequencies(), time=np.arange(ten_minutes) / 100.0,
                   ild=np.zeros((31, ten_minutes), np.float32),
                   itd=np.zeros((31, ten_minutes), np.float32),
                   ic=np.zeros((31, ten_minutes), np.float32),
                   power=np.zeros((31, ten_minutes), np.float32), fs=48000,
                   params=dict(hop_ms=np.float64(10.0), samples=np.int64(48000 * 600),
                               maxitds=np.int64(48), maxild=np.float32(40),
                               ic_threshold=np.float64(0.98)))
    assert repr(big) == ("BandCues(31 bands 80-7562 Hz, 60,000 hops of 10 ms, 600 s at 48000 "
                         "Hz; maxitds 48, max ILD 40 dB, IC > 0.98)")
    cues = analyze(*scene, FS, hop_ms=10)
    assert repr(cues) == ("Cues(50 values, 0.5 s at 16000 Hz, hop 160 (10 ms), maxitds=16, "
                          "maxild=40, a=0.00623051, a1=0.00623051, a2=0.00623051)")
    assert repr(Cues(ild=[1.0], itd=[0.0], ic=[1.0], power=[1.0])) == "Cues(1 value)"
    stream = CueStream(FS)
    stream.push(*scene)
    assert repr(stream).startswith("CueStream(16000 Hz, maxitds=16, maxild=40, a=0.00623051")
    assert "8,000 samples pushed, 7,968 values out, open" in repr(stream)
    stats = repr(vannorel.cue_statistics(cues))
    assert stats.startswith("CueStatistics(50 values") and "ITD median +0.125 ms" in stats
    assert max(map(len, (repr(big), repr(cues), repr(stream), stats))) < 200


@pytest.mark.parametrize("function", [analyze, analyze_bands], ids=["analyze", "bands"])
def test_one_stereo_array_in_either_orientation_gives_the_two_channels_cues(scene, function):
    left, right = scene
    options = dict(hop_ms=10) if function is analyze else dict(high_hz=2000, jobs=1)
    expected = function(left, right, FS, **options)
    for stereo in (np.stack([left, right], axis=1), np.stack([left, right])):
        for got in (function(stereo, None, FS, **options), function(stereo, fs=FS, **options)):
            assert got.itd.tobytes() == expected.itd.tobytes()
            assert got.ild.tobytes() == expected.ild.tobytes()


@pytest.mark.parametrize("shape, message", [
    ((2, 2), r"a \(2, 2\) array may hold two frames of two channels or two channels of two "
             r"frames: give left and right as two arrays"),
    ((100, 3), r"without right, left must be one array of shape \(frames, 2\) or "
               r"\(2, frames\), not of shape \(100, 3\)"),
    ((100,), r"not of shape \(100,\)"),
    ((2, 50, 2), r"not of shape \(2, 50, 2\)"),
])
@pytest.mark.parametrize("function", [analyze, analyze_bands], ids=["analyze", "bands"])
def test_stereo_arrays_that_cannot_be_told_apart_are_refused(function, shape, message):
    with pytest.raises(ValueError, match=message):
        function(np.zeros(shape, np.float32), None, FS)


@pytest.mark.parametrize("function", [analyze, analyze_bands], ids=["analyze", "bands"])
def test_the_sampling_frequency_is_required(scene, function):
    with pytest.raises(TypeError, match="needs the sampling frequency fs"):
        function(np.stack(scene, axis=1))


def _octave_netcdf() -> bool:
    if shutil.which("octave-cli") is None:
        return False
    done = subprocess.run(["octave-cli", "--no-gui", "--quiet", "--eval", "pkg load netcdf"],
                          capture_output=True, timeout=120)
    return done.returncode == 0


@pytest.mark.skipif(not _octave_netcdf(), reason="no octave-cli with octave-netcdf")
def test_octave_reads_the_netcdf_files_as_the_npz_holds_them(run_cli, tmp_path, scene):
    soundfile.write(tmp_path / "scene.wav", np.stack(scene, axis=1), FS, subtype="FLOAT")
    for arguments in (["analyze", "scene.wav", "-o", "cues.nc", "--hop-ms", "1"],
                      ["analyze", "scene.wav", "-o", "cues.npz", "--hop-ms", "1"],
                      ["bands", "scene.wav", "-o", "maps.nc", "--high-hz", "3000"],
                      ["bands", "scene.wav", "-o", "maps.npz", "--high-hz", "3000"]):
        done = run_cli(*arguments, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    script = (
        "pkg load netcdf;"
        "f = fopen('cues.f32', 'w');"
        "for n = {'ild', 'itd', 'ic', 'power'} fwrite(f, ncread('cues.nc', n{1}), 'single'); end;"
        "fclose(f); f = fopen('time.f64', 'w'); fwrite(f, ncread('cues.nc', 'time'), 'double');"
        "fclose(f);"
        "m = ncread('maps.nc', 'itd'); f = fopen('maps.f32', 'w'); fwrite(f, m, 'single');"
        "fclose(f); f = fopen('cf.f64', 'w'); fwrite(f, ncread('maps.nc', 'cf'), 'double');"
        "fclose(f);"
        "printf('%d %d %g %s %d %d\\n', ncreadatt('cues.nc', '/', 'fs'),"
        " ncreadatt('cues.nc', '/', 'maxitds'), ncreadatt('cues.nc', '/', 'hop_ms'),"
        " ncreadatt('cues.nc', 'itd', 'units'), size(m, 1), size(m, 2));"
    )
    done = subprocess.run(["octave-cli", "--no-gui", "--quiet", "--eval", script],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    cues = load_cues(tmp_path / "cues.npz")
    maps = BandCues.load(tmp_path / "maps.npz")
    # Octave's arrays run column-major: the maps arrive as [time, band]
    assert done.stdout.split() == [str(FS), "16", "1", "ms", str(maps.time.size),
                                   str(maps.cf.size)]
    back = np.fromfile(tmp_path / "cues.f32", np.float32).reshape(4, -1)
    for row, name in enumerate(("ild", "itd", "ic", "power")):
        assert back[row].tobytes() == getattr(cues, name).tobytes(), name
    assert np.array_equal(np.fromfile(tmp_path / "time.f64"), cues.time)
    assert np.fromfile(tmp_path / "maps.f32", np.float32).tobytes() == maps.itd.tobytes()
    assert np.array_equal(np.fromfile(tmp_path / "cf.f64"), maps.cf)
