#!/usr/bin/env bash
# Starts the simulated arm and the controller. Until the controller program
# exists this only reports what was built.
set -euo pipefail
BUILD=${1:-build}
if [ ! -x "$BUILD/src/kelo_controller" ]; then
  echo "run: the controller program is not built yet; the libraries and tests are (make test)."
  exit 0
fi
exec "$BUILD/src/kelo_controller" "${@:2}"
