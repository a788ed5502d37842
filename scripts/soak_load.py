#!/usr/bin/env python3
"""Soak load for a running controller: many clients at once, for a while.

Command clients on TCP 502/503 and the Unix sockets of 502/503 send a mix of
queries, state changes, joint moves with feedback and model reloads (code 4);
report clients read every report port, some connecting and closing in cycles;
one command client never reads its replies; one sends random bytes; a text
client sends G-code lines. The controller must stay up and answer throughout.

usage: soak_load.py ROOT SECONDS
  ROOT: the controller's platform root (its Unix sockets are ROOT/tmp/...).
Exit status 0 when the controller still answers at the end, 1 otherwise.
"""
import random
import socket
import struct
import sys
import threading
import time

HOST = "127.0.0.1"


def frame(tid, fun, data=b""):
    return struct.pack(">HHHB", tid & 0xFFFF, 2, 1 + len(data), fun) + data


def floats(*v):
    return b"".join(struct.pack("<f", x) for x in v)


def connect(root, port, unix):
    if unix:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect("%s/tmp/kelocontroller_uds_%d" % (root, port))
    else:
        s = socket.create_connection((HOST, port), timeout=2)
    s.settimeout(2)
    return s


def drain(s):
    s.setblocking(False)
    try:
        while s.recv(65536):
            pass
    except (BlockingIOError, InterruptedError):
        pass
    finally:
        s.setblocking(True)
        s.settimeout(2)


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n


def command_client(root, port, unix, stop, stats, seed):
    rnd = random.Random(seed)
    queries = [1, 2, 13, 14, 15, 41, 42, 55, 69, 140, 141]
    tid = 0
    last_reload = 0.0
    while not stop.is_set():
        try:
            s = connect(root, port, unix)
            s.sendall(frame(tid, 254, b"\xff"))  # every feedback type on this connection
            for _ in range(rnd.randint(50, 400)):
                if stop.is_set():
                    break
                tid += 1
                r = rnd.random()
                if r < 0.6:
                    s.sendall(frame(tid, rnd.choice(queries)))
                elif r < 0.7:
                    q = [rnd.uniform(-0.5, 0.5) for _ in range(7)]
                    s.sendall(frame(tid, 44, floats(*q)))  # forward kinematics
                elif r < 0.8:
                    s.sendall(frame(tid, 11, b"\x08\x01"))  # enable every joint
                    s.sendall(frame(tid, 12, b"\x00"))  # ready
                    q = [rnd.uniform(-0.3, 0.3) for _ in range(7)]
                    s.sendall(frame(tid, 23, floats(*(q + [0.5, 2.0, 0.0]))))
                elif r < 0.85:
                    s.sendall(frame(tid, rnd.choice([16, 17])))  # clear error or warning
                elif r < 0.9:
                    s.sendall(frame(tid, 12, bytes([rnd.choice([0, 3, 4])])))
                elif time.time() - last_reload > 2.0:
                    s.sendall(frame(tid, 4))  # reload the robot model
                    last_reload = time.time()
                    stats.add("reloads")
                stats.add("commands")
                if rnd.random() < 0.3:
                    drain(s)
                time.sleep(rnd.uniform(0, 0.004))
            drain(s)
            s.close()
        except OSError:
            stats.add("command_errors")
            time.sleep(0.05)


def report_client(root, port, unix, stop, stats, seed):
    rnd = random.Random(seed)
    while not stop.is_set():
        try:
            s = connect(root, port, unix)
            end = time.time() + rnd.uniform(0.2, 3.0)
            while time.time() < end and not stop.is_set():
                n = len(s.recv(65536))
                if n == 0:
                    break
                stats.add("report_bytes", n)
            s.close()
        except OSError:
            stats.add("report_errors")
            time.sleep(0.05)


def silent_client(root, stop, stats):
    """Sends state queries on the Unix socket of 502 and never reads a reply."""
    while not stop.is_set():
        try:
            s = connect(root, 502, True)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.setblocking(False)
            msg = frame(1, 13) * 1000
            while not stop.is_set():
                try:
                    s.send(msg)
                    stats.add("silent_frames", 1000)
                except BlockingIOError:
                    time.sleep(0.2)
        except OSError:
            stats.add("silent_dropped")
            time.sleep(0.2)


def noise_client(root, stop, stats, seed):
    rnd = random.Random(seed)
    while not stop.is_set():
        try:
            s = connect(root, 503, rnd.random() < 0.5)
            s.sendall(bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 2000))))
            drain(s)
            s.close()
            stats.add("noise")
        except OSError:
            time.sleep(0.05)
        time.sleep(0.01)


def text_client(root, stop, stats):
    while not stop.is_set():
        try:
            s = connect(root, 504, False)
            for _ in range(100):
                if stop.is_set():
                    break
                s.sendall(b"M1\n")
                s.recv(64)
                stats.add("text_lines")
                time.sleep(0.01)
            s.close()
        except OSError:
            time.sleep(0.05)


def still_answers():
    try:
        s = socket.create_connection((HOST, 502), timeout=3)
        s.settimeout(3)
        s.sendall(frame(77, 13))
        got = b""
        while len(got) < 9:
            chunk = s.recv(64)
            if not chunk:
                break
            got += chunk
        s.close()
        return len(got) >= 9 and got[:2] == b"\x00\x4d"
    except OSError:
        return False


def main():
    root, seconds = sys.argv[1], float(sys.argv[2])
    stop = threading.Event()
    stats = Stats()
    threads = []
    seed = 1
    for port in (502, 503):
        for unix in (False, True):
            threads.append(threading.Thread(target=command_client, args=(root, port, unix, stop, stats, seed)))
            seed += 1
    for port in (29999, 30000, 30001, 30002, 30003, 30004):
        threads.append(threading.Thread(target=report_client, args=(root, port, False, stop, stats, seed)))
        seed += 1
        if port != 29999:
            threads.append(threading.Thread(target=report_client, args=(root, port, True, stop, stats, seed)))
            seed += 1
    threads.append(threading.Thread(target=silent_client, args=(root, stop, stats)))
    threads.append(threading.Thread(target=noise_client, args=(root, stop, stats, seed)))
    threads.append(threading.Thread(target=text_client, args=(root, stop, stats)))
    for t in threads:
        t.daemon = True
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join(timeout=5)
    ok = still_answers()
    print("soak: %s" % ", ".join("%s=%d" % kv for kv in sorted(stats.counts.items())))
    print("soak: controller %s" % ("still answers" if ok else "DOES NOT ANSWER"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
