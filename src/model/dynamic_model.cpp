/*
 * Computes joint torques for an arm by a recursive Newton-Euler pass, adds friction on request,
 * and manages the one model the process shares. dyn_model_init builds and publishes that model;
 * until then the other dyn_ calls that return a result refuse, or give -1. A change copies the
 * current model under g_write, edits the copy and publishes it, while a torque call loads one
 * snapshot and computes on it to the end. Only dyn_torques_from_joints carries state from call to
 * call, kept in g_diff under its own lock.
 */
#include "model/dynamic_model.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/shared_slot.h"

#include "debug/log_write_buf.h"
#include "model/dyn_param_files.h"
#include "runtime/snapshot_slot.h"

namespace {

// ---- 3-vector and 3x3 helpers (row-major) ----
inline void cross(const double a[3], const double b[3], double c[3])
{
    // c is written while a and b are still being read, so it must be a separate array; the same
    // holds for w and v in mul and mul_t.
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
}
inline void mul(const double M[9], const double v[3], double w[3])
{
    w[0] = M[0] * v[0] + M[1] * v[1] + M[2] * v[2];
    w[1] = M[3] * v[0] + M[4] * v[1] + M[5] * v[2];
    w[2] = M[6] * v[0] + M[7] * v[1] + M[8] * v[2];
}
// Multiplies by the transpose, which for a rotation is the inverse: with R of link i it takes a
// vector from frame i-1 into frame i, and mul takes it back.
inline void mul_t(const double M[9], const double v[3], double w[3])
{
    w[0] = M[0] * v[0] + M[3] * v[1] + M[6] * v[2];
    w[1] = M[1] * v[0] + M[4] * v[1] + M[7] * v[2];
    w[2] = M[2] * v[0] + M[5] * v[1] + M[8] * v[2];
}
inline void add(double a[3], const double b[3])
{
    a[0] += b[0];
    a[1] += b[1];
    a[2] += b[2];
}

// R = joint_rot · Rz(q): the orientation of frame i in frame i-1 at angle q.
inline void link_rotation(const double rot[9], double q, double R[9])
{
    // Rz on the right mixes only the first two columns; the third, the joint axis, does not depend
    // on q. At q = pi/2 the first column becomes the old second one, and the second becomes the
    // old first one negated.
    const double c = std::cos(q), s = std::sin(q);
    for (int r = 0; r < 3; ++r) {
        const double x = rot[3 * r], y = rot[3 * r + 1];
        R[3 * r] = x * c + y * s;
        R[3 * r + 1] = -x * s + y * c;
        R[3 * r + 2] = rot[3 * r + 2];
    }
}

// Zero velocities or accelerations of every joint.
constexpr double kZero[7] = {0, 0, 0, 0, 0, 0, 0};

// The published model; writers serialise on g_write and publish whole copies.
// Read lock-free by the motor loop; replaced models are freed by the writers
// (runtime/snapshot_slot.h), never on the real-time thread.
SnapshotSlot<dynamic_model> g_model;
// Held across load, copy and store. Without it two changes could start from the same model, and
// the later store would drop the earlier change.
std::mutex g_write;
// Guarded by g_write and incremented before use, so the first build gets 1 and 0 stays free to
// mean no build in Differencing.
unsigned long g_builds = 0;

// Differencing state of dyn_torques_from_joints, tied to one build.
struct Differencing {
    std::mutex lock;              // command threads may call concurrently
    unsigned long build_id = 0;   // build the state belongs to (0: none)
    bool first = true;            // no previous joints yet
    double q_prev[7] = {};        // previous joint angles (rad)
    double v_prev[7] = {};        // previous velocity (rad/s)
    double v_prev2[7] = {};       // velocity before that (rad/s)
};
Differencing g_diff;

// Applies change to a copy of the current model and publishes the copy (also
// when change reports a failure: a refused payload keeps its new mass).
template <class Change>
DynResult modify_model(Change&& change)
{
    std::lock_guard<std::mutex> guard(g_write);
    const std::shared_ptr<const dynamic_model> cur = g_model.load();
    if (!cur) return DynResult::kRefused;
    auto copy = std::make_shared<dynamic_model>(*cur);
    const DynResult r = change(*copy);
    // Threads still computing on the previous model hold their own reference and finish with it.
    g_model.store(std::move(copy));
    return r;
}

}  // namespace

// ---- dynamic_model ----

DynParamResult dynamic_model::load_friction_params(const char* path)
{
    // Reads dof_ entries, so dof_ must be set before this runs.
    const DynParamResult r = parse_dyn_param(&fric_, path, dof_);
    if (r != DynParamResult::kOk) stderr_printf("parse_dyn_param() failed!\n");
    return r;
}

// The result speaks only of the friction file: the geometry, masses and payload base are filled in
// whether or not the file was accepted.
DynParamResult dynamic_model::Dyn_model(int joints, const LinkParams& lp, const char* config_file,
                                        const double* torque_const)
{
    // Clamped to the array size: 0 becomes 1 and 9 becomes 7, so dof_ - 1 is a valid index from
    // here on.
    dof_ = joints < 1 ? 1 : (joints > 7 ? 7 : joints);
    const double down[3] = {0.0, 0.0, -1.0};
    (void)SetGravity(down);  // a unit direction: always taken
    const DynParamResult r = load_friction_params(config_file);
    if (r != DynParamResult::kOk)
        stderr_printf("\n[Dyn_model: dof=%d, config_file=%s ] WARNING: No valid config.yaml found in startup "
                     "directory! Assume Friction parameters to be 0, No friction compensation !\n\n",
                     joints, config_file ? config_file : "");
    // Set after the file is read, because a file that passes would overwrite them. With six
    // joints, index 5 gets 1.2 and index 4 gets 1.0 whatever the file says.
    fric_.restrained_ratio[dof_ - 1] = 1.2;
    if (dof_ >= 2) fric_.restrained_ratio[dof_ - 2] = 1.0;
    for (int i = 0; i < 7; ++i) {
        mass_[i] = lp.mass[i];
        std::memcpy(trans_[i], lp.joint_trans[i], sizeof(trans_[i]));
        std::memcpy(com_[i], lp.CoM_trans[i], sizeof(com_[i]));
        std::memcpy(inertia_[i], lp.inertia_full[i], sizeof(inertia_[i]));
        std::memcpy(rot_[i], lp.joint_rot[i], sizeof(rot_[i]));
    }
    // Only the pointer is kept and torque_constants reads through it later, so the array must
    // outlive this model and its copies.
    torque_const_ = torque_const;
    // The bare last link is remembered here, after mass_ and com_ are filled; set_user_load and
    // GetLoadParamFromIden reckon from it.
    m0_ = mass_[dof_ - 1];
    std::memcpy(c0_, com_[dof_ - 1], sizeof(c0_));
    (void)write_link_params(lp, kLoadedDynParamsFile, dof_);  // a file that cannot be written is not reported
    init_result_ = r;
    return r;
}

DynResult dynamic_model::SetGravity(const double dir[3])
{
    const double n2 = dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2];
    // Written as a negated <= so that a NaN component is refused as well.
    if (!(std::fabs(n2 - 1.0) <= kGravityDirUnitTol2)) {
        stderr_printf("[dynamic_model::SetGravity() Error: vector norm is not 1 !\n");
        return DynResult::kRefused;
    }
    // Gravity enters as an upward acceleration of the base: for dir = (0, 0, -1) the z component
    // is +kGravity. rne passes it from link to link, so it needs no separate gravity term.
    for (int k = 0; k < 3; ++k) a0_[k] = -kGravity * dir[k];
    return DynResult::kOk;
}

DynResult dynamic_model::SetFricSensitivity(unsigned level)
{
    return set_fric_sensitivity(&sens_, level) == 0 ? DynResult::kOk : DynResult::kRefused;
}

DynResult dynamic_model::set_user_load(const double com_mm[3], double mass)
{
    if (mass < 0.0) {
        stderr_printf("ERROR setting user Load: load_mass should not be negative!\n");
        return DynResult::kRefused;
    }
    const int last = dof_ - 1;
    // Starts from the bare link mass, so a second call replaces the earlier payload and does not
    // add to it.
    mass_[last] = m0_ + mass;
    if (!(std::fabs(mass_[last]) > kMinLastLinkMassKg)) {
        stderr_printf("ERROR setting user Load: load_mass too small!\n");
        return DynResult::kRefused;
    }
    // Mass-weighted mean of link and payload centres, with com_mm turned into metres. A bare link
    // of 0.17 kg centred at z = -0.01098 m with 1 kg at z = 50 mm gives (-0.00187 + 0.05) / 1.17,
    // about 0.0411 m.
    for (int k = 0; k < 3; ++k) com_[last][k] = (c0_[k] * m0_ + com_mm[k] * 0.001 * mass) / mass_[last];
    return DynResult::kOk;
}

// The inverse of set_user_load: takes the identified last link, payload included, and splits off
// the payload. A refusal returns before the outputs or com_ are written.
DynResult dynamic_model::GetLoadParamFromIden(double* load_mass, double load_com_mm[3], const double link_com[3],
                                              double link_mass)
{
    if (link_mass < 0.0) {
        stderr_printf("ERROR setting last link: link_mass should not be negative!\n");
        return DynResult::kRefused;
    }
    const double diff = link_mass - m0_;
    // An identified mass within 0.1 g of the built-in one is no payload; the
    // division below would otherwise blow up on measurement noise.
    if (std::fabs(diff) < kNoPayloadMassKg) {
        *load_mass = 0.0;
        for (int k = 0; k < 3; ++k) load_com_mm[k] = 0.0;
    } else if (diff < 0.0) {
        stderr_printf("ERROR setting last link: link_mass below the built-in link mass!\n");
        return DynResult::kRefused;
    } else {
        *load_mass = diff;
        // With link_mass 1.17, m0_ 0.17, and centres at z = 0.04114 m and -0.01098 m, this gives
        // (0.04813 + 0.00187) * 1000 / 1.0, about 50 mm.
        for (int k = 0; k < 3; ++k) load_com_mm[k] = (link_com[k] * link_mass - c0_[k] * m0_) * 1000.0 / diff;
    }
    std::memcpy(com_[dof_ - 1], link_com, sizeof(com_[dof_ - 1]));
    stderr_printf("GetLoadParamFromIden() called! dof_ is: %d\n", dof_);
    return DynResult::kOk;
}

void dynamic_model::torque_constants(double kt[7]) const
{
    for (int i = 0; i < 7; ++i) kt[i] = 0.0;
    // Without a table the constants stay zero.
    if (!torque_const_) return;
    const int n = dof_ < 6 ? dof_ : 6;
    for (int i = 0; i < n; ++i) kt[i] = torque_const_[i];
    // The table is read only up to index 5, so joint 7 shares the constant of joint 6.
    if (dof_ == 7) kt[6] = torque_const_[5];
}

// Two passes: outward from the base for the motion of each link and the force and moment that
// motion needs, then inward from the last link to sum them into joint torques. Only the first dof_
// entries of q, dq, ddq and tau are used.
void dynamic_model::rne(const double* q, const double* dq, const double* ddq, double* tau) const
{
    const int n = dof_;
    double R[7][9];       // orientation of frame i in frame i-1
    double w[8][3];       // angular velocity of frame i (in frame i)
    double wd[8][3];      // angular acceleration
    double a[8][3];       // linear acceleration of the frame origin
    double F[7][3];       // inertial force of link i
    double N[7][3];       // inertial moment of link i
    // Slot 0 of w, wd and a is the base, which does not rotate and carries only the gravity term.
    // These arrays are therefore one index ahead of R, F, N and the link parameters.
    std::memset(w[0], 0, sizeof(w[0]));
    std::memset(wd[0], 0, sizeof(wd[0]));
    std::memcpy(a[0], a0_, sizeof(a[0]));

    for (int i = 1; i <= n; ++i) {
        const int k = i - 1;
        link_rotation(rot_[k], q[k], R[k]);
        const double* p = trans_[k];
        const double* c = com_[k];
        double wp[3], t[3], u[3];
        // ω_i = Rᵀ ω_{i-1} + q̇ z
        mul_t(R[k], w[i - 1], wp);
        w[i][0] = wp[0];
        w[i][1] = wp[1];
        w[i][2] = wp[2] + dq[k];
        // ω̇_i = Rᵀ ω̇_{i-1} + (Rᵀ ω_{i-1}) × (q̇ z) + q̈ z
        mul_t(R[k], wd[i - 1], wd[i]);
        // The cross product with (0, 0, dq) written out: (x, y, z) x (0, 0, d) = (y d, -x d, 0).
        wd[i][0] += wp[1] * dq[k];
        wd[i][1] += -wp[0] * dq[k];
        wd[i][2] += ddq[k];
        // a_i = Rᵀ (a_{i-1} + ω̇_{i-1} × p + ω_{i-1} × (ω_{i-1} × p))
        double s[3] = {a[i - 1][0], a[i - 1][1], a[i - 1][2]};
        // p is given in frame i-1, so this uses the motion of link i-1, and only the finished sum
        // is turned into frame i.
        cross(wd[i - 1], p, t);
        add(s, t);
        cross(w[i - 1], p, t);
        cross(w[i - 1], t, u);
        add(s, u);
        mul_t(R[k], s, a[i]);
        // a_c = a_i + ω̇_i × c + ω_i × (ω_i × c); F = m a_c
        double ac[3] = {a[i][0], a[i][1], a[i][2]};
        // The centre of mass is given in frame i, so here the motion of link i itself applies.
        cross(wd[i], c, t);
        add(ac, t);
        cross(w[i], c, t);
        cross(w[i], t, u);
        add(ac, u);
        for (int j = 0; j < 3; ++j) F[k][j] = mass_[k] * ac[j];
        // N = I ω̇ + ω × (I ω)
        mul(inertia_[k], wd[i], N[k]);
        mul(inertia_[k], w[i], t);
        cross(w[i], t, u);
        add(N[k], u);
    }

    double f[3] = {0.0, 0.0, 0.0};  // force on link i+1 from link i, in frame i+1
    double m[3] = {0.0, 0.0, 0.0};  // moment on link i+1 from link i, in frame i+1
    // Runs from the last link inward, because each link also carries what the links beyond it
    // need.
    for (int i = n; i >= 1; --i) {
        const int k = i - 1;
        double Rf[3] = {0.0, 0.0, 0.0}, Rn[3] = {0.0, 0.0, 0.0}, t[3];
        if (i < n) {
            // R[i] and trans_[i] belong to the next link out, since the link handled here has
            // index k = i - 1. The last link has no successor and takes zeros.
            mul(R[i], f, Rf);
            mul(R[i], m, Rn);
        }
        double fi[3] = {Rf[0] + F[k][0], Rf[1] + F[k][1], Rf[2] + F[k][2]};
        double ni[3] = {Rn[0] + N[k][0], Rn[1] + N[k][1], Rn[2] + N[k][2]};
        // F acts at the centre of mass and N is taken about it, so this cross product moves the
        // moment to the frame origin.
        cross(com_[k], F[k], t);
        add(ni, t);
        if (i < n) {
            cross(trans_[i], Rf, t);
            add(ni, t);
        }
        // The joint drives only about its own z axis; the bearings take the rest. For a last link
        // of 2 kg at rest, centred 0.1 m out along x with gravity along -y, F is (0, 2 kGravity,
        // 0) and the torque 0.2 kGravity.
        tau[k] = ni[2];
        std::memcpy(f, fi, sizeof(f));
        std::memcpy(m, ni, sizeof(m));
    }
}

// Adds to the torques already in tau, so rne must have filled it first.
void dynamic_model::add_friction(double* tau, const double* dq, bool restrained, const int* temps) const
{
    int sign[7];
    for (int i = 0; i < dof_; ++i) sign[i] = motion_sign(dq[i]);
    double kt[7];
    torque_constants(kt);
    apply_joint_friction(fric_, sens_, dof_, tau, dq, sign, restrained, temps);
    apply_static_offset(fric_, dof_, tau, kt);
}

void dynamic_model::model_torques(double* tau_fri, double* tau_rb, const double* q, const double* dq,
                                  const double* ddq, const int* temps) const
{
    // The rigid-body result is kept in tau_rb and friction goes onto the copy, so the two outputs
    // must be separate arrays.
    rne(q, dq, ddq, tau_rb);
    for (int i = 0; i < dof_; ++i) tau_fri[i] = tau_rb[i];
    add_friction(tau_fri, dq, false, temps);
}

void dynamic_model::hold_torques(const double* q, const double* dq, double* tau, const int* temps) const
{
    // Acceleration is taken as zero, but dq still counts, so velocity-dependent terms remain.
    rne(q, dq, kZero, tau);
    add_friction(tau, dq, true, temps);
}

void dynamic_model::torques(double* tau, const double* q, const double* dq, const double* ddq) const
{
    rne(q, dq, ddq, tau);
    add_friction(tau, dq, false, nullptr);
}

void dynamic_model::gravity_torques(double* tau, const double* q) const
{
    // With no velocity or acceleration only the base term a0_ is left, and no friction is added.
    rne(q, kZero, kZero, tau);
}

int dynamic_model::within_static_friction(int i, const double* a, const double* b, double* excess) const
{
    if (i < 0 || i >= dof_) return 0;
    // The leading :: selects the free function, which the member of the same name would otherwise
    // hide.
    return ::within_static_friction(fric_, i, a, b, excess);
}

DynResult dynamic_model::add_joint_friction(double* tau, int i, double v) const
{
    if (i < 0 || i >= dof_) return DynResult::kRefused;
    add_single_joint_friction(fric_, i, tau, v);
    return DynResult::kOk;
}

// ---- The process-wide model ----

DynParamResult dyn_model_init(int joints, const LinkParams& lp, const char* config_file, const double* torque_const,
                              double rate_hz)
{
    std::lock_guard<std::mutex> guard(g_write);
    auto model = std::make_shared<dynamic_model>();
    // Friction values and sensitivity outlive a rebuild: the file only
    // overwrites what it supplies.
    if (const std::shared_ptr<const dynamic_model> prev = g_model.load()) {
        // Copied before Dyn_model runs, so a refused friction file leaves the previous build's
        // values in force.
        model->friction() = prev->friction();
        model->sensitivity() = prev->sensitivity();
    }
    model->set_control_rate(rate_hz);
    const DynParamResult r = model->Dyn_model(joints, lp, config_file, torque_const);
    model->set_build_id(++g_builds);
    // Published even when r reports a failure, so a bad friction file does not leave the process
    // without a model.
    g_model.store(std::move(model));
    return r;
}

std::shared_ptr<const dynamic_model> dyn_model_current()
{
    return g_model.load();
}

DynResult dyn_set_user_load(const double com_mm[3], double mass)
{
    return modify_model([&](dynamic_model& m) { return m.set_user_load(com_mm, mass); });
}

DynResult dyn_set_gravity(const double dir[3])
{
    return modify_model([&](dynamic_model& m) { return m.SetGravity(dir); });
}

DynResult dyn_set_fric_sensitivity(unsigned level)
{
    return modify_model([&](dynamic_model& m) { return m.SetFricSensitivity(level); });
}

DynResult dyn_get_load_param_from_iden(double* load_mass, double load_com_mm[3], const double link_com[3],
                                       double link_mass)
{
    // The outputs are written while g_write is held, from the same model the change is applied to.
    return modify_model(
        [&](dynamic_model& m) { return m.GetLoadParamFromIden(load_mass, load_com_mm, link_com, link_mass); });
}

DynResult dyn_model_torques(double* tau_fri, double* tau_rb, const double* q, const double* dq, const double* ddq,
                            const int* temps)
{
    // One load serves the whole call, so a model published meanwhile cannot mix into this result.
    const std::shared_ptr<const dynamic_model> m = g_model.load();
    if (!m) return DynResult::kRefused;
    m->model_torques(tau_fri, tau_rb, q, dq, ddq, temps);
    return DynResult::kOk;
}

DynResult dyn_hold_torques(const double* q, const double* dq, double* tau, const int* temps)
{
    const std::shared_ptr<const dynamic_model> m = g_model.load();
    if (!m) return DynResult::kRefused;
    m->hold_torques(q, dq, tau, temps);
    return DynResult::kOk;
}

DynResult dyn_torques(double* tau, const double* q, const double* dq, const double* ddq)
{
    const std::shared_ptr<const dynamic_model> m = g_model.load();
    if (!m) return DynResult::kRefused;
    m->torques(tau, q, dq, ddq);
    return DynResult::kOk;
}

DynResult dyn_gravity_torques(double* tau, const double* q)
{
    const std::shared_ptr<const dynamic_model> m = g_model.load();
    if (!m) return DynResult::kRefused;
    m->gravity_torques(tau, q);
    return DynResult::kOk;
}

// Derives velocity and acceleration from successive joint angles, so it has to be called once per
// control period. Seven angles are read from q whatever the joint count.
DynResult dyn_torques_from_joints(const double* q, double* tau)
{
    const std::shared_ptr<const dynamic_model> m = g_model.load();
    if (!m) return DynResult::kRefused;
    double v[7] = {}, acc[7] = {};
    {
        std::lock_guard<std::mutex> guard(g_diff.lock);
        // Payload and gravity changes work on copies that keep the build id, so only a rebuild
        // gets here. q_prev needs no clearing because first keeps it from being used.
        if (g_diff.build_id != m->build_id()) {
            // A rebuild restarts the differencing.
            g_diff.build_id = m->build_id();
            g_diff.first = true;
            std::memset(g_diff.v_prev, 0, sizeof(g_diff.v_prev));
            std::memset(g_diff.v_prev2, 0, sizeof(g_diff.v_prev2));
        }
        const double r = m->control_rate();
        for (int i = 0; i < 7; ++i) {
            v[i] = g_diff.first ? 0.0 : (q[i] - g_diff.q_prev[i]) * r;
            // The sum reduces to (v - v_prev2) * r / 2, the mean of the last two velocity steps.
            // At r = 1000, angles 0, 0.001 and 0.003 give velocities 0, 1 and 3 and accelerations
            // 0, 500 and 1500.
            acc[i] = ((v[i] - g_diff.v_prev[i]) + (g_diff.v_prev[i] - g_diff.v_prev2[i])) * r * 0.5;
            g_diff.q_prev[i] = q[i];
            // Has to come before v_prev is overwritten, or both would hold the newest velocity.
            g_diff.v_prev2[i] = g_diff.v_prev[i];
            g_diff.v_prev[i] = v[i];
        }
        g_diff.first = false;
    }
    // Runs after the lock is released, on local v and acc, so callers wait only for the
    // differencing.
    m->torques(tau, q, v, acc);
    return DynResult::kOk;
}

int dyn_within_static_friction(int i, const double* a, const double* b, double* excess)
{
    const std::shared_ptr<const dynamic_model> m = g_model.load();
    if (!m) return -1;  // no verdict without a model
    // An index outside the joints gives 0 here, distinct from the -1 above.
    return m->within_static_friction(i, a, b, excess);
}

DynResult dyn_add_joint_friction(double* tau, int i, double v)
{
    const std::shared_ptr<const dynamic_model> m = g_model.load();
    if (!m) return DynResult::kRefused;
    return m->add_joint_friction(tau, i, v);
}
