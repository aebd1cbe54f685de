#!/usr/bin/env bash
# The per-band analysis: 31 bands from 80 Hz to 8 kHz, largest ITD 1 ms
# (44 samples at 44.1 kHz), 10 ms hop, on a synthetic stereo scene.
#
# Usage: bench/run_bands_benchmark.sh [BUILD_DIR] [REPEATS]
#   1. wall time of 10 minutes over 1, 2, 4, 8, 14 threads and all the CPUs,
#      the thread counts taking turns in each of REPEATS rounds (default 3);
#      medians; every band's cue from the fine structure (the work of
#      cues="integer"), then with the package's default cues (speed-auto)
#   2. one thread: the filterbank alone next to the cue analysis alone
#   3. peak memory of one hour streamed through the C++ analysis, and of
#      `python3 -m vannorel bands` on a one-hour WAV file (16-bit, 635 MB)
set -euo pipefail

build=${1:-build/release}
repeats=${2:-3}
bench=$build/bench/bench_bands
for tool in "$bench" /usr/bin/time; do
  [ -x "$tool" ] || { echo "missing $tool (build the release preset first)" >&2; exit 2; }
done
cpus=$(/usr/bin/python3 -c 'import os; print(len(os.sched_getaffinity(0)))')

echo "== 10 minutes, 31 bands: wall time per thread count (median of $repeats)"
"$bench" speed 600 "$repeats" 1 2 4 8 14 "$cpus"
echo "== the same with the default cues"
"$bench" speed-auto 600 "$repeats" 1 2 4 8 14 "$cpus"

echo "== the parts, one thread"
"$bench" parts 600

echo "== one hour, C++ analysis, all CPUs"
"$bench" memory 3600 "$cpus"

echo "== one hour, python3 -m vannorel bands on a WAV file, all CPUs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work/hour.wav" <<'PY'
import sys
import numpy as np
import soundfile
fs, seconds = 44100, 3600
rng = np.random.default_rng(1)
with soundfile.SoundFile(sys.argv[1], "w", fs, 2, "PCM_16") as out:
    tail = np.zeros(13)
    for _ in range(seconds // 10):
        s = 0.2 * rng.standard_normal(10 * fs)
        both = np.concatenate([tail, s])
        right = 0.5 * both[: s.size] + 0.02 * rng.standard_normal(s.size)
        tail = s[-13:]
        out.write(np.stack([s, right], axis=1))
PY
PYTHONPATH=python /usr/bin/time -f "%e s wall, peak resident %M KiB" \
  /usr/bin/python3 -m vannorel bands "$work/hour.wav" -o "$work/hour.npz" | tail -1
