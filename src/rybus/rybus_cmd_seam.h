#pragma once
// What the command handlers reach beyond the robot state's run-state rules:
// joint and pose snapshots, the drives, the stop-and-resynchronise step, the
// streaming generators, immediate feedback and the power request. Each member
// defaults to the owning component's function (or, where that component is
// not part of the build, to the behaviour of a missing one); tests and tools
// may bind others (a null member keeps the default).
#include <cstdint>

#include "plan_velocity/online_cart_limits.h"
#include "records/rybus_t.h"

struct RybusCmdOps {
    // ---- Snapshots ----
    void (*get_joint_pos)(double q[7]);           // commanded joints (simulated ones in simulation), rad
    void (*get_joint_pos_fdb)(double q[7]);       // joints read back from the drives, rad
    void (*get_joint_tau)(double v[7]);           // joint torques, N·m
    void (*get_joint_speeds)(double v[7]);        // joint speeds of the motor loop, rad/s
    int (*get_tcp_pose)(double out[6], int r);    // 0 roll-pitch-yaw, else rotation vector; mm/rad
    void (*get_curr_cmd)(rybus_t* cmd);           // command of the motion now executing
    // ---- Limits ----
    // Joint range check (reduced ranges when reduced != 0): non-zero when outside.
    int (*limit_check_angle)(const double q[7], int reduced, bool to_console);
    // ---- Drives (joint ids 1..6) ----
    int (*get_ables)(int values[6]);
    int (*set_able)(int id, int en);
    int (*set_ables)(int en);
    int (*into_pos_mods)();
    int (*set_brake)(int id, int en);
    int (*set_brakes)(int en);
    // ---- Components ----
    int (*rproc_reset)(bool from_drives);         // stop-and-resynchronise: 0, or -1 (drive read failed)
    void (*reload_model)();                       // rebuild the robot model, reselecting its files
    // Online joint target: limits {jerk rad/s^3, acc rad/s^2, speed rad/s}, 7 positions rad.
    int (*online_joint_set_target)(const double limits[3], const double q[7], const rybus_t* cmd);
    // Online Cartesian target: frame (absolute, or relative to the present pose when relative).
    int (*online_cart_set_target)(const double T[16], const OnlineCartLimits& lim, const rybus_t* cmd,
                                  bool relative);
    // Immediate feedback of a command (type, task id, code): 0 queued, else not sent.
    int (*send_feedback_now)(const rybus_t* cmd, uint8_t type, int32_t task_id, uint8_t code);
    // Shutdown (1) or reboot (2) of the board: 0 done or recorded, -1 failed.
    int (*power_request)(int what);
};

// Binds other functions; a null member keeps the default.
void rybus_bind_cmd_ops(const RybusCmdOps& ops);
// Back to every default.
void rybus_reset_cmd_ops();
const RybusCmdOps& rybus_cmd();

// The default power request: runs "/sbin/shutdown -h now -t 1" or
// "/sbin/reboot" as an argument list (no shell) and waits for it; with
// KELO_PLATFORM_ROOT set it only appends the request to
// "<root>/power_request" and logs it.
int rybus_power_request_default(int what);
