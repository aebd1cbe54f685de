#!/usr/bin/python3
"""A second, independent evaluation of the cue formulas, used as an oracle.

Written straight from the program's rounding rules with numpy scalars and
arrays of explicit width, one formula at a time and one frame at a time, so
that it shares no code and no structure with the C++ analysis:

- a product or sum of two singles is a single (numpy float32 arithmetic);
- anything that meets a double constant is double (float64), and is
  rounded to single when stored;
- the peak ratio is rounded to single before the strict comparison.

Run as a script it generates a set of signals and parameters, runs the
program on each and compares the cue files bit for bit (any NaN matches any
NaN). Usage: reference_cues.py PROGRAM [WORKDIR]
"""

import decimal
import itertools
import math
import os
import subprocess
import sys
import tempfile

import numpy as np

f32 = np.float32
f64 = np.float64
np.seterr(all="ignore")

START = f32(1e-40)  # the subnormal starting value of every bank entry


def pairs(left, right, k, D):
    """Centre values x and shifted values y of output index k, per lag index."""
    c = k + D
    x = np.empty(2 * D + 1, f32)
    y = np.empty(2 * D + 1, f32)
    x[: D + 1] = left[c]
    y[: D + 1] = right[k : k + D + 1]
    x[D + 1 :] = right[c]
    y[D + 1 :] = left[k : k + D][::-1]  # lag index j > D takes L[k + 2D - j]
    return x, y


def smooth(keep, old, increment):
    return (keep * old.astype(f64) + increment.astype(f64)).astype(f32)


def update_correlation(bank, alpha, x, y):
    keep = f64(1.0) - f64(alpha)
    ax = alpha * x
    ay = alpha * y
    cross, centre, shifted = bank
    return (
        smooth(keep, cross, ax * y),
        smooth(keep, centre, x * ax),
        smooth(keep, shifted, y * ay),
    )


def peak(bank, carried):
    cross, centre, shifted = bank
    s = (shifted * centre).astype(f64) + 1e-20
    r = (cross.astype(f64) / np.sqrt(s)).astype(f32)
    best, lag = f32(-1.0), carried
    for j in range(len(r)):
        if r[j] > best:
            best, lag = r[j], j
    return best, lag


def update_level(bank, a1, x, y, D):
    keep = f64(1.0) - f64(a1)
    left_sample = np.concatenate([x[: D + 1], y[D + 1 :]])
    right_sample = np.concatenate([y[: D + 1], x[D + 1 :]])
    lp, rp = bank
    lp = (((a1 * left_sample) * left_sample).astype(f64) + keep * lp.astype(f64)).astype(f32)
    rp = (((a1 * right_sample) * right_sample).astype(f64) + keep * rp.astype(f64)).astype(f32)
    return lp, rp


def log10(q):
    """log10 of a double, correctly rounded to double (the program's logarithm)."""
    if math.isnan(q) or q < 0:
        return math.nan
    if q == 0:
        return -math.inf
    if math.isinf(q):
        return math.inf
    # Digits of log10(q) until they decide the nearest double: the value at
    # prec digits is within one unit of its last digit.
    for prec in (40, 80, 160, 320):
        with decimal.localcontext() as c:
            c.prec = prec
            v = decimal.Decimal(q).log10()
            if v == 0:
                return 0.0
            slack = abs(v) * decimal.Decimal(10) ** (2 - prec)
            low, high = float(v - slack), float(v + slack)
        if low == high:
            return low
    raise RuntimeError("log10 undecided for %r" % q)


def ild_of(lp, rp, maxild):
    q = (f64(lp) + 1e-40) / (f64(rp) + 1e-40)
    v = f32(10.0 * log10(float(q)))
    if v > maxild:
        v = maxild
    if -maxild > v:
        v = -maxild
    return v


def cues(left, right, fs, maxild, D, a, a1, a2):
    """The four cue series (ild, itd, ic, power) as float32 arrays."""
    left = np.asarray(left, f32)
    right = np.asarray(right, f32)
    fs, D = int(fs), int(D)
    maxild, a, a1, a2 = f32(maxild), f32(a), f32(a1), f32(a2)
    K, M = 2 * D + 1, len(left) - 2 * D
    ic_bank = tuple(np.full(K, START, f32) for _ in range(3))
    itd_bank = tuple(np.full(K, START, f32) for _ in range(3))
    level_bank = tuple(np.full(K, START, f32) for _ in range(2))
    out = {name: np.zeros(M, f32) for name in ("ild", "itd", "ic", "power")}
    chosen = D
    for k in range(M):
        x, y = pairs(left, right, k, D)
        ic_bank = update_correlation(ic_bank, a, x, y)
        out["ic"][k], chosen = peak(ic_bank, chosen)
        itd_bank = update_correlation(itd_bank, a2, x, y)
        chosen = peak(itd_bank, chosen)[1]
        ratio = f32(chosen - D) / f32(fs)
        out["itd"][k] = f32(f64(ratio) * 1000.0)
        level_bank = update_level(level_bank, a1, x, y, D)
        lp, rp = level_bank[0][chosen], level_bank[1][chosen]
        out["ild"][k] = ild_of(lp, rp, maxild)
        out["power"][k] = lp + rp
    return out["ild"], out["itd"], out["ic"], out["power"]


# ---------------------------------------------------------------------------
# Scenarios: signals and parameters that reach every branch of the formulas.


def noise(rng, n, scale=1.0):
    return (rng.standard_normal(n) * scale).astype(f32)


def delayed(sig, d):
    """sig delayed by d samples (d may be negative), same length."""
    out = np.zeros_like(sig)
    if d >= 0:
        out[d:] = sig[: len(sig) - d]
    else:
        out[:d] = sig[-d:]
    return out


def scenarios():
    rng = np.random.default_rng(20261222)
    n = 600
    src = noise(rng, n)
    half = np.concatenate([delayed(src, 3)[: n // 2], delayed(src, -2)[n // 2 :]])
    tiny = (noise(rng, n) * f32(1e-42)).astype(f32)
    huge = (noise(rng, n) * f32(3e19)).astype(f32)
    with_nan = src.copy()
    with_nan[200] = np.nan
    with_inf = src.copy()
    with_inf[150] = np.inf
    base = dict(fs=44100, maxild=20.0, D=5, a=0.05, a1=0.02, a2=0.03)
    yield "delayed right", src, delayed(src, 3) * f32(0.5), base
    yield "delayed left", delayed(src, 4), src, dict(base, D=6)
    yield "delay switches", src, half, dict(base, a=0.1, a2=0.1, a1=0.1)
    yield "identical", src, src, dict(base, D=2)
    yield "silence", np.zeros(n, f32), np.zeros(n, f32), dict(base, a=0.1, a1=0.6, a2=0.5)
    yield "negated constant", np.ones(n, f32), -np.ones(n, f32), base
    yield "subnormal", tiny, delayed(tiny, 1), dict(base, a=0.3, a1=0.3, a2=0.3)
    yield "overflowing", huge, delayed(huge, 2), dict(base, a=0.9, a1=0.9, a2=0.9)
    yield "nan", with_nan, src, base
    yield "infinity", src, with_inf, base
    yield "fs zero", src, delayed(src, 2), dict(base, fs=0)
    yield "fs negative", src, delayed(src, 2), dict(base, fs=-8000)
    yield "alpha outside 0..1", src, delayed(src, 1), dict(base, a=1.7, a1=-0.4, a2=2.5)
    yield "alpha one and zero", src, delayed(src, 1), dict(base, a=1.0, a1=0.0, a2=1.0)
    yield "maxild negative", src, src * f32(0.3), dict(base, maxild=-3.0)
    yield "maxild zero", src, src * f32(0.3), dict(base, maxild=0.0)
    yield "D zero", src, src * f32(2.0), dict(base, D=0)
    yield "D one", src, delayed(src, 1), dict(base, D=1)
    yield "periodic", np.tile(noise(rng, 4), n // 4), np.tile(noise(rng, 4), n // 4), base
    yield "M zero", src[:10], src[:10], base


def random_scenarios(count, seed=7):
    """Random mixtures of the cases above: lengths, lag ranges, delays,
    smoothing constants (equal ones included), fs and maxild drawn at random."""
    rng = np.random.default_rng(seed)
    constants = [0.001, 0.01, 0.1, 0.5, 0.9, 1.0, 0.0, 1.5, -0.3]
    for i in range(count):
        D = int(rng.integers(0, 14))
        n = int(rng.integers(2 * D, 2500))
        src = noise(rng, n + 40)
        d = int(rng.integers(-D, D + 1))
        left = src[20 : 20 + n]
        right = src[20 - d : 20 - d + n] * f32(rng.choice([1.0, 0.5, -1.0, 2.0]))
        kind = int(rng.integers(0, 7))
        if kind == 1:
            left, right = np.zeros(n, f32), np.zeros(n, f32)
        elif kind == 2:
            left, right = np.ones(n, f32), -np.ones(n, f32)
        elif kind == 3:
            left = (left * f32(1e-41)).astype(f32)
        elif kind == 4 and n > 0:
            left = left.copy()
            left[rng.integers(0, n)] = np.nan
        elif kind == 5:
            right = (right * f32(1e30)).astype(f32)
        elif kind == 6:
            switch = n // 2
            right = np.concatenate([src[22 : 22 + switch], src[17 : 17 + n - switch]])
        a, a1, a2 = (f32(rng.choice(constants + [rng.random()])) for _ in range(3))
        if rng.random() < 0.3:
            a2 = a
        if rng.random() < 0.3:
            a1 = a
        p = dict(fs=int(rng.choice([44100, 48000, 0, -100, 1])),
                 maxild=float(rng.choice([20.0, 3.0, 0.0, -3.0, 1e9])), D=D,
                 a=float(a), a1=float(a1), a2=float(a2))
        yield "random %d (kind %d, N %d, D %d)" % (i, kind, n, D), left, right, p


def write_samples(path, left, right):
    with open(path, "wb") as f:
        f.write(np.asarray(left, f32).tobytes())
        f.write(np.asarray(right, f32).tobytes())


def same_bits(expected, actual):
    """Equal bit for bit; a NaN matches any NaN."""
    e = expected.view(np.uint32)
    a = actual.view(np.uint32)
    both_nan = np.isnan(expected) & np.isnan(actual)
    return bool(np.all((e == a) | both_nan))


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    program = argv[1]
    workdir = argv[2] if len(argv) > 2 else tempfile.mkdtemp(prefix="vannorel-ref-")
    failures = 0
    count = 0
    for name, left, right, p in itertools.chain(scenarios(), random_scenarios(60)):
        count += 1
        sample_path = os.path.join(workdir, "samples.f32")
        cue_path = os.path.join(workdir, "cues.f32")
        write_samples(sample_path, left, right)
        # Each single is passed as the exact decimal of its value, so that the
        # program reads the very same single.
        exact = {key: repr(float(f32(p[key]))) for key in ("maxild", "a", "a1", "a2")}
        args = [program, str(p["fs"]), exact["maxild"], str(p["D"]), exact["a"],
                exact["a1"], exact["a2"], sample_path, cue_path]
        run = subprocess.run(args, capture_output=True)
        if run.returncode != 0 or run.stdout:
            print(f"FAIL {name}: status {run.returncode}, output {run.stdout!r}")
            failures += 1
            continue
        actual = np.fromfile(cue_path, dtype=f32)
        expected = np.concatenate(
            cues(left, right, p["fs"], p["maxild"], p["D"], p["a"], p["a1"], p["a2"]))
        if actual.size != expected.size or not same_bits(expected, actual):
            M = expected.size // 4
            detail = "size %d, expected %d" % (actual.size, expected.size)
            if actual.size == expected.size:
                bad = np.nonzero(~((expected.view(np.uint32) == actual.view(np.uint32))
                                   | (np.isnan(expected) & np.isnan(actual))))[0]
                i = bad[0]
                series = ("ild", "itd", "ic", "power")[i // M]
                detail = "%d values differ, first %s[%d]: expected %r, got %r" % (
                    bad.size, series, i % M, expected[i], actual[i])
            print(f"FAIL {name}: {detail}")
            failures += 1
        else:
            print(f"ok   {name}")
    print(f"{count - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
