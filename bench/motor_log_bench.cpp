// The motor cycle with one logged event per cycle, beside the same cycle
// without logging, in one run. The loop runs on its own thread at its own
// priority and core in simulation (no drives: the cycle body is the loop's
// own work), for KELO_BENCH_SECONDS seconds per row (default 5). A hook the
// cycle calls once (the trajectory recorder's) logs one line through
// log_printf, as a fault report does: to standard output and the system log.
// Rows (argument):
//   0  no logging;
//   1  one line per cycle through the real-time log ring (the logger thread runs);
//   2  one line per cycle written directly by the loop (the ring not running:
//      stdio and the file appender on the loop's thread, as before the ring).
// Counters: body_p50_us, body_p99_us, body_max_us (length of the cycle body),
// p50_us/p99_us/p999_us/max_us (wake-up lateness) and cycles. Standard output
// goes to a file in a scratch directory while a row runs, the log files under
// it, so every row writes to the same kind of sink.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "debug/log_ring.h"
#include "debug/log_write_buf.h"
#include "debug/log_write_log.h"
#include "latency_counters.h"
#include "motor/cycle_parts.h"
#include "motor/motor_proc.h"
#include "motor/motor_seams.h"
#include "rproc_manager.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "seam/seam.h"
#include "ry_state/ry_state.h"

namespace {

// Checks that let every target through, and no force/torque sensor: the
// benchmark times the loop's cycle with its target broadcast, not the checks
// (the checks' own interface refuses every target).
struct PassingChecks final : SafetyChecks {
    SafetyResult check(MotorCycle&, uint32_t, const double[7], const double[7], int, int64_t) override
    {
        return SafetyResult::kPass;
    }
};
PassingChecks checks;
ForceTorqueCycle no_ft;

struct Probe final : CycleProbe {
    std::vector<double> late_us;  // reserved before the loop starts; the loop only fills it
    std::vector<double> body_us;  // cycle body durations, the same way
    std::atomic<bool> on{false};
    void cycle_done(int64_t late_ns, int64_t end_ns, int64_t deadline_ns) override
    {
        if (!on.load(std::memory_order_relaxed) || late_us.size() >= late_us.capacity())
            return;
        late_us.push_back(late_ns * 1e-3);
        body_us.push_back((end_ns - deadline_ns - late_ns) * 1e-3);
    }
};

std::atomic<int> g_event{0};

// The trajectory recorder's hook, called once per cycle: logs one line, or not.
struct EventRecorder final : TrajRecording {
    bool log = false;  // one line per cycle
    int record_point(const double*) override
    {
        if (log)
            log_printf("src/motor/motor_proc  Error: bench event %d\n", g_event.fetch_add(1));
        return 0;
    }
};

int bench_seconds()
{
    const char* v = std::getenv("KELO_BENCH_SECONDS");
    int s = v != nullptr ? std::atoi(v) : 5;
    return s > 0 ? s : 5;
}

void BM_MotorCycleLogging(benchmark::State& state)
{
    setenv("KELO_RT_OPTIONAL", "1", 1);
    char tmpl[] = "/tmp/kelo_log_bench_XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string dir = tmpl;
    char old_cwd[4096];
    if (getcwd(old_cwd, sizeof old_cwd) == nullptr || chdir(dir.c_str()) != 0) {
        state.SkipWithError("chdir failed");
        return;
    }
    setup_loggers();
    const int mode = static_cast<int>(state.range(0));
    const int seconds = bench_seconds();
    for (auto _ : state) {
        fflush(stdout);
        const int saved_out = dup(1);
        const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(out, 1);
        close(out);
        if (mode == 1)
            log_drain_start(&create_joinable_thread);

        const double zeros[7] = {};
        state_init(zeros, 0x7F, 0x7F);
        set_simulation(1);
        set_err(0);
        set_runing(RUN_READY);
        EventRecorder recorder;
        recorder.log = mode != 0;
        SeamBinding<TrajRecording> recorder_bound(&recorder);
        StepRing que(kMotorQueLimit, 0);
        Probe probe;
        probe.late_us.reserve(static_cast<size_t>(seconds) * 260 + 100);
        probe.body_us.reserve(probe.late_us.capacity());
        auto loop = std::make_unique<MotorProc>(&que, zeros, checks, no_ft, nullptr, &probe);
        sleep_us(200 * 1000);
        probe.on = true;
        sleep_us(static_cast<int64_t>(seconds) * 1000 * 1000);
        probe.on = false;
        loop.reset();
        log_drain_stop();
        fflush(stdout);
        dup2(saved_out, 1);
        close(saved_out);

        state.counters["cycles"] = static_cast<double>(probe.body_us.size());
        state.counters["dropped"] = static_cast<double>(log_ring_dropped_total());
        report_latency_us(state, probe.late_us);
        std::vector<double>& body = probe.body_us;
        if (!body.empty()) {
            std::sort(body.begin(), body.end());
            auto at = [&](double q) { return body[static_cast<size_t>(q * (body.size() - 1))]; };
            state.counters["body_p50_us"] = at(0.5);
            state.counters["body_p99_us"] = at(0.99);
            state.counters["body_max_us"] = body.back();
        }
    }
    if (chdir(old_cwd) != 0)
        state.SkipWithError("chdir back failed");
    const std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

}  // namespace

BENCHMARK(BM_MotorCycleLogging)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
