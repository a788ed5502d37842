#pragma once
// The robot state as the command side, the Modbus register map and the
// assembly reach it: run state, mode, error and warning codes, feature and
// busy flags, the rebound flag, the check-only result, the joint and pose
// snapshots and the resynchronisation of the joints. The robot state lies
// below them all, so this seam's own behaviour is the process-wide robot
// state itself; tests bind a stand-in state (or one that overrides a few
// snapshots) with SeamBinding<StateAccess>.
#include <cstdint>

#include "runtime/seam.h"
#include "records/rybus_t.h"

struct StateAccess {
    virtual ~StateAccess() = default;
    // ---- Run state and flags ----
    virtual int get_runing();                          // run state
    virtual int get_runing_mode();                     // motion mode
    virtual int get_err();                             // controller error code, 0 none
    virtual int get_war();                             // controller warning code, 0 none
    virtual void set_err(int code);
    virtual void set_war(int code);
    virtual int get_fun_flag(int index);               // feature flag 0..10 as 0 or 1
    virtual void set_busy(int index, int value);       // busy flag 0: command processor
    virtual bool is_busy(int stage);                   // 1 task, 2 step, 3 motor (flag or queued input)
    virtual int get_collision_reb();                   // 1 while a collision rebound runs
    virtual int get_report_moving();                   // 1: run state 2 is reported as 1
    virtual int wait_check_result(bool wait, int seconds);  // check-only result, 255 on time-out
    // ---- Snapshots ----
    virtual void get_joint_pos(double q[7]);          // commanded joints (simulated ones in simulation), rad
    virtual void get_joint_pos_fdb(double q[7]);      // joints read back from the drives, rad
    virtual void get_joint_tau(double v[7]);          // joint torques, N·m
    virtual int get_tcp_pose(double out[6], int r);   // 0 roll-pitch-yaw, else rotation vector; mm/rad
    virtual void get_curr_cmd(rybus_t* cmd);          // command of the motion now executing
    // ---- Resynchronisation (the component table's reset) ----
    virtual void reset_state_joints(const double joints[7], uint32_t enable_mask, uint32_t brake_mask);
    virtual void clear_traj_load_pending();
};

inline StateAccess& state_access() { return seam<StateAccess>(); }
