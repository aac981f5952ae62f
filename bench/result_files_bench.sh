#!/usr/bin/env bash
# What the result files cost: the tool on all CPUs without files and with
# each case of result files (the CSV, the summary, the CSV and the report),
# the runs of every case taken in turn RUNS times (default 15), whole-process
# wall times; prints each case's median and the median of its ratios to the
# run without files taken next to it.
#
#   bench/result_files_bench.sh [BARS.csv [RUNS]]
set -euo pipefail
cd "$(dirname "$0")/.."
bars=${1:-../shared/data/eurusd_m5_2006_2007_from_ticks.csv}
runs=${2:-15}
cmake --preset tool >/dev/null
cmake --build --preset tool >/dev/null
tool=build/tool/patternsweep
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cases=("--csv $out/runs.csv"
       "--summary $out/summary.json"
       "--csv $out/runs.csv --html $out/report.html")
wall() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
wall "$tool" "$bars" >/dev/null   # warm the page cache
declare -A with ratio
plain=()
for ((i = 0; i < runs; ++i)); do
  for c in "${!cases[@]}"; do
    a=$(wall "$tool" "$bars")
    # shellcheck disable=SC2086  # a case is its options, split at blanks
    b=$(wall "$tool" ${cases[$c]} "$bars")
    plain+=("$a")
    with[$c]+="$b "
    ratio[$c]+="$(awk -v a="$a" -v b="$b" 'BEGIN { print b / a }') "
  done
done
printf 'bars: %s, %d runs of each case\n' "$bars" "$runs"
printf '%-34s %8.3f s\n' "without files" "$(median "${plain[@]}")"
for c in "${!cases[@]}"; do
  # shellcheck disable=SC2086
  printf '%-34s %8.3f s, %.3f of the run without\n' "$(sed "s|$out/||g" <<<"${cases[$c]}")" \
    "$(median ${with[$c]})" "$(median ${ratio[$c]})"
done
