#pragma once
// Slow brute-force reference for the single-joint time-optimal duration.
//
// It searches the same profile form as the generator (velocity phase, cruise,
// velocity phase) but by brute force instead of case analysis: each phase is
// minimised over its peak acceleration (a grid, then a golden-section
// refinement) with any hold time, and the cruise velocity is scanned over a
// dense grid of [-V, V], taking the cruise that fills the distance at every
// grid point and refining every sign change of the distance left by bisection.
// It checks the generator's case split, root bracketing and arithmetic; it is
// far too slow for a control loop.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

namespace otg_ref {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct PhaseResult {
    double time;  // s, kInf when the velocity change is impossible this way
    double dist;  // rad
};

// One phase (v0, a0) -> (v1, 0) whose peak acceleration, mirrored by s to be
// positive, is ap: ramp a0 -> ap, hold ap for th >= 0, ramp ap -> 0.
inline PhaseResult phase_with_peak(double v0, double a0, double v1, double J, double s, double ap) {
    const double b0 = s * a0;
    const double dv = s * (v1 - v0);
    const double ramp_dv = (b0 + ap) * std::fabs(ap - b0) / (2.0 * J) + ap * ap / (2.0 * J);
    const double left = dv - ramp_dv;
    double th;
    if (std::fabs(left) <= 1e-15 * (1.0 + std::fabs(dv))) {
        th = 0.0;
    } else if (left < 0.0 || ap <= 0.0) {
        return {kInf, 0.0};
    } else {
        th = left / ap;
    }
    // Integrate the three segments in the real (unmirrored) direction.
    const double dur[3] = {std::fabs(ap - b0) / J, th, ap / J};
    const double jerk[3] = {(ap >= b0 ? s : -s) * J, 0.0, -s * J};
    double v = v0, a = a0, d = 0.0, t = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double h = dur[k];
        d += v * h + a * h * h / 2.0 + jerk[k] * h * h * h / 6.0;
        v += a * h + jerk[k] * h * h / 2.0;
        a += jerk[k] * h;
        t += h;
    }
    return {t, d};
}

// Fastest phase by search over both directions and every peak in [0, A].
inline PhaseResult phase(double v0, double a0, double v1, double J, double A) {
    PhaseResult best{kInf, 0.0};
    for (double s : {1.0, -1.0}) {
        constexpr int kGrid = 400;
        double best_ap = -1.0, best_t = kInf;
        for (int g = 0; g <= kGrid; ++g) {
            const double ap = A * g / kGrid;
            const double t = phase_with_peak(v0, a0, v1, J, s, ap).time;
            if (t < best_t) {
                best_t = t;
                best_ap = ap;
            }
        }
        // A velocity change just beyond the ramp to zero needs only a tiny
        // peak: look below the first grid step, halving.
        for (int m = 1; best_ap < 0.0 && m < 200; ++m) {
            const double ap = A / kGrid * std::ldexp(1.0, -m);
            const double t = phase_with_peak(v0, a0, v1, J, s, ap).time;
            if (t < kInf) {
                best_t = t;
                best_ap = ap;
            }
        }
        if (best_ap < 0.0) continue;
        // The time falls with the peak until the hold vanishes (or the peak
        // reaches A): golden section on the grid cell around the best point,
        // with impossible peaks counting as infinitely slow.
        double lo = best_ap - A / kGrid, hi = best_ap + A / kGrid;
        if (lo < 0.0) lo = 0.0;
        if (hi > A) hi = A;
        const double g = (std::sqrt(5.0) - 1.0) / 2.0;
        for (int it = 0; it < 200; ++it) {
            const double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo);
            const double f1 = phase_with_peak(v0, a0, v1, J, s, x1).time;
            const double f2 = phase_with_peak(v0, a0, v1, J, s, x2).time;
            if (f1 <= f2) hi = x2; else lo = x1;
        }
        // The last feasible point of the refinement (the boundary lies at its edge).
        for (double ap : {lo, hi, 0.5 * (lo + hi), best_ap}) {
            const PhaseResult r = phase_with_peak(v0, a0, v1, J, s, ap);
            if (r.time < best.time) best = r;
        }
    }
    return best;
}

struct Joint {
    double p0, v0, a0, pf, vf, af, V, A, J;
};

// Time and distance of both phases for the cruise velocity vc.
inline void phases(const Joint& q, double vc, double* T0, double* d) {
    const PhaseResult p1 = phase(q.v0, q.a0, vc, q.J, q.A);
    // The final phase backwards in time: from (vf, -af) to (vc, 0), same distance.
    const PhaseResult p2 = phase(q.vf, -q.af, vc, q.J, q.A);
    *T0 = p1.time + p2.time;
    *d = p1.dist + p2.dist;
}

inline double optimal_duration(const Joint& q, int grid = 1000) {
    const double D = q.pf - q.p0;
    // The grid, plus the velocities where a phase shrinks to nothing (the start
    // and end velocities, with their accelerations ramped to zero): the
    // distance has a cusp there and may dip across zero between grid points.
    std::vector<double> xs;
    for (int k = 0; k <= grid; ++k) xs.push_back(-q.V + 2.0 * q.V * k / grid);
    for (double x : {q.v0, q.vf, q.v0 + q.a0 * std::fabs(q.a0) / (2.0 * q.J),
                     q.vf - q.af * std::fabs(q.af) / (2.0 * q.J), 0.0})
        if (x > -q.V && x < q.V) xs.push_back(x);
    std::sort(xs.begin(), xs.end());
    double best = kInf;
    double x_prev = 0.0, h_prev = 0.0;
    for (size_t k = 0; k < xs.size(); ++k) {
        const double vc = xs[k];
        double T0, d;
        phases(q, vc, &T0, &d);
        const double left = D - d;
        if (vc != 0.0 && left / vc >= 0.0 && T0 + left / vc < best) best = T0 + left / vc;
        if (left == 0.0 && T0 < best) best = T0;
        if (k > 0 && (left < 0.0) != (h_prev < 0.0)) {
            double lo = x_prev, hi = vc, hlo = h_prev;
            for (int it = 0; it < 80; ++it) {
                const double m = 0.5 * (lo + hi);
                double Tm, dm;
                phases(q, m, &Tm, &dm);
                if (((D - dm) < 0.0) == (hlo < 0.0)) {
                    lo = m;
                    hlo = D - dm;
                } else {
                    hi = m;
                }
            }
            double Tr, dr;
            phases(q, 0.5 * (lo + hi), &Tr, &dr);
            if (Tr < best) best = Tr;
        }
        x_prev = vc;
        h_prev = left;
    }
    return best;
}

}  // namespace otg_ref
