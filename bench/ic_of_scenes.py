#!/usr/bin/python3
"""Broadband IC of a few anechoic scenes: what an IC threshold separates.

Prints the 5th, 50th and 95th percentile of IC past the warm-up, and the
share of values above 0.6 and above 0.98, for: independent noise in the two
ears; one source, its far ear delayed and shadowed more at high
frequencies (shadow_db * f / (f + 3 kHz)), from near the front to lateral;
two uncorrelated sources on opposite sides, equally loud and 6 or 12 dB
apart. Sources are white or low-pass (first order at 1 kHz) noise.
2 s at 44.1 kHz, time constants 10 ms, largest ITD 1 ms (the defaults).
Then, when Debian's libmysofa1 is installed, the same noises rendered
through the measured KEMAR responses at azimuths 0 to 180 degrees.

    PYTHONPATH=python /usr/bin/python3 bench/ic_of_scenes.py [PROGRAM]
"""

import sys

import numpy as np

import vannorel
from vannorel.heads.rendering import render
from vannorel.heads.sofa import debian_kemar, read_sofa

FS, SECONDS, PAD = 44100, 2.0, 4096
PROGRAM = sys.argv[1] if len(sys.argv) > 1 else None
rng = np.random.default_rng(7)


def source(low_pass: bool) -> np.ndarray:
    spectrum = np.fft.rfft(rng.standard_normal(int(FS * SECONDS) + PAD))
    if low_pass:
        spectrum /= np.sqrt(1 + (np.fft.rfftfreq(int(FS * SECONDS) + PAD, 1 / FS) / 1000) ** 2)
    return spectrum


def ears(spectrum: np.ndarray, itd_ms: float, shadow_db: float):
    """(near ear, far ear) of a source on the left."""
    n = int(FS * SECONDS) + PAD
    f = np.fft.rfftfreq(n, 1 / FS)
    far = 10 ** (-shadow_db * f / (f + 3000) / 20) * np.exp(-2j * np.pi * f * itd_ms / 1000)
    return np.fft.irfft(spectrum, n)[PAD:], np.fft.irfft(spectrum * far, n)[PAD:]


def ic_past_warmup(left: np.ndarray, right: np.ndarray) -> np.ndarray:
    scale = 0.3 / max(np.abs(left).max(), np.abs(right).max())
    cues = vannorel.analyze((left * scale).astype(np.float32),
                            (right * scale).astype(np.float32), FS, program=PROGRAM)
    return cues.ic[vannorel.warmup_frames(cues.a, cues.a1, cues.a2):]


def main() -> None:
    n = int(FS * SECONDS)
    rows = [("independent noise", ic_past_warmup(rng.standard_normal(n),
                                                 rng.standard_normal(n)))]
    for low_pass in (False, True):
        kind = "low-pass" if low_pass else "white"
        for itd_ms, shadow_db in ((0.2, 3), (0.4, 8), (0.6, 15), (0.7, 25), (0.7, 35)):
            rows.append((f"{kind}, one source, ITD {itd_ms} ms, shadow {shadow_db} dB",
                         ic_past_warmup(*ears(source(low_pass), itd_ms, shadow_db))))
        near_one, far_one = ears(source(low_pass), 0.4, 8)
        near_two, far_two = ears(source(low_pass), 0.4, 8)  # mirrored: on the right
        for apart_db in (0, 6, 12):
            gain = 10 ** (-apart_db / 20)
            rows.append((f"{kind}, two sources {apart_db} dB apart",
                         ic_past_warmup(near_one + gain * far_two, far_one + gain * near_two)))
    kemar = debian_kemar()
    if kemar:
        hrirs = read_sofa(kemar)
        for low_pass in (False, True):
            mono = np.fft.irfft(source(low_pass), n + PAD)[PAD:]
            for azimuth in range(0, 181, 15):
                scene = render(mono, FS, hrirs, azimuth)
                rows.append((f"{'low-pass' if low_pass else 'white'}, KEMAR at {azimuth} deg",
                             ic_past_warmup(scene.left[PAD:n], scene.right[PAD:n])))
    print(f"{'scene':48s}   p5    p50   p95  >0.6  >0.98")
    for name, ic in rows:
        p5, p50, p95 = np.percentile(ic, [5, 50, 95])
        print(f"{name:48s} {p5:5.2f} {p50:5.2f} {p95:5.2f} {np.mean(ic > 0.6):5.0%} "
              f"{np.mean(ic > 0.98):5.0%}")


if __name__ == "__main__":
    main()
