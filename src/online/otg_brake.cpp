// The brake of a start beyond the limits. See otg_brake.h.
//
// Worked in mirrored coordinates (u, b) = m (v0, a0), m = +1 or -1, so that
// the velocity always has to come down (or, with the velocity in range, the
// acceleration lies above +A). Along a ramp at jerk -J the velocity is
// v(a) = u + (b^2 - a^2) / (2 J); the brake ends at the first state inside
// the limits: |v| <= V, |a| <= A and v + a |a| / (2 J) within +/-V.
#include "online/otg_brake.h"

#include <cmath>

namespace otg::detail {

bool brake_into_limits(const Dof& q, Brake* out) {
    const double V = q.V, A = q.A, J = q.J;
    const double v_peak = q.v0 + q.a0 * std::fabs(q.a0) / (2.0 * J);
    double m;
    bool velocity;
    if (v_peak > V || q.v0 > V) {
        m = 1.0;
        velocity = true;
    } else if (v_peak < -V || q.v0 < -V) {
        m = -1.0;
        velocity = true;
    } else if (std::fabs(q.a0) > A) {
        m = q.a0 > 0.0 ? 1.0 : -1.0;
        velocity = false;
    } else {
        return false;  // already inside: nothing to brake
    }
    const double u = m * q.v0, b = m * q.a0;
    double t[2] = {0.0, 0.0}, j[2] = {0.0, 0.0};
    int n = 1;
    if (velocity && b < -A) {
        // Decelerating beyond the limit: back to -A, then hold it while the velocity is above V.
        t[0] = (-A - b) / J;
        j[0] = J;
        const double u1 = u - (b * b - A * A) / (2.0 * J);
        if (u1 > V) {
            t[1] = (u1 - V) / A;
            n = 2;
        }
    } else if (velocity) {
        // Ramp down until the velocity reaches V, or to -A and hold it until then.
        const double m2 = b * b + 2.0 * J * (u - V);
        j[0] = -J;
        if (m2 <= A * A) {
            t[0] = (b + std::sqrt(m2 > 0.0 ? m2 : 0.0)) / J;
        } else {
            t[0] = (b + A) / J;
            t[1] = (u + (b * b - A * A) / (2.0 * J) - V) / A;
            n = 2;
        }
    } else {
        // Only the acceleration beyond +A: back to A, held while the velocity is below -V.
        t[0] = (b - A) / J;
        j[0] = -J;
        const double u1 = u + (b * b - A * A) / (2.0 * J);
        if (u1 < -V) {
            t[1] = (-V - u1) / A;
            n = 2;
        }
    }
    double p = 0.0, v = q.v0, a = q.a0, T = 0.0;
    for (int k = 0; k < n; ++k) {
        const double h = t[k] > 0.0 ? t[k] : 0.0;
        const double jk = m * j[k];
        out->t[k] = h;
        out->j[k] = jk;
        p += h * (v + h * (0.5 * a + h * jk * (1.0 / 6.0)));
        v += h * (a + 0.5 * h * jk);
        a += h * jk;
        T += h;
    }
    out->n = n;
    out->T = T;
    out->rest = Dof{q.p0 + p, v, a, q.pf, q.vf, q.af, V, A, J, q.D - p};
    return start_inside(out->rest);
}

}  // namespace otg::detail
