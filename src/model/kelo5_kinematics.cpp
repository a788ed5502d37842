/*
 * Solves forward and inverse kinematics of a five-joint arm described by a DH table. With
 * analytical_ set, a target goes first to the closed form, whose answer is checked by forward
 * kinematics, and then to the numeric search. Without it the numeric search leads, and a single
 * damped step from the seed serves as fallback. ik_restarts adds repeated attempts from other
 * starting points, while ik_jump_limited makes none. The closed form works in geometric angles and
 * subtracts theta_offset_ at the end, so the offsets and chain_ must come from the same table.
 */
#include "model/kelo5_kinematics.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "maths/linear_solvers.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"

static const double kPi = 3.141592653589793;
static const double kTwoPi = 6.283185307179586;
// Tolerances of the closed form, per quantity.
constexpr double kAngleTolRad = 1e-6;   // an angle below this is none
constexpr double kRotationTol = 1e-6;   // an element of a rotation this close to another is equal
constexpr double kLengthTolMm = 1e-6;   // a position this close to another is equal
constexpr double kPitchSnapTolRad = 1e-8;  // a target pitch beyond this has its rotation snapped first
constexpr double kWristSideTolRad = 1e-4;  // the wrist centre's azimuth this far off joint 1's angle lies behind it

// Gives the elevation of the offset between wrist centre and tool, with its horizontal direction
// in *s. In each branch *s times the cosine of the result equals sin(beta - B), and its sine
// equals -cos(beta - B). For beta in 0..pi and B within ±pi the branches keep the result within
// ±pi/2, so the sign rests in *s alone. With beta 0.5 and B 1.0 the result is -1.071 and *s is -1.
double cal_alpha(double B, double beta, int* s)
{
    if (B > kAngleTolRad) {
        if (B <= beta) {
            *s = 1;
            return beta - B - kPi / 2;
        }
        *s = -1;
        return B - beta - kPi / 2;
    }
    if (B > beta - kPi) {
        *s = 1;
        return beta - B - kPi / 2;
    }
    *s = -1;
    return B - beta + 3 * kPi / 2;
}

void snap_rotation_axes(Frame4x4 T)
{
    bool col_done[3] = {false, false, false};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (col_done[j]) continue;
            const double v = T[4 * i + j];
            // Within kRotationTol of +/-1 the axis is taken as exactly aligned, which
            // keeps the closed form's equality tests from failing on rounding.
            if (std::fabs(v - 1.0) < kRotationTol || std::fabs(v + 1.0) < kRotationTol) {
                const double sgn = v > 0 ? 1.0 : -1.0;
                // Clearing the row and column first keeps the snapped axis perpendicular to the
                // others: an entry of 0.9999991 can still leave neighbours of about 0.0013. The
                // remaining entries and the position column stay as they are.
                for (int k = 0; k < 3; ++k) {
                    T[4 * i + k] = 0.0;
                    T[4 * k + j] = 0.0;
                }
                T[4 * i + j] = sgn;
                col_done[j] = true;
            }
        }
    }
}

Kelo5Kinematics::Kelo5Kinematics(const DhTable& dh, const double upper[5], const double lower[5],
                                 bool analytical)
{
    // init() comes before the members are filled, and the chain is built last because it is made
    // from the finished dh_.
    init();
    dh_ = dh;
    for (int i = 5; i < kMaxJoints; ++i)
        for (int k = 0; k < 4; ++k) dh_.row[i][k] = 0.0;
    for (int i = 0; i < 5; ++i) {
        joint_upper_[i] = upper[i];
        joint_lower_[i] = lower[i];
        // The table's theta is the offset between a geometric angle and the joint value;
        // ik_closed_form subtracts it from its angles.
        theta_offset_[i] = dh.row[i][0];
    }
    analytical_ = analytical;
    dh_chain_init(&chain_, 5, dh_);
}

void Kelo5Kinematics::fk(const JointArray q, Frame4x4 T) const
{
    chain_fk(q, T, !analytical_ && use_poe_);
}

void Kelo5Kinematics::link_frames(const JointArray q, LinkFrames* frames) const
{
    double T[5][16];
    dh_chain_prefix(chain_, q, T);
    store_link_frame(T[0], frames, 0);
    store_link_frame(T[3], frames, 3);
    store_link_frame(T[4], frames, 4);
    // Joint 2's frame is taken without its theta offset, and joint 3's rotates by
    // q3 minus joint 2's offset instead of q3 plus its own: the link relations
    // of this arm are defined on these frames.
    double A2[16], A3[16];
    const double r2[4] = {q[1], dh_.row[1][1], dh_.row[1][2], dh_.row[1][3]};
    const double r3[4] = {q[2] - theta_offset_[1], dh_.row[2][1], dh_.row[2][2], dh_.row[2][3]};
    double E1[16], E2[16];
    dh_link_frame(r2, A2);
    mat4_mul(T[0], A2, E1);
    store_link_frame(E1, frames, 1);
    dh_link_frame(r3, A3);
    // This frame builds on T[1] of the chain, not on E1, which is stored as frame 1 but lacks the
    // offset.
    mat4_mul(T[1], A3, E2);
    store_link_frame(E2, frames, 2);
}

void Kelo5Kinematics::link_relations(double rot[][9], double trans[][3]) const
{
    link_relations_of(*this, 5, rot, trans);
}

void Kelo5Kinematics::jacobian(const JointArray q, double J[30]) const
{
    dh_chain_jacobian(chain_, q, J);
}

int Kelo5Kinematics::ik_numeric(const Frame4x4 target, const JointArray seed, JointArray q) const
{
    static const NumericIkSpec spec = {5, 0.001, 0.001, false, 0.1, kIkNoSolution};
    // Six pose errors face five joints, so the step is the pseudo-inverse of the 6x5 Jacobian
    // times the error, here without damping; dls_ik uses 0.001.
    return numeric_scheme(spec, target, seed, q, [&](const double* cur, const double e[6], double* dq) {
        double J[30], P[30];
        jacobian(cur, J);
        if (damped_pseudo_inverse(6, 5, J, P, 0.0) != SolveResult::kOk) {
            // Non-finite Jacobian: no step; the backtracking then halves toward its floor.
            for (int j = 0; j < 5; ++j) dq[j] = 0.0;
            return;
        }
        mat_mul(5, 6, 1, P, e, dq);
    });
}

// Takes one damped step from the seed without iterating. A result of 0 says that the step was
// short enough, not that the pose was reached; ik_restarts therefore compares the pose afterwards.
int Kelo5Kinematics::dls_ik(const Frame4x4 target, const JointArray seed, JointArray q) const
{
    double T[16], e[6], J[30], P[30], dq[5];
    fk(seed, T);
    frame_pose_error(T, target, e);
    jacobian(seed, J);
    if (damped_pseudo_inverse(6, 5, J, P, 0.001) != SolveResult::kOk) {
        for (int i = 0; i < 5; ++i) q[i] = seed[i];
        return kIkNoSolution;
    }
    mat_mul(5, 6, 1, P, e, dq);
    double m = 0.0;
    for (int i = 0; i < 5; ++i) m = std::fmax(m, std::fabs(dq[i]));
    // A step beyond half a turn of any joint is no small correction: hold it at
    // pi and report that the target was not reached.
    double scale = 1.0;
    int result = 0;
    if (!(m < kPi)) {
        // One factor for all joints keeps the direction of the step: a largest change of 2 pi
        // gives 0.5 and halves every joint's change.
        scale = std::isfinite(m) ? kPi / m : 0.0;
        result = kIkNoSolution;
    }
    for (int i = 0; i < 5; ++i) q[i] = seed[i] + scale * dq[i];
    return result;
}

int Kelo5Kinematics::numeric_with_rescue(const Frame4x4 target, const JointArray seed, JointArray q) const
{
    return numeric_then_rescue(0.001, target, seed, q,
                               [this](const double* t, const double* s, double* o) { return ik_numeric(t, s, o); });
}

// Writes q only when the answer passes both the limits and the pose comparison. The solution list
// is filled before that comparison, so it can hold entries even when this fails.
int Kelo5Kinematics::closed_form_checked(const Frame4x4 target, const double* seed, double* q,
                                         const double* lower, const double* upper,
                                         IkSolutionList* solutions) const
{
    Frame4x4 tgt;
    // ik_closed_form may snap the rotation it is given in place. Working on a copy lets the
    // comparison below use the target as requested.
    std::memcpy(tgt, target, sizeof tgt);
    JointArray t = {0, 0, 0, 0, 0, 0, 0};
    int r = ik_closed_form(tgt, seed, t, lower, upper, solutions);
    if (r != 0) return r;
    // Accept the closed form's answer only within the numeric solver's tolerance.
    double T[16], e[6];
    dh_chain_fk(chain_, t, T);
    frame_pose_error(T, target, e);
    // Negated so that an error that is not a number is refused too.
    if (!(pose_error_norm(e) <= 0.001)) return kIkNoSolution;
    for (int i = 0; i < 5; ++i) q[i] = t[i];
    return 0;
}

// Works in a local array so that q keeps its value when the search or the joint limits fail.
int Kelo5Kinematics::numeric_checked(const Frame4x4 target, const double* seed, double* q,
                                     const double* lower, const double* upper) const
{
    JointArray t = {0, 0, 0, 0, 0, 0, 0};
    int r = numeric_with_rescue(target, seed, t);
    if (r == 0) r = wrap_and_check_joints(5, t, lower, upper);
    if (r == 0)
        for (int i = 0; i < 5; ++i) q[i] = t[i];
    return r;
}

// Returns at the first answer within the limits, otherwise after 30 restarts. The attempts below
// the closed form write straight into q, so q holds nothing usable after a failure.
int Kelo5Kinematics::ik_restarts(const Frame4x4 target, const JointArray seed, JointArray q,
                                 const double* lower, const double* upper,
                                 IkSolutionList* solutions) const
{
    const double* lo = lower ? lower : joint_lower_;
    const double* hi = upper ? upper : joint_upper_;
    Frame4x4 tgt;
    std::memcpy(tgt, target, sizeof tgt);
    if (analytical_) {
        // The closed form refuses some reachable targets (rounding near its roll
        // and pitch bands) and is inexact for a tool pointing nearly straight up;
        // those go on to the numeric search below.
        if (closed_form_checked(target, seed, q, lo, hi, solutions) == 0) return 0;
    }
    int r = numeric_with_rescue(tgt, seed, q);
    if (r == 0) r = wrap_and_check_joints(5, q, lo, hi);
    // The generator starts from the same seed in each call, so equal requests go through the same
    // sequence of starting points.
    KinRng rng{kKinRngSeed};
    int k = 0;
    while (r != 0) {
        if (++k > 30) return kIkRestartsUsedUp;
        double s[kMaxJoints] = {0, 0, 0, 0, 0, 0, 0};
        // Starting points come from the inner half of the range: limits of -3 and 3 give values
        // between -1.5 and 1.5.
        for (int i = 0; i < 5; ++i) s[i] = random_between(&rng, lo[i] / 2.0, hi[i] / 2.0);
        // Tried even with analytical_ off: an answer here replaces the random start, and the
        // numeric search then refines it.
        r = ik_closed_form(tgt, seed, q, lo, hi, nullptr);
        if (r == 0)
            for (int i = 0; i < 5; ++i) s[i] = q[i];
        r = numeric_with_rescue(tgt, s, q);
        if (r != 0 && use_poe_) r = dls_ik(tgt, s, q);
        if (r == 0) {
            double T[16], e[6];
            fk(q, T);
            frame_pose_error(T, tgt, e);
            // Wider than the 0.001 of closed_form_checked, which leaves room for the single step
            // of dls_ik.
            r = pose_error_norm(e) < 0.05 ? 0 : kIkNoSolution;
        }
        if (r == 0) r = wrap_and_check_joints(5, q, lo, hi);
    }
    // A numeric answer is one solution, so it replaces whatever an earlier closed-form attempt
    // left in the list.
    if (solutions) {
        solutions->clear();
        solutions->emplace_back(q, q + 5);
    }
    return 0;
}

int Kelo5Kinematics::ik_jump_limited(const Frame4x4 target, const JointArray seed, JointArray q,
                                     double L) const
{
    int r;
    if (analytical_) {
        // L plays no part on this path. If both solvers refuse, q is unchanged and the closed
        // form's code is returned.
        r = closed_form_checked(target, seed, q, joint_lower_, joint_upper_, nullptr);
        // A target the closed form refuses may still be reachable.
        if (r != 0 && numeric_checked(target, seed, q, joint_lower_, joint_upper_) == 0) r = 0;
        return r;
    }
    r = numeric_with_rescue(target, seed, q);
    bool jump = false;
    for (int i = 0; i < 5; ++i)
        if (std::fabs(seed[i] - q[i]) > L) jump = true;
    // The replacement step starts at the seed and is bounded by the half turn in dls_ik, not by L.
    if (r != 0 || jump) r = dls_ik(target, seed, q);
    return r;
}

// Builds up to four arm postures, two for joint 1 times two for the elbow, keeps those that
// reproduce the wrist centre and tool axis, and picks the candidate nearest the seed. It may alter
// target, so callers that need the original pass a copy.
int Kelo5Kinematics::ik_closed_form(Frame4x4 target, const JointArray seed, JointArray q,
                                    const double* lower, const double* upper,
                                    IkSolutionList* solutions) const
{
    const double* lo = lower ? lower : joint_lower_;
    const double* hi = upper ? upper : joint_upper_;
    const double d1 = dh_.row[0][1], a3 = dh_.row[2][3], a4 = dh_.row[3][3], d4 = dh_.row[3][1];
    const double a5 = dh_.row[4][3], d5 = dh_.row[4][1];

    double pose[6];
    frame_to_pose(target, pose);
    if (std::fabs(pose[4]) > kPitchSnapTolRad) {
        snap_rotation_axes(target);
        // The angles are read again because snapping changed the rotation they came from.
        frame_to_pose(target, pose);
    }
    double R[9];
    frame_rotation(target, R);
    const double x = pose[0], y = pose[1], z = pose[2];
    double A = pose[3], B = pose[4], C = pose[5];
    // The arm reaches only rotations whose roll is 0 or a half turn; 0.001 rad
    // absorbs the rounding of the pose conversion.
    if (std::fabs(A - kPi) < 0.001 || std::fabs(A + kPi) < 0.001) {
    } else if (std::fabs(A) < 0.001) {
        // The same rotation written with a roll of pi: pitch 0.5 and yaw 1.0 become 2.642 and
        // -2.142, so the rest handles one form only.
        A = kPi;
        B = B > 0 ? kPi - B : -kPi - B;
        C = C > 0 ? C - kPi : C + kPi;
    } else {
        stderr_printf("Input A angle is not 0 or +/- M_PI, can not solve!\n");
        return kIkNoSolution;
    }

    const double L5 = std::sqrt(a5 * a5 + d5 * d5);
    const double beta = std::atan2(a5, d5);
    double t1[2];
    t1[0] = std::atan2(y, x);
    // The opposite heading, reached by leaning back over the base, kept within one turn: 2.0 gives
    // -1.142.
    t1[1] = t1[0] > 0 ? t1[0] - kPi : t1[0] + kPi;

    double branch[4][5];
    bool valid[4] = {false, false, false, false};
    for (int i = 0; i < 2; ++i) {
        int s;
        const double gamma = cal_alpha(B, beta, &s);
        const double w[3] = {std::cos(gamma) * L5 * std::cos(t1[i]) * s,
                             std::cos(gamma) * L5 * std::sin(t1[i]) * s, std::sin(gamma) * L5};
        // Taking the tool offset w off the target leaves the wrist centre, which joints 1 to 3
        // must reach.
        const double c[3] = {x - w[0], y - w[1], z - w[2]};
        // The wrist centre behind the first axis: the reach in the arm's plane is negative.
        const double sign = std::fabs(std::atan2(c[1], c[0]) - t1[i]) > kWristSideTolRad ? -1.0 : 1.0;
        const double h = c[2] - d1;
        const double rho = sign * std::sqrt(c[0] * c[0] + c[1] * c[1]);
        // Law of cosines for the elbow: a3 = a4 = 300 with rho = h = 300 gives 0, hence elbow
        // angles of ±pi/2. Out of reach the value leaves -1..1, the square root is not a number,
        // and the posture fails the test below.
        const double c3 = (rho * rho + h * h - a3 * a3 - a4 * a4) / (2.0 * a3 * a4);
        const double t3[2] = {std::atan2(std::sqrt(1.0 - c3 * c3), c3),
                              std::atan2(-std::sqrt(1.0 - c3 * c3), c3)};
        for (int j = 0; j < 2; ++j) {
            const double th1 = t1[i], th3 = t3[j];
            const double k = std::atan2(a4 * std::sin(th3), a3 + a4 * std::cos(th3));
            double th2 = std::atan2(rho, h) - kPi / 2 - k;
            if (h < 0 && rho < 0) th2 = th3 >= 0 ? std::atan2(h, rho) + kPi - k : -std::atan2(h, rho) - k;
            const double c1 = std::cos(th1), s1 = std::sin(th1);
            const double c2 = std::cos(th2), s2 = std::sin(th2);
            const double c23 = std::cos(th2 + th3), s23 = std::sin(th2 + th3);
            const double T03[16] = {c1 * c23, -c1 * s23, -s1, a3 * c1 * c2,
                                    s1 * c23, -s1 * s23, c1,  a3 * s1 * c2,
                                    -s23,     -c23,      0.0, d1 - a3 * s2,
                                    0.0,      0.0,       0.0, 1.0};
            // w must equal the last link's offset turned by joint 4. Its x and z rows read k1 cos
            // + k2 sin = w[0] and k3 cos + k4 sin = w[2], solved here for both.
            const double k1 = a5 * T03[0] + d5 * T03[1];
            const double k2 = a5 * T03[1] - d5 * T03[0];
            const double k3 = a5 * T03[8] + d5 * T03[9];
            const double k4 = a5 * T03[9] - d5 * T03[8];
            const double sin4 = (w[2] * k1 - w[0] * k3) / (k1 * k4 - k3 * k2);
            const double cos4 = (w[0] - k2 * sin4) / k1;
            const double th4 = std::atan2(sin4, cos4);
            const double A4[16] = {std::cos(th4), -std::sin(th4), 0, a4, std::sin(th4), std::cos(th4), 0, 0,
                                   0, 0, 1, d4, 0, 0, 0, 1};
            double T04[16];
            mat4_mul(T03, A4, T04);
            // Written as "within" so that a value that is not a number fails.
            bool ok = true;
            for (int r = 0; r < 3; ++r) {
                if (!(std::fabs(T04[4 * r + 3] - c[r]) <= kLengthTolMm)) ok = false;
                // Column 1 of frame 4 is the axis joint 5 turns about, so it must match the tool's
                // z axis.
                if (!(std::fabs(T04[4 * r + 1] - R[3 * r + 2]) <= kRotationTol)) ok = false;
            }
            // The test above does not cover this angle; closed_form_checked does so by comparing
            // the full pose. A pitch of 0 gives th1 - C, a pitch of pi gives C - th1.
            const double th5 = std::cos(B) * (th1 - C);
            const int b = 2 * i + j;
            valid[b] = ok;
            const double th[5] = {th1, th2, th3, th4, th5};
            for (int n = 0; n < 5; ++n) branch[b][n] = th[n] - theta_offset_[n];
        }
    }

    double cand[16][5];
    int count = 0;
    for (int b = 0; b < 4; ++b) {
        if (!valid[b]) continue;
        // Joints 1 and 5 are also tried a full turn away, which leaves the pose unchanged but may
        // suit the limits or the seed better: 1.0 becomes -5.283. Four postures with four variants
        // fill at most the 16 places.
        for (int v = 0; v < 4; ++v) {
            double t[5];
            std::memcpy(t, branch[b], sizeof t);
            if (v & 1) t[4] += t[4] > 0 ? -kTwoPi : kTwoPi;
            if (v & 2) t[0] += t[0] > 0 ? -kTwoPi : kTwoPi;
            if (wrap_and_check_joints(5, t, lo, hi) == 0) std::memcpy(cand[count++], t, sizeof t);
        }
    }
    if (solutions) {
        solutions->clear();
        for (int c = 0; c < count; ++c) solutions->emplace_back(cand[c], cand[c] + 5);
    }
    int best = -1;
    double best_sum = 99999.0;
    for (int c = 0; c < count; ++c) {
        double sum = 0.0;
        for (int n = 0; n < 5; ++n) sum += std::fabs(cand[c][n] - seed[n]);
        // Strictly less, so the earlier candidate wins a tie.
        if (sum < best_sum) {
            best = c;
            best_sum = sum;
        }
    }
    // Also returned when no posture passed the geometric test, so this code does not prove that
    // the limits were the cause.
    if (best < 0) return kIkJointLimits;
    for (int n = 0; n < 5; ++n) q[n] = cand[best][n];
    return 0;
}
