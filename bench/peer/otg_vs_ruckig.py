#!/usr/bin/env python3
"""Runs the side-by-side generator benchmark (otg_vs_ruckig) in several
processes and under callgrind, and prints one table row per input kind.

    bench/peer/otg_vs_ruckig.py BUILD/bench/otg_vs_ruckig [--processes 3]
        [--inputs 10000] [--rounds 15] [--callgrind-inputs 500]

Times: each process alternates the two sides over the same inputs for a number
of rounds and reports, per side, the minimum and the median time per call; the
table gives the median over the processes of those figures and of their
ratios. Instructions: valgrind --tool=callgrind over the same first inputs of
each row, instrumentation on only around the calls, divided by their number.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

ROW = re.compile(
    r"row (\S+)\s+ours_ns min\s+(\S+) med\s+(\S+)\s+ruckig_ns min\s+(\S+) med\s+(\S+)\s+"
    r"ratio min\s+(\S+) med\s+(\S+)\s+ok (\d+)/(\d+) vs (\d+)/(\d+)\s+longer (\d+) \(max (\S+)x\) shorter (\d+) \(min (\S+)x\)")


def timing(binary, processes, inputs, rounds):
    runs = []
    for p in range(processes):
        out = subprocess.run([binary, "--inputs", str(inputs), "--rounds", str(rounds)],
                             check=True, capture_output=True, text=True).stdout
        sys.stderr.write(out)
        runs.append({m.group(1): m.groups()[1:] for m in map(ROW.match, out.splitlines()) if m})
    return runs


def instructions(binary, row, side, n):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cg.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--instr-atstart=no", "--callgrind-out-file=" + out,
                        binary, "--callgrind", side, "--row", row, "--inputs", str(n)],
                       check=True, capture_output=True, text=True)
        with open(out) as f:
            for line in f:
                if line.startswith("totals:"):
                    return int(line.split()[1]) / n
    raise RuntimeError("no instruction count for " + row + " " + side)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--processes", type=int, default=3)
    ap.add_argument("--inputs", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--callgrind-inputs", type=int, default=500)
    a = ap.parse_args()
    runs = timing(a.binary, a.processes, a.inputs, a.rounds)
    print("| row | ours ns/call (min / median) | Ruckig ns/call (min / median) | time ratio (min / median) "
          "| ours instr/call | Ruckig instr/call | instr ratio | success ours / Ruckig | durations |")
    print("|---|---|---|---|---|---|---|---|---|")
    for row in runs[0]:
        med = lambda k: statistics.median(float(r[row][k]) for r in runs)
        io = instructions(a.binary, row, "ours", a.callgrind_inputs)
        ir = instructions(a.binary, row, "ruckig", a.callgrind_inputs)
        r0 = runs[0][row]
        longer = max(int(r[row][10]) for r in runs)
        worst = max(float(r[row][11]) for r in runs)
        shorter = int(r0[12])
        least = min(float(r[row][13]) for r in runs)
        dur = "equal" if longer == 0 and shorter == 0 else \
            f"{longer} longer (max {worst:.4f}x), {shorter} shorter (min {least:.4f}x)"
        print(f"| {row} | {med(0):.0f} / {med(1):.0f} | {med(2):.0f} / {med(3):.0f} | {med(4):.2f} / {med(5):.2f} "
              f"| {io:.0f} | {ir:.0f} | {io / ir:.2f} | {r0[6]}/{r0[7]} / {r0[8]}/{r0[9]} | {dur} |")


if __name__ == "__main__":
    main()
