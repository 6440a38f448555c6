#!/usr/bin/env bash
# Builds the wheel (reusing the developer build's objects through ccache), installs it into a fresh virtual
# environment and runs examples/first_model.py there from an empty folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-include_file_mtime,include_file_ctime,time_macros}"
# The compiler the developer build uses, so ccache hits.
export CXX="${CXX:-c++}"
export CMAKE_BUILD_PARALLEL_LEVEL="${ULVARIX_JOBS:-$(nproc)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 -m pip wheel -q --no-build-isolation --no-deps --disable-pip-version-check -w "$work/wheel" "$root"
python3 -m venv "$work/venv"
PIP_ROOT_USER_ACTION=ignore "$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$work"/wheel/*.whl
mkdir "$work/empty"
cd "$work/empty"
"$work/venv/bin/python" "$root/examples/first_model.py"
