#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, build-fuzz/) and runs each for a
# bounded time on a scratch copy of its seed corpus (fuzz/corpus/<target>/,
# which never grows from a run). Any crash, sanitizer report, leak, hang
# (an input running longer than FUZZ_TIMEOUT s) or memory blow-up fails the
# run; the input that did it is kept in build-fuzz/artifacts/ and named in
# the output, with the end of that target's log.
#
#   FUZZ_SECONDS  run time of each target, s (default 60)
#   FUZZ_JOBS     targets run at once (default 2)
#   FUZZ_TARGETS  the targets to run (default: every fuzz/*_fuzz.cpp)
#   FUZZ_BUILD    build directory (default build-fuzz)
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${FUZZ_JOBS:-2}
BUILD=${FUZZ_BUILD:-build-fuzz}
TIMEOUT=${FUZZ_TIMEOUT:-10}
if [ -z "${FUZZ_TARGETS:-}" ]; then
  FUZZ_TARGETS=$(cd fuzz && ls ./*_fuzz.cpp | sed 's|^\./||; s|_fuzz\.cpp$||' | tr '\n' ' ')
fi

t0=$(date +%s)
cmake -S . -B "$BUILD" -DKELO_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for t in $FUZZ_TARGETS; do targets+=("fuzz_$t"); done
cmake --build "$BUILD" -j "${BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"
t1=$(date +%s)
echo "fuzz: built in $((t1 - t0)) s"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kelo_fuzz_run_XXXXXX")
trap 'rm -rf "$WORK"' EXIT
ART="$ROOT/$BUILD/artifacts"
mkdir -p "$ART"

# One target: its corpus copied, run for SECONDS_EACH; prints one result line.
run_one() {
  local t=$1
  local dir="$WORK/$t" log="$WORK/$t.log"
  mkdir -p "$dir"
  cp -r "$ROOT/fuzz/corpus/$t/." "$dir/" 2>/dev/null || true
  # Stdout carries the controller's own chatter; reports go to stderr (the log).
  set +e
  "$ROOT/$BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout="$TIMEOUT" -rss_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$ART/$t-" "$dir" >/dev/null 2>"$log"
  local rc=$?
  set -e
  local stats
  stats=$(grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" |
          sed 's/^stat:://' | tr '\n' ' ')
  if [ $rc -eq 0 ]; then
    echo "fuzz: $t passed: $stats"
  else
    echo "fuzz: $t FAILED (exit $rc): $stats"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written|.*runtime error)' "$log" | head -20 || true
    echo "---- end of the $t log"
    tail -40 "$log"
    return 1
  fi
}
export -f run_one
export WORK ROOT BUILD ART SECONDS_EACH TIMEOUT

set +e
printf '%s\n' $FUZZ_TARGETS | xargs -P "$JOBS" -I{} bash -c 'run_one {}'
rc=$?
set -e
t2=$(date +%s)
echo "fuzz: ran $(echo $FUZZ_TARGETS | wc -w) targets for ${SECONDS_EACH} s each, $JOBS at a time, in $((t2 - t1)) s"
if [ $rc -ne 0 ]; then
  echo "fuzz: FAILED (inputs kept in $ART)"
  exit 1
fi
echo "fuzz: every target passed"
