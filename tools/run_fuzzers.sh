#!/usr/bin/env bash
# Builds the bar input fuzz targets (tests/fuzz/*_fuzzer.cc) with clang++,
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, and runs each for
# a bounded time, all three at once, seeded from its corpus in the tree.
#
#   tools/run_fuzzers.sh [SECONDS_PER_TARGET [WORKERS_PER_TARGET]]
#
# SECONDS_PER_TARGET defaults to 60, WORKERS_PER_TARGET to 1 (more runs
# libFuzzer's fork mode with that many processes per target). New inputs go
# to a scratch folder under /tmp, never into the tree: the committed corpus
# only grows by hand. Exits non-zero on any finding (crash, leak, timeout,
# sanitizer report, a difference between the parsers or loaders) and keeps the
# scratch folder with the failing inputs; exits 0 with a message, without
# fuzzing, when clang++ or the libFuzzer runtime is missing, except under
# CI=true, where that fails the run. CLANGXX names another clang++ to use.
set -euo pipefail

seconds=${1:-60}
workers=${2:-1}
if ! [[ $seconds =~ ^[1-9][0-9]*$ && $workers =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS_PER_TARGET [WORKERS_PER_TARGET]]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cxx=${CLANGXX:-clang++}
targets=(field line loader)

# Without the tools fuzzing is skipped, but CI must fuzz: there it fails.
skip() {
  if [ "${CI:-}" = true ]; then
    echo "run_fuzzers: $1; CI=true, so this fails the run" >&2
    exit 1
  fi
  echo "run_fuzzers: $1; fuzzing skipped"
  exit 0
}

if ! command -v "$cxx" >/dev/null; then
  skip "$cxx not found"
fi

work=$(mktemp -d /tmp/patternsweep-fuzz.XXXXXX)
keep_work=0
cleanup() { if [ "$keep_work" = 0 ]; then rm -rf "$work"; fi; }
trap cleanup EXIT

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fno-fast-math
       -Wall -Wextra -I"$root" -fno-sanitize-recover=all)

# A probe tells whether this clang has the libFuzzer runtime at all.
printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
  'extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }' \
  > "$work/probe.cc"
if ! "$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined "$work/probe.cc" \
    -o "$work/probe" 2>"$work/probe.log"; then
  sed 's/^/  /' "$work/probe.log" | head -5 >&2
  skip "$cxx cannot link with libFuzzer (package libclang-rt-14-dev on Debian)"
fi

# The bar input sources and the common one they use, instrumented without
# libFuzzer's main.
objects=()
pids=()
for source in "$root"/bars/*.cc "$root"/common/uninitialised_vector.cc; do
  case $source in *_test.cc) continue ;; esac
  object="$work/$(basename "${source%.cc}").o"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined -c "$source" -o "$object" &
  pids+=($!)
  objects+=("$object")
done
for pid in "${pids[@]}"; do wait "$pid"; done
pids=()
for target in "${targets[@]}"; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined \
    "$root/tests/fuzz/${target}_fuzzer.cc" "${objects[@]}" -o "$work/${target}_fuzzer" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

max_len_of() {
  case $1 in
    field) echo 256 ;;
    line) echo 128 ;;
    loader) echo 512 ;;
  esac
}

# With TZ unset the C library looks at the default zone file again on every
# time conversion; naming that file gives the same zone without the cost.
if [ -z "${TZ+set}" ] && [ -e /etc/localtime ]; then export TZ=:/etc/localtime; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
pids=()
for target in "${targets[@]}"; do
  dir="$work/$target"
  mkdir -p "$dir/new" "$dir/artifacts"
  options=(-max_total_time="$seconds" -max_len="$(max_len_of "$target")" -timeout=25
           -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/")
  # The loader's inputs differ widely in cost (a few are files of 64 KiB).
  if [ "$target" = loader ]; then options+=(-entropic_scale_per_exec_time=1); fi
  if [ "$workers" -gt 1 ]; then
    options+=(-fork="$workers" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0)
  fi
  (cd "$dir" && TIMEFORMAT=%U+%S && { time "$work/${target}_fuzzer" "${options[@]}" \
      "$dir/new" "$root/tests/fuzz/corpus/$target" >"$dir/log" 2>&1; } 2>"$dir/cpu") &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  dir="$work/$target"
  rc=0
  wait "${pids[$i]}" || rc=$?
  runs=$(grep -Eo '^(Done [0-9]+ runs|#[0-9]+)' "$dir/log" | tail -1 | grep -Eo '[0-9]+' || true)
  cpu=$(awk -F+ '/^[0-9.]+\+[0-9.]+$/ { printf "%.0f", $1 + $2 }' "$dir/cpu" 2>/dev/null || true)
  findings=$(find "$dir/artifacts" -type f | wc -l)
  reported=0
  grep -q -e 'ERROR: ' -e 'runtime error:' "$dir/log" && reported=1
  if [ "$rc" != 0 ] || [ "$findings" != 0 ] || [ "$reported" != 0 ]; then
    echo "run_fuzzers: $target: FINDING (exit status $rc); log $dir/log"
    find "$dir/artifacts" -type f -exec echo "  input: {}" \;
    grep -E -m 20 -e 'fuzzer: ' -e 'ERROR: ' -e 'runtime error:' -e 'SUMMARY' "$dir/log" |
      sed 's/^/  /' || true
    status=1
  else
    echo "run_fuzzers: $target: ${runs:-?} executions, ${cpu:-?} CPU seconds, no finding"
  fi
done
if [ "$status" != 0 ]; then
  keep_work=1
  echo "run_fuzzers: inputs and logs kept in $work"
fi
exit "$status"
