#pragma once
// What the command handlers reach beyond the robot state (which they call directly): the
// motor loop's joint speeds, the drives and their registers, the tool bus
// (registers, time-outs), the model rebuild and the power request. All of
// these lie below the command side, so this seam's own behaviour is the
// owning components' functions; tests bind stand-ins with
// SeamBinding<RybusCmd>. What another seam already reaches goes through that
// seam: the stop-and-resynchronise step (ComponentTable), the 16-bit tool
// register write and read and the pass-through (ToolIo), the 16-bit drive
// register write and read (ServoBus), the streaming generators' targets
// (OnlineJointStream, OnlineCartStream) and immediate feedback (TaskFeedback).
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
    // ---- Drive registers (joint bus; a failure raises error 10 + id; the 16-bit write and read
    //      are ServoBus's) ----
    virtual int servo_set_32b(int id, int reg, int value);
    // error_read: the alternative read that answers an injected error code as the value.
    virtual int servo_get_32b(int id, int reg, int* value, bool error_read);
    virtual int set_motion_zero(int id);   // one joint, 1..6
    virtual int set_motion_zeros();        // every joint
    // ---- Tool bus (tool board, end device, base board, control-box port; the 16-bit write and
    //      read and the pass-through are ToolIo's) ----
    virtual int tool_get_16bs(int id, int reg, int n, uint8_t* out);  // 2n raw bytes
    virtual int tool_set_32b(int id, int reg, int value);
    virtual int tool_get_32b(int id, int reg, int* value);
    // Pass-through time-out in us of board id, of the agent function or of Modbus (stored and
    // saved by the tool bus).
    virtual void set_pass_timeout(bool agent, int us, int id);
    // Polls device id once and gives its last bus result and error code.
    virtual int tool_read_codes(int id, int* result, int* code);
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
