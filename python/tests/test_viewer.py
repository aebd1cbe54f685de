"""The viewer page: its decimated levels against sums worked out by hand,
and the page itself in headless Chromium (no console message, the map
drawn with the sign of a known delay, a zoom drawing a finer level)."""

from __future__ import annotations

import os
import re
import shutil
import subprocess

import numpy as np
import pytest
import soundfile

from vannorel.plots import viewer_levels as levels

from conftest import noise

CHROMIUM = shutil.which("chromium")
FS = 16000


@pytest.mark.parametrize("values, finest, counts", [
    (0, 100, [0]),
    (1, 32768, [1]),
    (2048, 32768, [2048]),
    (2049, 32768, [2048, 2049]),
    (10_000, 32768, [2048, 8192, 10_000]),
    (720_000, 32768, [2048, 8192, 32768]),
    (720_000, 1000, [1000]),
    (720_000, 5000, [2048, 5000]),
])
def test_levels_grow_by_four_up_to_the_finest(values, finest, counts):
    assert levels.column_counts(values, finest) == counts


def test_map_columns_are_the_means_of_their_values():
    rows = np.arange(2 * 10, dtype=np.float64).reshape(2, 10)
    rows[0, 3] = np.nan
    rows[1, 6:10] = np.nan
    # three columns over ten values: 0-2, 3-5, 6-9
    expected = np.array([[1.0, 4.5, 7.5], [11.0, 14.0, np.nan]])
    assert np.array_equal(levels.column_means(rows, 3), expected, equal_nan=True)
    time = np.arange(10) / 4.0
    assert np.array_equal(levels.column_times(time, 3), [0.25, 1.0, 1.875])


def test_series_columns_keep_every_extreme():
    series = noise(100_003, seed=5)
    series[77] = 9.0
    series[50_000] = -7.0
    series[1000:1100] = np.nan
    low, high = levels.column_extremes(series, 2048)
    edges = levels.column_edges(series.size, 2048)
    for c in (0, 1, 20, 1000, 2047):
        part = series[edges[c]:edges[c + 1]]
        assert low[c] == np.nanmin(part) and high[c] == np.nanmax(part)
    assert np.nanmax(high) == 9.0 and np.nanmin(low) == -7.0
    assert np.isnan(low[21]) and np.isnan(high[21])  # values 1000..1100 are all NaN


def test_bytes_span_the_colour_range_and_mark_no_value():
    coded = levels.code_bytes(np.array([-2.0, -1.0, 0.0, 1.0, 5.0, np.nan]), -1.0, 1.0)
    assert coded.tolist() == [0, 0, 127, 254, 254, levels.NO_VALUE]


def chromium(page, tmp_path, *arguments) -> subprocess.CompletedProcess:
    """Headless Chromium on the page (a file), with a new profile and no
    name resolved: anything the page fetched would fail on the console."""
    profile = tmp_path / f"profile-{len(list(tmp_path.glob('profile-*')))}"
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync", f"--user-data-dir={profile}", "--enable-logging=stderr",
             "--v=0", "--virtual-time-budget=30000", "--hide-scrollbars",
             "--host-resolver-rules=MAP * ~NOTFOUND"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium refuses its sandbox to root
    return subprocess.run([CHROMIUM, *flags, *arguments, page], capture_output=True, text=True,
                          timeout=120)


def console_lines(done: subprocess.CompletedProcess):
    return [line for line in done.stderr.splitlines() if ":CONSOLE" in line]


@pytest.fixture
def turning(tmp_path, run_cli):
    """Band maps and broadband cues of noise whose right channel lags by
    6 samples for one second, then leads by 6: the ITD turns from
    positive to negative halfway."""
    source = noise(2 * FS, seed=9)
    right = np.concatenate([np.zeros(6, np.float32), source[:FS - 6],
                            source[FS + 6:], np.zeros(6, np.float32)])
    wav = tmp_path / "turn.wav"
    soundfile.write(wav, np.stack([source, right], axis=1), FS, subtype="FLOAT")
    done = run_cli("bands", wav, "-o", tmp_path / "maps.npz", "--high-hz", "4000",
                   "--hop-ms", "0.5", "--max-itd-ms", "0.75")
    assert done.returncode == 0, done.stderr
    done = run_cli("analyze", wav, "-o", tmp_path / "cues.mat", "--hop", "1")
    assert done.returncode == 0, done.stderr
    return tmp_path


@pytest.mark.skipif(CHROMIUM is None, reason="no chromium")
@pytest.mark.usefixtures("core")
def test_the_page_draws_the_maps_and_zooms_to_a_finer_level(turning, run_cli):
    page = turning / "view.html"
    done = run_cli("view", turning / "maps.npz", turning / "cues.mat", "-o", page,
                   "--finest", "4000")
    assert done.returncode == 0, done.stderr
    text = page.read_text()
    assert not re.search(r"<script[^>]*\bsrc=", text)  # the scripts are in the page

    whole = chromium(page.as_uri(), turning, "--dump-dom")
    assert console_lines(whole) == [], "\n".join(console_lines(whole))
    drawn = dict(re.findall(r'data-(level|columns|drawn)="(\d+)"', whole.stdout))
    assert drawn["level"] == "0" and int(drawn["columns"]) >= 2048  # 2048 of ~4000 values

    # a zoom into 0.5 s: too few columns of level 0 for the width, the finest
    # level (every value) drawn, only those in view
    zoomed = chromium(page.as_uri() + "#t0=0.6&t1=1.1", turning, "--dump-dom")
    assert console_lines(zoomed) == []
    drawn = dict(re.findall(r'data-(level|columns)="(\d+)"', zoomed.stdout))
    assert drawn["level"] == "1" and 1000 <= int(drawn["columns"]) <= 1004  # 0.5 s of 0.5 ms

    shot = turning / "shot.png"
    chromium(page.as_uri(), turning, "--window-size=1200,1900", f"--screenshot={shot}")
    import matplotlib.image

    pixels = (matplotlib.image.imread(shot)[..., :3] * 255).astype(int)
    top = pixels[: pixels.shape[0] // 6]  # the ITD map, the first panel
    red, green, blue = top[..., 0], top[..., 1], top[..., 2]
    reddish = (red > blue + 60) & (red > green + 30)   # positive ITD
    bluish = (blue > red + 60)                          # negative ITD
    half = top.shape[1] // 2
    assert reddish[:, :half].sum() > 20_000 and bluish[:, half:].sum() > 20_000
    assert reddish[:, half + 60:].sum() < reddish[:, :half].sum() / 20
    assert bluish[:, :half - 60].sum() < bluish[:, half:].sum() / 20


@pytest.mark.skipif(CHROMIUM is None, reason="no chromium")
def test_the_console_scan_sees_a_script_error(tmp_path):
    page = tmp_path / "broken.html"
    page.write_text("<html><body><script>throw new Error('boom');</script></body></html>")
    lines = console_lines(chromium(page.as_uri(), tmp_path, "--dump-dom"))
    assert len(lines) == 1 and "boom" in lines[0]


@pytest.mark.parametrize("arguments, message", [
    (["view", "cues.npz", "-o", "view.png"], "view.png: unknown page format; -o takes .html"),
    (["view", "cues.csv", "-o", "view.html"], "cues.csv: unknown result format; view takes"),
    (["view", "gone.npz", "-o", "view.html"], "gone.npz: no such file"),
    (["view", "other.npz", "-o", "view.html"], "other.npz: not a cue archive, it lacks ild"),
    (["view", "cues.npz", "-o", "cues.npz"], "cues.npz"),
    (["view", "cues.npz", "-o", "view.html", "--finest", "0"], "--finest: must be 1 or more"),
])
def test_refused_views_write_nothing(tmp_path, run_cli, arguments, message):
    from vannorel import Cues

    Cues(ild=[1.0, 2.0], itd=[0.0, 0.1], ic=[1.0, 0.5], power=[1.0, 2.0]).save_npz(
        tmp_path / "cues.npz")
    (tmp_path / "cues.csv").write_text("x\n")
    np.savez(tmp_path / "other.npz", x=np.zeros(3))
    before = sorted(p.name for p in tmp_path.iterdir())
    done = run_cli(*arguments, cwd=tmp_path)
    assert done.returncode == 1 and message in done.stderr
    assert len(done.stderr.splitlines()) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == before
