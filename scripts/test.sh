#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the installed wheel, the C++ tests (ctest) and the
# Python tests (pytest). Installs into the active virtual environment, else into <clone>/.venv (see
# python-env.sh); ULVARIX_JOBS compile and test jobs (default: every core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ULVARIX_BUILD_DIR:-$root/build}"
. "$root/scripts/python-env.sh"
ulvarix_python_env "$root"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
status=0
# The package a user installs with pip, tried from an empty folder.
"$root/scripts/wheel-check.sh" || status=1
(cd "$build" && ctest --output-on-failure -j "${ULVARIX_JOBS:-$(nproc)}") || status=1
# The engine's tests again at each lower instruction level (ctest ran the CPU's best); a level above the
# CPU's runs at the CPU's. A few seconds each.
for level in portable avx2 avx512; do
  echo "ckks_tests at ULVARIX_SIMD_LEVEL=$level"
  (cd "$build" && ULVARIX_SIMD_LEVEL=$level ./ckks_tests --gtest_brief=1) || status=1
done
(cd "$root/tests" && ULVARIX_PYTHON_MODULE_DIR="$build/python" python3 -m pytest -q python) || status=1
exit $status
