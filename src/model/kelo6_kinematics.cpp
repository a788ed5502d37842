#include "model/kelo6_kinematics.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "maths/linear_solvers.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"
#include "maths/scalar_numerics.h"

static const double kPi = 3.141592653589793;
static const double kTwoPi = 6.283185307179586;
// Marks a shoulder angle whose equation has no solution.
static const double kNoAngle = -999.0;
// Tolerances, per quantity.
constexpr double kLengthTolMm = 1e-6;  // a link length or position difference below this is none
constexpr double kAngleTolRad = 1e-6;  // an angle (or a twist's distance from a half turn) below this is none
constexpr double kSineTol = 1e-6;      // a wrist sine below this is the wrist singularity
constexpr double kDiscriminantTolMm2 = 1e-4;  // a discriminant down to minus this is a rounded tangent case
constexpr double kIkErrorTol = 1e-6;  // pose error norm the numeric solution accepts

int solve_angle(double roots[2], double a, double b, double c)
{
    const double D = a * a + b * b - c * c;
    // A slightly negative discriminant is rounding of a tangent case; below
    // -kDiscriminantTolMm2 there is no solution.
    if (D < -kDiscriminantTolMm2) {
        stderr_printf("ERROR! solve_angle(): No solution for q!!  %lf, %lf, %lf\n", a, b, c);
        return -1;
    }
    const double s = std::sqrt(D);
    roots[0] = 2.0 * std::atan((s + b) / (a - c));
    roots[1] = 2.0 * std::atan((b - s) / (a - c));
    return 0;
}

void turn_toward_seed(double solutions[8][6], const double seed[6])
{
    for (int b = 0; b < 8; ++b) {
        for (int j = 0; j < 6; ++j) {
            const double v = solutions[b][j];
            const double cand[3] = {v, v + kTwoPi, v - kTwoPi};
            const double dist[3] = {std::fabs(cand[0] - seed[j]), std::fabs(cand[1] - seed[j]),
                                    std::fabs(cand[2] - seed[j])};
            double best;
            solutions[b][j] = cand[vec_argmin(3, dist, &best)];
        }
    }
}

Kelo6Kinematics::Kelo6Kinematics(const DhTable& dh, const double upper[6], const double lower[6])
{
    init();
    dh_ = dh;
    for (int i = 6; i < kMaxJoints; ++i)
        for (int k = 0; k < 4; ++k) dh_.row[i][k] = 0.0;
    for (int i = 0; i < 6; ++i) {
        joint_upper_[i] = upper[i];
        joint_lower_[i] = lower[i];
        theta_offset_[i] = dh.row[i][0];
    }
    closed_form_ = std::fabs(dh.row[5][3]) < kLengthTolMm ? 1 : 0;
    dh_chain_init(&chain_, 6, dh_);
}

void Kelo6Kinematics::fk(const JointArray q, Frame4x4 T) const
{
    chain_fk(q, T, use_poe_);
}

void Kelo6Kinematics::link_frames(const JointArray q, LinkFrames* frames) const
{
    chain_link_frames(q, frames);
    if (closed_form_ != 1) {
        // These arms' joint-2 frame is taken without its theta offset.
        double A1[16], A2[16], M[16];
        const double r1[4] = {q[0] + theta_offset_[0], dh_.row[0][1], dh_.row[0][2], dh_.row[0][3]};
        const double r2[4] = {q[1], dh_.row[1][1], dh_.row[1][2], dh_.row[1][3]};
        dh_link_frame(r1, A1);
        dh_link_frame(r2, A2);
        mat4_mul(A1, A2, M);
        store_link_frame(M, frames, 1);
    }
}

void Kelo6Kinematics::link_relations(double rot[][9], double trans[][3]) const
{
    link_relations_of(*this, 6, rot, trans);
}

void Kelo6Kinematics::jacobian(const JointArray q, double J[36]) const
{
    dh_chain_jacobian(chain_, q, J);
}

int Kelo6Kinematics::ik_numeric(const Frame4x4 target, const JointArray seed, JointArray q) const
{
    static const NumericIkSpec spec = {6, kIkErrorTol, kIkErrorTol, false, 0.25, kIkNoSolution};
    return numeric_scheme(spec, target, seed, q, [&](const double* cur, const double e[6], double* dq) {
        double J[36], Jt[36], A[36], Ai[36];
        jacobian(cur, J);
        mat_transpose(6, 6, J, Jt);
        mat_mul(6, 6, 6, J, Jt, A);
        if (mat_inverse(6, A, Ai) != SolveResult::kOk) {
            // Singular J J^T: no step; the backtracking then halves toward its floor.
            for (int j = 0; j < 6; ++j) dq[j] = 0.0;
            return;
        }
        double x[6];
        mat_mul(6, 6, 1, Ai, e, x);
        mat_mul(6, 6, 1, Jt, x, dq);
    });
}

int Kelo6Kinematics::numeric_with_rescue(const Frame4x4 target, const JointArray seed, JointArray q) const
{
    return numeric_then_rescue(kIkErrorTol, target, seed, q,
                               [this](const double* t, const double* s, double* o) { return ik_numeric(t, s, o); });
}

int Kelo6Kinematics::dls_ik(const Frame4x4 target, const JointArray seed, JointArray q,
                            double L) const
{
    return dls_from_seed(target, seed, q, L);
}

int Kelo6Kinematics::ik_restarts(const Frame4x4 target, const JointArray seed, JointArray q,
                                 const double* lower, const double* upper,
                                 IkSolutionList* solutions) const
{
    if (closed_form_ == 1 && !use_poe_) return ik_closed_form(target, seed, q, lower, upper, solutions);
    const double* lo = lower ? lower : joint_lower_;
    const double* hi = upper ? upper : joint_upper_;
    return restart_scheme(6, kIkRestartBudget, lo, hi, seed, [&](const double* s) {
        int r = numeric_with_rescue(target, s, q);
        if (r == 0) r = wrap_and_check_joints(6, q, lo, hi);
        return r;
    });
}

int Kelo6Kinematics::ik_jump_limited(const Frame4x4 target, const JointArray seed, JointArray q,
                                     double L) const
{
    int r;
    if (closed_form_ == 1 && !use_poe_)
        r = ik_closed_form(target, seed, q, nullptr, nullptr, nullptr);
    else
        r = numeric_with_rescue(target, seed, q);
    const double reach = std::hypot(dh_.row[2][3], dh_.row[2][1]) + std::hypot(dh_.row[3][3], dh_.row[3][1]);
    if (needs_fallback(6, seed, q, L, r, reach, 1, 4)) r = dls_ik(target, seed, q, L);
    return r;
}

int Kelo6Kinematics::ik_closed_form(const Frame4x4 target, const JointArray seed, JointArray q,
                                    const double* lower, const double* upper,
                                    IkSolutionList* solutions) const
{
    if (closed_form_ != 1) return kIkNoSolution;
    const double* lo = lower ? lower : joint_lower_;
    const double* hi = upper ? upper : joint_upper_;
    const double d1 = dh_.row[0][1], a3 = dh_.row[2][3], a4 = dh_.row[3][3], d4 = dh_.row[3][1];
    const double d6 = dh_.row[5][1];

    // Sign of each joint against the reference twists of this arm family: a
    // twist turned by a half turn reverses its joint, alternating down the chain.
    static const double kRefTwist[6] = {0, -kPi / 2, 0, -kPi / 2, kPi / 2, -kPi / 2};
    int flag[6];
    for (int k = 0; k < 6; ++k) {
        const double diff = dh_.row[k][2] - kRefTwist[k];
        if (std::fabs(diff - kPi) < kAngleTolRad || std::fabs(diff + kPi) < kAngleTolRad)
            flag[k] = (k == 0) ? 1 : !flag[k - 1];
        else
            flag[k] = 0;
    }

    double R[9];
    frame_rotation(target, R);
    const double z[3] = {target[2], target[6], target[10]};
    const double w[3] = {target[3] - d6 * z[0], target[7] - d6 * z[1], target[11] - d6 * z[2]};
    const double wp[3] = {w[0], w[1], w[2] - d1};
    const double r = vec_norm(3, wp);

    double t3[2];
    if (solve_angle(t3, a4, -d4, (a3 * a3 + a4 * a4 + d4 * d4 - r * r) / (2.0 * a3)) != 0)
        return kIkNoSolution;
    double t2[2][2];
    for (int i = 0; i < 2; ++i) {
        const double k1 = a3 + a4 * std::cos(t3[i]) - d4 * std::sin(t3[i]);
        const double k2 = -a4 * std::sin(t3[i]) - d4 * std::cos(t3[i]);
        if (solve_angle(t2[i], -k2, k1, wp[2]) != 0) t2[i][0] = t2[i][1] = kNoAngle;
    }

    double sol[8][6];
    bool valid[8];
    int valid_count = 0;
    for (int b = 0; b < 8; ++b) {
        const int m = b % 4;
        const double th3 = t3[m / 2], th2 = t2[m / 2][m % 2];
        double th1 = std::atan2(w[1], w[0]);
        const double rho = std::cos(th2) * (a3 + a4 * std::cos(th3) - d4 * std::sin(th3)) -
                           std::sin(th2) * (a4 * std::sin(th3) + d4 * std::cos(th3));
        // The arm reaches behind its first axis: turn the shoulder by half a turn.
        if (std::fabs(rho * std::cos(th1) - w[0]) > kLengthTolMm ||
            std::fabs(rho * std::sin(th1) - w[1]) > kLengthTolMm)
            th1 = th1 > 0 ? th1 - kPi : th1 + kPi;
        const double c1 = std::cos(th1), s1 = std::sin(th1);
        const double c23 = std::cos(th2 + th3), s23 = std::sin(th2 + th3);
        const double R03[9] = {c1 * c23, s1, -c1 * s23, s1 * c23, -c1, -s1 * s23, -s23, 0.0, -c23};
        // R03 is a rotation, so its inverse is its transpose.
        double R03t[9], M[9];
        mat_transpose(3, 3, R03, R03t);
        mat_mul(3, 3, 3, R03t, R, M);
        const double sxy = std::sqrt(M[6] * M[6] + M[7] * M[7]);
        double th5 = std::atan2(b < 4 ? sxy : -sxy, M[8]);
        double th4, th6;
        const double s5 = std::sin(th5);
        // Away from the wrist singularity joints 4 and 6 follow from the wrist
        // rotation; at it only their sum (or difference) is fixed, so joint 4 is 0.
        if (std::fabs(s5) > kSineTol) {
            th4 = std::atan2(-M[5] / s5, -M[2] / s5);
            th6 = std::atan2(-M[7] / s5, M[6] / s5);
        } else if (std::fabs(th5) < kAngleTolRad) {
            th5 = 0.0;
            th4 = 0.0;
            th6 = std::atan2(-M[1], M[0]);
        } else {
            // Wrist folded back: the sum of joints 4 and 6 follows from the wrist
            // rotation M (the target's own rotation would ignore joints 1 to 3).
            th5 = kPi;
            th4 = 0.0;
            th6 = std::atan2(M[1], -M[0]);
        }
        const double th[6] = {th1, th2, th3, th4, th5, th6};
        valid[b] = true;
        for (int j = 0; j < 6; ++j) {
            if (th[j] == kNoAngle || std::isnan(th[j])) {
                stderr_printf("solution: %d, joint %d not valid: %lf\n", b, j, th[j]);
                valid[b] = false;
                sol[b][j] = th[j];
                continue;
            }
            sol[b][j] = (flag[j] ? -th[j] : th[j]) - theta_offset_[j];
        }
        if (valid[b]) ++valid_count;
    }
    if (valid_count == 0) return kIkNoSolution;

    turn_toward_seed(sol, seed);
    if (solutions) solutions->clear();
    int best = -1;
    double best_dist = 0.0;
    for (int b = 0; b < 8; ++b) {
        if (!valid[b] || wrap_and_check_joints(6, sol[b], lo, hi) != 0) continue;
        if (solutions) solutions->emplace_back(sol[b], sol[b] + 6);
        const double dist = vec_distance(6, sol[b], seed);
        if (best < 0 || dist < best_dist) {
            best = b;
            best_dist = dist;
        }
    }
    if (best < 0) return kIkJointLimits;
    for (int j = 0; j < 6; ++j) q[j] = sol[best][j];
    return 0;
}
