#!/usr/bin/python3
"""Checks the program's log10 against the decimal module.

Usage: log10_agreement.py PROBE COUNT [SEED [exact]]

PROBE reads bit patterns of doubles (hex, one a line) and prints, for each,
the bits of roundedLog10(x), of decibelsOfRatio(x) and of the single
(float)(10.0 * roundedLog10(x)); with the argument "exact" it prints only the
first, decided by the exact arithmetic alone. The arguments are random
doubles of every exponent, subnormals, arguments near 1, ratios of two powers
as the ILD forms them, and arguments whose logarithm lies very near a rounding
boundary of the double or of the single result. Each expected value is
log10 at 40 (or more) significant digits, rounded to double only where the
digits decide it.
"""
import random
import struct
import subprocess
import sys
from decimal import Decimal, localcontext

import numpy as np


def bits_of(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def double_of(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", np.float32(x)))[0]


def rounded_log10(x):
    """log10(x) rounded to the nearest double, x positive and finite."""
    for prec in (40, 80, 160, 320):
        with localcontext() as c:
            c.prec = prec
            v = Decimal(x).log10()
            # |v - log10 x| <= one unit in the last digit
            if v == 0:
                return 0.0
            slack = abs(v) * Decimal(10) ** (2 - prec)
            low, high = float(v - slack), float(v + slack)
        if low == high:
            return low
    raise RuntimeError("undecided: %r" % x)


def decibels(y):
    return f32_bits(10.0 * y)


def near_midpoints_of_single(rng, n):
    """Ratios q whose 10 log10 q lies within about 2^-50 of a single boundary."""
    out = []
    for _ in range(n):
        t = np.float32(rng.uniform(-120.0, 120.0) * rng.choice([1.0, 1e-3, 1e-6]))
        up = np.nextafter(t, np.float32(np.inf))
        mid = (Decimal(float(t)) + Decimal(float(up))) / 2
        with localcontext() as c:
            c.prec = 40
            q = float(Decimal(10) ** (mid / 10))
        if q > 0 and q != float("inf"):
            for k in (-1, 0, 1):
                out.append(bits_of(q) + k)
    return out


def near_midpoints_of_double(rng, n):
    out = []
    for _ in range(n):
        y = rng.uniform(-300.0, 300.0) * rng.choice([1.0, 1e-3, 1e-9])
        up = np.nextafter(y, np.inf)
        mid = (Decimal(y) + Decimal(float(up))) / 2
        with localcontext() as c:
            c.prec = 40
            x = float(Decimal(10) ** mid)
        if 0 < x < float("inf"):
            out.append(bits_of(x))
    return out


def arguments(count, seed):
    rng = random.Random(seed)
    out = [bits_of(10.0 ** k) for k in range(-22, 23)] + [bits_of(2.0 ** k) for k in range(-1074, 1024, 7)]
    out += [1, 2, 3, 0x000FFFFFFFFFFFFF, 0x0010000000000000, 0x7FEFFFFFFFFFFFFF]
    out += [bits_of(1.0) + k for k in range(-2000, 2000)]
    part = max(1, count // 8)
    for _ in range(2 * part):
        out.append(rng.randrange(1, 0x7FF0000000000000))
    for _ in range(part):
        out.append(rng.randrange(1, 1 << 52))
    for _ in range(part):
        out.append(bits_of(1.0 + rng.uniform(-1, 1) * 2.0 ** rng.randrange(-52, 0)))
    for _ in range(part):
        lp = float(np.float32(rng.uniform(0, 1) * 10 ** rng.uniform(-12, 4)))
        rp = float(np.float32(rng.uniform(0, 1) * 10 ** rng.uniform(-12, 4)))
        out.append(bits_of((lp + 1e-40) / (rp + 1e-40)))
    out += near_midpoints_of_single(rng, part // 3)
    out += near_midpoints_of_double(rng, part)
    return [b for b in out if 0 < b < 0x7FF0000000000000]


def main():
    probe, count = sys.argv[1], int(sys.argv[2])
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    mode = sys.argv[4] if len(sys.argv) > 4 else "all"
    args = arguments(count, seed)
    text = "".join("%016x\n" % b for b in args)
    flag = ["exact"] if mode == "exact" else ["all"]
    result = subprocess.run([probe] + flag, input=text, capture_output=True, text=True, check=True)
    lines = result.stdout.split("\n")
    bad = 0
    for b, line in zip(args, lines):
        x = double_of(b)
        y = rounded_log10(x)
        fields = line.split()
        want = "%016x" % bits_of(y)
        got = fields[0]
        if mode != "exact":
            want_db = "%08x" % decibels(y)
            ok = got == want and fields[1] == want_db and fields[2] == want_db
        else:
            ok = got == want
        if not ok:
            bad += 1
            if bad <= 20:
                print("x = %s (%016x): expected %s, got %s" % (x.hex(), b, want, line))
    print("%d arguments, %d disagree" % (len(args), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
