#!/usr/bin/env bash
# The benchmark driver that holds the program to one kernel set: every set
# the processor runs writes the program's cue file byte for byte; a set it
# lacks, an unknown name or a missing option ends with status 2 and one line.
# Usage: check_kernel_driver.sh PROGRAM DRIVER MAKE_BENCH_SIGNAL
set -euo pipefail
program=$1
driver=$2
make_signal=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$make_signal" recording 30000 4 "$work/in.raw"
args=(44100 20 12 0.001 0.002 0.0005 "$work/in.raw")
"$program" "${args[@]}" "$work/program.cue" >/dev/null

ran=0
for set in fastest portable sse2 avx2 avx512; do
  status=0
  "$driver" --kernels "$set" "${args[@]}" "$work/$set.cue" >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" -eq 0 ]; then
    cmp -s "$work/program.cue" "$work/$set.cue" || fail "$set: cue file differs from the program's"
    ran=$((ran + 1))
  else
    [ "$status" -eq 2 ] || fail "$set: status $status"
    grep -qx "vannorel_kernels: no kernel set '$set' on this processor" "$work/err" ||
      fail "$set: message $(cat "$work/err")"
    [ "$set" != fastest ] && [ "$set" != portable ] || fail "$set must always run"
  fi
done
[ "$ran" -ge 2 ] || fail "fewer than two kernel sets ran"

expect_status() {
  local want=$1 pattern=$2
  shift 2
  local status=0
  "$driver" "$@" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq "$want" ] || fail "$*: status $status, not $want"
  grep -q -- "$pattern" "$work/out" "$work/err" || fail "$*: no '$pattern' in its output"
}
expect_status 2 "no kernel set 'mmx'" --kernels mmx "${args[@]}" "$work/x.cue"
expect_status 2 "usage: vannorel_kernels" "${args[@]}" "$work/x.cue"
expect_status 2 "usage: vannorel_kernels" --kernels
# The program's own checks follow the option: its usage text for a wrong count.
expect_status 1 "Usage:" --kernels portable 44100 20
[ ! -e "$work/x.cue" ] || fail "a refused run wrote its output"
echo "ok: $ran kernel sets"
