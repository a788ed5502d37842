// Lines per second through the G-code parser and word executors, without
// motion: the task queue is emptied after every line (outside the timed
// part), so nothing plans or moves. The program cycles through the lines of
// a typical job: modal words, straight moves, an arc, outputs and a dwell.
// Two runs: the command log off (records dropped), and on, writing the
// rybus topic log under a scratch working directory as the controller does.
// Counters: items_per_second (lines/s), p50_us and p99_us per line.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "debug/log_write_log.h"
#include "gcode/gcode_parser.h"
#include "latency_counters.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "rybus/rybus_proc.h"
#include "records/task_t.h"

namespace {

const char* const kProgram[] = {
    "G21",
    "G90",
    "N10 G1 X250.5 Y-120.25 Z300 F6000 ; approach",
    "G1 X260 Y-110 (next corner) Z295.5",
    "X270.125 Y-100",
    "G2 X290 Y-100 I10 J0 F1200",
    "G3 X270 Y-100 R10",
    "M62 P3",
    "G4 P0.5",
    "M67 E0 Q2.5",
    "G0 X250 Y-120 Z320 A180 B0 C90",
    "M63 P3",
};
constexpr int kLines = sizeof(kProgram) / sizeof(kProgram[0]);

void run_program(benchmark::State& state)
{
    RybusRing cmd_que{5};
    TaskRing task_que{2048, 52};
    Rybus_proc proc{&cmd_que, &task_que};
    rybus_t conn = rybus_make(INTF_SOCKET);
    gcode_parser() = GcodeParser{};
    std::vector<double> lat;
    lat.reserve(1 << 20);
    task_t scratch;
    int i = 0;
    for (auto _ : state) {
        const int64_t t0 = now_ns();
        int r = gcode_text_line(kProgram[i], &conn, &proc);
        const int64_t t1 = now_ns();
        if (r != 0) {
            state.SkipWithError(kProgram[i]);  // every line of the job is carried out
            break;
        }
        if (lat.size() < lat.capacity())
            lat.push_back(static_cast<double>(t1 - t0) / 1000.0);
        while (task_que.pop(&scratch) == 0) {
        }
        i = (i + 1) % kLines;
    }
    state.SetItemsProcessed(state.iterations());
    report_latency_us(state, lat);
}

void BM_GcodeLines(benchmark::State& state) { run_program(state); }

void BM_GcodeLinesWithCommandLog(benchmark::State& state)
{
    static bool ready = [] {
        char tmpl[] = "/tmp/kelo_gcode_bench_XXXXXX";
        return mkdtemp(tmpl) != nullptr && chdir(tmpl) == 0 && setup_loggers() == 0;
    }();
    if (!ready) {
        state.SkipWithError("no scratch directory for the logs");
        return;
    }
    run_program(state);
}

}  // namespace

BENCHMARK(BM_GcodeLines)->MinTime(1.0);
BENCHMARK(BM_GcodeLinesWithCommandLog)->MinTime(1.0);
