#!/usr/bin/env python3
"""Example client of the Kelo arm controller (Python 3 standard library only).

Runs the first motion of a new integration against a controller started with
`make run` (or a real arm): connect, read the state, enable the joints, start,
ask for motion feedback, a joint move and a line with their started and
finished feedback, read one report stream, and recover from an error (clear,
enable, start). Every step prints one line; the exit status is 0 when all
went as expected.

    python3 examples/kelo_client.py                 # TCP 127.0.0.1:502, reports on 30001
    python3 examples/kelo_client.py --host 10.0.0.5
    python3 examples/kelo_client.py --uds build/run/root/tmp/kelocontroller_uds_502

The wire protocol is described in docs/protocol.md.
"""
import argparse
import socket
import struct
import sys
import time

# Bits of the state byte that starts every reply and feedback frame.
STATE_ERROR = 0x40      # a controller error is set (read it with code 15)
STATE_WARNING = 0x20    # a warning is set
STATE_NOT_READY = 0x10  # the run state is not 0..3: enable and start the arm first
STATE_FAILED = 0x08     # this command failed

PROTOCOL_ID = 2
FEEDBACK_CODE = 255
FEEDBACK_STARTED = 1
FEEDBACK_FINISHED = 2

RUN_STATES = {0: "ready", 1: "moving", 2: "idle in motion", 3: "paused", 4: "stopped",
              5: "stopped for a change", 6: "stop after the queued motion"}


class ProtocolError(Exception):
    pass


class Feedback:
    """One feedback frame (function code 255)."""

    def __init__(self, tid, data):
        self.transaction = tid
        self.state = data[0]
        self.type = data[1]
        self.code = data[2]                       # function code of the command
        self.task_id = struct.unpack(">H", data[3:5])[0]
        self.result = data[5]                     # 0 normal finish
        self.time_us = struct.unpack(">Q", data[6:14])[0]

    def __str__(self):
        kind = {FEEDBACK_STARTED: "started", FEEDBACK_FINISHED: "finished"}.get(self.type, "type %d" % self.type)
        return "task %d (code %d) %s, result %d" % (self.task_id, self.code, kind, self.result)


class KeloClient:
    """One command connection (port 502 or 503, or their Unix sockets)."""

    def __init__(self, host="127.0.0.1", port=502, uds=None, timeout=20.0):
        if uds:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(timeout)
            self.sock.connect(uds)
        else:
            self.sock = socket.create_connection((host, port), timeout=timeout)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout = timeout
        self.tid = 0
        self.buf = b""
        self.feedback = []  # feedback frames received and not yet taken

    def close(self):
        self.sock.close()

    def _read_frame(self, deadline):
        """The next whole frame: (transaction id, function code, data)."""
        while True:
            if len(self.buf) >= 7:
                tid, prot, length = struct.unpack(">HHH", self.buf[:6])
                if prot != PROTOCOL_ID:
                    raise ProtocolError("protocol id %d in a reply" % prot)
                if len(self.buf) >= 6 + length:
                    code = self.buf[6]
                    data = self.buf[7:6 + length]
                    self.buf = self.buf[6 + length:]
                    return tid, code, data
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame from the controller in time")
            self.sock.settimeout(left)
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("the controller closed the connection")
            self.buf += chunk

    def request(self, code, data=b"", timeout=None):
        """Sends one command and returns (state byte, reply data after it).

        Feedback frames that arrive meanwhile are kept in self.feedback.
        """
        self.tid = self.tid % 0xFFFF + 1
        self.sock.sendall(struct.pack(">HHHB", self.tid, PROTOCOL_ID, len(data) + 1, code) + data)
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            tid, fcode, reply = self._read_frame(deadline)
            if fcode == FEEDBACK_CODE:
                self.feedback.append(Feedback(tid, reply))
                continue
            if tid != self.tid or fcode != code:
                raise ProtocolError("reply %d/%d to request %d/%d" % (tid, fcode, self.tid, code))
            return reply[0], reply[1:]

    def wait_feedback(self, task_id, fb_type, timeout=30.0):
        """Waits for the feedback of one task and type; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            for i, fb in enumerate(self.feedback):
                if fb.task_id == task_id and fb.type == fb_type:
                    return self.feedback.pop(i)
            tid, fcode, data = self._read_frame(deadline)
            if fcode == FEEDBACK_CODE:
                self.feedback.append(Feedback(tid, data))

    # ---- commands used here (see docs/protocol.md for all of them)

    def get_state(self):
        state, data = self.request(13)
        return state, data[0]

    def get_error(self):
        _, data = self.request(15)
        return data[0], data[1]  # error code, warning code

    def enable(self, on=True):
        # Joint 7 and above address every joint. Enabling waits for the drives
        # (seconds on a real arm) and holds this port meanwhile; port 503 answers.
        state, _ = self.request(11, bytes([7, 1 if on else 0]), timeout=30.0)
        return state

    def set_state(self, run_state):
        state, _ = self.request(12, bytes([run_state]))
        return state

    def clean_error(self):
        return self.request(16)[0]

    def clean_warning(self):
        return self.request(17)[0]

    def set_feedback_mask(self, mask):
        return self.request(254, bytes([mask]))[0]

    def get_joints(self):
        _, data = self.request(42)
        return list(struct.unpack("<7f", data[:28]))

    def get_pose(self):
        _, data = self.request(41)
        return list(struct.unpack("<6f", data[:24]))

    def move_joint(self, joints, speed, acc, radius=0.0):
        """Queued joint move (code 23): 7 joints (rad), rad/s, rad/s^2.

        Returns (state byte, queued commands). The task id comes with its feedback.
        """
        state, data = self.request(23, struct.pack("<10f", *(list(joints) + [speed, acc, radius])))
        return state, struct.unpack(">H", data[:2])[0]

    def move_circle(self, via, end, speed, acc, percent, duration=0.0):
        """Queued circle (code 27) from the present pose through `via` and `end`.

        percent: length of the arc as a percentage of the full circle.
        """
        data = struct.pack("<16f", *(list(via) + list(end) + [speed, acc, duration, percent]))
        state, reply = self.request(27, data)
        return state, struct.unpack(">H", reply[:2])[0]

    def move_line(self, pose, speed, acc, duration=0.0):
        """Queued line (code 21): x, y, z (mm), roll, pitch, yaw (rad), mm/s, mm/s^2."""
        state, data = self.request(21, struct.pack("<9f", *(list(pose) + [speed, acc, duration])))
        return state, struct.unpack(">H", data[:2])[0]


def read_report_30001(host, port, uds, timeout=5.0):
    """One report of port 30001: state, queued commands, joints, pose, error, warning."""
    if uds:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(uds)
    else:
        s = socket.create_connection((host, port), timeout=timeout)
    try:
        buf = b""
        while len(buf) < 4 or len(buf) < struct.unpack(">I", buf[:4])[0]:
            chunk = s.recv(4096)
            if not chunk:
                raise ConnectionError("the report stream ended")
            buf += chunk
        n = struct.unpack(">I", buf[:4])[0]
        r = buf[4:n]
        state = r[0]
        report = {
            "length": n,
            "run_state": state & 0x0F,
            "mode": state >> 4,
            "queued": struct.unpack(">H", r[1:3])[0],
            "joints": struct.unpack("<7f", r[3:31]),
            "pose": struct.unpack("<6f", r[31:55]),
        }
        tail = 55 + 28  # torques (or currents) follow the pose
        report["error"] = r[tail + 2]
        report["warning"] = r[tail + 3]
        return report
    finally:
        s.close()


def fmt(values):
    return "[" + ", ".join("%.3f" % v for v in values) + "]"


def step(text):
    print("-- " + text, flush=True)


def make_ready(c, attempts=3):
    """Clear what is pending, enable every joint and start: the recovery path too.

    A drive fault while enabling (error 11 to 17) leaves the arm stopped; the
    sequence is then tried again, as an operator would.
    """
    for attempt in range(1, attempts + 1):
        err, war = c.get_error()
        if err:
            step("error %d pending: clean error (16)" % err)
            c.clean_error()
        if war:
            c.clean_warning()
        step("enable all joints (11)")
        c.enable(True)
        step("start: run state 0 (12)")
        c.set_state(0)
        state, run_state = c.get_state()
        if not state & (STATE_ERROR | STATE_NOT_READY) and run_state == 0:
            print("   ready: state byte 0x%02X, run state %d (%s)" % (state, run_state, RUN_STATES[run_state]))
            return
        print("   not ready (attempt %d): state byte 0x%02X, run state %d, error/warning %s"
              % (attempt, state, run_state, c.get_error()))
    raise ProtocolError("arm not ready after %d attempts" % attempts)


def queued_move(c, what, send):
    """Sends one queued move and waits for its started and finished feedback."""
    state, queued = send()
    if state & (STATE_FAILED | STATE_ERROR):
        raise ProtocolError("%s refused: state byte 0x%02X, error/warning %s" % (what, state, c.get_error()))
    # The task id comes with the started feedback; the move is the last one sent.
    deadline = time.monotonic() + 30.0
    while True:
        started = [fb for fb in c.feedback if fb.type == FEEDBACK_STARTED and fb.transaction == c.tid]
        if started:
            fb = started[0]
            c.feedback.remove(fb)
            break
        if time.monotonic() > deadline:
            raise TimeoutError("%s: no started feedback (error/warning %s)" % (what, c.get_error()))
        tid, fcode, data = c._read_frame(deadline)
        if fcode == FEEDBACK_CODE:
            c.feedback.append(Feedback(tid, data))
    print("   %s: queued (%d waiting), %s" % (what, queued, fb))
    done = c.wait_feedback(fb.task_id, FEEDBACK_FINISHED)
    print("   %s: %s" % (what, done))
    if done.result != 0:
        raise ProtocolError("%s finished with result %d" % (what, done.result))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=502, help="command port (502 or 503)")
    ap.add_argument("--uds", help="command Unix socket instead of TCP")
    ap.add_argument("--report-port", type=int, default=30001)
    ap.add_argument("--report-uds", help="report Unix socket instead of TCP")
    ap.add_argument("--no-error-demo", action="store_true", help="skip the error and recovery step")
    args = ap.parse_args()

    step("connect to %s" % (args.uds or "%s:%d" % (args.host, args.port)))
    c = KeloClient(args.host, args.port, args.uds)
    try:
        state, run_state = c.get_state()
        err, war = c.get_error()
        print("   state byte 0x%02X, run state %d (%s), error %d, warning %d"
              % (state, run_state, RUN_STATES.get(run_state, "?"), err, war))

        make_ready(c)
        step("feedback mask: started and finished (254)")
        c.set_feedback_mask(FEEDBACK_STARTED | FEEDBACK_FINISHED)

        joints = c.get_joints()
        print("   joints %s" % fmt(joints))
        step("joint move: joint 1 by +0.2 rad and back (23)")
        target = list(joints)
        target[0] += 0.2
        queued_move(c, "joint move out", lambda: c.move_joint(target, 0.5, 2.0))
        queued_move(c, "joint move back", lambda: c.move_joint(joints, 0.5, 2.0))

        pose = c.get_pose()
        print("   pose %s" % fmt(pose))
        step("line: 30 mm down and back (21)")
        down = list(pose)
        down[2] -= 30.0
        queued_move(c, "line down", lambda: c.move_line(down, 50.0, 500.0))
        queued_move(c, "line up", lambda: c.move_line(pose, 50.0, 500.0))

        step("report stream %s" % (args.report_uds or "%s:%d" % (args.host, args.report_port)))
        r = read_report_30001(args.host, args.report_port, args.report_uds)
        print("   %d bytes: run state %d, mode %d, %d queued, joints %s, pose %s, error %d, warning %d"
              % (r["length"], r["run_state"], r["mode"], r["queued"], fmt(r["joints"]), fmt(r["pose"]),
                 r["error"], r["warning"]))

        if not args.no_error_demo:
            step("error: a circle through three points on one line (27)")
            p1, p2 = list(pose), list(pose)
            p1[0] += 10.0
            p2[0] += 20.0
            c.move_circle(p1, p2, 50.0, 500.0, 100.0)
            deadline = time.monotonic() + 10.0
            err = 0
            while time.monotonic() < deadline:
                err, _ = c.get_error()
                if err:
                    break
                time.sleep(0.05)
            if not err:
                raise ProtocolError("the circle on a line raised no error")
            state, run_state = c.get_state()
            print("   error %d, state byte 0x%02X, run state %d (%s)"
                  % (err, state, run_state, RUN_STATES.get(run_state, "?")))
            step("recover: clean, enable, start")
            c.feedback.clear()
            make_ready(c)
            queued_move(c, "joint move after recovery", lambda: c.move_joint(joints, 0.5, 2.0))
        step("done")
        return 0
    finally:
        c.close()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (ProtocolError, OSError) as e:
        print("kelo_client: %s" % e, file=sys.stderr)
        sys.exit(1)
