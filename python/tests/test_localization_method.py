"""The numerics of localisation, each against values worked out by hand:
wrapping to a band's period, circular centres, the refined azimuth, the
selection rules and the peak rule of the histogram."""

from __future__ import annotations

import numpy as np
import pytest

from vannorel.heads._localization_method import (
    SILENT_POWER, azimuth_histogram, circular_mean_and_spread, coherent_mask, histogram_peaks,
    refined_azimuths,
)
from vannorel.heads.localization_table import circular_centre_and_iqr, wrapped_to_period


@pytest.mark.parametrize("value, period, expected", [
    (0.9, 1.0, -0.1), (0.5, 1.0, -0.5), (-0.5, 1.0, -0.5), (1.2, 1.0, 0.2), (-1.7, 1.0, 0.3),
    (0.3, 12.5, 0.3),
])
def test_wrapped_to_period(value, period, expected):
    assert wrapped_to_period(np.array(value), np.array(period)) == pytest.approx(expected)


def test_the_circular_centre_of_itds_straddling_half_a_period():
    # the same delay seen as +0.49 and -0.49 ms (period 1 ms): a median would say 0
    centre, iqr = circular_centre_and_iqr(np.array([0.49, -0.49, 0.48, -0.48, 0.5]), 1.0)
    assert abs(abs(centre) - 0.5) < 0.01
    assert iqr < 0.03


def test_the_extension_s_circular_mean_agrees_with_numpy_s_complex_mean(core):
    rng = np.random.default_rng(7)
    for period in (0.3, 1.0, 360.0):
        values = period * (rng.normal(0.2, 0.15, 50) + rng.integers(-3, 4, 50))
        weights = rng.uniform(0.0, 2.0, 50)
        vector = np.sum(weights * np.exp(2j * np.pi * values / period)) / weights.sum()
        centre, length, spread = core.circular_mean(values, weights, period=period)
        assert centre == pytest.approx(np.angle(vector) * period / (2 * np.pi), abs=1e-12 * period)
        assert length == pytest.approx(abs(vector), abs=1e-13)
        assert spread == pytest.approx(np.sqrt(-2 * np.log(abs(vector))) * period / (2 * np.pi))
    x = np.linspace(-50.0, 50.0, 101)
    np.testing.assert_allclose(core.portable_exp(x), np.exp(x), rtol=1e-15)


@pytest.mark.parametrize("call, words", [
    (lambda c: c.circular_mean(np.ones(3), np.ones(2), period=1.0), "one per value"),
    (lambda c: c.circular_mean(np.ones((2, 2)), period=1.0), "must be 1-D"),
    (lambda c: c.circular_mean(np.ones(3), period=0.0), "finite and positive"),
    (lambda c: c.circular_mean(np.ones(2), np.array([1.0, -1.0]), period=1.0), "finite and >= 0"),
    (lambda c: c.portable_exp(np.array([1.0, 800.0])), r"within \+-700"),
    (lambda c: c.portable_exp(np.array([np.nan])), r"within \+-700"),
])
def test_the_extension_s_numerics_refuse_what_means_nothing(core, call, words):
    with pytest.raises(ValueError, match=words):
        call(core)


def test_the_refined_azimuth_is_exact_for_a_parabola_and_wraps():
    grid = np.arange(-175.0, 181.0, 5.0)
    for true in (12.3, 178.9, -179.2):
        distance = (grid - true + 180.0) % 360.0 - 180.0
        found = refined_azimuths(-(distance ** 2)[None, :], grid)[0]
        assert (found - true + 180.0) % 360.0 - 180.0 == pytest.approx(0.0, abs=1e-9)


@pytest.mark.parametrize("azimuth, mean", [([179.0, -179.0], 180.0), ([10.0, 20.0], 15.0),
                                           ([-90.0, -80.0, -100.0], -90.0)])
def test_circular_mean(azimuth, mean):
    centre, spread = circular_mean_and_spread(np.array(azimuth), np.ones(len(azimuth)))
    assert (centre - mean + 180.0) % 360.0 - 180.0 == pytest.approx(0.0, abs=1e-9)
    assert 0.0 < spread < 12.0


def selection(ic, power=None, past=None, **rule):
    ic = np.atleast_2d(np.asarray(ic, np.float64))
    power = np.ones_like(ic) if power is None else np.atleast_2d(power)
    past = np.ones(ic.shape[1], bool) if past is None else np.asarray(past)
    options = dict(rule="relative", coherent_share=0.3, ic_threshold=0.9, rising=False)
    options.update(rule)
    return coherent_mask(ic, power, past, **options)[0]


RAMP = [0.60, 0.95, 0.70, 0.90, 0.65, 0.85, 0.75, 0.80, 0.55, 0.92]


RISING = [0.95, 0.96, 0.97, 0.96, 0.99, 0.99]


@pytest.mark.parametrize("ic, rule, kept", [
    (RAMP, dict(), [1, 3, 9]),  # the three most coherent of ten
    (RAMP, dict(coherent_share=0.05), [1]),  # never fewer than one
    (RAMP, dict(rule="fixed", ic_threshold=0.85), [1, 3, 9]),  # IC > 0.85, not equal
    (RAMP, dict(rising=True), [1, 3, 9]),  # each follows a lower value
    # the first has no value before it, a fall and an equal value are no onsets
    (RISING, dict(rule="fixed", ic_threshold=0.9, rising=True), [1, 2, 4]),
    (RISING, dict(coherent_share=0.5, rising=True), [2, 4]),
])
def test_selection_rules(ic, rule, kept):
    assert np.flatnonzero(selection(ic, **rule)).tolist() == kept


def test_selection_leaves_out_the_warm_up_silence_and_incoherent_bands():
    past = np.array([False] * 3 + [True] * 7)
    assert np.flatnonzero(selection(RAMP, past=past)).tolist() == [3, 5, 9]
    quiet = np.where(np.arange(10) == 1, SILENT_POWER, 1.0)
    assert 1 not in np.flatnonzero(selection(RAMP, power=quiet)).tolist()
    assert not selection(np.full(10, 0.4)).any()  # the most coherent share of noise: none


def histogram_of(weights_at):
    azimuth = np.concatenate([np.full(int(w), a, np.float64) for a, w in weights_at])
    return azimuth_histogram(azimuth, np.ones(azimuth.size))


@pytest.mark.parametrize("weights_at, options, expected", [
    ([(178, 50), (-178, 50)], {}, [180]),  # one source across +-180
    ([(30, 60), (60, 40)], {}, [30, 60]),  # strongest first
    ([(30, 60), (45, 40)], {}, [30]),  # closer than the separation
    ([(30, 60), (45, 40)], dict(min_separation_deg=10.0), [30, 45]),
    ([(30, 97), (-120, 3)], {}, [30]),  # below the least weight
    ([(30, 60), (60, 40)], dict(max_sources=1), [30]),
    ([(-40, 50), (40, 50)], {}, [-40, 40]),  # equal: the lower azimuth first
])
def test_histogram_peaks(weights_at, options, expected):
    bins, histogram, smoothed = histogram_of(weights_at)
    rule = dict(max_sources=4, min_weight=0.05, min_separation_deg=20.0)
    rule.update(options)
    peaks = histogram_peaks(bins, histogram, smoothed, **rule)
    assert [float(bins[p]) for p in peaks] == expected
    assert smoothed.sum() == pytest.approx(histogram.sum())
