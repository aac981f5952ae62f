#!/usr/bin/env bash
# What the tool costs at scale: every figure of the scale goals in one run.
#
# Workloads, generated into a temporary folder outside the project (removed
# at the end):
#   - decade: make_example_bars --start 1999.01.04 --days 3650 --minutes 1
#     --price 1.2 --decimals 5 --seed 7, with the built-in grid;
#   - big grid: the shared hourly file with a run file that sets
#     sl = {0.01, 0.03, 0.1000001}, tmeo = {0.0003, 0.0001, 0.0100001} and
#     tmec = {-0.0047, 0.0001, 0.0030001}: 1,559,376 runs.
#
# Figures, each with its goal:
#   1. decade, peak resident memory of one thread over the bars it keeps;
#   2. decade and big grid on every CPU, as a share of the ceiling: the
#      ceiling is one pinned single-threaded copy per CPU of the affinity
#      mask (taskset -c), all at once, their summed throughput against one
#      pinned copy alone; the share is the tool's speed-up on every CPU over
#      that one copy, divided by the ceiling (each round's own, then the
#      median);
#   3. the hourly file on one pinned thread against bench/literal_walk.c, a
#      plain C walk of the rules, whose output must equal the tool's (checked
#      here), and against the project's reference loader and sweep
#      (sweep_bench --reference-run);
#   4. instructions per bar-step on one thread (callgrind, the whole run),
#      hourly and M5 files; bar-steps = kept trading bars x runs;
#   5. what the result files cost on every CPU: the decade with --csv --html
#      --summary and with --summary, against without; the big grid with
#      --summary and with --csv, against without, in time and in peak memory
#      beyond the run without them;
#   6. without a goal: the decade's walk-forward (12:3 months) on every CPU,
#      its wall time and peak memory.
#
# Wall times are whole processes, medians of ROUNDS rounds (default 3); a
# ratio is the median of the ratios taken within each round, so that a round's
# figures share the machine's load. TZ=UTC throughout. The tool measured is
# this tree's release build (built here when needed), or the binary that
# PATTERNSWEEP names.
#
#   bench/scale_bench.sh [--quick] [--rounds N]
#
# --quick: one round, no reference sweep (about 20 s on one CPU), no callgrind.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=3
quick=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --quick) quick=1 rounds=1 ;;
    --rounds) rounds=$2; shift ;;
    *) echo "usage: bench/scale_bench.sh [--quick] [--rounds N]" >&2; exit 2 ;;
  esac
  shift
done

export TZ=UTC
data=../shared/data
hourly=$data/eurusd_h1_2000_2007.csv
m5=$data/eurusd_m5_2006_2007_from_ticks.csv
cmake --preset release >/dev/null
cmake --build --preset release -j 4 --target patternsweep sweep_bench make_example_bars >/dev/null
tool=${PATTERNSWEEP:-build/release/patternsweep}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Seconds the command takes, its output discarded.
wall() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }'
}
# Peak resident memory of the command in bytes, its output discarded.
peak() {
  /usr/bin/time -f %M -o "$tmp/peak" "$@" >/dev/null 2>&1
  echo $(($(tail -1 "$tmp/peak") * 1024))
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
calc() { awk "BEGIN { print $1 }"; }

# The CPUs of the affinity mask, one per line; one of them for the pinned runs.
mapfile -t cpu_list < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); ++c) print c }')
pinned=${cpu_list[$((${#cpu_list[@]} / 2))]}
ncpu=${#cpu_list[@]}

echo "generating the workloads in $tmp"
build/release/make_example_bars --start 1999.01.04 --days 3650 --minutes 1 --price 1.2 \
  --decimals 5 --seed 7 >"$tmp/decade.csv"
decade=$tmp/decade.csv
cat >"$tmp/big.toml" <<'EOF'
[grid]
sl   = { from = 0.01, step = 0.03, to = 0.1000001 }
tmeo = { from = 0.0003, step = 0.0001, to = 0.0100001 }
tmec = { from = -0.0047, step = 0.0001, to = 0.0030001 }
EOF
big_runs=1559376
read -r decade_kept _ _ < <(build/release/sweep_bench --bar-steps "$decade")
read -r hourly_kept _ hourly_steps < <(build/release/sweep_bench --bar-steps "$hourly")
read -r m5_kept _ m5_steps < <(build/release/sweep_bench --bar-steps "$m5")
printf 'decade: %s lines, %s bars kept; hourly file %s bars kept; M5 file %s; %s CPUs\n' \
  "$(wc -l <"$decade")" "$decade_kept" "$hourly_kept" "$m5_kept" "$ncpu"
wall "$tool" "$hourly" >/dev/null   # warm the page cache
wall "$tool" "$decade" >/dev/null

# --- 1. decade, peak memory a kept bar, one thread
decade_peak=$(peak "$tool" --threads 1 "$decade")

# --- 2. shares of the ceiling: ceiling_share ARGS... prints "one ceiling share"
ceiling_share() {
  local one=() ceiling=() share=() t1 c ta cpu
  for ((r = 0; r < rounds; ++r)); do
    t1=$(wall taskset -c "$pinned" "$tool" --threads 1 "$@")
    rm -f "$tmp"/copy.*
    for cpu in "${cpu_list[@]}"; do
      (wall taskset -c "$cpu" "$tool" --threads 1 "$@" >"$tmp/copy.$cpu") &
    done
    wait
    c=$(cat "$tmp"/copy.* | awk -v t="$t1" '{ sum += t / $1 } END { print sum }')
    ta=$(wall "$tool" "$@")
    one+=("$t1")
    ceiling+=("$c")
    share+=("$(calc "$t1 / $ta / $c")")
  done
  echo "$(median "${one[@]}") $(median "${ceiling[@]}") $(median "${share[@]}")"
}
echo "measuring the decade's ceiling"
read -r decade_one decade_ceiling decade_share < <(ceiling_share "$decade")
echo "measuring the big grid's ceiling"
read -r big_one big_ceiling big_share < <(ceiling_share --grid "$tmp/big.toml" "$hourly")

# --- 3. the hourly file on one CPU against the literal walk and the reference
echo "timing the literal walk"
cc -O2 -ffp-contract=off -o "$tmp/literal_walk" bench/literal_walk.c -lm
"$tmp/literal_walk" "$hourly" >"$tmp/literal.out"
"$tool" --threads 1 "$hourly" >"$tmp/tool.out"
if cmp -s "$tmp/literal.out" "$tmp/tool.out"; then
  literal_check="equal to the tool's"
else
  literal_check="DIFFERS from the tool's"
fi
ratios=() tool_one=()
for ((r = 0; r < rounds; ++r)); do
  tl=$(wall taskset -c "$pinned" "$tmp/literal_walk" "$hourly")
  tt=$(wall taskset -c "$pinned" "$tool" --threads 1 "$hourly")
  ratios+=("$(calc "$tl / $tt")")
  tool_one+=("$tt")
done
literal_ratio=$(median "${ratios[@]}")
hourly_one=$(median "${tool_one[@]}")
reference_ratio=skipped
if [[ $quick == 0 ]]; then
  echo "timing the reference sweep"
  ref=$(taskset -c "$pinned" build/release/sweep_bench --reference-run "$hourly" "$hourly" |
    sed -n 's/reference run: \([0-9.]*\) s/\1/p')
  reference_ratio=$(calc "$ref / $hourly_one")
fi

# --- 4. instructions a bar-step
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind.out" \
    "$tool" --threads 1 "$1" >/dev/null 2>"$tmp/callgrind.err"
  sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$tmp/callgrind.err"
}
hourly_ipb=skipped m5_ipb=skipped
if [[ $quick == 0 ]]; then
  echo "counting instructions (callgrind)"
  hourly_ipb=$(calc "$(instructions "$hourly") / $hourly_steps")
  m5_ipb=$(calc "$(instructions "$m5") / $m5_steps")
fi

# --- 5. result files: file_cost FILE_OPTIONS... -- ARGS... prints "time_ratio extra_bytes".
# The files of the round before are removed first, outside the timing: a
# result file replaces an older one whole, and the file system's freeing of a
# big older file (some 75 ms for the big grid's 280 MB CSV) is not the tool's
# work.
file_cost() {
  local with=() without=() ratio=() split a b pa pb
  for ((split = 1; split <= $#; ++split)); do [[ ${!split} == -- ]] && break; done
  with=("${@:1:split-1}")
  without=("${@:split+1}")
  for ((r = 0; r < rounds; ++r)); do
    a=$(wall "$tool" "${without[@]}")
    rm -f "$tmp"/r.*
    b=$(wall "$tool" "${with[@]}" "${without[@]}")
    ratio+=("$(calc "$b / $a")")
  done
  pa=$(peak "$tool" "${without[@]}")
  rm -f "$tmp"/r.*
  pb=$(peak "$tool" "${with[@]}" "${without[@]}")
  echo "$(median "${ratio[@]}") $((pb - pa))"
}
echo "timing the result files"
read -r decade_all_files _ < <(file_cost --csv "$tmp/r.csv" --html "$tmp/r.html" \
  --summary "$tmp/r.json" -- "$decade")
read -r decade_summary _ < <(file_cost --summary "$tmp/r.json" -- "$decade")
read -r big_summary big_summary_extra < <(file_cost --summary "$tmp/r.json" -- \
  --grid "$tmp/big.toml" "$hourly")
read -r big_csv big_csv_extra < <(file_cost --csv "$tmp/r.csv" -- --grid "$tmp/big.toml" "$hourly")

# --- 6. the decade's walk-forward
echo "timing the decade's walk-forward"
walk_times=()
for ((r = 0; r < rounds; ++r)); do
  walk_times+=("$(wall "$tool" --walk-forward 12:3 "$decade")")
done
walk_peak=$(peak "$tool" --walk-forward 12:3 "$decade")

echo
printf 'rounds: %s; load average at the end: %s\n' "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '| measure | now | goal |\n|---|---|---|\n'
printf '| decade, peak memory per kept bar, one thread | %.1f B (%.0f MB) | <= 64 B |\n' \
  "$(calc "$decade_peak / $decade_kept")" "$(calc "$decade_peak / 1e6")"
printf '| decade, all CPUs as a share of the ceiling | %.2f (the ceiling is %.1fx; one pinned copy %.2f s) | >= 0.85 |\n' \
  "$decade_share" "$decade_ceiling" "$decade_one"
printf '| big grid, all CPUs as a share of the ceiling | %.2f (the ceiling is %.1fx; one pinned copy %.2f s) | >= 0.85 |\n' \
  "$big_share" "$big_ceiling" "$big_one"
printf '| hourly file, one CPU, against the literal walk (output %s) | %.1fx (the reference sweep: %s) | >= 100x |\n' \
  "$literal_check" "$literal_ratio" \
  "$([[ $reference_ratio == skipped ]] && echo skipped || printf '%.1fx' "$reference_ratio")"
printf '| instructions per bar-step (callgrind, one thread), hourly / M5 | %s / %s | <= 1.0 / <= 0.5 |\n' \
  "$([[ $hourly_ipb == skipped ]] && echo skipped || printf '%.3f' "$hourly_ipb")" \
  "$([[ $m5_ipb == skipped ]] && echo skipped || printf '%.3f' "$m5_ipb")"
printf '| decade with --csv --html --summary, against without | %.2fx | <= 1.10x |\n' "$decade_all_files"
printf '| decade with --summary, against without | %.2fx | <= 1.05x |\n' "$decade_summary"
printf '| big grid with --summary: time; peak memory beyond the run without it | %.2fx; %.0f MB, %.0f B a run | <= 1.3x; <= 100 B a run |\n' \
  "$big_summary" "$(calc "$big_summary_extra / 1e6")" "$(calc "$big_summary_extra / $big_runs")"
printf '| big grid with --csv: time; peak memory beyond the run without it | %.2fx; %.1f MB | <= 1.5x; <= 16 MB |\n' \
  "$big_csv" "$(calc "$big_csv_extra / 1e6")"
printf '\nWithout a goal: the decade walk-forward 12:3 on every CPU takes %.2f s, peak %.0f MB.\n' \
  "$(median "${walk_times[@]}")" "$(calc "$walk_peak / 1e6")"
