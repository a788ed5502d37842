// Stand-in for the shared cubic solver of the robot model until it lands:
// the same discriminant cases (Shengjin), root selection "smallest positive".
#include "plan_velocity/scurve_root.h"

#include <cmath>

namespace {

// Zero does not count as positive, so a root at exactly 0 is skipped. With no candidate left,
// including n = 0, the result is -2 and *out keeps its old value.
int pick_smallest_positive(const double* cand, int n, double* out) {
    bool found = false;
    double best = 0.0;
    for (int i = 0; i < n; ++i) {
        if (cand[i] > 0.0 && (!found || cand[i] < best)) {
            best = cand[i];
            found = true;
        }
    }
    if (!found) return -2;
    *out = best;
    return 0;
}

int quadratic(double a, double b, double c, double* out) {
    if (a == 0.0) {
        if (b == 0.0) return -1;
        const double x = -c / b;
        return pick_smallest_positive(&x, 1, out);
    }
    const double D = b * b - 4.0 * a * c;
    if (D < 0.0) return -1;
    const double s = std::sqrt(D);
    const double cand[2] = {(s - b) / (2.0 * a), (-b - s) / (2.0 * a)};
    return pick_smallest_positive(cand, 2, out);
}

// The sign is split off because std::pow of a negative base with exponent 1/3 gives NaN.
double signed_cbrt_mag(double y) { return (y >= 0.0 ? 1.0 : -1.0) * std::pow(std::fabs(y), 1.0 / 3.0); }

}  // namespace

int smallest_positive_root(double a, double b, double c, double d, double* out) {
    // Dropping a tiny cubic term keeps the divisions by 3a below away from zero. For 0, 1, 0, -4
    // the quadratic yields 2 and -2, and 2 is returned.
    if (std::fabs(a) < 1e-6) return quadratic(b, c, d, out);
    const double A = b * b - 3.0 * a * c;
    const double B = b * c - 9.0 * a * d;
    const double C = c * c - 3.0 * b * d;
    const double D = B * B - 4.0 * A * C;
    // A NaN makes both sign tests on D false, so it is reported here as -1.
    if (std::isnan(D)) return -1;
    double cand[3];
    int n = 0;
    bool one_root = false;
    bool three_roots = false;
    if (std::fabs(A) < 1e-6) {
        if (std::fabs(A - B) < 1e-6) {
            cand[n++] = -b / (3.0 * a);
        } else if (std::fabs(D) < 1e-6) {
            return -3;
        } else {
            one_root = D > 0.0;
            three_roots = D < 0.0;
        }
    } else if (std::fabs(D) < 1e-6) {
        // A simple and a double root: 1, -4, 5, -2 gives A = 1, B = -2, D = 0, hence candidates 2
        // and 1.
        cand[n++] = -b / a + B / A;
        cand[n++] = -B / (2.0 * A);
    } else {
        one_root = D > 0.0;
        three_roots = D < 0.0;
    }
    if (one_root) {
        // For 1, 0, 0, -8: B = 72, y1 = 0, y2 = -216, so the root is 6 / 3 = 2.
        const double y1 = b * A + 3.0 * a * (-B + std::sqrt(D)) / 2.0;
        const double y2 = b * A + 3.0 * a * (-B - std::sqrt(D)) / 2.0;
        cand[n++] = (-b - signed_cbrt_mag(y1) - signed_cbrt_mag(y2)) / (3.0 * a);
    } else if (three_roots) {
        if (A < 0.0) return -1;
        double T = (2.0 * A * b - 3.0 * a * B) / (2.0 * std::pow(A, 1.5));
        // Rounding may push T just past 1 in magnitude; the clamp then keeps acos from returning
        // NaN, while a larger excess is rejected.
        if (std::fabs(T) > 1.000001) return -1;
        T = T > 1.0 ? 1.0 : (T < -1.0 ? -1.0 : T);
        const double th = std::acos(T);
        const double sA = std::sqrt(A);
        cand[n++] = (-b - 2.0 * sA * std::cos(th / 3.0)) / (3.0 * a);
        cand[n++] = (-b + sA * (std::cos(th / 3.0) + std::sqrt(3.0) * std::sin(th / 3.0))) / (3.0 * a);
        cand[n++] = (-b + sA * (std::cos(th / 3.0) - std::sqrt(3.0) * std::sin(th / 3.0))) / (3.0 * a);
    }
    return pick_smallest_positive(cand, n, out);
}
