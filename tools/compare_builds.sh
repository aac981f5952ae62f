#!/usr/bin/env bash
# Compares two builds of the tool on every shared bar file and the example,
# in UTC and Europe/Berlin, one-file and two-file, and walk-forward: standard
# output, standard error, exit status and every result file must be equal,
# byte for byte (the report's run-time line aside).
#   tools/compare_builds.sh OLD_BINARY NEW_BINARY [THREADS]
set -uo pipefail
old=$(realpath "$1") new=$(realpath "$2") threads=${3:-}
here=$(cd "$(dirname "$0")/.." && pwd)
data=$here/../shared/data
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
thread_option=()
[ -n "$threads" ] && thread_option=(--threads "$threads")

run_case() {   # name, then the tool's arguments
  local name=$1; shift
  for side in old new; do
    local binary=$old; [ $side = new ] && binary=$new
    local dir=$work/$side; mkdir -p "$dir"; rm -f "$dir"/*
    (cd "$dir" && "$binary" "${thread_option[@]}" --csv runs.csv --summary summary.json \
       --html report.html "$@" >stdout 2>stderr; echo $? >status)
    [ -f "$dir/report.html" ] && sed -i -E "s#<dt>Run time</dt><dd>[^<]*</dd>#<dt>Run time</dt><dd>X</dd>#" "$dir/report.html"
  done
  if diff -r -q "$work/old" "$work/new" >/dev/null; then
    echo "same     $name"
  else
    echo "DIFFERS  $name"; diff -r -q "$work/old" "$work/new"; failures=$((failures + 1))
  fi
}

for zone in UTC Europe/Berlin; do
  export TZ=$zone
  run_case "$zone example" "$here/examples/eurusd_h1_example.csv"
  for file in "$data"/*.csv; do
    run_case "$zone $(basename "$file")" "$file"
  done
  run_case "$zone two files" "$data/eurusd_h1_2000_2007.csv" "$data/eurusd_h1_2006_2007_from_ticks.csv"
  run_case "$zone run file" --grid "$here/examples/recent_years.toml" "$data/eurusd_h1_2000_2007.csv"
  run_case "$zone walk-forward" --walk-forward 12:3 "$data/eurusd_h1_2000_2007.csv"
done
[ $failures = 0 ] && echo "all the same" || echo "$failures cases differ"
[ $failures = 0 ]
