#!/usr/bin/env bash
# Race check of the running controller: builds it with ThreadSanitizer in a
# build folder of its own, starts the simulated arm (scripts/run.sh) in private
# network and mount namespaces, puts the soak load (scripts/soak_load.py) on it
# and reports every race ThreadSanitizer found.
#
# usage: scripts/tsan-soak.sh [TSAN_BUILD_DIR] [SECONDS]
#   TSAN_BUILD_DIR defaults to build-tsan beside the sources, SECONDS to 60.
# Exit status 0: no race report and the controller answered to the end.
# Needs root (namespaces). The controller runs without real-time scheduling
# and without locked memory (KELO_RT_OPTIONAL=1, both rights taken away):
# locking ThreadSanitizer's shadow memory would take the machine's memory, and
# real-time threads slowed down by the sanitizer would starve other work.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(dirname "$HERE")

if [ "${1:-}" = "--inside" ]; then
  BUILD=$2
  SECS=$3
  # Our own /dev/shm (the controller's shared segment) and loopback.
  mount --make-rprivate /
  mount -t tmpfs tmpfs /dev/shm
  ip link set lo up
  OUT="$BUILD/tsan-soak"
  rm -rf -- "$OUT"
  mkdir -p "$OUT"
  export KELO_RUN_DIR="$BUILD/run"
  ROOT="$KELO_RUN_DIR/root"
  export KELO_RT_OPTIONAL=1
  export TSAN_OPTIONS="log_path=$OUT/tsan halt_on_error=0 second_deadlock_stack=1 history_size=4"
  # The rights to lock memory and to raise priorities are dropped for the arm.
  ulimit -l 64
  ulimit -r 0
  setsid setpriv --bounding-set=-ipc_lock,-sys_nice "$HERE/run.sh" "$BUILD" -o -s >"$OUT/run.out" 2>&1 &
  RUN_PID=$!
  stop_arm() {
    kill -TERM -- "-$RUN_PID" 2>/dev/null || true
    sleep 1
    kill -KILL -- "-$RUN_PID" 2>/dev/null || true
    wait "$RUN_PID" 2>/dev/null || true
  }
  trap stop_arm EXIT
  for _ in $(seq 1 600); do
    [ -S "$ROOT/tmp/kelocontroller_uds_504" ] && break
    sleep 0.1
  done
  if ! [ -S "$ROOT/tmp/kelocontroller_uds_504" ]; then
    echo "tsan-soak: the controller did not come up" >&2
    tail -n 40 "$OUT/run.out" >&2
    exit 1
  fi
  status=0
  python3 "$HERE/soak_load.py" "$ROOT" "$SECS" || status=1
  stop_arm
  trap - EXIT
  reports=$(cat "$OUT"/tsan.* 2>/dev/null | grep -c "WARNING: ThreadSanitizer" || true)
  echo "tsan-soak: $reports ThreadSanitizer reports (logs: $OUT/tsan.*)"
  if [ "$reports" != "0" ]; then
    cat "$OUT"/tsan.* | grep "SUMMARY: ThreadSanitizer" | sort | uniq -c | sort -rn
    status=1
  fi
  exit $status
fi

BUILD=${1:-$SRC/build-tsan}
SECS=${2:-60}
if [ "$(id -u)" != "0" ]; then
  echo "tsan-soak: needs root for private namespaces" >&2
  exit 1
fi
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
# The same ThreadSanitizer build as `make test-tsan` (KELO_SANITIZE=thread).
cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELO_SANITIZE=thread >/dev/null
cmake --build "$BUILD" --target kelo_controller kelo_device_sim kelo_collision -j3
exec unshare --net --mount --fork -- "$0" --inside "$BUILD" "$SECS"
