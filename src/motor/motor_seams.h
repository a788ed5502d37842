#pragma once
// What the motor loop calls of components that are built elsewhere, one seam
// (runtime/seam.h) per owning component: the robot state's snapshots, the
// task process's feedback, the safety checks run before every send, the
// force/torque sensor and applications, and the streaming generators of the
// motion modes other than 0 and 2. The composition root binds them before the
// loop's thread starts. Hooks that work on the cycle's filtered state receive
// it as a MotorCycle.
//
// The interfaces' own behaviour is the missing component: a snapshot is not
// stored, a getter leaves its output untouched, feedback is dropped, a check
// passes (nothing forbids the send), the sensor has no fresh sample and a
// generator has no target (the cycle sends nothing). The robot state's side
// of the force/torque component (started flag, application state) and the
// velocity-control generator are ForceTorqueState and VelocityControl in
// ry_state/ry_seams.h; the streaming generators' seams are in
// ry_state/stream_seams.h, below both the motor loop and the generators.
#include <cstdint>

#include "motor/motor_cycle.h"
#include "records/rybus_t.h"
#include "ry_state/stream_seams.h"
#include "runtime/seam.h"

// Owner: the robot state. What the loop publishes each cycle.
struct MotorPublish {
    virtual ~MotorPublish() = default;
    virtual void joint_pos(const double /*q*/[7]) {}        // joint position, rad
    virtual void joint_pos_sim(const double /*q*/[7]) {}    // joint position in simulation, rad
    virtual void joint_pos_fdb(const double /*q*/[7]) {}    // joints read back, rad
    virtual void joint_fdb_result(int /*ret*/) {}            // result of the cycle's read of the joints (0 answered)
    virtual void joint_tau(const double /*v*/[7]) {}        // published torques, N·m
    virtual void joint_current(const double /*v*/[7]) {}    // filtered currents
    virtual void joint_temp(const int32_t /*v*/[7]) {}      // degrees Celsius
    virtual void joint_status(const int32_t /*v*/[7]) {}    // drive status words
    // Estimated TCP wrench in the user world and in the tool frame.
    virtual void est_tcp_wrench(const double /*world*/[6], const double /*tool*/[6]) {}
    virtual void ft_ext_data(const double /*v*/[6]) {}      // compensated FT data
    virtual void curr_cmd(const rybus_t* /*cmd*/) {}        // the command of the motion now executing
};

// Owner: the task process. Its feedback sender and the origin of a queued task.
struct TaskFeedback {
    static constexpr int kNoConnection = -1;   // send_feedback: no task process or no live connection
    static constexpr int kNoTaskProcess = -2;  // task_origin: nobody to ask (the caller reads the queue slot)
    virtual ~TaskFeedback() = default;
    // Feedback of a command (command, type 1 start / 2 finish, task id, code, n extra bytes, bytes): the
    // task process's result, or kNoConnection.
    virtual int send_feedback(const rybus_t* /*cmd*/, int /*type*/, int /*task_id*/, int /*code*/, int /*n*/,
                              const uint8_t* /*bytes*/)
    {
        return kNoConnection;
    }
    // The task's id and command frame (its feedback route) by a joint command's task_seq: 0, or -1
    // when the number is unknown. It replaces the read-back of the task-queue slot, which tasks that
    // make no plan can overwrite before the arm gets there.
    virtual int task_origin(uint32_t /*task_seq*/, int32_t* /*task_id*/, rybus_t* /*cmd*/) { return kNoTaskProcess; }
};

// Owner: the safety checks of the motor cycle. Unbound they refuse: without a
// check nothing may be sent, and no joint counts as inside its range.
struct SafetyChecks {
    virtual ~SafetyChecks() = default;
    // Before a send (cycle, flag, target, commanded joints, mode, deadline ns): 0 send, -1 failed.
    virtual int check(MotorCycle& /*c*/, uint32_t /*flag*/, const double /*target*/[7], const double /*cmd*/[7],
                      int /*mode*/, int64_t /*deadline_ns*/)
    {
        return -1;
    }
    virtual void payload_check(MotorCycle& /*c*/) {}  // after every teach-mode cycle
    // Joints, reduced on, flag: non-zero when a joint is outside its range.
    virtual int limit_check_angle(const double /*q*/[7], int /*reduced*/, int /*flag*/) { return -1; }
    // Record of a teach-mode joint-limit failure (result, joints tested).
    virtual void record_angle_limit(MotorCycle& /*c*/, int /*result*/, const double /*q*/[7]) {}
};

// Owner: the force/torque sensor and applications; the loop's share.
struct ForceTorqueCycle {
    virtual ~ForceTorqueCycle() = default;
    // Reads the sensor into the cycle: 0 when a fresh sample was read.
    virtual int read_sensor(MotorCycle& /*c*/) { return -1; }
    // Filtered out, unfiltered out, direction bias in degrees.
    virtual void compensate(double /*out*/[6], double /*unfiltered*/[6], double /*bias*/) {}
    // Application step (application state, target joints in/out).
    virtual void app_step(MotorCycle& /*c*/, int /*app*/, double /*target*/[7]) {}
    // Impedance acceleration memory and force-control state cleared.
    virtual void clear_imp_acc(MotorCycle& /*c*/) {}
    virtual void clear_force_state(MotorCycle& /*c*/) {}
};

// Owner: the motor process, through the composition root's forwarding
// functions; what the force/torque commands set and read of the parameter
// blocks in force. Without a motor process every call answers -1.
struct ForceCtrlParams {
    virtual ~ForceCtrlParams() = default;
    // Frame (0 base, 1 tool), axis switches, mass, stiffness, damping.
    virtual int set_imp(uint8_t /*frame*/, const uint8_t /*sw*/[6], const double /*mass*/[6],
                        const double /*stiffness*/[6], const double /*damping*/[6])
    {
        return -1;
    }
    // Frame, switches, targets (clamped), further values.
    virtual int set_force(uint8_t /*frame*/, const uint8_t /*sw*/[6], const double /*targets*/[6],
                          const double /*further*/[6])
    {
        return -1;
    }
    // Gains and velocity limits (capped, written back).
    virtual int set_pid(const double /*kp*/[6], const double /*ki*/[6], const double /*kd*/[6], double /*vel*/[6])
    {
        return -1;
    }
    virtual int get_imp(uint8_t* /*frame*/, uint8_t /*sw*/[6]) { return -1; }
    virtual int get_force(uint8_t* /*frame*/, uint8_t /*sw*/[6], double /*targets*/[6], double /*further*/[6])
    {
        return -1;
    }
};

// Owner: an observer of the loop's timing (benchmarks); nothing observes by default.
struct CycleProbe {
    virtual ~CycleProbe() = default;
    // After each cycle: lateness of the wake-up, end of the cycle body and its deadline, all ns.
    virtual void cycle_done(int64_t /*late_ns*/, int64_t /*end_ns*/, int64_t /*deadline_ns*/) {}
};

// Owner: trajectory recording and playback (motion mode 11).
struct TrajRecording {
    virtual ~TrajRecording() = default;
    virtual int play_next(double /*q*/[7]) { return -1; }        // 0 with the cycle's target
    virtual int record_point(const double /*q*/[7]) { return 0; }  // non-zero: record queue full
    virtual void flush() {}
    virtual int do_not_flush() { return 0; }
};
