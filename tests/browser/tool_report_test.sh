#!/usr/bin/env bash
# Runs the tool with --csv and --html on a bar file and checks the report in
# headless Chromium against the CSV (report_browser_test.sh); the screenshot
# is left in OUT_DIR/report.png.
#
# Usage: tool_report_test.sh PATTERNSWEEP BARS.csv OUT_DIR
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 PATTERNSWEEP BARS.csv OUT_DIR" >&2; exit 2; }
mkdir -p "$3"
TZ=UTC "$1" --csv "$3/runs.csv" --html "$3/report.html" "$2" >"$3/stdout.txt"
exec bash "$(dirname "$0")/report_browser_test.sh" "$3/report.html" "$3/runs.csv" "$3"
