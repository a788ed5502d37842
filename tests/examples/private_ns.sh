#!/usr/bin/env bash
# Runs a command in private mount and network namespaces: its own loopback
# (up) and its own /dev/shm, so that a simulated arm started inside can take
# the controller's ports beside a developer's own `make run` and other tests.
# Needs root; exits 77 (skipped) without it.
# usage: private_ns.sh COMMAND [ARGS...]
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root for private namespaces and real-time scheduling: skipped"
  exit 77
fi
exec unshare --mount --net -- bash -c '
  set -euo pipefail
  mount --make-rprivate /
  mount -t tmpfs tmpfs /dev/shm
  ip link set lo up
  exec "$@"
' private_ns "$@"
