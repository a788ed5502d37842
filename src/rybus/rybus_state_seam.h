#pragma once
// What the command side reads and writes of the robot state: run state, mode,
// error and warning codes, feature and busy flags, the rebound flag and the
// check-only result. By default these are the process-wide robot state's own
// functions; tests and tools may bind others (a null member keeps the
// robot state's function).
struct RybusStateOps {
    int (*get_runing)();                          // run state
    int (*get_runing_mode)();                     // motion mode
    int (*get_err)();                             // controller error code, 0 none
    int (*get_war)();                             // controller warning code, 0 none
    void (*set_err)(int code);
    void (*set_war)(int code);
    int (*get_fun_flag)(int index);               // feature flag 0..10 as 0 or 1
    void (*set_busy)(int index, int value);       // busy flag 0: command processor
    int (*get_collision_reb)();                   // 1 while a collision rebound runs
    int (*get_report_moving)();                   // 1: run state 2 is reported as 1
    int (*wait_check_result)(bool wait, int seconds);  // check-only result, 255 on time-out
};

// Binds other functions; a null member keeps the robot state's.
void rybus_bind_state(const RybusStateOps& ops);
const RybusStateOps& rybus_state();
