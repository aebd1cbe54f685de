"""The field's usual frame-based binaural analysis, written plainly with
numpy and scipy, timed side by side with the per-band analysis of this
package on the same recording.

The frame-based analysis: a gammatone filterbank (scipy.signal.gammatone,
its IIR design applied with scipy.signal.lfilter, or its FIR design by
overlap-add convolution), one band at a time, then per band 20 ms frames at
a 10 ms hop (views of the band signals, in batches); per frame the
cross-correlation by real FFTs just long enough for lags of +-1 ms,
normalised by the frames' energies (IC: its largest value, ITD: the lag of
it), the level difference of the two frames' energies (ILD) and their
summed power. It gives one value per band and hop; the per-band
analysis gives every sample's exact values (kept at the same 10 ms hop).

Usage: /usr/bin/python3 bench/frame_based_benchmark.py [--seconds 60]
           [--repeats 3] [--jobs 1] [--cues auto integer] [--designs iir fir]
(with PYTHONPATH=python and VANNOREL_EXTENSION as scripts/test-all sets
them; OMP_NUM_THREADS=1 holds numpy to one thread as well). Prints the
median wall time of each analysis (the per-band analysis with its default
cues and with cues="integer", the two frame-based variants), taking turns
round by round, the ratios to the first, and which bands of each
frame-based variant have values that are not finite.
"""
import argparse
import statistics
import time

import numpy as np
import scipy.fft
import scipy.signal

import vannorel

FS = 44100
FRAME_MS, HOP_MS, MAX_LAG_MS = 20.0, 10.0, 1.0


def recording(seconds: float, fs: int = FS) -> tuple:
    """Noise whose right channel is the left 13 samples later at half the
    level, plus independent noise (the scene of bench_bands)."""
    rng = np.random.default_rng(1)
    n = int(seconds * fs)
    left = 0.2 * rng.standard_normal(n + 13)
    right = 0.5 * left[:n] + 0.02 * rng.standard_normal(n)
    return left[13:].astype(np.float32), right.astype(np.float32)


def gammatone_band(left: np.ndarray, right: np.ndarray, f: float, fs: int,
                   design: str) -> np.ndarray:
    """One band's signals of both channels (rows), in double: the IIR design
    through lfilter, the FIR design (its taps are thousands long) by
    overlap-add convolution."""
    b, a = scipy.signal.gammatone(f, design, fs=fs)
    both = np.stack([left, right]).astype(np.float64)
    if design == "fir":
        return scipy.signal.oaconvolve(both, b[None, :], axes=1)[:, :left.size]
    return scipy.signal.lfilter(b, a, both, axis=1)


def frame_cues(left: np.ndarray, right: np.ndarray, fs: int, batch: int = 512) -> dict:
    """IC, ITD (ms), ILD (dB) and power of 20 ms frames at a 10 ms hop of
    one band's two signals: the frames are views of the signals, taken
    batch frames at a time, and each cross-correlation is the product of
    real FFTs just long enough that lags up to +-1 ms do not wrap around."""
    frame = int(round(FRAME_MS * fs / 1000))
    hop = int(round(HOP_MS * fs / 1000))
    max_lag = int(round(MAX_LAG_MS * fs / 1000))
    size = scipy.fft.next_fast_len(frame + max_lag, real=True)
    l_all = np.lib.stride_tricks.sliding_window_view(left, frame)[::hop]
    r_all = np.lib.stride_tricks.sliding_window_view(right, frame)[::hop]
    count = l_all.shape[0]
    out = {name: np.empty(count) for name in ("ic", "itd", "ild", "power")}
    for start in range(0, count, batch):
        l_frames, r_frames = l_all[start:start + batch], r_all[start:start + batch]
        spectrum = scipy.fft.rfft(r_frames, size, axis=1) * np.conj(
            scipy.fft.rfft(l_frames, size, axis=1))
        cross = scipy.fft.irfft(spectrum, size, axis=1)
        # lags -max_lag..max_lag: the right frame delayed by lag against the left
        lags = np.concatenate([cross[:, size - max_lag:], cross[:, :max_lag + 1]], axis=1)
        l_energy = np.einsum("ij,ij->i", l_frames, l_frames)
        r_energy = np.einsum("ij,ij->i", r_frames, r_frames)
        normalised = lags / np.sqrt(l_energy * r_energy)[:, None]
        peak = np.argmax(normalised, axis=1)
        done = slice(start, start + peak.size)
        out["ic"][done] = normalised[np.arange(peak.size), peak]
        out["itd"][done] = (peak - max_lag) * 1000.0 / fs
        out["ild"][done] = 10.0 * np.log10(l_energy / r_energy)
        out["power"][done] = (l_energy + r_energy) / frame
    return out


def frame_based(left: np.ndarray, right: np.ndarray, fs: int, design: str) -> dict:
    """The frame cues of every band, arrays of band x frame, one band at a
    time. (An unstable filter's overflow shows as non-finite values,
    counted afterwards.)"""
    cf = vannorel.center_frequencies()
    per_band = []
    with np.errstate(all="ignore"):
        for f in cf:
            band = gammatone_band(left, right, f, fs, design)
            per_band.append(frame_cues(band[0], band[1], fs))
    return {name: np.stack([c[name] for c in per_band]) for name in per_band[0]}


def not_finite(cues: dict) -> str:
    """Bands with non-finite values, with their centre frequencies."""
    cf = vannorel.center_frequencies()
    bad = ~np.all(np.isfinite(np.stack(list(cues.values()))), axis=(0, 2))
    return ", ".join(f"{f:.0f} Hz" for f in cf[bad]) or "none"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--cues", nargs="+", choices=("auto", "integer"),
                        default=["auto", "integer"],
                        help="the per-band analysis' cue sources (default: both; the first "
                             "is the yardstick of the ratios)")
    parser.add_argument("--designs", nargs="+", choices=("iir", "fir"), default=["iir", "fir"],
                        help="the gammatone designs of the frame-based analysis (default both)")
    arguments = parser.parse_args()
    left, right = recording(arguments.seconds)
    runs = {}
    for cues in arguments.cues:
        runs[f"per band, cues {cues!r} (every sample's values)"] = (
            lambda cues=cues: vannorel.analyze_bands(left, right, FS, jobs=arguments.jobs,
                                                     cues=cues))
    for design in arguments.designs:
        runs[f"frame-based, {design.upper()} gammatone"] = (
            lambda design=design: frame_based(left, right, FS, design))
    times = {name: [] for name in runs}
    results = {}
    for _ in range(arguments.repeats):
        for name, run in runs.items():
            start = time.perf_counter()
            results[name] = run()
            times[name].append(time.perf_counter() - start)
    ours = statistics.median(times[next(iter(runs))])
    print(f"{arguments.seconds:g} s at {FS} Hz, 31 bands 80 Hz to 8 kHz, max ITD 1 ms, "
          f"{arguments.jobs} thread(s) for the per-band analysis; median of "
          f"{arguments.repeats} rounds")
    for name in runs:
        t = statistics.median(times[name])
        print(f"  {name:50s} {t:8.2f} s  {t / ours:5.2f}x the per-band time")
    for name in runs:
        if name.startswith("frame-based"):
            print(f"  {name}: bands with non-finite values: {not_finite(results[name])}")


if __name__ == "__main__":
    main()
