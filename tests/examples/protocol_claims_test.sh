#!/usr/bin/env bash
# protocol_claims.py against the simulated arm of scripts/run.sh, in private
# mount and network namespaces (see example_client_test.sh).
# usage: protocol_claims_test.sh SOURCE_DIR BUILD_DIR PYTHON
set -euo pipefail
SRC=$1
BUILD=$2
PYTHON=$3
# The scratch root by its own path: tests/work links to a short one when the
# build folder is deep, and the sockets below it must have short paths.
WORK="$(realpath -m "$BUILD/tests/work")/protocol_claims"
rm -rf "$WORK"
mkdir -p "$WORK"
exec "$(dirname "$0")/private_ns.sh" bash -c '
  set -euo pipefail
  SRC=$1; BUILD=$2; PYTHON=$3; WORK=$4
  KELO_RUN_DIR="$WORK/run" "$SRC/scripts/run.sh" "$BUILD" > "$WORK/run.out" 2>&1 &
  RUN=$!
  stop() { kill -TERM "$RUN" 2>/dev/null || true; wait "$RUN" 2>/dev/null || true; }
  trap stop EXIT
  for _ in $(seq 1 600); do
    grep -q "^run: ready" "$WORK/run.out" && break
    kill -0 "$RUN" 2>/dev/null || break
    sleep 0.05
  done
  grep -q "^run: ready" "$WORK/run.out" || { cat "$WORK/run.out"; echo "the controller did not come up"; exit 1; }
  set +e
  "$PYTHON" "$SRC/tests/examples/protocol_claims.py" "$SRC" "$WORK/run/controller.log"
  rc=$?
  set -e
  [ $rc -eq 0 ] || { echo "---- end of the controller log"; tail -n 40 "$WORK/run/controller.log"; }
  exit $rc
' claims "$SRC" "$BUILD" "$PYTHON" "$WORK"
