#!/usr/bin/env bash
# Starts the simulated arm: the device simulator on its buses under a private
# platform root, then the controller in a fresh working directory under the
# build folder, holding a configuration and the identity file of the simulated
# arm. Ctrl-C ends both.
#
# usage: scripts/run.sh [BUILD_DIR] [controller options...]
#   Controller options default to the components that exist: -o (joint bus and
#   motor loop), -s (command servers), -l (torque-data streams).
#   KELO_SIM_SERIAL picks the arm: its first two letters give the type
#   (KI six axes, type 6, the default; KF five axes; KS seven axes).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
shift || true
CONTROLLER="$BUILD/src/kelo_controller"
SIM="$BUILD/standins/device_sim/kelo_device_sim"
for p in "$CONTROLLER" "$SIM"; do
  if [ ! -x "$p" ]; then
    echo "run: $p is not built (make build)." >&2
    exit 1
  fi
done
SERIAL=${KELO_SIM_SERIAL:-KI840503200B01}
if ! [[ "$SERIAL" =~ ^[A-Z0-9]{14}$ ]]; then
  echo "run: KELO_SIM_SERIAL must be 14 letters or digits." >&2
  exit 1
fi
OPTIONS=("$@")
[ ${#OPTIONS[@]} -gt 0 ] || OPTIONS=(-o -s -l)

WORK="$BUILD/run"
ROOT="$WORK/root"
# A fresh directory every run: no state of an earlier run leaks in.
rm -rf -- "$WORK"
# The platform tree of the simulated box: the Unix sockets live under its /tmp.
mkdir -p "$ROOT/home/hv/Kelo" "$ROOT/tmp" "$WORK/log"
# An empty configuration file gives every setting its default.
: > "$WORK/ry_config.ini"
# The identity of the arm is the name of its dynamic-configuration file; the
# file holds the joints' friction parameters.
{
  for j in 1 2 3 4 5 6 7; do
    printf 'KELO_AXIS%d:\n  coulomb_p: 2.0\n  coulomb_n: 2.0\n  damping_p: 1.0\n  damping_n: 1.0\n' "$j"
    printf '  static: 0.0\n  restrained_ratio: 1.0\n'
  done
} > "$ROOT/home/hv/Kelo/dynconfig_${SERIAL}.yaml"
# Our self-collision library, where the robot model loads it from.
"$HERE/install-collision-lib.sh" "$BUILD" "$ROOT"

SIM_PID=$("$HERE/device-sim.sh" "$BUILD" "$ROOT" --serial "$SERIAL")
cleanup() {
  kill "$SIM_PID" 2>/dev/null || true
  wait "$SIM_PID" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export KELO_PLATFORM_ROOT="$ROOT"
cd "$WORK"
echo "run: simulator pid $SIM_PID (control socket $ROOT/run/kelo_device_sim.sock)"
echo "run: controller ${OPTIONS[*]} in $WORK (logs in $WORK/log), Ctrl-C to stop"
# The controller's command child follows it when it ends.
"$CONTROLLER" "${OPTIONS[@]}"
