#!/usr/bin/env bash
# Configures and builds everything into build/ (Release, ccache).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ULVARIX_BUILD_DIR:-$root/build}"
# A fresh clone elsewhere on this machine reuses the objects of earlier builds.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-include_file_mtime,include_file_ctime,time_macros}"
jobs="${ULVARIX_JOBS:-$(nproc)}"
echo "Building into $build with $jobs jobs (ULVARIX_JOBS=N sets them)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$build" -j "$jobs"
