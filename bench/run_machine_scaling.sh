#!/usr/bin/env bash
# What the machine itself gives many threads: the per-band analysis on one
# thread alone, then as N separate processes at once, each held to a CPU of
# its own, and then as one process with N threads. The separate processes
# share nothing but the machine (its caches, memory, clock and, on a virtual
# machine, the host), so their slowdown is the most that N threads of one
# analysis could keep; the last line sets the threads against it.
#
# Usage: bench/run_machine_scaling.sh [BUILD_DIR] [SECONDS] [N]
#   SECONDS of the benchmark's scene (default 20), N CPUs (default: all this
#   process may run on). Prints the lone run, every separate run sorted, and
#   the threads' time with their efficiency against the lone run and against
#   the separate runs' median.
set -euo pipefail

build=${1:-build/release}
seconds=${2:-20}
bench=$build/bench/bench_bands
[ -x "$bench" ] || { echo "missing $bench (build the release preset first)" >&2; exit 2; }
mapfile -t cpus < <(/usr/bin/python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
n=${3:-${#cpus[@]}}
if ! [[ $n =~ ^[0-9]+$ ]] || [ "$n" -lt 1 ] || [ "$n" -gt "${#cpus[@]}" ]; then
  echo "N must be 1 to ${#cpus[@]}" >&2
  exit 2
fi
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

# The median wall time that a bench_bands run prints on its last line.
wall() { "$@" | tail -n 1 | awk '{ print $2 }'; }

alone=$(wall taskset -c "${cpus[0]}" "$bench" speed "$seconds" 1 1)
for ((k = 0; k < n; ++k)); do
  wall taskset -c "${cpus[k]}" "$bench" speed "$seconds" 1 1 > "$work/run$k" &
done
wait
sort -g "$work"/run* > "$work/separate"
separate=$(median < "$work/separate")
threads=$(wall "$bench" speed "$seconds" 1 "$n")

echo "31 bands x $seconds s, cues \"integer\" (bench_bands speed)"
echo "one thread alone on CPU ${cpus[0]}: $alone s"
echo "$n separate one-thread runs at once, one per CPU: $(tr '\n' ' ' < "$work/separate")s (median $separate)"
awk -v a="$alone" -v s="$separate" -v t="$threads" -v n="$n" 'BEGIN {
  printf "separate runs against the lone one: %.0f %% of its speed\n", 100 * a / s
  printf "one process, %d threads: %s s, efficiency %.0f %% against the lone run, %.0f %% against the separate runs\n",
         n, t, 100 * a / (n * t), 100 * s / (n * t)
}'
