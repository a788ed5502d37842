#pragma once
// The queues of the motion chain by number: the robot state and the motor
// loop name them to the process table's queue lookup (que_get).

// traj_que_ is reached through the process table only.
enum RqueType : int {
    RQUE_RYBUS = 0,  // rybus_que_
    RQUE_TASK = 1,   // task_que_
    RQUE_MOTOR = 2,  // motor_que_ (joint commands, not the plan queue)
    RQUE_STEP = 3,   // step_que_
};
