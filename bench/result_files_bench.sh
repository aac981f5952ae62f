#!/usr/bin/env bash
# What the result files cost: the tool on all CPUs with and without --csv and
# --html, run in turn RUNS times each (default 15), whole-process wall times;
# prints both medians and the median of the pairwise ratios.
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
wall() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }'
}
wall "$tool" "$bars" >/dev/null   # warm the page cache
plain=() files=() ratios=()
for ((i = 0; i < runs; ++i)); do
  a=$(wall "$tool" "$bars")
  b=$(wall "$tool" --csv "$out/runs.csv" --html "$out/report.html" "$bars")
  plain+=("$a")
  files+=("$b")
  ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { print b / a }')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf 'bars: %s, %d runs each\n' "$bars" "$runs"
printf 'wall without files: %.3f s (median)\n' "$(median "${plain[@]}")"
printf 'wall with --csv and --html: %.3f s (median)\n' "$(median "${files[@]}")"
printf 'with / without, median of the pairs: %.3f\n' "$(median "${ratios[@]}")"
