"""The band cue against ground truth made apart from the program: known
fractional delays, an amplitude-modulated tone whose envelope and carrier
are delayed apart, a lateral source and two sources through the measured
KEMAR head, whose own responses give each band's ITD."""

from __future__ import annotations

import os
import re

import numpy as np
import pytest
import soundfile

from vannorel import bands

FS = 48000
KEMAR = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"
needs_kemar = pytest.mark.skipif(not os.path.isfile(KEMAR),
                                 reason="libmysofa1's KEMAR set not installed")


def fractionally_delayed(x: np.ndarray, delay: float) -> np.ndarray:
    """x delayed by ``delay`` samples, exactly for the periodic signal (a
    phase shift of every frequency of the DFT)."""
    spectrum = np.fft.rfft(x)
    frequency = np.fft.rfftfreq(x.size)
    return np.fft.irfft(spectrum * np.exp(-2j * np.pi * frequency * delay), x.size)


def steady(maps: bands.BandCues, name: str) -> np.ndarray:
    """A map past each band's warm-up (the longest one)."""
    values = maps.extra[name] if name in maps.extra else getattr(maps, name)
    first = int(np.max(maps.params["warmup"])) // int(maps.params["hop"]) + 1
    return values[:, first:]


@pytest.mark.parametrize("delay", [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9])
def test_fractional_delay_in_every_band(delay):
    x = np.random.default_rng(int(delay * 10)).standard_normal(FS // 2)
    left = x.astype(np.float32)
    right = fractionally_delayed(x, delay).astype(np.float32)
    m = bands.analyze_bands(left, right, FS, hop_ms=0.5)
    itd_us = np.median(steady(m, "itd"), axis=1) * 1000.0
    ic = np.median(steady(m, "ic"), axis=1)
    assert np.all(np.abs(itd_us - delay / FS * 1e6) < 2.0), itd_us - delay / FS * 1e6
    assert np.all(ic >= 0.99), ic
    # The program's whole-lag IC is what falls with frequency: the cue's does not.
    if delay == 0.5:
        assert np.median(steady(m, "ic_integer")[-1]) < 0.9995 < ic[-1]


def test_envelope_itd_is_the_envelopes_delay_not_the_carriers():
    # A 4 kHz carrier delayed by 0.1 ms, its 150 Hz modulation by 0.4 ms; the
    # carrier's period, 0.25 ms, makes 0.1 and 0.35 ms its only ITDs in range.
    t = np.arange(FS // 2) / FS
    carrier_ms, envelope_ms = 0.1, 0.4

    def am(delay_carrier, delay_envelope):
        return ((1 + 0.8 * np.cos(2 * np.pi * 150 * (t - delay_envelope / 1000)))
                * np.cos(2 * np.pi * 4000 * (t - delay_carrier / 1000))).astype(np.float32)

    m = bands.analyze_bands(am(0, 0), am(carrier_ms, envelope_ms), FS, low_hz=3000,
                            high_hz=5000)
    near = np.argmin(np.abs(m.cf - 4000))
    assert m.params["band_cues"][near] == "envelope"
    envelope = np.median(steady(m, "envelope_itd")[near])
    assert envelope == pytest.approx(envelope_ms, abs=0.01)
    assert np.median(steady(m, "itd")[near]) == pytest.approx(envelope_ms, abs=0.01)
    # The fine structure of the same band gives the carrier's, up to whole
    # periods, in every value (which alias varies: a median would mix them).
    fine = bands.analyze_bands(am(0, 0), am(carrier_ms, envelope_ms), FS, low_hz=3000,
                               high_hz=5000, cues="fine")
    periods = (steady(fine, "fine_itd")[near] - carrier_ms) / 0.25
    assert np.all(np.abs(periods - np.round(periods)) * 0.25 < 0.01)
    # Alone, it cannot tell which: every value is marked, none shown.
    assert np.all(steady(fine, "ambiguous")[near] == 1)
    assert np.all(np.isnan(steady(fine, "itd")[near]))


def kemar_source(azimuth: float, seconds: float, seed: int, turn: int = -1,
                 rate_hz: float = 0.0):
    """Noise through KEMAR's response at an azimuth (SOFA: +90 is the left),
    convolved here with scipy; the head's sampling frequency. With turn 0
    or 1 the noise sounds in every other 200 ms (ramped over 10 ms): the
    first, or the second, of two talkers taking turns. With rate_hz, it is
    modulated at full depth at that rate."""
    from scipy.signal import fftconvolve
    from vannorel.heads.sofa import read_sofa

    head = read_sofa(KEMAR)
    i = head.nearest(azimuth)
    fs = int(head.fs)
    source = np.random.default_rng(seed).standard_normal(int(seconds * fs)) * 0.1
    if turn >= 0:
        t = np.arange(source.size) / fs
        phase = (t / 0.2 + turn) % 2.0  # on in [0, 1)
        ramp = np.clip(np.minimum(phase, 1.0 - phase) / 0.05, 0.0, 1.0) * (phase < 1.0)
        source *= np.sin(0.5 * np.pi * ramp) ** 2
    if rate_hz:
        source *= 0.5 - 0.5 * np.cos(2.0 * np.pi * rate_hz * np.arange(source.size) / fs)
    return (fftconvolve(source, head.left[i])[: source.size],
            fftconvolve(source, head.right[i])[: source.size], head, i, fs)


def response_itd_ms(head, i: int, cf: np.ndarray, fs: int) -> np.ndarray:
    """Each band's ITD of the responses themselves, computed with scipy
    apart from the analysis (vannorel.heads.response_cues): the phase delay
    at its centre frequency, taken by whole periods to the peak of the
    cross-correlation of both responses through scipy's gammatone filter
    nearest their broadband ITD; positive when the right ear lags."""
    from vannorel.heads.response_cues import response_band_cues

    return response_band_cues(head.left[i], head.right[i], cf, fs).fine_itd_ms


@needs_kemar
@pytest.mark.parametrize("azimuth", [90, -90])
def test_no_unmarked_itd_beyond_the_head_on_a_lateral_source(azimuth):
    left, right, head, i, fs = kemar_source(azimuth, 1.0, 3)
    m = bands.analyze_bands(left.astype(np.float32), right.astype(np.float32), fs, hop_ms=0)
    itd = steady(m, "itd")
    shown = np.isfinite(itd)
    assert np.all(np.abs(itd[shown]) <= bands.HEAD_ITD_MS)
    # The marked values are exactly the NaN ones, and the statistics count them.
    assert np.array_equal(~shown, steady(m, "ambiguous") == 1)
    assert np.all(m.statistics["ambiguous"] <= m.statistics["coherent"])
    # Cues in every band, on the source's side.
    medians = m.statistics["itd_median_ms"]
    assert np.all(np.isfinite(medians)), m.cf[~np.isfinite(medians)]
    assert np.all(np.sign(medians) == (1 if azimuth > 0 else -1))


def mixture_summary(left, right, fs, tmp_path, run_cli, name):
    path = tmp_path / name
    soundfile.write(path, np.stack([left, right], axis=1).astype(np.float32), fs,
                    subtype="FLOAT")
    return run_cli("bands", path, "-o", tmp_path / (name + ".npz"), "--plot",
                   tmp_path / (name + ".png"))


def response_peak_ms(head, i: int, fs: int) -> float:
    """The whole lag (ms) of the peak of the cross-correlation of the
    responses themselves: a source's broadband ITD."""
    full = np.correlate(head.right[i], head.left[i], "full")
    return (np.argmax(full) - (head.left.shape[1] - 1)) * 1000.0 / fs


def broadband_modes(stdout: str) -> list:
    """The ITD modes (ms) that analyze's summary prints, ascending."""
    found = re.search(r"ITD modes (.*?)\.( |$)", stdout)
    assert found, stdout
    return sorted(float(v) for v in re.findall(r"([+-]\d+\.\d+) ms \(\d+ %\)", found.group(1)))


@needs_kemar
def test_two_sources_give_two_modes_and_a_warning(tmp_path, run_cli):
    # Two sources that take turns (as talkers do): each band's histogram
    # holds both, each in the moments it sounds alone. (Two steady noises
    # sounding at once never leave a band to one of them long enough:
    # test_two_steady_sources_at_once_give_two_broadband_modes.)
    a_left, a_right, head, ia, fs = kemar_source(60, 2.0, 4, turn=0)
    b_left, b_right, _, ib, _ = kemar_source(-30, 2.0, 5, turn=1)
    left, right = a_left + b_left, a_right + b_right
    # KEMAR's own responses at -30 degrees are less coherent than 0.98 in
    # the 1 kHz band (0.954 for that source alone): a threshold below it.
    m = bands.analyze_bands(left.astype(np.float32), right.astype(np.float32), fs,
                            ic_threshold=0.95)
    s = m.statistics
    # From 150 Hz: below, the responses' own ITD (measured responses of
    # 512 taps, whose phase is least sure there) and the cues of noise
    # through them differ by 40 to 100 us in the two lowest bands, for one
    # source as for two.
    low = np.flatnonzero((m.cf >= 150) & (m.cf <= 1400))
    truth = np.stack([response_itd_ms(head, ib, m.cf[low], fs),
                      response_itd_ms(head, ia, m.cf[low], fs)], axis=1)  # -30 is the lower
    sample_ms = 1000.0 / fs
    both = 0
    for row, b in enumerate(low):
        found = np.sort(s["itd_mode"][b][np.isfinite(s["itd_mode"][b])])
        # No mode at an alias: each lies within a sample of a source's own.
        near = np.abs(found[:, None] - truth[row][None, :]) < sample_ms
        assert near.any(axis=1).all(), (m.cf[b], found, truth[row])
        if s["itd_modes"][b] == 2:
            assert near[0, 0] and near[1, 1], (m.cf[b], found, truth[row])
            both += 1
        else:
            # One source's peak lies at its alias, which the envelope does
            # not tell apart: its values are marked, not shown as a mode.
            assert s["ambiguous"][b] > 0.2 * s["coherent"][b], m.cf[b]
    assert both >= low.size - 1
    done = mixture_summary(left, right, fs, tmp_path, run_cli, "two.wav")
    assert done.returncode == 0, done.stderr
    assert "warning:" in done.stdout and "several modes" in done.stdout
    assert "modes: ITD ms" in done.stdout
    assert (tmp_path / "two.wav.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Broadband: analyze's summary gives the two modes, each within a sample
    # of the peak of the responses' own cross-correlation, and warns.
    done = run_cli("analyze", tmp_path / "two.wav", "-o", tmp_path / "two.npz")
    assert done.returncode == 0, done.stderr
    assert "warning: the histograms have several modes" in done.stdout
    found = broadband_modes(done.stdout)
    assert len(found) == 2, found
    for value, i in zip(found, (ib, ia)):
        assert abs(value - response_peak_ms(head, i, fs)) < sample_ms + 1e-9, (value, i)
    # One source: one mode in every band up to 1.4 kHz, and no warning.
    one = bands.analyze_bands(a_left.astype(np.float32), a_right.astype(np.float32), fs)
    assert np.all(one.statistics["itd_modes"][m.cf <= 1400] == 1)
    done = mixture_summary(a_left, a_right, fs, tmp_path, run_cli, "one.wav")
    assert done.returncode == 0 and "several" not in done.stdout
    done = run_cli("analyze", tmp_path / "one.wav", "-o", tmp_path / "one.npz")
    assert done.returncode == 0 and "several" not in done.stdout and "ITD median" in done.stdout


@needs_kemar
def test_two_fluctuating_sources_at_once_give_two_modes_per_band():
    # Both sound all the time, modulated at full depth at 4 and 6.5 Hz: each
    # leaves the bands to the other in its dips, and every band's histogram
    # holds both. From 300 Hz: in the narrower bands below, the dips are
    # smoothed over and the modes lie up to 90 us off, or a third one shows.
    options = dict(high_hz=1400, ic_threshold=0.95, tau_ic_ms=5.0, tau_ild_ms=5.0,
                   tau_itd_ms=5.0)
    a_left, a_right, head, ia, fs = kemar_source(60, 2.0, 4, rate_hz=4.0)
    b_left, b_right, _, ib, _ = kemar_source(-30, 2.0, 5, rate_hz=6.5)
    m = bands.analyze_bands((a_left + b_left).astype(np.float32),
                            (a_right + b_right).astype(np.float32), fs, **options)
    low = np.flatnonzero(m.cf >= 300)
    truth = np.stack([response_itd_ms(head, ib, m.cf[low], fs),
                      response_itd_ms(head, ia, m.cf[low], fs)], axis=1)  # -30 is the lower
    found = m.statistics["itd_mode"][low]
    assert np.all(m.statistics["itd_modes"][low] == 2), m.statistics["itd_modes"]
    assert np.all(np.abs(found[:, :2] - truth) < 1000.0 / fs), (m.cf[low], found, truth)
    # One of them alone: one mode in every band.
    one = bands.analyze_bands(a_left.astype(np.float32), a_right.astype(np.float32), fs,
                              **options)
    assert np.all(one.statistics["itd_modes"] == 1), one.statistics["itd_modes"]


@needs_kemar
def test_two_steady_sources_at_once_give_two_broadband_modes(tmp_path, run_cli):
    # Two noises sounding together without a pause, at equal level. In a
    # band up to 1.4 kHz the ears hear their sum, whose interaural phase
    # lies within a sample of one source's only while that source carries
    # some 98 % of the band's power: no window of a period or of 10 ms does
    # so long enough for a mode (docs/band-cues.md). Broadband, the
    # cross-correlation has a peak at each source's ITD, and with short
    # time constants each peak is the larger one in some windows.
    a_left, a_right, head, ia, fs = kemar_source(60, 2.0, 4)
    b_left, b_right, _, ib, _ = kemar_source(-30, 2.0, 5)
    short = ["--tau-ic-ms", "2", "--tau-ild-ms", "2", "--tau-itd-ms", "2", "--ic-threshold", "0.3"]
    sample_ms = 1000.0 / fs
    cases = (("two.wav", a_left + b_left, a_right + b_right, (ib, ia)),
             ("one.wav", a_left, a_right, (ia,)))
    for name, left, right, sources in cases:
        path = tmp_path / name
        soundfile.write(path, np.stack([left, right], axis=1).astype(np.float32), fs,
                        subtype="FLOAT")
        done = run_cli("analyze", path, "-o", tmp_path / (name + ".npz"), *short)
        assert done.returncode == 0, done.stderr
        truth = [response_peak_ms(head, i, fs) for i in sources]
        if len(sources) == 1:
            assert "several" not in done.stdout, done.stdout
            median = float(re.search(r"ITD median ([+-][\d.]+) ms", done.stdout).group(1))
            assert abs(median - truth[0]) < sample_ms + 1e-9, (median, truth)
            continue
        assert "warning: the histograms have several modes" in done.stdout, done.stdout
        found = broadband_modes(done.stdout)
        assert len(found) == 2, found
        assert np.all(np.abs(np.array(found) - truth) < sample_ms + 1e-9), (found, truth)


@pytest.mark.parametrize("options, message", [
    (dict(cues="sometimes"), "cues must be one of"),
    (dict(head_itd_ms=0.0), "head's largest ITD must be positive"),
    (dict(head_itd_ms=float("nan")), "head's largest ITD must be positive"),
])
def test_bad_band_cue_options_are_refused(options, message):
    x = np.zeros(4000, np.float32)
    with pytest.raises(ValueError, match=message):
        bands.analyze_bands(x, x, FS, **options)


def test_the_core_refuses_bad_band_cue_setups():
    from vannorel.analysis.extension import load_extension

    core = load_extension()
    base = dict(fs=FS, cf=[500.0], maxild=40.0, maxitds=10, a=[0.01], a1=[0.01], a2=[0.01],
                envelope=[False], envelope_cutoff=1000.0, warmup=[0], hop=1, jobs=1,
                ic_threshold=0.98, rising=False, ild_fine_bins=100)
    for extra, message in ((dict(cues=["sideways"]), "fine, envelope or both"),
                           (dict(cues=["fine", "fine"]), "one entry per band"),
                           (dict(itd_bins_per_lag=0), "itdBinsPerLag"),
                           (dict(envelope_mean_cutoff=-1.0), "mean cut-off"),
                           (dict(envelope_mean_cutoff=FS), "mean cut-off")):
        with pytest.raises(ValueError, match=message):
            core.BandAnalysis(**base, **extra)
    with pytest.raises(ValueError, match="share and the valley ratio"):
        core.histogram_modes(np.ones(5, np.int64), 1, 1, 0.5, 2.0)


@pytest.mark.parametrize("delay", [0.2, 0.5, 0.8])
def test_broadband_subsample_itd_of_a_fractional_delay(delay):
    # White noise, the right channel a fractional delay of the left: the
    # whole-lag ITD is off by up to half a sample, the refined one by less
    # than 0.1 sample (the parabola's bound on a sinc-shaped peak).
    import vannorel

    x = np.random.default_rng(int(delay * 10) + 20).standard_normal(FS // 4)
    left = x.astype(np.float32)
    right = fractionally_delayed(x, delay).astype(np.float32)
    cues = vannorel.analyze(left, right, FS, subsample=True)
    steady_ = slice(FS // 20, None)
    sample_ms = 1000.0 / FS
    refined = np.median(cues.itd_refined[steady_])
    assert abs(refined - delay * sample_ms) < 0.1 * sample_ms
    assert abs(np.median(cues.itd[steady_]) - delay * sample_ms) >= 0.19 * sample_ms
    assert np.median(cues.ic_refined[steady_]) >= np.median(cues.ic[steady_])
    assert cues.itd_refined.dtype == np.float32 and cues.itd_refined.size == cues.itd.size
    # The four series stay the program's; the hop thins the refined ones alike.
    plain = vannorel.analyze(left, right, FS)
    assert plain.itd_refined is None and plain.itd.tobytes() == cues.itd.tobytes()
    hopped = vannorel.analyze(left, right, FS, subsample=True, hop=1.0)
    assert np.array_equal(hopped.itd_refined, cues.itd_refined[::hopped.hop])
