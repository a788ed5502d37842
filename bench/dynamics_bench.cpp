// Dynamics per motor cycle: our Newton-Euler model beside an independent
// rigid-body library on the same chain and inputs, the collision-credit
// detector and the wrench estimate. Each benchmark reports the heap
// allocations per cycle after warm-up (counter "allocs_per_cycle").
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "model/dyn_chain_fixture.h"
#include "model/collision_credits.h"
#include "model/dynamic_model.h"
#include "model/tcp_wrench.h"

#ifdef KELO_HAVE_KDL
#include <kdl/chainidsolver_recursive_newton_euler.hpp>
#endif

namespace {
std::atomic<long> g_allocs{0};
}  // namespace

// Counting replacements of the global allocation functions; the compiler
// cannot see that they pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const double kKt[6] = {0.0612, 0.0612, 0.0678165, 0.67, 0.67, 0.67};

struct Inputs {
    double q[7] = {0.3, -0.5, 1.1, 0.4, 0.9, -0.2, 0};
    double dq[7] = {0.5, -0.4, 0.3, 0.8, -0.6, 1.0, 0};
    double ddq[7] = {1.0, -2.0, 0.5, 3.0, -1.0, 2.0, 0};
    int temps[7] = {40, 41, 42, 43, 44, 45, 0};
};

// Runs body over the benchmark loop after a warm-up and reports allocations.
template <class Body>
void run_counted(benchmark::State& state, Body&& body)
{
    for (int i = 0; i < 100; ++i) body();
    const long before = g_allocs.load();
    long cycles = 0;
    for (auto _ : state) {
        body();
        ++cycles;
    }
    state.counters["allocs_per_cycle"] =
        cycles ? static_cast<double>(g_allocs.load() - before) / static_cast<double>(cycles) : 0.0;
}

void publish_model()
{
    static bool done = false;
    if (done) return;
    const LinkParams lp = dynfix::type6_link_params();
    (void)dyn_model_init(6, lp, "", kKt, 250.0);  // no friction file: no friction
    done = true;
}

void BM_OurRne(benchmark::State& state)
{
    publish_model();
    const auto model = dyn_model_current();
    Inputs in;
    double tau[7];
    run_counted(state, [&] {
        model->rne(in.q, in.dq, in.ddq, tau);
        benchmark::DoNotOptimize(tau);
    });
}
BENCHMARK(BM_OurRne);

// The per-cycle call of the motor loop: the published model of the moment,
// rigid-body torques and torques with derated friction.
void BM_OurModelTorquesPerCycle(benchmark::State& state)
{
    publish_model();
    Inputs in;
    double fri[7], rb[7];
    run_counted(state, [&] {
        (void)dyn_model_torques(fri, rb, in.q, in.dq, in.ddq, in.temps);  // the model is built above
        benchmark::DoNotOptimize(fri);
    });
}
BENCHMARK(BM_OurModelTorquesPerCycle);

#ifdef KELO_HAVE_KDL
// The peer: KDL's recursive Newton-Euler solver, configured as fairly as we
// would want to be. Its chain has one segment per link (a revolute joint with
// its own origin and axis, the link's inertia on the segment), the form the
// library is built for; a fixed plus a revolute segment per link gives the same
// torques (to 1e-16 N*m) but doubles its recursion. Solver, joint arrays and
// the zero external wrenches are made once, outside the timed loop, with the
// same gravity and inputs as ours.
void BM_KdlRne(benchmark::State& state)
{
    const LinkParams lp = dynfix::type6_link_params();
    const KDL::Chain chain = dynfix::kdl_chain(lp, 6);
    KDL::ChainIdSolver_RNE solver(chain, KDL::Vector(0, 0, -9.81));
    KDL::JntArray q(6), qd(6), qdd(6), tau(6);
    KDL::Wrenches f_ext(chain.getNrOfSegments(), KDL::Wrench::Zero());
    Inputs in;
    for (int i = 0; i < 6; ++i) {
        q(i) = in.q[i];
        qd(i) = in.dq[i];
        qdd(i) = in.ddq[i];
    }
    run_counted(state, [&] {
        solver.CartToJnt(q, qd, qdd, f_ext, tau);
        benchmark::DoNotOptimize(tau.data.data());
    });
}
BENCHMARK(BM_KdlRne);
#endif

void BM_CollisionCredits(benchmark::State& state)
{
    CreditContext ctx = {6, 6, 3.0, 2, 250.0, 0.004};
    StaticCredit sc = {};
    double credits[7] = {};
    int hit[2];
    const double ddq[7] = {1, -2, 0.5, 3, -1, 2, 0};
    const double dq[7] = {0.5, -0.4, 0.005, 0.8, -0.6, 1.0, 0};
    const double ts[7] = {5, -12, 3, 2, -1, 0.5, 0};
    const double tm[7] = {4, -10, 2.5, 1.5, -0.8, 0.4, 0};
    run_counted(state, [&] {
        const int r = detect_collision_credits(ctx, ddq, dq, ts, tm, credits, hit, &sc);
        benchmark::DoNotOptimize(r);
    });
}
BENCHMARK(BM_CollisionCredits);

void BM_WrenchEstimate(benchmark::State& state)
{
    Inputs in;
    double J[36];
    dynfix::type6_jacobian(in.q, J);
    const double ta[7] = {1.0, -2.0, 0.5, 0.3, -0.1, 0.05, 0};
    const double tb[7] = {0.8, -1.5, 0.2, 0.1, 0.0, 0.01, 0};
    double w[6];
    run_counted(state, [&] {
        (void)wrench_from_torque_residual(6, J, ta, tb, w);  // finite inputs
        benchmark::DoNotOptimize(w);
    });
}
BENCHMARK(BM_WrenchEstimate);

}  // namespace
