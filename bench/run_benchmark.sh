#!/usr/bin/env bash
# Runs vannorel and vannorel_baseline side by side on the benchmark workloads
# (the recording-like signal, two gammatone bands of it, and the exact
# delayed copy; bench/bench_signals.h) and prints the speed-up, lag-frames
# per second, peak memory against the program's working storage, and whether
# the cue files are byte-identical. Ends with bench/ild_cost.
#
# Usage: bench/run_benchmark.sh [BUILD_DIR] [REPEATS]
#   BUILD_DIR defaults to build/release. Side by side, the two programs run
#   REPEATS times each (default 7), one after the other, and each time is the
#   median of its runs, with the median of the ratios of the pairs beside the
#   ratio of the medians; the cost table takes the best of REPEATS. Wall
#   times are read from the system clock in nanoseconds around each run,
#   peak memory from /usr/bin/time. With PIN_CPU=N in the environment every
#   run is held to CPU N (taskset). Writes its files to a temporary directory
#   that it removes at the end.
set -euo pipefail

build=${1:-build/release}
repeats=${2:-7}
program=$build/vannorel
baseline=$build/bench/vannorel_baseline
make_signal=$build/bench/make_bench_signal
for tool in "$program" "$baseline" "$make_signal" "$build/bench/ild_cost" /usr/bin/time; do
  [ -x "$tool" ] || { echo "missing $tool (build the release preset first)" >&2; exit 2; }
done

pin=()
if [ -n "${PIN_CPU:-}" ]; then
  command -v taskset >/dev/null || { echo "PIN_CPU needs taskset" >&2; exit 2; }
  pin=(taskset -c "$PIN_CPU")
  "${pin[@]}" true 2>/dev/null || { echo "cannot hold the runs to CPU $PIN_CPU" >&2; exit 2; }
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run of a command: prints its wall time in seconds (to the microsecond)
# and its peak resident size in KiB.
timed() {
  local start end
  start=$(date +%s%N)
  "${pin[@]}" /usr/bin/time -f "%M" -o "$work/peak" "$@" >/dev/null
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v kib="$(cat "$work/peak")" 'BEGIN { printf "%.6f %d\n", ns / 1e9, kib }'
}

# Best wall time (s) and the largest peak resident size (KiB) of REPEATS runs.
measure() {
  local best="" peak=0 t m
  for _ in $(seq "$repeats"); do
    read -r t m < <(timed "$@")
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    [ "$m" -gt "$peak" ] && peak=$m
  done
  echo "$best $peak"
}

# Median of the numbers on standard input.
median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Runs the baseline and the program REPEATS times each, alternating, with
# the same arguments but their own output files (the last two arguments);
# prints the median wall time and the largest peak resident size (KiB) of
# each, and the median of the pairs' ratios (baseline time over program
# time): "baseline-s baseline-KiB program-s program-KiB pair-ratio".
measure_pair() {
  local args=("${@:1:$#-2}") base_out=${*: -2:1} fast_out=${*: -1}
  local peak_b=0 peak_p=0 tb tp m
  : >"$work/times_b"
  : >"$work/times_p"
  : >"$work/ratios"
  for _ in $(seq "$repeats"); do
    read -r tb m < <(timed "$baseline" "${args[@]}" "$base_out")
    echo "$tb" >>"$work/times_b"
    [ "$m" -gt "$peak_b" ] && peak_b=$m
    read -r tp m < <(timed "$program" "${args[@]}" "$fast_out")
    echo "$tp" >>"$work/times_p"
    [ "$m" -gt "$peak_p" ] && peak_p=$m
    awk -v b="$tb" -v p="$tp" 'BEGIN { print b / p }' >>"$work/ratios"
  done
  echo "$(median <"$work/times_b") $peak_b $(median <"$work/times_p") $peak_p $(median <"$work/ratios")"
}

# Working storage of a run in KiB: 8K + 2N + 4M floats.
storage_kib() {
  local n=$1 d=$2
  echo $(( (8 * (2 * d + 1) + 2 * n + 4 * (n - 2 * d)) * 4 / 1024 ))
}

n=2000000
"$make_signal" recording "$n" 1 "$work/recording.raw"
"$make_signal" "$n" 7 1 "$work/copy.raw"
"$make_signal" band 500 "$n" 1 "$work/band500.raw"
"$make_signal" band 4000 "$n" 1 "$work/band4000.raw"

# One table: the signal file, its description, the D values and the constants.
side_by_side() {
  local signal=$1 title=$2 ds=$3 constants_list=("${@:4}")
  echo "$title"
  printf '%-5s %-20s %10s %10s %7s %7s %13s %13s %10s %s\n' \
    D "a a1 a2" "baseline s" "program s" ratio "pairs" "baseline l-f/s" "program l-f/s" \
    "extra KiB" output
  local constants d a a1 a2 tb mb tp mp pairs same lagframes
  for constants in "${constants_list[@]}"; do
    for d in $ds; do
      read -r a a1 a2 <<<"$constants"
      read -r tb mb tp mp pairs < <(measure_pair 44100 20 "$d" "$a" "$a1" "$a2" "$signal" \
        "$work/base.cue" "$work/fast.cue")
      same=identical
      cmp -s "$work/base.cue" "$work/fast.cue" || same=DIFFERENT
      lagframes=$(( (n - 2 * d) * (2 * d + 1) ))
      printf '%-5s %-20s %10.3f %10.3f %6.1fx %6.1fx %13.3g %13.3g %10s %s\n' "$d" "$constants" \
        "$tb" "$tp" "$(awk -v b="$tb" -v p="$tp" 'BEGIN { print b / p }')" "$pairs" \
        "$(awk -v l="$lagframes" -v b="$tb" 'BEGIN { print l / b }')" \
        "$(awk -v l="$lagframes" -v p="$tp" 'BEGIN { print l / p }')" \
        $(( mp - $(storage_kib "$n" "$d") )) "$same"
    done
  done
  echo
}

echo "Side by side: $n samples per channel, fs 44100, maxild 20"
echo "(time: median of $repeats runs each, the baseline and the program alternating;"
echo " ratio: of the medians; pairs: median of the ratios of the $repeats pairs;"
echo " memory: peak resident size over working storage${PIN_CPU:+; every run on CPU $PIN_CPU})"
echo
side_by_side "$work/recording.raw" \
  "Recording-like: right = left at half amplitude, delayed 7, 3, -4, 10, 0 samples in turn (each half a second), plus independent noise a quarter as loud" \
  "5 44 128" "0.001 0.002 0.0005" "0.001 0.001 0.001"
side_by_side "$work/band500.raw" "Gammatone band at 500 Hz of the recording-like signal" \
  "44" "0.001 0.002 0.0005" "0.001 0.001 0.001"
side_by_side "$work/band4000.raw" "Gammatone band at 4 kHz of the recording-like signal" \
  "44" "0.001 0.002 0.0005" "0.001 0.001 0.001"
side_by_side "$work/copy.raw" "Exact copy (for comparison): right = left delayed by 7" \
  "5 44 128" "0.001 0.002 0.0005" "0.001 0.001 0.001"
echo "Cost over N and D (program only, recording-like signal, a 0.001 a1 0.002 a2 0.0005):"
echo "seconds, best of $repeats (ns per lag-frame)"
printf '%-10s' N
for d in 5 44 128 256; do printf '%16s' "D=$d"; done
echo
for size in 500000 1000000 2000000; do
  "$make_signal" recording "$size" 2 "$work/sized.raw"
  printf '%-10s' "$size"
  for d in 5 44 128 256; do
    read -r tp _ < <(measure "$program" 44100 20 "$d" 0.001 0.002 0.0005 "$work/sized.raw" "$work/sized.cue")
    printf '%16s' "$(awk -v t="$tp" -v m=$(( size - 2 * d )) -v k=$(( 2 * d + 1 )) \
      'BEGIN { printf "%.3f (%.2f)", t, t * 1e9 / (m * k) }')"
  done
  echo
done

echo
"$build/bench/ild_cost" "$repeats"
