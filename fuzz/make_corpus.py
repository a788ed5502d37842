#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are small, valid inputs of each surface (one per command code,
register function, G-code word, bus request, file kind), so the fuzzer starts
from inside every parser instead of having to find its way in. Run it again
after a command code or file format is added; files the fuzzer found (crash
inputs kept as regressions, named crash-*) are left alone.
"""
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "..", "src")
OUT = os.path.join(HERE, "corpus")


def put(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def crc16_modbus(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def f32s(*vals):
    return b"".join(struct.pack("<f", v) for v in vals)


# ---- command frames: one frame per code at each length the table accepts ----
def command_lengths():
    text = open(os.path.join(SRC, "rybus", "rybus_len.cpp")).read()
    rules = {}
    for lo, hi, lens in re.findall(r"\{(\d+), (\d+), \{\{([^}]*)\}\}\}", text):
        values = [1 if v.strip() == "kAnyLength" else int(v) for v in lens.split(",")]
        for code in range(int(lo), int(hi) + 1):
            rules[code] = values
    return rules


def frame(code, data, tid=1, prot=2):
    return struct.pack(">HHHB", tid, prot, len(data) + 1, code) + data


def command_frames():
    pattern = f32s(0.1, 0.2, 0.3, -0.1, 0.05, 0.0, 0.0, 100.0, 200.0, 1.0) * 12
    for code, lens in sorted(command_lengths().items()):
        for n in lens:
            put("command_frames", "code%03d_len%03d" % (code, n), frame(code, pattern[: n - 1]))
    # A stream of several frames, one of them Modbus TCP, one cut short.
    modbus = struct.pack(">HHHBBHH", 9, 0, 6, 1, 3, 0, 4)
    put("command_frames", "stream_mixed", frame(13, b"") + modbus + frame(42, b"\x01") + frame(11, b"\x01\x00")[:8])


# ---- Modbus TCP and RTU: one request per function code ----
def modbus_pdus():
    return {
        "fc01": struct.pack(">BHH", 1, 0, 16),
        "fc02": struct.pack(">BHH", 2, 0, 16),
        "fc03": struct.pack(">BHH", 3, 0, 10),
        "fc04": struct.pack(">BHH", 4, 0, 10),
        "fc05": struct.pack(">BHH", 5, 3, 0xFF00),
        "fc06": struct.pack(">BHH", 6, 20, 7),
        "fc15": struct.pack(">BHHBB", 15, 0, 8, 1, 0x55),
        "fc16": struct.pack(">BHHBHH", 16, 20, 2, 4, 1, 2),
        "fc16_task": struct.pack(">BHHBHH", 16, 47, 2, 4, 1, 2),
        "fc17": struct.pack(">B", 17),
        "fc22": struct.pack(">BHHH", 22, 20, 0xFF00, 0x0012),
        "fc23": struct.pack(">BHHHHBH", 23, 0, 4, 20, 1, 2, 9),
        "fc43": struct.pack(">BBBB", 43, 14, 1, 0),
    }


def modbus():
    for name, pdu in modbus_pdus().items():
        put("modbus_tcp", name, struct.pack(">HHHB", 1, 0, len(pdu) + 1, 1) + pdu)
        body = bytes([1]) + pdu
        put("modbus_rtu", name, bytes([len(body)]) + body)
    put("modbus_rtu", "broadcast_fc06", bytes([6, 0]) + struct.pack(">BHH", 6, 20, 7))


# ---- G-code: one line per executor word ----
GCODE = [
    "G0 X300 Y0 Z400 A180 B0 C0",
    "G1 X300 Y50 Z400 A180 B0 C0 F100",
    "G91\nG1 X10 Y0 Z0\nG90",
    "G2 X300 Y100 Z400 I0 J50 K0 F50",
    "G3 X300 Y100 Z400 R50",
    "G4 P0.1",
    "G17\nG18\nG19\nG2 X0 Y0 Z0 I1 J1 K1",
    "G20\nG1 X1 Y1 Z1\nG21",
    "G90.1\nG91.1",
    "G101 X0 Y0 Z0 A0 B0 C0",
    "G103 X0.1 Y0.2 Z0.3 A0 B0 C0",
    "G104 X1 Y1 Z1 A1 B1 C1",
    "G105 P1",
    "G121 X0 Y0 Z0",
    "G123 X0 Y0 Z0",
    "G22 X0 Y0",
    "G11 P1\nG12 P1",
    "M2\nM30",
    "M62 P1\nM63 P1",
    "M64 P0 Q1\nM65 P0 Q0",
    "M67 E0 Q5\nM68 E1 Q2.5",
    "M100 P1\nM101\nM102 P0",
    "M103 P1 Q1\nM104 P1",
    "M115 P1 Q0\nM116 P9 Q1",
    "H1\nH11\nH12 P1\nH19\nH16 P1\nH17",
    "(comment) G1 X1 Y2 Z3 ; tail",
    "%\nG1 X1 M2",
]


def gcode():
    for i, text in enumerate(GCODE):
        put("gcode", "line%02d" % i, text + "\n")


# ---- servo bus: a request and its answer as the drive sends it ----
def bus_frame(id_, fc, reg, data):
    body = bytes([0xAA, id_, fc]) + struct.pack(">H", reg) + data
    crc = crc16_modbus(body)
    return body + bytes([crc & 0xFF, crc >> 8])


def servo_bus():
    def piece(kind, id_, reg, value, answer):
        return bytes([kind, id_]) + struct.pack(">Hh", reg, value) + bytes([len(answer)]) + answer

    put("servo_bus", "read16", piece(0, 1, 0x0A01, 0, bus_frame(1, 0x41, 0x0A01, struct.pack(">h", 123))))
    put("servo_bus", "read32", piece(1, 2, 0x0A02, 0, bus_frame(2, 0x42, 0x0A02, struct.pack(">i", -5))))
    put("servo_bus", "read32_errval", piece(2, 3, 0x0B00, 0, bus_frame(3, 0xC3, 0x0B00, struct.pack(">i", 7))))
    put("servo_bus", "read16s", piece(3, 1, 0x0C00, 3, bus_frame(1, 0x44, 0x0C00, bytes([3]) + b"\x00\x01\x00\x02\x00\x03")))
    put("servo_bus", "write16", piece(4, 1, 0x0100, 1, bus_frame(1, 0x64, 0x0100, b"")))
    put("servo_bus", "write32", piece(5, 1, 0x0102, 9, bus_frame(1, 0x65, 0x0102, b"")))
    put("servo_bus", "error_answer", piece(0, 4, 0x0A01, 0, bus_frame(4, 0xC1, 0x0A01, b"\x05")))
    put("servo_bus", "wrong_register", piece(0, 1, 0x0A01, 0, bus_frame(1, 0x41, 0x0A05, b"\x00\x01")))
    pt = bytes([0xAA, 9, 0x30, 3, 1, 3, 2]) + b"\x00\x10"
    crc = crc16_modbus(pt)
    put("servo_bus", "pass_through", bytes([6 + 9 * 3, 9]) + b"\x00\x00\x00\x00" + b"\x01\x03\x00" +
        bytes([len(pt) + 2]) + pt + bytes([crc & 0xFF, crc >> 8]))
    put("servo_bus", "two_requests", piece(0, 1, 0x0A01, 0, bus_frame(1, 0x41, 0x0A01, b"\x00\x02")) +
        piece(4, 2, 0x0100, 1, bus_frame(2, 0x64, 0x0100, b"")))


# ---- ini / configuration ----
def ini_config():
    put("ini_config", "basic", "[ROBOT]\nrobot_type=6\ncontrol_period=0.004\n\n[MOTION]\ntrs_acc_max=1000.000000\n")
    put("ini_config", "comments", "; comment\n# other\n[A]\n key = value with spaces \n[B]\nx=1\n")
    put("ini_config", "malformed", "[A\nnot a pair\n=\n[B]]\nk==v\n")
    put("ini_config", "crlf", "[A]\r\nk=1\r\n")


# ---- model YAML files: first byte picks DH (0), POE (1), friction (2) ----
def model_yaml():
    dh = "AXIS: 6\nTYPE: 6\n"
    for i in range(1, 8):
        dh += "AXIS_%d:\n  theta: 0.0\n  d: %d.0\n  alpha: 1.5707963\n  a: 0.0\n" % (i, 100 * i)
    put("model_yaml", "dh", b"\x00" + dh.encode())
    poe = ""
    axes = [(0, 0, 1), (0, 1, 0), (0, 1, 0), (0, 0, 1), (0, 1, 0), (0, 0, 1), (0, 0, 1)]
    for i, (x, y, z) in enumerate(axes, 1):
        poe += "JOINT_TWIST%d: [%d, %d, %d, 0.0, 0.0, 0.0]\n" % (i, x, y, z)
    poe += "HOME_TF:\n  - [1, 0, 0, 0.2]\n  - [0, 1, 0, 0.0]\n  - [0, 0, 1, 0.6]\n  - [0, 0, 0, 1]\n"
    put("model_yaml", "poe", b"\x01" + poe.encode())
    fr = ""
    for n in range(1, 8):
        fr += ("KELO_AXIS%d:\n  coulomb_p: 1.1\n  coulomb_n: 1.2\n  damping_p: 0.3\n  damping_n: 0.4\n"
               "  static: 2.5\n  restrained_ratio: 0.8\n" % n)
    put("model_yaml", "friction6", b"\x02" + fr.encode())
    put("model_yaml", "friction7", b"\x08" + fr.encode())
    put("model_yaml", "flow", b"\x02{KELO_AXIS1: {coulomb_p: 1, coulomb_n: 1}, KELO_AXIS2: [1, 2]}\n")


# ---- trajectory files ----
def traj_file():
    lines = ["# frequency=250.000000"]
    for i in range(8):
        lines.append(",".join("%.6f" % (0.01 * i * (j + 1)) for j in range(7)) + ",")
    put("traj_file", "recording", "\n".join(lines) + "\n")
    put("traj_file", "freq100", "# frequency=100, other = 2\n0,0,0,0,0,0,0\n0.1,0.1,0.1,0.1,0.1,0.1,0.1\n")
    put("traj_file", "bad_values", "# frequency=1000\n1,2,3\nnan,0,0,0,0,0,0\n\n  \n")


def main():
    command_frames()
    modbus()
    gcode()
    servo_bus()
    ini_config()
    model_yaml()
    traj_file()
    return 0


if __name__ == "__main__":
    sys.exit(main())
