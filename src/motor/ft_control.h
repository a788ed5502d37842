#pragma once
// The force/torque unit of the motor loop: reads the sensor on the joint bus
// each cycle, hands the sample to the robot state's filter and compensation,
// and runs the two applications that correct the cycle's joint target:
// impedance (the tool yields like a mass-spring-damper) and force control
// (the tool presses with a target force). It implements the loop's
// ForceTorqueCycle, which the composition root hands to the loop, and the
// robot state's ForceTorqueState, which it binds before the loop's thread starts.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "maths/robot_types_basic.h"
#include "motor/motor_cycle.h"
#include "motor/cycle_parts.h"
#include "ry_state/ry_seams.h"

// Impedance parameters in force (impedance mutex).
struct ImpedanceBlock {
    int32_t frame;          // 0 corrections along the base axes, 1 along the tool axes
    uint8_t switches[6];    // per axis x, y, z, rx, ry, rz: non-zero turns the axis on
    double mass[6];         // kg (x, y, z), kg·m² (rotations)
    double damping[6];      // stored and read back; the law uses critical damping
    double stiffness[6];    // N/m, N·m/rad
};

// Force-control parameters in force (force-control mutex).
struct ForceCtrlBlock {
    int32_t frame;          // 0 base axes, 1 tool axes
    uint8_t switches[6];    // non-zero turns the axis on
    double targets[6];      // target force N, torque N·m; clamped to the sensor's ranges
    double further[6];      // given with the targets; stored and read back only
    double kp[6];           // proportional gain, mm/N (rad/N·m) per cycle
    double ki[6];           // integral gain
    double kd[6];           // derivative gain
    double limit_cycle[6];  // velocity limit per cycle, mm (x, y, z) or rad (rotations)
};

class ForceControl final : public ForceTorqueCycle, public ForceTorqueState {
public:
    static constexpr int kZeroWaitCycles = 22;   // application cycles a zeroing may take before error 52
    static constexpr double kLinVelCap = 250.0;  // mm/s, force-control velocity limit cap (x, y, z)
    static constexpr double kRotVelCap = 1.5707963267948966;  // rad/s, the same for rotations
    static constexpr double kLimitRate = 200.0;  // velocity limits are stored per cycle of this rate

    ForceControl();
    ~ForceControl() override;

    // Loads gains, velocity limits, the impedance values and the sensor's zero
    // offsets and load from the configuration; frames, switches, targets and
    // further values start at 0.
    void load_config();

    // ---- ForceTorqueState ----
    int is_started() override;
    int app_state() override;
    int set_app_state(int app) override;
    // The emergency stop cuts the sensor's supply (off): the application ends,
    // the stream stops, and the zero offsets no longer match the sensor, so the
    // next start of the stream zeroes it again before any sample is used. On
    // does nothing: the stream starts again only when a client asks for it.
    void ssr_set_enable(int on) override;
    bool rezero_pending() const { return rezero_pending_.load(); }

    // ---- ForceTorqueCycle ----
    FtStepResult read_sensor(MotorCycle& c) override;
    void compensate(double out[6], double unfiltered[6], double bias) override;
    void app_step(MotorCycle& c, int app, double target[7]) override;
    void clear_imp_acc(MotorCycle& c) override;
    void clear_force_state(MotorCycle& c) override;

    // The laws (target joints in/out): kOk, or kFailed with the target unchanged.
    [[nodiscard]] FtStepResult impedance_step(MotorCycle& c, double target[7]);
    [[nodiscard]] FtStepResult force_ctrl_step(MotorCycle& c, double target[7]);

    // ---- Parameter blocks (command threads) ----
    int set_imp_config(uint8_t frame, const uint8_t switches[6], const double mass[6], const double stiffness[6],
                       const double damping[6]);
    int get_imp_config(uint8_t* frame, uint8_t switches[6], double* mass, double* stiffness, double* damping);
    int set_force_ctrl_config(uint8_t frame, const uint8_t switches[6], const double targets[6],
                              const double further[6]);
    int set_force_ctrl_pid(const double kp[6], const double ki[6], const double kd[6], double vel_limits[6]);
    int get_force_ctrl_config(uint8_t* frame, uint8_t switches[6], double targets[6], double further[6], double* kp,
                              double* ki, double* kd, double* limit_cycle);

    int read_failures() const { return read_failures_; }

    // Whether a motor loop runs with this unit (the composition root sets it
    // around the motor process's life): the parameter commands reach only a
    // unit in service.
    void set_in_service(bool on) { in_service_.store(on, std::memory_order_release); }
    bool in_service() const { return in_service_.load(std::memory_order_acquire); }

private:
    ImpedanceBlock imp_;              // impedance parameters (imp_mutex_)
    ForceCtrlBlock fc_;               // force-control parameters (fc_mutex_)
    pthread_mutex_t imp_mutex_;       // the impedance mutex
    pthread_mutex_t fc_mutex_;        // the force-control mutex

    // Motor-thread state.
    std::atomic<bool> in_service_{false};
    std::atomic<bool> rezero_pending_{false};  // the supply was cut: zero again at the next start
    int read_failures_;               // consecutive failed sensor reads
    int zero_wait_;                   // application cycles spent waiting for a zeroing
    double fc_correction_[6];         // accumulated force-control correction, mm or rad
    double fc_integral_[6];           // force-control error integral, N or N·m
    double fc_prev_error_[6];         // previous force-control error
    uint8_t fc_init_[6];              // 1 once the axis state was initialised
    double imp_prev_acc_[6];          // previous impedance acceleration (light axes), m/s² or rad/s²
    double imp_offset_[6];            // last impedance offset, mm and rotation vector rad
    Frame4x4 prev_fdb_frame_;         // sensed frame of the previous application cycle
    Frame4x4 work_frame_;             // frame the corrected target is built in
};

// The process-wide unit (the composition root binds it).
ForceControl& force_control();
// The process-wide unit while a motor process runs with it, else null.
ForceControl* force_control_in_service();

// Impedance law of one axis (for the law and its reference check): the new
// acceleration from force F, velocity error v, position error e, mass m and
// stiffness k with critical damping; light axes blend with prev_acc.
double impedance_acc(int axis, double F, double v, double e, double m, double k, double prev_acc);
