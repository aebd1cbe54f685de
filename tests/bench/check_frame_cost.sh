#!/usr/bin/env bash
# The frame loop's benchmark takes a kernel set by the names the kernel
# driver takes: fastest and portable always run, all runs every set the
# processor has; a set it lacks and an unknown name end with status 2 and
# one line naming them.
# Usage: check_frame_cost.sh FRAME_COST
set -euo pipefail
bench=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for set in fastest portable sse2 avx2 avx512 all unknown; do
  status=0
  "$bench" 1000 1 "$set" 3 >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" -eq 0 ]; then
    grep -q "^D 3 " "$work/out" || fail "$set: no figure for D = 3: $(cat "$work/out")"
    grep -q "DIFFERENT" "$work/out" && fail "$set: the kernel sets disagree"
    case $set in
      fastest) ;;
      all) grep -q "| portable " "$work/out" || fail "all: no portable figure" ;;
      *) grep -q "| $set " "$work/out" || fail "$set: no figure of its own: $(cat "$work/out")" ;;
    esac
  else
    [ "$status" -eq 2 ] || fail "$set: status $status"
    grep -qx "frame_cost: no kernel set '$set' on this processor" "$work/err" ||
      fail "$set: message $(cat "$work/err")"
    case $set in fastest | portable | all) fail "$set must always run" ;; esac
  fi
done
status=0
"$bench" 1000 1 unknown 3 >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "an unknown set ran"
echo "frame_cost takes every kernel set's name"
