// The first profile form: phases, cruise, root searches. See otg_cruise.h.
#include "online/otg_cruise.h"

#include <cmath>

namespace otg::detail {
namespace {

// ---- One velocity phase ----

// Velocity change of a ramp of the acceleration from x to y at jerk J.
double ramp_dv(double x, double y, double J) { return (x + y) * std::fabs(y - x) / (2.0 * J); }

// Fastest phase from (v0, a0) to (v1, 0) under jerk J and acceleration limit
// A: a ramp to a peak, a hold when the peak reaches A, a ramp to zero. The
// peak lies above both ends when the direct ramp a0 -> 0 changes the velocity
// by less than asked, else below both. Starting beyond A (by rounding: the
// generator's phases start inside the limits), the first segment ramps back
// to A. Also its distance and duration.
void velocity_phase(double v0, double a0, double v1, double J, double A, Phase* ph, double* dist, double* time) {
    const double iJ = 1.0 / J;
    const double s = v1 - v0 >= a0 * std::fabs(a0) * 0.5 * iJ ? 1.0 : -1.0;
    // Mirrored so that the peak lies above both ends.
    const double b0 = s * a0;
    const double dv = s * (v1 - v0);
    // A slightly negative square comes from rounding at the direct ramp only.
    const double ap2 = J * dv + b0 * b0 * 0.5;
    const double ap = ap2 > 0.0 ? std::sqrt(ap2) : 0.0;
    double t0, t1, t2, j0;
    if (ap <= A) {
        // ap >= max(b0, 0) in exact arithmetic; rounding may leave tiny negative durations.
        t0 = (ap - b0) * iJ;
        t0 = t0 > 0.0 ? t0 : 0.0;
        t1 = 0.0;
        t2 = ap * iJ;
        j0 = s * J;
    } else {
        t0 = std::fabs(A - b0) * iJ;
        j0 = A >= b0 ? s * J : -s * J;
        const double dv_hold = dv - ramp_dv(b0, A, J) - A * A * 0.5 * iJ;
        // Non-negative in exact arithmetic (ap > A); rounding only.
        t1 = dv_hold > 0.0 ? dv_hold / A : 0.0;
        t2 = A * iJ;
    }
    ph->t[0] = t0;
    ph->t[1] = t1;
    ph->t[2] = t2;
    ph->j[0] = j0;
    ph->j[1] = 0.0;
    ph->j[2] = -s * J;
    // Distance segment by segment, in Horner form.
    double v = v0, a = a0;
    double d = t0 * (v + t0 * (0.5 * a + t0 * j0 * (1.0 / 6.0)));
    v += t0 * (a + 0.5 * t0 * j0);
    a += t0 * j0;
    d += t1 * (v + 0.5 * t1 * a);
    v += t1 * a;
    d += t2 * (v + t2 * (0.5 * a - t2 * s * J * (1.0 / 6.0)));
    *dist = d;
    *time = t0 + t1 + t2;
}

}  // namespace

// ---- One joint ----

// The second phase run backwards in time is a phase from (vf, -af) to (vc, 0)
// with the same jerks in reverse order and the same distance.
void shape_at(const Dof& q, double vc, Shape* sh) {
    double d1, t1, d2, t2;
    velocity_phase(q.v0, q.a0, vc, q.J, q.A, &sh->ph1, &d1, &t1);
    velocity_phase(q.vf, -q.af, vc, q.J, q.A, &sh->ph2r, &d2, &t2);
    sh->T0 = t1 + t2;
    sh->d = d1 + d2;
}

double miss_at(const Dof& q, double vc) {  // d(vc) - D, rad
    Shape sh;
    shape_at(q, vc, &sh);
    return sh.d - q.D;
}

void sort_small(double* x, int n) {
    for (int i = 1; i < n; ++i)
        for (int k = i; k > 0 && x[k] < x[k - 1]; --k) {
            const double t = x[k];
            x[k] = x[k - 1];
            x[k - 1] = t;
        }
}

namespace {

// Ends of the smooth pieces of d(vc): where a phase's peak changes side and
// where it reaches the acceleration limit, plus -V, 0 and V.
int piece_breaks(const Dof& q, double* x) {
    int n = 0;
    x[n++] = -q.V;
    x[n++] = 0.0;
    x[n++] = q.V;
    const double starts[2][2] = {{q.v0, q.a0}, {q.vf, -q.af}};
    for (const auto& st : starts) {
        const double v = st[0];
        const double a = st[1];
        const double clip = (q.A * q.A - a * a / 2.0) / q.J;
        const double cand[3] = {v + a * std::fabs(a) / (2.0 * q.J), v + clip, v - clip};
        for (double c : cand)
            if (c > -q.V && c < q.V) x[n++] = c;
    }
    sort_small(x, n);
    int m = 0;
    for (int i = 0; i < n; ++i)
        if (m == 0 || x[i] > x[m - 1]) x[m++] = x[i];
    return m;
}

void add_root(Roots* r, double x, double merge) {
    if (r->n > 0 && x - r->x[r->n - 1] <= merge) return;
    if (r->n < kMaxRoots) r->x[r->n++] = x;
}

// Roots of f over the pieces br[0..nb-1]: kScanPerPiece samples per piece,
// every sign change refined.
template <class F>
void scan_roots(F f, const double* br, int nb, double scale, double ftol, Roots* r) {
    r->n = 0;
    const double tol = kVcTolRel * scale;
    const double merge = kRootMergeRel * scale;
    double x_prev = br[0];
    double f_prev = f(x_prev);
    double x_prev2 = x_prev, f_prev2 = 0.0;  // the sample before, f 0: none
    if (f_prev == 0.0) add_root(r, x_prev, merge);
    for (int i = 0; i + 1 < nb; ++i) {
        for (int k = 1; k <= kScanPerPiece; ++k) {
            const double x = k == kScanPerPiece ? br[i + 1]
                                                : br[i] + (br[i + 1] - br[i]) * k / kScanPerPiece;
            const double fx = f(x);
            if (fx == 0.0) {
                add_root(r, x, merge);
            } else if (f_prev != 0.0 && (fx < 0.0) != (f_prev < 0.0)) {
                add_root(r, bracket_root(f, x_prev, f_prev, x, fx, tol, ftol), merge);
            } else if (f_prev2 != 0.0 && (f_prev2 < 0.0) == (fx < 0.0) &&
                       std::fabs(f_prev) < std::fabs(f_prev2) && std::fabs(f_prev) <= std::fabs(fx)) {
                // Three samples of one sign, the middle nearest zero: two
                // roots may lie between the outer two. The parabola through
                // them locates its extreme; a sign change there is refined
                // on both sides.
                const double h1 = x_prev - x_prev2, h2 = x - x_prev;
                const double d1 = (f_prev - f_prev2) / h1, d2 = (fx - f_prev) / h2;
                const double curv = (d2 - d1) / (h1 + h2);
                if (curv != 0.0) {
                    const double xm = 0.5 * (x_prev + x) - d2 / (2.0 * curv);
                    if (xm > x_prev2 && xm < x) {
                        const double fm = f(xm);
                        if (fm == 0.0) {
                            add_root(r, xm, merge);
                        } else if ((fm < 0.0) != (fx < 0.0)) {
                            add_root(r, bracket_root(f, x_prev2, f_prev2, xm, fm, tol, ftol), merge);
                            add_root(r, bracket_root(f, xm, fm, x, fx, tol, ftol), merge);
                        }
                    }
                }
            }
            x_prev2 = x_prev;
            f_prev2 = f_prev;
            x_prev = x;
            f_prev = fx;
        }
    }
}

}  // namespace

void find_roots(const Dof& q, Roots* r) {
    double br[kMaxBreaks];
    const int nb = piece_breaks(q, br);
    scan_roots([&q](double vc) { return miss_at(q, vc); }, br, nb, q.V > 1.0 ? q.V : 1.0,
               kRootPosRel * pos_scale(q), r);
}

// Time with the cruise that fills the distance at vc; kInf when the cruise
// would run backwards (or vc = 0 with a distance left).
double time_with_cruise(const Dof& q, double vc, double* tc, Shape* sh) {
    shape_at(q, vc, sh);
    const double rest = q.D - sh->d;
    if (vc == 0.0) {
        *tc = 0.0;
        return rest == 0.0 ? sh->T0 : kInf;
    }
    const double c = rest / vc;
    if (c < 0.0) return kInf;
    *tc = c;
    return sh->T0 + c;
}

// Time at an end of a feasible interval: with the cruise that fills the
// distance, none at a root (where rounding may leave a cruise of the wrong
// sign), unbounded at zero velocity.
double end_time(const Dof& q, double vc) {
    if (vc == 0.0) return kInf;
    Shape sh;
    shape_at(q, vc, &sh);
    const double c = (q.D - sh.d) / vc;
    return sh.T0 + (c > 0.0 ? c : 0.0);
}

}  // namespace otg::detail
