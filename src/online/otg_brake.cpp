// The brake of a start beyond the limits. See otg_brake.h.
//
// Worked in mirrored coordinates (u, b) = m (v0, a0), m = +1 or -1, chosen
// so that the excess to remove is on the upper side: the velocity's peak
// w = u + b |b| / (2 J) above V, or else the velocity above V (then b < 0:
// it is coming down), or else, velocity and peak within V, the acceleration
// above A. With jerk -J the peak w stays constant while b > 0 and falls once
// b < 0 (w = u - b^2 / (2 J) there); with jerk +J and b < 0 it stays
// constant. So the brake:
// 1. an acceleration below -A ramps back to -A at +J; otherwise the
//    acceleration ramps down at -J until the state is inside, or it reaches
//    -A, or the peak w reaches -V (beyond which the velocity could not stop
//    short of -V);
// 2. held at -A until the velocity reaches V, or w reaches -V;
// 3. with w at -V, ramped up at +J (w stays at -V) until the velocity is V.
#include "online/otg_brake.h"

#include <cmath>

namespace otg::detail {

void brake_into_limits(const Dof& q, Brake* out) {
    out->n = 0;
    out->T = 0.0;
    out->rest = q;
    if (start_inside(q)) return;
    const double V = q.V, A = q.A, J = q.J;
    const double w0 = q.v0 + q.a0 * std::fabs(q.a0) / (2.0 * J);
    double m;
    if (w0 > V) m = 1.0;
    else if (w0 < -V) m = -1.0;
    else if (q.v0 > V) m = 1.0;
    else if (q.v0 < -V) m = -1.0;
    else m = q.a0 > 0.0 ? 1.0 : -1.0;  // only the acceleration beyond A
    double v = m * q.v0, a = m * q.a0;
    double t[kMaxBrakeSegments], j[kMaxBrakeSegments];
    int n = 0;
    const auto ramp = [&](double h, double jk) {
        if (!(h > 0.0)) return;
        t[n] = h;
        j[n] = jk;
        ++n;
        v += h * (a + 0.5 * h * jk);
        a += h * jk;
    };
    const double w = v + a * std::fabs(a) / (2.0 * J);
    bool done = false, held = false;
    if (a < -A) {
        ramp((-A - a) / J, J);  // w stays; the velocity may now be within V
        done = v <= V;
        held = true;
    } else if (a > A && w <= V) {
        ramp((a - A) / J, -J);  // only the acceleration was beyond: back to A
        done = true;
    } else {
        // Down at -J: the velocity is V where a^2 = m2, the peak is -V where a^2 = k2.
        const double m2 = a * a + 2.0 * J * (v - V);
        const double k2 = J * (v + V) + 0.5 * a * a;
        if (m2 <= A * A && m2 <= k2) {
            ramp((a + std::sqrt(m2 > 0.0 ? m2 : 0.0)) / J, -J);
            done = true;
        } else {
            held = A * A <= k2;
            ramp((a + (held ? A : std::sqrt(k2))) / J, -J);
        }
    }
    if (!done && held) {
        // Held at -A: the velocity and the peak both fall at A; the velocity
        // reaches V first when A^2 <= 4 J V.
        if (A * A <= 4.0 * J * V) {
            ramp((v - V) / A, 0.0);
            done = true;
        } else {
            ramp((v + V - A * A / (2.0 * J)) / A, 0.0);
        }
    }
    if (!done) ramp((-std::sqrt(4.0 * J * V) - a) / J, J);  // w at -V: eased until the velocity is V
    double p = 0.0, vr = q.v0, ar = q.a0, T = 0.0;
    for (int k = 0; k < n; ++k) {
        const double h = t[k], jk = m * j[k];
        out->t[k] = h;
        out->j[k] = jk;
        p += h * (vr + h * (0.5 * ar + h * jk * (1.0 / 6.0)));
        vr += h * (ar + 0.5 * h * jk);
        ar += h * jk;
        T += h;
    }
    out->n = n;
    out->T = T;
    out->rest = Dof{q.p0 + p, vr, ar, q.pf, q.vf, q.af, V, A, J, q.D - p};
}

}  // namespace otg::detail
