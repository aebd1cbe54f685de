#!/usr/bin/env bash
# The plain formulas of the benchmark write the program's cue file byte for
# byte (so that the benchmark compares like with like): no lags, a few,
# constants outside 0..1, a negative maxild.
# Usage: check_plain_baseline.sh PROGRAM PLAIN MAKE_BENCH_SIGNAL
set -euo pipefail
program=$1
plain=$2
make_signal=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$make_signal" recording 20000 5 "$work/in.raw"
for args in "44100 20 0 0.001 0.002 0.0005" "44100 20 7 0.01 0.02 0.005" \
            "48000 -3 3 0.5 1.5 -0.25" "44100 0 12 1 0 0.9"; do
  read -r -a a <<<"$args"
  "$program" "${a[@]}" "$work/in.raw" "$work/program.cue" >/dev/null
  "$plain" "${a[@]}" "$work/in.raw" "$work/plain.cue"
  cmp "$work/program.cue" "$work/plain.cue" || { echo "FAIL: $args" >&2; exit 1; }
done
echo ok
