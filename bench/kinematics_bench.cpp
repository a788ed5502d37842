// Forward kinematics, Jacobian and inverse kinematics of the six- and
// seven-axis classes side by side with KDL's solvers on the same chain (the
// built-in tables of types 6 and 7), the same targets and the same joint limits.
// Inverse kinematics from two seedings: the per-cycle case (the target's joints
// plus up to 0.1 rad of noise per joint, our jump-limited entry) and the query
// case (zero joints, our entry with restarts; KDL once with a single try, as
// it is used on its own, and once with our restart budget). Each
// inverse-kinematics run reports its success rate over the targets it solved
// (the round trip must reproduce the target). KDL's chain has one segment per
// joint (tests/model/dh_kdl_chain.h), its fastest form. The "/iterations:2000" variants run a fixed count for
// instruction counting under callgrind.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "model/dh_tables.h"
#include "ry_config/joint_limits.h"
#include "model/kelo6_kinematics.h"
#include "model/kelo7_kinematics.h"
#include "maths/pose_geometry.h"

#ifdef KELO_HAVE_KDL
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainiksolverpos_nr_jl.hpp>
#include <kdl/chainiksolvervel_pinv.hpp>
#include <kdl/chainjnttojacsolver.hpp>

#include "dh_kdl_chain.h"
#endif

namespace {

constexpr int kTargets = 1000;
constexpr double kPi = 3.141592653589793;

struct Setup {
    int n = 0;
    DhTable dh{};
    JointLimits lim{};
    std::vector<std::vector<double>> joints;  // joints of each target
    std::vector<std::vector<double>> frames;  // flange frame of each target (16)
    std::vector<std::vector<double>> seeds;   // per-cycle seeds
    std::unique_ptr<Kelo6Kinematics> k6;
    std::unique_ptr<Kelo7Kinematics> k7;
#ifdef KELO_HAVE_KDL
    KDL::Chain chain;
#endif

    explicit Setup(int type)
    {
        (void)builtin_dh_table(type, &dh, &n);  // a type with a table
        (void)joint_range_of(type, 8405, lim.lower, lim.upper);  // a known type
        if (n == 6) k6 = std::make_unique<Kelo6Kinematics>(dh, lim.upper, lim.lower);
        if (n == 7) k7 = std::make_unique<Kelo7Kinematics>(dh, lim.upper, lim.lower);
#ifdef KELO_HAVE_KDL
        chain = dh_to_kdl_chain(dh, n);
#endif
        std::mt19937_64 rng(2024 + type);
        std::uniform_real_distribution<double> noise(-0.1, 0.1);
        for (int s = 0; s < kTargets; ++s) {
            JointArray q = {0, 0, 0, 0, 0, 0, 0}, seed = {0, 0, 0, 0, 0, 0, 0};
            for (int i = 0; i < n; ++i) {
                const double lo = std::max(lim.lower[i], -kPi), hi = std::min(lim.upper[i], kPi);
                q[i] = std::uniform_real_distribution<double>(lo, hi)(rng);
                seed[i] = q[i] + noise(rng);
            }
            double T[16];
            fk(q, T);
            joints.emplace_back(q, q + 7);
            seeds.emplace_back(seed, seed + 7);
            frames.emplace_back(T, T + 16);
        }
    }
    void fk(const double* q, double T[16]) const
    {
        if (k7) k7->fk(q, T);
        else k6->fk(q, T);
    }
    bool reproduces(const double* q, const double* target) const
    {
        double T[16], e[6];
        fk(q, T);
        frame_pose_error(T, target, e);
        return pose_error_norm(e) <= (n == 7 ? 2.1e-3 : 1e-5);
    }
};

Setup& setup_of(int type)
{
    static Setup s6(6), s7(7);
    return type == 6 ? s6 : s7;
}

// Success over the targets of the last pass, from the recorded results.
void report_success(benchmark::State& state, const Setup& s, const std::vector<int>& ok_code,
                    const std::vector<std::vector<double>>& result, int64_t iterations)
{
    const int visited = static_cast<int>(std::min<int64_t>(iterations, kTargets));
    int good = 0;
    for (int t = 0; t < visited; ++t)
        if (ok_code[t] && s.reproduces(result[t].data(), s.frames[t].data())) ++good;
    state.counters["success_pct"] = visited ? 100.0 * good / visited : 0.0;
}

void BM_Fk_Ours(benchmark::State& state)
{
    Setup& s = setup_of(static_cast<int>(state.range(0)));
    double T[16];
    int t = 0;
    for (auto _ : state) {
        s.fk(s.joints[t].data(), T);
        benchmark::DoNotOptimize(T);
        t = (t + 1) % kTargets;
    }
}

void BM_Jacobian_Ours(benchmark::State& state)
{
    Setup& s = setup_of(static_cast<int>(state.range(0)));
    double J[42];
    int t = 0;
    for (auto _ : state) {
        if (s.k7) s.k7->jacobian(s.joints[t].data(), J);
        else s.k6->jacobian(s.joints[t].data(), J);
        benchmark::DoNotOptimize(J);
        t = (t + 1) % kTargets;
    }
}

// range(0): robot type; range(1): 0 per-cycle seeding, 1 zero seed.
void BM_Ik_Ours(benchmark::State& state)
{
    Setup& s = setup_of(static_cast<int>(state.range(0)));
    const bool query = state.range(1) == 1;
    std::vector<int> ok(kTargets, 0);
    std::vector<std::vector<double>> result(kTargets, std::vector<double>(7, 0.0));
    const JointArray zero = {0, 0, 0, 0, 0, 0, 0};
    int t = 0;
    for (auto _ : state) {
        const double* target = s.frames[t].data();
        double* q = result[t].data();
        const double* seed = query ? zero : s.seeds[t].data();
        int r;
        if (s.k7)
            r = query ? s.k7->ik_restarts(target, seed, q) : s.k7->ik_jump_limited(target, seed, q, 0.5);
        else
            r = query ? s.k6->ik_restarts(target, seed, q) : s.k6->ik_jump_limited(target, seed, q, 0.5);
        ok[t] = r == 0;
        t = (t + 1) % kTargets;
    }
    report_success(state, s, ok, result, state.iterations());
}

#ifdef KELO_HAVE_KDL
void BM_Fk_Kdl(benchmark::State& state)
{
    Setup& s = setup_of(static_cast<int>(state.range(0)));
    KDL::ChainFkSolverPos_recursive fk(s.chain);
    std::vector<KDL::JntArray> q(kTargets, KDL::JntArray(s.n));
    for (int t = 0; t < kTargets; ++t)
        for (int i = 0; i < s.n; ++i) q[t](i) = s.joints[t][i];
    KDL::Frame f;
    int t = 0;
    for (auto _ : state) {
        fk.JntToCart(q[t], f);
        benchmark::DoNotOptimize(f);
        t = (t + 1) % kTargets;
    }
}

void BM_Jacobian_Kdl(benchmark::State& state)
{
    Setup& s = setup_of(static_cast<int>(state.range(0)));
    KDL::ChainJntToJacSolver jac(s.chain);
    std::vector<KDL::JntArray> q(kTargets, KDL::JntArray(s.n));
    for (int t = 0; t < kTargets; ++t)
        for (int i = 0; i < s.n; ++i) q[t](i) = s.joints[t][i];
    KDL::Jacobian J(s.n);
    int t = 0;
    for (auto _ : state) {
        jac.JntToJac(q[t], J);
        benchmark::DoNotOptimize(J.data);
        t = (t + 1) % kTargets;
    }
}

// KDL's joint-limited Newton-Raphson solver (100 iterations, 1e-6) with its
// pseudo-inverse velocity solver, on the same targets and joint limits.
struct KdlIk {
    KDL::JntArray qmin, qmax;
    KDL::ChainFkSolverPos_recursive fk;
    KDL::ChainIkSolverVel_pinv vel;
    KDL::ChainIkSolverPos_NR_JL ik;
    std::vector<KDL::Frame> targets;
    std::vector<KDL::JntArray> seeds;

    KdlIk(const Setup& s, bool query)
        : qmin(limits(s, true)), qmax(limits(s, false)), fk(s.chain), vel(s.chain),
          ik(s.chain, qmin, qmax, fk, vel, 100, 1e-6), targets(kTargets), seeds(kTargets, KDL::JntArray(s.n))
    {
        for (int t = 0; t < kTargets; ++t) {
            const std::vector<double>& T = s.frames[t];
            targets[t] = KDL::Frame(KDL::Rotation(T[0], T[1], T[2], T[4], T[5], T[6], T[8], T[9], T[10]),
                                    KDL::Vector(T[3], T[7], T[11]));
            for (int i = 0; i < s.n; ++i) seeds[t](i) = query ? 0.0 : s.seeds[t][i];
        }
    }
    static KDL::JntArray limits(const Setup& s, bool lower)
    {
        KDL::JntArray q(s.n);
        for (int i = 0; i < s.n; ++i) q(i) = lower ? s.lim.lower[i] : s.lim.upper[i];
        return q;
    }
};

// range(0): robot type; range(1): 0 per-cycle seeding, 1 zero seed. One try
// from the seed: KDL's own use.
void BM_Ik_Kdl(benchmark::State& state)
{
    Setup& s = setup_of(static_cast<int>(state.range(0)));
    KdlIk k(s, state.range(1) == 1);
    std::vector<int> ok(kTargets, 0);
    std::vector<std::vector<double>> result(kTargets, std::vector<double>(7, 0.0));
    KDL::JntArray out(s.n);
    int t = 0;
    for (auto _ : state) {
        ok[t] = k.ik.CartToJnt(k.seeds[t], k.targets[t], out) >= 0;
        for (int i = 0; i < s.n; ++i) result[t][i] = out(i);
        t = (t + 1) % kTargets;
    }
    report_success(state, s, ok, result, state.iterations());
}

// The query case with our restart budget, so that both sides get the same
// number of tries: after the try from the zero seed, up to as many restarts
// as ik_restarts makes, each seed drawn as ours are (the same generator and
// seed value, uniform in half of every joint's range).
void BM_Ik_KdlRestarts(benchmark::State& state)
{
    Setup& s = setup_of(static_cast<int>(state.range(0)));
    KdlIk k(s, true);
    const int budget = s.k7 ? Kelo7Kinematics::kIkRestartBudget : Kelo6Kinematics::kIkRestartBudget;
    std::vector<int> ok(kTargets, 0);
    std::vector<std::vector<double>> result(kTargets, std::vector<double>(7, 0.0));
    KDL::JntArray out(s.n), restart(s.n);
    int t = 0;
    for (auto _ : state) {
        int r = k.ik.CartToJnt(k.seeds[t], k.targets[t], out);
        KinRng rng{kKinRngSeed};
        for (int tries = 0; r < 0 && tries < budget; ++tries) {
            for (int i = 0; i < s.n; ++i) restart(i) = random_between(&rng, s.lim.lower[i] / 2.0, s.lim.upper[i] / 2.0);
            r = k.ik.CartToJnt(restart, k.targets[t], out);
        }
        ok[t] = r >= 0;
        for (int i = 0; i < s.n; ++i) result[t][i] = out(i);
        t = (t + 1) % kTargets;
    }
    report_success(state, s, ok, result, state.iterations());
}
#endif

}  // namespace

BENCHMARK(BM_Fk_Ours)->Arg(6)->Arg(7);
BENCHMARK(BM_Jacobian_Ours)->Arg(6)->Arg(7);
BENCHMARK(BM_Ik_Ours)->Args({6, 0})->Args({6, 1})->Args({7, 0})->Args({7, 1});
BENCHMARK(BM_Fk_Ours)->Arg(6)->Arg(7)->Iterations(2000);
BENCHMARK(BM_Jacobian_Ours)->Arg(6)->Arg(7)->Iterations(2000);
BENCHMARK(BM_Ik_Ours)->Args({6, 0})->Args({6, 1})->Args({7, 0})->Args({7, 1})->Iterations(2000);
#ifdef KELO_HAVE_KDL
BENCHMARK(BM_Fk_Kdl)->Arg(6)->Arg(7);
BENCHMARK(BM_Jacobian_Kdl)->Arg(6)->Arg(7);
BENCHMARK(BM_Ik_Kdl)->Args({6, 0})->Args({6, 1})->Args({7, 0})->Args({7, 1});
BENCHMARK(BM_Fk_Kdl)->Arg(6)->Arg(7)->Iterations(2000);
BENCHMARK(BM_Jacobian_Kdl)->Arg(6)->Arg(7)->Iterations(2000);
BENCHMARK(BM_Ik_Kdl)->Args({6, 0})->Args({6, 1})->Args({7, 0})->Args({7, 1})->Iterations(2000);
BENCHMARK(BM_Ik_KdlRestarts)->Arg(6)->Arg(7);
BENCHMARK(BM_Ik_KdlRestarts)->Arg(6)->Arg(7)->Iterations(2000);
#endif
