# Sourced by demo.sh and test.sh: picks the Python they install into, build with and run. Inside an active
# virtual environment, that one. Otherwise a virtual environment of the clone, $ULVARIX_VENV (default
# <clone>/.venv), made on first use and seeing the system's packages, so that what is installed already
# is not fetched again and nothing is installed into the system's Python. ULVARIX_VENV=none uses python3
# as it is.
ulvarix_python_env() {
  local root="$1"
  if [ -n "${VIRTUAL_ENV:-}" ] || [ "${ULVARIX_VENV:-}" = none ]; then
    echo "Python: $(command -v python3)"
    return
  fi
  local venv="${ULVARIX_VENV:-$root/.venv}"
  if [ ! -x "$venv/bin/python3" ]; then
    echo "Making the virtual environment $venv"
    python3 -m venv --system-site-packages "$venv" || {
      echo "python3 -m venv failed: install the venv module (Debian: apt-get install python3-venv), or set" \
        "ULVARIX_VENV=none to use python3 as it is" >&2
      return 1
    }
  fi
  # shellcheck disable=SC1091
  . "$venv/bin/activate"
  echo "Python: $venv (ULVARIX_VENV=none uses python3 as it is)"
}
