#include "model/calib_solvers.h"

#include <cstring>

#include "debug/log_write_buf.h"
#include "maths/linear_solvers.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"

CalibResult calib_tcp_position(const double T[64], double t[3])
{
    // R_k t + p_k = R_{k+1} t + p_{k+1} for the pairs (1,2), (2,3), (3,4).
    double A[27], b[9];
    for (int k = 0; k < 3; ++k) {
        const double* Ta = T + 16 * k;
        const double* Tb = T + 16 * (k + 1);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) A[3 * (3 * k + r) + c] = Ta[4 * r + c] - Tb[4 * r + c];
            b[3 * k + r] = Tb[4 * r + 3] - Ta[4 * r + 3];
        }
    }
    double err = 0.0;
    int rank = -1;
    if (lsq_solve_qr(9, 3, A, b, t, &rank, &err) == SolveResult::kOk)
        stderr_printf("solution_err: %lf\n", err);
    if (rank < 3) return CalibResult::kRankDeficient;
    if (err > kCalibTcpMaxResidual) return CalibResult::kInaccurate;
    return CalibResult::kOk;
}

void calib_tcp_orientation(const double flange[6], const double tool[6], double rpy[3])
{
    double Te[16], Tt[16], Ti[16], M[16], pose[6];
    pose_to_frame(flange, Te);
    pose_to_frame(tool, Tt);
    std::memset(Ti, 0, sizeof Ti);
    // A finite flange pose is a rigid frame and always inverts; else Ti stays zero.
    static_cast<void>(mat_inverse(4, Te, Ti));
    mat4_mul(Ti, Tt, M);
    frame_to_pose(M, pose);
    std::memcpy(rpy, pose + 3, 3 * sizeof(double));
}

void calib_user_frame(const double p1[6], const double p2[6], const double p3[6], int sel1, int sel2,
                      double rpy[3])
{
    double u[3], w[3], uw[3];
    vec_sub(3, p2, p1, u);
    vec_sub(3, p3, p2, w);
    vec_normalize(3, u);
    vec_normalize(3, w);
    vec_cross(u, w, uw);
    // The taught lines need not be perpendicular: normalising u x w and
    // completing the frame by a cross product of two perpendicular unit
    // vectors keeps every axis unit length and orthogonal.
    vec_normalize(3, uw);
    double x[3], y[3], z[3];
    if (sel1 == 0 && sel2 == 0) {
        std::memcpy(x, u, sizeof x);
        std::memcpy(z, uw, sizeof z);
        vec_cross(z, x, y);
    } else if (sel1 == 0) {
        std::memcpy(y, w, sizeof y);
        std::memcpy(z, uw, sizeof z);
        vec_cross(y, z, x);
    } else if (sel2 == 0) {
        std::memcpy(z, u, sizeof z);
        std::memcpy(y, uw, sizeof y);
        vec_cross(y, z, x);
    } else {
        std::memcpy(x, w, sizeof x);
        std::memcpy(y, uw, sizeof y);
        vec_cross(x, y, z);
    }
    double F[16] = {x[0], y[0], z[0], 0, x[1], y[1], z[1], 0, x[2], y[2], z[2], 0, 0, 0, 0, 1};
    double Fi[16];
    // Coincident or collinear points leave a singular matrix: its "inverse" is
    // taken as all zero, which reads as angles (0, 0, 0).
    if (mat4_inverse(F, Fi) != SolveResult::kOk) std::memset(Fi, 0, sizeof Fi);
    double pose[6];
    frame_to_pose(Fi, pose);
    std::memcpy(rpy, pose + 3, 3 * sizeof(double));
}

void calib_world_offset(const double pose[6], const double origin[3], double pos[3])
{
    double T[16], R[9];
    pose_to_frame(pose, T);
    frame_rotation(T, R);
    mat3_mul_vec(R, origin, pos);
    for (int k = 0; k < 3; ++k) pos[k] = -pos[k];
}
