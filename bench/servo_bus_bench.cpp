// The motor loop's bus work per cycle, through the controller's own bus master
// against the device simulator's joint bus on a pseudo-terminal (in-process):
// the feedback read of joints 1 .. 6 (six five-register transactions) and the
// target broadcast. Argument: SCHED_FIFO priority of the bus master's receiver
// and the simulator's bus thread (0 normal scheduling; without the right to
// real-time scheduling the priority is ignored). The cycle budget is 4 ms.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "latency_counters.h"
#include "motor/rservo3_cmd.h"
#include "motor/rservo_fun.h"
#include "sim.h"

namespace {

// Runs `cycle` once per iteration against a fresh simulated joint bus and
// reports the latency quantiles of one cycle.
template <typename Cycle>
void on_sim_bus(benchmark::State& state, Cycle cycle)
{
    setenv("KELO_RT_OPTIONAL", "1", 1);
    const int prio = static_cast<int>(state.range(0));
    char tmpl[] = "/tmp/kelo_servo_bench_XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string root = tmpl;
    {
        sim::SimOptions options;
        options.enabled = true;
        sim::Sim s(options);
        std::string err;
        sim::Bus& sim_bus = s.bus(sim::kMotorBus);
        if (sim_bus.open_pty(root + "/dev/ttyAMA1", &err) != 0) {
            state.SkipWithError(err.c_str());
            return;
        }
        sim_bus.start(sim_bus.master(), prio);
        auto bus = std::make_unique<Rservo3Cmd>((root + "/dev/ttyAMA1").c_str(), prio, "motor_485");
        RservoFun::set_motor_bus(bus.get());
        std::vector<double> lat;
        lat.reserve(1 << 16);
        int failures = 0;
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            failures += cycle() != ServoBusResult::kOk;
            lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        RservoFun::set_motor_bus(nullptr);
        bus.reset();
        sim_bus.stop();
        report_latency_us(state, lat);
        state.counters["failed"] = failures;
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

void BM_FeedbackReadSixJoints(benchmark::State& state)
{
    double angles[7] = {}, torques[7] = {}, currents[7] = {};
    int temps[7] = {}, status[7] = {};
    on_sim_bus(state, [&] { return RservoFun::get_curr_feedback(angles, torques, temps, status, currents); });
}
BENCHMARK(BM_FeedbackReadSixJoints)->Arg(0)->Arg(45)->Iterations(5000)->UseRealTime();

void BM_TargetBroadcast(benchmark::State& state)
{
    double targets[7] = {0.5, -0.25, 0.1, 0, 0, 0, 0};
    on_sim_bus(state, [&] {
        targets[0] += 1e-6;
        RservoFun::set_target_angles_bcast(targets);
        return ServoBusResult::kOk;  // a broadcast has no answer
    });
}
BENCHMARK(BM_TargetBroadcast)->Arg(0)->Iterations(20000)->UseRealTime();

}  // namespace
