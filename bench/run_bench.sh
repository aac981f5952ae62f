#!/usr/bin/env bash
# Builds the benchmark and runs it on a real hourly file (when the shared data
# is present) and on a generated file of about 1.4 million 1-minute bars.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target sweep_bench make_example_bars >/dev/null
big=build/release/bench_m1_1400k.csv
[ -f "$big" ] || build/release/make_example_bars --start 2001.01.01 --days 1400 --minutes 1 \
  --price 1.1 --decimals 5 --seed 7 > "$big"
files=()
[ -f ../shared/data/eurusd_h1_2000_2007.csv ] && files+=(../shared/data/eurusd_h1_2000_2007.csv)
[ -f ../shared/data/eurusd_m1_2003_02_07_from_ticks.csv ] && files+=(../shared/data/eurusd_m1_2003_02_07_from_ticks.csv)
files+=("$big")
exec build/release/sweep_bench "$@" "${files[@]}"
