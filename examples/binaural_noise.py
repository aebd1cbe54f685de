"""Built-in example for vannorel: a noise signal with a known interaural delay
and level difference, and a summary of the cues the program found in it.

    binaural_noise.py make SAMPLES            writes the sample file, prints the
                                               vannorel arguments to use
    binaural_noise.py summary CUES            prints the median cues of the second
                                               half next to the true values

Runs with Debian's python3 and python3-numpy (/usr/bin/python3).
"""
import sys

import numpy as np

FS = 44100                  # Hz
SECONDS = 2.0
DELAY = 7                   # samples the right channel lags the left
GAIN = 0.5                  # right-channel level relative to the left
DIFFUSE = 0.1               # independent noise added to the right channel
MAXITDS = 20                # largest lag in samples (0.45 ms)
MAXILD = 20.0               # dB
TAU = 0.010                 # smoothing time constant, s
ALPHA = 1.0 - np.exp(-1.0 / (TAU * FS))


def true_cues():
    right_power = GAIN**2 + DIFFUSE**2
    return {
        "ITD [ms]": 1000.0 * DELAY / FS,
        "ILD [dB]": 10.0 * np.log10(1.0 / right_power),
        "IC": GAIN / np.sqrt(right_power),
    }


def make(path):
    rng = np.random.default_rng(20261222)
    n = int(SECONDS * FS)
    source = rng.standard_normal(n + DELAY)
    left = source[DELAY:]
    right = GAIN * source[:n] + DIFFUSE * rng.standard_normal(n)
    np.concatenate([left, right]).astype(np.float32).tofile(path)
    print(FS, f"{MAXILD:g}", MAXITDS, f"{ALPHA:.8g}", f"{ALPHA:.8g}", f"{ALPHA:.8g}")


def summary(path):
    cues = np.fromfile(path, dtype=np.float32)
    m = cues.size // 4
    ild, itd, ic, power = cues.reshape(4, m)
    half = slice(m // 2, m)
    found = {
        "ITD [ms]": np.median(itd[half]),
        "ILD [dB]": np.median(ild[half]),
        "IC": np.median(ic[half]),
    }
    print(f"{m} output samples ({m / FS:.2f} s); medians over the second half:")
    print(f"{'':10} {'found':>10} {'true':>10}")
    for name, value in true_cues().items():
        print(f"{name:10} {found[name]:10.4f} {value:10.4f}")


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("make", "summary"):
        sys.exit(__doc__)
    {"make": make, "summary": summary}[sys.argv[1]](sys.argv[2])
