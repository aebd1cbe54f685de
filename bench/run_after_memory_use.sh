#!/usr/bin/env bash
# Two builds of the program side by side on 2,000,000 samples (D = 5), each
# run alone and right after a small program that touches 1.5 GiB and exits
# (as a user's run follows programs that used memory), writing a new cue
# file and writing to /dev/null (a run that holds the whole signal).
#
# Usage: bench/run_after_memory_use.sh PROGRAM_A PROGRAM_B [REPEATS] [MAKE_SIGNAL]
#   Prints the median wall time of REPEATS runs (default 12) of each build
#   in each case, the builds in alternation. With PIN_CPU=N every run (and
#   the memory user) is held to CPU N.
set -euo pipefail

a=$1
b=$2
repeats=${3:-12}
make_signal=${4:-build/release/bench/make_bench_signal}
for tool in "$a" "$b" "$make_signal"; do
  [ -x "$tool" ] || { echo "missing $tool" >&2; exit 2; }
done
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

cat > "$work/use_memory.c" <<'C'
#include <stdlib.h>
int main(void) {
    const size_t n = (size_t)1536 << 20;
    volatile char* p = malloc(n);
    if (!p) return 1;
    for (size_t i = 0; i < n; i += 4096) p[i] = (char)i;
    return 0;
}
C
cc -O2 -o "$work/use_memory" "$work/use_memory.c"
"$make_signal" recording 2000000 1 "$work/in.raw"

seconds() {  # seconds COMMAND...: the wall time of one run
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

for before in alone after_memory_use; do
  for out in new_file dev_null; do
    : > "$work/a.times"
    : > "$work/b.times"
    for _ in $(seq "$repeats"); do
      for which in a b; do
        [ "$before" = after_memory_use ] && "${pin[@]}" "$work/use_memory"
        program=$a; [ "$which" = b ] && program=$b
        target="$work/$which.cue"; [ "$out" = dev_null ] && target=/dev/null
        seconds "${pin[@]}" "$program" 44100 20 5 0.001 0.002 0.0005 "$work/in.raw" "$target" \
          >> "$work/$which.times"
      done
    done
    printf '%-17s %-9s A %.3f s   B %.3f s\n' "$before" "$out" \
      "$(median < "$work/a.times")" "$(median < "$work/b.times")"
  done
done
cmp -s "$work/a.cue" "$work/b.cue" && echo "cue files of A and B: identical" \
  || echo "cue files of A and B: DIFFERENT"
