#!/usr/bin/env bash
# Starts the simulated arm: the device simulator on its buses under a private
# platform root, then the controller in a fresh working directory under the
# build folder, holding a configuration and the identity file of the simulated
# arm. Prints one "run: ready" line with the ports once the controller accepts
# clients. Ctrl-C, SIGINT or SIGTERM to this script stop both ("run: stopped",
# exit status 0).
#
# usage: scripts/run.sh [BUILD_DIR] [controller options...]
#   (make run RUN_OPTIONS="..." passes the controller options)
#   Controller options default to the components that exist: -o (joint bus and
#   motor loop), -s (command servers), -l (torque-data streams).
#   KELO_SIM_SERIAL picks the arm: its first two letters give the type
#   (KI six axes, type 6, the default; KF five axes; KS seven axes).
#   KELO_BUS_ANSWER_WAIT_US: answer wait of the simulated buses (default 20000).
#   KELO_RUN_DIR: the working directory (default BUILD_DIR/run); it is made
#   afresh at every start, and the previous ones are kept as RUN_DIR.1 (the
#   last run), RUN_DIR.2, ... up to KELO_RUN_KEEP of them (default 3; 0 keeps
#   none).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
shift || true
CONTROLLER="$BUILD/src/kelo_controller"
SIM="$BUILD/standins/device_sim/kelo_device_sim"
for p in "$CONTROLLER" "$SIM"; do
  if [ ! -x "$p" ]; then
    echo "run: $p is not built (make run builds it)." >&2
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

KEEP=${KELO_RUN_KEEP:-3}
if ! [[ "$KEEP" =~ ^[0-9]+$ ]] || [ "$KEEP" -gt 50 ]; then
  echo "run: KELO_RUN_KEEP must be a number from 0 to 50." >&2
  exit 1
fi

WORK=${KELO_RUN_DIR:-$BUILD/run}
mkdir -p "$(dirname "$WORK")"
WORK=$(cd "$(dirname "$WORK")" && pwd)/$(basename "$WORK")
ROOT="$WORK/root"
LOCK="$WORK.lock"

# One simulated arm per build folder: a second start must not touch the tree
# the first one runs in. The lock is held by this script and, inherited, by the
# simulator and the controller, so it is free again only when all have ended.
# Its owner removes the lock file (and the pid file beside it) when it ends; a
# start that finds the file gone or replaced after taking the lock tries again.
take_lock() {
  local _
  for _ in 1 2 3 4 5; do
    exec 9>>"$LOCK"
    flock -n 9 || return 1
    if [ "$(stat -L -c %d:%i "$LOCK" 2>/dev/null)" = "$(stat -L -c %d:%i /proc/self/fd/9)" ]; then
      return 0
    fi
    exec 9>&-
  done
  return 1
}
if ! take_lock; then
  exec 9>&-
  echo "run: a controller started by 'make run' in $WORK is already running" \
       "(pid $(cat "$LOCK.pid" 2>/dev/null || echo '?')); stop it with Ctrl-C or 'kill <pid>' first." >&2
  exit 1
fi
drop_lock() { rm -f -- "$LOCK.pid" "$LOCK"; }
trap drop_lock EXIT
echo $$ > "$LOCK.pid"

# True when a TCP port listens in this network namespace (no connection made).
port_listens() {
  local hex
  hex=$(printf ':%04X$' "$1")
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk -v p="$hex" '$2 ~ p && $4 == "0A" {found=1} END {exit !found}'
}
for port in 502 503 504; do
  if port_listens "$port"; then
    echo "run: TCP port $port is already in use (another controller?); stop it first." >&2
    exit 1
  fi
done

# A fresh directory every run: no state of an earlier run leaks in. The
# previous runs are kept beside it, the newest as .1, for their logs.
rotate_runs() {
  local i
  if [ "$KEEP" -eq 0 ]; then
    rm -rf -- "$WORK"
    return
  fi
  rm -rf -- "$WORK.$KEEP"
  for ((i = KEEP - 1; i >= 1; i--)); do
    [ -e "$WORK.$i" ] && mv -- "$WORK.$i" "$WORK.$((i + 1))"
  done
  [ -e "$WORK" ] && mv -- "$WORK" "$WORK.1"
  return 0
}
rotate_runs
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

CTRL_PID=
SIM_PID=
# Waits up to 3 s for the processes to end, then kills what is left.
end_processes() {
  local pid left
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null || true
  for _ in $(seq 1 60); do
    left=
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && left=1; done
    [ -z "$left" ] && return 0
    sleep 0.05
  done
  kill -KILL "$@" 2>/dev/null || true
}
stop_all() {
  trap - EXIT INT TERM
  local pids=()
  if [ -n "$CTRL_PID" ] && kill -0 "$CTRL_PID" 2>/dev/null; then
    # The command child follows the controller by itself, within a second or so.
    pids+=("$CTRL_PID")
    for c in $(cat /proc/"$CTRL_PID"/task/*/children 2>/dev/null); do pids+=("$c"); done
  fi
  # The controller first: a bus that goes away under a running controller is a fault.
  end_processes "${pids[@]}"
  [ -n "$SIM_PID" ] && end_processes "$SIM_PID"
  drop_lock
}
trap stop_all EXIT
# A stop asked for is the normal end of a run: exit status 0.
stop_asked() {
  echo "run: stopping"
  stop_all
  echo "run: stopped (logs in $WORK)"
  exit 0
}
trap stop_asked INT TERM

# The simulated buses are Unix sockets at the device paths, served at
# real-time priority: answers then reach the controller's receive thread
# directly instead of through the terminal layer's normal-priority worker.
SIM_PID=$("$HERE/device-sim.sh" "$BUILD" "$ROOT" --serial "$SERIAL" --socket --rt 40)

export KELO_PLATFORM_ROOT="$ROOT"
# A simulator shares the machine with everything else; drives answer in well
# under a millisecond, the simulator on a loaded machine sometimes not.
export KELO_BUS_ANSWER_WAIT_US=${KELO_BUS_ANSWER_WAIT_US:-20000}
cd "$WORK"
echo "run: simulator pid $SIM_PID (control socket $ROOT/run/kelo_device_sim.sock)"
echo "run: controller ${OPTIONS[*]} in $WORK, log $WORK/controller.log and $WORK/log/"
# The controller's output goes to its log file; its command child follows it when it ends.
"$CONTROLLER" "${OPTIONS[@]}" > "$WORK/controller.log" 2>&1 &
CTRL_PID=$!

# Ready once the command, text and report ports listen (the servers open them
# in that order; the Unix socket of the text port comes last).
wait_ready() {
  for _ in $(seq 1 600); do
    kill -0 "$CTRL_PID" 2>/dev/null || return 1
    if [ -S "$ROOT/tmp/kelocontroller_uds_504" ] && port_listens 502 && port_listens 504 && port_listens 30004; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}
SERVERS=0
for o in "${OPTIONS[@]}"; do [[ "$o" == -*s* ]] && SERVERS=1; done
if [ "$SERVERS" -eq 0 ]; then
  # Without the socket servers there is no port to wait for.
  sleep 2
  kill -0 "$CTRL_PID" 2>/dev/null && echo "run: started without servers (no -s) (pid $CTRL_PID). Ctrl-C stops."
elif ! wait_ready; then
  echo "run: the controller did not come up; the end of its log:" >&2
  tail -n 30 "$WORK/controller.log" >&2
  exit 1
else
  echo "run: ready (pid $CTRL_PID): commands and Modbus TCP 502 and 503 (Modbus addresses from 0: mbpoll -0)," \
       "text TCP 504, reports TCP 29999 and 30000-30004, torque streams TCP 30009 and 30010 (with -l);" \
       "Unix sockets $ROOT/tmp/kelocontroller_uds_<port>. Ctrl-C stops."
fi
echo "$CTRL_PID" > "$LOCK.pid"
set +e
wait "$CTRL_PID"
rc=$?
set -e
CTRL_PID=
echo "run: the controller ended (status $rc); the end of its log:" >&2
tail -n 20 "$WORK/controller.log" >&2
exit "$rc"
