#!/usr/bin/env python3
"""Fault soak of a running controller and device simulator (bench/soak.sh starts them).

For DURATION seconds, 20 clients at once:
  - 8 command clients (TCP 502 and 503, and their Unix sockets, two each): valid
    queries, enables and state changes mixed with malformed frames (lengths a code
    does not take, unknown codes, protocol ids no server knows, a length field
    past the limit, frames cut short before a close);
  - 1 noise client (random bytes on 503), 1 client that never reads its replies,
    1 text client (G-code lines, good and bad), 1 Modbus TCP client (reads, bad
    function codes and lengths);
  - 7 report clients: one reading each report port, and one connected to 30000
    that never reads (stalled);
  - 1 motion client, which runs in turn: joint moves and line moves; three
    blended joint moves (code 24 with a blend radius); a move it pauses itself
    (12:3) while the protective stop is pressed and released, resuming it only
    afterwards (12:0); a move through a protective stop during which it asks to
    start every few milliseconds (12:0, and Modbus coil 144 := 0); joint
    streaming (mode 1, code 29 at 0.2 rad/s) through a 2.5 s protective stop.
Meanwhile a fault is injected on a bus every few seconds through the simulator's
control socket: a silent drive, answers with a bad CRC, delayed answers (within
the answer wait), answers just past the answer wait (1.0 to 1.1 times it, for
1.5 s), an emergency stop pressed and released, and an emergency stop pressed
while a control-box input set to "enable all" enables the drives (drives 2 to 6
answering their enable register 8 ms late).

A monitor polls the controller's error code (command 15). Each error it sees is
explained when a fault that raises that error was injected shortly before (the
drive errors 11..17 by bus faults on the joint bus, the stop errors 1..3 by the
emergency stop); the monitor then clears it and enables the arm again. Error 60
(the TCP faster than its limit) is never explained: the arm was driven faster
than its limits.

Beside the motor loop a stall probe (bench/stall_probe.cpp, started by soak.sh)
wakes every millisecond at its priority on its core and notes each wake-up more
than 10 ms late: a lag of the loop that no fault explains was the host's when
the probe's stalls cover most of it, and fails the soak otherwise.

The targets the motor loop broadcast to the drives, and the enable writes, are
read from the simulator's request log every few seconds (its stamps are the
monotonic clock this soak stamps its own steps with):
  - over any 250 ms no joint may have been commanded faster than the fastest
    joint speed planned for the motion then in flight (the joint speed limit
    while streaming), nor in any one cycle by a step longer than that speed
    allows (a blend's double step), nor may the window hold more targets than
    its periods (a late loop that replayed the cycles it missed);
  - no target may change while the arm must stand: from the motion client's
    own pause until it resumes (a protective stop's release resuming a pause
    the stop did not make), and while a protective stop is held;
  - no enable write may reach a drive while an emergency stop is held.
And from the controller's own log: a drive answering just past the answer wait
raises its error (10 + id) within the span of the fault (while no other drive
or stop error is in force); and every start sent while a protective stop was
held is refused (the failure bit).

At the end: the process is up and answers command 13; its open descriptors and
resident memory are printed after warm-up and at the end and must not have
grown beyond a small allowance; no error went unexplained; the motor loop's own
figures (its once-a-second timing line in the controller's log) show overruns
and a largest lag within their bounds; ry_config.ini reads as an ini file and
no temporary file of a save is left beside it.

usage: soak.py ROOT WORKDIR PID DURATION_S
  ROOT: the controller's platform root; WORKDIR: its working directory; PID: its
  process id. Exit status 0 when every check holds.
"""
import bisect
import math
import os
import random
import re
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from soak_load import Stats, connect, drain, floats, frame, noise_client, report_client, silent_client  # noqa: E402

HOST = "127.0.0.1"
EXPLAIN_WINDOW_S = 10.0       # an error this long after its fault is still the fault's
FD_ALLOWANCE = 8              # descriptors the end may hold beyond warm-up (connections in flight)
RSS_ALLOWANCE = 1.10          # and resident memory, as a factor of warm-up (plus 8 MiB)
ESTOP_ERRORS = {1, 2, 3}
DRIVE_ERRORS = set(range(11, 18))
# The drive and stop errors: while one is in force the motor loop reads no drive.
READ_STOPPING_ERRORS = set(range(1, 21))
# A drive that answers late or not at all holds the motor loop up: lags that
# add up to 200 ms while the arm moves stop it with error 26.
LAG_ERRORS = {26}
JOINT_MOVE_SPEED = 0.6        # rad/s: the fastest any joint is planned to move (joint moves)
SPEED_ALLOWANCE = 1.10        # a loop two periods late catches up on its grid: a few percent in a window
# One cycle's step of a joint against the fastest joint speed planned: a
# jerk-limited plan never steps further than its speed allows in a cycle
# (a blend that joined its moves with a double step takes 2 times that).
STEP_ALLOWANCE = 1.25
SLOW_MOVE_SPEED = 0.2         # rad/s of the moves paused and stopped by the protective stop
BLENDS = [(0.5, 50.0), (0.5, 100.0), (0.2, 50.0)]  # (rad/s, blend radius) of the blended moves
STREAM_SPEED = 0.2            # rad/s at which the streamed targets advance
# The joint speed limit joint streaming moves at (code 29): the fastest a
# joint may go while a stream runs, also to reach the stream again after a stop.
JOINT_SPEED_LIMIT = math.pi
TCP_SPEED_ERRORS = {60}       # the TCP faster than its limit: never explained
# The controller's answer wait on its buses (scripts/run.sh's default) and the
# span of a drive answering just past it (1.0 to 1.1 times it): its error
# (10 + id) must come within the span or LATE_RAISE_S after it.
ANSWER_WAIT_US = int(os.environ.get("KELO_BUS_ANSWER_WAIT_US", "20000"))
LATE_SPAN_S = 1.5
LATE_RAISE_S = 0.5
# After a stop input is pressed, or a pause is answered, the controller's
# 10 ms input poll and the cycle in flight: the arm stands from then on. An
# enable write already on its way when the emergency stop is pressed.
HOLD_MARGIN_S = 0.1
ENABLE_MARGIN_S = 0.05
# Register 0x0A21 of the control-box IO board: inputs idle, and the bits of
# the emergency stop (input 1) and the protective stop (input 1).
INPUTS_IDLE = 0x0100
ESTOP_BIT = 0x0001
PSTOP_BIT = 0x0010
WINDOW_S = 0.25               # the window of the speed and target-rate checks
PERIOD_S = 0.004              # the motor loop's period
RATE_ALLOWANCE = 1.25         # targets in a window, as a factor of its periods
# The motor loop's timing. A lag this long (a cycle that woke 12 periods late,
# or a run of late cycles whose longest lag was) must be explained by a fault,
# as an error is: a drive that answers late or not at all holds the loop up by
# its answer waits (20 ms a try, three tries), and the enabling of the arm on
# a command thread against it by one more. No lag at all may reach MAX_LAG_MS (the loop that
# replayed its missed cycles fell 9 s behind). Overruns (cycles that ended
# after the next deadline) at most a fraction of the cycles: a loop whose body
# outlasts its period overruns every cycle.
EXPLAIN_LAG_MS = 50.0
EXPLAIN_LAG_WINDOW_S = 3.0    # a lag while a fault is active or this long after it ended is the fault's
# A lag no fault explains was the host's when the stall probe (bench/soak.sh
# starts it: a thread at the motor loop's priority on its core, waking every
# millisecond) could not run for most of it: its late wake-ups cover at least
# HOST_COVER of the lag. The lag's line is stamped by the controller's logger
# after the lag ended, at most LOG_SLACK_S later (the end of a run of late
# cycles: its length later); the lag may lie anywhere in that range. A stall
# in which the motor loop itself had the processor for half of it or more
# was the loop's own doing and covers nothing.
HOST_COVER = 0.5
BUS_GAP_US = 25000
LOG_SLACK_S = 0.1
MAX_LAG_MS = float(os.environ.get("SOAK_MAX_LAG_MS", "1000"))
MAX_OVERRUN_SHARE = float(os.environ.get("SOAK_MAX_OVERRUN_SHARE", "0.5"))
PROBE_OUT = os.environ.get("SOAK_PROBE_OUT", "")  # the stall probe's output (bench/soak.sh)
QUERIES = [13, 14, 15, 41, 42, 55, 69, 140, 141]
MOTION_CENTRE = [0.0, -0.3, -0.7, 0.0, 1.0, 0.0]  # rad, joints 1..6


# ---- the controller from outside ----

def proc_figures(pid):
    fds = len(os.listdir("/proc/%d/fd" % pid))
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])  # kB
    return fds, rss


def request(s, tid, code, data=b"", timeout=2.0):
    """One command and its reply's data (state byte first); None when none came."""
    s.sendall(frame(tid, code, data))
    s.settimeout(timeout)
    got = b""
    end = time.time() + timeout
    while time.time() < end:
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            return None
        got += chunk
        while len(got) >= 7:
            n = struct.unpack(">H", got[4:6])[0] + 6
            if len(got) < n:
                break
            reply, got = got[:n], got[n:]
            if struct.unpack(">H", reply[:2])[0] == tid & 0xFFFF and reply[6] == code:
                return reply[7:]
    return None


class Sim:
    """The simulator's control socket, one line at a time."""

    def __init__(self, root):
        self.path = os.path.join(root, "run", "kelo_device_sim.sock")
        self.lock = threading.Lock()

    def cmd(self, line, on_send=None, exclusive=True):
        """on_send: called just before the line leaves (after any wait for
        another command), to stamp what the line does. exclusive=False: a
        query that does not wait for the other commands (the simulator serves
        each connection on its own)."""
        if not exclusive:
            return self._send(line, on_send)
        with self.lock:
            return self._send(line, on_send)

    def _send(self, line, on_send):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(3)
        s.connect(self.path)
        if on_send is not None:
            on_send()
        s.sendall((line + "\n").encode())
        # A bytearray: the request log comes a line per send, and bytes
        # joined one by one would copy it over and over.
        out = bytearray()
        while not (out.endswith(b"ok\n") or out.startswith(b"error")):
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
        s.close()
        return out.decode(errors="replace")


# ---- the clients ----

def malformed_frame(rnd, tid):
    """A frame the servers must refuse; and whether the rest of the stream is lost with it."""
    kind = rnd.randrange(5)
    if kind == 0:   # a known code with a length it does not take
        return frame(tid, rnd.choice([11, 12, 21, 23, 25]), bytes(rnd.randrange(0, 9))), False
    if kind == 1:   # an unknown code
        return frame(tid, rnd.choice([0, 3, 54, 99, 250, 255]), bytes(rnd.randrange(0, 4))), False
    if kind == 2:   # a protocol id no server knows: the connection's stream is dropped
        return struct.pack(">HHHB", tid, rnd.choice([1, 7, 0xFFFF]), 1, 13), True
    if kind == 3:   # a length field past the limit: dropped the same way
        return struct.pack(">HHHB", tid, 2, rnd.choice([0, 300, 0xFFFF]), 13), True
    return frame(tid, 23, floats(*([0.1] * 10)))[: rnd.randrange(7, 30)], True  # cut short


def command_client(root, port, unix, stop, stats, seed):
    rnd = random.Random(seed)
    tid = 0
    while not stop.is_set():
        try:
            s = connect(root, port, unix)
            cut = False
            for _ in range(rnd.randint(50, 300)):
                if stop.is_set():
                    break
                tid = (tid + 1) & 0xFFFF
                r = rnd.random()
                if r < 0.55:
                    s.sendall(frame(tid, rnd.choice(QUERIES)))
                    stats.add("valid_frames")
                elif r < 0.65:
                    q = [rnd.uniform(-0.5, 0.5) for _ in range(7)]
                    s.sendall(frame(tid, 44, floats(*q)))  # forward kinematics
                    stats.add("valid_frames")
                elif r < 0.7:
                    s.sendall(frame(tid, 254, b"\xff"))  # every feedback type
                    stats.add("valid_frames")
                else:
                    m, cut = malformed_frame(rnd, tid)
                    s.sendall(m)
                    stats.add("malformed_frames")
                    if cut:
                        break  # what follows would be read as this frame's rest, or dropped
                if rnd.random() < 0.3:
                    drain(s)
                time.sleep(rnd.uniform(0, 0.005))
            if not cut:
                drain(s)
            s.close()
        except OSError:
            stats.add("command_reconnects")
            time.sleep(0.05)


def text_client(root, stop, stats, seed):
    rnd = random.Random(seed)
    # Good lines that do not move the arm (the motion client owns the motion) and bad ones.
    lines = [b"M1", b"G4 P0.01", b"G90", b"G21", b"G91.1", b"Q17 P", b"%%%", b"(open comment",
             b"G1 X300 M2", b"H99", b"G1.5 X1", b"\x00\xff\xfe", b"G" * 300]
    while not stop.is_set():
        try:
            s = connect(root, 504, rnd.random() < 0.5)
            for _ in range(100):
                if stop.is_set():
                    break
                s.sendall(rnd.choice(lines) + b"\n")
                stats.add("text_lines")
                if rnd.random() < 0.5:
                    drain(s)
                time.sleep(0.01)
            drain(s)
            s.close()
        except OSError:
            time.sleep(0.05)


def modbus_client(root, stop, stats, seed):
    rnd = random.Random(seed)
    while not stop.is_set():
        try:
            s = connect(root, 502, False)
            for tid in range(200):
                if stop.is_set():
                    break
                r = rnd.random()
                if r < 0.5:
                    pdu = struct.pack(">BHH", rnd.choice([1, 2, 3, 4]), rnd.randrange(0, 64), rnd.randrange(1, 16))
                elif r < 0.7:
                    pdu = bytes([rnd.choice([7, 8, 43, 99, 0x80])]) + bytes(rnd.randrange(0, 6))
                else:
                    pdu = struct.pack(">BHH", 3, 0, 0)  # zero registers: an exception
                s.sendall(struct.pack(">HHHB", tid, 0, len(pdu) + 1, 1) + pdu)
                stats.add("modbus_requests")
                if rnd.random() < 0.5:
                    drain(s)
                time.sleep(0.005)
            drain(s)
            s.close()
        except OSError:
            time.sleep(0.05)


def stalled_report_client(stop, stats):
    """Connects to a report port and never reads."""
    while not stop.is_set():
        try:
            s = socket.create_connection((HOST, 30000), timeout=2)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            while not stop.is_set():
                time.sleep(0.5)
                try:
                    s.send(b"")  # still there
                except OSError:
                    stats.add("stalled_report_dropped")
                    break
            s.close()
        except OSError:
            time.sleep(0.2)


def wait_idle(s, stats, tid, limit_s):
    """Waits until nothing is queued (command 14) and the arm no longer moves (run
    state of command 13 not 1: code 13 tells the resting state 2 as 1 while a
    motion is in progress), at most limit_s."""
    end = time.time() + limit_s
    while time.time() < end:
        q = request(s, tid, 14)
        st = request(s, tid, 13)
        queued = q is None or len(q) < 3 or struct.unpack(">H", q[1:3])[0] != 0
        moving = st is None or len(st) < 2 or (st[1] & 0x0F) == 1
        if not queued and not moving:
            return
        time.sleep(0.1)
    stats.add("motion_waits_timed_out")


class Panel:
    """The stop inputs of the control box (register 0x0A21 of its IO board)
    through the simulator: the emergency stop and the protective stop, each
    pressed and released by its own user, written together."""

    def __init__(self, sim):
        self.sim = sim
        self.lock = threading.Lock()
        self.bits = 0

    def set(self, bit, pressed, on_send=None):
        """Presses or releases one input; the monotonic time the line left."""
        with self.lock:
            self.bits = (self.bits | bit) if pressed else (self.bits & ~bit)
            sent = [0.0]

            def stamp():
                sent[0] = time.monotonic()
                if on_send is not None:
                    on_send()
            self.sim.cmd("set cgpio 1 0x0A21 0x%04x" % (INPUTS_IDLE | self.bits), stamp)
            return sent[0]


class Timeline:
    """What the motion client and the fault injector did, on the monotonic clock
    the simulator stamps its request log with: the spans of planned motion,
    each with the fastest joint speed it plans; the spans in which the arm must
    stand; the emergency stops; the starts sent while a protective stop was
    held; and (on the wall clock of the controller's log) the spans of a drive
    answering just past the answer wait."""

    def __init__(self):
        self.lock = threading.Lock()
        self.spans = []        # [start, end or None, fastest joint speed planned (rad/s), kind]
        self.starts = []       # the spans' starts, for bisect
        self.holds = []        # (from, to, why): no target may change in between
        self.estops = []       # [press, release or None]
        self.starts_held = 0   # start requests sent while a protective stop was held
        self.starts_taken = 0  # of them answered without the failure bit
        self.late = []         # [injected, cleared (wall clock), joint]
        self.counts = {}

    def motion(self, speed, kind):
        with self.lock:
            span = [time.monotonic(), None, speed, kind]
            self.spans.append(span)
            self.starts.append(span[0])
            self.counts[kind] = self.counts.get(kind, 0) + 1
            return span

    def end(self, span):
        with self.lock:
            span[1] = time.monotonic()

    def hold(self, a, b, why):
        with self.lock:
            self.holds.append((a, b, why))

    def allowed(self, t0, t1):
        """The fastest joint speed planned for [t0, t1] (monotonic seconds):
        that of the motions in flight then, JOINT_MOVE_SPEED when none was."""
        return self.planned(t0, t1)[0]

    def planned(self, t0, t1):
        """(fastest joint speed, kinds of the motions) planned for [t0, t1]."""
        with self.lock:
            i = bisect.bisect_right(self.starts, t1)
            best, kinds = None, []
            # The motions come one after the other, each at most a minute long.
            while i > 0 and self.spans[i - 1][0] > t0 - 60.0:
                i -= 1
                start, end, speed, kind = self.spans[i]
                if end is None or end >= t0:
                    best = speed if best is None else max(best, speed)
                    kinds.append(kind)
            return (JOINT_MOVE_SPEED, "no motion") if best is None else (best, " and ".join(kinds))


def joint_move(q, speed, acc=2.0, radius=0.0):
    """Code 23/24 data: 7 joints (rad), speed (rad/s), acceleration (rad/s^2),
    the blend radius (code 24) or time."""
    return floats(*(list(q[:6]) + [0.0, speed, acc, radius]))


def read_joints(s, tid):
    r = request(s, tid, 42)
    if r is None or len(r) < 25:
        return None
    return list(struct.unpack("<6f", r[1:25]))


def joint_and_line_moves(s, tid, rnd, stats, sim, scale, timeline):
    """A joint move around a pose well inside the joint ranges of the six-axis
    arm, clear of itself, then a line move from where it went."""
    span = timeline.motion(JOINT_MOVE_SPEED, "joint and line moves")
    try:
        q = [c + rnd.uniform(-0.25, 0.25) for c in MOTION_CENTRE]
        request(s, tid, 23, joint_move(q, JOINT_MOVE_SPEED, 3.0))
        stats.add("joint_moves")
        wait_idle(s, stats, tid, 15)
        # A line move only from where the joint move went: one from anywhere
        # else (a move cut short by a stop) could run into a joint limit.
        at = read_joints(s, tid)
        if at is None:
            return
        scale.sample(at, sim.cmd("targets"))
        if max(abs(a - c) for a, c in zip(at, MOTION_CENTRE)) > 0.3:
            stats.add("line_moves_skipped")
            return
        pose = request(s, tid, 41)
        if pose is not None and len(pose) >= 25:
            p = list(struct.unpack("<6f", pose[1:25]))
            p[0] += rnd.uniform(-20, 20)  # mm
            p[2] += rnd.uniform(-20, 20)
            request(s, tid, 21, floats(*(p + [50.0, 500.0, 0.0])))  # line move: mm, rad, mm/s, mm/s^2
            stats.add("line_moves")
            wait_idle(s, stats, tid, 15)
    finally:
        timeline.end(span)


def blended_moves(s, tid, rnd, stats, timeline):
    """Three joint moves joined by a blend radius (code 24): the second does
    not move joint 1, the first and the third do."""
    speed, radius = rnd.choice(BLENDS)
    c = MOTION_CENTRE
    a = [c[0] + 0.2, c[1] + 0.15, c[2], c[3], c[4], c[5]]
    b = [a[0], a[1] - 0.3, a[2] + 0.15, a[3], a[4], a[5]]
    e = [c[0] - 0.15, c[1] - 0.1, c[2] - 0.1, c[3] + 0.1, c[4], c[5]]
    span = timeline.motion(speed, "blended moves")
    try:
        for q in (a, b, e):
            request(s, tid, 24, joint_move(q, speed, 2.0, radius))
        stats.add("blended_moves", 3)
        wait_idle(s, stats, tid, 30)
    finally:
        timeline.end(span)


def slow_move_away(s, tid):
    """Sends a joint move of joint 1 by 0.6 rad at SLOW_MOVE_SPEED (3 s and
    more), towards the centre of the moves; False when the joints are unknown."""
    q = read_joints(s, tid)
    if q is None:
        return False
    q[0] += -0.6 if q[0] >= MOTION_CENTRE[0] else 0.6
    request(s, tid, 23, joint_move(q, SLOW_MOVE_SPEED, 2.0))
    return True


def paused_through_protective_stop(s, tid, stats, panel, timeline):
    """The client pauses its own move (12:3); a protective stop is pressed and
    released meanwhile. The arm must stand until the client resumes (12:0):
    the stop's release resumes only a pause the stop itself made."""
    span = timeline.motion(SLOW_MOVE_SPEED, "paused through a protective stop")
    try:
        if not slow_move_away(s, tid):
            return
        time.sleep(0.5)
        if request(s, tid, 12, b"\x03") is None:
            return
        paused = time.monotonic()
        time.sleep(1.0)
        panel.set(PSTOP_BIT, True)
        time.sleep(1.0)
        panel.set(PSTOP_BIT, False)
        time.sleep(1.5)
        timeline.hold(paused + HOLD_MARGIN_S, time.monotonic(),
                      "motion after a protective stop's release with no client command (the client's own pause)")
        request(s, tid, 12, b"\x00")
        stats.add("paused_through_protective_stop")
        wait_idle(s, stats, tid, 15)
    finally:
        panel.set(PSTOP_BIT, False)
        timeline.end(span)


def starts_against_protective_stop(root, s, tid, stats, panel, timeline):
    """A protective stop pressed during a move, held for 1.5 s while this
    client asks to start every few milliseconds (12:0, and Modbus coil 144 :=
    0 on port 502): every start must be refused, and the arm must stand."""
    span = timeline.motion(SLOW_MOVE_SPEED, "starts against a protective stop")
    mb = None
    try:
        if not slow_move_away(s, tid):
            return
        time.sleep(0.5)
        pressed = panel.set(PSTOP_BIT, True)
        try:
            mb = connect(root, 502, False)
        except OSError:
            mb = None
        held_from = pressed + HOLD_MARGIN_S
        n = 0
        while time.monotonic() < pressed + 1.5:
            sent = time.monotonic()
            r = request(s, tid, 12, b"\x00")
            if sent >= held_from and r is not None and len(r) >= 1:
                with timeline.lock:
                    timeline.starts_held += 1
                    timeline.starts_taken += (r[0] & 0x08) == 0
            if mb is not None and n % 2 == 0:
                try:
                    mb.sendall(struct.pack(">HHHB", n & 0xFFFF, 0, 6, 1) + struct.pack(">BHH", 5, 144, 0))
                    drain(mb)
                except OSError:
                    mb = None
            n += 1
            time.sleep(0.005)
        released = panel.set(PSTOP_BIT, False)
        timeline.hold(held_from, released, "motion while a protective stop was held")
        stats.add("starts_against_protective_stop")
        wait_idle(s, stats, tid, 15)
    finally:
        panel.set(PSTOP_BIT, False)
        if mb is not None:
            mb.close()
        timeline.end(span)


def stream_through_protective_stop(s, tid, stats, panel, timeline):
    """Joint streaming (mode 1): targets of joint 1 advancing at STREAM_SPEED,
    every 10 ms for 5 s, through a protective stop held for 2.5 s. To reach
    the stream again the arm may go no faster than the limits in force."""
    q = read_joints(s, tid)
    if q is None:
        return
    if request(s, tid, 19, b"\x01") is None:
        return
    span = timeline.motion(JOINT_SPEED_LIMIT, "streaming through a protective stop")
    try:
        request(s, tid, 12, b"\x00")
        direction = -1.0 if q[0] >= MOTION_CENTRE[0] else 1.0
        t0 = time.monotonic()
        pressed = released = False
        while True:
            t = time.monotonic() - t0
            if t >= 5.0:
                break
            if not pressed and t >= 1.0:
                panel.set(PSTOP_BIT, True)
                pressed = True
            if pressed and not released and t >= 3.5:
                panel.set(PSTOP_BIT, False)
                released = True
            target = list(q)
            target[0] += direction * STREAM_SPEED * t
            request(s, tid, 29, floats(*(target + [0.0, 0.0, 0.0, 0.0])))
            time.sleep(0.01)
        stats.add("streams_through_protective_stop")
        time.sleep(0.5)  # the last target reached at the speed limit
    finally:
        panel.set(PSTOP_BIT, False)
        request(s, tid, 19, b"\x00")
        request(s, tid, 12, b"\x00")
        timeline.end(span)


def motion_client(root, stop, stats, seed, sim, scale, panel, timeline, arm_lock):
    rnd = random.Random(seed)
    tid = 1000
    turn = 0
    while not stop.is_set():
        try:
            s = socket.create_connection((HOST, 503), timeout=3)
            while not stop.is_set():
                tid = (tid + 1) & 0xFFFF
                with arm_lock:
                    # A stop (emergency stop, a fault) leaves the arm stopped: ready it again.
                    request(s, tid, 11, b"\x08\x01")
                    request(s, tid, 12, b"\x00")
                    kind = turn % 6
                    turn += 1
                    if kind in (0, 3):
                        joint_and_line_moves(s, tid, rnd, stats, sim, scale, timeline)
                    elif kind == 1:
                        blended_moves(s, tid, rnd, stats, timeline)
                    elif kind == 2:
                        paused_through_protective_stop(s, tid, stats, panel, timeline)
                    elif kind == 4:
                        starts_against_protective_stop(root, s, tid, stats, panel, timeline)
                    else:
                        stream_through_protective_stop(s, tid, stats, panel, timeline)
            s.close()
        except OSError:
            stats.add("motion_reconnects")
            time.sleep(0.2)


# ---- the targets the motor loop sent ----

class PulseScale:
    """Drive pulses per radian of each joint, from the joints the controller
    reports beside the targets the simulator holds while the arm stands."""

    def __init__(self):
        self.lock = threading.Lock()
        self.samples = [[] for _ in range(6)]

    def sample(self, joints, targets_reply):
        m = re.search(r"targets((?: -?\d+){6})", targets_reply)
        if not m:
            return
        pulses = [int(v) for v in m.group(1).split()]
        with self.lock:
            for k in range(6):
                if abs(joints[k]) > 0.05:
                    self.samples[k].append(pulses[k] / joints[k])

    def per_rad(self):
        with self.lock:
            out = []
            for v in self.samples:
                v = sorted(abs(x) for x in v)
                out.append(v[len(v) // 2] if v else None)
            return out


class TargetWatch:
    """Every target broadcast of the simulator's request log, in windows of
    WINDOW_S: for each frame the first one at least a window later; the
    largest pulse rate of any joint, as it is and against the fastest joint
    speed planned meanwhile, the longest step of one cycle against that speed,
    and the most frames a window held. Also the stamps of the frames that
    changed a target and of the enable writes to the drives."""

    def __init__(self, timeline):
        self.timeline = timeline
        self.pending = []        # (t_us, pulses) not yet closed by a frame a window later
        self.frames = 0
        self.fastest = [0.0] * 6  # pulses/s per joint over a window
        self.fastest_at = [0] * 6
        self.over = [0.0] * 6     # pulses/s over a window per rad/s planned
        self.over_at = [0] * 6
        self.step = [0.0] * 6     # pulses/s of one cycle's step per rad/s planned
        self.step_at = [0] * 6
        self.prev = None          # the last frame: (t_us, pulses)
        self.moving = []          # stamps (us) of the frames that changed a target
        self.enables = []         # stamps (us) of the enable writes (0x0100 := 1)
        self.most_frames = 0
        self.first_us = None
        # Silences of the joint bus: two requests the simulator took more
        # than BUS_GAP_US apart (the motor loop asks every drive every 4 ms,
        # and a drive that does not answer again within its 20 ms answer
        # wait), and the spans of this soak's reads of the request log, both
        # on the monotonic clock of the simulator's stamps.
        self.last_bus_us = None
        self.gaps = []
        self.reads = []

    def feed(self, text):
        for line in text.split("\n"):
            if " motor " not in line:
                continue
            m = re.match(r"(\d+) ", line)
            if not m:
                continue
            t = int(m.group(1))
            if self.last_bus_us is not None and t - self.last_bus_us > BUS_GAP_US:
                self.gaps.append((self.last_bus_us, t))
            self.last_bus_us = t
            if "fc=0x64" in line and "reg=0x0100" in line and re.search(r"values=1\b", line):
                self.enables.append(t)
                continue
            if "fc=0x67" not in line or "reg=0x0700" not in line:
                continue
            m = re.match(r"(\d+) .* values=([-\d,]+)", line)
            if not m:
                continue
            pulses = [int(v) for v in m.group(2).split(",")[:6]]
            if len(pulses) < 6:
                continue
            self.frames += 1
            if self.first_us is None:
                self.first_us = t
            if self.prev is not None:
                t0, p0 = self.prev
                if pulses != p0:
                    self.moving.append(t)
                # One cycle's step: frames of consecutive cycles (two may leave
                # back to back after a late wake-up; a stop leaves a gap).
                if t - t0 <= 2.5 * PERIOD_S * 1e6:
                    allowed = self.timeline.allowed(t0 * 1e-6, t * 1e-6)
                    for k in range(6):
                        r = abs(pulses[k] - p0[k]) / PERIOD_S / allowed
                        if r > self.step[k]:
                            self.step[k] = r
                            self.step_at[k] = t0
            self.prev = (t, pulses)
            i = 0
            while i < len(self.pending) and t - self.pending[i][0] >= WINDOW_S * 1e6:
                t0, p0 = self.pending[i]
                dt = (t - t0) * 1e-6
                allowed = self.timeline.allowed(t0 * 1e-6, t * 1e-6)
                for k in range(6):
                    v = abs(pulses[k] - p0[k]) / dt
                    if v > self.fastest[k]:
                        self.fastest[k] = v
                        self.fastest_at[k] = t0
                    if v / allowed > self.over[k]:
                        self.over[k] = v / allowed
                        self.over_at[k] = t0
                # Frames from the window's first up to the one before this.
                self.most_frames = max(self.most_frames, len(self.pending) - i)
                i += 1
            del self.pending[:i]
            self.pending.append((t, pulses))


def target_watcher(sim, watch, stop, stats):
    # The log keeps the latest 200 000 requests, about 80 s of the joint bus.
    while True:
        done = stop.wait(5.0)
        try:
            text = sim.cmd("log", lambda: watch.reads.append([time.monotonic(), None]))
            if watch.reads and watch.reads[-1][1] is None:
                watch.reads[-1][1] = time.monotonic()
            watch.feed(text)
        except OSError:
            stats.add("target_log_reads_failed")
        if done:
            return


LAG_FIRST = re.compile(r"motor_proc  Error: cycle (\d+) us late")
LAG_RUN = re.compile(r"motor_proc  Error: \d+ late cycles in (\d+) ms, \d+ cycles skipped, the longest lag (\d+) us")
# The system log's stamp of each line: "[yy/mm/dd HH:MM:SS,mmm.uuu]".
LOG_STAMP = re.compile(rb"^\[(\d\d/\d\d/\d\d \d\d:\d\d:\d\d),(\d+)\.(\d+)\]")


class LogFollower:
    """Follows a log file that rolls over by renaming it to NAME.1, NAME.2 ...:
    each read returns the lines written since the last one, the rest of the
    file that was rolled over first."""

    def __init__(self, path):
        self.path = path
        self.ino = None
        self.at = 0
        self.rest = b""
        try:
            st = os.stat(path)
            self.ino, self.at = st.st_ino, st.st_size  # from here on
        except OSError:
            pass

    def _read_from(self, path, at):
        try:
            with open(path, "rb") as f:
                f.seek(at)
                return f.read()
        except OSError:
            return b""

    def lines(self):
        got = b""
        try:
            ino = os.stat(self.path).st_ino
        except OSError:
            return []
        if ino != self.ino:
            # Rolled over: our file now has a number.
            for k in range(1, 4):
                old = "%s.%d" % (self.path, k)
                try:
                    if self.ino is not None and os.stat(old).st_ino == self.ino:
                        got += self._read_from(old, self.at)
                        break
                except OSError:
                    continue
            self.ino, self.at = ino, 0
        fresh = self._read_from(self.path, self.at)
        self.at += len(fresh)
        got += fresh
        out = (self.rest + got).split(b"\n")
        self.rest = out.pop()
        return out


def log_stamp(raw):
    """Seconds of the wall clock of a system-log line, None without a stamp."""
    m = LOG_STAMP.match(raw)
    if not m:
        return None
    t = time.mktime(time.strptime(m.group(1).decode(), "%y/%m/%d %H:%M:%S"))
    return t + int(m.group(2)) * 1e-3 + int(m.group(3)) * 1e-6


# An error the controller took ("kept ..." lines change nothing).
ERR_SET = re.compile(r"current err = (\d+), set_err = (\d+)\s*$")


def lag_watcher(workdir, lags, errors_set, stop):
    """Follows the controller's system log and notes each lag the motor loop
    logs (the first of a run, and the longest of a run when it ends), and each
    error it takes (errors_set: its stamp and the new code), with the
    controller's own stamp of the line: written by its logger thread within
    moments of the cycle, where the time this soak reads the line may be
    seconds later on a loaded machine."""
    # From here on: the controller's start-up (drives read and enabled from
    # the loop) is not the soak's.
    follower = LogFollower(os.path.join(workdir, "log", "system", "sys_log.txt"))
    while True:
        done = stop.wait(0.5)
        for raw in follower.lines():
            if b"set_err = " in raw:
                at = log_stamp(raw)
                m = ERR_SET.search(raw.decode("latin-1"))
                if at is not None and m:
                    errors_set.append((at, int(m.group(2))))
                continue
            if b"motor_proc  Error:" not in raw:
                continue
            at = log_stamp(raw)
            if at is None:
                continue
            line = raw.decode("latin-1")
            m = LAG_FIRST.search(line)
            if m:
                lags.append((at, int(m.group(1)), 0.0))
                continue
            # The longest lag of a run, unless it was the run's first; it
            # ended at most the run's length before the line.
            m = LAG_RUN.search(line)
            if m and not (lags and lags[-1][1] == int(m.group(2))):
                lags.append((at, int(m.group(2)), int(m.group(1)) * 1e-3))
        if done:
            return


def other_loops_watcher(pid, seen, stop):
    """Every half second: how many motor loops of other controllers run on
    this machine (other developers' tests share it). Each pins itself to the
    same core at the same priority as ours, and a loop of equal priority that
    runs is never preempted by ours."""
    while not stop.wait(0.5):
        n = 0
        for d in os.listdir("/proc"):
            if not d.isdigit() or int(d) == pid:
                continue
            try:
                for t in os.listdir("/proc/%s/task" % d):
                    with open("/proc/%s/task/%s/comm" % (d, t)) as f:
                        if f.read().strip() == "motor_proc":
                            n += 1
            except OSError:
                continue
        seen.append((time.time(), n))


def others_near(seen, t):
    """The most motor loops of other controllers seen around a lag noted at t."""
    return max((n for at, n in seen if t - 1.5 <= at <= t + 0.5), default=0)


def end_probe():
    """Asks the stall probe to end and waits for its summary line."""
    pid = int(os.environ.get("SOAK_PROBE_PID", "0"))
    if pid <= 0:
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except OSError:
        return
    end = time.time() + 10
    while time.time() < end:
        try:
            with open(PROBE_OUT) as f:
                if any(line.startswith("probe ") for line in f):
                    return
        except OSError:
            pass
        time.sleep(0.1)


class Probe:
    """The stall probe's late wake-ups: (start, end) on the wall clock of the
    spans it could not run, and the motor loop's own time on a processor in
    each."""

    def __init__(self, path):
        self.spans = []
        self.own = 0          # stalls the motor loop itself filled
        self.summary = None
        try:
            with open(path) as f:
                for line in f:
                    w = line.split()
                    if w and w[0] == "stall" and len(w) == 4:
                        end, late, watched = float(w[1]), int(w[2]) * 1e-6, int(w[3]) * 1e-6
                        if watched >= 0.5 * late:
                            self.own += 1
                            continue
                        self.spans.append((end - late, end))
                    elif w and w[0] == "probe":
                        self.summary = line.strip()
        except OSError:
            pass

    def cover(self, a, b):
        """Seconds of [a, b] within the probe's stalls."""
        return sum(max(0.0, min(b, e) - max(a, s)) for s, e in self.spans if e > a and s < b)

    def explains(self, t, us, run_s):
        """The best cover of a lag of us microseconds whose line was stamped
        at t, over the places it may have been: (share covered, how long
        before the line it ended)."""
        lag = us * 1e-6
        best = (0.0, 0.0)
        # Every millisecond of the range, and every stall's end inside it.
        ends = {t - k * 1e-3 for k in range(int((LOG_SLACK_S + run_s) * 1e3) + 1)}
        ends |= {e for _, e in self.spans if t - LOG_SLACK_S - run_s <= e <= t}
        for e in ends:
            c = self.cover(e - lag, e) / lag
            if c > best[0]:
                best = (c, t - e)
        return best


LOOP_LINE = re.compile(r"motor loop: (\d+) overruns since start, worst (-?\d+) us past the next deadline; "
                       r"(\d+) late wake-ups, (\d+) cycles skipped, largest lag (\d+) us; "
                       r"(\d+) late bus answers dropped")


def loop_figures(workdir):
    """The last timing line of the motor loop in the controller's output, as a
    dict; zeros when it wrote none (it writes one on a rise only)."""
    keys = ("overruns", "worst_overrun_us", "late_wakeups", "skipped", "largest_lag_us", "late_answers")
    last = None
    try:
        with open(os.path.join(workdir, "controller.log"), "rb") as f:
            for line in f:
                m = LOOP_LINE.search(line.decode("latin-1"))
                if m:
                    last = m
    except OSError:
        return None
    return dict(zip(keys, (int(v) for v in last.groups()))) if last else dict.fromkeys(keys, 0)


# ---- faults and the monitor ----

class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.last = {}  # kind -> time of its last injection
        self.counts = {}
        # Each fault's active span: [key, start, end]. A bus fault is active
        # from its injection until the simulator no longer holds it (its count
        # used up); the emergency stop from its press to its release. end is
        # None while it is active.
        self.spans = []

    def mark(self, kind, key=None):
        """A fault injected now; key: what the simulator lists it as, None for
        the emergency stop."""
        with self.lock:
            now = time.time()
            self.last[kind] = now
            self.counts[kind] = self.counts.get(kind, 0) + 1
            self.spans.append([key or kind, now, None])

    def tally(self, kind):
        """One more of a kind whose effects another kind's mark explains."""
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + 1

    def released(self):
        """The emergency stop released now: its span ends."""
        with self.lock:
            now = time.time()
            for span in self.spans:
                if span[0] == "estop" and span[2] is None:
                    span[2] = now

    def held(self, keys, at):
        """The simulator holds the faults `keys` at time at: every other bus
        fault still marked active has ended by then."""
        with self.lock:
            for span in self.spans:
                if span[2] is None and span[0] != "estop" and span[0] not in keys:
                    span[2] = at

    def explains(self, code, now):
        with self.lock:
            def recent(kind):
                return now - self.last.get(kind, -1e9) < EXPLAIN_WINDOW_S
            if code in ESTOP_ERRORS:
                return recent("estop")
            if code in DRIVE_ERRORS or code in LAG_ERRORS:
                return recent("silence") or recent("badcrc") or recent("delay") or recent("late")
            return False

    def explains_lag(self, t):
        """A lag at time t: within a fault's active span or at most
        EXPLAIN_LAG_WINDOW_S after it ended (the enabling after a drive
        fault and after the stop reads every drive). Shorter than the window
        of errors, which faults every 4 s would cover all the time."""
        return self.since_fault(t) <= EXPLAIN_LAG_WINDOW_S

    def since_fault(self, t):
        """Seconds from the end of the last fault that had started by t up to
        t; 0 while one is active."""
        with self.lock:
            return min((0.0 if end is None or end >= t else t - end for _, start, end in self.spans if start <= t),
                       default=float("inf"))


FAULT_LINE = re.compile(r"^(\w+) (\d+) (\S+) (\w+) ")


def estop_while_enabling(sim, faults, panel, timeline, arm_lock):
    """An input set to "enable all" enables the drives, and the emergency stop
    is pressed once the first drive's enable write has reached it (drives 2 to
    6 answer their enable register 8 ms late, so the enabling goes on); held
    for 1.5 s. The motion client waits meanwhile: the drives are switched off
    behind the controller's back first."""
    with arm_lock:
        for j in range(1, 7):
            sim.cmd("set motor %d 0x0100 0" % j)
        for j in range(2, 7):
            sim.cmd("fault motor %d 0x0100 delay 0 8000" % j)
        sim.cmd("set cgpio 1 0x0A20 0xFFFE")  # input 0 ("enable all") active
        end = time.time() + 5.0
        while time.time() < end and " enable=1 " not in sim.cmd("joint 1", exclusive=False) + " ":
            time.sleep(0.002)
        estop = [panel.set(ESTOP_BIT, True, lambda: faults.mark("estop")), None]
        with timeline.lock:
            timeline.estops.append(estop)
        time.sleep(1.5)
        for j in range(2, 7):
            sim.cmd("clear motor %d" % j)
        sim.cmd("set cgpio 1 0x0A20 0xFFFF")
        estop[1] = panel.set(ESTOP_BIT, False, faults.released)
    faults.tally("estop while enabling")


def fault_injector(sim, faults, stop, period, seed, panel, timeline, arm_lock):
    rnd = random.Random(seed)
    kinds = ["silence", "badcrc", "delay", "late", "estop", "estop while enabling"]
    i = 0
    while not stop.is_set():
        # Meanwhile: which faults the simulator still holds (a count not yet
        # used up). Asked past the lock of the other commands: the request
        # log's reading holds it for seconds on a loaded machine, and a fault
        # would seem to last as long. The injections come from this thread
        # too, so an answer never predates the injection before it.
        end = time.time() + period
        while time.time() < end and not stop.wait(min(0.25, max(0.0, end - time.time()))):
            at = time.time()
            keys = set()
            for line in sim.cmd("faults", exclusive=False).split("\n"):
                m = FAULT_LINE.match(line)
                if m:
                    keys.add((m.group(1), int(m.group(2)), m.group(4)))
            faults.held(keys, at)
        if stop.is_set():
            break
        kind = kinds[i % len(kinds)]
        i += 1
        joint = rnd.randint(1, 6)
        # Each fault is marked as its command leaves: not before a wait for
        # the request log's reading (seconds on a loaded machine), nor after
        # its effects may already have been seen.
        if kind == "estop":
            estop = [panel.set(ESTOP_BIT, True, lambda: faults.mark(kind)), None]  # pressed
            with timeline.lock:
                timeline.estops.append(estop)
            time.sleep(1.0)
            # Its errors may come as late as the release.
            estop[1] = panel.set(ESTOP_BIT, False, faults.released)  # released
        elif kind == "estop while enabling":
            estop_while_enabling(sim, faults, panel, timeline, arm_lock)
        elif kind == "late":
            # Every answer of one drive just past the answer wait, for a while.
            late = [0.0, None, joint]
            delay = int(ANSWER_WAIT_US * rnd.uniform(1.0, 1.1))

            def injected():
                late[0] = time.time()
                faults.mark(kind, ("motor", joint, "delay"))
            sim.cmd("fault motor %d * delay 0 %d" % (joint, delay), injected)
            time.sleep(LATE_SPAN_S)
            sim.cmd("clear motor %d" % joint, lambda: late.__setitem__(1, time.time()))
            with timeline.lock:
                timeline.late.append(late)
        else:
            # From a glitch the retries absorb to an outage that stops the arm.
            count = rnd.choice([1, 3, 10, 50])
            arg = " %d" % rnd.randint(2000, 15000) if kind == "delay" else ""
            sim.cmd("fault motor %d * %s %d%s" % (joint, kind, count, arg),
                    lambda: faults.mark(kind, ("motor", joint, kind)))


def monitor(faults, stop, errors, stats):
    tid = 20000
    while not stop.is_set():
        try:
            s = socket.create_connection((HOST, 502), timeout=3)
            while not stop.is_set():
                tid = (tid + 1) & 0xFFFF
                r = request(s, tid, 15)
                if r is not None and len(r) >= 2 and r[1] != 0:
                    code = r[1]
                    now = time.time()
                    errors.append((now, code, faults.explains(code, now)))
                    stats.add("errors_seen")
                    request(s, tid, 16)                 # clear the error
                    request(s, tid, 11, b"\x08\x01")    # enable every joint
                    request(s, tid, 12, b"\x00")        # ready
                time.sleep(0.05)
            s.close()
        except OSError:
            stats.add("monitor_reconnects")
            time.sleep(0.2)


def count_codes(errors_set):
    out = {}
    for _, code in errors_set:
        if code != 0:
            out[code] = out.get(code, 0) + 1
    return out


def set_enable_all_input():
    """Code 137: control-box input 0 takes function 14, enabling every drive
    while it is active."""
    try:
        s = socket.create_connection((HOST, 502), timeout=3)
        r = request(s, 76, 137, b"\x00\x0e", timeout=3)
        s.close()
        return r is not None and len(r) >= 1 and (r[0] & 0x08) == 0
    except OSError:
        return False


def answers_13():
    try:
        s = socket.create_connection((HOST, 502), timeout=3)
        r = request(s, 77, 13, timeout=3)
        s.close()
        return r is not None
    except OSError:
        return False


def ini_intact(workdir):
    path = os.path.join(workdir, "ry_config.ini")
    problems = []
    try:
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
    except OSError as e:
        return ["cannot read ry_config.ini: %s" % e]
    section = None
    for n, line in enumerate(text.split("\n"), 1):
        line = line.strip(" \t\r")
        if not line:
            continue
        if re.fullmatch(r"\[[^\]]+\]", line):
            section = line
        elif "=" in line and section is not None and line.split("=", 1)[0].strip():
            continue
        else:
            problems.append("ry_config.ini line %d unreadable: %r" % (n, line[:60]))
    if text and not text.endswith("\n"):
        problems.append("ry_config.ini ends without a line end (cut short?)")
    left = [f for f in os.listdir(workdir) if f.startswith("ry_config.ini") and f != "ry_config.ini"]
    if left:
        problems.append("left beside ry_config.ini: %s" % ", ".join(left))
    return problems


def target_checks(watch, scale):
    """No joint commanded faster than planned, over a window or in a cycle, no
    burst of targets."""
    failures = []
    per_rad = scale.per_rad()
    most = watch.most_frames
    limit_frames = RATE_ALLOWANCE * WINDOW_S / PERIOD_S
    print("soak: %d target frames; at most %d in %.0f ms (%.0f periods)" %
          (watch.frames, most, WINDOW_S * 1e3, WINDOW_S / PERIOD_S))
    during = [g for g in watch.gaps
              if any(a is not None and b is not None and g[1] * 1e-6 > a and g[0] * 1e-6 < b for a, b in watch.reads)]
    spans = [b - a for a, b in watch.reads if a is not None and b is not None]
    print("soak: joint bus silent for more than %.0f ms %d times in the simulator's log (longest %.1f ms), %d of them "
          "(%s ms) while this soak read the simulator's request log (%d reads of up to %.0f ms)" %
          (BUS_GAP_US * 1e-3, len(watch.gaps), max((b - a for a, b in watch.gaps), default=0) * 1e-3, len(during),
           ", ".join("%.1f" % ((b - a) * 1e-3) for a, b in during) or "-", len(spans), 1e3 * max(spans, default=0.0)))
    if watch.frames < 1000:
        failures.append("only %d target frames in the simulator's log" % watch.frames)
    if most > limit_frames:
        failures.append("%d target frames in %.0f ms: cycles were run back to back" % (most, WINDOW_S * 1e3))
    for k in range(6):
        if per_rad[k] is None:
            failures.append("joint %d: no pulses per radian sampled" % (k + 1))
            continue
        v = watch.fastest[k] / per_rad[k]
        over = watch.over[k] / per_rad[k]
        step = watch.step[k] / per_rad[k]
        print("soak: joint %d commanded at most %.3f rad/s over %.0f ms; at most %.2f x the fastest joint speed "
              "planned then over %.0f ms, %.2f x in one cycle's step" % (k + 1, v, WINDOW_S * 1e3, over,
                                                                        WINDOW_S * 1e3, step))
        if over > SPEED_ALLOWANCE:
            speed, kinds = watch.timeline.planned(watch.over_at[k] * 1e-6, watch.over_at[k] * 1e-6 + WINDOW_S)
            failures.append("joint %d commanded at %.2f x its plan over %.0f ms from %.3f s of the log (planned %.2f "
                            "rad/s: %s)" % (k + 1, over, WINDOW_S * 1e3,
                                            (watch.over_at[k] - (watch.first_us or 0)) * 1e-6, speed, kinds))
        if step > STEP_ALLOWANCE:
            speed, kinds = watch.timeline.planned(watch.step_at[k] * 1e-6, watch.step_at[k] * 1e-6 + PERIOD_S)
            failures.append("joint %d stepped %.2f x its plan in one cycle at %.3f s of the log (planned %.2f rad/s: "
                            "%s)" % (k + 1, step, (watch.step_at[k] - (watch.first_us or 0)) * 1e-6, speed, kinds))
    return failures


def stand_checks(watch, timeline):
    """No target changed while the arm had to stand, no start was taken while
    a protective stop was held, no enable write reached a drive while an
    emergency stop was held."""
    failures = []
    moved = {}
    with timeline.lock:
        holds = list(timeline.holds)
        estops = [e for e in timeline.estops if e[1] is not None]
        held, taken = timeline.starts_held, timeline.starts_taken
    for a, b, why in holds:
        i = bisect.bisect_right(watch.moving, a * 1e6)
        n = bisect.bisect_left(watch.moving, b * 1e6) - i
        e = moved.setdefault(why, [0, 0, 0])
        e[0] += 1
        if n > 0:
            e[1] += 1
            e[2] = max(e[2], n)
    for why, (n, bad, most) in sorted(moved.items()):
        print("soak: %d spans in which the arm had to stand, judged for %s: %d moved (at most %d targets changed)" %
              (n, why, bad, most))
        if bad:
            failures.append("%s: in %d of %d spans, up to %d targets" % (why, bad, n, most))
    print("soak: %d starts sent while a protective stop was held, %d taken" % (held, taken))
    if taken:
        failures.append("a start accepted while the protective stop was held: %d of %d" % (taken, held))
    late_enables = 0
    for press, release in estops:
        i = bisect.bisect_right(watch.enables, (press + ENABLE_MARGIN_S) * 1e6)
        late_enables += max(0, bisect.bisect_left(watch.enables, release * 1e6) - i)
    print("soak: %d emergency stops; %d enable writes reached a drive while one was held (after the first %.0f ms)" %
          (len(estops), late_enables, ENABLE_MARGIN_S * 1e3))
    if late_enables:
        failures.append("enable writes after an emergency stop: %d while it was held" % late_enables)
    return failures


def late_drive_checks(timeline, errors_set):
    """A drive answering just past the answer wait raised its error (10 + id)
    within the span of the fault, unless another drive or stop error was in
    force when the fault came (the motor loop reads no drive then)."""
    failures = []
    with timeline.lock:
        spans = [x for x in timeline.late if x[1] is not None]
    judged = raised = 0
    missed = []
    stamps = [t for t, _ in errors_set]
    for injected, cleared, joint in spans:
        i = bisect.bisect_left(stamps, injected)
        in_force = errors_set[i - 1][1] if i > 0 else 0
        if in_force in READ_STOPPING_ERRORS:
            continue
        judged += 1
        j = bisect.bisect_right(stamps, cleared + LATE_RAISE_S)
        if any(code == 10 + joint for _, code in errors_set[i:j]):
            raised += 1
        else:
            missed.append((joint, sorted({code for _, code in errors_set[i:j]})))
    print("soak: %d spans of a drive answering just past the answer wait (%d us), %d judged (no drive or stop error "
          "in force): its error raised in %d" % (len(spans), ANSWER_WAIT_US, judged, raised))
    if missed:
        failures.append("a late drive never raised its error in %d of %d spans (%s)" %
                        (len(missed), judged, "; ".join("joint %d: errors %s" % (j, c or "none") for j, c in missed[:5])))
    return failures


def loop_checks(fig, start, lags, faults, others, probe):
    """The motor loop's lags explained by faults or by stalls of the host,
    its largest lag and its overruns within their bounds."""
    if fig is None:
        return ["the controller's log cannot be read"]
    cycles = (time.time() - start) / PERIOD_S
    share = fig["overruns"] / max(cycles, 1.0)
    print("soak: motor loop: %d overruns (%.1f %% of about %d cycles), worst %d us past the next deadline; "
          "%d late wake-ups, %d cycles skipped, largest lag %d us; %d late bus answers dropped" %
          (fig["overruns"], 100 * share, cycles, fig["worst_overrun_us"], fig["late_wakeups"], fig["skipped"],
           fig["largest_lag_us"], fig["late_answers"]))
    failures = []
    long_lags = [lag for lag in lags if lag[1] >= EXPLAIN_LAG_MS * 1000]
    by_fault = [lag for lag in long_lags if faults.explains_lag(lag[0])]
    rest = [lag for lag in long_lags if not faults.explains_lag(lag[0])]
    by_host, unexplained = [], []
    for t, us, run_s in rest:
        covered, before = probe.explains(t, us, run_s)
        (by_host if covered >= HOST_COVER else unexplained).append((t, us))
        print("soak: motor loop: a lag of %.1f ms at %.1f s, %.1f s after the last fault ended: %.0f %% of it within "
              "the probe's stalls (ending %.0f ms before its line), %s; motor loops of other controllers on the "
              "machine meanwhile: %d" % (us / 1e3, t - start, faults.since_fault(t), 100 * covered, before * 1e3,
                                         "the host's" if covered >= HOST_COVER else "UNEXPLAINED",
                                         others_near(others, t)))
    print("soak: stall probe: %d stalls over 10 ms beside the motor loop (longest %.1f ms), %d more filled by the "
          "motor loop itself; %s" % (len(probe.spans), 1e3 * max((e - s for s, e in probe.spans), default=0.0),
                                     probe.own, probe.summary or "NO SUMMARY (the probe did not end)"))
    print("soak: motor loop: %d lags of %.0f ms or more logged: %d explained by injected faults, %d by host stalls, "
          "%d unexplained" % (len(long_lags), EXPLAIN_LAG_MS, len(by_fault), len(by_host), len(unexplained)))
    print("soak: motor loops of other controllers on the machine: at most %d, some in %.0f %% of the samples" %
          (max((n for _, n in others), default=0),
           100.0 * sum(1 for _, n in others if n) / max(len(others), 1)))
    if probe.summary is None:
        failures.append("no summary of the stall probe in %s" % PROBE_OUT)
    if unexplained:
        failures.append("%d motor-loop lags of %.0f ms or more with no fault or host stall to explain them "
                        "(longest %.1f ms)" %
                        (len(unexplained), EXPLAIN_LAG_MS, max(us for _, us in unexplained) / 1e3))
    if fig["largest_lag_us"] > MAX_LAG_MS * 1000:
        failures.append("the motor loop fell %.1f ms behind (bound %.0f ms)" % (fig["largest_lag_us"] / 1e3, MAX_LAG_MS))
    if share > MAX_OVERRUN_SHARE:
        failures.append("motor-loop overruns in %.1f %% of the cycles (bound %.0f %%)" %
                        (100 * share, 100 * MAX_OVERRUN_SHARE))
    return failures


def main():
    root, workdir, pid, duration = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    warmup = min(60.0, max(10.0, duration / 10))
    period = float(os.environ.get("SOAK_FAULT_PERIOD", "4"))
    stop = threading.Event()
    stats = Stats()
    faults = Faults()
    errors = []
    sim = Sim(root)
    clients = []
    seed = 100
    for port in (502, 503):
        for unix in (False, True):
            for _ in range(2):
                clients.append((command_client, (root, port, unix, stop, stats, seed)))
                seed += 1
    clients.append((noise_client, (root, stop, stats, seed)))
    clients.append((silent_client, (root, stop, stats)))
    clients.append((text_client, (root, stop, stats, seed + 1)))
    clients.append((modbus_client, (root, stop, stats, seed + 2)))
    for port in (29999, 30000, 30001, 30002, 30003, 30004):
        clients.append((report_client, (root, port, False, stop, stats, seed + port)))
    clients.append((stalled_report_client, (stop, stats)))
    scale = PulseScale()
    timeline = Timeline()
    watch = TargetWatch(timeline)
    panel = Panel(sim)
    arm_lock = threading.Lock()  # the motion client's turns, and the injector's switching off of the drives
    clients.append((motion_client, (root, stop, stats, seed + 3, sim, scale, panel, timeline, arm_lock)))
    assert len(clients) == 20, len(clients)
    # Control-box input 0 enables every drive while active ("enable all").
    if not set_enable_all_input():
        print("soak: input 0 could not be set to enable all (code 137)")
        return 1
    threads = [threading.Thread(target=f, args=a, daemon=True) for f, a in clients]
    threads.append(threading.Thread(target=monitor, args=(faults, stop, errors, stats), daemon=True))
    threads.append(threading.Thread(target=fault_injector,
                                    args=(sim, faults, stop, period, seed + 4, panel, timeline, arm_lock),
                                    daemon=True))
    watcher = threading.Thread(target=target_watcher, args=(sim, watch, stop, stats), daemon=True)
    threads.append(watcher)
    lags = []
    errors_set = []
    lag_follower = threading.Thread(target=lag_watcher, args=(workdir, lags, errors_set, stop), daemon=True)
    threads.append(lag_follower)
    others = []
    threads.append(threading.Thread(target=other_loops_watcher, args=(pid, others, stop), daemon=True))
    start = time.time()
    for t in threads:
        t.start()
    time.sleep(warmup)
    warm_fds, warm_rss = proc_figures(pid)
    print("soak: after %.0f s warm-up: %d descriptors, RSS %d kB" % (warmup, warm_fds, warm_rss), flush=True)
    while time.time() - start < duration:
        time.sleep(min(30.0, max(0.0, duration - (time.time() - start))))
        if not os.path.exists("/proc/%d" % pid):
            break
        f, r = proc_figures(pid)
        print("soak: %4.0f s: %d descriptors, RSS %d kB, errors seen %d" % (time.time() - start, f, r, len(errors)),
              flush=True)
    up = os.path.exists("/proc/%d" % pid)
    end_fds, end_rss = proc_figures(pid) if up else (0, 0)
    stop.set()
    for t in threads:
        t.join(timeout=5)
    watcher.join()  # its last read of the log
    lag_follower.join()
    sim.cmd("clear")
    sim.cmd("set cgpio 1 0x0A21 0x%04x" % INPUTS_IDLE)
    sim.cmd("set cgpio 1 0x0A20 0xFFFF")
    failures = []
    if not up:
        failures.append("the controller process is gone")
    ok13 = up and answers_13()
    if up and not ok13:
        failures.append("the controller does not answer command 13")
    print("soak: at the end: %d descriptors, RSS %d kB (after warm-up: %d, %d kB)" % (end_fds, end_rss, warm_fds, warm_rss))
    if up and end_fds > warm_fds + FD_ALLOWANCE:
        failures.append("descriptors grew from %d to %d" % (warm_fds, end_fds))
    if up and end_rss > warm_rss * RSS_ALLOWANCE + 8192:
        failures.append("resident memory grew from %d kB to %d kB" % (warm_rss, end_rss))
    by_code = {}
    for _, code, explained in errors:
        e = by_code.setdefault(code, [0, 0])
        e[0 if explained else 1] += 1
    for code, (ex, unex) in sorted(by_code.items()):
        print("soak: error %d seen %d times, %d explained by injected faults" % (code, ex + unex, ex))
        if unex:
            failures.append("error %d seen %d times with no fault to explain it" % (code, unex))
    # Every error the controller took, from its own log (the monitor may miss
    # one replaced within its 50 ms).
    tcp_fast = sum(1 for _, code in errors_set if code in TCP_SPEED_ERRORS)
    print("soak: errors taken by the controller (its log): %s; the TCP faster than its limit (60): %d" %
          (", ".join("%d=%d" % (c, n) for c, n in sorted(count_codes(errors_set).items())) or "none", tcp_fast))
    if tcp_fast:
        failures.append("error 60 (the TCP faster than its limit) taken %d times: the arm was driven faster than its "
                        "limits" % tcp_fast)
    print("soak: motions: %s" % ", ".join("%s=%d" % kv for kv in sorted(timeline.counts.items())))
    failures += ini_intact(workdir)
    failures += target_checks(watch, scale)
    failures += stand_checks(watch, timeline)
    failures += late_drive_checks(timeline, errors_set)
    end_probe()
    failures += loop_checks(loop_figures(workdir), start, lags, faults, others, Probe(PROBE_OUT))
    print("soak: faults injected: %s" % ", ".join("%s=%d" % kv for kv in sorted(faults.counts.items())))
    print("soak: %s" % ", ".join("%s=%d" % kv for kv in sorted(stats.counts.items())))
    print("soak: controller %s, answers 13: %s" % ("up" if up else "GONE", "yes" if ok13 else "NO"))
    for f in failures:
        print("soak: FAILED: %s" % f)
    if not failures:
        print("soak: passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
