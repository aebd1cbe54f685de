"""The raw sample and cue formats, the npz archive, the time axis and
the parameter conversions; none of these needs the program."""

from __future__ import annotations

import math

import numpy as np
import pytest

from vannorel import (
    Cues, FormatError, lag_range, read_cues, read_samples, smoothing_constant,
    time_constant_ms, write_cues, write_samples,
)

# values a float file must carry unchanged: signed zeros, a subnormal,
# the largest single, infinities and NaN
SPECIAL = np.array([0.0, -0.0, 1e-45, 3.4028235e38, np.inf, -np.inf, np.nan, 0.1],
                   dtype=np.float32)


def test_sample_file_holds_left_block_then_right_block(tmp_path):
    left, right = SPECIAL, -SPECIAL[::-1]
    path = tmp_path / "samples.f32"
    write_samples(path, left, right)
    assert path.read_bytes() == left.tobytes() + right.tobytes()
    back_left, back_right = read_samples(path)
    assert back_left.dtype == np.float32
    assert back_left.tobytes() == left.tobytes()
    assert back_right.tobytes() == right.tobytes()


def test_empty_sample_file_is_zero_samples(tmp_path):
    path = tmp_path / "empty.f32"
    write_samples(path, [], [])
    assert path.stat().st_size == 0
    left, right = read_samples(path)
    assert left.size == right.size == 0


def test_cue_file_blocks_are_ild_itd_ic_power(tmp_path):
    m = 3
    blocks = np.arange(4 * m, dtype=np.float32).reshape(4, m)
    path = tmp_path / "cues.f32"
    path.write_bytes(blocks.tobytes())
    cues = read_cues(path)
    for name, block in zip(("ild", "itd", "ic", "power"), blocks):
        assert getattr(cues, name).tobytes() == block.tobytes()
    copy = tmp_path / "copy.f32"
    write_cues(copy, cues)
    assert copy.read_bytes() == path.read_bytes()


def test_cue_file_round_trip_keeps_every_bit(tmp_path):
    cues = Cues(SPECIAL, SPECIAL[::-1], -SPECIAL, np.roll(SPECIAL, 3))
    path = tmp_path / "cues.f32"
    write_cues(path, cues)
    back = read_cues(path)
    for name in ("ild", "itd", "ic", "power"):
        assert getattr(back, name).tobytes() == getattr(cues, name).tobytes()


@pytest.mark.parametrize("reader, size", [
    (read_samples, 4), (read_samples, 12), (read_samples, 7),
    (read_cues, 8), (read_cues, 20), (read_cues, 4),
])
def test_length_that_does_not_fit_the_format_is_an_error(tmp_path, reader, size):
    path = tmp_path / "bad.f32"
    path.write_bytes(bytes(size))
    with pytest.raises(FormatError, match=f"{size} bytes"):
        reader(path)


def test_other_byte_order_reads_reversed_bytes(tmp_path):
    path = tmp_path / "big.f32"
    values = np.array([1.0, -2.5], dtype=np.float32)
    write_samples(path, values, values, byteorder=">")
    assert path.read_bytes()[:4] == b"\x3f\x80\x00\x00"
    left, _ = read_samples(path, byteorder=">")
    assert left.tolist() == [1.0, -2.5]
    swapped, _ = read_samples(path, byteorder="<")
    assert swapped.tobytes() == values.byteswap().tobytes()


def test_time_axis_starts_at_the_lag_range():
    cues = Cues(*np.zeros((4, 5), np.float32), fs=1000, maxitds=3)
    assert cues.time.tolist() == [0.003, 0.004, 0.005, 0.006, 0.007]
    assert Cues(*np.zeros((4, 5), np.float32), fs=1000).time is None


def test_npz_holds_series_and_exact_parameters(tmp_path):
    a = float(np.float32(smoothing_constant(10.0, 44100)))
    cues = Cues(SPECIAL, SPECIAL, SPECIAL, SPECIAL, fs=44100, maxitds=44,
                maxild=20.0, a=a, a1=a, a2=float(np.float32(0.1)))
    path = tmp_path / "cues.npz"
    cues.save_npz(path)
    with np.load(path) as data:
        assert set(data.files) == {"ild", "itd", "ic", "power", "fs", "maxild",
                                   "maxitds", "a", "a1", "a2"}
        assert data["ic"].dtype == np.float32
        assert data["a"].dtype == np.float32 and float(data["a"]) == a
    back = Cues.load_npz(path)
    assert back.parameters() == cues.parameters()
    assert back.ild.tobytes() == cues.ild.tobytes()


@pytest.mark.parametrize("tau_ms, fs", [(10.0, 44100), (1.0, 48000), (250.0, 8000),
                                        (0.01, 44100)])
def test_smoothing_constant_follows_its_formula(tau_ms, fs):
    alpha = smoothing_constant(tau_ms, fs)
    assert alpha == pytest.approx(1 - math.exp(-1 / (tau_ms / 1000 * fs)), rel=1e-12)
    assert time_constant_ms(alpha, fs) == pytest.approx(tau_ms, rel=1e-9)


def test_smoothing_constant_edges():
    assert smoothing_constant(0.0, 44100) == 1.0
    assert time_constant_ms(1.0, 44100) == 0.0
    for bad in [(-1.0, 44100), (10.0, 0), (float("nan"), 44100)]:
        with pytest.raises(ValueError):
            smoothing_constant(*bad)
    with pytest.raises(ValueError):
        time_constant_ms(0.0, 44100)


@pytest.mark.parametrize("ms, fs, samples", [(1.0, 44100, 44), (1.0, 48000, 48),
                                             (0.5, 44100, 22), (0.0, 44100, 0),
                                             (0.05, 10000, 1)])
def test_lag_range_is_the_nearest_whole_number_of_samples(ms, fs, samples):
    assert lag_range(ms, fs) == samples
