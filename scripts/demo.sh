#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ULVARIX_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
cd "$root/examples"
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" python3 demo.py
