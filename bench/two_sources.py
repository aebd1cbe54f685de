#!/usr/bin/python3
"""Two noises at once through KEMAR (+60 and -30 degrees, equal level,
2 s each, libmysofa1's file): what the per-band and the broadband
histograms show of each source, for steady noises and for noises
modulated at full depth at 4 and 6.5 Hz.

Per band (80 Hz to 1.4 kHz) and rule: the share of the counted values
whose ITD lies within one sample of each source's own band ITD, and the
modes of their histogram. Steady noises: the defaults (10 ms, IC > 0.98),
and the most coherent tenth of each band's values with time constants of
10 ms and of one period of the band; modulated noises: IC > 0.95 with
time constants of 10 and 5 ms.

The ground truth is computed here with scipy from the responses, apart
from the package. A source's band ITD (and that of both together, two
independent sources of equal power adding their cross-spectra): the phase
of the cross-spectrum weighted by the power response of the band's
gammatone filter, over its centre frequency, taken by whole periods to
the peak of the band responses' cross-correlation. The glimpses: the
share of the windows (one period, 10 ms) in which one source carries so
much of the band's power that the sum's interaural phase lies within a
sample of its own, a power share above 1 - sample / |ITD difference|
(the sum's phase is about the power-weighted mean of the two while they
lie less than half a period apart), from the sources' own band signals
(scipy's gammatone, Hilbert envelope, an exponential window). Broadband:
the modes of `analyze`'s histogram for time constants of 10, 5 and 2 ms
and IC thresholds of 0.2 to 0.6, against the peak of each source's
responses' cross-correlation.

    PYTHONPATH=python /usr/bin/python3 bench/two_sources.py [--seconds S] [--jobs N]
"""

import argparse

import numpy as np
from scipy.signal import fftconvolve, gammatone, hilbert, lfilter

import vannorel
from vannorel import bands
from vannorel.analysis.band_modes import (ITD_KERNEL_LAGS, ITD_SEPARATION_LAGS,
                                          modes_on_axis, with_modes)
from vannorel.heads.sofa import debian_kemar, read_sofa
from vannorel.statistics.selection import SelectionRule
from vannorel.statistics.summary import cue_statistics

AZIMUTHS = (60, -30)
HIGH_HZ = 1400.0
STEADY_RULES = (("defaults", dict(), None),
                ("10 ms, top 10 %", dict(ic_threshold=0.0), 0.1),
                ("1 period, top 10 %", dict(ic_threshold=0.0, tau_cycles=1.0), 0.1))
MODULATION_HZ = (4.0, 6.5)
MODULATED_RULES = (("IC > 0.95", dict(ic_threshold=0.95), None),
                   ("5 ms, IC > 0.95", dict(ic_threshold=0.95, tau_ic_ms=5.0, tau_ild_ms=5.0,
                                            tau_itd_ms=5.0), None))


def band_itd_ms(head, rows, cf: np.ndarray, fs: int) -> np.ndarray:
    """Per band: the ITD (ms, positive when the right ear lags) of the
    sources in ``rows`` sounding together at equal power."""
    out = []
    size = 1 << 16
    frequency = np.fft.rfftfreq(size, 1.0 / fs)
    for f in cf:
        taps, _ = gammatone(f, "fir", fs=fs)
        full, cross = 0.0, 0.0
        for i in rows:
            left = fftconvolve(head.left[i], taps)
            right = fftconvolve(head.right[i], taps)
            full = full + np.correlate(right, left, "full")
            cross = cross + np.fft.rfft(head.right[i], size) * np.conj(
                np.fft.rfft(head.left[i], size))
        lags = np.arange(-left.size + 1, left.size)
        window = np.abs(lags) <= fs // 1000
        k = np.flatnonzero(window)[np.argmax(full[window])]
        y0, y1, y2 = full[k - 1], full[k], full[k + 1]
        peak = (lags[k] + 0.5 * (y0 - y2) / (y0 - 2 * y1 + y2)) * 1000.0 / fs
        b = 1.019 * 24.7 * (4.37 * f / 1000.0 + 1.0)
        weight = np.abs(1.0 + 1j * (frequency - f) / b) ** -8.0
        phase = -np.angle(np.sum(weight * cross)) / (2 * np.pi * f) * 1000.0
        out.append(phase + 1000.0 / f * np.round((peak - phase) * f / 1000.0))
    return np.array(out)


def glimpse_shares(pairs, cf: np.ndarray, own, fs: int, skip: int):
    """Per band and window (one period, 10 ms): the share of the windows
    in which one source's share of the band's power reaches
    1 - sample / |ITD difference|."""
    shares = np.zeros((cf.size, 2))
    for b, f in enumerate(cf):
        taps, _ = gammatone(f, "fir", fs=fs)
        power = [sum(np.abs(hilbert(fftconvolve(ear, taps)[: ear.size])) ** 2 for ear in pair)
                 for pair in pairs]
        needed = 1.0 - 1.0 / (fs / 1000.0 * abs(own[0][b] - own[1][b]))
        for column, tau in enumerate((1.0 / f, 0.010)):
            alpha = 1.0 - np.exp(-1.0 / (tau * fs))
            a, other = (lfilter([alpha], [1.0, alpha - 1.0], p)[skip:] for p in power)
            w = a / (a + other)
            shares[b, column] = np.mean((w >= needed) | (w <= 1.0 - needed))
    return shares


def render(head, seconds: float, rates=(None, None)):
    """The two sources' ear signals, one pair each; with rates, each noise
    modulated at full depth at its rate (Hz), as the localisation scenes."""
    fs = int(head.fs)
    pairs = []
    for seed, azimuth, rate in zip((4, 5), AZIMUTHS, rates):
        i = head.nearest(azimuth)
        x = np.random.default_rng(seed).standard_normal(int(seconds * fs)) * 0.1
        if rate:
            x *= 0.5 - 0.5 * np.cos(2.0 * np.pi * rate * np.arange(x.size) / fs)
        pairs.append((fftconvolve(x, head.left[i])[: x.size],
                      fftconvolve(x, head.right[i])[: x.size]))
    return pairs


def band_rule(m, b: int, share, fs: int):
    """The counted ITDs of band b (ms) and their modes: those of the
    statistics, or with a share those of the most coherent share of the
    values past the warm-up (ambiguous ones counted in the share, not kept)."""
    if share is None:
        s = m.statistics
        found = s["itd_mode"][b][np.isfinite(s["itd_mode"][b])]
        return np.repeat(s["itd_values"], s["itd_hist"][b]), list(found)
    first = int(np.max(m.params["warmup"])) // int(m.params["hop"]) + 1
    itd, ic = m.itd[b, first:], m.ic[b, first:]
    kept = itd[np.isfinite(itd) & (ic >= np.quantile(ic, 1.0 - share))]
    lag_ms = 1000.0 / fs
    step = lag_ms / bands.ITD_BINS_PER_LAG
    reach = int(m.params["maxitds"]) * bands.ITD_BINS_PER_LAG
    edges = (np.arange(-reach, reach + 2) - 0.5) * step
    counts = np.histogram(kept, edges)[0]
    modes = modes_on_axis(counts, edges[0] + step / 2, step, kernel=ITD_KERNEL_LAGS * lag_ms,
                          separation=ITD_SEPARATION_LAGS * lag_ms)
    return kept, [mode["centre"] for mode in modes]


def band_table(title: str, pairs, rules, head, fs: int, jobs: int):
    """Prints per band up to HIGH_HZ the sources' own ITDs and their sum's,
    the glimpses, and per rule the shares within a sample and the modes;
    returns the two ears' signals of the scene."""
    rows = [head.nearest(a) for a in AZIMUTHS]
    (al, ar), (bl, br) = pairs
    left, right = (al + bl).astype(np.float32), (ar + br).astype(np.float32)
    cf = bands.center_frequencies(high_hz=HIGH_HZ)
    own = [band_itd_ms(head, [i], cf, fs) for i in rows]
    both = band_itd_ms(head, rows, cf, fs)
    sample = 1000.0 / fs
    glimpses = glimpse_shares(pairs, cf, own, fs, skip=fs // 10)
    runs = [(name, bands.analyze_bands(left, right, fs, high_hz=HIGH_HZ, hop_ms=0, jobs=jobs,
                                       **extra), share) for name, extra, share in rules]
    print(title)
    print("ITDs (ms): each source's own and their sum's. Glimpses (%): the windows of one "
          "period / 10 ms in which\none source is strong enough for the sum's phase to lie "
          "within a sample of its own. Per rule: the\ncounted values within a sample of the "
          "+60 / -30 source's ITD (%), the modes (ms; ... where more than\nthree), * where "
          "the two modes lie within a sample of the two sources' ITDs")
    names = " | ".join(f"{name:^29}" for name, _, _ in runs)
    print(f"   cf |  +60    -30    sum  | glimpses  | {names}")
    for b, f in enumerate(cf):
        cells = []
        for name, m, share in runs:
            kept, modes = band_rule(m, b, share, fs)
            near = [100 * np.mean(np.abs(kept - t[b]) < sample) if kept.size else np.nan
                    for t in own]
            hit = (len(modes) == 2 and abs(modes[0] - own[1][b]) < sample
                   and abs(modes[1] - own[0][b]) < sample)
            listed = (" ".join(f"{v:+.2f}" for v in modes[:3]) or "-")
            listed += " ..." if len(modes) > 3 else " *" if hit else ""
            cells.append(f"{near[0]:3.0f} {near[1]:3.0f}  {listed:<21}")
        print(f"{f:5.0f} | {own[0][b]:+.3f} {own[1][b]:+.3f} {both[b]:+.3f} | "
              f"{100 * glimpses[b, 0]:4.1f} {100 * glimpses[b, 1]:4.1f} | " + " | ".join(cells))
    return left, right


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--jobs", type=int, default=6)
    options = parser.parse_args()
    head = read_sofa(debian_kemar())
    fs = int(head.fs)
    sample = 1000.0 / fs
    print(f"KEMAR, {AZIMUTHS[0]:+d} and {AZIMUTHS[1]:+d} degrees at once, equal level, "
          f"{options.seconds:g} s of noise each; one sample {1000 * sample:.1f} us\n")
    left, right = band_table("Steady noises", render(head, options.seconds), STEADY_RULES,
                             head, fs, options.jobs)
    peaks = []
    for i in (head.nearest(a) for a in AZIMUTHS):
        full = np.correlate(head.right[i], head.left[i], "full")
        peaks.append((np.argmax(full) - (head.left.shape[1] - 1)) * sample)
    print(f"broadband modes (ms, share); the responses' own peaks {peaks[0]:+.3f} and "
          f"{peaks[1]:+.3f} ms")
    for tau in (10.0, 5.0, 2.0):
        cues = vannorel.analyze(left, right, fs, tau_ic_ms=tau, tau_ild_ms=tau, tau_itd_ms=tau,
                                engine="extension")
        cells = []
        for threshold in (0.2, 0.3, 0.4, 0.6):
            s = with_modes(cue_statistics(cues, SelectionRule(ic_threshold=threshold)), fs)
            listed = ", ".join(f"{m['centre']:+.3f} ({100 * m['weight']:.0f} %)"
                               for m in s.itd_modes) or "none"
            cells.append(f"IC > {threshold:g}: {listed}")
        print(f"  {tau:4g} ms: " + "; ".join(cells))
    print()
    band_table(f"Noises modulated at {MODULATION_HZ[0]:g} and {MODULATION_HZ[1]:g} Hz",
               render(head, options.seconds, MODULATION_HZ), MODULATED_RULES, head, fs,
               options.jobs)


if __name__ == "__main__":
    main()
