#pragma once
// Slow brute-force reference for the single-joint time-optimal duration.
//
// It searches the same profile form as the generator (velocity phase, cruise,
// velocity phase) but by brute force instead of case analysis: each phase is
// minimised over its peak acceleration (a grid, then a golden-section
// refinement) with any hold time, and the cruise velocity is scanned over a
// dense grid of [-V, V], taking the cruise that fills the distance at every
// grid point and refining every sign change of the distance left by bisection.
// A start beyond the limits first takes the brake into the limits (below),
// the optimum from there follows. It checks the generator's case
// split, root bracketing and arithmetic; it is far too slow for a control
// loop.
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

// Within the limits up to a relative 1e-12 (the brake below ends on their
// boundary, up to rounding).
inline bool inside(const Joint& q) {
    const double v = q.V * (1.0 + 1e-12), a = q.A * (1.0 + 1e-12);
    return std::fabs(q.v0) <= v && std::fabs(q.a0) <= a && std::fabs(q.v0 + q.a0 * std::fabs(q.a0) / (2.0 * q.J)) <= v;
}

// The brake of a start beyond the limits, the fastest way into them that
// pushes nothing within its limit beyond it. Mirrored so that the excess to
// remove lies on the upper side (the velocity's peak w = v + a |a| / (2 J)
// above V, else the velocity above V, else the acceleration above A), the
// jerk follows a rule: an acceleration beyond -A ramps back at +J; else
// while w is above -V the deceleration deepens at -J up to -A and is held
// there; once w is at -V the deceleration eases at +J (w stays). Each piece
// of constant jerk runs until the state is inside or the rule changes,
// found by sampling the piece and bisecting (no closed form). false when the
// start is inside already.
inline bool brake(const Joint& q, Joint* rest, double* tb) {
    if (inside(q)) return false;
    const double V = q.V, A = q.A, J = q.J;
    const auto peak = [J](double v, double a) { return v + a * std::fabs(a) / (2.0 * J); };
    const double w0 = peak(q.v0, q.a0);
    const double m = w0 > V ? 1.0 : w0 < -V ? -1.0 : q.v0 > V ? 1.0 : q.v0 < -V ? -1.0 : q.a0 > 0.0 ? 1.0 : -1.0;
    double p = m * q.p0, v = m * q.v0, a = m * q.a0, T = 0.0;
    const double eps = 1e-12;
    const auto state_inside = [&](double vv, double aa) {
        Joint s = q;
        s.v0 = vv;
        s.a0 = aa;
        return inside(s);
    };
    for (int piece = 0; piece < 8 && !state_inside(v, a); ++piece) {
        double j;
        int rule;  // what ends the piece besides coming inside: 0 a reaches -A, 1 a or w at their bounds, 2 w at -V, 3 nothing
        if (a < -A * (1.0 + eps)) {
            j = J;
            rule = 0;
        } else if (peak(v, a) > -V * (1.0 - eps) && a > -A * (1.0 - eps)) {
            j = -J;
            rule = 1;
        } else if (peak(v, a) > -V * (1.0 - eps)) {
            j = 0.0;
            rule = 2;
        } else {
            j = J;
            rule = 3;
        }
        const auto ends = [&](double t) {
            const double vt = v + a * t + j * t * t / 2.0, at = a + j * t;
            if (state_inside(vt, at)) return true;
            switch (rule) {
                case 0: return at >= -A;
                case 1: return at <= -A || peak(vt, at) <= -V;
                case 2: return peak(vt, at) <= -V;
                default: return false;
            }
        };
        const double horizon = (std::fabs(a) + A) / J + (std::fabs(v) + 2.0 * V + A * A / J) / A;
        constexpr int kSamples = 4000;
        double lo = 0.0, hi = -1.0;
        for (int k = 1; k <= kSamples; ++k) {
            const double t = horizon * k / kSamples;
            if (ends(t)) {
                hi = t;
                break;
            }
            lo = t;
        }
        if (hi < 0.0) return false;
        for (int it = 0; it < 200; ++it) {
            const double mid = 0.5 * (lo + hi);
            if (mid <= lo || mid >= hi) break;
            if (ends(mid)) hi = mid; else lo = mid;
        }
        p += v * hi + a * hi * hi / 2.0 + j * hi * hi * hi / 6.0;
        v += a * hi + j * hi * hi / 2.0;
        a += j * hi;
        T += hi;
    }
    if (!state_inside(v, a)) return false;
    // The bisection ends up to 1e-12 beyond a bound it stops at: onto it.
    a = std::fmax(-A, std::fmin(A, a));
    v = std::fmax(-V, std::fmin(V, v));
    *rest = q;
    rest->p0 = m * p;
    rest->v0 = m * v;
    rest->a0 = m * a;
    *tb = T;
    return true;
}

inline double optimal_duration(const Joint& q, int grid = 1000) {
    Joint rest;
    double tb;
    if (brake(q, &rest, &tb)) return tb + optimal_duration(rest, grid);
    if (!inside(q)) return kInf;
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
    return std::fmin(best, optimal_two_peaks(q, grid));
}


// ---- A faster reference by dense scanning ----
//
// The same two profile forms, each phase in closed form instead of searched,
// their free parameter scanned on a dense uniform grid with every sign change
// of the distance left refined by bisection: first form, phase - cruise -
// phase, with the cruise at +/-V or empty at any cruise velocity; second
// form, three ramps of the acceleration a0 -> a1 -> a2 -> af, the first peak
// a1 scanned (held at +/-A for |u| - A over J beyond the limit), the second
// from the velocity equation (held at +/-A when it would pass the limit).
// It is fast enough for many thousands of cases and independent of the
// generator's polynomial solution; every profile it offers is integrated and
// checked against the limits.
namespace dense {

struct Seg {
    double t, j;
};

// Integrates up to 7 segments; kInf unless every duration is >= 0, the
// velocity and acceleration stay within the limits and the end is the target.
inline double checked_time(const Joint& q, const Seg* s, int n, double* dist) {
    double p = 0.0, v = q.v0, a = q.a0, T = 0.0;
    for (int k = 0; k < n; ++k) {
        const double h = s[k].t, j = s[k].j;
        if (!(h >= -1e-12)) return kInf;
        if (h <= 0.0) continue;
        if (seg_v_max(v, a, j, h) > q.V * (1 + 1e-9)) return kInf;
        p += v * h + a * h * h / 2.0 + j * h * h * h / 6.0;
        v += a * h + j * h * h / 2.0;
        a += j * h;
        T += h;
        if (std::fabs(a) > q.A * (1 + 1e-9)) return kInf;
    }
    *dist = p;
    if (std::fabs(v - q.vf) > 1e-8 * std::fmax(1.0, q.V) || std::fabs(a - q.af) > 1e-8 * std::fmax(1.0, q.A))
        return kInf;
    return T;
}

// Change (v0, a0) -> (v1, a1) by two ramps through an extreme acceleration
// m, held at +/-A when it would pass the limit. Four forms, each continuous
// in the ends: form / 2 picks a peak above both ends or a valley below both,
// form % 2 the larger or the smaller root for m. false when the form does
// not exist for these ends.
inline bool two_ramps(double v0, double a0, double v1, double a1, double J, double A, int form, Seg out[3]) {
    const double s = form < 2 ? 1.0 : -1.0;
    // Mirrored so that m lies above both ends: dv = (2 m^2 - b0^2 - b1^2) / (2 J) + m h.
    const double b0 = s * a0, b1 = s * a1, dv = s * (v1 - v0);
    const double m2 = J * dv + (b0 * b0 + b1 * b1) / 2.0;
    if (m2 < 0.0) return false;
    const double m = form % 2 ? -std::sqrt(m2) : std::sqrt(m2);
    if (m < b0 - 1e-12 || m < b1 - 1e-12) return false;
    double mm = m, h = 0.0;
    if (m > A) {
        mm = A;
        h = (dv - (2.0 * A * A - b0 * b0 - b1 * b1) / (2.0 * J)) / A;
        if (h < 0.0 || A < b0 - 1e-12 || A < b1 - 1e-12) return false;
    }
    out[0] = {std::fmax(mm - b0, 0.0) / J, s * J};
    out[1] = {h, 0.0};
    out[2] = {std::fmax(mm - b1, 0.0) / J, -s * J};
    return true;
}

// Time of the second form for the first-peak parameter u and tail form k
// (kInf when that form does not exist); *miss = distance - D.
inline double three_ramps(const Joint& q, double u, int k, double* miss) {
    const double a1 = std::fmax(-q.A, std::fmin(q.A, u));
    Seg s[5];
    s[0] = {std::fabs(a1 - q.a0) / q.J, a1 >= q.a0 ? q.J : -q.J};
    s[1] = {std::fabs(u - a1) / q.J, 0.0};
    const double v1 = q.v0 + (q.a0 + a1) / 2.0 * s[0].t + a1 * s[1].t;
    if (!two_ramps(v1, a1, q.vf, q.af, q.J, q.A, k, s + 2)) return kInf;
    double d = 0.0;
    const double T = checked_time(q, s, 5, &d);
    *miss = d - (q.pf - q.p0);
    return T;
}

// The fastest two-ramp change: the first existing form of the least time.
inline bool fastest_two_ramps(double v0, double a0, double v1, double a1, double J, double A, Seg out[3]) {
    double best = kInf;
    for (int f = 0; f < 4; ++f) {
        Seg s[3];
        if (!two_ramps(v0, a0, v1, a1, J, A, f, s)) continue;
        const double T = s[0].t + s[1].t + s[2].t;
        if (T < best) {
            best = T;
            for (int i = 0; i < 3; ++i) out[i] = s[i];
        }
    }
    return best < kInf;
}

// Time of the first form at cruise velocity vc, cruise filling the distance
// (none when it would run backwards: then kInf, *miss the distance left
// over, as for tc = 0).
inline double cruise_form(const Joint& q, double vc, bool with_cruise, double* miss) {
    Seg s[7];
    if (!fastest_two_ramps(q.v0, q.a0, vc, 0.0, q.J, q.A, s) ||
        !fastest_two_ramps(vc, 0.0, q.vf, q.af, q.J, q.A, s + 4))
        return kInf;
    s[3] = {0.0, 0.0};
    double d = 0.0;
    double T = checked_time(q, s, 7, &d);
    const double left = (q.pf - q.p0) - d;
    *miss = -left;
    if (!with_cruise) return T;
    if (vc == 0.0 || left / vc < 0.0) return kInf;
    s[3] = {left / vc, 0.0};
    return checked_time(q, s, 7, &d);
}

// Scans f(x) -> time with *miss over [lo, hi] on n cells; the least time of
// the roots of miss (bisection on each sign change), kInf for none.
template <class F>
double scan(F f, double lo, double hi, int n, double pos_tol) {
    double best = kInf, x_prev = lo, m_prev = 0.0;
    bool have_prev = false;
    for (int i = 0; i <= n; ++i) {
        const double x = lo + (hi - lo) * i / n;
        double m = 0.0;
        const double T = f(x, &m);
        const bool ok = T < kInf;
        if (ok && std::fabs(m) < 1e-12 && T < best) best = T;
        if (ok && have_prev && (m < 0.0) != (m_prev < 0.0)) {
            double a = x_prev, b = x, ma = m_prev;
            for (int it = 0; it < 100 && b - a > 1e-15 * (1 + std::fabs(a)); ++it) {
                const double c = 0.5 * (a + b);
                double mc = 0.0;
                if (!(f(c, &mc) < kInf)) break;
                if ((mc < 0.0) == (ma < 0.0)) {
                    a = c;
                    ma = mc;
                } else {
                    b = c;
                }
            }
            for (double c : {a, b}) {
                double mc = 0.0;
                const double Tc = f(c, &mc);
                if (Tc < best && std::fabs(mc) <= pos_tol) best = Tc;
            }
        }
        x_prev = x;
        m_prev = m;
        have_prev = ok;
    }
    return best;
}

}  // namespace dense

// Least time of both forms by dense scanning, n cells per scan; from a start
// beyond the limits, the brake and the least time from there.
inline double dense_optimum(const Joint& q, int n = 2000) {
    using namespace dense;
    Joint rest;
    double tb;
    if (brake(q, &rest, &tb)) return tb + dense_optimum(rest, n);
    const double tol = 1e-9 * std::fmax(1.0, std::fabs(q.pf - q.p0));
    double best = kInf, m = 0.0;
    for (double vc : {q.V, -q.V}) best = std::fmin(best, cruise_form(q, vc, true, &m));
    best = std::fmin(best, scan([&](double vc, double* mm) { return cruise_form(q, vc, false, mm); }, -q.V, q.V,
                                n, tol));
    const double reach = q.A + 2.0 * q.V * q.J / q.A;
    for (int k = 0; k < 4; ++k)
        best = std::fmin(best, scan([&](double u, double* mm) { return three_ramps(q, u, k, mm); }, -reach, reach,
                                    n, tol));
    return best;
}

}  // namespace otg_ref
