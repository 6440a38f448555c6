#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the installed wheel, the C++ tests (ctest) and the
# Python tests (pytest, in parallel). Installs into the active virtual environment, else into <clone>/.venv (see
# python-env.sh); ULVARIX_JOBS compile and test jobs (default: every core). Each stage prints its time, and a
# failed stage fails the run after the others have run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ULVARIX_BUILD_DIR:-$root/build}"
jobs="${ULVARIX_JOBS:-$(nproc)}"
. "$root/scripts/python-env.sh"
ulvarix_python_env "$root"
"$root/scripts/install-deps.sh"

status=0
times=()
# stage NAME COMMAND...: runs a stage, records its time and whether it failed.
stage() {
  local name="$1" start=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  times+=("$(printf '%-12s %5d s%s' "$name" $((SECONDS - start)) "$([ $rc -eq 0 ] || echo "  FAILED (exit $rc)")")")
  echo "== $name: $((SECONDS - start)) s$([ $rc -eq 0 ] || echo ", FAILED (exit $rc)")"
  [ $rc -eq 0 ] || status=1
}

# The engine's tests again at each lower instruction level (ctest ran the CPU's best); a level above the
# CPU's runs at the CPU's. A few seconds each.
simd_levels() {
  local level rc=0
  for level in portable avx2 avx512; do
    echo "ckks_tests at ULVARIX_SIMD_LEVEL=$level"
    (cd "$build" && ULVARIX_SIMD_LEVEL=$level ./ckks_tests --gtest_brief=1) || rc=1
  done
  return $rc
}

# pytest-xdist workers: one per job, fewer where the available memory would not give each 2 GiB. What they hold
# together is kept within a budget (ULVARIX_TEST_MEMORY_GIB, by default half the machine's memory): a worker starts a
# group of tests only where the recorded peaks of every worker's groups, with it, fit (tests/python/conftest.py).
pytest_workers() {
  local avail_gib
  avail_gib=$(awk '/^MemAvailable:/ {print int($2 / 1048576)}' /proc/meminfo)
  local by_memory=$((avail_gib / 2))
  [ "$by_memory" -ge 1 ] || by_memory=1
  echo $((jobs < by_memory ? jobs : by_memory))
}

python_tests() {
  local workers rc=0
  workers="$(pytest_workers)"
  echo "pytest on $workers workers"
  (cd "$root/tests" && ULVARIX_PYTHON_MODULE_DIR="$build/python" \
    python3 -m pytest -q -n "$workers" --dist loadgroup python) || rc=$?
  # Exit 5: nothing was collected, which is a fault of the run, not a pass.
  [ $rc -ne 5 ] || echo "pytest collected no tests" >&2
  return $rc
}

report() {
  echo "== stage times ($jobs jobs)"
  printf '%s\n' "${times[@]}"
}

stage build "$root/scripts/build.sh"
# Nothing to test without a build.
[ $status -eq 0 ] || { report; exit 1; }
# The package a user installs with pip, tried from an empty folder.
stage wheel-check "$root/scripts/wheel-check.sh"
stage ctest bash -c 'cd "$1" && ctest --output-on-failure -j "$2"' ctest "$build" "$jobs"
stage simd-levels simd_levels
stage pytest python_tests

report
exit $status
