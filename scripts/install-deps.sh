#!/usr/bin/env bash
# Installs the Debian packages the controller, its tests and its benchmarks need.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config python3 binutils
  libgtest-dev libgmock-dev libbenchmark-dev
  liblog4cplus-dev libyaml-cpp-dev libeigen3-dev
  libboost-dev libboost-system-dev libmodbus-dev
  liborocos-kdl-dev
  util-linux iproute2 procps
  rt-tests
  python3
  mbpoll tshark
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
