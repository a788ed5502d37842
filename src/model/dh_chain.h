#pragma once
// Forward kinematics and the flange Jacobian of a modified-DH chain with the
// twist angles' sines and cosines computed once, so that each joint costs one
// sin/cos pair and one frame product. Link frame of joint i:
// RotX(alpha_i) * TransX(a_i) * RotZ(q_i + offset_i) * TransZ(d_i).
#include "model/kinematics_types.h"

struct DhChain {
    int n;                    // joints in the chain (5, 6 or 7)
    double d[kMaxJoints];     // link offset along z (mm)
    double a[kMaxJoints];     // link length along x (mm)
    double offset[kMaxJoints];  // theta offset added to each joint angle (rad)
    double ca[kMaxJoints];    // cos(alpha)
    double sa[kMaxJoints];    // sin(alpha)
};

// Fills the chain from the first n rows of dh.
void dh_chain_init(DhChain* chain, int n, const DhTable& dh);
// T[i] = A1 * ... * A(i+1) for i = 0 .. n-1 (frames of the joints in the base).
void dh_chain_prefix(const DhChain& chain, const double* q, double T[][16]);
// Flange frame A1 * ... * An.
void dh_chain_fk(const DhChain& chain, const double* q, double T[16]);
// Geometric Jacobian (6 x n, row-major; rows 0-2 linear in mm/rad, rows 3-5
// angular) of the flange origin in base coordinates; column i is
// (z_i x (p_n - p_i), z_i) with z_i, p_i the axis and origin of joint i.
void dh_chain_jacobian(const DhChain& chain, const double* q, double* J);
