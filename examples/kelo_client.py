#!/usr/bin/env python3
"""Example client of the Kelo arm controller (Python 3 standard library only).

Run as a program, it walks through the first motion of a new integration
against a controller started with `make run` (or a real arm): connect, read
the state, make the arm ready (clear an error, enable, start), ask for motion
feedback, a joint move and a line that each wait for their finish, read the
report stream of port 30001, stream joint targets for a second (mode 1), and
provoke an error and recover from it. Every step prints one line; the exit
status is 0 when all went as expected. It works on a fresh controller, after
earlier motion (the arm then rests in run state 2) and after an error.

    python3 examples/kelo_client.py                 # TCP 127.0.0.1:502, reports on 30001
    python3 examples/kelo_client.py --host 10.0.0.5
    python3 examples/kelo_client.py --uds build/run/root/tmp/kelocontroller_uds_502

Imported, it is a small library:

    import sys; sys.path.insert(0, "examples")
    from kelo_client import KeloClient, reports
    with KeloClient("127.0.0.1") as arm:
        arm.make_ready()
        arm.move_joint([0.2, 0, 0, 0, 0, 0, 0], 0.5, 2.0)   # returns at its finish feedback
        x, y, z, roll, pitch, yaw = arm.get_pose()
        arm.move_line([x, y, z - 30, roll, pitch, yaw], 50.0, 500.0)
    for report in reports("127.0.0.1", count=3):
        print(report["run_state"], report["joints"])

The wire protocol is described in docs/protocol.md.
"""
import argparse
import math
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

RUN_READY, RUN_MOVING, RUN_IDLE, RUN_PAUSED, RUN_STOPPED, RUN_STOPPED_CHANGE, RUN_STOP_AFTER = range(7)
RUN_STATES = {0: "ready", 1: "moving", 2: "idle in motion", 3: "paused", 4: "stopped",
              5: "stopped for a change", 6: "stop after the queued motion"}
# Run states in which queued moves run: 0 and 2 are the resting states (2
# after any motion), 1 while one runs.
RUNNING_STATES = (RUN_READY, RUN_MOVING, RUN_IDLE)

MODE_POSITION = 0
MODE_JOINT_STREAMING = 1


class ProtocolError(Exception):
    pass


class MoveFailed(ProtocolError):
    """A queued move ended without its finish feedback: an error or a stop."""

    def __init__(self, what, error, run_state):
        super().__init__("%s: error %d, run state %d (%s)"
                         % (what, error, run_state, RUN_STATES.get(run_state, "?")))
        self.error = error
        self.run_state = run_state


class Feedback:
    """One feedback frame (function code 255)."""

    def __init__(self, tid, data):
        self.transaction = tid                    # the transaction id of the command
        self.state = data[0]
        self.type = data[1]
        self.code = data[2]                       # function code of the command
        self.task_id = struct.unpack(">H", data[3:5])[0]
        self.result = data[5]                     # 0 normal finish, 2 a plan without motion
        self.time_us = struct.unpack(">Q", data[6:14])[0]

    def __str__(self):
        kind = {FEEDBACK_STARTED: "started", FEEDBACK_FINISHED: "finished"}.get(self.type, "type %d" % self.type)
        return "task %d (code %d) %s, result %d" % (self.task_id, self.code, kind, self.result)


def _open(host, port, uds, timeout):
    if uds:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(uds)
        return s
    s = socket.create_connection((host, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class KeloClient:
    """One command connection (port 502 or 503, or their Unix sockets)."""

    def __init__(self, host="127.0.0.1", port=502, uds=None, timeout=20.0, connect=True):
        self.host, self.port, self.uds, self.timeout = host, port, uds, timeout
        self.sock = None
        self.tid = 0
        self.buf = b""
        self.feedback = []  # feedback frames received and not yet taken
        if connect:
            self.connect()

    def connect(self):
        """Opens the connection; feedback of started and finished moves is asked for."""
        self.sock = _open(self.host, self.port, self.uds, self.timeout)
        self.buf = b""
        self.feedback = []
        self.set_feedback_mask(FEEDBACK_STARTED | FEEDBACK_FINISHED)
        return self

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- frames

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

    def send(self, code, data=b""):
        """Sends one command without waiting; returns its transaction id."""
        self.tid = self.tid % 0xFFFF + 1
        self.sock.sendall(struct.pack(">HHHB", self.tid, PROTOCOL_ID, len(data) + 1, code) + data)
        return self.tid

    def request(self, code, data=b"", timeout=None):
        """Sends one command and returns (state byte, reply data after it).

        Feedback frames that arrive meanwhile are kept in self.feedback.
        """
        tid = self.send(code, data)
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            rtid, fcode, reply = self._read_frame(deadline)
            if fcode == FEEDBACK_CODE:
                self.feedback.append(Feedback(rtid, reply))
                continue
            if rtid != tid or fcode != code:
                raise ProtocolError("reply %d/%d to request %d/%d" % (rtid, fcode, tid, code))
            return reply[0], reply[1:]

    # ---- state (codes 11 to 19)

    def get_state(self):
        """(state byte, run state)."""
        state, data = self.request(13)
        return state, data[0]

    def get_error(self):
        """(error code, warning code)."""
        _, data = self.request(15)
        return data[0], data[1]

    def queued(self):
        """Commands queued and not yet started (code 14)."""
        _, data = self.request(14)
        return struct.unpack(">H", data[:2])[0]

    def enable(self, on=True, joint=7):
        """Enables (or disables) one joint, or all with joint 7 (code 11).

        Waits for the drives: seconds on a real arm, and port 502 answers
        nothing else meanwhile (port 503 does). Nothing changes, and the answer
        is at once, when the joints already are as asked.
        """
        state, _ = self.request(11, bytes([joint, 1 if on else 0]), timeout=30.0)
        return state

    def set_state(self, run_state):
        """Requests run state 0 (start), 3 (pause), 4 (stop) or 6 (stop after the queue) (code 12)."""
        return self.request(12, bytes([run_state]))[0]

    def set_mode(self, mode):
        """Changes the motion mode (code 19); the arm is then in run state 5 until start()."""
        state, _ = self.request(19, bytes([mode]))
        if state & STATE_FAILED:
            raise ProtocolError("mode %d refused" % mode)
        return state

    def start(self):
        return self.set_state(RUN_READY)

    def clean_error(self):
        return self.request(16)[0]

    def clean_warning(self):
        return self.request(17)[0]

    def set_feedback_mask(self, mask):
        return self.request(254, bytes([mask]))[0]

    def make_ready(self, mode=MODE_POSITION, attempts=3):
        """Brings the arm into `mode`, enabled and started, from whatever state it is in.

        The recovery of the reference: clear an error (16) and a warning (17),
        enable every joint (11), change the mode when it differs (19, which
        leaves run state 5), start (12 with 0). Ready means no error and run
        state 0, or 2, where the arm rests after any motion. A drive fault
        while enabling leaves the arm stopped; the sequence is then tried
        again, as an operator would.
        """
        for attempt in range(1, attempts + 1):
            err, war = self.get_error()
            if err:
                step("error %d pending: clean error (16)" % err)
                self.clean_error()
            if war:
                self.clean_warning()
            self.enable(True)
            if self.get_mode() != mode:
                step("mode %d (19)" % mode)
                self.set_mode(mode)
            self.start()
            state, run_state = self.get_state()
            if not state & (STATE_ERROR | STATE_NOT_READY) and run_state in RUNNING_STATES:
                return run_state
            print("   not ready (attempt %d): state byte 0x%02X, run state %d, error/warning %s"
                  % (attempt, state, run_state, self.get_error()))
        raise ProtocolError("arm not ready after %d attempts" % attempts)

    def get_mode(self):
        """The motion mode, from the state byte of one port-30001 report."""
        return next(reports(self.host, uds=_report_uds(self.uds), count=1))["mode"]

    # ---- queries

    def get_joints(self):
        _, data = self.request(42)
        return list(struct.unpack("<7f", data[:28]))

    def get_pose(self):
        """x, y, z (mm), roll, pitch, yaw (rad) of the TCP."""
        _, data = self.request(41)
        return list(struct.unpack("<6f", data[:24]))

    # ---- queued moves

    def _queued_move(self, what, code, data, wait):
        state, reply = self.request(code, data)
        if state & STATE_FAILED:
            raise ProtocolError("%s refused: state byte 0x%02X, error/warning %s" % (what, state, self.get_error()))
        if state & (STATE_ERROR | STATE_NOT_READY):
            # Queued, but a stopped arm empties its queue: it would never run.
            raise MoveFailed(what + " sent while the arm is stopped", *self._error_and_run_state())
        tid = self.tid
        if not wait:
            return tid
        return self.wait_finished(tid, what)

    def _error_and_run_state(self):
        err, _ = self.get_error()
        return err, self.get_state()[1]

    def wait_finished(self, tid, what="move", timeout=60.0):
        """Waits for the finish feedback of the command sent with transaction id `tid`.

        Polls the error meanwhile: a move that fails (a joint limit, an
        unreachable pose) raises an error instead of finishing, and the queue is
        emptied, so no feedback would come. The error is read from code 15,
        not from a report: a report may show run state 4 up to one report
        period before or after the error.
        """
        deadline = time.monotonic() + timeout
        while True:
            for i, fb in enumerate(self.feedback):
                if fb.transaction == tid and fb.type == FEEDBACK_FINISHED:
                    return self.feedback.pop(i)
            if time.monotonic() > deadline:
                raise TimeoutError("%s: no finish feedback in %.0f s" % (what, timeout))
            try:
                rtid, fcode, data = self._read_frame(min(deadline, time.monotonic() + 0.2))
                if fcode == FEEDBACK_CODE:
                    self.feedback.append(Feedback(rtid, data))
                continue
            except TimeoutError:
                pass
            err, run_state = self._error_and_run_state()
            if err or run_state not in RUNNING_STATES + (RUN_PAUSED, RUN_STOP_AFTER):
                raise MoveFailed(what, err, run_state)

    def move_joint(self, joints, speed, acc, radius=0.0, wait=True):
        """Joint move (code 23): 7 joints (rad), rad/s, rad/s^2.

        With wait, returns its finish feedback; otherwise its transaction id.
        """
        data = struct.pack("<10f", *(list(joints) + [speed, acc, radius]))
        return self._queued_move("joint move", 23, data, wait)

    def move_line(self, pose, speed, acc, duration=0.0, wait=True):
        """Line (code 21) to x, y, z (mm), roll, pitch, yaw (rad) at mm/s, mm/s^2."""
        data = struct.pack("<9f", *(list(pose) + [speed, acc, duration]))
        return self._queued_move("line", 21, data, wait)

    def move_circle(self, via, end, speed, acc, percent, duration=0.0, wait=True):
        """Circle (code 27) from the present pose through `via` and `end`.

        percent: length of the arc as a percentage of the full circle.
        """
        data = struct.pack("<16f", *(list(via) + list(end) + [speed, acc, duration, percent]))
        return self._queued_move("circle", 27, data, wait)

    def wait_idle(self, timeout=60.0):
        """Waits until nothing is queued and the arm rests (run state 0 or 2)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            state, run_state = self.get_state()
            if state & STATE_ERROR:
                raise MoveFailed("waiting for the arm to rest", *self._error_and_run_state())
            if run_state in (RUN_READY, RUN_IDLE) and self.queued() == 0:
                return run_state
            time.sleep(0.05)
        raise TimeoutError("the arm did not come to rest in %.0f s" % timeout)

    # ---- streaming (mode 1)

    def servo_joint(self, joints):
        """One streamed joint target (code 29); takes effect in mode 1 only.

        The request carries 10 floats: the 7 joints and 3 values the
        controller ignores.
        """
        state, _ = self.request(29, struct.pack("<10f", *(list(joints) + [0.0, 0.0, 0.0])))
        if state & STATE_FAILED:
            raise ProtocolError("streamed target refused")
        return state


def _report_uds(command_uds):
    """The Unix socket of port 30001 beside the command socket, if one is used."""
    if not command_uds:
        return None
    return command_uds.rsplit("_", 1)[0] + "_30001"


def parse_report_30001(frame):
    """One report of port 30001 (the length field included) as a dict."""
    n = struct.unpack(">I", frame[:4])[0]
    r = frame[4:n]
    state = r[0]
    report = {
        "length": n,
        "run_state": state & 0x0F,   # 2 is sent as 1 while a motion is in progress
        "mode": state >> 4,
        "queued": struct.unpack(">H", r[1:3])[0],
        "joints": struct.unpack("<7f", r[3:31]),
        "pose": struct.unpack("<6f", r[31:55]),
        "torques": struct.unpack("<7f", r[55:83]),
    }
    report["brakes"], report["enabled"], report["error"], report["warning"] = r[83:87]
    report["tcp_offset"] = struct.unpack("<6f", r[87:111])
    report["payload_kg"] = struct.unpack("<f", r[111:115])[0]
    return report


def reports(host="127.0.0.1", port=30001, uds=None, count=None, timeout=5.0):
    """Yields the parsed reports of port 30001 (one every 200 ms), `count` of them or for ever."""
    s = _open(host, port, uds, timeout)
    try:
        buf = b""
        taken = 0
        while count is None or taken < count:
            while len(buf) < 4 or len(buf) < struct.unpack(">I", buf[:4])[0]:
                chunk = s.recv(4096)
                if not chunk:
                    raise ConnectionError("the report stream ended")
                buf += chunk
            n = struct.unpack(">I", buf[:4])[0]
            frame, buf = buf[:n], buf[n:]
            taken += 1
            yield parse_report_30001(frame)
    finally:
        s.close()


def fmt(values):
    return "[" + ", ".join("%.3f" % v for v in values) + "]"


def step(text):
    print("-- " + text, flush=True)


def stream_joint_wave(arm, joint=0, amplitude=0.1, seconds=1.0, rate_hz=50.0):
    """Streams targets of one joint along a sine (mode 1, code 29), then returns to mode 0."""
    start = arm.get_joints()
    arm.make_ready(MODE_JOINT_STREAMING)
    period = 1.0 / rate_hz
    t0 = time.monotonic()
    sent = 0
    while True:
        t = time.monotonic() - t0
        if t > seconds:
            break
        target = list(start)
        target[joint] = start[joint] + amplitude * math.sin(2.0 * math.pi * t / seconds)
        arm.servo_joint(target)
        sent += 1
        time.sleep(max(0.0, t0 + sent * period - time.monotonic()))
    arm.servo_joint(start)
    # The last target is reached at the joint speed limit: wait for the arm to
    # get there before leaving the mode, or it stops wherever it then is.
    deadline = time.monotonic() + 5.0
    while max(abs(a - b) for a, b in zip(arm.get_joints(), start)) > 1e-3:
        if time.monotonic() > deadline:
            raise TimeoutError("the arm did not reach the last streamed target in 5 s")
        time.sleep(0.02)
    arm.make_ready(MODE_POSITION)
    return sent


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=502, help="command port (502 or 503)")
    ap.add_argument("--uds", help="command Unix socket instead of TCP")
    ap.add_argument("--no-stream-demo", action="store_true", help="skip the joint streaming step")
    ap.add_argument("--no-error-demo", action="store_true", help="skip the error and recovery step")
    args = ap.parse_args()

    step("connect to %s" % (args.uds or "%s:%d" % (args.host, args.port)))
    with KeloClient(args.host, args.port, args.uds) as arm:
        state, run_state = arm.get_state()
        err, war = arm.get_error()
        print("   state byte 0x%02X, run state %d (%s), error %d, warning %d"
              % (state, run_state, RUN_STATES.get(run_state, "?"), err, war))

        step("make ready: clean error (16), enable (11), mode 0 (19), start (12)")
        run_state = arm.make_ready()
        print("   ready: run state %d (%s)" % (run_state, RUN_STATES[run_state]))

        joints = arm.get_joints()
        print("   joints %s" % fmt(joints))
        step("joint move: joint 1 by +0.2 rad and back (23), each to its finish feedback")
        target = list(joints)
        target[0] += 0.2
        print("   out: %s" % arm.move_joint(target, 0.5, 2.0))
        print("   back: %s" % arm.move_joint(joints, 0.5, 2.0))

        pose = arm.get_pose()
        print("   pose %s" % fmt(pose))
        step("line: 30 mm down and back (21)")
        down = list(pose)
        down[2] -= 30.0
        print("   down: %s" % arm.move_line(down, 50.0, 500.0))
        print("   up: %s" % arm.move_line(pose, 50.0, 500.0))
        arm.wait_idle()

        step("report stream port 30001")
        r = next(reports(args.host, uds=_report_uds(args.uds), count=1))
        print("   %d bytes: run state %d, mode %d, %d queued, joints %s, pose %s, error %d, warning %d"
              % (r["length"], r["run_state"], r["mode"], r["queued"], fmt(r["joints"]), fmt(r["pose"]),
                 r["error"], r["warning"]))

        if not args.no_stream_demo:
            step("joint streaming: joint 1 along a sine for 1 s (mode 1, code 29), back to mode 0")
            sent = stream_joint_wave(arm)
            print("   %d targets streamed; joints %s" % (sent, fmt(arm.get_joints())))

        if not args.no_error_demo:
            step("error: a circle through three points on one line (27)")
            # The circle starts at the last target. The streaming demo left
            # it a hair away from `pose`, and points taken from `pose` would
            # then span a vast circle the arm really starts to follow: a line
            # back to `pose` first.
            if not args.no_stream_demo:
                arm.move_line(pose, 50.0, 500.0)
            p1, p2 = list(pose), list(pose)
            p1[0] += 10.0
            p2[0] += 20.0
            try:
                arm.move_circle(p1, p2, 50.0, 500.0, 100.0)
                raise ProtocolError("the circle on a line raised no error")
            except MoveFailed as e:
                print("   %s" % e)
            step("recover: clean error, enable, start")
            run_state = arm.make_ready()
            print("   ready: run state %d (%s)" % (run_state, RUN_STATES[run_state]))
            print("   joint move after recovery: %s" % arm.move_joint(joints, 0.5, 2.0))
        step("done")
        return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (ProtocolError, OSError) as e:
        print("kelo_client: %s" % e, file=sys.stderr)
        sys.exit(1)
