#!/usr/bin/env bash
# Fault soak: the controller and the device simulator (scripts/run.sh) in
# private network and mount namespaces for a while under the load and faults
# of bench/soak.py: 20 clients with valid and malformed frames, every report
# port read (one client stalled), joint and line moves, blended moves, a
# client's pause and moves through protective stops, joint streaming through
# a protective stop, and a bus fault every few seconds (silent drive, bad CRC,
# delayed answers, answers just past the answer wait, emergency stop and
# release, an emergency stop while an input enables the drives). Afterwards
# it checks that the controller is up, answers command 13, holds no more
# descriptors or memory than after warm-up (both printed), raised no error
# the faults do not explain (and never error 60), and left ry_config.ini
# intact; that the targets the simulator received never moved a joint faster
# than planned (over 250 ms or in one cycle) nor came in a burst, never moved
# the arm while it had to stand (a client's pause, a held protective stop),
# that no enable write reached a drive while an emergency stop was held, no
# start was taken while a protective stop was held, and a drive answering
# just past the wait raised its error; and that the motor loop's overruns and
# largest lag (its timing line in the controller's log) stayed within their
# bounds.
# A stall probe (stall_probe) wakes every millisecond beside the motor loop,
# on its core and at its priority, and notes every wake-up more than 10 ms
# late: a lag of the loop that the probe's stalls cover was the host's, not
# the controller's.
# Not part of `make test`: it runs for half an hour by default.
#
# usage: bench/soak.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR defaults to build beside the sources, SECONDS to 1800.
#   SOAK_FAULT_PERIOD: seconds between injected faults (default 4).
#   SOAK_MAX_LAG_MS, SOAK_MAX_OVERRUN_SHARE: the motor loop's bounds
#   (default 1000 ms and 0.5 of the cycles).
#   SOAK_CORES: CPU set of the controller, the simulator and the probe
#   (taskset list, default: the soak's own); KELO_RT_CORES places the
#   controller's real-time threads in it (the probe takes the motor loop's
#   core, its first entry, default 1). The clients keep the soak's own set.
#   SOAK_RUN_DIR: the working directory of the run (default BUILD_DIR/soak-run).
# Exit status 0 when every check holds. Needs root (namespaces).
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
  export KELO_RUN_DIR="${SOAK_RUN_DIR:-$BUILD/soak-run}"
  ROOT="$KELO_RUN_DIR/root"
  OUT="$KELO_RUN_DIR.out"
  # The simulator writes the model's loaded_dyn_params.yaml where it starts:
  # in the build folder, not the source tree.
  cd "$BUILD"
  PIN=()
  [ -n "${SOAK_CORES:-}" ] && PIN=(taskset -c "$SOAK_CORES")
  # Joint bus and motor loop, command servers, control-box IO (the emergency stop).
  setsid "${PIN[@]}" "$SRC/scripts/run.sh" "$BUILD" -o -s -c >"$OUT" 2>&1 &
  RUN_PID=$!
  PROBE_PID=
  stop_arm() {
    [ -n "$PROBE_PID" ] && { kill -TERM "$PROBE_PID" 2>/dev/null || true; wait "$PROBE_PID" 2>/dev/null || true; }
    kill -TERM -- "-$RUN_PID" 2>/dev/null || true
    sleep 2
    kill -KILL -- "-$RUN_PID" 2>/dev/null || true
    wait "$RUN_PID" 2>/dev/null || true
  }
  trap stop_arm EXIT
  for _ in $(seq 1 600); do
    grep -q "run: ready" "$OUT" 2>/dev/null && break
    sleep 0.1
  done
  if ! grep -q "run: ready" "$OUT"; then
    echo "soak: the controller did not come up" >&2
    tail -n 40 "$OUT" >&2
    exit 1
  fi
  CTRL_PID=$(sed -n 's/^run: ready (pid \([0-9]*\)).*/\1/p' "$OUT")
  echo "soak: controller pid $CTRL_PID, ${SECS} s, working directory $KELO_RUN_DIR"
  # The probe beside the motor loop: its core (the first entry of
  # KELO_RT_CORES, 1 by default) and priority, watching its processor time.
  MOTOR_CORE=${KELO_RT_CORES:-1}
  MOTOR_CORE=${MOTOR_CORE%%,*}
  MOTOR_TID=
  for t in /proc/"$CTRL_PID"/task/*; do
    [ "$(cat "$t/comm" 2>/dev/null)" = "motor_proc" ] && MOTOR_TID=${t##*/}
  done
  PROBE_OUT="$KELO_RUN_DIR/stall_probe.txt"
  if [ "$MOTOR_CORE" -lt 0 ] || [ -z "$MOTOR_TID" ]; then
    echo "soak: the motor loop is not pinned (KELO_RT_CORES) or not found: no probe can share its core" >&2
    exit 1
  fi
  "${PIN[@]}" "$BUILD/bench/stall_probe" --out "$PROBE_OUT" --core "$MOTOR_CORE" --priority 35 \
    --period-us 1000 --late-us 10000 --watch "$MOTOR_TID" &
  PROBE_PID=$!
  sleep 0.5
  if ! kill -0 "$PROBE_PID" 2>/dev/null; then
    echo "soak: the stall probe did not start on core $MOTOR_CORE" >&2
    exit 1
  fi
  echo "soak: stall probe pid $PROBE_PID on core $MOTOR_CORE beside the motor loop (thread $MOTOR_TID)," \
       "controller, simulator and probe on cores ${SOAK_CORES:-$(taskset -pc $$ | sed 's/.*: //')}"
  status=0
  SOAK_PROBE_OUT="$PROBE_OUT" SOAK_PROBE_PID="$PROBE_PID" python3 "$HERE/soak.py" "$ROOT" "$KELO_RUN_DIR" "$CTRL_PID" "$SECS" || status=1
  # Motor-loop errors in the controller's own log, for the record.
  echo "soak: controller log lines with an error: $(grep -ci 'error' "$KELO_RUN_DIR/controller.log" || true)"
  stop_arm
  trap - EXIT
  exit $status
fi

BUILD=${1:-$SRC/build}
SECS=${2:-1800}
if [ "$(id -u)" != "0" ]; then
  echo "soak: needs root for private namespaces" >&2
  exit 1
fi
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target kelo_controller kelo_device_sim kelo_collision stall_probe -j3
exec unshare --net --mount --fork -- "$0" --inside "$BUILD" "$SECS"
