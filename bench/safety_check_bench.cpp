// The motor loop's whole safety check of one cycle (self-collision on every
// third call, credit detector, force/torque check, joint limits, joint speed,
// fence) on a six-axis arm moving along a smooth joint path, with the robot
// model and our self-collision library loaded as in the controller. Counters:
// p50_us and p99_us of one call, and the share of the 4 ms cycle they take
// (p50_share, p99_share, in percent). Argument: the check bit of the targets
// (1 with self-collision and joint limits, 0 without).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model/robotics.h"
#include "motor/safety_check.h"
#include "runtime/rt_helpers.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"

namespace {

constexpr double kCycleUs = 4000.0;  // the motor loop's period at 250 Hz
constexpr const char* kArm = "dynconfig_KI840521010A01.yaml";  // type 6, 8405, HD 3

// A scratch working directory and platform root with the arm's identity file and
// our self-collision library, and the model built from them (once per process).
void build_model_once()
{
    static bool built = false;
    if (built)
        return;
    built = true;
    char tmpl[] = "/tmp/kelo_safety_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return;
    const std::string dir = tmpl, root = dir + "/root";
    std::filesystem::current_path(dir);
    setenv("KELO_PLATFORM_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/home/hv/Kelo");
    std::filesystem::create_directories(root + "/usr/local/lib64");
    std::filesystem::copy_file(KELO_BINARY_DIR "/standins/collision/libkelo_collision.so",
                               root + "/usr/local/lib64/libkelo_collision.so");
    std::ofstream(dir + "/ry_config.ini").close();
    std::ofstream f(root + "/home/hv/Kelo/" + kArm);
    for (int n = 1; n <= 7; ++n)
        f << "KELO_AXIS" << n << ":\n  coulomb_p: 2.0\n  coulomb_n: 2.0\n  damping_p: 1.0\n  damping_n: 1.0\n"
          << "  static: 0.0\n  restrained_ratio: 1.0\n";
    f.close();
    const double zero[7] = {};
    state_init(zero, 0x7F, 0x7F);
    Rconfig::init(0);
    Robotics::init(false);
    set_err(0);
    set_fun_flag(RYFUN_ALIMIT, 1);
    FREQUENCY = 250.0;
    control_period = 0.004;
}

void BM_SafetyCheckPerCycle(benchmark::State& state)
{
    build_model_once();
    const uint32_t flag = static_cast<uint32_t>(state.range(0));
    MotorSafety safety;
    // One cycle of a joint path: targets, the sensed state and model torques of a moving arm.
    double target[7] = {}, cmd[7] = {}, dq[7] = {}, ddq[7] = {}, tau[7] = {}, tau_m[7] = {}, tau_rb[7] = {};
    int32_t temps[7] = {30, 30, 30, 30, 30, 30, 30};
    double frame[16], tcp[6] = {300, 0, 400, 0, 0, 0}, ft[6] = {};
    SafetyInputs in{};
    in.target = target, in.cmd = cmd, in.q_filter = cmd, in.dq_filter = dq, in.ddq_filter = ddq;
    in.tau_filter = tau, in.ctau_fri = tau_m, in.ctau_fri_buffered = tau_m, in.temps = temps;
    in.fdb_frame = frame, in.tcp_pose = tcp, in.ft_raw = ft, in.ft_data = ft, in.ft_unfiltered = ft;
    in.flag = flag;
    in.mode = MODE_POSITION;
    const double home[6] = {0.0, 0.3, -1.2, 0.0, 1.0, 0.0};
    std::vector<double> us;
    us.reserve(1 << 20);
    int64_t deadline = now_ns();
    long n = 0;
    for (auto _ : state) {
        // Each joint swings 0.5 rad at 0.5 Hz.
        const double t = n * 0.004;
        std::memcpy(cmd, target, sizeof cmd);
        for (int k = 0; k < 6; ++k) {
            target[k] = home[k] + 0.5 * std::sin(M_PI * t + k);
            dq[k] = 0.5 * M_PI * std::cos(M_PI * t + k);
            ddq[k] = -0.5 * M_PI * M_PI * std::sin(M_PI * t + k);
        }
        if (n == 0)
            std::memcpy(cmd, target, sizeof cmd);
        (void)Robotics::get_model_torques(cmd, dq, ddq, tau_rb, tau_m, temps);  // the model is built above
        std::memcpy(tau, tau_m, sizeof tau);
        Robotics::forward_kinematics(cmd, frame);
        deadline += 4000000;
        in.deadline_ns = deadline;
        const int64_t t0 = now_ns();
        const SafetyResult r = safety.safety_check(in);
        const int64_t t1 = now_ns();
        benchmark::DoNotOptimize(r);
        if (r != SafetyResult::kPass) {
            state.SkipWithError("a check failed on the healthy path");
            break;
        }
        if (us.size() < us.capacity())
            us.push_back((t1 - t0) * 1e-3);
        ++n;
    }
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    const double p50 = us[us.size() / 2], p99 = us[us.size() * 99 / 100];
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["p50_share"] = 100.0 * p50 / kCycleUs;
    state.counters["p99_share"] = 100.0 * p99 / kCycleUs;
}
BENCHMARK(BM_SafetyCheckPerCycle)->Arg(1)->Arg(0)->Iterations(30000)->Unit(benchmark::kMicrosecond);

}  // namespace
