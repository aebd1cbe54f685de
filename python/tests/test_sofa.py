"""Reading HRIR sets from SOFA files: the Debian KEMAR set and tiny
files written by the tests."""

from __future__ import annotations

import math
import os

import h5py
import numpy as np
import pytest

from vannorel import SofaError, read_sofa
from vannorel.heads.sofa import SofaWarning, wrapped_azimuth

from sofa_files import KEMAR, kemar_subset, write_sofa

needs_kemar = pytest.mark.skipif(not os.path.isfile(KEMAR),
                                 reason="libmysofa1's KEMAR set not installed")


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
    # the spellings in the wild, and no Units at all (degrees and metres)
    ("spherical", "degrees degrees meter",
     [[30, 10, 1.5], [-90, 0, 2], [180, -40, 1], [90, 90, 1], [0, 0, 3]],
     [[30, 10, 1.5], [-90, 0, 2], [180, -40, 1], [90, 90, 1], [0, 0, 3]]),
    ("spherical", "", [[30, 10, 1.5], [-90, 0, 2], [180, -40, 1], [90, 90, 1], [0, 0, 3]],
     [[30, 10, 1.5], [-90, 0, 2], [180, -40, 1], [90, 90, 1], [0, 0, 3]]),
    ("spherical", "degree, degree, centimetre",
     [[30, 10, 150], [-90, 0, 200], [180, -40, 100], [90, 90, 100], [0, 0, 300]],
     [[30, 10, 1.5], [-90, 0, 2], [180, -40, 1], [90, 90, 1], [0, 0, 3]]),
    ("cartesian", "millimetre",
     [[1000, 0, 0], [0, 2000, 0], [0, -1000, 0], [1000, 0, 1000], [-1000, -1000, 0]],
     [[0, 0, 1], [90, 0, 2], [270, 0, 1], [0, 45, math.sqrt(2)], [225, 0, math.sqrt(2)]]),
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


@needs_kemar
@pytest.mark.parametrize("options, ears, follows_left, warning", [
    # measured and labelled alike
    ({}, "responses", True, None),
    ({}, "metadata", True, None),
    # the responses swapped under the labels, as early converters wrote them
    ({"swap_responses": True}, "responses", True,
     "puts the left ear (larger y) at receiver 1, but the responses show receiver 2"),
    ({"swap_responses": True}, "metadata", False, "ReceiverPosition is followed, as asked"),
    # the labels swapped over the responses
    ({"receivers": [[0, -0.09, 0], [0, 0.09, 0]]}, "responses", True,
     "puts the left ear (larger y) at receiver 2, but the responses show receiver 1"),
    ({"receivers": [[0, -0.09, 0], [0, 0.09, 0]]}, "metadata", False, "as asked"),
    # labels that do not tell the ears apart: the responses do
    ({"receivers": [[0, 0, 0], [0, 0, 0]]}, "responses", True,
     "does not tell the ears apart (both at the same y); the ears are taken from the "
     "responses"),
])
def test_ears_are_checked_against_the_responses(tmp_path, options, ears, follows_left,
                                                warning):
    path = tmp_path / "kemar.sofa"
    chosen = kemar_subset(path, step_deg=30, **options)
    with h5py.File(KEMAR, "r") as f:
        ir = f["Data.IR"][()][chosen]
    if warning is None:
        hrirs = read_sofa(path, ears=ears)
        assert hrirs.warnings == [] and hrirs.ears == "metadata and responses agree"
    else:
        with pytest.warns(SofaWarning) as caught:
            hrirs = read_sofa(path, ears=ears)
        assert [str(w.message) for w in caught] == hrirs.warnings and len(hrirs.warnings) == 1
        message = hrirs.warnings[0]
        assert message.startswith(f"{path}: ") and warning in message and "\n" not in message
    # KEMAR's own left ear (the first receiver of the measured file) when
    # the responses are followed
    expected_left, expected_right = (ir[:, 0], ir[:, 1]) if follows_left else (ir[:, 1], ir[:, 0])
    assert np.array_equal(hrirs.left, expected_left)
    assert np.array_equal(hrirs.right, expected_right)


@needs_kemar
def test_ear_warning_states_what_the_responses_show(tmp_path):
    path = tmp_path / "swapped.sofa"
    kemar_subset(path, step_deg=30, swap_responses=True)
    with pytest.warns(SofaWarning):
        hrirs = read_sofa(path)
    # 60, 90, 120 degrees on either side are within 30 degrees of the axis;
    # the medians, computed here from the left ear's point of view
    near_axis = math.cos(math.pi / 6) - 1e-9
    lateral = np.flatnonzero(np.abs(np.sin(np.radians(hrirs.azimuth))) >= near_axis)
    side = np.sign(np.sin(np.radians(hrirs.azimuth[lateral])))
    energy = lambda h: np.sum(h[lateral] ** 2, axis=1)
    ild = np.median(side * 10 * np.log10(energy(hrirs.left) / energy(hrirs.right)))
    assert "6 of 6 directions near +-90 degrees" in hrirs.warnings[0]
    assert f"louder by {ild:.1f} dB" in hrirs.warnings[0] and ild > 8


def test_ear_order_is_one_of_two_sources():
    with pytest.raises(ValueError, match="ears must be one of responses, metadata"):
        read_sofa(KEMAR, ears="labels")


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
    "rate beyond sound": (lambda p: write_sofa(p, impulses(2), fs=1e300),
                          "Data.SamplingRate of 1e+300 Hz is beyond any sampling rate"),
    "fractional delay": (lambda p: write_sofa(p, impulses(2), delay=[[0, 1.5]]),
                         "fractional delays"),
    "not finite": (lambda p: write_sofa(p, impulses(2) * np.array([1, np.nan])[None, :, None]),
                   "the variable Data.IR holds values that are not finite"),
    "three ears placed": (lambda p: write_sofa(p, impulses(2), receivers=[[0, 1, 0]] * 3),
                          "ReceiverPosition has shape (3, 3), expected two ears"),
    "delays of another count": (lambda p: write_sofa(p, impulses(2), delay=[[0, 1, 2]]),
                                "Data.Delay has shape (1, 3)"),
    "radians labelled as degrees": (
        lambda p: write_sofa(p, impulses(8), positions=[[math.radians(a), 0, 1]
                                                         for a in range(0, 360, 45)]),
        "SourcePosition has angles that all lie within +-2 pi although the Units "
        "'degree, degree, metre' say degrees: radians labelled as degrees?"),
    "degrees labelled as radians": (
        lambda p: write_sofa(p, impulses(8), units="radian, radian, metre"),
        "SourcePosition has azimuths beyond +-360 degrees"),
    "elevation beyond the pole": (
        lambda p: write_sofa(p, impulses(2), positions=[[0, 0, 1], [0, 135, 1]]),
        "SourcePosition has elevations outside -90..90 degrees (up to 135)"),
    "unknown angle units": (lambda p: write_sofa(p, impulses(2), units="grad, grad, metre"),
                            "SourcePosition has Units 'grad, grad, metre', expected"),
    "unknown lengths": (lambda p: write_sofa(p, impulses(2), positions=[[1, 0, 0]] * 2,
                                             position_type="cartesian", units="feet"),
                        "SourcePosition has Units 'feet', expected metre"),
    "negative distance": (lambda p: write_sofa(p, impulses(2), positions=[[0, 0, -1]] * 2),
                          "SourcePosition has negative distances"),
    "rate in kilohertz": (lambda p: write_sofa(p, impulses(2), fs=44.1),
                          "Data.SamplingRate is 44.1 Hz, not a plausible rate"),
    "rate of another unit": (lambda p: write_sofa(p, impulses(2), rate_units="kilohertz"),
                             "Data.SamplingRate has Units 'kilohertz', expected hertz"),
    "delay of minutes": (lambda p: write_sofa(p, impulses(2), delay=[[0, 48001]]),
                         "Data.Delay holds a delay of 48001 samples, more than 1 s"),
    "listener looking left": (
        lambda p: write_sofa(p, impulses(2), extra={"ListenerView": (
            [[0, 1, 0]], {"Type": "cartesian", "Units": "metre"})}),
        "ListenerView points along (0.0, 1.0, 0.0), not (1.0, 0.0, 0.0): directions "
        "relative to a turned listener are not supported"),
    "listener looking up, spherically": (
        lambda p: write_sofa(p, impulses(2), extra={"ListenerView": (
            [[0, 90, 1]], {"Type": "spherical", "Units": "degree, degree, metre"})}),
        "ListenerView points along"),
    "listener upside down": (
        lambda p: write_sofa(p, impulses(2), extra={"ListenerUp": ([[0, 0, -1]], {})}),
        "ListenerUp points along (0.0, 0.0, -1.0), not (0.0, 0.0, 1.0)"),
    "view of no length": (
        lambda p: write_sofa(p, impulses(2), extra={"ListenerView": ([[0, 0, 0]], {})}),
        "ListenerView has no direction (zero length)"),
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


def test_listener_orientation_as_the_convention_has_it_is_accepted(tmp_path):
    views = {"ListenerView": ([[2, 0, 0]], {"Type": "cartesian", "Units": "metre"}),
             "ListenerUp": ([[0, 90, 1]], {"Type": "spherical", "Units": "degree"})}
    hrirs = read_sofa(write_sofa(tmp_path / "set.sofa", impulses(2), extra=views))
    assert len(hrirs) == 2


@needs_kemar
def test_ears_at_one_place_are_refused_when_the_metadata_is_asked_for(tmp_path):
    path = tmp_path / "kemar.sofa"
    kemar_subset(path, step_deg=30, receivers=[[0, 0, 0], [0, 0, 0]])
    with pytest.raises(SofaError, match="does not tell the ears apart"):
        read_sofa(path, ears="metadata")
