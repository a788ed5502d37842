// The motor loop itself against the simulated joint bus: its thread at its own
// priority and core, a planned motion flowing through the joint queue (one
// feedback read of the six drives and one target broadcast per cycle), for
// KELO_BENCH_SECONDS seconds (default 10). Counters: wake-up lateness against
// the absolute deadline (p50_us, p99_us, p999_us, max_us), cycles, and overruns
// (cycles whose body ended after the next deadline); free_* are the same
// quantiles over the wake-ups whose previous cycle had ended in time (the pure
// wake-up, as cyclictest sees it), body_* the length of the cycle body.
// Argument: 0 the bus on a pseudo-terminal as in the controller, 1 on a
// socketpair (without the terminal layer). bench/motor_loop_vs_cyclictest.sh
// runs cyclictest with the same interval, priority and core beside it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "latency_counters.h"
#include "motor/motor_proc.h"
#include "motor/motor_seams.h"
#include "motor/rservo3_cmd.h"
#include "motor/rservo_fun.h"
#include "runtime/platform_path.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "rproc_manager.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "sim.h"

namespace {

constexpr int kSimPriority = 40;  // simulator bus thread, below the bus master's receiver (45)
constexpr int kBenchTryTimeoutUs = 50000;  // answer wait per try

struct Probe final : CycleProbe {
    void cycle_done(int64_t late_ns, int64_t end_ns, int64_t deadline_ns) override;
    std::vector<double> late_us;  // reserved before the loop starts; the loop only fills it
    std::vector<double> body_us;  // cycle body durations, the same way
    std::vector<double> free_us;  // lateness of wake-ups whose previous cycle ended in time
    int64_t prev_end_ns = 0;      // end of the previous cycle body
    std::atomic<long> overruns{0};
    std::atomic<bool> on{false};
};

void Probe::cycle_done(int64_t late_ns, int64_t end_ns, int64_t deadline_ns)
{
    Probe* p = this;
    if (!p->on.load(std::memory_order_relaxed))
        return;
    if (p->late_us.size() < p->late_us.capacity()) {
        p->late_us.push_back(late_ns * 1e-3);
        p->body_us.push_back((end_ns - deadline_ns - late_ns) * 1e-3);
        if (p->prev_end_ns <= deadline_ns)
            p->free_us.push_back(late_ns * 1e-3);
    }
    p->prev_end_ns = end_ns;
    if (end_ns > deadline_ns + static_cast<int64_t>(1e9 / FREQUENCY))
        p->overruns.fetch_add(1, std::memory_order_relaxed);
}

int bench_seconds()
{
    const char* v = std::getenv("KELO_BENCH_SECONDS");
    int s = v != nullptr ? std::atoi(v) : 10;
    return s > 0 ? s : 10;
}

void BM_MotorLoopWakeLateness(benchmark::State& state)
{
    setenv("KELO_RT_OPTIONAL", "1", 1);
    char tmpl[] = "/tmp/kelo_motor_bench_XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string root = tmpl;
    const int seconds = bench_seconds();
    // Like cyclictest, keep the cores out of deep idle states while measuring
    // (the request lasts while the descriptor is open).
    const int dma_fd = open(platform_path("/dev/cpu_dma_latency").c_str(), O_WRONLY | O_CLOEXEC);
    if (dma_fd >= 0) {
        const int32_t zero = 0;
        if (write(dma_fd, &zero, sizeof(zero)) != sizeof(zero))
            state.counters["dma_latency_failed"] = 1;
    }
    for (auto _ : state) {
        sim::SimOptions options;
        options.enabled = true;
        sim::Sim s(options);
        std::string err;
        sim::Bus& sim_bus = s.bus(sim::kMotorBus);
        std::unique_ptr<Rservo3Cmd> bus;
        if (state.range(0) == 0) {
            if (sim_bus.open_pty(root + "/dev/ttyAMA1", &err) != 0) {
                state.SkipWithError(err.c_str());
                break;
            }
            sim_bus.start(sim_bus.master(), kSimPriority);
            bus = std::make_unique<Rservo3Cmd>((root + "/dev/ttyAMA1").c_str(), kMotorBusPriority, "motor_485");
        } else {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
                state.SkipWithError("socketpair failed");
                break;
            }
            sim_bus.start(sv[1], kSimPriority);
            bus = std::make_unique<Rservo3Cmd>(sv[0], kMotorBusPriority, "motor_485");
        }
        // A late answer on this virtual machine must not end the run with a
        // joint error (the loop would stop reading and moving).
        bus->set_try_timeout_us(kBenchTryTimeoutUs);
        RservoFun::set_motor_bus(bus.get());
        RservoFun::reset_error_window();

        const double zeros[7] = {};
        state_init(zeros, 0x7F, 0x7F);
        set_err(0);
        set_runing(RUN_READY);
        StepRing que(kMotorQueLimit, 0);
        Probe probe;
        probe.late_us.reserve(static_cast<size_t>(seconds) * 260 + 100);
        probe.body_us.reserve(probe.late_us.capacity());
        probe.free_us.reserve(probe.late_us.capacity());
        SeamBinding<CycleProbe> probe_bound(&probe);  // before the loop's thread starts
        auto loop = std::make_unique<MotorProc>(&que, zeros);
        sleep_us(200 * 1000);  // start-up traffic done
        probe.on = true;

        // A slow swing of joint 1 fed as the step process does: a few records ahead.
        std::atomic<bool> feeding{true};
        std::thread feeder([&] {
            long n = 0;
            step_t r{};
            r.task_slot = 60001;  // a motion without a queued task: no task record to read back
            while (feeding.load()) {
                while (que.size() < 8) {
                    r.angle[0] = 0.3 * std::sin(2 * M_PI * 0.2 * (n++) / 250.0);
                    que.push(&r);
                }
                sleep_us(2000);
            }
        });
        sleep_us(static_cast<int64_t>(seconds) * 1000000);
        probe.on = false;
        feeding = false;
        feeder.join();
        loop.reset();
        RservoFun::set_motor_bus(nullptr);
        bus.reset();
        sim_bus.stop();

        state.counters["cycles"] = static_cast<double>(probe.late_us.size());
        state.counters["overruns"] = static_cast<double>(probe.overruns.load());
        state.counters["errors"] = get_err();
        auto quantile = [](std::vector<double>& v, double q) {
            std::sort(v.begin(), v.end());
            return v.empty() ? 0.0 : v[static_cast<size_t>(q * (v.size() - 1))];
        };
        state.counters["body_p50_us"] = quantile(probe.body_us, 0.5);
        state.counters["body_p99_us"] = quantile(probe.body_us, 0.99);
        state.counters["free_n"] = static_cast<double>(probe.free_us.size());
        state.counters["free_p50_us"] = quantile(probe.free_us, 0.5);
        state.counters["free_p99_us"] = quantile(probe.free_us, 0.99);
        state.counters["free_p999_us"] = quantile(probe.free_us, 0.999);
        state.counters["free_max_us"] = quantile(probe.free_us, 1.0);
        report_latency_us(state, probe.late_us);
    }
    if (dma_fd >= 0)
        close(dma_fd);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_MotorLoopWakeLateness)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
