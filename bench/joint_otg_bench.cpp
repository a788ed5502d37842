// Cost of one update of the online joint generator (seven joints), as the
// motor loop calls it four times per control cycle in online joint planning:
//  - steady: the input equals the last one computed, so the update only samples;
//  - recalculating: every call brings a new target, so every call computes a
//    trajectory; from random moving states (some beyond the limits) to random
//    targets with velocity and acceleration, and from rest to rest.
// The side-by-side comparison with the published Ruckig generator on the same
// inputs is bench/peer/otg_vs_ruckig.cpp (built only with RUCKIG_DIR; see
// docs/performance.md); this program measures ours alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "online/joint_otg.h"

namespace {

constexpr int kInputs = 256;  // distinct inputs cycled through by the recalculating cases

double uni(std::mt19937_64& g, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(g);
}

otg::Input moving_input(std::mt19937_64& g) {
    otg::Input in{};
    for (int i = 0; i < otg::kDofs; ++i) {
        const double V = uni(g, 0.5, 3.0), A = uni(g, 1.0, 10.0), J = uni(g, 5.0, 100.0);
        in.max_velocity[i] = V;
        in.max_acceleration[i] = A;
        in.max_jerk[i] = J;
        in.current_position[i] = uni(g, -2.0, 2.0);
        in.current_velocity[i] = uni(g, -1.2 * V, 1.2 * V);
        in.current_acceleration[i] = uni(g, -1.2 * A, 1.2 * A);
        in.target_position[i] = uni(g, -2.0, 2.0);
        double vf, af;
        do {
            vf = uni(g, -V, V);
            af = uni(g, -A, A);
        } while (std::fabs(vf - af * std::fabs(af) / (2.0 * J)) > V);
        in.target_velocity[i] = vf;
        in.target_acceleration[i] = af;
    }
    in.synchronization = otg::Synchronization::Time;
    return in;
}

otg::Input rest_input(std::mt19937_64& g) {
    otg::Input in{};
    const double V = uni(g, 0.5, 3.0), A = uni(g, 1.0, 10.0), J = uni(g, 5.0, 100.0);
    for (int i = 0; i < otg::kDofs; ++i) {
        in.max_velocity[i] = V;
        in.max_acceleration[i] = A;
        in.max_jerk[i] = J;
        in.current_position[i] = uni(g, -2.0, 2.0);
        in.target_position[i] = uni(g, -2.0, 2.0);
    }
    in.synchronization = otg::Synchronization::Time;
    return in;
}

template <otg::Input (*Make)(std::mt19937_64&)>
void recalculating(benchmark::State& state) {
    std::mt19937_64 g(42);
    static otg::Input inputs[kInputs];
    for (auto& in : inputs) in = Make(g);
    otg::Generator gen(0.001);
    otg::Output out{};
    int k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(gen.update(inputs[k], out));
        benchmark::DoNotOptimize(out);
        k = (k + 1) % kInputs;
    }
}

template <otg::Input (*Make)(std::mt19937_64&)>
void steady(benchmark::State& state) {
    std::mt19937_64 g(42);
    otg::Input in = Make(g);
    otg::Generator gen(0.0001);  // short cycles: the trajectory lasts for many iterations
    otg::Output out{};
    gen.update(in, out);
    out.pass_to_input(in);
    for (auto _ : state) {
        if (gen.update(in, out) == otg::kFinished) {
            // The next trajectory is computed outside the measurement.
            state.PauseTiming();
            in = Make(g);
            gen.update(in, out);
            state.ResumeTiming();
        }
        out.pass_to_input(in);
        benchmark::DoNotOptimize(out);
    }
}

void BM_OtgSteadyMoving(benchmark::State& s) { steady<moving_input>(s); }
void BM_OtgSteadyRestToRest(benchmark::State& s) { steady<rest_input>(s); }
void BM_OtgRecalcMoving(benchmark::State& s) { recalculating<moving_input>(s); }
void BM_OtgRecalcRestToRest(benchmark::State& s) { recalculating<rest_input>(s); }
BENCHMARK(BM_OtgSteadyMoving);
BENCHMARK(BM_OtgSteadyRestToRest);
BENCHMARK(BM_OtgRecalcMoving);
BENCHMARK(BM_OtgRecalcRestToRest);

}  // namespace
