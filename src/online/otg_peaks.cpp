// Closed-form profiles without a cruise. See otg_peaks.h.
//
// Notation: j the signed jerk of the first ramp, P = sign(j) A and
// Q = -sign(j) A the peaks when held, dv = vf - v0, x the unknown. The
// polynomials are the position equation D(x) - D multiplied by a factor that
// clears the denominators (8 j^2 x for the kind without holds, 8 P j^2 and
// 8 Q j^2 for one hold, 4 P j^2 for two).
#include "online/otg_peaks.h"

#include <initializer_list>

#include "online/otg_poly.h"

namespace otg::detail {
namespace {

// Below this middle-ramp duration the kind without holds degenerates into a
// single ramp (its formula divides by it), s.
constexpr double kMinMiddleRamp = 1e-12;

// A ramp to a held limit from an acceleration at that limit up to rounding
// takes no time; a ramp of truly negative duration stays negative (no such
// profile).
// The slack is what an acceleration within A by kLimitRel needs.
double nonnegative(const Dof& q, double t) { return t < 0.0 && t >= -kLimitRel * q.A / q.J - kDurationTol ? 0.0 : t; }

// Keeps *best when the candidate is slower or fails its check.
void offer(const Dof& q, double* t, const double* j, Segments* best) {
    double T;
    if (!segments_reach_target(q, t, j, 5, &T) || !(T < best->T)) return;
    for (int k = 0; k < 5; ++k) {
        best->t[k] = t[k];
        best->j[k] = j[k];
    }
    best->t[5] = best->t[6] = 0.0;
    best->j[5] = best->j[6] = 0.0;
    best->T = T;
}

// No hold: x = duration of the middle ramp.
void no_hold(const Dof& q, double j, const double jj[5], Segments* best) {
    const double a0 = q.a0, af = q.af, v0 = q.v0, vf = q.vf;
    const double a02 = a0 * a0, af2 = af * af;
    double c[5];
    c[4] = 2.0 * j * j * j;
    c[3] = 0.0;
    c[2] = -4.0 * j * (a02 + af2) + 8.0 * j * j * (v0 + vf);
    c[1] = -8.0 * q.D * j * j + 8.0 * (a02 * a0 - af2 * af) / 3.0 - 8.0 * j * (a0 * v0 - af * vf);
    c[0] = -(a02 - af2) * (a02 - af2) / (2.0 * j) - 2.0 * j * (v0 - vf) * (v0 - vf) +
           2.0 * (v0 - vf) * (a02 - af2);
    // The peaks lie beyond both ends (x >= (a0 - af) / j) and within +/-A;
    // the duration 2 x + alpha must beat the best so far.
    const double alpha = (af - a0) / j;
    const double lo = std::fmax(kMinMiddleRamp, -alpha);
    const double hi = std::fmin(2.0 * q.A / q.J, (best->T - alpha) / 2.0);
    if (!(lo <= hi)) return;
    double x[poly::kMaxRoots];
    const int n = poly::roots_in(c, 4, lo, hi, x);
    for (int k = 0; k < n; ++k) {
        const double T = 2.0 * x[k] + alpha;
        const double t4 = (a0 * T + j * T * T / 2.0 - j * x[k] * x[k] - (vf - v0)) / (2.0 * j * x[k]);
        double t[5] = {x[k] + alpha - t4, 0.0, x[k], 0.0, t4};
        offer(q, t, jj, best);
    }
}

// A hold at the first peak P: x = duration of the middle ramp.
void first_hold(const Dof& q, double j, const double jj[5], Segments* best) {
    const double a0 = q.a0, af = q.af, v0 = q.v0, vf = q.vf, P = j > 0.0 ? q.A : -q.A;
    const double t0 = nonnegative(q, (P - a0) / j);
    if (t0 < 0.0) return;
    const double a02 = a0 * a0, af2 = af * af, P2 = P * P;
    double c[5];
    c[4] = 4.0 * j * j * j * j;
    c[3] = -8.0 * P * j * j * j;
    c[2] = 4.0 * j * j * (P2 - af2) + 8.0 * j * j * j * vf;
    c[1] = 0.0;
    c[0] = -8.0 * q.D * P * j * j - 2.0 * P2 * (a02 - af2) + 8.0 * P * (a02 * a0 - af2 * af) / 3.0 -
           (a02 * a02 - af2 * af2) - 4.0 * j * j * (v0 * v0 - vf * vf) + 4.0 * j * v0 * (P - a0) * (P - a0) -
           4.0 * j * vf * (P - af) * (P - af);
    // The last ramp rises from the second peak to af: x >= (P - af) / j.
    const double lo = std::fmax(0.0, (P - af) / j);
    if (!(lo <= 2.0 * q.A / q.J)) return;
    double x[poly::kMaxRoots];
    const int n = poly::roots_in(c, 4, lo, 2.0 * q.A / q.J, x);
    for (int k = 0; k < n; ++k) {
        const double h1 = (j * x[k] * x[k] - 2.0 * P * x[k] + (a02 - af2) / (2.0 * j) - v0 + vf) / P;
        double t[5] = {t0, h1, x[k], 0.0, x[k] + (af - P) / j};
        offer(q, t, jj, best);
    }
}

// A hold at the second peak Q: x = duration of the middle ramp.
void second_hold(const Dof& q, double j, const double jj[5], Segments* best) {
    const double a0 = q.a0, af = q.af, v0 = q.v0, vf = q.vf, Q = j > 0.0 ? -q.A : q.A;
    const double t4 = nonnegative(q, (af - Q) / j);
    if (t4 < 0.0) return;
    const double a02 = a0 * a0, af2 = af * af, Q2 = Q * Q;
    double c[5];
    c[4] = -4.0 * j * j * j * j;
    c[3] = -8.0 * Q * j * j * j;
    c[2] = -4.0 * j * j * (Q2 - a02) - 8.0 * j * j * j * v0;
    c[1] = 0.0;
    c[0] = -8.0 * q.D * Q * j * j - 2.0 * Q2 * (a02 - af2) + 8.0 * Q * (a02 * a0 - af2 * af) / 3.0 -
           (a02 * a02 - af2 * af2) - 4.0 * j * j * (v0 * v0 - vf * vf) + 4.0 * j * v0 * (Q - a0) * (Q - a0) -
           4.0 * j * vf * (Q - af) * (Q - af);
    // The first ramp reaches the first peak from a0: x >= (a0 - Q) / j.
    const double lo = std::fmax(0.0, (a0 - Q) / j);
    if (!(lo <= 2.0 * q.A / q.J)) return;
    double x[poly::kMaxRoots];
    const int n = poly::roots_in(c, 4, lo, 2.0 * q.A / q.J, x);
    for (int k = 0; k < n; ++k) {
        const double h2 = (-j * x[k] * x[k] - 2.0 * Q * x[k] + (a02 - af2) / (2.0 * j) - v0 + vf) / Q;
        double t[5] = {x[k] + (Q - a0) / j, 0.0, x[k], h2, t4};
        offer(q, t, jj, best);
    }
}

// Holds at both peaks: x = duration of the first hold.
void both_holds(const Dof& q, double j, const double jj[5], Segments* best) {
    const double a0 = q.a0, af = q.af, v0 = q.v0, vf = q.vf, P = j > 0.0 ? q.A : -q.A;
    const double t0 = nonnegative(q, (P - a0) / j), t2 = 2.0 * P / j, t4 = nonnegative(q, (af + P) / j);
    if (t0 < 0.0 || t4 < 0.0) return;
    const double a02 = a0 * a0, af2 = af * af, P2 = P * P;
    double c[3];
    c[2] = 4.0 * P2 * j * j;
    c[1] = 12.0 * P2 * P * j - 4.0 * P * a02 * j + 8.0 * P * j * j * v0;
    c[0] = -4.0 * q.D * P * j * j + 8.0 * P2 * P2 - 7.0 * P2 * a02 - P2 * af2 + 4.0 * P * (a02 * a0 - af2 * af) / 3.0 +
           (a02 * a02 - af2 * af2) / 2.0 + 2.0 * j * j * (v0 * v0 - vf * vf) +
           j * v0 * (14.0 * P2 - 4.0 * P * a0 - 2.0 * a02) + j * vf * (2.0 * P2 + 4.0 * P * af + 2.0 * af2);
    // Duration t0 + t2 + t4 + 2 x + (h2 - x), which must beat the best so far.
    const double h2_minus_x = (v0 - vf) / P + (af2 - a02) / (2.0 * P * j);
    const double hi = (best->T - t0 - t2 - t4 - h2_minus_x) / 2.0;
    if (!(hi >= 0.0)) return;
    double x[2];
    const int n = poly::quadratic_in(c, 0.0, hi, x);
    for (int k = 0; k < n; ++k) {
        double t[5] = {t0, x[k], t2, x[k] + h2_minus_x, t4};
        offer(q, t, jj, best);
    }
}

}  // namespace

bool segments_reach_target(const Dof& q, double* t, const double* j, int n, double* T) {
    double p = 0.0, v = q.v0, a = q.a0, total = 0.0;
    for (int k = 0; k < n; ++k) {
        double h = t[k];
        if (!(h >= -kDurationTol)) return false;
        if (h < 0.0) h = t[k] = 0.0;
        if (h == 0.0) continue;
        const double jk = j[k];
        // A velocity extreme inside the segment, where the acceleration crosses zero.
        if (jk != 0.0) {
            const double tz = -a / jk;
            if (tz > 0.0 && tz < h && !within(v + a * tz + jk * tz * tz / 2.0, q.V)) return false;
        }
        p += h * (v + h * (a / 2.0 + h * jk / 6.0));
        v += h * (a + h * jk / 2.0);
        a += h * jk;
        total += h;
        if (!within(a, q.A) || !within(v, q.V)) return false;
    }
    *T = total;
    return std::fabs(p - q.D) <= pos_tol(q) && std::fabs(v - q.vf) <= kEndVelTol * (q.V > 1.0 ? q.V : 1.0) &&
           std::fabs(a - q.af) <= kEndAccTol * (q.A > 1.0 ? q.A : 1.0);
}

bool fastest_without_cruise(const Dof& q, Segments* best) {
    best->T = kInf;
    // The kinds whose durations grow with their unknown come last: the best
    // time found before them bounds their range.
    for (double j : {q.J, -q.J}) {
        const double jj[5] = {j, 0.0, -j, 0.0, j};
        first_hold(q, j, jj, best);
        second_hold(q, j, jj, best);
    }
    for (double j : {q.J, -q.J}) {
        const double jj[5] = {j, 0.0, -j, 0.0, j};
        no_hold(q, j, jj, best);
        both_holds(q, j, jj, best);
    }
    return best->T < kInf;
}

}  // namespace otg::detail
