#pragma once
// The first profile form of the online joint generator (joint_otg.h): a
// velocity phase from the start to a cruise velocity vc with zero
// acceleration, a cruise at vc, and a velocity phase into the target. Each
// phase is the fastest one for its velocity change (closed form), so vc fixes
// the phases' time T0(vc) and distance d(vc); the cruise covers D - d(vc),
// which needs vc * (D - d(vc)) >= 0. Also the root searches on vc. Internal
// to the generator's sources.
#include "online/otg_dof.h"

namespace otg::detail {

// ---- Tolerances of the root searches ----
// Root searches on the cruise velocity stop at this bracket width, times max(1, V), rad/s.
constexpr double kVcTolRel = 4e-16;
// Root searches also stop when the distance left is this small, times
// max(1, |distance|), rad: rounding level of the distance itself.
constexpr double kRootPosRel = 1e-14;
// Two roots closer than this (times max(1, V)) are one root seen twice, rad/s.
constexpr double kRootMergeRel = 1e-13;

// ---- Iteration bounds ----
constexpr int kRootIters = 200;     // one root search (a bisection whenever four steps did not halve the bracket)
constexpr int kScanPerPiece = 4;    // samples of one smooth piece of d(vc) when looking for sign changes
constexpr int kMaxBreaks = 16;      // ends of smooth pieces: at most 9 in vc, 14 in the peak parameter
constexpr int kMaxRoots = 64;       // > (kMaxBreaks - 1) * kScanPerPiece + 1 sample points

// Three segments (durations t, jerks j) of a velocity phase.
struct Phase {
    double t[3];  // s
    double j[3];  // rad/s^3
};

// Both phases for cruise velocity vc: their total time T0 and distance d.
struct Shape {
    Phase ph1;   // (v0, a0) -> (vc, 0)
    Phase ph2r;  // the second phase run backwards: (vf, -af) -> (vc, 0)
    double T0;   // s
    double d;    // rad
};

// Roots of d(vc) - D on [-V, V], ascending.
struct Roots {
    int n;
    double x[kMaxRoots];  // rad/s
};

// Both phases for cruise velocity vc.
void shape_at(const Dof& q, double vc, Shape* sh);

// d(vc) - D, rad.
double miss_at(const Dof& q, double vc);

// Insertion sort of a few values, ascending.
void sort_small(double* x, int n);

// Every root of d(vc) - D on [-V, V]: the smooth pieces of d scanned and each
// sign change refined.
void find_roots(const Dof& q, Roots* r);

// Time with the cruise that fills the distance at vc (*tc the cruise); kInf
// when the cruise would run backwards (or vc = 0 with a distance left). The
// shape at vc into *sh.
double time_with_cruise(const Dof& q, double vc, double* tc, Shape* sh);

// Time at an end of a feasible interval: with the cruise that fills the
// distance, none at a root (where rounding may leave a cruise of the wrong
// sign), unbounded at zero velocity.
double end_time(const Dof& q, double vc);

// Anderson-Bjoerck false position on a sign change of f over [lo, hi]:
// when the same end of the bracket moves twice, the value kept at the other
// end is scaled down by how much the moving end's value fell. Should the
// bracket not halve within four steps, the next step bisects. Stops when the
// bracket is narrower than tol or |f| <= ftol.
template <class F>
inline double bracket_root(F f, double lo, double flo, double hi, double fhi, double tol, double ftol) {
    double best = std::fabs(flo) <= std::fabs(fhi) ? lo : hi;
    double fbest = std::fabs(flo) <= std::fabs(fhi) ? flo : fhi;
    int side = 0;
    double width_before = hi - lo;
    bool bisect = false;
    for (int it = 0; it < kRootIters && hi - lo > tol; ++it) {
        double x = bisect ? 0.5 * (lo + hi) : (lo * fhi - hi * flo) / (fhi - flo);
        if (!(x > lo && x < hi)) x = 0.5 * (lo + hi);  // false position fell on an end
        bisect = false;
        const double fx = f(x);
        if (std::fabs(fx) < std::fabs(fbest)) {
            best = x;
            fbest = fx;
        }
        if (std::fabs(fx) <= ftol) return x;
        if ((fx < 0.0) == (flo < 0.0)) {
            const double m = 1.0 - fx / flo;
            if (side == -1) fhi *= m > 0.0 ? m : 0.5;
            lo = x;
            flo = fx;
            side = -1;
        } else {
            const double m = 1.0 - fx / fhi;
            if (side == 1) flo *= m > 0.0 ? m : 0.5;
            hi = x;
            fhi = fx;
            side = 1;
        }
        if (it % 4 == 3) {
            bisect = hi - lo > 0.5 * width_before;
            width_before = hi - lo;
        }
    }
    return best;
}

}  // namespace otg::detail
