#pragma once
// What the motor loop calls of components that are built elsewhere, one seam
// (seam/seam.h) per owning component: the task process's feedback, trajectory recording, and the streaming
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
#include "seam/seam.h"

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



// Owner: trajectory recording and playback (motion mode 11).
struct TrajRecording {
    virtual ~TrajRecording() = default;
    virtual int play_next(double /*q*/[7]) { return -1; }        // 0 with the cycle's target
    virtual int record_point(const double /*q*/[7]) { return 0; }  // non-zero: record queue full
    virtual void flush() {}
    virtual int do_not_flush() { return 0; }
};
