// Closed-form profiles without a cruise. See otg_peaks.h.
//
// Notation: j the signed jerk of the first ramp, P = sign(j) A and
// Q = -sign(j) A the peaks when held, dv = vf - v0, x the unknown. The
// polynomials are the position equation D(x) - D multiplied by a factor that
// clears the denominators (8 j^2 x for the kind without holds, 8 P j^2 and
// 8 Q j^2 for one hold, 4 P j^2 for two).
#include "online/otg_peaks.h"

#include <initializer_list>
#include <utility>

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

// Keeps *best when the candidate is faster and passes its check; true then.
bool offer(const Dof& q, double* t, const double* j, Segments* best) {
    double T;
    if (!segments_reach_target(q, t, j, 5, &T) || !(T < best->T)) return false;
    for (int k = 0; k < 5; ++k) {
        best->t[k] = t[k];
        best->j[k] = j[k];
    }
    best->t[5] = best->t[6] = 0.0;
    best->j[5] = best->j[6] = 0.0;
    best->T = T;
    return true;
}

// One kind for one sign of the jerk. In every kind the duration grows with
// the unknown x on x >= 0 (2 x + const without holds and with both, const +
// (J / A) x^2 with one hold), so the least x that passes the check is the
// kind's best, and the best time so far bounds x from above. `bound` is a
// lower bound of the kind's duration, for trying the kinds in order.
struct Kind {
    int hold;      // 0 none, 1 first peak, 2 second peak, 3 both
    double j;      // jerk of the first ramp, rad/s^3
    double lo;     // least x the ramps allow, s
    double c;      // duration = c + 2 x (holds 0, 3) or c + (J / A) x^2 (holds 1, 2), s
    double bound;  // s; kInf when the kind cannot occur
};

Kind make_kind(const Dof& q, int hold, double j) {
    const double a0 = q.a0, af = q.af, P = j > 0.0 ? q.A : -q.A, Q = -P;
    // Velocity change left to the holds, over their acceleration: K / P.
    const double K = (a0 * a0 - af * af) / (2.0 * j) - q.v0 + q.vf;
    Kind k{hold, j, 0.0, 0.0, kInf};
    switch (hold) {
        case 0: {
            // The peaks lie beyond both ends: x >= (a0 - af) / j.
            const double alpha = (af - a0) / j;
            k.lo = max2(kMinMiddleRamp, -alpha);
            k.c = alpha;
            k.bound = k.c + 2.0 * k.lo;
            break;
        }
        case 1: {
            const double t0 = nonnegative(q, (P - a0) / j);
            if (t0 < 0.0) return k;
            // The last ramp rises from the second peak to af: x >= (P - af) / j.
            k.lo = max2(0.0, (P - af) / j);
            k.c = t0 + (af - P) / j + K / P;
            k.bound = max2(k.c + q.J / q.A * k.lo * k.lo, t0 + 2.0 * k.lo + (af - P) / j);
            break;
        }
        case 2: {
            const double t4 = nonnegative(q, (af - Q) / j);
            if (t4 < 0.0) return k;
            // The first ramp reaches the first peak from a0: x >= (a0 - Q) / j.
            k.lo = max2(0.0, (a0 - Q) / j);
            k.c = (Q - a0) / j + t4 + K / Q;
            k.bound = max2(k.c + q.J / q.A * k.lo * k.lo, 2.0 * k.lo + (Q - a0) / j + t4);
            break;
        }
        default: {
            const double t0 = nonnegative(q, (P - a0) / j), t4 = nonnegative(q, (af + P) / j);
            if (t0 < 0.0 || t4 < 0.0) return k;
            // Both holds, x the first: the second lasts x - K / P.
            k.lo = max2(0.0, K / P);
            k.c = t0 + 2.0 * P / j + t4 - K / P;
            k.bound = k.c + 2.0 * k.lo;
            break;
        }
    }
    if (k.lo > 2.0 * q.A / q.J && hold != 3) k.bound = kInf;  // the middle ramp spans at most 2 A / J
    return k;
}

// Largest x whose duration beats `limit`.
double x_below(const Dof& q, const Kind& k, double limit) {
    if (k.hold == 1 || k.hold == 2) return limit > k.c ? std::sqrt((limit - k.c) * q.A / q.J) : -1.0;
    return (limit - k.c) / 2.0;
}

// Narrows [lo, hi] to where the velocity equation leaves the peaks within
// the limits; false when nothing is left. Without holds it fixes both peaks:
// with C = j dv + (a0^2 - af^2) / 2, the peaks (mirrored by the sign of j) are
// (J x + C / (J x)) / 2 <= A and (C / (J x) - J x) / 2 >= -A. With one hold
// it fixes the hold, (J / A) x^2 - 2 x + K / R >= 0 (R the held peak), a
// convex function of x: when it is negative at both ends it is negative
// between them.
bool narrow(const Dof& q, const Kind& k, double* lo, double* hi) {
    const double A = q.A, J = q.J, j = k.j;
    if (k.hold == 0) {
        const double C = j * (q.vf - q.v0) + (q.a0 * q.a0 - q.af * q.af) / 2.0;
        const double A2 = A * A;
        if (!(std::fabs(C) <= A2 * (1.0 + kLimitRel))) return false;
        const double r1 = std::sqrt(max2(0.0, A2 - C)), r2 = std::sqrt(max2(0.0, A2 + C));
        // A little slack: the check of the candidate decides at the limit.
        const double slack = kLimitRel * A / J;
        *lo = max2(*lo, max2(A - r1, A - r2) / J - slack);
        *hi = min2(*hi, min2(A + r1, A + r2) / J + slack);
        return *lo <= *hi;
    }
    if (k.hold == 1 || k.hold == 2) {
        const double R = (k.hold == 1) == (j > 0.0) ? A : -A;
        const double K = (q.a0 * q.a0 - q.af * q.af) / (2.0 * j) - q.v0 + q.vf;
        const auto hold = [&](double x) { return J / A * x * x - 2.0 * x + K / R; };
        const double tol = kDurationTol + kLimitRel * (A / J + std::fabs(K / R));
        return hold(*lo) >= -tol || hold(*hi) >= -tol;
    }
    return true;
}

// Tries the roots of the kind's polynomial, least first.
void solve_kind(const Dof& q, const Kind& k, Segments* best) {
    const double a0 = q.a0, af = q.af, v0 = q.v0, vf = q.vf, j = k.j;
    const double P = j > 0.0 ? q.A : -q.A, Q = -P;
    const double a02 = a0 * a0, af2 = af * af;
    const double jj[5] = {j, 0.0, -j, 0.0, j};
    double lo = k.lo;
    double hi = x_below(q, k, best->T);
    if (k.hold != 3 && hi > 2.0 * q.A / q.J) hi = 2.0 * q.A / q.J;
    if (!(lo <= hi) || !narrow(q, k, &lo, &hi)) return;
    double c[5];
    double x[poly::kMaxRoots];
    int n;
    if (k.hold == 0) {
        c[4] = 2.0 * j * j * j;
        c[3] = 0.0;
        c[2] = -4.0 * j * (a02 + af2) + 8.0 * j * j * (v0 + vf);
        c[1] = -8.0 * q.D * j * j + 8.0 * (a02 * a0 - af2 * af) / 3.0 - 8.0 * j * (a0 * v0 - af * vf);
        c[0] = -(a02 - af2) * (a02 - af2) / (2.0 * j) - 2.0 * j * (v0 - vf) * (v0 - vf) +
               2.0 * (v0 - vf) * (a02 - af2);
        n = poly::roots_in(c, 4, lo, hi, x);
    } else if (k.hold == 1 || k.hold == 2) {
        // With one hold at the peak R (P first, Q second); the same constant term.
        const double R = k.hold == 1 ? P : Q, R2 = R * R;
        const double sgn = k.hold == 1 ? 1.0 : -1.0;
        c[4] = sgn * 4.0 * j * j * j * j;
        c[3] = -8.0 * R * j * j * j;
        c[2] = k.hold == 1 ? 4.0 * j * j * (R2 - af2) + 8.0 * j * j * j * vf
                           : -4.0 * j * j * (R2 - a02) - 8.0 * j * j * j * v0;
        c[1] = 0.0;
        c[0] = -8.0 * q.D * R * j * j - 2.0 * R2 * (a02 - af2) + 8.0 * R * (a02 * a0 - af2 * af) / 3.0 -
               (a02 * a02 - af2 * af2) - 4.0 * j * j * (v0 * v0 - vf * vf) + 4.0 * j * v0 * (R - a0) * (R - a0) -
               4.0 * j * vf * (R - af) * (R - af);
        n = poly::roots_in(c, 4, lo, hi, x);
    } else {
        const double P2 = P * P;
        c[2] = 4.0 * P2 * j * j;
        c[1] = 12.0 * P2 * P * j - 4.0 * P * a02 * j + 8.0 * P * j * j * v0;
        c[0] = -4.0 * q.D * P * j * j + 8.0 * P2 * P2 - 7.0 * P2 * a02 - P2 * af2 + 4.0 * P * (a02 * a0 - af2 * af) / 3.0 +
               (a02 * a02 - af2 * af2) / 2.0 + 2.0 * j * j * (v0 * v0 - vf * vf) +
               j * v0 * (14.0 * P2 - 4.0 * P * a0 - 2.0 * a02) + j * vf * (2.0 * P2 + 4.0 * P * af + 2.0 * af2);
        n = poly::quadratic_in(c, lo, hi, x);
    }
    const double K = (a02 - af2) / (2.0 * j) - v0 + vf;
    for (int i = 0; i < n; ++i) {
        const double xi = x[i];
        double t[5];
        switch (k.hold) {
            case 0: {
                const double alpha = (af - a0) / j, T = 2.0 * xi + alpha;
                const double t4 = (a0 * T + j * T * T / 2.0 - j * xi * xi - (vf - v0)) / (2.0 * j * xi);
                t[0] = xi + alpha - t4;
                t[1] = 0.0;
                t[4] = t4;
                t[3] = 0.0;
                break;
            }
            case 1:
                t[0] = nonnegative(q, (P - a0) / j);
                t[1] = (j * xi * xi - 2.0 * P * xi + K) / P;
                t[3] = 0.0;
                t[4] = xi + (af - P) / j;
                break;
            case 2:
                t[0] = xi + (Q - a0) / j;
                t[1] = 0.0;
                t[3] = (-j * xi * xi - 2.0 * Q * xi + K) / Q;
                t[4] = nonnegative(q, (af - Q) / j);
                break;
            default:
                t[0] = nonnegative(q, (P - a0) / j);
                t[1] = xi;
                t[3] = xi - K / P;
                t[4] = nonnegative(q, (af + P) / j);
                break;
        }
        t[2] = k.hold == 3 ? 2.0 * P / j : xi;
        if (offer(q, t, jj, best)) return;  // the least x that passes is the kind's best
    }
}

// ---- Three ramps of a given duration ----
//
// For synchronisation: three ramps with a hold at one peak whose level is
// free (inside the limits), the other peak without hold. For a level `a` of
// the held peak and duration T the rest is closed form: with x the middle
// ramp, the hold lasts T - (af - a0) / j - 2 x, and the velocity equation
// gives x^2 = w(a). The position then is a continuous function of the level;
// its sign changes on a grid of levels are refined by bisection.

// Distance covered by n segments from q's start (a duration below zero
// counts as none), rad.
double distance_of(const Dof& q, const double* t, const double* jj, int n) {
    double p = 0.0, v = q.v0, acc = q.a0;
    for (int k = 0; k < n; ++k) {
        const double d = t[k] > 0.0 ? t[k] : 0.0;
        p += d * (v + d * (0.5 * acc + d * jj[k] * (1.0 / 6.0)));
        v += d * (acc + 0.5 * d * jj[k]);
        acc += d * jj[k];
    }
    return p;
}

constexpr int kLevelCells = 64;   // grid of the held level over [-A, A]
constexpr int kLevelIters = 100;  // bisection steps on one sign change
// A held level's bracket this narrow, as a fraction of the acceleration limit
// A (so in the acceleration's unit once scaled), holds its root.
constexpr double kLevelWidthOfA = 1e-15;

// Scans x over [x0, x1] on `cells` cells for sign changes of the position
// miss that eval(x, &miss) gives (false where the segments do not exist),
// refines each by bisection down to `width` and hands the root to accept(x),
// which builds and checks its segments; true at the first it accepts. Where
// the segments stop existing between two grid points, the edge is found by
// bisection and sampled too: a root may lie between it and the last point.
template <class Eval, class Accept>
bool scan_sign_changes(Eval eval, double x0, double x1, int cells, double width, Accept accept) {
    const auto root = [&](double lo, double m_lo, double hi) {
        for (int it = 0; it < kLevelIters && std::fabs(hi - lo) > width; ++it) {
            const double mid = 0.5 * (lo + hi);
            double mm;
            if (!eval(mid, &mm)) break;
            if ((mm < 0.0) == (m_lo < 0.0)) {
                lo = mid;
                m_lo = mm;
            } else {
                hi = mid;
            }
        }
        return accept(0.5 * (lo + hi));
    };
    const auto edge = [&](double in, double out, double* m) {
        for (int it = 0; it < kLevelIters && std::fabs(out - in) > width; ++it) {
            const double mid = 0.5 * (in + out);
            double mm;
            if (eval(mid, &mm)) in = mid; else out = mid;
        }
        eval(in, m);
        return in;
    };
    double x_prev = x0, m_prev = 0.0;
    bool have_prev = false;
    for (int c = 0; c <= cells; ++c) {
        const double x = x0 + (x1 - x0) * c / cells;
        double m;
        const bool have = eval(x, &m);
        if (c > 0 && have != have_prev) {
            double me;
            const double xe = have ? edge(x, x_prev, &me) : edge(x_prev, x, &me);
            if (have_prev && (me < 0.0) != (m_prev < 0.0) && root(x_prev, m_prev, xe)) return true;
            x_prev = xe;
            m_prev = me;
            have_prev = true;
        }
        if (!have) {
            have_prev = false;
            x_prev = x;
            continue;
        }
        if (have_prev && (m < 0.0) != (m_prev < 0.0) && root(x_prev, m_prev, x)) return true;
        x_prev = x;
        m_prev = m;
        have_prev = true;
    }
    return false;
}

// Keeps n checked segments as the profile *out: the rest of the seven empty.
bool keep_checked(const Dof& q, double* t, const double* jj, int n, Segments* out) {
    double T;
    if (!segments_reach_target(q, t, jj, n, &T)) return false;
    for (int k = 0; k < 7; ++k) {
        out->t[k] = k < n ? t[k] : 0.0;
        out->j[k] = k < n ? jj[k] : 0.0;
    }
    out->T = T;
    return true;
}

// Segments for the held peak (1 first, 2 second) at level a; false when they
// do not exist. *miss = position reached - D.
bool held_at(const Dof& q, int which, double j, double a, double T, double t[5], double* miss) {
    const double alpha = (q.af - q.a0) / j;
    const double w = which == 1 ? ((q.af * q.af - q.a0 * q.a0) / (2.0 * j) + a * (T - alpha) - (q.vf - q.v0)) / j
                                : ((q.vf - q.v0) - (q.af * q.af - q.a0 * q.a0) / (2.0 * j) - a * (T - alpha)) / j;
    if (!(w >= 0.0)) return false;
    const double x = std::sqrt(w);
    const double h = T - alpha - 2.0 * x;
    if (which == 1) {  // a0 -> a, hold, -> a - j x, -> af
        t[0] = (a - q.a0) / j;
        t[1] = h;
        t[3] = 0.0;
        t[4] = (q.af - a) / j + x;
    } else {  // a0 -> a + j x, -> a, hold, -> af
        t[0] = (a - q.a0) / j + x;
        t[1] = 0.0;
        t[3] = h;
        t[4] = (q.af - a) / j;
    }
    t[2] = x;
    const double jj[5] = {j, 0.0, -j, 0.0, j};
    for (int k = 0; k < 5; ++k)
        if (t[k] < -kDurationTol) return false;
    *miss = distance_of(q, t, jj, 5) - q.D;
    return true;
}

// The levels the linear conditions allow: the ramp to or from the held peak
// not reversed, the middle ramp's square w(a) (linear in a) within [0, H^2]
// with H = (T - (af - a0) / j) / 2 (so that the hold lasts at least nothing),
// the level within +/-A. The grid of levels spans this range only, so that a
// narrow range is still sampled finely. false when it is empty.
bool level_range(const Dof& q, int which, double j, double T, double* lo, double* hi) {
    const double m = T - (q.af - q.a0) / j;  // twice H
    if (!(m >= 0.0)) return false;
    *lo = -q.A;
    *hi = q.A;
    // The ramp beside the hold: a0 -> a (first peak) or a -> af (second), in the direction of j.
    if ((which == 1) == (j > 0.0)) *lo = max2(*lo, which == 1 ? q.a0 : q.af);
    else *hi = min2(*hi, which == 1 ? q.a0 : q.af);
    // w(a) = (c0 + g a) / j, for the first peak c0 = (af^2 - a0^2) / (2 j) - dv, g = m;
    // for the second the negatives.
    const double sgn = which == 1 ? 1.0 : -1.0;
    const double c0 = sgn * ((q.af * q.af - q.a0 * q.a0) / (2.0 * j) - (q.vf - q.v0)) / j;
    const double g = sgn * m / j;
    const double top = m * m / 4.0;
    if (g != 0.0) {
        double a1 = -c0 / g, a2 = (top - c0) / g;  // w = 0 and w = H^2
        if (a1 > a2) std::swap(a1, a2);
        *lo = max2(*lo, a1);
        *hi = min2(*hi, a2);
    } else if (!(c0 >= 0.0 && c0 <= top)) {
        return false;
    }
    return *lo <= *hi;
}

// ---- Four ramps of a given duration ----
//
// For synchronisation as well: four ramps of the acceleration without holds,
// at jerk +j, -j, +j, -j, through a peak u, a valley w and a peak z (mirrored
// by the sign of j). A joint whose acceleration must rise, fall short of zero
// and rise again (or the mirror) takes durations no profile through zero
// acceleration offers. The duration gives u + z = H + w with
// H = (J T + b0 + bf) / 2, the velocity u^2 + z^2 = J dv + w^2 + (b0^2 + bf^2) / 2,
// so u and z are the roots of a quadratic in each valley level w. The ramps
// between them do not run backwards only for w <= w_ where the quadratic's
// two roots meet; the larger root as u from w = -A up to w_, then the
// smaller one back down to -A, is one continuous path (cut to where both
// peaks keep the limit), on which the sign changes of the position are
// refined by bisection.

constexpr int kValleyCells = 128;  // grid of that path
constexpr double kValleyWidth = 1e-16;  // a bracket this narrow on the path's parameter (0..2, no unit) holds its root

// The valleys [w_lo, w_hi] on the path's way up; the peaks within +/-A
// there. The quadratic's discriminant is w^2 - 2 H w + K0, and the peaks
// (S +/- r) / 2 stay within +/-A where r <= 2 A - S and r <= S + 2 A: both
// linear in w once squared. A little slack: the check of the candidate
// decides at the limit.
bool valley_range(const Dof& q, double H, double K0, double w_top, double* w_lo, double* w_hi) {
    const double A = q.A, slack = kLimitRel * A;
    *w_lo = -A;
    *w_hi = min2(w_top, 2.0 * A - H + slack);
    *w_lo = max2(*w_lo, -H - 2.0 * A - slack);
    // alpha w <= beta
    const double alpha[2] = {4.0 * (A - H), -4.0 * (H + A)};
    const double beta[2] = {(2.0 * A - H) * (2.0 * A - H) - K0, (H + 2.0 * A) * (H + 2.0 * A) - K0};
    for (int k = 0; k < 2; ++k) {
        if (alpha[k] > 0.0) *w_hi = min2(*w_hi, beta[k] / alpha[k] + slack);
        else if (alpha[k] < 0.0) *w_lo = max2(*w_lo, beta[k] / alpha[k] - slack);
        else if (beta[k] < 0.0) return false;
    }
    return *w_lo <= *w_hi;
}

// Segments on the path at parameter s in [0, 2] (up from w_lo to w_hi on the
// larger root as u, back down on the smaller); false when they do not exist.
// *miss = position reached - D.
bool four_at(const Dof& q, double j, double H, double w_lo, double w_hi, double s, double t[4], double* miss) {
    const double sg = j > 0.0 ? 1.0 : -1.0, J = q.J;
    const double b0 = sg * q.a0, bf = sg * q.af, dv = sg * (q.vf - q.v0);
    const double w = s <= 1.0 ? w_lo + (w_hi - w_lo) * s : w_hi - (w_hi - w_lo) * (s - 1.0);
    const double S = H + w;
    const double disc = 2.0 * (J * dv + w * w + 0.5 * (b0 * b0 + bf * bf)) - S * S;
    const double r = std::sqrt(max2(0.0, disc));
    const double u = 0.5 * (S + (s <= 1.0 ? r : -r)), z = S - u;
    t[0] = (u - b0) / J;
    t[1] = (u - w) / J;
    t[2] = (z - w) / J;
    t[3] = (z - bf) / J;
    const double jj[4] = {j, -j, j, -j};
    for (int k = 0; k < 4; ++k)
        if (t[k] < -kDurationTol) return false;
    *miss = distance_of(q, t, jj, 4) - q.D;
    return true;
}

// ---- Three ramps with holds at two levels, of a given duration ----
//
// For synchronisation as well, the most general of these forms: a0 -> L1,
// a hold at L1, L1 -> L2, a hold at L2, L2 -> af, each ramp's jerk +J or -J
// as its levels ask (so that two ramps may run the same way, a hold in the
// middle of a rise). Four unknowns (L1, L2 and the holds) for three
// equations; two kinds pin one of them: L1 at the limit +A or -A (both holds
// then follow linearly from the duration and the velocity), or no hold at
// L1 with L1 beyond its neighbours (L1 then follows from a quadratic). The
// other level L2 is scanned over [-A, A] and each sign change of the
// position refined by bisection. The same kinds with L2 pinned are those of
// the joint run backwards in time (start and target swapped, velocities
// negated), whose segments are reversed.

constexpr int kHeldCells = 128;  // grid of the scanned level

// Segments of kind `kind` (0: L1 = +A, 1: L1 = -A, 2: L1 a peak without
// hold, 3: L1 a valley without hold) at L2 = l; false when they do not exist.
// Durations may come out negative: the position stays continuous in l, and
// the check of the refined candidate rejects them. *miss = position - D.
bool levels_at(const Dof& q, int kind, double l, double T, double t[5], double jj[5], double* miss) {
    const double J = q.J, a0 = q.a0, af = q.af;
    const double r3 = std::fabs(af - l) / J;
    const double dv3 = (l + af) * r3 / 2.0;  // velocity change of the last ramp
    double l1, h1, h2;
    if (kind < 2) {
        l1 = kind == 0 ? q.A : -q.A;
        if (l1 == l) return false;
        const double r1 = std::fabs(l1 - a0) / J, r2 = std::fabs(l - l1) / J;
        const double tau = T - r1 - r2 - r3;  // both holds
        const double nu = q.vf - q.v0 - (a0 + l1) * r1 / 2.0 - (l1 + l) * r2 / 2.0 - dv3;  // their velocity change
        h1 = (nu - l * tau) / (l1 - l);
        h2 = tau - h1;
    } else {
        // L1 beyond a0 and l: ramps of 2 sg L1 - a0 - l over J. With h2 from
        // the duration, the velocity equation is L1^2 - 2 l L1 + c = 0.
        const double sg = kind == 2 ? 1.0 : -1.0;
        const double c = -(a0 * a0 + l * l) / 2.0 + l * (a0 + l) + sg * J * (l * (T - r3) + dv3 - (q.vf - q.v0));
        const double disc = l * l - c;
        if (!(disc >= 0.0)) return false;
        l1 = l + sg * std::sqrt(disc);
        h1 = 0.0;
        h2 = T - r3 - sg * (2.0 * l1 - a0 - l) / J;
    }
    t[0] = std::fabs(l1 - a0) / J;
    t[1] = h1;
    t[2] = std::fabs(l - l1) / J;
    t[3] = h2;
    t[4] = r3;
    jj[0] = l1 >= a0 ? J : -J;
    jj[1] = 0.0;
    jj[2] = l >= l1 ? J : -J;
    jj[3] = 0.0;
    jj[4] = af >= l ? J : -J;
    *miss = distance_of(q, t, jj, 5) - q.D;
    return true;
}

// The kinds with L1 pinned, for q as it stands.
bool held_levels_forward(const Dof& q, double T, Segments* out) {
    const double pos = pos_tol(q);
    double t[5], jj[5];
    for (int kind = 0; kind < 4; ++kind) {
        const auto eval = [&](double l, double* m) { return levels_at(q, kind, l, T, t, jj, m); };
        const auto accept = [&](double l) {
            double m;
            return eval(l, &m) && std::fabs(m) <= pos && keep_checked(q, t, jj, 5, out);
        };
        if (scan_sign_changes(eval, -q.A, q.A, kHeldCells, kLevelWidthOfA * q.A, accept)) return true;
    }
    return false;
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
    // Holds at both peaks first: the most frequent fastest kind away from the
    // velocity limit, and the cheapest (a quadratic); its time bounds the
    // range of the others. They follow in the order of their lower bounds,
    // the quickest first, until one cannot beat the best found.
    for (double j : {q.J, -q.J}) {
        const Kind k = make_kind(q, 3, j);
        if (k.bound < best->T) solve_kind(q, k, best);
    }
    Kind kinds[6];
    int n = 0;
    for (int hold = 0; hold < 3; ++hold)
        for (double j : {q.J, -q.J}) {
            const Kind k = make_kind(q, hold, j);
            if (!(k.bound < best->T)) continue;
            int i = n++;
            for (; i > 0 && kinds[i - 1].bound > k.bound; --i) kinds[i] = kinds[i - 1];
            kinds[i] = k;
        }
    for (int i = 0; i < n && kinds[i].bound < best->T; ++i) solve_kind(q, kinds[i], best);
    return best->T < kInf;
}

bool three_ramps_of_duration(const Dof& q, double T, Segments* out) {
    const double pos = pos_tol(q);
    for (int which = 1; which <= 2; ++which)
        for (double j : {q.J, -q.J}) {
            const double jj[5] = {j, 0.0, -j, 0.0, j};
            double t[5];
            double a_lo, a_hi;
            if (!level_range(q, which, j, T, &a_lo, &a_hi)) continue;
            const auto eval = [&](double a, double* m) { return held_at(q, which, j, a, T, t, m); };
            const auto accept = [&](double a) {
                double m;
                return eval(a, &m) && std::fabs(m) <= pos && keep_checked(q, t, jj, 5, out);
            };
            if (scan_sign_changes(eval, a_lo, a_hi, kLevelCells, kLevelWidthOfA * q.A, accept)) return true;
        }
    return false;
}

bool four_ramps_of_duration(const Dof& q, double T, Segments* out) {
    const double pos = pos_tol(q);
    for (double j : {q.J, -q.J}) {
        const double sg = j > 0.0 ? 1.0 : -1.0;
        const double b0 = sg * q.a0, bf = sg * q.af, dv = sg * (q.vf - q.v0);
        const double H = 0.5 * (q.J * T + b0 + bf);
        // The valley's upper end w_ (the two peaks equal); none: no such profile.
        const double gap = H * H - q.J * dv - 0.5 * (b0 * b0 + bf * bf);
        if (!(gap >= 0.0)) continue;
        const double w_top = H - std::sqrt(2.0 * gap);
        const double K0 = 2.0 * q.J * dv + b0 * b0 + bf * bf - H * H;
        double w_lo, w_hi;
        if (!valley_range(q, H, K0, w_top, &w_lo, &w_hi)) continue;
        const double jj[4] = {j, -j, j, -j};
        double t[4];
        const auto eval = [&](double s, double* m) { return four_at(q, j, H, w_lo, w_hi, s, t, m); };
        const auto accept = [&](double s) {
            double m;
            return eval(s, &m) && std::fabs(m) <= pos && keep_checked(q, t, jj, 4, out);
        };
        if (scan_sign_changes(eval, 0.0, 2.0, 2 * kValleyCells, kValleyWidth, accept)) return true;
    }
    return false;
}

bool held_levels_of_duration(const Dof& q, double T, Segments* out) {
    if (held_levels_forward(q, T, out)) return true;
    // The joint run backwards: from (pf, -vf, af) to (p0, -v0, a0), jerks
    // negated; its segments reversed are a profile of q.
    const Dof back{q.pf, -q.vf, q.af, q.p0, -q.v0, q.a0, q.V, q.A, q.J, -q.D};
    Segments b;
    if (!held_levels_forward(back, T, &b)) return false;
    double t[5], jj[5];
    for (int k = 0; k < 5; ++k) {
        t[k] = b.t[4 - k];
        jj[k] = -b.j[4 - k];
    }
    return keep_checked(q, t, jj, 5, out);
}

}  // namespace otg::detail
