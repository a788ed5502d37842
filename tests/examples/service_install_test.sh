#!/usr/bin/env bash
# `cmake --install` into a scratch folder (DESTDIR; nothing reaches this
# machine's own system folders): the controller, the simulator and the
# self-collision library land where the service unit and the controller expect
# them, and `systemd-analyze verify` accepts the installed unit against that
# tree (its ExecStart binary included).
# usage: service_install_test.sh BUILD_DIR
set -euo pipefail
BUILD=$1
WORK="$BUILD/tests/work/service_install"
STAGE="$WORK/root"
rm -rf "$WORK"
mkdir -p "$WORK"
DESTDIR="$STAGE" cmake --install "$BUILD" > "$WORK/install.out"
cat "$WORK/install.out"
fail() { echo "FAILED: $*"; exit 1; }
for f in usr/local/bin/kelo_controller usr/local/bin/kelo_device_sim usr/local/lib64/libkelo_collision.so; do
  [ -x "$STAGE/$f" ] || fail "$f is not installed as an executable file"
done
UNIT="$STAGE/usr/local/lib/systemd/system/kelo-controller.service"
[ -f "$UNIT" ] || fail "the service unit is not installed"
# The library the controller loads must not be writable by group or others.
mode=$(stat -c %a "$STAGE/usr/local/lib64/libkelo_collision.so")
[ "$mode" = 755 ] || fail "libkelo_collision.so has mode $mode"
grep -q "^ExecStart=/usr/local/bin/kelo_controller " "$UNIT" || fail "ExecStart does not start /usr/local/bin/kelo_controller"
grep -q "^Type=notify$" "$UNIT" || fail "the unit does not wait for the controller's READY=1"

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: the unit check is skipped"
  exit 77
fi
# The unit's dependencies (sysinit.target, network-online.target, ...) come
# from the system's own unit folder, copied into the scratch tree.
for d in /usr/lib/systemd/system /lib/systemd/system; do
  if [ -d "$d" ]; then
    mkdir -p "$STAGE/usr/lib/systemd"
    cp -a "$d" "$STAGE/usr/lib/systemd/"
    break
  fi
done
systemd-analyze verify --root="$STAGE" --man=no "$UNIT"
echo "systemd-analyze verify: the installed unit is accepted"
# And it would refuse a unit whose program is missing.
rm "$STAGE/usr/local/bin/kelo_controller"
if systemd-analyze verify --root="$STAGE" --man=no "$UNIT" > "$WORK/missing.out" 2>&1; then
  fail "systemd-analyze accepted the unit without its program"
fi
echo "without the installed controller it is refused: $(tail -n 1 "$WORK/missing.out")"
