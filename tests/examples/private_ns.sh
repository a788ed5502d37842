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
# The pinned real-time threads of the controller started inside take cores of
# their own, as tests/support/rt_cores.cpp chooses them for the test programs:
# by the timing lane (KELO_TEST_LANE) among the cores this process may run on.
if [ -z "${KELO_RT_CORES:-}" ]; then
  KELO_RT_CORES=$(python3 -c '
import os, sys
cpus = sorted(os.sched_getaffinity(0))
n, s = len(cpus), int(sys.argv[1])
print("%d,%d,%d" % (cpus[(2 * s + 1) % n], cpus[(2 * s + 2) % n], cpus[(2 * s) % n]))
' "${KELO_TEST_LANE:-$$}")
  export KELO_RT_CORES
fi
exec unshare --mount --net -- bash -c '
  set -euo pipefail
  mount --make-rprivate /
  mount -t tmpfs tmpfs /dev/shm
  ip link set lo up
  exec "$@"
' private_ns "$@"
