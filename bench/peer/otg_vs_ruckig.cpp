// Our online joint generator beside the published Ruckig generator, in one
// process, on the same inputs (built only when RUCKIG_DIR is set; see
// docs/performance.md).
//
// Rows: 6 and 7 joints, each with
//   moving    a moving start (inside the limits) to a target at rest, all
//             joints with the same limits, as the controller asks;
//   random    random start and target states inside per-joint limits;
//   rest-pj   rest to rest, per-joint limits;
//   rest-eq   rest to rest, the same limits on every joint;
//   beyond    a start beyond the limits (velocity or acceleration, up to
//             1.5 times) to a target at rest or in motion, per-joint
//             limits: both brake into the limits first.
// Our generator always has seven joints; with six, the seventh is idle (at
// rest on its target), as on a six-joint arm.
//
// Both sides are configured alike: time synchronisation, the same cycle time,
// the same limits and states, one update() with a fresh input per call (so
// every call validates, computes and samples a trajectory).
//
// Modes:
//   otg_vs_ruckig [--inputs N] [--rounds R]
//       Durations and results of both on N inputs per row, then R rounds of
//       timing that alternate the two sides over the same inputs; prints per
//       row the time per call (min and median of the rounds) of both and the
//       ratios ours / Ruckig.
//   otg_vs_ruckig --callgrind ours|ruckig --row NAME --inputs 500
//       Runs one side over the first N inputs of one row with callgrind's
//       instrumentation on only around the calls (valgrind --tool=callgrind
//       --instr-atstart=no); the driver script divides the instructions by N.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <ruckig/ruckig.hpp>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include "online/joint_otg.h"

namespace {

constexpr double kCycle = 0.001;  // s, the same cycle time on both sides

enum class Kind { Moving, Random, RestPerJoint, RestEqual, Beyond };

struct Row {
    const char* name;
    int dofs;
    Kind kind;
};

const Row kRows[] = {
    {"moving-6", 6, Kind::Moving},   {"moving-7", 7, Kind::Moving},
    {"random-6", 6, Kind::Random},   {"random-7", 7, Kind::Random},
    {"rest-pj-6", 6, Kind::RestPerJoint}, {"rest-pj-7", 7, Kind::RestPerJoint},
    {"rest-eq-6", 6, Kind::RestEqual}, {"rest-eq-7", 7, Kind::RestEqual},
    {"beyond-6", 6, Kind::Beyond},   {"beyond-7", 7, Kind::Beyond},
};

// One joint's problem.
struct JointCase {
    double p0, v0, a0, pf, vf, af, V, A, J;
};

struct Case {
    JointCase j[7];
};

struct Rng {
    std::mt19937_64 g;
    explicit Rng(uint64_t seed) : g(seed) {}
    double uni(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(g); }
};

// A velocity and acceleration inside the limits: within V and A, and ramping
// the acceleration to zero (forwards for a start, backwards for a target)
// keeps the velocity within V.
void inside_state(Rng& r, double V, double A, double J, double dir, double* v, double* a) {
    do {
        *v = r.uni(-V, V);
        *a = r.uni(-A, A);
    } while (std::fabs(*v + dir * *a * std::fabs(*a) / (2.0 * J)) > V);
}

Case make_case(Rng& r, Kind kind, int dofs) {
    Case c{};
    double V = r.uni(0.5, 3.0), A = r.uni(1.0, 10.0), J = r.uni(5.0, 100.0);
    for (int i = 0; i < dofs; ++i) {
        JointCase& q = c.j[i];
        if (kind == Kind::Random || kind == Kind::RestPerJoint || kind == Kind::Beyond) {
            V = r.uni(0.5, 3.0);
            A = r.uni(1.0, 10.0);
            J = r.uni(5.0, 100.0);
        }
        q.V = V;
        q.A = A;
        q.J = J;
        q.p0 = r.uni(-2.0, 2.0);
        q.pf = r.uni(-2.0, 2.0);
        if (kind == Kind::Moving || kind == Kind::Random) inside_state(r, V, A, J, 1.0, &q.v0, &q.a0);
        if (kind == Kind::Random) inside_state(r, V, A, J, -1.0, &q.vf, &q.af);
        if (kind == Kind::Beyond) {
            do {
                q.v0 = r.uni(-1.5 * V, 1.5 * V);
                q.a0 = r.uni(-1.5 * A, 1.5 * A);
            } while (std::fabs(q.v0) <= V && std::fabs(q.a0) <= A &&
                     std::fabs(q.v0 + q.a0 * std::fabs(q.a0) / (2.0 * J)) <= V);
            if (r.uni(0.0, 1.0) < 0.5) inside_state(r, V, A, J, -1.0, &q.vf, &q.af);
        }
    }
    for (int i = dofs; i < 7; ++i) {  // the idle seventh joint of a six-joint arm
        c.j[i] = c.j[dofs - 1];
        c.j[i].p0 = c.j[i].pf = 0.0;
        c.j[i].v0 = c.j[i].a0 = c.j[i].vf = c.j[i].af = 0.0;
    }
    return c;
}

// Both generators' inputs have the same fields: n joints of the case into `in`.
template <class In>
void fill_input(const Case& c, size_t n, In& in) {
    for (size_t i = 0; i < n; ++i) {
        const JointCase& q = c.j[i];
        in.current_position[i] = q.p0;
        in.current_velocity[i] = q.v0;
        in.current_acceleration[i] = q.a0;
        in.target_position[i] = q.pf;
        in.target_velocity[i] = q.vf;
        in.target_acceleration[i] = q.af;
        in.max_velocity[i] = q.V;
        in.max_acceleration[i] = q.A;
        in.max_jerk[i] = q.J;
    }
}

otg::Input ours_input(const Case& c) {
    otg::Input in{};
    fill_input(c, otg::kDofs, in);
    in.synchronization = otg::Synchronization::Time;
    return in;
}

template <size_t N>
ruckig::InputParameter<N> peer_input(const Case& c) {
    ruckig::InputParameter<N> in;
    fill_input(c, N, in);
    in.synchronization = ruckig::Synchronization::Time;
    return in;
}

// Both sides of one row: inputs, generators, outputs.
template <size_t N>
struct Sides {
    std::vector<otg::Input> ours_in;
    std::vector<ruckig::InputParameter<N>> peer_in;
    otg::Generator ours{kCycle};
    ruckig::Ruckig<N> peer{kCycle};
    otg::Output ours_out{};
    ruckig::OutputParameter<N> peer_out;
    double sink = 0.0;

    explicit Sides(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            ours_in.push_back(ours_input(c));
            peer_in.push_back(peer_input<N>(c));
        }
    }

    // Every call brings a fresh input: each one computes a trajectory.
    __attribute__((noinline)) void run_ours(size_t n) {
        for (size_t k = 0; k < n; ++k) {
            ours.update(ours_in[k], ours_out);
            sink += ours_out.new_position[0];
        }
    }
    __attribute__((noinline)) void run_peer(size_t n) {
        for (size_t k = 0; k < n; ++k) {
            peer.update(peer_in[k], peer_out);
            sink += peer_out.new_position[0];
        }
    }
};

double seconds_of(auto&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> x) {
    std::sort(x.begin(), x.end());
    const size_t n = x.size();
    return n % 2 ? x[n / 2] : 0.5 * (x[n / 2 - 1] + x[n / 2]);
}

template <size_t N>
void compare_row(const Row& row, const std::vector<Case>& cases, int rounds) {
    Sides<N> s(cases);
    const size_t n = cases.size();
    // Durations and results, every input from scratch on both sides.
    int ours_ok = 0, peer_ok = 0, longer = 0, shorter = 0;
    double worst = 1.0, best = 1.0;  // largest and least ratio of the durations ours / Ruckig
    for (size_t k = 0; k < n; ++k) {
        otg::Generator g(kCycle);
        otg::Output o{};
        const int r1 = g.update(s.ours_in[k], o);
        ruckig::Ruckig<N> p(kCycle);
        ruckig::OutputParameter<N> po;
        const ruckig::Result r2 = p.update(s.peer_in[k], po);
        const bool ok1 = r1 == otg::kWorking || r1 == otg::kFinished;
        const bool ok2 = r2 == ruckig::Result::Working || r2 == ruckig::Result::Finished;
        ours_ok += ok1;
        peer_ok += ok2;
        if (ok1 && ok2) {
            const double t1 = o.duration, t2 = po.trajectory.get_duration();
            if (t1 > t2 * (1.0 + 1e-9) + 1e-12) {
                ++longer;
                worst = std::max(worst, t1 / t2);
            } else if (t1 < t2 * (1.0 - 1e-9) - 1e-12) {
                ++shorter;
                best = std::min(best, t1 / t2);
            }
        }
    }
    // Timing: the two sides alternate over the same inputs, the order
    // swapped every round.
    std::vector<double> t_ours, t_peer;
    for (int r = 0; r < rounds; ++r) {
        double to, tp;
        if (r % 2 == 0) {
            to = seconds_of([&] { s.run_ours(n); });
            tp = seconds_of([&] { s.run_peer(n); });
        } else {
            tp = seconds_of([&] { s.run_peer(n); });
            to = seconds_of([&] { s.run_ours(n); });
        }
        t_ours.push_back(to / n * 1e9);
        t_peer.push_back(tp / n * 1e9);
    }
    const double o_min = *std::min_element(t_ours.begin(), t_ours.end());
    const double p_min = *std::min_element(t_peer.begin(), t_peer.end());
    const double o_med = median(t_ours), p_med = median(t_peer);
    std::printf(
        "row %-10s ours_ns min %8.1f med %8.1f  ruckig_ns min %8.1f med %8.1f  ratio min %5.2f med %5.2f  "
        "ok %d/%d vs %d/%d  longer %d (max %.4fx) shorter %d (min %.4fx)\n",
        row.name, o_min, o_med, p_min, p_med, o_min / p_min, o_med / p_med, ours_ok, static_cast<int>(n),
        peer_ok, static_cast<int>(n), longer, worst, shorter, best);
    if (s.sink == 12345.678) std::printf(" \n");  // keeps the samples alive
    std::fflush(stdout);
}

template <size_t N>
void callgrind_row(const std::vector<Case>& cases, bool ours) {
    Sides<N> s(cases);
    CALLGRIND_START_INSTRUMENTATION;
    if (ours) s.run_ours(cases.size()); else s.run_peer(cases.size());
    CALLGRIND_STOP_INSTRUMENTATION;
    std::printf("sink %g\n", s.sink);
}

std::vector<Case> row_cases(const Row& row, int n) {
    Rng r(0x5eed0000u + static_cast<unsigned>(row.kind) * 17u + static_cast<unsigned>(row.dofs));
    std::vector<Case> cases;
    for (int k = 0; k < n; ++k) cases.push_back(make_case(r, row.kind, row.dofs));
    return cases;
}

}  // namespace

int main(int argc, char** argv) {
    int inputs = 10000, rounds = 15;
    std::string callgrind_side, only_row;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--inputs") inputs = std::atoi(v.c_str());
        else if (k == "--rounds") rounds = std::atoi(v.c_str());
        else if (k == "--callgrind") callgrind_side = v;
        else if (k == "--row") only_row = v;
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (inputs < 1 || rounds < 1) return 2;
    for (const Row& row : kRows) {
        if (!only_row.empty() && only_row != row.name) continue;
        const std::vector<Case> cases = row_cases(row, inputs);
        if (!callgrind_side.empty()) {
            const bool ours = callgrind_side == "ours";
            if (row.dofs == 6) callgrind_row<6>(cases, ours); else callgrind_row<7>(cases, ours);
        } else if (row.dofs == 6) {
            compare_row<6>(row, cases, rounds);
        } else {
            compare_row<7>(row, cases, rounds);
        }
    }
    return 0;
}
