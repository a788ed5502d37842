#!/usr/bin/env bash
# Installs our self-collision library where the controller loads it from:
#   <platform root>/usr/local/lib64/libkelo_collision.so
# readable by everyone and writable only by its owner (the controller refuses a
# library that group or others could have changed).
# Usage: install-collision-lib.sh <build dir> <platform root>
set -euo pipefail
BUILD=${1:?build directory}
ROOT=${2:?platform root}
LIB="$BUILD/standins/collision/libkelo_collision.so"
if [ ! -f "$LIB" ]; then
  echo "install-collision-lib: $LIB is not built" >&2
  exit 1
fi
install -d -m 0755 "$ROOT/usr/local/lib64"
DEST="$ROOT/usr/local/lib64/libkelo_collision.so"
# A new file renamed into place: a running controller keeps the library it mapped.
install -m 0755 "$LIB" "$DEST.new"
mv -f "$DEST.new" "$DEST"
