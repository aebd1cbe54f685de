"""Reading HRIR sets from SOFA files: the Debian KEMAR set and tiny
files written by the tests."""

from __future__ import annotations

import math
import os

import h5py
import numpy as np
import pytest

from vannorel import SofaError, read_sofa
from vannorel.heads.sofa import wrapped_azimuth

from sofa_files import KEMAR, write_sofa


def impulses(m: int, n: int = 8) -> np.ndarray:
    """[m, 2, n]: direction k has its left impulse at tap 0 of height
    k + 1 and its right one at tap 1 of height -(k + 1)."""
    ir = np.zeros((m, 2, n))
    ir[:, 0, 0] = np.arange(1, m + 1)
    ir[:, 1, 1] = -np.arange(1, m + 1)
    return ir


@pytest.mark.skipif(not os.path.isfile(KEMAR), reason="libmysofa1's KEMAR set not installed")
def test_debian_kemar_set():
    hrirs = read_sofa(KEMAR)
    assert (len(hrirs), hrirs.taps, hrirs.fs) == (710, 512, 44100.0)
    with h5py.File(KEMAR, "r") as f:
        ir = f["Data.IR"][()]
        assert f["ReceiverPosition"][0, 1, 0] > 0  # the first receiver is the left ear
    assert np.array_equal(hrirs.left, ir[:, 0]) and np.array_equal(hrirs.right, ir[:, 1])
    # the file starts at elevation -40 and lists 72 horizontal directions, 5 degrees apart
    assert (hrirs.azimuth[0], hrirs.elevation[0], hrirs.distance[0]) == (0.0, -40.0, 1.4)
    horizontal = hrirs.horizontal()
    assert horizontal.size == 72
    # ordered from the back on the right (-175) through the front to the back (180)
    assert np.array_equal(wrapped_azimuth(hrirs.azimuth[horizontal]), np.arange(-175, 181, 5))
    left_side = hrirs.nearest(90.0)
    right_side = hrirs.nearest(-90.0)
    assert (hrirs.azimuth[left_side], hrirs.elevation[left_side]) == (90.0, 0.0)
    assert hrirs.azimuth[right_side] == 270.0
    energy = lambda h: float(np.sum(h ** 2))
    assert energy(hrirs.left[left_side]) > 10 * energy(hrirs.right[left_side])


@pytest.mark.parametrize("position_type, units, positions, expected", [
    # Cartesian (metres): front, left, right, up 45 degrees, back right
    ("cartesian", "metre",
     [[1, 0, 0], [0, 2, 0], [0, -1, 0], [1, 0, 1], [-1, -1, 0]],
     [[0, 0, 1], [90, 0, 2], [270, 0, 1], [0, 45, math.sqrt(2)], [225, 0, math.sqrt(2)]]),
    ("spherical", "degree, degree, metre",
     [[30, 10, 1.5], [-90, 0, 2], [180, -40, 1], [90, 90, 1], [0, 0, 3]],
     [[30, 10, 1.5], [-90, 0, 2], [180, -40, 1], [90, 90, 1], [0, 0, 3]]),
    ("spherical", "radian, radian, metre",
     [[math.pi / 2, 0, 1], [math.pi, math.pi / 4, 1], [0, 0, 1], [1, 0, 1], [0, -1, 1]],
     [[90, 0, 1], [180, 45, 1], [0, 0, 1], [math.degrees(1), 0, 1],
      [0, -math.degrees(1), 1]]),
])
def test_source_positions_become_azimuth_elevation_distance(tmp_path, position_type, units,
                                                            positions, expected):
    path = write_sofa(tmp_path / "set.sofa", impulses(5), 48000.0, positions,
                      position_type=position_type, units=units)
    hrirs = read_sofa(path)
    got = np.stack([hrirs.azimuth, hrirs.elevation, hrirs.distance], axis=1)
    assert np.allclose(got, expected, atol=1e-12)


@pytest.mark.parametrize("receivers, receiver_type, left_first", [
    ([[0, 0.09, 0], [0, -0.09, 0]], "cartesian", True),
    ([[0, -0.0875, 0], [0, 0.0875, 0]], "cartesian", False),   # right ear listed first
    ([[90, 0, 0.09], [270, 0, 0.09]], "spherical", True),
    ([[-90, 0, 0.09], [90, 0, 0.09]], "spherical", False),
])
def test_ear_order_comes_from_the_receiver_positions(tmp_path, receivers, receiver_type,
                                                     left_first):
    ir = impulses(3)
    path = write_sofa(tmp_path / "set.sofa", ir, receivers=receivers,
                      receiver_type=receiver_type)
    hrirs = read_sofa(path)
    first, second = (ir[:, 0], ir[:, 1]) if left_first else (ir[:, 1], ir[:, 0])
    assert np.array_equal(hrirs.left, first) and np.array_equal(hrirs.right, second)


def test_one_source_position_stands_for_every_measurement_and_delays_shift(tmp_path):
    ir = impulses(2, 4)
    path = write_sofa(tmp_path / "set.sofa", ir, positions=[[45, 0, 1]],
                      delay=[[0, 3]])
    hrirs = read_sofa(path)
    assert hrirs.azimuth.tolist() == [45, 45]
    # the right ear's responses start three samples later; the left ones are padded
    assert hrirs.taps == 7
    assert np.array_equal(hrirs.left[:, :4], ir[:, 0]) and not hrirs.left[:, 4:].any()
    assert np.array_equal(hrirs.right[:, 3:], ir[:, 1]) and not hrirs.right[:, :3].any()


def _truncated(tmp_path):
    whole = write_sofa(tmp_path / "whole.sofa", impulses(64, 256))
    data = open(whole, "rb").read()
    path = tmp_path / "bad.sofa"
    path.write_bytes(data[: len(data) // 2])
    return path


BROKEN = {
    "other convention": (lambda p: write_sofa(p, impulses(2), convention="SimpleFreeFieldSOS"),
                         "convention 'SimpleFreeFieldSOS', expected SimpleFreeFieldHRIR"),
    "no convention": (lambda p: write_sofa(p, impulses(2), convention=None),
                      "no SOFAConventions attribute"),
    "no Data.IR": (lambda p: write_sofa(p, impulses(2), omit=("Data.IR",)),
                   "the variable Data.IR is missing"),
    "no rate": (lambda p: write_sofa(p, impulses(2), omit=("Data.SamplingRate",)),
                "the variable Data.SamplingRate is missing"),
    "no positions": (lambda p: write_sofa(p, impulses(2), omit=("SourcePosition",)),
                     "the variable SourcePosition is missing"),
    "no ears": (lambda p: write_sofa(p, impulses(2), omit=("ReceiverPosition",)),
                "the variable ReceiverPosition is missing"),
    "three receivers": (lambda p: write_sofa(p, np.zeros((2, 3, 4))),
                        "Data.IR has shape (2, 3, 4)"),
    "positions of another count": (lambda p: write_sofa(p, impulses(3), positions=[[0, 0, 1]] * 2),
                                   "SourcePosition has shape (2, 3), expected (3, 3)"),
    "no position type": (lambda p: write_sofa(p, impulses(2), position_type=""),
                         "SourcePosition has Type 'missing'"),
    "ears at one place": (lambda p: write_sofa(p, impulses(2), receivers=[[0, 0, 0]] * 2),
                          "does not tell the ears apart"),
    "zero rate": (lambda p: write_sofa(p, impulses(2), fs=0.0),
                  "Data.SamplingRate must be one positive rate"),
    "fractional delay": (lambda p: write_sofa(p, impulses(2), delay=[[0, 1.5]]),
                         "fractional delays"),
    "not finite": (lambda p: write_sofa(p, impulses(2) * np.array([1, np.nan])[None, :, None]),
                   "the variable Data.IR holds values that are not finite"),
    "three ears placed": (lambda p: write_sofa(p, impulses(2), receivers=[[0, 1, 0]] * 3),
                          "ReceiverPosition has shape (3, 3), expected two ears"),
    "delays of another count": (lambda p: write_sofa(p, impulses(2), delay=[[0, 1, 2]]),
                                "Data.Delay has shape (1, 3)"),
    "not HDF5": (lambda p: p.write_bytes(b"CDF\x01 a netCDF-3 file, not netCDF-4"),
                 "not a readable SOFA (netCDF-4/HDF5) file"),
    "empty": (lambda p: p.write_bytes(b""), "not a readable SOFA"),
    "folder": (lambda p: p.mkdir(), "is a folder"),
    "missing": (lambda p: None, "no such file"),
}


@pytest.mark.parametrize("case", sorted(BROKEN))
def test_unreadable_sets_are_refused_naming_the_file(tmp_path, case):
    make, message = BROKEN[case]
    path = tmp_path / "bad.sofa"
    make(path)
    with pytest.raises(SofaError) as raised:
        read_sofa(path)
    assert str(raised.value).startswith(f"{path}: ") and message in str(raised.value)
    assert "\n" not in str(raised.value)


def test_truncated_file_is_refused_naming_it(tmp_path):
    path = _truncated(tmp_path)
    with pytest.raises(SofaError, match=f"^{path}: "):
        read_sofa(path)
