#!/usr/bin/env bash
# Starts the controller in a scratch working directory under the build folder,
# with its platform paths (devices, /usr/local/lib64, ...) under a private root
# there. The simulated arm joins in a later step.
set -euo pipefail
BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
CONTROLLER="$BUILD/src/kelo_controller"
if [ ! -x "$CONTROLLER" ]; then
  echo "run: $CONTROLLER is not built (make build)." >&2
  exit 1
fi
WORK="$BUILD/run"
mkdir -p "$WORK/root"
# The configuration file must exist; an empty one gives every setting its default.
[ -e "$WORK/ry_config.ini" ] || : > "$WORK/ry_config.ini"
export KELO_PLATFORM_ROOT="$WORK/root"
# Our self-collision library, where the robot model loads it from.
"$(dirname "$0")/install-collision-lib.sh" "$BUILD" "$KELO_PLATFORM_ROOT"
cd "$WORK"
echo "run: controller in $WORK (logs in $WORK/log), Ctrl-C to stop"
# exec: the controller dies with this launcher (Ctrl-C), and its command child follows.
exec "$CONTROLLER" "${@:2}"
