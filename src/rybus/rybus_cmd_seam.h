#pragma once
// What the command handlers reach beyond the robot state (StateAccess): the
// motor loop's joint speeds, the drives, the model rebuild and the power
// request. All of these lie below the command side, so this seam's own
// behaviour is the owning components' functions; tests bind stand-ins with
// SeamBinding<RybusCmd>. The stop-and-resynchronise step (ComponentTable),
// the streaming generators' targets (OnlineJointStream, OnlineCartStream) and
// immediate feedback (TaskFeedback) go through their owners' seams.
#include <cstdint>

#include "runtime/seam.h"
#include "records/rybus_t.h"

struct RybusCmd {
    virtual ~RybusCmd() = default;
    virtual void get_joint_speeds(double v[7]);       // joint speeds of the motor loop, rad/s
    // ---- Drives (joint ids 1..6) ----
    virtual int get_ables(int values[6]);
    virtual int set_able(int id, int en);
    virtual int set_ables(int en);
    virtual int into_pos_mods();
    virtual int set_brake(int id, int en);
    virtual int set_brakes(int en);
    // ---- Components ----
    virtual void reload_model();                      // rebuild the robot model, reselecting its files
    // Shutdown (1) or reboot (2) of the board: 0 done or recorded, -1 failed.
    virtual int power_request(int what);
};

inline RybusCmd& rybus_cmd() { return seam<RybusCmd>(); }

// The default power request: runs "/sbin/shutdown -h now -t 1" or
// "/sbin/reboot" as an argument list (no shell) and waits for it; with
// KELO_PLATFORM_ROOT set it only appends the request to
// "<root>/power_request" and logs it.
int rybus_power_request_default(int what);
