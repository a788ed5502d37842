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
  mbpoll tshark netcat-openbsd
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

# Another package manager (an unattended upgrade, a second install) may hold
# apt's locks, above all on a machine just booted: wait for it, up to
# KELO_APT_LOCK_WAIT seconds (default 600), instead of failing at once.
LOCK_WAIT=${KELO_APT_LOCK_WAIT:-600}
LOCK_POLL=${KELO_APT_LOCK_POLL:-5}
apt_waiting() {
  local start=$SECONDS out rc told=
  while :; do
    set +e
    out=$($SUDO apt-get -o DPkg::Lock::Timeout=10 "$@" 2>&1)
    rc=$?
    set -e
    if [ $rc -eq 0 ] || ! grep -q -e "Could not get lock" -e "Unable to lock" -e "Unable to acquire" <<<"$out"; then
      [ $rc -eq 0 ] || printf '%s\n' "$out" >&2
      return $rc
    fi
    if [ $((SECONDS - start)) -ge "$LOCK_WAIT" ]; then
      printf '%s\n' "$out" >&2
      echo "install-deps: the package manager stayed busy for ${LOCK_WAIT} s; try again when it is done." >&2
      return $rc
    fi
    if [ -z "$told" ]; then
      echo "install-deps: another package manager holds apt's lock; waiting (up to ${LOCK_WAIT} s):" \
           "$(grep -m1 -e "held by" -e "Could not get lock" <<<"$out")"
      told=1
    fi
    sleep "$LOCK_POLL"
  done
}
apt_waiting update -qq
apt_waiting install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
