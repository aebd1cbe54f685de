#!/usr/bin/python3
"""Per-band cues of a measured head against the head's own: KEMAR's 72
horizontal directions (libmysofa1's file), 2 s of white noise each.

For every direction and band: whether the band has cues (a median from
enough coherent values), the band cue's ITD against the responses' own,
and the ILD against the band energies of the responses, for the band
cues of today (--cues integer: whole lags, the fine structure in every
band) and for the default (auto). The responses' own cues are computed
with scipy, apart from the analysis (vannorel.heads.response_cues): each
response through scipy's FIR gammatone filter; the fine-structure ITD is
the phase delay at the centre frequency, taken by whole periods to the
peak of the band responses' cross-correlation nearest their broadband
ITD (parabola through its top three points; the largest peak within
+-1 ms may be a period alias); the envelope ITD the peak of the
magnitude of the cross-correlation of the analytic band responses
(scipy.signal.hilbert; for noise, the correlation of the ears' squared
envelopes), refined the same way; the ILD the ratio of their energies.
The column "own" counts the directions whose responses' own coherence
(that peak squared, normalised: about the envelope IC that noise through
them reaches) exceeds the envelope bands' threshold. The analysis times
of both at the end (the same recordings, the same thread count).

    PYTHONPATH=python /usr/bin/python3 bench/band_cue_accuracy.py [--ic-threshold X] [--jobs N]
"""

import argparse
import time

import numpy as np
from scipy.signal import fftconvolve

from vannorel import bands
from vannorel.heads.response_cues import response_band_cues
from vannorel.heads.sofa import debian_kemar, read_sofa


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ic-threshold", type=float, default=bands.IC_THRESHOLD)
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--seconds", type=float, default=2.0)
    options = parser.parse_args()
    head = read_sofa(debian_kemar())
    fs = int(head.fs)
    directions = head.horizontal()
    directions = directions[np.argsort(head.azimuth[directions])]
    cf = bands.center_frequencies()
    rng = np.random.default_rng(11)
    runs = {"integer": dict(cues="integer"), "auto": dict()}
    found = {k: np.zeros((directions.size, cf.size), bool) for k in runs}
    itd_error = {k: np.full((directions.size, cf.size), np.nan) for k in runs}
    ild_error = {k: np.full((directions.size, cf.size), np.nan) for k in runs}
    seconds = {k: 0.0 for k in runs}
    envelope_band = np.zeros(cf.size, bool)
    own_coherence = np.zeros((directions.size, cf.size))
    for row, i in enumerate(directions):
        source = rng.standard_normal(int(options.seconds * fs)) * 0.1
        left = fftconvolve(source, head.left[i])[: source.size].astype(np.float32)
        right = fftconvolve(source, head.right[i])[: source.size].astype(np.float32)
        own = response_band_cues(head.left[i], head.right[i], cf, fs)
        fine, envelope, ild = own.fine_itd_ms, own.envelope_itd_ms, own.ild_db
        own_coherence[row] = own.coherence
        for name, extra in runs.items():
            start = time.perf_counter()
            m = bands.analyze_bands(left, right, fs, jobs=options.jobs,
                                    ic_threshold=options.ic_threshold, **extra)
            seconds[name] += time.perf_counter() - start
            s = m.statistics
            found[name][row] = np.isfinite(s["itd_median_ms"])
            source_of = np.asarray(m.params.get("band_cues", ["fine"] * cf.size)).astype(str)
            if name == "integer":
                source_of[:] = "fine"
            if name == "auto":
                envelope_band = source_of == "envelope"
            truth = np.where(source_of == "envelope", envelope, fine)
            itd_error[name][row] = s["itd_median_ms"] - truth
            ild_error[name][row] = s["ild_median_db"] - ild
    coherent = own_coherence > bands.ENVELOPE_IC_THRESHOLD
    print(f"KEMAR, {directions.size} horizontal directions, {options.seconds:g} s of noise each, "
          f"IC threshold {options.ic_threshold:g} (envelope bands "
          f"{bands.ENVELOPE_IC_THRESHOLD:g} with auto)")
    print("   cf [Hz] | directions with cues      | |ITD error| [us], largest (median)  | "
          "largest |ILD error| [dB]")
    print("           |  integer    auto   own    |  integer           auto             | "
          " integer   auto")
    for b, f in enumerate(cf):
        cells = [f"{found[k][:, b].sum():7d}" for k in runs] + [f"{coherent[:, b].sum():3d}"]
        itd = [f"{np.nanmax(np.abs(itd_error[k][:, b])) * 1000:7.1f} "
               f"({np.nanmedian(np.abs(itd_error[k][:, b])) * 1000:5.1f})"
               if found[k][:, b].any() else "              -" for k in runs]
        ild = [f"{np.nanmax(np.abs(ild_error[k][:, b])):7.2f}"
               if found[k][:, b].any() else "      -" for k in runs]
        print(f"{f:10.0f} | {'   '.join(cells)}    | {'   '.join(itd)}    | {'  '.join(ild)}")
    errors = np.abs(itd_error["auto"][:, envelope_band]) * 1000
    for name, cells in (("above", coherent[:, envelope_band]),
                        ("at or below", ~coherent[:, envelope_band])):
        print(f"auto, envelope bands, cells whose responses' own coherence is {name} "
              f"{bands.ENVELOPE_IC_THRESHOLD:g}: {np.isfinite(errors[cells]).sum()} of "
              f"{cells.sum()} with cues, largest |ITD error| {np.nanmax(errors[cells]):.1f} us")
    empty = ~found["auto"] & envelope_band
    if empty.any():
        print(f"auto, envelope bands without cues: {empty.sum()} cells, the responses' own "
              f"coherence there {own_coherence[empty].min():.2f} to "
              f"{own_coherence[empty].max():.2f} (median {np.median(own_coherence[empty]):.2f})")
    for k in runs:
        share = found[k].mean()
        print(f"{k}: cells with cues {100 * share:.1f} %, analysis {seconds[k]:.1f} s "
              f"({seconds[k] / directions.size:.3f} s per direction)")
    print(f"cost of the band cue: {seconds['auto'] / seconds['integer']:.2f} x today's time")


if __name__ == "__main__":
    main()
