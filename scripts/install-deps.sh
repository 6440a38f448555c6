#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need. Safe to run again: it only
# installs what is missing.
set -euo pipefail

apt_packages=(
  build-essential ccache ninja-build pkg-config
  libboost-all-dev libhdf5-dev protobuf-compiler libprotobuf-dev nlohmann-json3-dev
  libssl-dev libzstd-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

PIP_ROOT_USER_ACTION=ignore python3 -m pip install -q --disable-pip-version-check -r "$(dirname "$0")/../requirements.txt"
