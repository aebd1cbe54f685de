"""Selection of the coherent values and their statistics taken block by
block, against the same statistics formed directly on whole arrays; the
statistics and the picture from memory-mapped .npy arrays. None of these
needs the program."""

from __future__ import annotations

import math
import tracemalloc

import numpy as np
import pytest
from numpy.lib.format import open_memmap

from vannorel import (
    CueAccumulator, Cues, SelectionRule, band_time_constants_ms, coherent_frames,
    coherent_summary,
    cue_statistics, draw_cues, smoothing_constant, warmup_frames,
)
from vannorel.statistics.accumulator import quantiles_of_counts
from vannorel.statistics.summary import describe_statistics

FS, D, MAXILD = 8000, 4, 20.0


def itd_grid() -> np.ndarray:
    """The ITDs the program gives at FS and D: single((lag) / fs) * 1000."""
    lags = np.arange(-D, D + 1)
    return np.array([np.float32(float(np.float32(lag) / np.float32(FS)) * 1000)
                     for lag in lags], np.float32)


def random_cues(n: int, seed: int = 0) -> Cues:
    """Cues as the program could give them: ITD on its lag grid, ILD
    clipped to +-MAXILD (some values exactly at the clip), IC mostly high,
    a few NaN in IC."""
    rng = np.random.default_rng(seed)
    itd = itd_grid()[rng.integers(0, 2 * D + 1, n)]
    ild = np.clip(rng.normal(3, 8, n), -MAXILD, MAXILD).astype(np.float32)
    ic = rng.uniform(0.5, 1.0, n).astype(np.float32)
    ic[rng.integers(0, n, 5)] = np.nan
    a = smoothing_constant(10, FS)
    return Cues(ild=ild, itd=itd, ic=ic, power=rng.uniform(0, 1, n), fs=FS, maxitds=D,
                maxild=MAXILD, a=a, a1=a, a2=a)


def direct_statistics(ic, itd, ild, threshold, warmup, rising):
    """The selection and the statistics on whole arrays, numpy's way."""
    with np.errstate(invalid="ignore"):
        chosen = ic > np.float32(threshold)
        if rising:
            chosen &= np.concatenate([[False], ic[1:] > ic[:-1]])
    chosen[:warmup] = False
    q_itd = np.percentile(itd[chosen].astype(np.float64), [25, 50, 75])
    q_ild = np.percentile(ild[chosen].astype(np.float64), [25, 50, 75])
    return int(chosen.sum()), q_itd, q_ild, chosen


def feed(accumulator, cues, sizes, step=1):
    start = 0
    for size in sizes + [len(cues)]:
        stop = min(len(cues), start + size)
        accumulator.add(cues.ild[start:stop], cues.itd[start:stop], cues.ic[start:stop],
                        start * step)
        start = stop
    return accumulator.result()


@pytest.mark.parametrize("rising", [False, True])
@pytest.mark.parametrize("sizes", [[], [0, 1, 7, 0, 1000], [1] * 300 + [4095]])
def test_block_statistics_equal_those_of_whole_arrays(rising, sizes):
    cues = random_cues(6000)
    threshold, warmup = 0.8, 400  # 5 time constants of 10 ms at 8 kHz
    count, q_itd, q_ild, chosen = direct_statistics(cues.ic, cues.itd, cues.ild, threshold,
                                                    warmup, rising)
    rule = SelectionRule(threshold, rising, min_coherent_ms=1)
    s = feed(CueAccumulator(fs=FS, maxitds=D, maxild=MAXILD, warmup=warmup, rule=rule),
             cues, sizes)
    assert (s.frames, s.warmup_frames, s.coherent_frames) == (6000, warmup, count)
    assert s.coherent_fraction == count / (6000 - warmup)
    assert (s.itd_median_ms, s.itd_iqr_ms) == (q_itd[1], q_itd[2] - q_itd[0])
    assert (s.ild_median_db, s.ild_iqr_db) == (q_ild[1], q_ild[2] - q_ild[0])
    assert s.ild_exact and s.note == ""
    assert list(s.itd_values_ms) == list(itd_grid())
    assert list(s.itd_counts) == [np.sum(cues.itd[chosen] == v) for v in itd_grid()]
    assert list(s.ild_counts) == list(np.histogram(cues.ild[chosen], s.ild_edges_db)[0])
    assert np.array_equal(coherent_frames(cues, threshold, rising=rising), chosen)


@pytest.mark.parametrize("budget", [1 << 22, 500])
def test_bands_are_independent_series_with_their_own_warmup(budget):
    series = [random_cues(3000, seed) for seed in (1, 2, 3)]
    warmups = [0, 100, 2999]
    rule = SelectionRule(0.7, min_coherent_ms=1)
    accumulator = CueAccumulator(fs=FS, maxitds=D, maxild=MAXILD, warmup=warmups,
                                 rule=rule, bands=3, ild_budget=budget)
    for start in range(0, 3000, 1024):
        block = slice(start, start + 1024)
        accumulator.add(*(np.stack([getattr(c, name)[block] for c in series])
                          for name in ("ild", "itd", "ic")), start)
    s = accumulator.result()
    for band, (cues, warmup) in enumerate(zip(series, warmups)):
        alone = feed(CueAccumulator(fs=FS, maxitds=D, maxild=MAXILD, warmup=warmup,
                                    rule=rule), cues, [])
        assert s.coherent_frames[band] == alone.coherent_frames
        assert s.warmup_frames[band] == warmup
        assert np.array_equal(s.itd_median_ms[band], alone.itd_median_ms, equal_nan=True)
        assert list(s.itd_counts[band]) == list(alone.itd_counts)
        assert list(s.ild_counts[band]) == list(alone.ild_counts)
        if band < 2:
            assert abs(s.ild_median_db[band] - alone.ild_median_db) <= s.ild_resolution_db / 2
            assert abs(s.ild_iqr_db[band] - alone.ild_iqr_db) <= s.ild_resolution_db
    assert s.coherent_frames[2] < s.min_coherent and "fewer than" in s.note[2]
    assert math.isnan(s.itd_median_ms[2]) and s.note[:2] == ["", ""]


def test_ild_past_the_budget_comes_from_fine_bins_within_half_a_bin():
    cues = random_cues(20000, seed=4)
    rule = SelectionRule(0.0, min_coherent_ms=1)
    exact = feed(CueAccumulator(fs=FS, maxitds=D, maxild=MAXILD, warmup=0, rule=rule),
                 cues, [])
    binned = feed(CueAccumulator(fs=FS, maxitds=D, maxild=MAXILD, warmup=0, rule=rule,
                                 ild_budget=5000), cues, [3000, 3000])
    assert exact.ild_exact and not binned.ild_exact
    assert binned.ild_resolution_db == 2 * MAXILD / 80000
    assert abs(binned.ild_median_db - exact.ild_median_db) <= binned.ild_resolution_db / 2
    assert abs(binned.ild_iqr_db - exact.ild_iqr_db) <= binned.ild_resolution_db
    assert list(binned.ild_counts) == list(exact.ild_counts)
    assert binned.itd_median_ms == exact.itd_median_ms  # ITD stays exact


def test_a_median_at_the_clip_is_the_clip_value_even_from_bins():
    n = 1000
    ild = np.full(n, MAXILD, np.float32)
    ild[:300] = np.linspace(-5, 5, 300)
    accumulator = CueAccumulator(fs=FS, maxitds=D, maxild=MAXILD, warmup=0,
                                 rule=SelectionRule(0.5, min_coherent_ms=1), ild_budget=10)
    accumulator.add(ild, np.zeros(n, np.float32), np.ones(n, np.float32), 0)
    s = accumulator.result()
    assert not s.ild_exact and s.ild_median_db == MAXILD and s.itd_median_ms == 0


@pytest.mark.parametrize("coherent, medians", [(399, False), (400, True)])
def test_medians_need_the_minimum_of_coherent_values(coherent, medians):
    # 50 ms at 8 kHz: 400 values
    ic = np.zeros(1000, np.float32)
    ic[500:500 + coherent] = 0.99
    cues = Cues(ild=np.ones(1000), itd=np.zeros(1000), ic=ic, power=np.ones(1000), fs=FS,
                maxitds=D, maxild=MAXILD, a=1.0, a1=1.0, a2=1.0)
    s = coherent_summary(cues, 0.9, min_coherent_ms=50)
    assert s["coherent_frames"] == coherent
    assert (s["itd_median_ms"] == 0 and s["ild_median_db"] == 1) if medians else (
        math.isnan(s["itd_median_ms"]) and math.isnan(s["ild_iqr_db"]))
    assert (s["note"] == "") == medians
    if not medians:
        # ... and what IC the values have: 601 of 0 and 399 of 0.99, so the
        # median is 0 and 0.9899, the lower edge of the bin of 0.99, keeps 39.9 % of them.
        assert s["note"] == ("399 coherent values, fewer than the 400 (50 ms) that medians "
                             "need; median IC 0.0000; IC > 0.9899 keeps 39.9% of the values "
                             "(--ic-threshold)")


@pytest.mark.parametrize("alphas, frames", [
    ((smoothing_constant(10, FS),) * 3, 400),          # 5 x 80 samples
    ((smoothing_constant(5, FS), smoothing_constant(20, FS), 1.0), 800),
    ((1.0, 1.0, 1.0), 0),
    ((None, 0.1, 0.1), None), ((0.0, 0.1, 0.1), None), ((1.5, 0.1, 0.1), None),
])
def test_warmup_is_five_of_the_longest_time_constant(alphas, frames):
    assert warmup_frames(*alphas) == frames


def test_unknown_warmup_leaves_nothing_out_and_says_so():
    cues = random_cues(2000)
    cues.a = None
    s = coherent_summary(cues, 0.5)
    assert s["coherent_frames"] == np.sum(cues.ic > 0.5) and math.isnan(s["warmup_s"])
    assert "warm-up unknown" in s["note"]


@pytest.mark.parametrize("values, counts", [
    ([1.0], [1]), ([1.0, 2.0], [1, 1]), ([0.0, 0.5, 3.0], [2, 0, 5]),
    ([-0.25, 0.0, 0.125, 0.375], [3, 1, 4, 2]),
])
def test_quantiles_of_counts_equal_numpy_on_the_repeated_values(values, counts):
    data = np.repeat(values, counts)
    expected = np.percentile(data, [25, 50, 75])
    assert list(quantiles_of_counts(np.array(values), np.array(counts))[0]) == list(expected)


def test_band_time_constants_in_ms_or_in_cycles():
    cf = np.array([100.0, 1000.0, 8000.0])
    assert list(band_time_constants_ms(cf, ms=10)) == [10, 10, 10]
    assert list(band_time_constants_ms(cf, cycles=4)) == [40, 4, 0.5]
    for bad in (dict(), dict(ms=10, cycles=4), dict(cycles=0), dict(ms=-1)):
        with pytest.raises(ValueError):
            band_time_constants_ms(cf, **bad)


def memmapped_cues(tmp_path, cues: Cues) -> Cues:
    """``cues`` written as .npy files and read back as memory maps."""
    arrays = {}
    for name in ("ild", "itd", "ic", "power"):
        values = getattr(cues, name)
        written = open_memmap(tmp_path / f"{name}.npy", mode="w+", dtype=np.float32,
                              shape=values.shape)
        written[:] = values
        written.flush()
        del written
        arrays[name] = np.load(tmp_path / f"{name}.npy", mmap_mode="r")
    mapped = Cues(**arrays, **cues.parameters())
    assert isinstance(mapped.ic.base, np.memmap) or isinstance(mapped.ic, np.memmap)
    return mapped


def test_memory_mapped_cues_give_the_statistics_and_picture_of_those_in_memory(tmp_path):
    cues = random_cues(300_000, seed=5)
    mapped = memmapped_cues(tmp_path, cues)
    rule = SelectionRule(0.8, rising=True)
    assert cue_statistics(mapped, rule).row() == cue_statistics(cues, rule).row()

    def picture(c):
        figure = draw_cues(c, rule=rule)
        figure.canvas.draw()
        return np.asarray(figure.canvas.buffer_rgba())

    assert np.array_equal(picture(mapped), picture(cues))


def test_statistics_and_picture_of_a_long_mapped_series_stay_in_bounded_memory(tmp_path):
    n = 4_000_000  # 16 MB per series
    cues = random_cues(n, seed=6)
    mapped = memmapped_cues(tmp_path, cues)
    del cues
    tracemalloc.start()
    try:
        statistics = cue_statistics(mapped, SelectionRule(0.9))
        _, peak_statistics = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        draw_cues(mapped, rule=SelectionRule(0.9)).canvas.draw()
        _, peak_picture = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # the exact ILD values (about 4 bytes for each of 0.8 n) are kept, the rest not
    assert statistics.ild_exact
    assert peak_statistics < 4 * 0.2 * n + 12e6
    assert peak_picture < 4 * 0.2 * n + 24e6


def test_the_statistics_say_why_there_is_no_median():
    cues = random_cues(2000)
    statistics = cue_statistics(cues, SelectionRule(0.9999))
    line = describe_statistics(statistics)
    assert "no medians" in line and "fewer than the 400 (50 ms)" in line
    assert "ITD median" not in line
    heading = draw_cues(cues, rule=SelectionRule(0.9999))._suptitle.get_text()
    assert "no medians" in heading


def test_values_kept_every_hop_th_sample_from_an_offset():
    full = random_cues(8000, seed=7)
    kept = Cues(full.ild[100::4], full.itd[100::4], full.ic[100::4], full.power[100::4],
                **full.parameters())
    kept.offset, kept.hop = 100, 4
    # warm-up 400 samples: kept values 100 + 4 k >= 400 from k = 75 on
    count, q_itd, q_ild, chosen = direct_statistics(kept.ic, kept.itd, kept.ild, 0.8, 75,
                                                    False)
    s = cue_statistics(kept, SelectionRule(0.8))
    assert (s.warmup_frames, s.coherent_frames, s.min_coherent) == (75, count, 100)
    assert (s.itd_median_ms, s.ild_iqr_db) == (q_itd[1], q_ild[2] - q_ild[0])
    assert np.array_equal(coherent_frames(kept, 0.8), chosen)
    heading = draw_cues(kept, rule=SelectionRule(0.8))._suptitle.get_text()
    assert heading.startswith(f"{len(kept)} frames, {count / (len(kept) - 75):.1%} with IC > 0.8")


def test_cues_without_their_run_parameters_still_get_exact_medians():
    cues = random_cues(3000, seed=8)
    bare = Cues(cues.ild, cues.itd, cues.ic, cues.power)  # as read from a cue file alone
    count, q_itd, q_ild, _ = direct_statistics(bare.ic, bare.itd, bare.ild, 0.7, 0, False)
    s = cue_statistics(bare, SelectionRule(0.7))
    assert (s.coherent_frames, s.min_coherent) == (count, 50)  # 50 "ms" read as values
    assert (s.itd_median_ms, s.itd_iqr_ms) == (q_itd[1], q_itd[2] - q_itd[0])
    assert s.ild_median_db == q_ild[1] and "warm-up unknown" in s.note
    assert s.itd_counts.sum() == count
