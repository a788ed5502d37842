#pragma once
// Smallest positive real root of a*t^3 + b*t^2 + c*t + d = 0: the time a
// jerk-limited segment needs to cover a distance. 0, or a negative code of the
// shared cubic solver (-1 no real root, -2 no positive root, -3 degenerate).
int smallest_positive_root(double a, double b, double c, double d, double* out);
