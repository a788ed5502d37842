#!/usr/bin/env bash
# Wake-up lateness of the motor loop beside cyclictest's, one after the other in
# the same run: the same 4000 us interval, SCHED_FIFO priority 35 and core 1.
# Prints both sets of figures (p50, p99, p99.9, max in us; overruns of the loop)
# and the loop's p99 and p99.9 as ratios of cyclictest's, over all cycles and
# over the wake-ups whose previous cycle had ended in time. The loop runs twice:
# its bus on a pseudo-terminal, and on a socket as the controller reaches the
# device simulator (the terminal layer hands data over in a kernel worker at
# normal priority, which a loaded machine delays by milliseconds).
#
# usage: bench/motor_loop_vs_cyclictest.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
BUILD=${1:-build}
SECONDS_EACH=${2:-30}
BENCH="$BUILD/bench/motor_loop_bench"
INTERVAL_US=4000
PRIORITY=35
CORE=1
if [ ! -x "$BENCH" ]; then
  echo "$BENCH is not built (make build)." >&2
  exit 1
fi
if ! command -v cyclictest >/dev/null; then
  echo "cyclictest missing: scripts/install-deps.sh installs rt-tests." >&2
  exit 1
fi
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

echo "motor loop: ${SECONDS_EACH} s, interval ${INTERVAL_US} us, priority ${PRIORITY}, core ${CORE}"
KELO_BENCH_SECONDS="$SECONDS_EACH" "$BENCH" --benchmark_filter='WakeLateness' --benchmark_out="$OUT/loop.json" --benchmark_out_format=json >"$OUT/loop.out" 2>&1

echo "cyclictest: the same"
# -h: histogram up to 100 ms in 1 us bins, for the quantiles; -m locks memory like the loop.
cyclictest -m -q -t 1 -a "$CORE" -p "$PRIORITY" -i "$INTERVAL_US" -D "${SECONDS_EACH}s" -h 100000 \
  >"$OUT/cyclictest.txt"

python3 - "$OUT/loop.json" "$OUT/cyclictest.txt" <<'EOF'
import json, sys
# The loop with its bus on a pseudo-terminal (/0/) and on a socket (/1/).
runs = json.load(open(sys.argv[1]))["benchmarks"]
loops = [("pty", [b for b in runs if "/0/" in b["name"]][0]), ("socket", [b for b in runs if "/1/" in b["name"]][0])]
hist = {}
maxv = None
overflows = 0
for line in open(sys.argv[2]):
    line = line.strip()
    if line.startswith("# Max Latencys:") or line.startswith("# Max Latencies:"):
        maxv = float(line.split(":")[1].split()[0])
    elif line.startswith("# Histogram Overflows:"):
        overflows = int(line.split(":")[1].split()[0])
    elif line and not line.startswith("#"):
        us, n = line.split()[:2]
        hist[int(us)] = hist.get(int(us), 0) + int(n)
total = sum(hist.values()) + overflows
def q(p):
    target = p * (total - 1)
    seen = 0
    for us in sorted(hist):
        seen += hist[us]
        if seen > target:
            return float(us)
    return maxv
ct = {"p50": q(0.5), "p99": q(0.99), "p999": q(0.999), "max": maxv}
print("%-14s %10s %10s %10s %10s %10s %9s" % ("", "p50 us", "p99 us", "p99.9 us", "max us", "cycles", "overruns"))
figures = []
for bus, loop in loops:
    lp = {"p50": loop["p50_us"], "p99": loop["p99_us"], "p999": loop["p999_us"], "max": loop["max_us"]}
    fp = {"p50": loop["free_p50_us"], "p99": loop["free_p99_us"], "p999": loop["free_p999_us"],
          "max": loop["free_max_us"]}
    figures.append((bus, loop, lp, fp))
    print("%-14s %10.1f %10.1f %10.1f %10.1f %10d %9d" % ("loop, " + bus, lp["p50"], lp["p99"], lp["p999"], lp["max"],
                                                         loop["cycles"], loop["overruns"]))
    print("%-14s %10.1f %10.1f %10.1f %10.1f %10d %9s" % ("  in time", fp["p50"], fp["p99"], fp["p999"], fp["max"],
                                                         loop["free_n"], "-"))
print("%-14s %10.1f %10.1f %10.1f %10.1f %10d %9s" % ("cyclictest", ct["p50"], ct["p99"], ct["p999"], ct["max"],
                                                     total, "-"))
print("(in time: wake-ups whose previous cycle body ended before their deadline)")
for bus, loop, lp, fp in figures:
    print("bus on a %s: cycle body p50 %.1f us, p99 %.1f us; controller error at the end: %d" %
          (bus, loop["body_p50_us"], loop["body_p99_us"], loop["errors"]))
    for k in ("p99", "p999"):
        r = lp[k] / ct[k] if ct[k] else float("inf")
        f = fp[k] / ct[k] if ct[k] else float("inf")
        print("  ratio %-5s loop / cyclictest = %.2f   (in time: %.2f)" % (k, r, f))
EOF
