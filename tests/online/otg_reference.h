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
    double time;   // s, kInf when the velocity change is impossible this way
    double dist;   // rad
    double v_max;  // largest |velocity| along the phase, rad/s
};

// Largest |velocity| over a segment of constant jerk: at its ends, or where
// the acceleration passes zero inside it.
inline double seg_v_max(double v, double a, double j, double h) {
    double m = std::fmax(std::fabs(v), std::fabs(v + a * h + j * h * h / 2.0));
    if (j != 0.0) {
        const double tz = -a / j;
        if (tz > 0.0 && tz < h) m = std::fmax(m, std::fabs(v + a * tz + j * tz * tz / 2.0));
    }
    return m;
}

// One phase (v0, a0) -> (v1, ae) whose peak acceleration, mirrored by s, is
// ap >= s ae: ramp a0 -> ap, hold ap for th >= 0, ramp ap -> ae.
inline PhaseResult phase_with_peak(double v0, double a0, double v1, double ae, double J, double s,
                                   double ap) {
    const double b0 = s * a0;
    const double be = s * ae;
    const double dv = s * (v1 - v0);
    const double ramp_dv = (b0 + ap) * std::fabs(ap - b0) / (2.0 * J) + (ap + be) * (ap - be) / (2.0 * J);
    const double left = dv - ramp_dv;
    double th;
    if (std::fabs(left) <= 1e-15 * (1.0 + std::fabs(dv))) {
        th = 0.0;
    } else if (ap == 0.0 || left / ap < 0.0) {
        return {kInf, 0.0, 0.0};
    } else {
        th = left / ap;
    }
    // Integrate the three segments in the real (unmirrored) direction.
    const double dur[3] = {std::fabs(ap - b0) / J, th, (ap - be) / J};
    const double jerk[3] = {(ap >= b0 ? s : -s) * J, 0.0, -s * J};
    double v = v0, a = a0, d = 0.0, t = 0.0, vm = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double h = dur[k];
        vm = std::fmax(vm, seg_v_max(v, a, jerk[k], h));
        d += v * h + a * h * h / 2.0 + jerk[k] * h * h * h / 6.0;
        v += a * h + jerk[k] * h * h / 2.0;
        a += jerk[k] * h;
        t += h;
    }
    return {t, d, vm};
}

// Fastest phase by search over both directions and every peak in [s ae, A].
inline PhaseResult phase(double v0, double a0, double v1, double J, double A, double ae = 0.0) {
    PhaseResult best{kInf, 0.0, 0.0};
    for (double s : {1.0, -1.0}) {
        constexpr int kGrid = 200;
        const double bottom = s * ae;
        const double span = A - bottom;
        double best_ap = bottom - 1.0, best_t = kInf;
        for (int g = 0; g <= kGrid; ++g) {
            const double ap = bottom + span * g / kGrid;
            const double t = phase_with_peak(v0, a0, v1, ae, J, s, ap).time;
            if (t < best_t) {
                best_t = t;
                best_ap = ap;
            }
        }
        // A velocity change just beyond the direct ramp needs a peak just
        // above the bottom: look below the first grid step, halving.
        for (int m = 1; best_ap < bottom && m < 200; ++m) {
            const double ap = bottom + span / kGrid * std::ldexp(1.0, -m);
            const double t = phase_with_peak(v0, a0, v1, ae, J, s, ap).time;
            if (t < kInf) {
                best_t = t;
                best_ap = ap;
            }
        }
        if (best_ap < bottom) continue;
        // The time falls with the peak until the hold vanishes (or the peak
        // reaches A): golden section on the grid cell around the best point,
        // with impossible peaks counting as infinitely slow.
        double lo = best_ap - span / kGrid, hi = best_ap + span / kGrid;
        if (lo < bottom) lo = bottom;
        if (hi > A) hi = A;
        const double g = (std::sqrt(5.0) - 1.0) / 2.0;
        for (int it = 0; it < 100; ++it) {  // shrinks the cell by 1e-21
            const double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo);
            const double f1 = phase_with_peak(v0, a0, v1, ae, J, s, x1).time;
            const double f2 = phase_with_peak(v0, a0, v1, ae, J, s, x2).time;
            if (f1 <= f2) hi = x2; else lo = x1;
        }
        // The last feasible point of the refinement (the boundary lies at its edge).
        for (double ap : {lo, hi, 0.5 * (lo + hi), best_ap}) {
            const PhaseResult r = phase_with_peak(v0, a0, v1, ae, J, s, ap);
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

// Two acceleration peaks without cruise: a ramp to a1 (held when u lies
// beyond +/-A), then the fastest phase to the target velocity and
// acceleration; the velocity must stay within V all along. kInf for none.
struct PeakResult {
    double time;  // s
    double dist;  // rad
    bool ok;      // within the velocity limit
};

inline PeakResult two_peaks(const Joint& q, double u) {
    const double a1 = std::fmax(-q.A, std::fmin(q.A, u));
    const double h1 = std::fabs(u - a1) / q.J;
    const double t0 = std::fabs(a1 - q.a0) / q.J;
    const double j0 = a1 >= q.a0 ? q.J : -q.J;
    double v = q.v0, a = q.a0, d = 0.0, vm = 0.0;
    const double dur[2] = {t0, h1}, jerk[2] = {j0, 0.0};
    for (int k = 0; k < 2; ++k) {
        const double h = dur[k];
        vm = std::fmax(vm, seg_v_max(v, a, jerk[k], h));
        d += v * h + a * h * h / 2.0 + jerk[k] * h * h * h / 6.0;
        v += a * h + jerk[k] * h * h / 2.0;
        a += jerk[k] * h;
    }
    const PhaseResult tail = phase(v, a1, q.vf, q.J, q.A, q.af);
    if (!(tail.time < kInf)) return {kInf, 0.0, false};
    vm = std::fmax(vm, tail.v_max);
    return {t0 + h1 + tail.time, d + tail.dist, vm <= q.V * (1.0 + 1e-9)};
}

inline double optimal_two_peaks(const Joint& q, int grid) {
    const double D = q.pf - q.p0;
    const double reach = q.A + 2.0 * q.V / q.A * q.J;
    std::vector<double> xs;
    for (int k = 0; k <= grid; ++k) xs.push_back(-reach + 2.0 * reach * k / grid);
    for (double x : {-q.A, q.A, q.a0, q.af}) xs.push_back(x);
    std::sort(xs.begin(), xs.end());
    double best = kInf;
    for (size_t k = 1; k < xs.size(); ++k) {
        const PeakResult lo_r = two_peaks(q, xs[k - 1]), hi_r = two_peaks(q, xs[k]);
        const double flo = lo_r.dist - D, fhi = hi_r.dist - D;
        if (!(lo_r.time < kInf && hi_r.time < kInf) || (flo < 0.0) == (fhi < 0.0)) continue;
        double lo = xs[k - 1], hi = xs[k], f_lo = flo;
        for (int it = 0; it < 80; ++it) {
            const double m = 0.5 * (lo + hi);
            const double fm = two_peaks(q, m).dist - D;
            if ((fm < 0.0) == (f_lo < 0.0)) {
                lo = m;
                f_lo = fm;
            } else {
                hi = m;
            }
        }
        const PeakResult r = two_peaks(q, 0.5 * (lo + hi));
        // A jump of the distance is no root.
        if (r.ok && std::fabs(r.dist - D) < 1e-9 && r.time < best) best = r.time;
    }
    return best;
}

inline bool inside(const Joint& q) {
    return std::fabs(q.v0) <= q.V && std::fabs(q.a0) <= q.A &&
           std::fabs(q.v0 + q.a0 * std::fabs(q.a0) / (2.0 * q.J)) <= q.V;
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
    if (inside(q)) best = std::fmin(best, optimal_two_peaks(q, grid));
    return best;
}

}  // namespace otg_ref
