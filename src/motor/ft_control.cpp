/*
 * Corrects the motor loop's joint targets from force/torque readings, with an impedance law or a
 * force control law. Each cycle read_sensor() puts a raw sample into the MotorCycle, and
 * app_step() then picks the law for the running application from the compensated values, frames
 * and twists held there. Both laws shift a copy of the commanded frame, solve it back to joints
 * and overwrite the target only when the solve succeeds. Parameters live in two blocks, each
 * behind its own mutex, so a setter on another thread cannot change a block in the middle of a
 * law's computation. Switching the sensor off leaves a flag that the next read turns into a new
 * zeroing.
 */
#include "motor/ft_control.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"
#include "model/robotics.h"
#include "motor/motor_proc.h"
#include "motor/rservo_fun.h"
#include "runtime/scoped_lock.h"
#include "ry_config/ry_config.h"
#include "ry_state/ft_sensor.h"
#include "ry_state/ry_state.h"

namespace {

constexpr int kMinSensorId = 8;            // bus ids below belong to the joints
constexpr int kFailuresToStop = 2;         // consecutive failed reads that stop the stream
constexpr double kTargetZero = 1e-6;       // force targets below count as none, N / N·m
// Dead bands of the force error (below it the axis is left alone): a share of
// the target above a threshold, else a floor.
constexpr double kDeadShare = 0.002;
constexpr double kLinDeadAbove = 5.0, kLinDeadFloor = 0.25;   // N
constexpr double kRotDeadAbove = 0.1, kRotDeadFloor = 0.01;   // N·m
// These cap the plain sum of the per-cycle errors, before ki is applied; the sum is not scaled by
// the cycle time.
constexpr double kLinIntegralCap = 400.0, kRotIntegralCap = 10.0;
// Light axes blend the acceleration with the previous one: a pure
// admittance with a tiny mass would amplify sensor noise into jerks.
constexpr double kLightLinMass = 0.3, kLightRotMass = 0.001;
// Share of the previous acceleration that is kept: with a previous value of 0 and a new one of 10,
// the axis gets 10 + (0 - 10) * 0.8 = 2.
constexpr double kLightBlend = 0.8;

// The pose of the sensed and commanded frames in position plus rotation vector.
void column(const double R[9], int a, double out[3])
{
    // The matrix is stored row by row, so column a, the direction of the frame's axis a in base
    // coordinates, lies three elements apart.
    out[0] = R[a];
    out[1] = R[3 + a];
    out[2] = R[6 + a];
}

void set_rotation(double T[16], const double R[9])
{
    // Only the 3x3 part is written; the translation in elements 3, 7 and 11 and the bottom row
    // stay as they were.
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            T[r * 4 + k] = R[r * 3 + k];
}

// Turns the rotation of the work frame by Rc: before it (base axes) or after it (tool axes).
void apply_rotation(double work[16], const double Rc[9], int frame)
{
    double Rw[9], out[9];
    frame_rotation(work, Rw);
    if (frame == 0)
        mat_mul(3, 3, 3, Rc, Rw, out);
    else
        mat_mul(3, 3, 3, Rw, Rc, out);
    set_rotation(work, out);
}

// In-place rotation by R transposed (into the tool frame).
void to_tool(const double R[9], double v[3])
{
    // For a rotation matrix the transpose is the inverse, so this takes base components to tool
    // components. The result is built in a separate array because v is still being read.
    double Rt[9], out[3];
    mat_transpose(3, 3, R, Rt);
    mat3_mul_vec(Rt, v, out);
    std::memcpy(v, out, sizeof(out));
}

bool finite_n(const double* v, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

// Ends the application from the motor thread with an error; the uncorrected
// target goes on.
void fail_app(int err)
{
    set_err(err);
    stop_ft_app();
}

}  // namespace

// Solves m*a + d*v + k*e = F for the acceleration, with critical damping d derived from mass and
// stiffness, so the axis settles without swinging. Example: m = 1, k = 100 gives d = 20; with F =
// 10, v = 0 and e = 0.05 the result is (10 - 5) / 1 = 5. A zero mass divides by zero, so the
// caller must test the result for being finite.
double impedance_acc(int axis, double F, double v, double e, double m, double k, double prev_acc)
{
    const double damping = 2.0 * std::sqrt(m * k);
    double acc = (F - damping * v - k * e) / m;
    const bool light = axis <= 2 ? std::fabs(m) < kLightLinMass : std::fabs(m) < kLightRotMass;
    if (light)
        acc = acc + (prev_acc - acc) * kLightBlend;
    return acc;
}

ForceControl::ForceControl()
{
    init_pi_mutex(&imp_mutex_);  // both blocks are shared with the motor loop
    init_pi_mutex(&fc_mutex_);
    std::memset(&imp_, 0, sizeof(imp_));
    std::memset(&fc_, 0, sizeof(fc_));
    read_failures_ = 0;
    zero_wait_ = 0;
    std::memset(fc_correction_, 0, sizeof(fc_correction_));
    std::memset(fc_integral_, 0, sizeof(fc_integral_));
    std::memset(fc_prev_error_, 0, sizeof(fc_prev_error_));
    std::memset(fc_init_, 0, sizeof(fc_init_));
    std::memset(imp_prev_acc_, 0, sizeof(imp_prev_acc_));
    std::memset(imp_offset_, 0, sizeof(imp_offset_));
    std::memset(prev_fdb_frame_, 0, sizeof(prev_fdb_frame_));
    std::memset(work_frame_, 0, sizeof(work_frame_));
}

ForceControl::~ForceControl()
{
    pthread_mutex_destroy(&imp_mutex_);
    pthread_mutex_destroy(&fc_mutex_);
}

// Loads the saved tuning, but with all axis switches off and zero force targets, so neither law
// corrects an axis until a later configuration switches one on.
void ForceControl::load_config()
{
    double kp[6], ki[6], kd[6], vmax[6], mass[6], stiff[6], damp[6];
    Rconfig::get_force_ctrl_params(kp, ki, kd, vmax);
    Rconfig::get_imp_params(mass, stiff, damp);
    const uint8_t off[6] = {};
    const double zeros[6] = {};
    set_force_ctrl_pid(kp, ki, kd, vmax);
    set_force_ctrl_config(0, off, zeros, zeros);
    set_imp_config(0, off, mass, stiff, damp);
    // The sensor's zero offsets and load as last saved.
    double zero[6], load_mass = 0.0, com_mm[3];
    Rconfig::get_ft_sen_load(zero, &load_mass, com_mm);
    ft_ssr_set_load_offset_mm(zero, com_mm, load_mass);
}

// ---- ForceTorqueState ----

int ForceControl::is_started() { return ft_ssr_is_started(); }

int ForceControl::app_state() { return get_app_state(); }

int ForceControl::set_app_state(int app)
{
    const int r = ft_app_set_state(app);
    // The solver's damping mode follows the application only once the state change was accepted;
    // after a refusal it stays as it was.
    if (r == 0)
        set_dls_ik_use_incremental_damping(6, app != kFtAppNone);
    return r;
}

// Only switching off acts here; a non-zero argument is ignored. The zeroing is not done at once
// but left to read_sensor(), when samples arrive again.
void ForceControl::ssr_set_enable(int on)
{
    if (on != 0)
        return;
    rezero_pending_.store(true);
    stop_ft_app();
}

// ---- ForceTorqueCycle ----

FtStepResult ForceControl::read_sensor(MotorCycle& c)
{
    // A stopped stream is no read failure, so the failure count is left alone.
    if (ft_ssr_is_started() == 0)
        return FtStepResult::kFailed;
    if (c.ft_sen_id < kMinSensorId) {
        stop_ft_app();
        stderr_printf("\n force sensor Id error, stop sample: \n");
        log_printf("src/motor/motor_proc  force sensor Id error: id =  %d\n", c.ft_sen_id);
        return FtStepResult::kFailed;
    }
    // The first read after the supply came back: the old offsets belong to the
    // sensor before the power cut. The zeroing starts before this sample, so
    // neither the applications (they wait for it) nor the collision check (it
    // passes while a zeroing runs) see a value against the stale offsets.
    if (rezero_pending_.exchange(false)) {
        log_printf("force sensor: zeroing again after its supply was cut\n");
        ft_ssr_set_zero();
    }
    double raw[6];
    // The read goes into a local copy, so a failed or half-filled read leaves the cycle's last
    // good sample in place.
    std::memcpy(raw, c.ft_raw, sizeof(raw));
    // A non-finite value is a failed read: it must reach neither the filter nor the compensation.
    if (RservoFun::get_ft_data(c.ft_sen_id, raw) == ServoBusResult::kOk && finite_n(raw, 6)) {
        std::memcpy(c.ft_raw, raw, sizeof(raw));
        set_ft_raw_data(raw);
        // One good read clears the count, so only failures in direct succession stop the
        // application.
        read_failures_ = 0;
        ft_ssr_update(raw);
        return FtStepResult::kOk;
    }
    // The first failure only logs a warning and costs this cycle its sample; the second in a row
    // also ends the application.
    ++read_failures_;
    int result = 0, code = 0;
    RservoFun::get_servo_codes(c.ft_sen_id, &result, &code);
    log_printf("src/motor/motor_proc  Warn: force sensor INTERNAL error (%d): code = F%d\n", result, code);
    if (read_failures_ >= kFailuresToStop) {
        stop_ft_app();
        // The error is held back while get_collision_reb() is non-zero; the application has been
        // stopped in either case.
        if (get_collision_reb() == 0)
            set_err(ERR_FT_READ);
        log_printf("src/motor/motor_proc  Error check: force sensor INTERNAL error (%d): code = F%d\n", result,
                   code);
        stderr_printf("\n sample error, stop ft! ft_app: %d, ft_started: %d\n", get_app_state(),
                ft_ssr_is_started());
        // Counting starts over, so a further stop again needs two failed reads in a row.
        read_failures_ = 0;
    }
    return FtStepResult::kFailed;
}

void ForceControl::compensate(double out[6], double unfiltered[6], double bias)
{
    ft_ssr_compensate(out, unfiltered, bias);
}

// For an application other than impedance or force control this returns at once and touches
// neither the target nor the commanded speeds.
void ForceControl::app_step(MotorCycle& c, int app, double target[7])
{
    if (app != kFtAppImpedance && app != kFtAppForce)
        return;
    // While the zeroing runs no law is applied and the uncorrected target goes on. The count grows
    // once per cycle; past kZeroWaitCycles the error is raised again in each further cycle until
    // the zeroing ends.
    if (ft_ssr_is_zeroing() != 0) {
        if (++zero_wait_ > kZeroWaitCycles) {
            set_err(ERR_FT_ZERO);
            log_printf("src/motor/motor_proc  Error: writing ft zero failed\n");
        }
    } else {
        // A law that fails has raised its error and left the target as it was.
        if (app == kFtAppImpedance)
            (void)impedance_step(c, target);
        else
            (void)force_ctrl_step(c, target);
        zero_wait_ = 0;
    }
    // Done last, because the speeds must belong to the target as the law left it; it also runs
    // when the law failed or was skipped.
    motor_set_cmd_speeds(target, c.cmd_joints);
}

// Without this, a light axis would blend the last acceleration of an earlier run into the first
// one of the new run.
void ForceControl::clear_imp_acc(MotorCycle&)
{
    std::memset(imp_prev_acc_, 0, sizeof(imp_prev_acc_));
    std::memset(imp_offset_, 0, sizeof(imp_offset_));
}

// Clearing fc_init_ makes the next force step start each axis afresh from the sensed position.
void ForceControl::clear_force_state(MotorCycle&)
{
    std::memset(fc_correction_, 0, sizeof(fc_correction_));
    std::memset(fc_integral_, 0, sizeof(fc_integral_));
    std::memset(fc_prev_error_, 0, sizeof(fc_prev_error_));
    std::memset(fc_init_, 0, sizeof(fc_init_));
}

// A PID on the force error whose output is a pose step per cycle. The steps add up in
// fc_correction_, and the whole sum is applied to the newly commanded frame each cycle, so a
// correction persists while the planned path moves on.
FtStepResult ForceControl::force_ctrl_step(MotorCycle& c, double target[7])
{
    double R[9];
    frame_rotation(c.fdb_frame, R);
    {
        // The lock covers only the use of the parameters and the law's state; it is released
        // before the inverse kinematics, so a setter need not wait for the solver.
        ScopedLock l(fc_mutex_);
        double F[6];
        // Frame 1 works in tool axes, in which the sample already is; otherwise the force is
        // rotated into base axes to match the targets.
        if (fc_.frame == 1)
            std::memcpy(F, c.ft_data, sizeof(F));
        else
            rotate_twist(c.fdb_frame, c.ft_data, F);
        std::memcpy(work_frame_, c.new_cmd_frame, sizeof(Frame4x4));
        for (int a = 0; a < 6; ++a) {
            // First step after a clear: the axis state is reset and a linear axis starts from the
            // sensed position instead of the commanded one. This comes before the switch test, so
            // it covers switched-off axes too.
            if (fc_init_[a] == 0) {
                fc_correction_[a] = 0.0;
                fc_integral_[a] = 0.0;
                fc_prev_error_[a] = 0.0;
                fc_init_[a] = 1;
                if (a <= 2)
                    work_frame_[a * 4 + 3] = c.fdb_frame[a * 4 + 3];
            }
            if (fc_.switches[a] == 0)
                continue;
            const double t = fc_.targets[a];
            // The measured force counters the wanted one, so balance is F = -t. Example: t = 10
            // and F = -8 leave an error of 2.
            const double e = t + F[a];
            double dead;
            if (a <= 2)
                dead = std::fabs(t) > kLinDeadAbove ? kDeadShare * std::fabs(t) : kLinDeadFloor;
            else
                dead = std::fabs(t) > kRotDeadAbove ? kDeadShare * std::fabs(t) : kRotDeadFloor;
            // Inside the dead band the step stays zero, which holds the correction reached so far
            // instead of undoing it.
            double u = 0.0;
            if (std::fabs(e) > dead) {
                const double cap = a <= 2 ? kLinIntegralCap : kRotIntegralCap;
                // The sum is clamped before use and the present error is added afterwards, so the
                // integral term works with the errors up to the previous cycle.
                fc_integral_[a] = std::fmin(std::fmax(fc_integral_[a], -cap), cap);
                u = fc_.kp[a] * e + fc_.ki[a] * fc_integral_[a] + fc_.kd[a] * (e - fc_prev_error_[a]);
                // Limits how far the axis may move in one cycle, whatever the gains and the error
                // are.
                u = std::fmin(std::fmax(u, -fc_.limit_cycle[a]), fc_.limit_cycle[a]);
                fc_prev_error_[a] = e;
                fc_integral_[a] += e;
            } else {
                // The integral survives the dead band but the previous error does not: on leaving
                // it, the derivative term sees the full error as its change.
                fc_prev_error_[a] = 0.0;
            }
            fc_correction_[a] += u;
            if (a <= 2) {
                if (fc_.frame == 0) {
                    work_frame_[a * 4 + 3] += fc_correction_[a];
                } else {
                    // A correction along a tool axis spreads over all three base coordinates,
                    // weighted by that axis's direction in the sensed frame.
                    double col[3];
                    column(R, a, col);
                    for (int k = 0; k < 3; ++k)
                        work_frame_[k * 4 + 3] += fc_correction_[a] * col[k];
                }
            }
        }
        double Rc[9];
        // The three rotational corrections form one rotation vector and are applied together, not
        // axis by axis.
        rotvec_to_rot(fc_correction_ + 3, Rc);
        apply_rotation(work_frame_, Rc, fc_.frame);
    }
    // The solver gets a copy, so a failed solve cannot leave a half-written target behind.
    double q[7];
    std::memcpy(q, target, sizeof(q));
    if (seam<RobotModel>().inverse_kinematics(work_frame_, c.q_filter, q, 1, nullptr, 0) != 0) {
        set_err(ERR_IK);
        return FtStepResult::kFailed;
    }
    std::memcpy(target, q, sizeof(q));
    return FtStepResult::kOk;
}

// Makes the arm yield like a mass, spring and damper around the commanded path. Frames are in
// millimetres while the law works in metres, hence the factors 0.001 and 1000. Unlike force
// control, the offset is rebuilt each cycle from the sensed deviation instead of being summed up.
FtStepResult ForceControl::impedance_step(MotorCycle& c, double target[7])
{
    const double freq = FREQUENCY;  // one read: the law's steps share one period
    double ps[6], pc[6], R[9];
    frame_to_pos_rotvec(c.fdb_frame, ps);
    frame_to_pos_rotvec(c.new_cmd_frame, pc);
    frame_rotation(c.fdb_frame, R);

    double thd[6];
    Rconfig::get_imp_ctrl_threshold(thd);
    // Values under the threshold vanish and larger ones are reduced by it, so the force starts
    // from zero without a jump. With a threshold of 2, an input of 1.5 gives 0, 5 gives 3 and -5
    // gives -3. It changes the cycle's own data and runs before the rotation, so thresholds apply
    // to the sample's own axes.
    for (int a = 0; a < 6; ++a) {
        double& v = c.ft_data[a];
        if (std::fabs(v) < thd[a])
            v = 0.0;
        else
            v += v > 0 ? -thd[a] : thd[a];
    }

    {
        ScopedLock l(imp_mutex_);
        double F[6];
        if (imp_.frame == 1)
            std::memcpy(F, c.ft_data, sizeof(F));
        else
            rotate_twist(c.fdb_frame, c.ft_data, F);

        double ang_step[3], rot_err[3] = {}, pos_err[3], vel_err[6];
        for (int k = 0; k < 3; ++k)
            ang_step[k] = c.cmd_twist[3 + k] / freq;
        if (rotvec_between_frames(c.fdb_frame, c.new_cmd_frame, ang_step, rot_err) != SolveResult::kOk) {
            // A frame that cannot be inverted would turn into NaN targets: the
            // application ends with an error and the target stays as it was.
            log_printf("src/motor/motor_proc  Error: impedance frame not invertible\n");
            fail_app(ERR_FT_APP);
            return FtStepResult::kFailed;
        }
        for (int k = 0; k < 3; ++k) {
            // The sensed position is compared with the command one period back. Example at 250
            // cycles per second: sensed 102 mm, commanded 101 mm at 250 mm/s gives 102 - (101 - 1)
            // = 2 mm, or 0.002 m.
            pos_err[k] = (ps[k] - (pc[k] - c.cmd_twist[k] / freq)) * 0.001;
            vel_err[k] = (c.fdb_twist[k] - c.cmd_twist[k]) * 0.001;
            vel_err[3 + k] = c.fdb_twist[3 + k] - c.cmd_twist[3 + k];
        }
        // Force, errors and speeds must share one set of axes; the force was already chosen in
        // tool axes above.
        if (imp_.frame == 1) {
            to_tool(R, pos_err);
            to_tool(R, rot_err);
            to_tool(R, vel_err);
            to_tool(R, vel_err + 3);
        }
        double err[6] = {pos_err[0], pos_err[1], pos_err[2], rot_err[0], rot_err[1], rot_err[2]};
        double vel[6];
        for (int a = 0; a < 6; ++a) {
            // A switched-off axis gets no force, speed or position error, so it adds nothing of
            // its own to the offset.
            if (imp_.switches[a] == 0) {
                F[a] = 0.0;
                vel_err[a] = 0.0;
                err[a] = 0.0;
            }
            const double m = imp_.mass[a];
            const double k = imp_.stiffness[a];
            double acc = impedance_acc(a, F[a], vel_err[a], err[a], m, k, imp_prev_acc_[a]);
            if (!std::isfinite(acc))
                acc = 0.0;  // an axis without mass (switched off, unset) stands still
            imp_prev_acc_[a] = acc;
            // One integration step gives the new speed. Rotational axes are divided by the rate
            // once more, turning the speed into the angle of this cycle, as the rotation product
            // below needs angles.
            vel[a] = vel_err[a] + acc / freq;
            if (a >= 3)
                vel[a] /= freq;
        }
        // Rotation vectors cannot simply be added, so the angle error and this cycle's angle step
        // are combined as frames.
        double Tv[16], Te[16], To[16];
        rotvec_pose_to_frame(vel, Tv);
        rotvec_pose_to_frame(err, Te);
        mat4_mul(Tv, Te, To);
        frame_to_pos_rotvec(To, imp_offset_);
        // The product's translation is replaced by a plain sum in millimetres. Example: an error
        // of 0.002 m and 0.1 m/s at 250 cycles per second give (0.002 + 0.0004) * 1000 = 2.4 mm.
        for (int a = 0; a <= 2; ++a)
            imp_offset_[a] = (err[a] + vel[a] / freq) * 1000.0;

        std::memcpy(prev_fdb_frame_, c.fdb_frame, sizeof(Frame4x4));
        std::memcpy(work_frame_, c.new_cmd_frame, sizeof(Frame4x4));
        // The combined rotation holds all three rotational axes, so the first one switched on
        // applies it and the flag keeps the others from applying it again.
        bool rotated = false;
        for (int a = 0; a < 6; ++a) {
            if (imp_.switches[a] == 0)
                continue;
            if (a <= 2) {
                if (imp_.frame == 0) {
                    work_frame_[a * 4 + 3] += imp_offset_[a];
                } else {
                    double col[3];
                    column(R, a, col);
                    for (int k = 0; k < 3; ++k)
                        work_frame_[k * 4 + 3] += imp_offset_[a] * col[k];
                }
            } else if (!rotated) {
                double Ro[9];
                frame_rotation(To, Ro);
                apply_rotation(work_frame_, Ro, imp_.frame);
                rotated = true;
            }
        }
    }
    if (!finite_n(work_frame_, 16)) {
        // A sensed or commanded frame without a valid pose (a failed forward
        // kinematics) would reach the drives as NaN targets.
        log_printf("src/motor/motor_proc  Error: impedance frame not finite\n");
        fail_app(ERR_FT_APP);
        return FtStepResult::kFailed;
    }
    double q[7];
    std::memcpy(q, target, sizeof(q));
    // The commanded joints are passed here, where force control passes the filtered ones.
    const int ik = seam<RobotModel>().inverse_kinematics(work_frame_, c.cmd_joints, q, 1, nullptr, 0);
    if (ik != 0) {
        set_err(ERR_IK);
        log_printf("src/motor/motor_proc  Error: inverse kinematics failed, %d\n", ik);
        return FtStepResult::kFailed;
    }
    std::memcpy(target, q, sizeof(q));
    return FtStepResult::kOk;
}

// ---- Parameter blocks ----

int ForceControl::set_imp_config(uint8_t frame, const uint8_t switches[6], const double mass[6],
                                 const double stiffness[6], const double damping[6])
{
    // The block is replaced under one lock, so a running step works with either the old set or the
    // new one, never a mix.
    ScopedLock l(imp_mutex_);
    imp_.frame = frame;
    std::memcpy(imp_.switches, switches, sizeof(imp_.switches));
    std::memcpy(imp_.mass, mass, sizeof(imp_.mass));
    std::memcpy(imp_.stiffness, stiffness, sizeof(imp_.stiffness));
    std::memcpy(imp_.damping, damping, sizeof(imp_.damping));
    return 0;
}

// Frame and switches are required outputs; a null pointer for mass, stiffness or damping skips
// that value.
int ForceControl::get_imp_config(uint8_t* frame, uint8_t switches[6], double* mass, double* stiffness,
                                 double* damping)
{
    ScopedLock l(imp_mutex_);
    *frame = static_cast<uint8_t>(imp_.frame);
    std::memcpy(switches, imp_.switches, sizeof(imp_.switches));
    if (mass != nullptr)
        std::memcpy(mass, imp_.mass, sizeof(imp_.mass));
    if (stiffness != nullptr)
        std::memcpy(stiffness, imp_.stiffness, sizeof(imp_.stiffness));
    if (damping != nullptr)
        std::memcpy(damping, imp_.damping, sizeof(imp_.damping));
    return 0;
}

int ForceControl::set_force_ctrl_config(uint8_t frame, const uint8_t switches[6], const double targets[6],
                                        const double further[6])
{
    double limit[8];
    double zero_limit[6];
    Rconfig::get_ft_limits(limit, zero_limit);
    ScopedLock l(fc_mutex_);
    fc_.frame = frame;
    std::memcpy(fc_.switches, switches, sizeof(fc_.switches));
    // Each target is cut to its configured limit in both directions: with a limit of 50, a target
    // of 80 becomes 50 and -80 becomes -50.
    for (int a = 0; a < 6; ++a) {
        const double t = targets[a];
        if (std::fabs(t) < kTargetZero)
            fc_.targets[a] = 0.0;
        else
            fc_.targets[a] = std::fmin(std::fmax(t, -limit[a]), limit[a]);
    }
    std::memcpy(fc_.further, further, sizeof(fc_.further));
    return 0;
}

// Speed limits above the cap are lowered in the caller's own array too, so the caller sees the
// values in force.
int ForceControl::set_force_ctrl_pid(const double kp[6], const double ki[6], const double kd[6],
                                     double vel_limits[6])
{
    ScopedLock l(fc_mutex_);
    std::memcpy(fc_.kp, kp, sizeof(fc_.kp));
    std::memcpy(fc_.ki, ki, sizeof(fc_.ki));
    std::memcpy(fc_.kd, kd, sizeof(fc_.kd));
    for (int a = 0; a < 6; ++a) {
        const double cap = a <= 2 ? kLinVelCap : kRotVelCap;
        if (vel_limits[a] > cap)
            vel_limits[a] = cap;
        // The law runs once per cycle, so the speed limit is stored as the largest step per cycle.
        fc_.limit_cycle[a] = vel_limits[a] / kLimitRate;
    }
    return 0;
}

// Returns a consistent copy taken under the lock. The limits come back per cycle, not as the
// speeds that were set; the last four pointers may be null.
int ForceControl::get_force_ctrl_config(uint8_t* frame, uint8_t switches[6], double targets[6], double further[6],
                                        double* kp, double* ki, double* kd, double* limit_cycle)
{
    ScopedLock l(fc_mutex_);
    *frame = static_cast<uint8_t>(fc_.frame);
    std::memcpy(switches, fc_.switches, sizeof(fc_.switches));
    std::memcpy(targets, fc_.targets, sizeof(fc_.targets));
    std::memcpy(further, fc_.further, sizeof(fc_.further));
    if (kp != nullptr)
        std::memcpy(kp, fc_.kp, sizeof(fc_.kp));
    if (ki != nullptr)
        std::memcpy(ki, fc_.ki, sizeof(fc_.ki));
    if (kd != nullptr)
        std::memcpy(kd, fc_.kd, sizeof(fc_.kd));
    if (limit_cycle != nullptr)
        std::memcpy(limit_cycle, fc_.limit_cycle, sizeof(fc_.limit_cycle));
    return 0;
}

ForceControl& force_control()
{
    // Built on the first call and shared by all callers; the language makes this first
    // construction safe across threads.
    static ForceControl f;
    return f;
}

// Callers must test for null, which they get as long as in_service() is false. The object itself
// is created by the call even then.
ForceControl* force_control_in_service()
{
    ForceControl& f = force_control();
    return f.in_service() ? &f : nullptr;
}
