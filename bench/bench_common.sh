# The pieces that the benchmark scripts share; sourced, not run.
#   pin      the command prefix that holds a run to CPU $PIN_CPU (empty without it)
#   work     a scratch folder, removed when the script ends
#   median   the median of the numbers on standard input, one a line

pin=()
if [ -n "${PIN_CPU:-}" ]; then
  pin=(taskset -c "$PIN_CPU")
  "${pin[@]}" true 2>/dev/null || { echo "cannot hold the runs to CPU $PIN_CPU" >&2; exit 2; }
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
