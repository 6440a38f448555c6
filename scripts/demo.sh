#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo. Installs into the active virtual environment, else
# into <clone>/.venv (see python-env.sh); ULVARIX_JOBS compile jobs (default: every core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ULVARIX_BUILD_DIR:-$root/build}"
. "$root/scripts/python-env.sh"
ulvarix_python_env "$root"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
cd "$root/examples"
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" python3 demo.py
