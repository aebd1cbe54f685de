#!/usr/bin/env bash
# The program against the plain formulas (vannorel_plain, -O2) on the
# recording-like signal, 2,000,000 samples, a 0.001 a1 0.002 a2 0.0005, with
# this processor's fastest kernels and held to each other kernel set
# (vannorel_kernels --kernels), all in alternation round by round.
#
# Usage: bench/run_kernel_benchmark.sh [BUILD_DIR] [REPEATS] [OTHER_PROGRAM]
#   REPEATS rounds (default 7); each round runs the plain formulas, the
#   program, each kernel set this processor runs, and OTHER_PROGRAM (another
#   build of vannorel, for example today's) when given, one after another.
#   Prints per D the median wall time of each and the median ratio of the
#   plain formulas' time to each one's in the same round, and whether every
#   cue file is byte-identical to the plain formulas'. PIN_CPU=N holds every
#   run to CPU N.
set -euo pipefail

build=${1:-build/release}
repeats=${2:-7}
other=${3:-}
plain=$build/bench/vannorel_plain
driver=$build/bench/vannorel_kernels
for tool in "$build/vannorel" "$plain" "$driver" "$build/bench/make_bench_signal"; do
  [ -x "$tool" ] || { echo "missing $tool (build the release preset first)" >&2; exit 2; }
done
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

seconds() {
  local start end
  start=$(date +%s%N)
  "${pin[@]}" "$@" >/dev/null
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.6f\n", ns / 1e9 }'
}

names=(program)
commands=("$build/vannorel")
for set in avx512 avx2 sse2 portable; do
  if "$driver" --kernels "$set" 44100 20 5 0.1 0.1 0.1 /dev/null "$work/probe" >/dev/null 2>&1 ||
     [ "$?" -ne 2 ]; then
    names+=("$set")
    commands+=("$driver --kernels $set")
  fi
done
if [ -n "$other" ]; then
  names+=(other)
  commands+=("$other")
fi

n=2000000
"$build/bench/make_bench_signal" recording "$n" 1 "$work/in.raw"
echo "plain formulas against the program: $n samples, a 0.001 a1 0.002 a2 0.0005,"
echo "median of $repeats rounds${PIN_CPU:+, every run on CPU $PIN_CPU}; x: median ratio of the round's plain time"
for d in 5 44 128; do
  args=(44100 20 "$d" 0.001 0.002 0.0005 "$work/in.raw")
  : >"$work/plain"
  for name in "${names[@]}"; do : >"$work/t.$name"; : >"$work/r.$name"; done
  for _ in $(seq "$repeats"); do
    tp=$(seconds "$plain" "${args[@]}" "$work/plain.cue")
    echo "$tp" >>"$work/plain"
    for i in "${!names[@]}"; do
      # shellcheck disable=SC2086
      t=$(seconds ${commands[$i]} "${args[@]}" "$work/${names[$i]}.cue")
      echo "$t" >>"$work/t.${names[$i]}"
      awk -v p="$tp" -v t="$t" 'BEGIN { print p / t }' >>"$work/r.${names[$i]}"
    done
  done
  printf 'D %-4s plain %.3f s' "$d" "$(median <"$work/plain")"
  for name in "${names[@]}"; do
    same=""
    cmp -s "$work/plain.cue" "$work/$name.cue" || same=" DIFFERENT"
    printf ' | %s %.3f s %.1fx%s' "$name" "$(median <"$work/t.$name")" "$(median <"$work/r.$name")" "$same"
  done
  echo
done
