#!/usr/bin/env bash
# Checks an HTML report in headless Chromium against the CSV of the same
# sweep: first the DOM that Chromium builds from the file (--dump-dom), then
# the page itself with check_report.mjs, which leaves its screenshot in
# OUT_DIR/report.png.
#
# Usage: report_browser_test.sh REPORT.html RUNS.csv OUT_DIR
# Chromium is $CHROMIUM, else `chromium` on PATH.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[ $# -eq 3 ] || { echo "usage: $0 REPORT.html RUNS.csv OUT_DIR" >&2; exit 2; }
[ -f "$1" ] || fail "no report at $1"
[ -f "$2" ] || fail "no CSV at $2"
report=$(realpath "$1")
runs=$(realpath "$2")
mkdir -p "$3"
out=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)

chromium=${CHROMIUM:-$(command -v chromium || true)}
[ -n "$chromium" ] || fail "no Chromium: set CHROMIUM or put chromium on PATH"
command -v node >/dev/null || fail "no node on PATH"
# Chromium refuses to run its sandbox as root.
sandbox=()
[ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
url=$(node -e 'console.log(require("url").pathToFileURL(process.argv[1]).href)' "$report")

"$chromium" --headless --disable-gpu --no-first-run --disable-background-networking "${sandbox[@]}" \
  --dump-dom "$url" >"$out/dom.html" 2>"$out/chromium.log" ||
  fail "chromium --dump-dom failed; see $out/chromium.log"

expected_pairs=$(awk -F, 'NR > 1 { printf "%.4f/%.4f\n", $1, $2 }' "$runs" | sort -u | wc -l)
pair_elements=$(grep -o 'data-pair="[^"]*"' "$out/dom.html" | wc -l || true)
distinct_pairs=$(grep -o 'data-pair="[^"]*"' "$out/dom.html" | sort -u | wc -l || true)
[ "$pair_elements" -eq "$expected_pairs" ] && [ "$distinct_pairs" -eq "$expected_pairs" ] ||
  fail "the DOM holds $pair_elements data-pair elements ($distinct_pairs distinct), the CSV $expected_pairs pairs"
reported=$(awk -F, 'NR > 1 && ($19 == "1" || $19 == "true") { n++ } END { print n + 0 }' "$runs")
if [ "$reported" -gt 0 ]; then
  grep -q '<table id="top-runs"' "$out/dom.html" || fail "the DOM has no top-runs table"
else
  grep -q 'id="no-top-runs"' "$out/dom.html" || fail "no run is reported and the DOM does not say so"
fi
echo "DOM: $pair_elements heatmaps, $reported reported runs"

if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund) || fail "npm ci in $here failed"
fi
node "$here/check_report.mjs" "$report" "$runs" "$out/report.png"
