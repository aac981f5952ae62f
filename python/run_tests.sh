#!/usr/bin/env bash
# Installs the package from this checkout with Debian's Python into a scratch
# folder (pip install --no-build-isolation, nothing fetched), then runs its
# tests against the built tool.
#
#   python/run_tests.sh PATTERNSWEEP_BINARY SCRATCH_DIR [PYTEST_ARGS...]
#
# Without Debian's python3, pip, pybind11, pandas or pytest the tests are
# skipped (status 77), except under CI=true, where that fails the run.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 PATTERNSWEEP_BINARY SCRATCH_DIR [PYTEST_ARGS...]" >&2; exit 2; }
binary=$1 scratch=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
missing=""
[ -x "$python" ] || missing="$python"
if [ -z "$missing" ]; then
  for module in pip pybind11 numpy pandas pytest setuptools nbconvert ipykernel matplotlib tqdm distributed; do
    "$python" -c "import $module" 2>/dev/null || missing="$missing $module"
  done
fi
if [ -n "$missing" ]; then
  echo "missing for the Python package's tests: $missing"
  [ "${CI:-}" = true ] && exit 1 || exit 77
fi
site=$scratch/site
rm -rf "$site"
mkdir -p "$scratch"
"$python" -m pip install --quiet --no-build-isolation --no-deps --no-index --target "$site" \
  "$root/python"
cd "$scratch"
PATTERNSWEEP_BINARY=$binary PYTHONPATH=$site \
  exec "$python" -m pytest -q -p no:cacheprovider "$root/python/tests" "$@"
