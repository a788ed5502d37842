#pragma once
// Test and benchmark fixture: the link parameters of a six-axis arm of type 6
// (HD type 1) built the way model building builds them (link relations of
// the DH chain at zero joints, then the built-in parameter set), and the same
// chain as an independent rigid-body library sees it.
#include <cstring>

#include "model/dyn_params.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"

#ifdef KELO_HAVE_KDL
#include <kdl/chain.hpp>
#endif

namespace dynfix {

// Modified-DH rows of type 6: theta offset (rad), d (mm), alpha (rad), a (mm).
constexpr double kPi2 = 1.5707963267948966;
constexpr double kType6Dh[6][4] = {
    {0, 267, 0, 0},      {-1.384917873, 0, -kPi2, 0}, {1.384917873, 0, 0, 289.4866145},
    {0, 342.5, -kPi2, 77.5}, {0, 0, kPi2, 0},          {0, 97, -kPi2, 76},
};

// Joint frames at zero joints in base coordinates; the six-axis class with a
// flange offset takes joint 2's frame without its theta offset.
inline void type6_zero_frames(double F[6][16])
{
    double T[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (int i = 0; i < 6; ++i) {
        double A[16], N[16];
        dh_link_frame(kType6Dh[i], A);
        mat4_mul(T, A, N);
        std::memcpy(T, N, sizeof(T));
        if (i == 1) {
            double row[4] = {0, kType6Dh[1][1], kType6Dh[1][2], kType6Dh[1][3]};
            double A2[16];
            dh_link_frame(row, A2);
            double F0[16];
            dh_link_frame(kType6Dh[0], F0);
            mat4_mul(F0, A2, F[1]);
        } else {
            std::memcpy(F[i], T, sizeof(T));
        }
    }
}

// LinkParams of type 6, HD type 1: geometry from the frames, then the set.
inline LinkParams type6_link_params(int selector = 1)
{
    LinkParams lp;
    std::memset(&lp, 0, sizeof(lp));
    double F[6][16];
    type6_zero_frames(F);
    for (int i = 0; i < 6; ++i) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                if (i == 0) {
                    lp.joint_rot[i][r][c] = F[0][4 * r + c];
                } else {
                    double s = 0;
                    for (int k = 0; k < 3; ++k) s += F[i - 1][4 * k + r] * F[i][4 * k + c];
                    lp.joint_rot[i][r][c] = s;
                }
            }
        for (int r = 0; r < 3; ++r) {
            if (i == 0) {
                lp.joint_trans[i][r] = F[0][4 * r + 3] / 1000.0;
            } else {
                double s = 0;
                for (int k = 0; k < 3; ++k) s += F[i - 1][4 * k + r] * (F[i][4 * k + 3] - F[i - 1][4 * k + 3]);
                lp.joint_trans[i][r] = s / 1000.0;
            }
        }
    }
    DynParamSet set(6, selector);
    set.copy_to_link_params(lp);
    return lp;
}

#ifdef KELO_HAVE_KDL
// The chain for the rigid-body library, one segment per link as the library
// is meant to be used: the joint turns about the z axis of the link frame
// (the axis rel.M * z through rel.p of the previous frame), the tip at zero
// joints is the link relation (the library keeps the tip relative to the
// joint's zero pose), and the segment carries the link's inertia in the link
// frame. A fixed segment per link in front of a bare revolute one gives the
// same torques at twice the recursion cost.
inline KDL::Chain kdl_chain(const LinkParams& lp, int n, const double load_com[3] = nullptr,
                            double last_mass = -1)
{
    KDL::Chain chain;
    for (int i = 0; i < n; ++i) {
        const auto& R = lp.joint_rot[i];
        KDL::Frame rel(KDL::Rotation(R[0][0], R[0][1], R[0][2], R[1][0], R[1][1], R[1][2], R[2][0], R[2][1], R[2][2]),
                       KDL::Vector(lp.joint_trans[i][0], lp.joint_trans[i][1], lp.joint_trans[i][2]));
        const auto& I = lp.inertia_full[i];
        double m = lp.mass[i];
        KDL::Vector c(lp.CoM_trans[i][0], lp.CoM_trans[i][1], lp.CoM_trans[i][2]);
        if (i == n - 1 && last_mass >= 0) {
            m = last_mass;
            c = KDL::Vector(load_com[0], load_com[1], load_com[2]);
        }
        KDL::RigidBodyInertia rbi(m, c,
                                  KDL::RotationalInertia(I[0][0], I[1][1], I[2][2], I[0][1], I[0][2], I[1][2]));
        const KDL::Joint joint(rel.p, rel.M.UnitZ(), KDL::Joint::RotAxis);
        chain.addSegment(KDL::Segment(joint, rel, rbi));
    }
    return chain;
}
#endif

}  // namespace dynfix

namespace dynfix {

// Flange Jacobian of the type-6 DH chain (6 x 6, row-major, linear rows in mm
// per rad, base coordinates).
inline void type6_jacobian(const double q[7], double J[36])
{
    double A[6][16];
    for (int i = 0; i < 6; ++i) {
        double row[4] = {kType6Dh[i][0] + q[i], kType6Dh[i][1], kType6Dh[i][2], kType6Dh[i][3]};
        dh_link_frame(row, A[i]);
    }
    double T[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (int i = 0; i < 6; ++i) {
        double N[16];
        mat4_mul(T, A[i], N);
        std::memcpy(T, N, sizeof(T));
        double col[6];
        if (i < 5) {
            double U[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            for (int k = i + 1; k < 6; ++k) {
                double M[16];
                mat4_mul(U, A[k], M);
                std::memcpy(U, M, sizeof(U));
            }
            revolute_jacobian_column(T, U, col);
        } else {
            col[0] = col[1] = col[2] = 0.0;
            col[3] = T[2];
            col[4] = T[6];
            col[5] = T[10];
        }
        for (int r = 0; r < 6; ++r) J[r * 6 + i] = col[r];
    }
}

}  // namespace dynfix
