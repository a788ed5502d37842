/*
 * Computes forward kinematics, the Jacobian and numeric inverse kinematics for a seven-joint
 * chain, using the spare degree of freedom to draw the joints toward a reference posture. The
 * constructor stores the limits, the reference and the weights and builds the chain that the
 * Jacobian reads. Inverse solutions start in ik_numeric, pass through numeric_with_rescue, and are
 * then either repeated from other seeds under a limit check or replaced by a damped step when the
 * fallback test asks for it. The reference and weights can change between solves and act through
 * redundancy_gradient.
 */
#include "model/kelo7_kinematics.h"

#include <cmath>
#include <cstring>

#include "maths/linear_solvers.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"

static const double kTwoPi = 6.283185307179586;

Kelo7Kinematics::Kelo7Kinematics(const DhTable& dh, const double upper[7], const double lower[7],
                                 const double* jref, const double* punish)
{
    init();
    dh_ = dh;
    for (int i = 0; i < 7; ++i) {
        joint_upper_[i] = upper[i];
        joint_lower_[i] = lower[i];
        theta_offset_[i] = dh.row[i][0];
        // A missing, out-of-range or not-a-number reference becomes 0 here, whereas
        // set_ik_redundancy refuses such input.
        ik_jref_[i] = (jref && std::fabs(jref[i]) <= kTwoPi) ? jref[i] : 0.0;
        double w = 1.0;
        if (punish) {
            w = punish[i];
            if (w > 10.0) w = 10.0;
            // The negated test also catches a weight that is not a number, so 12 becomes 10, while
            // 0.5 and NaN become 1.
            if (!(w >= 1.0)) w = 1.0;
        }
        ik_punish_coeff_[i] = w;
    }
    dh_chain_init(&chain_, 7, dh_);
}

int Kelo7Kinematics::set_ik_redundancy(const double jref[7], const double punish[7])
{
    // All seven pairs are checked before anything is copied, so a refused call leaves the previous
    // settings whole.
    for (int i = 0; i < 7; ++i) {
        // Written so that a value that is not a number is refused too.
        if (!(std::fabs(jref[i]) <= kTwoPi) || !(punish[i] >= 1.0 && punish[i] <= 10.0)) return -1;
    }
    std::memcpy(ik_jref_, jref, sizeof ik_jref_);
    std::memcpy(ik_punish_coeff_, punish, sizeof ik_punish_coeff_);
    return 0;
}

void Kelo7Kinematics::get_ik_redundancy(double jref[7], double punish[7]) const
{
    std::memcpy(jref, ik_jref_, sizeof ik_jref_);
    std::memcpy(punish, ik_punish_coeff_, sizeof ik_punish_coeff_);
}

void Kelo7Kinematics::fk(const JointArray q, Frame4x4 T) const
{
    chain_fk(q, T, use_poe_);
}

void Kelo7Kinematics::link_frames(const JointArray q, LinkFrames* frames) const
{
    chain_link_frames(q, frames);
}

void Kelo7Kinematics::link_relations(double rot[][9], double trans[][3]) const
{
    link_relations_of(*this, 7, rot, trans);
}

void Kelo7Kinematics::jacobian(const JointArray q, double J[42]) const
{
    dh_chain_jacobian(chain_, q, J);
}

void Kelo7Kinematics::redundancy_gradient(const double q[7], double z[7]) const
{
    for (int i = 0; i < 7; ++i) {
        // A weak pull toward the reference: weight 2, reference 0 and angle 0.5 give -0.001. Past
        // a full turn a far stronger term is added, about -0.16 at 0.1 rad beyond.
        z[i] = ik_punish_coeff_[i] * 0.001 * (ik_jref_[i] - q[i]);
        if (q[i] > kTwoPi) z[i] += (kTwoPi - q[i]) * 10.0 / kTwoPi;
        if (q[i] < -kTwoPi) z[i] += (-kTwoPi - q[i]) * 10.0 / kTwoPi;
    }
}

int Kelo7Kinematics::ik_numeric(const Frame4x4 target, const JointArray seed, JointArray q) const
{
    static const NumericIkSpec spec = {7, 2e-5, 5 * 2e-5, true, 0.25, kIkPassesUsedUp};
    double z[7];
    // Evaluated once at the seed and held fixed for the whole solve, not recomputed at each
    // iterate.
    redundancy_gradient(seed, z);
    return numeric_scheme(spec, target, seed, q, [&](const double* cur, const double e[6], double* dq) {
        double J[42], Jp[42];
        jacobian(cur, J);
        if (right_pseudo_inverse(J, Jp) != SolveResult::kOk) {
            // Singular J J^T: no step; the backtracking then halves toward its floor.
            for (int j = 0; j < 7; ++j) dq[j] = 0.0;
            return;
        }
        // The step is z + Jp (e - J z). Since J Jp is the identity, J dq equals e: the posture
        // pull uses only motion that leaves the tool still to first order.
        double r[6];
        for (int k = 0; k < 6; ++k) {
            double jz = 0.0;
            for (int j = 0; j < 7; ++j) jz += J[7 * k + j] * z[j];
            r[k] = e[k] - jz;
        }
        for (int j = 0; j < 7; ++j) {
            double s = z[j];
            for (int k = 0; k < 6; ++k) s += Jp[6 * j + k] * r[k];
            dq[j] = s;
        }
    });
}

int Kelo7Kinematics::numeric_with_rescue(const Frame4x4 target, const JointArray seed, JointArray q) const
{
    // The rescue's tolerance is the iteration's after its first pass.
    return numeric_then_rescue(1e-4, target, seed, q,
                               [this](const double* t, const double* s, double* o) { return ik_numeric(t, s, o); });
}

int Kelo7Kinematics::dls_ik(const Frame4x4 target, const JointArray seed, JointArray q,
                            double L) const
{
    return dls_from_seed(target, seed, q, L);
}

int Kelo7Kinematics::ik_restarts(const Frame4x4 target, const JointArray seed, JointArray q,
                                 const double* lower, const double* upper) const
{
    const double* lo = lower ? lower : joint_lower_;
    const double* hi = upper ? upper : joint_upper_;
    return restart_scheme(7, kIkRestartBudget, lo, hi, seed, [&](const double* s) {
        int r = numeric_with_rescue(target, s, q);
        // A converged pose outside the limits returns nonzero, so it counts as a failed attempt.
        if (r == 0) r = wrap_and_check_joints(7, q, lo, hi);
        return r;
    });
}

int Kelo7Kinematics::ik_jump_limited(const Frame4x4 target, const JointArray seed, JointArray q,
                                     double L) const
{
    int r = numeric_with_rescue(target, seed, q);
    // Each hypotenuse joins a link's offset and length into one straight distance; 300 and 40 give
    // about 302.7.
    const double reach = std::hypot(dh_.row[2][1], dh_.row[3][3]) + std::hypot(dh_.row[4][3], dh_.row[4][1]);
    if (needs_fallback(7, seed, q, L, r, reach, 1, 5)) r = dls_ik(target, seed, q, L);
    return r;
}
