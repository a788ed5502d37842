#!/usr/bin/env bash
# The example client and the README's walk-through against the simulated arm,
# started as `make run` starts it (scripts/run.sh), in private mount and
# network namespaces (own loopback, own /dev/shm), so that it can run beside a
# developer's own `make run` and other tests. On one controller:
#   - the controller tells a service manager when it is ready (READY=1);
#   - the example client twice in a row, then once more after an error;
#   - every command of the README's walk-through, taken from the README;
#   - a second start is refused and a start beside a taken port too, neither
#     leaving lock files behind;
#   - Ctrl-C (SIGINT) stops it with "run: stopped" and status 0, the controller
#     logging why it ends; the next start keeps the last run's folder.
# usage: example_client_test.sh SOURCE_DIR BUILD_DIR PYTHON
set -euo pipefail
SRC=$1
BUILD=$2
PYTHON=$3
# The scratch root by its own path: tests/work links to a short one when the
# build folder is deep, and the sockets below it must have short paths.
WORK="$(realpath -m "$BUILD/tests/work")/example_client"
rm -rf "$WORK"
mkdir -p "$WORK"
# The interpreter itself rather than a version manager's shim, which takes a
# second to start it (several on a loaded machine), and this test starts
# Python a dozen times; the README's own `python3` lines find it first too.
PYTHON=$("$PYTHON" -c 'import sys; print(sys.executable)')
mkdir -p "$WORK/bin"
ln -s "$PYTHON" "$WORK/bin/python3"
export PATH="$WORK/bin:$PATH"
exec "$(dirname "$0")/private_ns.sh" bash -c '
  set -euo pipefail
  SRC=$1; BUILD=$2; PYTHON=$3; WORK=$4
  RUN_DIR="$WORK/run"
  fail() { echo "FAILED: $*"; exit 1; }
  # Waits until FILE holds a line matching PATTERN, or the process PID ends.
  wait_for() {
    local file=$1 pattern=$2 pid=$3
    for _ in $(seq 1 600); do
      grep -q "$pattern" "$file" 2>/dev/null && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    grep -q "$pattern" "$file" 2>/dev/null
  }

  # A stand-in for the service manager: prints every notification it gets.
  "$PYTHON" -c "
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    print(s.recv(256).decode(), flush=True)
" "$WORK/notify.sock" > "$WORK/notify.log" 2>&1 &
  NOTIFY=$!
  for _ in $(seq 1 100); do [ -S "$WORK/notify.sock" ] && break; sleep 0.02; done

  # Started with the default SIGINT action, as from a terminal (a background
  # job of this shell would ignore it).
  start_run() {
    NOTIFY_SOCKET="$WORK/notify.sock" KELO_RUN_DIR="$RUN_DIR" "$PYTHON" -c "
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])
" "$SRC/scripts/run.sh" "$BUILD" > "$1" 2>&1 &
    RUN=$!
  }
  stop() {
    [ -n "${RUN:-}" ] && { kill -TERM "$RUN" 2>/dev/null || true; wait "$RUN" 2>/dev/null || true; }
    kill "$NOTIFY" 2>/dev/null || true
  }
  trap stop EXIT

  start_run "$WORK/run.out"
  wait_for "$WORK/run.out" "^run: ready" "$RUN" || { cat "$WORK/run.out"; fail "the controller did not come up"; }
  cat "$WORK/run.out"
  grep -q "^READY=1$" "$WORK/notify.log" || fail "no READY=1 on NOTIFY_SOCKET"
  echo "== READY=1 came on NOTIFY_SOCKET"

  client() {
    echo "== example client $*"
    if ! "$PYTHON" "$SRC/examples/kelo_client.py" --host 127.0.0.1 "$@"; then
      echo "---- end of the controller log"; tail -n 40 "$RUN_DIR/controller.log"
      fail "the example client failed"
    fi
  }
  client
  client --no-stream-demo

  echo "== an error left pending: a circle on a straight line"
  "$PYTHON" - "$SRC" <<PY
import sys, time
sys.path.insert(0, sys.argv[1] + "/examples")
from kelo_client import KeloClient
with KeloClient("127.0.0.1") as arm:
    p = arm.get_pose(); a = list(p); b = list(p); a[0] += 10; b[0] += 20
    arm.move_circle(a, b, 50.0, 500.0, 100.0, wait=False)
    for _ in range(200):
        err, _ = arm.get_error()
        if err:
            break
        time.sleep(0.05)
    print("   error %d, run state %d" % (err, arm.get_state()[1]))
    sys.exit(0 if err else 1)
PY
  client --no-stream-demo --no-error-demo

  echo "== the README walk-through, command by command"
  "$PYTHON" "$SRC/tests/examples/readme_walkthrough.py" "$SRC" || fail "the README walk-through failed"

  # A start that must be refused: status 1, the reason in its output.
  refused_start() {
    local dir=$1 out=$2 reason=$3 rc
    set +e
    KELO_RUN_DIR="$dir" "$SRC/scripts/run.sh" "$BUILD" > "$out" 2>&1
    rc=$?
    set -e
    cat "$out"
    [ $rc -eq 1 ] && grep -q "$reason" "$out"
  }
  echo "== a second start while one runs"
  LOCKED_BY=$(cat "$RUN_DIR.lock.pid")
  refused_start "$RUN_DIR" "$WORK/second.out" "already running" || fail "the second start was not refused"
  [ "$(cat "$RUN_DIR.lock.pid")" = "$LOCKED_BY" ] && [ -d "$RUN_DIR/log" ] || fail "the refused start changed the running one'"'"'s lock"

  echo "== a start beside a taken port"
  refused_start "$WORK/other" "$WORK/port.out" "port 502 is already in use" || fail "the start beside a taken port was not refused"
  ! ls "$WORK"/other.lock* 2>/dev/null || fail "the refused start left lock files"

  echo "== Ctrl-C"
  kill -INT "$RUN"
  set +e
  wait "$RUN"
  rc=$?
  set -e
  RUN=
  tail -n 3 "$WORK/run.out"
  [ $rc -eq 0 ] || fail "run.sh ended with status $rc after SIGINT"
  grep -q "^run: stopped" "$WORK/run.out" || fail "no \"run: stopped\" line"
  ! ls "$RUN_DIR".lock* 2>/dev/null || fail "lock files left after the stop"
  grep -q "stop: SIGTERM received, the controller ends" "$RUN_DIR/controller.log" || fail "the controller did not log its stop"
  grep -q "^STOPPING=1$" "$WORK/notify.log" || fail "no STOPPING=1 on NOTIFY_SOCKET"

  echo "== the next start keeps the last run"
  start_run "$WORK/run2.out"
  wait_for "$WORK/run2.out" "^run: ready" "$RUN" || { cat "$WORK/run2.out"; fail "the second run did not come up"; }
  grep -q "stop: SIGTERM received" "$RUN_DIR.1/controller.log" || fail "the last run is not kept as $RUN_DIR.1"
  [ -d "$RUN_DIR.1/log/system" ] || fail "the last run'"'"'s log folder is gone"
  echo "== all passed"
' example "$SRC" "$BUILD" "$PYTHON" "$WORK"
