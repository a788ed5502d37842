#pragma once
// Real roots of polynomials of degree <= 4 inside an interval, for the
// closed-form profile candidates of the online joint generator.
//
// The interval is split at the roots of the derivative (found the same way,
// down to the quadratic, solved directly) into pieces on which the
// polynomial is monotone; a piece whose ends differ in sign holds one root,
// found by Newton steps kept inside the shrinking bracket. A critical point
// at which the polynomial is zero up to rounding is a double root (a profile
// that only touches the target). No allocation, every loop bounded.
#include <cmath>

namespace otg::poly {

constexpr int kMaxRoots = 4;
constexpr int kNewtonIters = 60;     // bound of one bracketed Newton search
constexpr double kStepRel = 4e-16;   // Newton stops below this step, relative to the interval
constexpr double kTangentRel = 1e-11;  // |p| at a critical point, relative to its terms, taken as zero

// p(x) for coefficients c[0] + c[1] x + ... + c[deg] x^deg.
inline double eval(const double* c, int deg, double x) {
    double r = c[deg];
    for (int k = deg - 1; k >= 0; --k) r = r * x + c[k];
    return r;
}

// Size of the terms of p at x: the rounding scale of eval.
inline double magnitude(const double* c, int deg, double x) {
    const double ax = std::fabs(x);
    double r = std::fabs(c[deg]);
    for (int k = deg - 1; k >= 0; --k) r = r * ax + std::fabs(c[k]);
    return r;
}

// Root of p in [a, b], where p(a) and p(b) differ in sign and p is monotone.
inline double bracketed(const double* c, const double* dc, int deg, double a, double fa, double b, double fb) {
    double x = a - fa * (b - a) / (fb - fa);
    if (!(x > a && x < b)) x = 0.5 * (a + b);
    const double tol = kStepRel * (std::fabs(a) + std::fabs(b) + (b - a));
    for (int it = 0; it < kNewtonIters; ++it) {
        const double f = eval(c, deg, x);
        if (f == 0.0) return x;
        if ((f < 0.0) == (fa < 0.0)) {
            a = x;
            fa = f;
        } else {
            b = x;
        }
        const double d = eval(dc, deg - 1, x);
        double nx = d != 0.0 ? x - f / d : 0.5 * (a + b);
        if (!(nx > a && nx < b)) nx = 0.5 * (a + b);
        if (std::fabs(nx - x) <= tol || b - a <= tol) return nx;
        x = nx;
    }
    return x;
}

// Roots of c[0] + c[1] x + c[2] x^2 in [lo, hi], ascending; their count.
inline int quadratic_in(const double* c, double lo, double hi, double* out) {
    int n = 0;
    if (c[2] == 0.0) {
        if (c[1] != 0.0) {
            const double x = -c[0] / c[1];
            if (x >= lo && x <= hi) out[n++] = x;
        }
        return n;
    }
    const double disc = c[1] * c[1] - 4.0 * c[2] * c[0];
    double r[2];
    int m = 0;
    if (disc < 0.0) {
        // A double root lost to rounding: the vertex, when p is zero there up to rounding.
        const double x = -c[1] / (2.0 * c[2]);
        if (std::fabs(eval(c, 2, x)) <= kTangentRel * magnitude(c, 2, x)) r[m++] = x;
    } else {
        // The form without cancellation.
        const double s = std::sqrt(disc);
        const double qq = -0.5 * (c[1] + (c[1] >= 0.0 ? s : -s));
        r[m++] = qq / c[2];
        if (qq != 0.0) r[m++] = c[0] / qq;
        if (m == 2 && r[0] > r[1]) {
            const double t = r[0];
            r[0] = r[1];
            r[1] = t;
        }
    }
    for (int k = 0; k < m; ++k)
        if (r[k] >= lo && r[k] <= hi) out[n++] = r[k];
    return n;
}

// Roots of the polynomial c of degree deg (<= 4) in [lo, hi], ascending; their count.
inline int roots_in(const double* c, int deg, double lo, double hi, double* out) {
    while (deg > 0 && c[deg] == 0.0) --deg;
    if (deg <= 2) {
        if (deg == 0) return 0;
        double cc[3] = {c[0], c[1], deg == 2 ? c[2] : 0.0};
        return quadratic_in(cc, lo, hi, out);
    }
    double dc[4];
    for (int k = 1; k <= deg; ++k) dc[k - 1] = k * c[k];
    double crit[kMaxRoots];
    int nc;
    if (deg == 4 && c[1] == 0.0) {
        // p' = x (2 c2 + 3 c3 x + 4 c4 x^2): zero and the roots of a quadratic.
        double r[2];
        const int nr = quadratic_in(dc + 1, lo, hi, r);
        nc = 0;
        bool zero = !(0.0 >= lo && 0.0 <= hi);  // zero placed, or outside
        for (int k = 0; k < nr; ++k) {
            if (!zero && 0.0 < r[k]) {
                crit[nc++] = 0.0;
                zero = true;
            }
            crit[nc++] = r[k];
        }
        if (!zero) crit[nc++] = 0.0;
    } else {
        nc = roots_in(dc, deg - 1, lo, hi, crit);
    }
    double pts[kMaxRoots + 2];
    int np = 0;
    pts[np++] = lo;
    for (int k = 0; k < nc; ++k)
        if (crit[k] > pts[np - 1]) pts[np++] = crit[k];
    if (hi > pts[np - 1]) pts[np++] = hi;
    int n = 0;
    double x0 = pts[0];
    double f0 = eval(c, deg, x0);
    if (f0 == 0.0) out[n++] = x0;
    for (int k = 1; k < np && n < kMaxRoots; ++k) {
        const double x1 = pts[k];
        const double f1 = eval(c, deg, x1);
        if (f1 == 0.0) {
            out[n++] = x1;
        } else if (f0 != 0.0 && (f0 < 0.0) != (f1 < 0.0)) {
            out[n++] = bracketed(c, dc, deg, x0, f0, x1, f1);
        } else if (k + 1 < np && std::fabs(f1) <= kTangentRel * magnitude(c, deg, x1)) {
            out[n++] = x1;  // touches zero at a critical point
        }
        x0 = x1;
        f0 = f1;
    }
    return n;
}

}  // namespace otg::poly
