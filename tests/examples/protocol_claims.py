#!/usr/bin/env python3
"""What docs/protocol.md says about run states, modes, checks and errors,
tried on a running controller (the simulated arm of `make run`).

usage: protocol_claims.py SOURCE_DIR [CONTROLLER_LOG]
Exit status 0 when every claim held; each claim prints one line.
"""
import struct
import sys
import time

sys.path.insert(0, sys.argv[1] + "/examples")
from kelo_client import (KeloClient, MoveFailed, reports, STATE_ERROR, STATE_FAILED,  # noqa: E402
                         STATE_NOT_READY)

LOG = sys.argv[2] if len(sys.argv) > 2 else None
failures = []


def claim(text, ok, detail=""):
    print("%s %s%s" % ("ok  " if ok else "FAIL", text, (": " + detail) if detail else ""), flush=True)
    if not ok:
        failures.append(text)


def check_move(arm, code, data, byte=1):
    """Sends a move with a check byte (1: a single check); returns (state byte, check result)."""
    state, reply = arm.request(code, data + bytes([byte]), timeout=15.0)
    return state, reply[2]


def joint_move_data(joints, speed=0.5, acc=2.0):
    return struct.pack("<10f", *(list(joints) + [speed, acc, 0.0]))


def line_data(pose, speed=100.0, acc=1000.0):
    return struct.pack("<9f", *(list(pose) + [speed, acc, 0.0]))


def wait_error(arm, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        err, _ = arm.get_error()
        if err:
            return err
        time.sleep(0.02)
    return 0


def main():
    arm = KeloClient("127.0.0.1")
    arm.make_ready()
    home = arm.get_joints()
    claim("a started arm is ready (run state 0 or 2)", arm.get_state()[1] in (0, 2))

    # Run state 2 is where the arm rests after motion, and it takes moves.
    out = list(home)
    out[0] += 0.1
    arm.move_joint(out, 0.5, 2.0)
    arm.move_joint(home, 0.5, 2.0)
    run_state = arm.wait_idle()
    state, _ = arm.get_state()
    claim("after motion the arm rests in run state 2, without the not-ready bit", run_state == 2
          and not state & STATE_NOT_READY, "run state %d, state byte 0x%02X" % (run_state, state))
    arm.move_joint(out, 0.5, 2.0)
    arm.move_joint(home, 0.5, 2.0)
    claim("a move from run state 2 runs without a new start", True)

    # The check byte: nothing moves, the reply carries the first failing check.
    beyond = list(home)
    beyond[2] = 0.5  # joint 3 of the six-axis arm ends at 0.192 rad
    state, result = check_move(arm, 23, joint_move_data(beyond))
    moved = max(abs(a - b) for a, b in zip(arm.get_joints(), home))
    claim("check byte 1 on a joint move past joint 3's limit answers 23 and moves nothing",
          result == 23 and moved < 1e-3 and arm.get_error()[0] == 0, "result %d, moved %.4f rad" % (result, moved))
    pose = arm.get_pose()
    far = list(pose)
    far[0] += 2000.0
    state, result = check_move(arm, 21, line_data(far))
    moved = max(abs(a - b) for a, b in zip(arm.get_joints(), home))
    # Near the edge of the reach the joints speed up before the pose is lost:
    # the first failing check is the joint speed (24), or the lost pose (21).
    claim("check byte 1 on a line out of reach answers 24 or 21 and moves nothing",
          result in (21, 24) and moved < 1e-3 and arm.get_error()[0] == 0, "result %d" % result)
    state, result = check_move(arm, 23, joint_move_data(out))
    claim("check byte 1 on a reachable move answers 0", result == 0, "result %d" % result)
    after = arm.get_joints()
    claim("a passed check moves nothing either", max(abs(a - b) for a, b in zip(after, home)) < 1e-3)

    # A chain of checks: 3 starts or continues it, 2 ends it, each continuing
    # from where the one before ended; 1 starts from the real last target.
    # Joint 3 by +0.1 rad twice ends at 0.2 rad, past its range (0.192).
    rel = struct.pack("<11f", 0, 0, 0.1, 0, 0, 0, 0, 0.5, 2.0, 0.0, 0.0) + bytes([1, 0])
    chain = [check_move(arm, 83, rel, byte)[1] for byte in (3, 2, 1)]
    claim("check bytes 3 then 2 chain (joint 3 by +0.1 rad twice: 0, then 23); 1 starts afresh (0)",
          chain == [0, 23, 0], "results %s" % chain)

    # Without the check byte the limits are checked only while the arm moves.
    t0 = time.monotonic()
    state, _ = arm.request(23, joint_move_data(beyond))
    claim("a joint move past the limit is accepted (no failure bit, no error)", not state & (STATE_FAILED | STATE_ERROR),
          "state byte 0x%02X" % state)
    err = wait_error(arm)
    dt = time.monotonic() - t0
    j3 = arm.get_joints()[2]
    claim("... the arm moves until error 23 stops it", err == 23 and j3 > 0.1,
          "error %d after %.1f s, joint 3 at %.3f rad" % (err, dt, j3))
    if LOG:
        with open(LOG, errors="replace") as f:
            text = f.read()
        claim("... and the log names the joint", "joint 3 at " in text and "is outside its range" in text)
    arm.make_ready()
    arm.move_joint(home, 0.5, 2.0)
    claim("clean error, enable, start, and a move back inside the range recovers", arm.get_error()[0] == 0)

    pose = arm.get_pose()
    far = list(pose)
    far[0] += 2000.0
    t0 = time.monotonic()
    state, _ = arm.request(21, line_data(far))
    err = wait_error(arm)
    dt = time.monotonic() - t0
    moved = max(abs(a - b) for a, b in zip(arm.get_joints(), home))
    # As with the check byte: which check trips first near the edge of the reach
    # depends on how far the step process has run ahead of the motor loop when
    # the pose is lost. Either the joints' speed (24, raised by the motor loop)
    # or the lost pose (21, once the queued targets have run) stops the arm.
    claim("a line out of reach is accepted, moves, then stops with error 21 or 24", err in (21, 24) and moved > 0.05,
          "error %d after %.1f s" % (err, dt))
    arm.make_ready()
    arm.move_joint(home, 0.5, 2.0)

    # An error and run state 4 in the reports of port 30001.
    seen = []
    stream = reports("127.0.0.1", count=None)
    next(stream)
    state, _ = arm.request(23, joint_move_data(beyond))
    for r in stream:
        seen.append((r["error"], r["run_state"]))
        if r["error"] and r["run_state"] == 4:
            break
        if len(seen) > 100:
            break
    stream.close()
    first_err = next((i for i, (e, _) in enumerate(seen) if e), None)
    first_stop = next((i for i, (_, s) in enumerate(seen) if s == 4), None)
    claim("in the reports an error and run state 4 come at most one report apart",
          first_err is not None and first_stop is not None and abs(first_err - first_stop) <= 1,
          "error in report %s, run state 4 in report %s" % (first_err, first_stop))
    arm.make_ready()
    arm.move_joint(home, 0.5, 2.0)
    arm.wait_idle()

    # Modes: which values code 19 takes, and run state 5 until a start.
    taken = []
    for mode in range(0, 13):
        before = next(reports("127.0.0.1", count=1))["mode"]
        state, _ = arm.request(19, bytes([mode]))
        # The reply comes once the mode is set, and a report stream opened
        # after it begins with a report built after it.
        r = next(reports("127.0.0.1", count=1))
        if not state & STATE_FAILED and r["mode"] == mode:
            taken.append(mode)
            if mode != 0:
                claim("mode %d leaves run state 5 until 12 := 0" % mode, arm.get_state()[1] == 5)
            arm.start()
            arm.request(19, bytes([0]))
            arm.start()
        elif not state & STATE_FAILED:
            claim("mode %d is ignored (no failure bit, mode unchanged)" % mode, r["mode"] == before)
        arm.make_ready()
    claim("code 19 takes the modes 0, 1, 2, 4, 5, 6, 7", taken == [0, 1, 2, 4, 5, 6, 7], "took %s" % taken)

    # A move sent while the arm is stopped is answered and then dropped.
    arm.set_state(4)
    state, _ = arm.request(23, joint_move_data(out))
    arm.start()
    # A marker queued after the start finishes once everything queued before
    # it has run: had the move been kept, it would have moved the arm by then.
    arm.request(253)
    arm.wait_finished(arm.tid, "the marker after the start")
    moved = max(abs(a - b) for a, b in zip(arm.get_joints(), home))
    claim("a move sent in run state 4 carries the not-ready bit and never runs",
          state & STATE_NOT_READY and moved < 1e-3, "state byte 0x%02X" % state)
    if LOG:
        with open(LOG, errors="replace") as f:
            text = f.read()
        claim("... and the log says why", "the arm is stopped (run state 4)" in text)
    try:
        arm.move_joint(out, 0.5, 2.0)
        arm.move_joint(home, 0.5, 2.0)
        claim("after a start the arm moves again", True)
    except MoveFailed as e:
        claim("after a start the arm moves again", False, str(e))
    arm.close()
    print("%d claims failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
