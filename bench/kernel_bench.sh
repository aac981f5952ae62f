#!/usr/bin/env bash
# What a backtest bar-step costs and how far the sweep scales on this machine:
#
#   1. instructions per bar-step: the tool's whole run on one thread under
#      callgrind, over the backtests times the bars the tool keeps;
#   2. the ceiling: one copy of the tool on one thread pinned to each CPU of
#      the affinity mask, all at once; their summed throughput (each copy's
#      time against one pinned copy alone) is what the machine can give;
#   3. the tool on every CPU: its speed-up over one pinned copy, and that
#      speed-up as a share of the ceiling;
#   4. the learning-heavy run: eight copies of eurusd_m1_2000.csv and then
#      eurusd_m1_2003_02_07_from_ticks.csv learned (joined in a temporary
#      file outside the project, removed at the end), one bar traded; one
#      pinned thread and every CPU, and once the reference loader and sweep
#      (sweep_bench --reference-run);
#   5. what recording the paths (--summary, --html) costs the sweep on every
#      CPU on the 5-minute file: this tree's sweep_bench --paths, 2 RUNS + 1
#      runs of each.
#
# Wall times are medians of RUNS runs (default 7); TZ=UTC throughout. The
# tool measured is this tree's release build, or the binary PATTERNSWEEP
# names (an older build, to compare with).
#
#   bench/kernel_bench.sh [BARS.csv [RUNS]]
set -euo pipefail
cd "$(dirname "$0")/.."
data=../shared/data
bars=${1:-$data/eurusd_h1_2000_2007.csv}
runs=${2:-7}
export TZ=UTC
cmake --preset release >/dev/null
cmake --build --preset release --target patternsweep sweep_bench >/dev/null
tool=${PATTERNSWEEP:-build/release/patternsweep}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Seconds the command takes, its output discarded.
wall() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The CPUs of the affinity mask, one per line.
cpus() {
  taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); ++c) print c }'
}
mapfile -t cpu_list < <(cpus)
pinned=${cpu_list[$((${#cpu_list[@]} / 2))]}

read -r kept backtests steps < <(build/release/sweep_bench --bar-steps "$bars")
printf '%s: %s bars kept, %s backtests, %s bar-steps\n' "$bars" "$kept" "$backtests" "$steps"

valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind.out" \
  "$tool" --threads 1 "$bars" >/dev/null 2>"$tmp/callgrind.err"
instructions=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$tmp/callgrind.err")
printf 'instructions, one thread (callgrind): %s = %.3f per bar-step\n' "$instructions" \
  "$(awk -v i="$instructions" -v s="$steps" 'BEGIN { print i / s }')"

# Each round times one pinned copy, then the copies at once against it, then
# the tool on every CPU, so that a round's figures share the machine's load.
wall "$tool" "$bars" >/dev/null   # warm the page cache
one=() ceiling=() all=() share=()
for ((r = 0; r < runs; ++r)); do
  t1=$(wall taskset -c "$pinned" "$tool" --threads 1 "$bars")
  for cpu in "${cpu_list[@]}"; do
    (wall taskset -c "$cpu" "$tool" --threads 1 "$bars" >"$tmp/copy.$cpu") &
  done
  wait
  c=$(cat "$tmp"/copy.* | awk -v t="$t1" '{ sum += t / $1 } END { print sum }')
  ta=$(wall "$tool" "$bars")
  one+=("$t1")
  ceiling+=("$c")
  all+=("$ta")
  share+=("$(awk -v a="$t1" -v b="$ta" -v c="$c" 'BEGIN { print a / b / c }')")
done
t1=$(median "${one[@]}")
ta=$(median "${all[@]}")
printf 'one pinned copy (CPU %s): %.3f s\n' "$pinned" "$t1"
printf 'ceiling, %d pinned copies at once: %.2f x one copy\n' "${#cpu_list[@]}" \
  "$(median "${ceiling[@]}")"
printf 'the tool on %d CPUs: %.3f s, speed-up %.2f; a round'"'"'s speed-up over its ceiling: %.2f\n' \
  "${#cpu_list[@]}" "$ta" "$(awk -v a="$t1" -v b="$ta" 'BEGIN { print a / b }')" \
  "$(median "${share[@]}")"

for ((k = 0; k < 8; ++k)); do cat "$data/eurusd_m1_2000.csv"; done >"$tmp/learning.csv"
cat "$data/eurusd_m1_2003_02_07_from_ticks.csv" >>"$tmp/learning.csv"
echo '2003.07.01,10:00,1.1500,1.1510,1.1490,1.1505,10' >"$tmp/one_bar.csv"
heavy_one=() heavy_all=()
for ((r = 0; r < runs; ++r)); do
  heavy_one+=("$(wall taskset -c "$pinned" "$tool" --threads 1 "$tmp/learning.csv" "$tmp/one_bar.csv")")
  heavy_all+=("$(wall "$tool" "$tmp/learning.csv" "$tmp/one_bar.csv")")
done
printf 'learning-heavy run (%s lines): %.3f s on one pinned thread, %.3f s on %d CPUs\n' \
  "$(wc -l <"$tmp/learning.csv")" "$(median "${heavy_one[@]}")" "$(median "${heavy_all[@]}")" \
  "${#cpu_list[@]}"
taskset -c "$pinned" build/release/sweep_bench --reference-run "$tmp/learning.csv" "$tmp/one_bar.csv"

build/release/sweep_bench --paths "$data/eurusd_m5_2006_2007_from_ticks.csv" $((2 * runs + 1))
