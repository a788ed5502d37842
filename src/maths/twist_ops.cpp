#include "maths/twist_ops.h"

#include <cmath>
#include <cstring>

#include "maths/linear_solvers.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"

namespace {
constexpr double kLogMinAngleRad = 1e-6;   // a frame turning by no more than this is a pure translation
constexpr double kLogMinLengthMm = 1e-6;   // a pure translation no longer than this is none
}  // namespace

void twist_exp(const double tw[6], double theta, double E[16])
{
    const double* w = tw;
    const double* v = tw + 3;
    const double wt[3] = {w[0] * theta, w[1] * theta, w[2] * theta};
    double R[9];
    rodrigues_rotation(wt, R);
    double W[9], W2[9];
    skew_matrix(w, W);
    mat_mul(3, 3, 3, W, W, W2);
    const double c1 = 1.0 - std::cos(theta), c2 = theta - std::sin(theta);
    double G[9];
    for (int k = 0; k < 9; ++k) G[k] = c1 * W[k] + c2 * W2[k];
    G[0] += theta;
    G[4] += theta;
    G[8] += theta;
    double p[3];
    mat3_mul_vec(G, v, p);
    rot_pos_to_frame(R, p, E);
}

void twist_axis_point(const double tw[6], double p[3])
{
    double W[9], Wp[9] = {};
    skew_matrix(tw, W);
    // Undamped (truncated) pseudo-inverse: skew(omega) has rank 2. Only a
    // non-finite twist fails, and leaves Wp zero.
    static_cast<void>(damped_pseudo_inverse(3, 3, W, Wp, 0.0));
    mat3_mul_vec(Wp, tw + 3, p);
    for (int k = 0; k < 3; ++k) p[k] = -p[k];
}

void align_frame_z(const double R[9], const double d[3], double out[9])
{
    const double z[3] = {R[2], R[5], R[8]};
    double a[3];
    vec_cross(z, d, a);
    vec_normalize(3, a);
    std::memcpy(out, R, 9 * sizeof(double));
    if (vec_norm(3, a) == 0.0) return;  // parallel or opposite: nothing to turn about
    // The cosine of the turn is searched in a band of 1e-6 around z . d, which
    // absorbs the rounding of acos near 0 and pi.
    const double c0 = vec_dot(3, z, d) - 5e-7;
    double best = 9999.0;
    for (int i = 0; i < 100; ++i) {
        double c = c0 + i * 1e-8;
        c = c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c);
        double A[9], Ri[9];
        axis_angle_to_rot(a, A, std::acos(c));
        mat_mul(3, 3, 3, A, R, Ri);
        const double e[3] = {Ri[2] - d[0], Ri[5] - d[1], Ri[8] - d[2]};
        const double err = vec_norm(3, e);
        if (err < best) {
            best = err;
            std::memcpy(out, Ri, sizeof Ri);
        }
    }
}

void frame_adjoint(const double T[16], double Ad[36])
{
    double R[9], P[9], PR[9];
    frame_rotation(T, R);
    const double p[3] = {T[3], T[7], T[11]};
    skew_matrix(p, P);
    mat_mul(3, 3, 3, P, R, PR);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            Ad[6 * r + c] = R[3 * r + c];
            Ad[6 * r + c + 3] = 0.0;
            Ad[6 * (r + 3) + c] = PR[3 * r + c];
            Ad[6 * (r + 3) + c + 3] = R[3 * r + c];
        }
    }
}

void frame_log(const double T[16], double tw[6], double* theta)
{
    double R[9], L[9], wt[3];
    frame_rotation(T, R);
    log_rotation(R, L);
    skew_to_vec(L, wt);
    const double p[3] = {T[3], T[7], T[11]};
    const double th = vec_norm(3, wt);
    if (th <= kLogMinAngleRad) {
        // No rotation: a pure translation along p.
        const double len = vec_norm(3, p);
        for (int k = 0; k < 6; ++k) tw[k] = 0.0;
        *theta = 0.0;
        if (len <= kLogMinLengthMm) return;
        *theta = len;
        for (int k = 0; k < 3; ++k) tw[3 + k] = p[k] / len;
        return;
    }
    const double w[3] = {wt[0] / th, wt[1] / th, wt[2] / th};
    double W[9], W2[9], G[9];
    skew_matrix(w, W);
    mat_mul(3, 3, 3, W, W, W2);
    const double k2 = 1.0 / th - 0.5 / std::tan(th / 2.0);
    for (int k = 0; k < 9; ++k) G[k] = -0.5 * W[k] + k2 * W2[k];
    G[0] += 1.0 / th;
    G[4] += 1.0 / th;
    G[8] += 1.0 / th;
    for (int k = 0; k < 3; ++k) tw[k] = w[k];
    mat3_mul_vec(G, p, tw + 3);
    *theta = th;
}

void quat_to_rpy(const double q[4], double rpy[3])
{
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    double s = 2.0 * (w * y - z * x);
    s = s < -1.0 ? -1.0 : (s > 1.0 ? 1.0 : s);  // rounding can push |s| just past 1
    rpy[0] = std::atan2(2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y));
    rpy[1] = std::asin(s);
    rpy[2] = std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z));
}
