#pragma once
// What the motor loop calls of components that are built elsewhere, one seam
// (runtime/seam.h) per owning component: the task process's feedback, trajectory recording, and the streaming
// generators of the motion modes other than 0 and 2. The composition root binds them before the
// loop's thread starts. Hooks that work on the cycle's filtered state receive
// it as a MotorCycle.
//
// The interfaces' own behaviour is the missing component: feedback is dropped and a
// generator has no target (the cycle sends nothing). The loop's collaborators
// inside its own library (safety checks, force/torque unit) are parameters of
// the loop (motor/cycle_parts.h). The robot state's side
// of the force/torque component (started flag, application state) and the
// velocity-control generator are ForceTorqueState and VelocityControl in
// ry_state/ry_seams.h; the streaming generators' seams are in
// ry_state/stream_seams.h, below both the motor loop and the generators.
#include <cstdint>

#include "motor/motor_cycle.h"
#include "records/rybus_t.h"
#include "ry_state/stream_seams.h"
#include "runtime/seam.h"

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


// Owner: trajectory recording and playback (motion mode 11).
struct TrajRecording {
    virtual ~TrajRecording() = default;
    virtual int play_next(double /*q*/[7]) { return -1; }        // 0 with the cycle's target
    virtual int record_point(const double /*q*/[7]) { return 0; }  // non-zero: record queue full
    virtual void flush() {}
    virtual int do_not_flush() { return 0; }
};
