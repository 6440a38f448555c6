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

# pytest-xdist workers: one per job, as many as about half the available memory holds, room left for what else the
# machine runs: 2 GiB of it for each worker beyond 6 (8 workers where 22 GiB are free). A worker takes 0.5 to 2.5 GiB;
# one at a time holds a large-memory group (tests/python/conftest.py), up to 5.5 GiB, or two where memory is ample
# (eight workers, one of them holding large-memory groups, peaked at 13.7 to 16.9 GB together).
pytest_workers() {
  local avail_gib
  avail_gib=$(awk '/^MemAvailable:/ {print int($2 / 1048576)}' /proc/meminfo)
  local by_memory=$(((avail_gib - 6) / 2))
  [ "$by_memory" -ge 1 ] || by_memory=1
  echo $((jobs < by_memory ? jobs : by_memory))
}

large_memory_workers() {
  local avail_gib
  avail_gib=$(awk '/^MemAvailable:/ {print int($2 / 1048576)}' /proc/meminfo)
  echo $((avail_gib >= 44 ? 2 : 1))
}

python_tests() {
  local workers large rc=0
  workers="$(pytest_workers)"
  large="${ULVARIX_LARGE_MEMORY_WORKERS:-$(large_memory_workers)}"
  echo "pytest on $workers workers, $large of them at a time holding a large-memory group"
  (cd "$root/tests" && ULVARIX_PYTHON_MODULE_DIR="$build/python" ULVARIX_LARGE_MEMORY_WORKERS="$large" \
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
