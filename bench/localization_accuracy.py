"""Accuracy and cost of localisation on Debian's KEMAR set (libmysofa1):
one source at every horizontal direction, two sources at once, the
direct sound in shoebox rooms of three reflection strengths under each
selection rule, and the time to localise ten minutes of audio against
the per-band analysis alone. Prints Markdown tables.

    PYTHONPATH=python VANNOREL_EXTENSION=... python3 bench/localization_accuracy.py [--quick]
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python",
                                "tests"))
from scenes import (angle_error, at_direction, bursts, front_back_mirror,  # noqa: E402
                    in_room, modulated, noise)
from vannorel import analyze_bands, read_sofa  # noqa: E402
from vannorel.heads.localization import _analysis_options, localize_bands  # noqa: E402
from vannorel.heads.localization_table import head_cues  # noqa: E402

KEMAR = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"
RULES = {"relative, rising (default)": dict(rule="relative", rising=True),
         "relative": dict(rule="relative", rising=False),
         "fixed 0.98, rising": dict(rule="fixed", rising=True),
         "fixed 0.98": dict(rule="fixed", rising=False)}


def bands_of(left, right, fs, table):
    return analyze_bands(left, right, fs, hop_ms=2.0, **_analysis_options(table))


def errors_row(name, errors, confused, unanswered):
    errors = np.asarray(errors, np.float64)
    mean = f"{errors.mean():.2f}" if errors.size else "n/a"
    largest = f"{errors.max():.2f}" if errors.size else "n/a"
    return f"| {name} | {errors.size} | {mean} | {largest} | {confused} | {unanswered} |"


def judged(found, true):
    """(error, front-back confusion) of the strongest source, or None."""
    if found.message is not None:
        return None
    a = float(found.sources["azimuth_deg"][0])
    error = angle_error(a, true)
    return error, error > 5.0 and angle_error(a, front_back_mirror(true)) < error


def one_source(hrirs, fs, table, step):
    errors, confused, unanswered = [], 0, []
    for azimuth in range(-175, 181, step):
        left, right = at_direction(noise(1.0, fs, seed=1000 + azimuth), hrirs, azimuth)
        result = judged(localize_bands(bands_of(left, right, fs, table), table), azimuth)
        if result is None:
            unanswered.append(azimuth)
            continue
        errors.append(result[0])
        confused += result[1]
    return errors_row(f"one source, every {step} degrees", errors, confused,
                      ", ".join(map(str, unanswered)) or "none")


def two_sources(hrirs, fs, table, pairs):
    errors, missed = [], 0
    for first, second in pairs:
        s1 = at_direction(modulated(noise(2.0, fs, seed=1), fs, 4.0), hrirs, first)
        s2 = at_direction(modulated(noise(2.0, fs, seed=2), fs, 6.5), hrirs, second)
        found = localize_bands(bands_of(s1[0] + s2[0], s1[1] + s2[1], fs, table), table)
        two = found.sources["azimuth_deg"][:2]
        for true in (first, second):
            error = min((angle_error(a, true) for a in two), default=180.0)
            errors.append(error)
            missed += error > 5.0
    return errors_row(f"two sources, {len(pairs)} pairs (each source)", errors, missed, "-")


def rooms(hrirs, fs, table, directions):
    lines = []
    for signal in ("bursts", "steady noise"):
        for reflection in (0.3, 0.6, 0.9):
            scenes = []
            for azimuth in directions:
                x = noise(1.5, fs, seed=3000 + azimuth)
                x = bursts(x, fs) if signal == "bursts" else x
                left, right = in_room(x, hrirs, azimuth, reflection=reflection, order=3,
                                      listener=(2.0, 1.8, 1.5))
                scenes.append((azimuth, bands_of(left, right, fs, table)))
            for name, rule in RULES.items():
                errors, confused, unanswered = [], 0, 0
                for azimuth, bands in scenes:
                    result = judged(localize_bands(bands, table, **rule), azimuth)
                    if result is None:
                        unanswered += 1
                        continue
                    errors.append(result[0])
                    confused += result[1]
                lines.append(errors_row(f"{signal}, reflection {reflection}, {name}", errors,
                                        confused, unanswered))
    return lines


def cost(hrirs, fs, table, minutes):
    left, right = at_direction(noise(60.0 * minutes, fs, seed=5), hrirs, 30)
    left, right = left.astype(np.float32), right.astype(np.float32)
    start = time.perf_counter()
    bands = bands_of(left, right, fs, table)
    analysis = time.perf_counter() - start
    start = time.perf_counter()
    localize_bands(bands, table)
    extra = time.perf_counter() - start
    return (f"| {minutes:g} min at {fs} Hz, {bands.cf.size} bands, hop 2 ms | {analysis:.2f} s "
            f"| {extra:.2f} s | {100 * extra / analysis:.1f} % |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer scenes, 1 minute of audio")
    quick = parser.parse_args().quick
    hrirs = read_sofa(KEMAR)
    fs = int(hrirs.fs)
    start = time.perf_counter()
    table = head_cues(KEMAR, fs)
    print(f"table of {table.azimuth_deg.size} directions x {table.cf_hz.size} bands in "
          f"{time.perf_counter() - start:.1f} s; {os.cpu_count()} CPUs\n")
    print("| scenes | answers | mean error [deg] | largest [deg] | front-back confusions "
          "(two sources: misses) | no answer |")
    print("|---|---|---|---|---|---|")
    print(one_source(hrirs, fs, table, 30 if quick else 5))
    pairs = [(60, -30), (120, 20), (-150, -90), (45, 135), (-45, 45), (90, 150), (0, -120),
             (170, 100), (-20, -80), (-135, 135)]
    print(two_sources(hrirs, fs, table, pairs[:3] if quick else pairs))
    for line in rooms(hrirs, fs, table, [-60, 0, 60] if quick else list(range(-60, 61, 15))):
        print(line)
    print("\n| audio | per-band analysis alone | localisation after it | extra |")
    print("|---|---|---|---|")
    print(cost(hrirs, fs, table, 1.0 if quick else 10.0))


if __name__ == "__main__":
    main()
