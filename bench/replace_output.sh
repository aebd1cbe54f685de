#!/usr/bin/env bash
# Times two builds of vannorel on a run that replaces an existing cue file
# of 32 MB (2,000,000 samples per channel, maxitds 5, where the analysis is
# short and the file's cost shows most), alternating the two programs round
# by round, and prints the median wall time of each and their difference.
# Before each run the earlier cue file is rewritten and flushed to disk, as
# a result from an earlier session would be.
#
# Usage: bench/replace_output.sh BEFORE AFTER [ROUNDS] [FOLDER]
#   BEFORE, AFTER: the two programs, e.g. a build of the revision before a
#   change (git worktree add /tmp/before REV; build it there) and this one.
#   ROUNDS defaults to 21. FOLDER (default: a new one under $TMPDIR) is where
#   the files go; pick the disk that the comparison is about.
set -euo pipefail

before=${1:?usage: bench/replace_output.sh BEFORE AFTER [ROUNDS] [FOLDER]}
after=${2:?usage: bench/replace_output.sh BEFORE AFTER [ROUNDS] [FOLDER]}
rounds=${3:-21}
here=$(cd "$(dirname "$0")" && pwd)
make_signal=${MAKE_BENCH_SIGNAL:-$here/../build/release/bench/make_bench_signal}
for tool in "$before" "$after" "$make_signal"; do
  [ -x "$tool" ] || { echo "missing $tool (build the release preset first)" >&2; exit 2; }
done

work=$(mktemp -d "${4:-${TMPDIR:-/tmp}}/vannorel-replace-XXXXXX")
trap 'rm -rf "$work"' EXIT

n=2000000
"$make_signal" "$n" 7 1 "$work/in.raw"
args=(44100 20 5 0.001 0.002 0.0005 "$work/in.raw")
"$after" "${args[@]}" "$work/earlier.cue"   # the earlier result: 32 MB

# One timed run of PROGRAM onto an earlier cue file OUT; prints seconds.
timed_run() {
  local program=$1 out=$2 start end
  cp "$work/earlier.cue" "$out"
  sync "$out"
  start=$(date +%s%N)
  "$program" "${args[@]}" "$out"
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

: >"$work/times_before"
: >"$work/times_after"
for round in $(seq "$rounds"); do
  # Alternate which program goes first, so neither always follows the other.
  if [ $((round % 2)) -eq 1 ]; then
    timed_run "$before" "$work/before.cue" >>"$work/times_before"
    timed_run "$after" "$work/after.cue" >>"$work/times_after"
  else
    timed_run "$after" "$work/after.cue" >>"$work/times_after"
    timed_run "$before" "$work/before.cue" >>"$work/times_before"
  fi
done
cmp -s "$work/before.cue" "$work/after.cue" && same=identical || same=DIFFERENT
tb=$(median <"$work/times_before")
ta=$(median <"$work/times_after")
diff=$(paste "$work/times_after" "$work/times_before" | awk '{ printf "%.4f\n", $1 - $2 }' | median)
echo "Replacing a 32 MB cue file ($n samples, maxitds 5), medians of $rounds alternating rounds:"
printf '  before %s s   after %s s   after - before within a round %+.4f s   cue files %s\n' \
  "$tb" "$ta" "$diff" "$same"
