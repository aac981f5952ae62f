#!/usr/bin/env bash
# Times bar file loads, sequential (load_bar_file_fast) against parallel
# (load_bar_file_parallel) on several thread counts, one load per process as
# the tool loads each file once, so that every load starts on a fresh heap.
#
#   bench/load_bench.sh [-r RUNS] [-t "THREADS..."] [-z ZONE] [-p TOP_PAD] [FILE...]
#
# Defaults: 9 runs of each, threads "1 2 4 8 N" (N the processors), TZ
# Europe/Berlin, and the shared real files plus a generated file of about
# 1.4 million 1-minute bars. The timing program sets the allocator's mmap
# and trim thresholds as the tool's main does (common/heap_setup); -p also
# sets M_TOP_PAD to TOP_PAD bytes, as the tool's main does while it loads.
# Prints the median and the fastest run in milliseconds. Builds into
# build/r (BUILD_DIR overrides) with the release configuration of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=9
threads="1 2 4 8 $(nproc)"
zone=Europe/Berlin
top_pad=0
while getopts r:t:z:p: option; do
  case $option in
    r) runs=$OPTARG ;;
    t) threads=$OPTARG ;;
    z) zone=$OPTARG ;;
    p) top_pad=$OPTARG ;;
    *) echo "usage: $0 [-r RUNS] [-t \"THREADS...\"] [-z ZONE] [-p TOP_PAD] [FILE...]" >&2
       exit 2 ;;
  esac
done
shift $((OPTIND - 1))

build=${BUILD_DIR:-build/r}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPATTERNSWEEP_WERROR=ON >/dev/null
cmake --build "$build" -j 6 --target bars make_example_bars >/dev/null

timer=$build/load_timer
cat > "$build/load_timer.cc" <<'PROGRAM'
// load_timer FILE seq|THREADS [TOP_PAD]: one load, its wall time in
// milliseconds and its bar count on standard output.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bars/bar_file.h"
#include "bars/parallel_load.h"
#include "common/heap_setup.h"

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) return 2;
  set_up_heap(HeapPhase::SWEEPING);   // the thresholds the tool sets
  if (argc == 4 && atoi(argv[3]) > 0) mallopt(M_TOP_PAD, atoi(argv[3]));
  bool sequential = strcmp(argv[2], "seq") == 0;
  unsigned threads = sequential ? 1 : static_cast<unsigned>(atoi(argv[2]));
  auto start = std::chrono::steady_clock::now();
  BarList *list = sequential ? load_bar_file_fast(argv[1])
                             : load_bar_file_parallel(argv[1], DEFAULT_LOAD_HOOKS,
                                                      BUILTIN_YEARS, threads);
  auto stop = std::chrono::steady_clock::now();
  if (list == nullptr) return 1;
  printf("%.3f %llu\n", std::chrono::duration<double, std::milli>(stop - start).count(),
         static_cast<unsigned long long>(bar_count(*list)));
  return 0;
}
PROGRAM
c++ -std=c++20 -O2 -I. "$build/load_timer.cc" "$build/libbars.a" "$build/libcommon.a" \
  -pthread -o "$timer"

files=("$@")
if [ ${#files[@]} = 0 ]; then
  for file in ../shared/data/*.csv; do [ -f "$file" ] && files+=("$file"); done
  big=$build/bench_m1_1400k.csv
  [ -f "$big" ] || "$build/make_example_bars" --start 2001.01.01 --days 1400 --minutes 1 \
    --price 1.1 --decimals 5 --seed 7 > "$big"
  files+=("$big")
fi

# The runs of a file take turns between the configurations, so that a busy
# moment of the machine slows them alike. Prints each configuration's median
# and fastest run and its bar count.
measure_file() {
  local file=$1 name mode i figures
  local -A times=()
  for ((i = 0; i < runs; ++i)); do
    for mode in seq $threads; do
      if ! figures=$(TZ=$zone "$timer" "$file" "$mode" "$top_pad"); then
        echo "load_bench: the load of $file failed" >&2
        return 1
      fi
      times[$mode]+=$figures$'\n'
    done
  done
  name=$(basename "$file")
  for mode in seq $threads; do
    printf '%-40s %8s ' "$name" "$mode"
    printf '%s' "${times[$mode]}" | sort -n | awk '{ t[NR] = $1; bars = $2 }
      END { printf "%9.2f %9.2f %9d\n", t[int((NR + 1) / 2)], t[1], bars }'
  done
}

printf '%-40s %8s %9s %9s %9s\n' file threads median fastest bars
for file in "${files[@]}"; do measure_file "$file" || exit 1; done
