#pragma once
// One joint command of one control cycle (element of the joint queue).
#include <cstdint>

#include "maths/robot_types_basic.h"
#include "runtime/typed_ring.h"

// The S-curve sample a target was computed from.
struct PlanPoint {
    int32_t cnt;          // cycle number within the plan (0 before the first sample)
    double velocity;      // path velocity
    double acceleration;  // path acceleration
    double s;             // path position
};

struct step_t {
    uint32_t flag;          // bit 0: self-collision and limit checks on in the motor loop
    Frame4x4 tcp;           // TCP frame of the target, mm
    JointArray angle;       // joint targets, rad
    double tcp_velo[6];     // TCP velocity: mm/s and rad/s
    JointArray joint_velo;  // joint velocities, rad/s
    double tcp_acc[6];      // TCP acceleration
    JointArray joint_acc;   // joint accelerations, rad/s^2
    PlanPoint sample;       // the S-curve sample
    int32_t task_id;        // task id of the plan's task
    int32_t task_slot;      // task-queue slot of the plan's task
    uint32_t task_seq;      // the task's sequence number: key of its feedback route (TaskProc::get_task_origin)
    uint8_t feedback_mark;  // 1: no new target, only marks the end of a feedback-check task
};

// Joint commands (motor_que_): 448-byte records.
using StepRing = TypedRing<step_t, 448>;
