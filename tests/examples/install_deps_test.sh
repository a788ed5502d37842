#!/usr/bin/env bash
# scripts/install-deps.sh waits while another package manager holds apt's
# lock, and gives up with a message after KELO_APT_LOCK_WAIT seconds. Run with
# stand-ins for dpkg-query and apt-get on PATH: nothing is installed.
# usage: install_deps_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
SRC=$1
WORK="$2/tests/work/install_deps"
rm -rf "$WORK"
mkdir -p "$WORK/bin"
fail() { echo "FAILED: $*"; exit 1; }
# One package is missing; apt-get is busy for the first BUSY calls.
cat > "$WORK/bin/dpkg-query" <<'SH'
#!/bin/sh
[ "$3" = mbpoll ] && exit 1
echo "install ok installed"
SH
cat > "$WORK/bin/apt-get" <<SH
#!/bin/sh
n=\$(cat "$WORK/calls" 2>/dev/null || echo 0)
echo \$((n + 1)) > "$WORK/calls"
echo "\$*" >> "$WORK/apt.log"
if [ "\$n" -lt "\${BUSY:-0}" ]; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
exit 0
SH
chmod +x "$WORK/bin/dpkg-query" "$WORK/bin/apt-get"

echo "== busy for three calls: waits, then installs"
BUSY=3 PATH="$WORK/bin:$PATH" KELO_APT_LOCK_POLL=0.05 "$SRC/scripts/install-deps.sh" > "$WORK/out" 2>&1 \
  || { cat "$WORK/out"; fail "install-deps failed although the lock came free"; }
cat "$WORK/out"
grep -q "waiting" "$WORK/out" || fail "no word of the wait"
[ "$(grep -c "lock" "$WORK/out")" -eq 1 ] || fail "the wait is not told once"
grep -q " install .*mbpoll" "$WORK/apt.log" || fail "the missing package was not installed"

echo "== busy for ever: gives up after the wait"
rm -f "$WORK/calls" "$WORK/apt.log"
set +e
BUSY=1000000 PATH="$WORK/bin:$PATH" KELO_APT_LOCK_POLL=0.05 KELO_APT_LOCK_WAIT=1 \
  "$SRC/scripts/install-deps.sh" > "$WORK/out" 2>&1
rc=$?
set -e
cat "$WORK/out"
[ $rc -ne 0 ] || fail "install-deps succeeded while the lock stayed taken"
grep -q "stayed busy" "$WORK/out" || fail "no message when giving up"
echo "== all passed"
