#!/usr/bin/env bash
# Installs what building the module needs and, unless --build-only is given, what the tests, benchmarks
# and the wheel check need too. Safe to run again: it only installs what is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_only=0
case "${1:-}" in
  --build-only) build_only=1 ;;
  "") ;;
  *) echo "usage: $0 [--build-only]" >&2; exit 2 ;;
esac

# Building: compiler, build tools and the libraries the module links.
apt_packages=(
  build-essential ccache ninja-build pkg-config python3-dev python3-venv
  libboost-filesystem-dev libhdf5-dev protobuf-compiler libprotobuf-dev nlohmann-json3-dev
  libssl-dev libzstd-dev zlib1g-dev
)
# Testing: the C++ test and benchmark frameworks.
[ $build_only -eq 1 ] || apt_packages+=(libgtest-dev libgmock-dev libbenchmark-dev)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  echo "Installing Debian packages: ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

requirements="$root/requirements.txt"
[ $build_only -eq 0 ] || requirements="$root/requirements-build.txt"
PIP_ROOT_USER_ACTION=ignore python3 -m pip install -q --disable-pip-version-check -r "$requirements"
