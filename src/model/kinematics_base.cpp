/*
 * Holds the steps that the arm classes share around their own forward kinematics: optional tool
 * and base frames, forward kinematics from joint twists, joint-limit fitting and a single damped
 * least-squares step toward a target. The damped path runs from a seed through fk(), the pose
 * error and the DH Jacobian into dls_scheme(), which takes its step from dls_delta() and caps it.
 * needs_fallback() is the test for whether a solver's result should give way to that step. The
 * methods read the switches, frames and chain_ held in the object, so init() has to come before
 * the setters and the filling of chain_.
 */
#include "model/kinematics_base.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "maths/linear_solvers.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"
#include "maths/scalar_numerics.h"
#include "maths/twist_ops.h"

static const double kTwoPi = 6.283185307179586;
static const double kPi = 3.141592653589793;
static const double kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// Margin (rad) by which a solution may pass a joint limit: absorbs the rounding
// of solutions that sit on the limit.
constexpr double kIkLimitMarginRad = 1e-5;
// A tool or base pose whose 6-vector norm is below this is no frame. The norm
// adds x, y, z (mm) and roll, pitch, yaw (rad) as they stand: only a pose that
// is zero in both halves is meant to fall below it.
constexpr double kFramePoseZeroTol = 1e-6;

double random_between(KinRng* rng, double lo, double hi)
{
    // splitmix64, top 31 bits: 0 .. 2147483647.
    uint64_t z = (rng->state += 0x9E3779B97F4A7C15ULL);
    // Unsigned 64-bit multiplication wraps by definition, which the mixing relies on. The state
    // itself advances only by the constant above, so equal seeds give equal sequences.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    const double r = static_cast<double>(z >> 33);
    // Both ends can occur: r = 0 gives lo and r = 2147483647 gives hi.
    return lo + (hi - lo) * r / 2147483647.0;
}

void store_link_frame(const double T[16], LinkFrames* frames, int i)
{
    for (int r = 0; r < 3; ++r) {
        // T is row-major 4 x 4, so row r of the rotation starts at 4 * r and its translation sits
        // at 4 * r + 3, that is at 3, 7 and 11.
        for (int c = 0; c < 3; ++c) frames->rot[i][3 * r + c] = T[4 * r + c];
        frames->origin[i][r] = T[4 * r + 3];
    }
}

double pose_error_norm(const double e[6])
{
    // Dividing by 100 puts millimetres on the scale of radians: 30 mm along x with 0.4 rad about
    // one axis gives sqrt(0.09 + 0.16) = 0.5.
    const double x = e[0] / 100.0, y = e[1] / 100.0, z = e[2] / 100.0;
    return std::sqrt(x * x + y * y + z * z + e[3] * e[3] + e[4] * e[4] + e[5] * e[5]);
}

int wrap_and_check_joints(int n, double* q, const double* lower, const double* upper)
{
    for (int i = 0; i < n; ++i) {
        // trunc rounds toward zero, so the angle keeps its sign and ends within one turn: 7.0
        // becomes about 0.717 and -7.0 about -0.717.
        if (std::fabs(q[i]) > kTwoPi) q[i] -= std::trunc(q[i] / kTwoPi) * kTwoPi;
        if (q[i] >= lower[i] - kIkLimitMarginRad && q[i] <= upper[i] + kIkLimitMarginRad) continue;
        // An angle outside the limits may still have an equivalent one turn away. With limits of
        // +/-3, -4.0 becomes about 2.283 and is accepted. The shifted value must fit the limits
        // exactly, without the margin used above.
        if (q[i] < 0 && q[i] + kTwoPi >= lower[i] && q[i] + kTwoPi <= upper[i]) {
            q[i] += kTwoPi;
            continue;
        }
        if (q[i] > 0 && q[i] - kTwoPi >= lower[i] && q[i] - kTwoPi <= upper[i]) {
            q[i] -= kTwoPi;
            continue;
        }
        return kIkJointLimits;
    }
    return 0;
}

void KeloKinematicsBase::init()
{
    // Clears chain_ as well, leaving it with zero joints, so a class has to fill its chain after
    // this call; calling it later would discard the chain, the frames and the POE parameters.
    use_poe_ = false;
    incremental_damping_ = false;
    tool_set_ = false;
    base_set_ = false;
    std::memset(tool_pose_, 0, sizeof tool_pose_);
    std::memset(base_pose_, 0, sizeof base_pose_);
    std::memcpy(tool_frame_, kIdentity, sizeof kIdentity);
    std::memcpy(base_frame_, kIdentity, sizeof kIdentity);
    std::memcpy(tool_frame_inv_, kIdentity, sizeof kIdentity);
    std::memcpy(base_frame_inv_, kIdentity, sizeof kIdentity);
    std::memset(&poe_params_, 0, sizeof poe_params_);
    std::memset(&chain_, 0, sizeof chain_);
}

// Shared by set_tool_frame and set_base_frame.
static ModelResult set_frame(const double pose[6], double stored_pose[6], double F[16], double Fi[16],
                     bool* is_set)
{
    // The frame and its inverse are built in locals, and members are written only after the
    // inversion succeeds. This keeps pose, frame and inverse consistent with each other when a
    // pose is refused.
    double T[16], Ti[16];
    pose_to_frame(pose, T);
    if (mat4_inverse(T, Ti) != SolveResult::kOk) return ModelResult::kRefused;
    std::memcpy(stored_pose, pose, 6 * sizeof(double));
    std::memcpy(F, T, sizeof T);
    std::memcpy(Fi, Ti, sizeof Ti);
    *is_set = vec_norm(6, pose) >= kFramePoseZeroTol;
    return ModelResult::kOk;
}

ModelResult KeloKinematicsBase::set_tool_frame(const PoseRpy pose)
{
    return set_frame(pose, tool_pose_, tool_frame_, tool_frame_inv_, &tool_set_);
}

ModelResult KeloKinematicsBase::set_base_frame(const PoseRpy pose)
{
    return set_frame(pose, base_pose_, base_frame_, base_frame_inv_, &base_set_);
}

void KeloKinematicsBase::get_frames(PoseRpy tool, PoseRpy base) const
{
    std::memcpy(tool, tool_pose_, sizeof tool_pose_);
    std::memcpy(base, base_pose_, sizeof base_pose_);
}

void KeloKinematicsBase::apply_frames(const Frame4x4 T, Frame4x4 out) const
{
    // One set frame is enough to take the full product; a frame that was never set is still the
    // identity from init() and changes nothing.
    if (!tool_set_ && !base_set_) {
        std::memcpy(out, T, 16 * sizeof(double));
        return;
    }
    double M[16];
    mat4_mul(base_frame_, T, M);
    mat4_mul(M, tool_frame_, out);
}

void KeloKinematicsBase::remove_frames(const Frame4x4 T, Frame4x4 out) const
{
    if (!tool_set_ && !base_set_) {
        std::memcpy(out, T, 16 * sizeof(double));
        return;
    }
    // Undoes apply_frames(): from base * T * tool, multiplying by the inverses on the same sides
    // leaves T, so the order of the two products matters.
    double M[16];
    mat4_mul(base_frame_inv_, T, M);
    mat4_mul(M, tool_frame_inv_, out);
}

void KeloKinematicsBase::set_poe_params(const PoeParams& params, bool enable)
{
    poe_params_ = params;
    if (enable) use_poe_ = true;
}

void KeloKinematicsBase::fk_by_poe(int n, const double* q, Frame4x4 T, bool apply_tool) const
{
    // On this path T is not written, so the caller's matrix keeps its earlier content.
    if (!use_poe_) {
        stderr_printf("[ERROR !] fk_by_poe(): use_poe_ NOT SPECIFIED, undefined behavior!\n");
        return;
    }
    double P[16], E[16], M[16];
    std::memcpy(P, kIdentity, sizeof P);
    // P accumulates exp(twist 1) * ... * exp(twist n) from left to right; the home frame is
    // multiplied on last, after the loop.
    for (int i = 0; i < n && i < kMaxJoints; ++i) {
        twist_exp(poe_params_.twist[i], q[i], E);
        mat4_mul(P, E, M);
        std::memcpy(P, M, sizeof P);
    }
    mat4_mul(P, poe_params_.home, M);
    // The twists and home frame are in metres, but the tool frame is in millimetres, so the
    // translation must be converted before the tool is applied.
    M[3] *= 1000.0;
    M[7] *= 1000.0;
    M[11] *= 1000.0;
    if (apply_tool && tool_set_)
        mat4_mul(M, tool_frame_, T);
    else
        std::memcpy(T, M, sizeof M);
}

double KeloKinematicsBase::dls_delta(int n, double lambda, double A[36], const double* Jt,
                                     const double e[6], double* dq) const
{
    // Index 7 * k walks the diagonal of the 6 x 6 matrix: 0, 7, 14, ... 35.
    for (int k = 0; k < 6; ++k) A[7 * k] += lambda;
    double Ai[36];
    if (mat_inverse(6, A, Ai) != SolveResult::kOk) {
        // A singular or non-finite damped matrix gives no step; +infinity makes
        // the caller treat it as a step beyond any limit.
        for (int i = 0; i < n; ++i) dq[i] = 0.0;
        return INFINITY;
    }
    double M[kMaxJoints * 6];
    mat_mul(n, 6, 6, Jt, Ai, M);
    double mag[kMaxJoints];
    for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int k = 0; k < 6; ++k) s += M[6 * i + k] * e[k];
        dq[i] = s;
        mag[i] = std::fabs(s);
    }
    double m = 0.0;
    vec_argmax(n, mag, &m);
    return m;
}

int KeloKinematicsBase::dls_scheme(int n, const double* J, const double e[6], const double* q0,
                                   double L, double* q) const
{
    double Jt[kMaxJoints * 6], A[36], dq[kMaxJoints];
    mat_transpose(6, n, J, Jt);
    mat_mul(6, n, 6, J, Jt, A);
    double m;
    if (incremental_damping_) {
        m = dls_delta(n, 0.05, A, Jt, e, dq);
        // The first call left A damped by 0.05, so this retry works with 0.1 in total, which
        // shortens the step. It overwrites dq and m.
        if (m > 5.0 * L) m = dls_delta(n, 0.05, A, Jt, e, dq);
    } else {
        m = dls_delta(n, 1.0, A, Jt, e, dq);
    }
    int result = 0;
    double scale = 1.0;
    // Written as a negation so that a NaN also lands here. A largest change of 2 pi gives scale
    // 0.5, while an infinite or NaN one gives scale 0 and leaves q equal to q0.
    if (!(m < kPi)) {
        // Hold the largest joint change at pi; the step then no longer reaches the target.
        scale = std::isfinite(m) ? kPi / m : 0.0;
        result = kIkNoSolution;
    }
    for (int i = 0; i < n; ++i) q[i] = q0[i] + scale * dq[i];
    return result;
}

void KeloKinematicsBase::chain_link_frames(const double* q, LinkFrames* frames) const
{
    double T[kMaxJoints][16];
    dh_chain_prefix(chain_, q, T);
    // Only the first chain_.n entries are written; later entries of frames keep what the caller
    // had there.
    for (int i = 0; i < chain_.n; ++i) store_link_frame(T[i], frames, i);
}

int KeloKinematicsBase::dls_from_seed(const Frame4x4 target, const double* seed, double* q, double L) const
{
    double T[16], e[6], J[6 * kMaxJoints];
    // fk() takes a full seven-joint array, so joints beyond the chain's count are passed as zero.
    JointArray s = {0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < chain_.n; ++i) s[i] = seed[i];
    fk(s, T);
    frame_pose_error(T, target, e);
    dh_chain_jacobian(chain_, s, J);
    return dls_scheme(chain_.n, J, e, s, L, q);
}

bool KeloKinematicsBase::needs_fallback(int n, const double* q0, const double* q, double L, int r,
                                        double reach, int ea, int eb) const
{
    bool jump = false;
    for (int i = 0; i < n; ++i)
        if (std::fabs(q0[i] - q[i]) > L) jump = true;
    // A solved result without a jump is kept, and the link frames are not computed at all.
    if (r == 0 && !jump) return false;
    JointArray s = {0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < n; ++i) s[i] = q0[i];
    LinkFrames F;
    link_frames(s, &F);
    const double d = vec_distance(3, F.origin[ea], F.origin[eb]);
    // Near full stretch the damped step would only pull the arm into the singularity.
    return d < reach - 10.0;
}

void link_relations_of(const KeloKinematicsBase& k, int n, double rot[][9], double trans[][3])
{
    const JointArray zero = {0, 0, 0, 0, 0, 0, 0};
    LinkFrames F;
    k.link_frames(zero, &F);
    for (int r = 0; r < 9; ++r) rot[0][r] = F.rot[0][r];
    for (int r = 0; r < 3; ++r) trans[0][r] = F.origin[0][r] / 1000.0;
    for (int i = 1; i < n; ++i) {
        double Pt[9], d[3], t[3];
        // The transpose of a rotation is its inverse, so Pt turns base coordinates into those of
        // the previous joint's frame. It is applied to both the rotation and the origin
        // difference, since subtracting origins alone would leave the offset in base axes.
        mat_transpose(3, 3, F.rot[i - 1], Pt);
        mat_mul(3, 3, 3, Pt, F.rot[i], rot[i]);
        vec_sub(3, F.origin[i], F.origin[i - 1], d);
        mat3_mul_vec(Pt, d, t);
        for (int r = 0; r < 3; ++r) trans[i][r] = t[r] / 1000.0;
    }
}
