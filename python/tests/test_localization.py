"""Localisation against a measured head: scenes made here by convolving
noise with the KEMAR responses of Debian's libmysofa1, the table of the
same head, and the sources compared with the directions rendered."""

from __future__ import annotations

import csv
import os

import numpy as np
import pytest
from scipy.io import loadmat
from scipy.signal import butter, resample_poly, sosfilt

from scenes import (angle_error, at_direction, bursts, front_back_mirror, in_room, modulated,
                    noise)
from sofa_files import KEMAR, kemar_subset, write_sofa
from vannorel import (RecordingError, localize, localize_file, make_head_table, read_sofa,
                      write_recording)
from vannorel.heads.localization_table import head_cues

pytestmark = pytest.mark.skipif(not os.path.isfile(KEMAR),
                                reason="libmysofa1's KEMAR set not installed")


@pytest.fixture(scope="module")
def kemar(core):
    hrirs = read_sofa(KEMAR)
    return hrirs, int(hrirs.fs), head_cues(KEMAR, int(hrirs.fs))


def strongest(found):
    assert found.message is None, found.message
    return float(found.sources["azimuth_deg"][0])


# Both sides, front and back, near the interaural axis and near the median plane
# (KEMAR's set is mirror-symmetric: at exactly 0 and 180 degrees both ears are equal).
@pytest.mark.parametrize("azimuth", [-175, -135, -90, -50, -5, 5, 35, 90, 105, 150, 175])
def test_one_source_is_found_within_5_degrees_without_front_back_confusion(kemar, azimuth):
    hrirs, fs, table = kemar
    left, right = at_direction(noise(0.6, fs, seed=azimuth + 400), hrirs, azimuth)
    found = strongest(localize(left, right, fs, head=table))
    assert angle_error(found, azimuth) <= 5.0
    assert angle_error(found, azimuth) <= angle_error(found, front_back_mirror(azimuth))


@pytest.mark.parametrize("first, second", [(60, -30), (120, 20), (-150, -90), (45, 135)])
def test_two_sources_are_both_found_among_the_two_strongest(kemar, first, second):
    hrirs, fs, table = kemar
    left1, right1 = at_direction(modulated(noise(1.5, fs, seed=1), fs, 4.0), hrirs, first)
    left2, right2 = at_direction(modulated(noise(1.5, fs, seed=2), fs, 6.5), hrirs, second)
    found = localize(left1 + left2, right1 + right2, fs, head=table)
    assert found.message is None
    two = found.sources["azimuth_deg"][:2]
    for true in (first, second):
        assert min(angle_error(a, true) for a in two) <= 5.0, (true, two)


@pytest.mark.parametrize("azimuth", [-60, -25, 0, 40, 60])
def test_the_direct_sound_in_a_room_is_the_strongest_source(kemar, azimuth):
    hrirs, fs, table = kemar
    # the listener off the room's middle: no direction is mirror-symmetric
    left, right = in_room(bursts(noise(1.0, fs, seed=azimuth + 700), fs), hrirs, azimuth,
                          reflection=0.7, order=3, listener=(2.0, 1.8, 1.5))
    assert angle_error(strongest(localize(left, right, fs, head=table)), azimuth) <= 10.0


def test_the_sources_weights_moments_and_cues_describe_a_lateral_source(kemar):
    hrirs, fs, table = kemar
    left, right = at_direction(noise(0.6, fs, seed=3), hrirs, 90)
    found = localize(left, right, fs, head=table, max_sources=3)
    i = int(np.flatnonzero((hrirs.azimuth == 90) & (hrirs.elevation == 0))[0])
    # the responses' own delay below 500 Hz (where the source's ITD is read): the lag of
    # the cross-correlation of both ears low-passed alike (right lags: > 0)
    low = butter(4, 500.0, fs=fs, output="sos")
    padded = (lambda ir: sosfilt(low, np.concatenate([ir, np.zeros(4096)])))
    left_low, right_low = padded(hrirs.left[i]), padded(hrirs.right[i])
    lags = np.arange(-left_low.size + 1, left_low.size)
    own_itd_ms = 1000.0 * lags[np.argmax(np.correlate(right_low, left_low, "full"))] / fs
    assert found.sources["azimuth_deg"].size == 1
    assert found.sources["weight"][0] > 0.95
    assert found.sources["moments"][0] == np.count_nonzero(found.source == 0)
    assert found.sources["spread_deg"][0] < 5.0
    assert own_itd_ms > 0.5
    assert abs(found.sources["itd_ms"][0] - own_itd_ms) <= 3000.0 / fs  # lower bands: larger
    assert found.sources["ild_db"][0] > 5.0  # the left ear louder


@pytest.mark.parametrize("scene, words", [
    ("silence", "silent"),
    ("equal channels", "two channels are equal"),
    ("within the warm-up", "warm-up"),
    ("uncorrelated, fixed rule", "no coherent value"),
])
def test_scenes_without_an_answer_give_a_message_and_no_sources(kemar, scene, words):
    _, fs, table = kemar
    one = noise(0.5, fs, seed=9)
    left, right, options = {
        "silence": (np.zeros(fs // 2), np.zeros(fs // 2), {}),
        "equal channels": (one, one.copy(), {}),
        "within the warm-up": (one[:int(0.03 * fs)], one[:int(0.03 * fs)], {}),
        "uncorrelated, fixed rule": (one, noise(0.5, fs, seed=10), dict(rule="fixed")),
    }[scene]
    found = localize(left, right, fs, head=table, **options)
    assert words in found.message
    assert found.sources["azimuth_deg"].size == 0
    assert set(found.sources) >= {"azimuth_deg", "weight"}


def test_a_recording_too_short_for_the_lags_is_refused(kemar):
    _, fs, table = kemar
    with pytest.raises(RecordingError, match="too short"):
        localize(np.ones(40), np.ones(40), fs, head=table)


@pytest.mark.parametrize("options, words", [
    (dict(rule="median"), "rule"),
    (dict(coherent_share=0.0), "coherent share"),
    (dict(coherent_share=1.5), "coherent share"),
    (dict(ic_threshold=float("nan")), "IC threshold"),
    (dict(max_sources=0), "number of sources"),
    (dict(min_weight=-0.1), "minimum weight"),
    (dict(min_separation_deg=0.0), "minimum separation"),
])
def test_wrong_options_are_refused(kemar, options, words):
    _, fs, table = kemar
    with pytest.raises(ValueError, match=words):
        localize(np.zeros(1000), np.zeros(1000), fs, head=table, **options)


def test_heads_that_do_not_fit_are_refused(kemar, tmp_path):
    _, fs, table = kemar
    signal = noise(0.2, fs, seed=4)
    with pytest.raises(ValueError, match="the table is at 44100 Hz, the recording at 48000"):
        localize(signal, signal, 48000, head=table)
    with pytest.raises(ValueError, match="kemar-table.npz: no such file"):
        localize(signal, signal, fs, head=tmp_path / "kemar-table.npz")
    raised = write_sofa(tmp_path / "raised.sofa", np.ones((4, 2, 32)), fs,
                        [[a, 30.0, 1.2] for a in (0, 90, 180, 270)])
    with pytest.raises(ValueError, match="no direction at elevation 0"):
        localize(signal, signal, fs, head=raised)
    with pytest.raises(RecordingError, match="equal length"):
        localize(signal, signal[:-1], fs, head=table)


@pytest.mark.parametrize("fs, up, down", [(48000, 160, 147), (16000, 160, 441)])
def test_a_head_measured_at_another_rate_is_resampled_to_the_recording(core, tmp_path, fs, up,
                                                                       down):
    subset = tmp_path / "kemar-30.sofa"
    kemar_subset(subset, step_deg=30)
    hrirs = read_sofa(subset)
    left_ir = resample_poly(hrirs.left, up, down, axis=1)
    right_ir = resample_poly(hrirs.right, up, down, axis=1)
    source = noise(0.6, fs, seed=5)
    i = int(np.flatnonzero(hrirs.azimuth == 240)[0])  # -120 degrees: behind on the right
    left = np.convolve(source, left_ir[i])[:source.size]
    right = np.convolve(source, right_ir[i])[:source.size]
    found = localize(left, right, fs, head=os.fspath(subset))
    assert angle_error(strongest(found), -120.0) <= 5.0


def test_the_same_values_for_any_thread_count_and_from_a_file_in_blocks(kemar, tmp_path):
    hrirs, fs, table = kemar
    left, right = at_direction(noise(0.8, fs, seed=6), hrirs, -40)
    path = tmp_path / "scene.wav"
    write_recording(path, left.astype(np.float32), right.astype(np.float32), fs, "FLOAT")
    one = localize(left.astype(np.float32), right.astype(np.float32), fs, head=table, jobs=1)
    many = localize(left.astype(np.float32), right.astype(np.float32), fs, head=table, jobs=5)
    from_file = localize_file(path, head=table, jobs=3)
    for other in (many, from_file):
        np.testing.assert_array_equal(one.azimuth_deg, other.azimuth_deg)
        np.testing.assert_array_equal(one.histogram, other.histogram)
        for name in one.sources:
            np.testing.assert_array_equal(one.sources[name], other.sources[name])


def test_localize_file_names_an_unreadable_recording(kemar, tmp_path):
    _, _, table = kemar
    broken = tmp_path / "broken.wav"
    broken.write_bytes(b"not a recording")
    with pytest.raises(RecordingError, match="broken.wav"):
        localize_file(broken, head=table)


def read_csv(path):
    with open(path, newline="") as handle:
        return list(csv.DictReader(handle))


@pytest.fixture(scope="module")
def rendered_scene(tmp_path_factory, program):
    """A file made by the package's render command: noise at +60 degrees."""
    folder = tmp_path_factory.mktemp("localize")
    hrirs = read_sofa(KEMAR)
    left, right = at_direction(noise(1.0, int(hrirs.fs), seed=8), hrirs, 60)
    path = folder / "scene.wav"
    write_recording(path, left.astype(np.float32), right.astype(np.float32), int(hrirs.fs))
    return path


def test_the_command_writes_the_sources_the_map_and_the_picture(run_cli, rendered_scene):
    folder = rendered_scene.parent
    done = run_cli("localize", str(rendered_scene), "--head", KEMAR, "-o", "sources.csv",
                   "--map", "map.mat", "--plot", "picture.png", "--max-sources", "2",
                   cwd=folder)
    assert done.returncode == 0, done.stderr
    rows = read_csv(folder / "sources.csv")
    assert list(rows[0]) == ["azimuth_deg", "weight", "moments", "spread_deg", "itd_ms",
                             "ild_db"]
    assert 1 <= len(rows) <= 2
    assert angle_error(float(rows[0]["azimuth_deg"]), 60.0) <= 5.0
    assert "+60" in done.stdout or "+59" in done.stdout or "+61" in done.stdout
    saved = loadmat(folder / "map.mat")
    assert saved["azimuth_deg"].size == saved["time"].size > 0
    assert saved["source_azimuth_deg"].size == len(rows)
    assert (folder / "picture.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_command_on_silence_writes_a_header_only_table_and_says_why(run_cli, tmp_path):
    silent = tmp_path / "silent.wav"
    write_recording(silent, np.zeros(22050, np.float32), np.zeros(22050, np.float32), 44100)
    done = run_cli("localize", str(silent), "--head", KEMAR, "-o", "sources.csv", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "no sources" in done.stderr and "silent" in done.stderr
    assert (tmp_path / "sources.csv").read_text().strip() == (
        "azimuth_deg,weight,moments,spread_deg,itd_ms,ild_db")


@pytest.mark.parametrize("arguments, words", [
    (["--map", "map.txt"], "map.txt: the map is written as .npz or .mat"),
    (["--coherent-share", "2"], "must lie in (0, 1]"),
    (["-o", "scene.wav"], "scene.wav"),
    (["--head", "missing.sofa"], "missing.sofa"),
    (["--head", "table.npz", "--ears", "metadata"], "--ears applies to a SOFA file"),
])
def test_the_command_refuses_wrong_arguments_and_writes_nothing(run_cli, rendered_scene,
                                                                arguments, words):
    folder = rendered_scene.parent
    before = sorted(p.name for p in folder.iterdir())
    given = ["--head", KEMAR, "-o", "out.csv"]
    for flag in ("-o", "--head"):
        if flag in arguments:
            at = given.index(flag)
            del given[at:at + 2]
    done = run_cli("localize", str(rendered_scene), *given, *arguments, cwd=folder)
    assert done.returncode == 1
    assert words in done.stderr and len(done.stderr.strip().splitlines()) == 1
    assert sorted(p.name for p in folder.iterdir()) == before


def test_a_head_table_file_gives_the_sources_of_its_sofa_file(core, tmp_path):
    subset = tmp_path / "kemar-30.sofa"
    kemar_subset(subset, step_deg=30)
    hrirs = read_sofa(subset)
    fs = int(hrirs.fs)
    table_file = tmp_path / "kemar-30.npz"
    make_head_table(subset, fs=fs).save(table_file)
    left, right = at_direction(noise(0.6, fs, seed=11), hrirs, -150)
    for head in (table_file, subset):
        assert angle_error(strongest(localize(left, right, fs, head=head)), -150.0) <= 5.0
    (tmp_path / "other.npz").write_bytes(b"no table")
    with pytest.raises(ValueError, match="other.npz: not a head table"):
        localize(left, right, fs, head=tmp_path / "other.npz")


def test_the_command_finds_the_direct_sound_of_a_room_rendered_by_render(run_cli, tmp_path):
    import soundfile

    fs = 44100
    soundfile.write(tmp_path / "bursts.wav", bursts(noise(1.0, fs, seed=12), fs), fs,
                    subtype="FLOAT")
    azimuth = np.radians(40.0)  # the listener looks along +x, +y is the left
    source = f"{2.0 + 2.0 * np.cos(azimuth):.6f},{1.8 + 2.0 * np.sin(azimuth):.6f},1.5"
    done = run_cli("render", KEMAR, "--room", "6,4,3", "--listener", "2,1.8,1.5",
                   "--source-position", source, "--reflection", "0.7", "--order", "3",
                   "--source", "bursts.wav", "-o", "room.wav", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    done = run_cli("localize", "room.wav", "--head", KEMAR, "-o", "sources.csv", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert angle_error(float(read_csv(tmp_path / "sources.csv")[0]["azimuth_deg"]), 40.0) <= 10.0


def test_a_sofa_file_with_its_ears_listed_the_wrong_way_round_gives_the_same_sources(
        core, tmp_path):
    import h5py

    right_file = tmp_path / "kemar-30.sofa"
    kemar_subset(right_file, step_deg=30)
    with h5py.File(KEMAR, "r") as f:
        receivers = f["ReceiverPosition"][()][:, :, 0]
    hrirs = read_sofa(right_file)
    swapped = write_sofa(tmp_path / "swapped.sofa", np.stack([hrirs.left, hrirs.right], axis=1),
                         hrirs.fs, np.stack([hrirs.azimuth, hrirs.elevation,
                                             np.full(len(hrirs), 1.4)], axis=1),
                         receivers=receivers[::-1])
    fs = int(hrirs.fs)
    scene = noise(0.6, fs, seed=13)
    left1, right1 = at_direction(modulated(scene, fs, 4.0), hrirs, 60)
    left2, right2 = at_direction(modulated(noise(0.6, fs, seed=14), fs, 6.5), hrirs, -150)
    left, right = left1 + left2, right1 + right2
    expected = localize(left, right, fs, head=os.fspath(right_file))
    with pytest.warns(UserWarning, match="swapped.sofa: ReceiverPosition puts the left ear"):
        found = localize(left, right, fs, head=swapped)
    for name in expected.sources:
        np.testing.assert_array_equal(found.sources[name], expected.sources[name])
    for true in (60, -150):
        assert min(angle_error(a, true) for a in found.sources["azimuth_deg"][:2]) <= 5.0


def test_a_table_file_and_its_sofa_file_give_the_same_sources_csv(run_cli, tmp_path):
    kemar_subset(tmp_path / "kemar-30.sofa", step_deg=30)
    hrirs = read_sofa(tmp_path / "kemar-30.sofa")
    fs = int(hrirs.fs)
    left1, right1 = at_direction(modulated(noise(0.8, fs, seed=15), fs, 4.0), hrirs, 60)
    left2, right2 = at_direction(modulated(noise(0.8, fs, seed=16), fs, 6.5), hrirs, -150)
    write_recording(tmp_path / "scene.wav", (left1 + left2).astype(np.float32),
                    (right1 + right2).astype(np.float32), fs, "FLOAT")
    done = run_cli("hrtf", "kemar-30.sofa", "-o", "hrtf.csv", "--table", "kemar-30.npz",
                   cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    for head, name in (("kemar-30.npz", "from-table"), ("kemar-30.sofa", "from-sofa")):
        done = run_cli("localize", "scene.wav", "--head", head, "-o", f"{name}.csv",
                       "--map", f"{name}.npz", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    table_csv = (tmp_path / "from-table.csv").read_bytes()
    assert table_csv == (tmp_path / "from-sofa.csv").read_bytes()
    rows = read_csv(tmp_path / "from-table.csv")
    for true in (60, -150):
        assert min(angle_error(float(r["azimuth_deg"]), true) for r in rows[:2]) <= 5.0
    with np.load(tmp_path / "from-table.npz") as a, np.load(tmp_path / "from-sofa.npz") as b:
        for name in ("azimuth_deg", "weight", "histogram", "smoothed"):
            np.testing.assert_array_equal(a[name], b[name])


def test_a_table_of_every_elevation_is_read_at_elevation_0(core, tmp_path):
    kemar_subset(tmp_path / "rings.sofa", step_deg=90, elevations=(0, 30))
    kemar_subset(tmp_path / "raised.sofa", step_deg=90, elevations=(30,))
    hrirs = read_sofa(tmp_path / "rings.sofa")
    fs = int(hrirs.fs)
    options = dict(fs=fs, elevations="all", seconds=0.2, low_hz=300.0, high_hz=3000.0)
    rings = make_head_table(tmp_path / "rings.sofa", **options)
    horizontal = make_head_table(tmp_path / "rings.sofa", **dict(options, elevations="horizontal"))
    left, right = at_direction(noise(0.5, fs, seed=17), hrirs, 90)
    found = localize(left, right, fs, head=rings)
    assert angle_error(strongest(found), 90.0) <= 5.0
    expected = localize(left, right, fs, head=horizontal)
    for name in expected.sources:
        np.testing.assert_array_equal(found.sources[name], expected.sources[name])
    raised = make_head_table(tmp_path / "raised.sofa", **options)
    with pytest.raises(ValueError, match="raised.sofa: the table has no direction at elevation 0"):
        localize(left, right, fs, head=raised)


def test_a_table_file_of_the_first_version_is_refused_saying_how_to_remake_it(
        run_cli, rendered_scene, tmp_path):
    np.savez(tmp_path / "old.npz", format=np.array("vannorel head table"), version=np.array(1))
    done = run_cli("localize", str(rendered_scene), "--head", "old.npz", "-o", "sources.csv",
                   cwd=tmp_path)
    assert done.returncode == 1
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].endswith(
        "old.npz: a head table of version 1; this package reads version 2: make it again with "
        "hrtf --table"), done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.npz"]


@pytest.mark.parametrize("ears, expected, words", [
    ("responses", 60.0, "the responses are followed"),
    ("metadata", -60.0, "ReceiverPosition is followed, as asked"),  # mirrored left-right
])
def test_the_command_names_ears_listed_the_wrong_way_round_and_follows_ears(
        run_cli, tmp_path, ears, expected, words):
    kemar_subset(tmp_path / "swapped.sofa", step_deg=30, swap_responses=True)
    hrirs = read_sofa(tmp_path / "swapped.sofa")  # the responses' order: the true one
    left, right = at_direction(noise(0.5, int(hrirs.fs), seed=18), hrirs, 60)
    write_recording(tmp_path / "scene.wav", left.astype(np.float32),
                    right.astype(np.float32), int(hrirs.fs))
    done = run_cli("localize", "scene.wav", "--head", "swapped.sofa", "--ears", ears,
                   "-o", "sources.csv", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    warnings = [line for line in done.stderr.splitlines() if line.startswith("vannorel: warning")]
    assert len(warnings) == 1 and "swapped.sofa" in warnings[0] and words in warnings[0], warnings
    found = float(read_csv(tmp_path / "sources.csv")[0]["azimuth_deg"])
    assert angle_error(found, expected) <= 5.0
