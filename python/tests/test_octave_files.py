"""Results as MATLAB and Octave users open them: `analyze` writes .mat
(read by Octave's load) and .h5 (read by Octave's load -hdf5 with its
time axis, parameters and units), each holding what the .npz holds; old
.h5 archives still load; unknown suffixes are refused before any work."""

from __future__ import annotations

import shutil
import subprocess

import h5py
import numpy as np
import pytest
import soundfile

from vannorel import FormatError, analyze_file, load_cues

from conftest import delayed, noise

pytestmark = pytest.mark.usefixtures("core")

FS = 8000
SERIES = ("ild", "itd", "ic", "power")
PARAMETERS = ("fs", "maxitds", "maxild", "a", "a1", "a2", "offset", "hop")
UNITS = {"ild": "dB", "itd": "ms", "ic": "1", "power": "squared sample units", "time": "s"}
HOP_MS, HOP = 2.0, 16        # 2 ms at 8 kHz
MAX_ITD_MS, MAXITDS = 1.5, 12
octave = pytest.mark.skipif(shutil.which("octave-cli") is None, reason="no octave-cli")


@pytest.fixture
def results(tmp_path, run_cli):
    """The cues of one recording written by the command line as .npz,
    .mat and .h5."""
    left = noise(3000)
    right = delayed(left, 3) * np.float32(0.25)
    wav = tmp_path / "rec.wav"
    soundfile.write(wav, np.stack([left, right], axis=1), FS, subtype="FLOAT")
    for suffix in (".npz", ".mat", ".h5"):
        done = run_cli("analyze", wav, "-o", tmp_path / f"cues{suffix}", "--hop", str(HOP_MS),
                       "--max-itd-ms", str(MAX_ITD_MS), "--tau-ic-ms", "5")
        assert done.returncode == 0, done.stderr
    return tmp_path


def run_octave(folder, script: str) -> str:
    done = subprocess.run(["octave-cli", "--no-gui", "--quiet", "--norc", "--eval", script],
                          cwd=folder, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def octave_dump(load: str) -> str:
    """Octave script: ``s = load`` and write its series (single), its time
    axis and parameters (double) and its units (text) to files."""
    series = " ".join(f"fwrite(f, s.{name}, 'single');" for name in SERIES)
    parameters = " ".join(f"fwrite(g, s.{name}, 'double');" for name in PARAMETERS)
    units = " ".join(f"fprintf(u, '%s\\n', s.unit_{name});" for name in UNITS)
    return (f"s = {load};"
            f"f = fopen('series.f32', 'w'); {series} fclose(f);"
            f"g = fopen('axis.f64', 'w'); fwrite(g, s.time, 'double'); {parameters} fclose(g);"
            f"u = fopen('units.txt', 'w'); {units} fclose(u);"
            f"printf('%s %s %d %d\\n', class(s.ild), class(s.time), rows(s.ild), columns(s.ild));")


@octave
@pytest.mark.parametrize("load, kind, column", [
    ("load('cues.mat')", "single", True),
    # Octave reads HDF5 singles as doubles (the same values) and a
    # one-dimensional dataset as a row
    ("load('-hdf5', 'cues.h5')", "double", False),
])
def test_octave_loads_what_the_npz_holds(results, load, kind, column):
    """Octave's load gets the four series bit for bit, the time axis of
    the hop, every parameter and the units."""
    script = octave_dump(load)
    reference = load_cues(results / "cues.npz")
    count = len(reference)
    printed = run_octave(results, script).split()
    shape = [str(count), "1"] if column else ["1", str(count)]
    assert printed == [kind, "double"] + shape
    series = np.fromfile(results / "series.f32", np.float32).reshape(4, count)
    for row, name in zip(series, SERIES):
        assert row.tobytes() == getattr(reference, name).tobytes(), name
    numbers = np.fromfile(results / "axis.f64", np.float64)
    # entry k is the value at sample k * hop + maxitds
    expected_time = (np.arange(count) * HOP + MAXITDS) / FS
    assert np.array_equal(numbers[:count], expected_time)
    given = dict(zip(PARAMETERS, numbers[count:]))
    assert given["fs"] == FS and given["maxitds"] == MAXITDS and given["hop"] == HOP
    assert given["offset"] == 0
    for name in ("maxild", "a", "a1", "a2"):
        assert given[name] == getattr(reference, name), name  # the exact single value
    assert (results / "units.txt").read_text().splitlines() == list(UNITS.values())


def test_every_format_loads_back_as_the_npz(results):
    reference = load_cues(results / "cues.npz")
    for file in ("cues.mat", "cues.h5"):
        back = load_cues(results / file)
        for name in SERIES:
            assert getattr(back, name).tobytes() == getattr(reference, name).tobytes(), file
        assert back.parameters() == reference.parameters(), file
        assert (back.offset, back.hop) == (0, HOP), file
        assert np.array_equal(back.time, reference.time), file


def test_archives_without_the_root_datasets_still_load(tmp_path):
    """An .h5 of the earlier layout: the series and the parameters as
    attributes of the root only."""
    path = tmp_path / "old.h5"
    values = noise(40)
    with h5py.File(path, "w") as file:
        for i, name in enumerate(SERIES):
            file[name] = values + np.float32(i)
        file.attrs.update(fs=np.int64(FS), maxitds=np.int64(4), maxild=np.float32(20),
                          a=np.float32(0.25), a1=np.float32(0.5), a2=np.float32(0.125),
                          offset=np.int64(3), hop=np.int64(2))
    cues = load_cues(path)
    assert cues.ic.tobytes() == (values + np.float32(2)).tobytes()
    assert (cues.fs, cues.maxitds, cues.maxild, cues.a2, cues.offset, cues.hop) == \
        (FS, 4, 20.0, 0.125, 3, 2)
    assert cues.time[0] == (3 + 4) / FS


@pytest.mark.parametrize("arguments, named", [
    (["analyze", "rec.wav", "-o", "cues.txt"], "cues.txt"),
    (["analyze", "missing.wav", "-o", "cues.cue"], "cues.cue"),
    (["analyze", "rec.wav", "-o", "cues"], "cues"),
    (["plot", "cues.json", "-o", "pic.png"], "cues.json"),
])
def test_unknown_suffixes_are_refused_before_any_work(tmp_path, run_cli, arguments, named):
    soundfile.write(tmp_path / "rec.wav", np.zeros((400, 2), np.float32), FS)
    (tmp_path / "cues.json").write_text("{}")
    before = sorted(p.name for p in tmp_path.iterdir())
    done = run_cli(*arguments, cwd=tmp_path)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"vannorel: error: {named}: unknown cue")
    assert ".npz, .h5, .hdf5, .mat or .nc" in lines[0]
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_analyze_file_refuses_an_unknown_suffix_before_reading(tmp_path):
    with pytest.raises(FormatError, match=r"out\.csv: unknown cue format"):
        analyze_file(tmp_path / "not-read.wav", output=tmp_path / "out.csv")
    assert list(tmp_path.iterdir()) == []


@octave
def test_octave_reads_the_units_of_band_maps(tmp_path, run_cli):
    left = noise(4000)
    soundfile.write(tmp_path / "rec.wav", np.stack([left, delayed(left, 2)], axis=1), FS,
                    subtype="FLOAT")
    done = run_cli("bands", tmp_path / "rec.wav", "-o", tmp_path / "maps.mat", "--high-hz",
                   "2000", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    units = " ".join(f"printf('%s\\n', m.unit_{name});" for name in UNITS)
    printed = run_octave(tmp_path, f"m = load('maps.mat'); {units}")
    assert printed.splitlines() == list(UNITS.values())
