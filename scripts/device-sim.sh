#!/usr/bin/env bash
# Starts the device simulator in the background under a platform root and waits
# until its device links and control socket are up; prints its process id.
# usage: scripts/device-sim.sh BUILD_DIR ROOT [simulator options...]
# The simulator runs in ROOT/run: what it writes in its working directory (the
# model's loaded_dyn_params.yaml) stays out of the caller's folder, which may
# be the source tree.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
mkdir -p "$2/run"
ROOT=$(cd "$2" && pwd)
shift 2
SIM="$BUILD/standins/device_sim/kelo_device_sim"
READY="$ROOT/run/kelo_device_sim.ready"
rm -f "$READY"
(cd "$ROOT/run" && exec "$SIM" --root "$ROOT" "$@" >"$ROOT/run/kelo_device_sim.out" 2>&1) &
pid=$!
for _ in $(seq 1 500); do
  if [ -f "$READY" ]; then
    echo "$pid"
    exit 0
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    cat "$ROOT/run/kelo_device_sim.out" >&2
    exit 1
  fi
  sleep 0.01
done
echo "device simulator not ready after 5 s" >&2
kill "$pid"
exit 1
