#pragma once
// Scalar numerics shared by the planners and the kinematics: sign, half-turn
// split of an angle, arg-max/min of a vector and real roots of quadratic and
// cubic equations with one root picked by sign and size. Stateless, reentrant.

// Code that picks one real root among candidates. Zero counts as not positive.
enum RootSelect : int {
    kRootLargestPositive = 3,   // largest root > 0
    kRootSmallestPositive = 4,  // smallest root > 0
    kRootLargestNonPos = 5,     // largest root <= 0 (the one closest to zero)
    kRootSmallestNonPos = 6,    // smallest root <= 0
};

// Result codes of select_root, solve_quadratic and solve_cubic.
constexpr int kRootOk = 0;          // a root was written
constexpr int kRootNoReal = -1;     // no real root (or a constant equation)
constexpr int kRootNoneOfSign = -2; // no root of the sign asked for
constexpr int kRootBadCode = -3;    // code outside 3..6, or a degenerate cubic

// 1 when x >= 0, else -1 (also -1 for NaN).
int sign_of(double x);

// x (rad) = count * pi + remainder; count truncated toward zero, remainder with
// the sign of x; a remainder within 1e-6 of 0 becomes 0, one within 1e-6 of
// +pi or -pi adds a half turn in its direction and becomes 0. An x of more
// than kSplitHalfTurnsMax half turns either way (a number from the wire), or
// not a number, gives count +-kSplitHalfTurnsMax (+ for NaN) and remainder 0:
// far more turns than any motion takes, so the plan refuses it.
constexpr int kSplitHalfTurnsMax = 1000000;
void split_angle_by_pi(int* count, float* remainder, double x);

// Index of the largest (smallest) of v[0..n-1]; the first of equal values wins.
// The value goes to *out; n <= 1 gives index 0 and v[0].
int vec_argmax(int n, const double* v, double* out);
int vec_argmin(int n, const double* v, double* out);

// Picks one of n candidates by code (RootSelect) into *out: 0, -2 (n <= 0 or
// no candidate of that sign; NaN candidates are skipped) or -3 (bad code).
int select_root(const double* candidates, int n, double* out, int code);

// Real roots of a*x^2 + b*x + c = 0, one written to *out by code.
// a == 0 solves the linear equation; a constant equation gives -1.
int solve_quadratic(double* out, int code, double a, double b, double c);

// Real roots of a*x^3 + b*x^2 + c*x + d = 0 (Shengjin's discriminants), one
// written to *out by code; |a| < 1e-6 solves the quadratic b, c, d instead.
int solve_cubic(double* out, int code, double a, double b, double c, double d);
