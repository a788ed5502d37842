#pragma once
// What the command side reads and writes of the robot state: run state, mode,
// error and warning codes, feature and busy flags, the rebound flag and the
// check-only result. The robot state lies below the command side, so this
// seam's own behaviour is the process-wide robot state itself; tests bind a
// stand-in state with SeamBinding<RybusState>.
#include "runtime/seam.h"

struct RybusState {
    virtual ~RybusState() = default;
    virtual int get_runing();                          // run state
    virtual int get_runing_mode();                     // motion mode
    virtual int get_err();                             // controller error code, 0 none
    virtual int get_war();                             // controller warning code, 0 none
    virtual void set_err(int code);
    virtual void set_war(int code);
    virtual int get_fun_flag(int index);               // feature flag 0..10 as 0 or 1
    virtual void set_busy(int index, int value);       // busy flag 0: command processor
    virtual int get_collision_reb();                   // 1 while a collision rebound runs
    virtual int get_report_moving();                   // 1: run state 2 is reported as 1
    virtual int wait_check_result(bool wait, int seconds);  // check-only result, 255 on time-out
};

inline RybusState& rybus_state() { return seam<RybusState>(); }
