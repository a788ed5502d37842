#include "maths/scalar_numerics.h"

#include <cmath>

namespace {
// A remainder this close (rad) to 0 or +/-pi folds into the count of half turns.
constexpr double kSplitFoldTolRad = 1e-6;
// A cubic's leading coefficient, or one of its discriminant terms A, A - B and D
// (units of the coefficients' products), below this counts as zero.
constexpr double kCubicZeroTol = 1e-6;
}  // namespace

int sign_of(double x)
{
    return x >= 0.0 ? 1 : -1;
}

void split_angle_by_pi(int* count, float* remainder, double x)
{
    // Checked before the conversion: a double outside the int range does not
    // convert to any defined count.
    const double turns = std::trunc(x / M_PI);
    if (!(std::fabs(turns) <= kSplitHalfTurnsMax)) {
        *count = turns < 0 ? -kSplitHalfTurnsMax : kSplitHalfTurnsMax;
        *remainder = 0.0f;
        return;
    }
    int n = static_cast<int>(turns);
    float r = static_cast<float>(x - n * M_PI);
    // Both tests use the stored float value so that the remainder kept in a
    // task record and the folding agree.
    if (std::fabs(r) < kSplitFoldTolRad) {
        r = 0.0f;
    } else if (std::fabs(r - M_PI) < kSplitFoldTolRad) {
        n += 1;
        r = 0.0f;
    } else if (std::fabs(r + M_PI) < kSplitFoldTolRad) {
        // The negative half turn folds the same way as the positive one, so
        // that x and -x split symmetrically.
        n -= 1;
        r = 0.0f;
    }
    *count = n;
    *remainder = r;
}

int vec_argmax(int n, const double* v, double* out)
{
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    *out = v[best];
    return best;
}

int vec_argmin(int n, const double* v, double* out)
{
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (v[i] < v[best]) best = i;
    *out = v[best];
    return best;
}

int select_root(const double* candidates, int n, double* out, int code)
{
    if (code < kRootLargestPositive || code > kRootSmallestNonPos) return kRootBadCode;
    const bool want_pos = code == kRootLargestPositive || code == kRootSmallestPositive;
    const bool want_largest = code == kRootLargestPositive || code == kRootLargestNonPos;
    bool found = false;
    double best = 0.0;
    for (int i = 0; i < n; ++i) {
        const double x = candidates[i];
        // A NaN candidate is no root at all: never hand it out as a result.
        if (std::isnan(x)) continue;
        if ((x > 0.0) != want_pos) continue;
        // Strict comparisons keep the first of equal values.
        if (!found || (want_largest ? x > best : x < best)) {
            best = x;
            found = true;
        }
    }
    if (!found) return kRootNoneOfSign;
    *out = best;
    return kRootOk;
}

int solve_quadratic(double* out, int code, double a, double b, double c)
{
    if (a == 0.0) {
        // Linear (or constant) equation: the quadratic formula would divide by 0.
        if (b == 0.0) return kRootNoReal;
        const double x = -c / b;
        return select_root(&x, 1, out, code);
    }
    const double disc = b * b - 4.0 * a * c;
    if (disc < 0.0) return kRootNoReal;
    if (std::isnan(disc)) return kRootNoReal;
    const double s = std::sqrt(std::fabs(disc));
    const double cand[2] = {(s - b) / (2.0 * a), (-b - s) / (2.0 * a)};
    return select_root(cand, 2, out, code);
}

int solve_cubic(double* out, int code, double a, double b, double c, double d)
{
    if (std::fabs(a) < kCubicZeroTol) return solve_quadratic(out, code, b, c, d);

    const double A = b * b - 3.0 * a * c;
    const double B = b * c - 9.0 * a * d;
    const double C = c * c - 3.0 * b * d;
    const double D = B * B - 4.0 * A * C;
    if (std::isnan(D) || std::isnan(A)) return kRootNoReal;

    double cand[3];
    int n = 0;
    bool one_real = false, three_real = false;
    if (std::fabs(A) < kCubicZeroTol) {
        if (std::fabs(A - B) < kCubicZeroTol) {
            cand[n++] = -b / (3.0 * a);  // triple root
        } else if (std::fabs(D) < kCubicZeroTol) {
            return kRootBadCode;  // degenerate: the double-root formula would divide by A ~ 0
        } else if (D > 0.0) {
            one_real = true;
        } else {
            three_real = true;
        }
    } else if (std::fabs(D) < kCubicZeroTol) {
        // A simple and a double root.
        cand[n++] = -b / a + B / A;
        cand[n++] = -B / (2.0 * A);
    } else if (D > 0.0) {
        one_real = true;
    } else {
        three_real = true;
    }

    if (one_real) {
        const double sd = std::sqrt(D);
        const double y1 = b * A + 3.0 * a * (-B + sd) / 2.0;
        const double y2 = b * A + 3.0 * a * (-B - sd) / 2.0;
        const double c1 = sign_of(y1) * std::pow(std::fabs(y1), 1.0 / 3.0);
        const double c2 = sign_of(y2) * std::pow(std::fabs(y2), 1.0 / 3.0);
        cand[n++] = (-b - c1 - c2) / (3.0 * a);
    } else if (three_real) {
        if (A < 0.0) return kRootNoReal;
        double t = (2.0 * A * b - 3.0 * a * B) / (2.0 * std::pow(A, 1.5));
        // Rounding may push |T| slightly past 1 for a double root; only a
        // clear excess means the branch does not apply.
        if (std::fabs(t) > 1.000001) return kRootNoReal;
        if (t > 1.0) t = 1.0;
        if (t < -1.0) t = -1.0;
        const double th = std::acos(t) / 3.0;
        const double sa = std::sqrt(A);
        const double ct = std::cos(th), st = std::sin(th);
        cand[n++] = (-b - 2.0 * sa * ct) / (3.0 * a);
        cand[n++] = (-b + sa * (ct + std::sqrt(3.0) * st)) / (3.0 * a);
        cand[n++] = (-b + sa * (ct - std::sqrt(3.0) * st)) / (3.0 * a);
    }
    return select_root(cand, n, out, code);
}
