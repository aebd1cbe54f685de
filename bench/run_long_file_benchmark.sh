#!/usr/bin/env bash
# Two builds of the program side by side on a long and a short recording,
# each run after the other build's (as a user's run follows other programs),
# the companion's streamed `analyze --hop-ms 10` on the long one (in turn
# with B, round by round), and the floor that the long run cannot go below:
# writing a file of the cue file's size.
#
# Usage: bench/run_long_file_benchmark.sh PROGRAM_A PROGRAM_B [REPEATS] [MAKE_SIGNAL]
#   The recording-like signal (bench_signals.h) of 20 minutes at 48 kHz
#   (57,600,000 samples per channel) and of 2,000,000 samples, D = 44,
#   a 0.001 a1 0.002 a2 0.0005. Prints the median wall, user and system
#   time of REPEATS runs (default 5) of each, and whether the cue files of
#   A and B are byte-identical. With PIN_CPU=N every run is held to CPU N.
#   The companion runs with PYTHONPATH=python and VANNOREL_EXTENSION as
#   scripts/test-all sets them (skipped when VANNOREL_EXTENSION is unset),
#   and the median ratio of B's wall time to the companion's is printed.
#   The floor writes about as many bytes as the long cue file (921,598,592)
#   in writes of 256 KiB, from memory that stays in the caches, as the
#   program writes its stretches.
set -euo pipefail

a=$1
b=$2
repeats=${3:-5}
make_signal=${4:-build/release/bench/make_bench_signal}
for tool in "$a" "$b" "$make_signal" /usr/bin/time; do
  [ -x "$tool" ] || { echo "missing $tool" >&2; exit 2; }
done
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

# One run: appends "wall user sys" (seconds) to the file named first.
timed() {
  local into=$1
  shift
  "${pin[@]}" /usr/bin/time -f "%e %U %S" -o "$work/t" "$@" >/dev/null
  cat "$work/t" >>"$into"
}

report() {
  local label=$1 file=$2
  printf '%-36s %8.2f %8.2f %8.2f\n' "$label" \
    "$(cut -d' ' -f1 "$file" | median)" "$(cut -d' ' -f2 "$file" | median)" \
    "$(cut -d' ' -f3 "$file" | median)"
}

run_pair() {
  local fs=$1 signal=$2 name=$3
  : >"$work/a.$name"
  : >"$work/b.$name"
  for _ in $(seq "$repeats"); do
    timed "$work/a.$name" "$a" "$fs" 20 44 0.001 0.002 0.0005 "$signal" "$work/a.cue"
    timed "$work/b.$name" "$b" "$fs" 20 44 0.001 0.002 0.0005 "$signal" "$work/b.cue"
  done
  local same=identical
  cmp -s "$work/a.cue" "$work/b.cue" || same=DIFFERENT
  report "A $name" "$work/a.$name"
  report "B $name" "$work/b.$name"
  echo "cue files of A and B: $same"
}

"$make_signal" recording 57600000 3 "$work/long.raw"
"$make_signal" recording 2000000 1 "$work/short.raw"
printf '%-36s %8s %8s %8s\n' "median of $repeats${PIN_CPU:+, CPU $PIN_CPU}" wall user sys
run_pair 48000 "$work/long.raw" "20 min at 48 kHz"
run_pair 44100 "$work/short.raw" "2,000,000 samples"
rm -f "$work/a.cue" "$work/b.cue"

: >"$work/floor"
for _ in $(seq "$repeats"); do
  timed "$work/floor" dd if=/dev/zero of="$work/floor.bin" bs=256k count=3516 status=none
  rm -f "$work/floor.bin"
done
report "floor: write 921.7 MB in 256 KiB" "$work/floor"

if [ -n "${VANNOREL_EXTENSION:-}" ]; then
  /usr/bin/python3 - "$work/long.raw" "$work/long.wav" <<'PY'
import sys
import numpy as np
import soundfile
raw = np.fromfile(sys.argv[1], dtype="<f4").reshape(2, -1)
soundfile.write(sys.argv[2], raw.T, 48000, subtype="FLOAT")
PY
  : >"$work/companion"
  : >"$work/b.alongside"
  : >"$work/ratio"
  for _ in $(seq "$repeats"); do
    timed "$work/b.alongside" "$b" 48000 20 44 0.001 0.002 0.0005 "$work/long.raw" "$work/b.cue"
    timed "$work/companion" env PYTHONPATH=python /usr/bin/python3 -m vannorel analyze \
      "$work/long.wav" --hop-ms 10 --max-itd-ms 0.9167 -o "$work/long.npz"
    paste -d' ' <(tail -n1 "$work/b.alongside") <(tail -n1 "$work/companion") |
      awk '{ print $1 / $4 }' >>"$work/ratio"
  done
  report "B 20 min, alongside the companion" "$work/b.alongside"
  report "companion analyze --hop-ms 10" "$work/companion"
  echo "B / companion, median of the rounds' wall-time ratios: $(median <"$work/ratio")"
fi
