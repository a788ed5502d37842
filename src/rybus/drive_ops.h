#pragma once
// What the command handlers do beyond the robot state (which they call directly): the motor loop's joint
// speeds, the drives and their registers, the tool bus's registers and
// time-outs, the model rebuild and the power request. All of it lies below the
// command side, so these functions are the owning components' own
// (drive_ops.cpp), reached by plain calls. Whoever makes a command processor
// hands it the object it calls them on: the composition root a plain DriveOps,
// tests a recorder that overrides what they watch.
//
// The tool bus's 16-bit register write and read and its pass-through are the
// robot state's ToolIo; the stop-and-resynchronise step is ComponentTable's.
#include <cstdint>

#include "motor/rservo3_protocol.h"
#include "runtime/power_request.h"

struct DriveOps {
    virtual ~DriveOps() = default;
    virtual void get_joint_speeds(double v[7]);       // joint speeds of the motor loop, rad/s
    // ---- Drives (joint ids 1..6) ----
    [[nodiscard]] virtual ServoBusResult get_ables(int values[6]);
    [[nodiscard]] virtual ServoBusResult set_able(int id, int en);
    [[nodiscard]] virtual ServoBusResult set_ables(int en);
    [[nodiscard]] virtual ServoBusResult into_pos_mods();
    [[nodiscard]] virtual ServoBusResult set_brake(int id, int en);
    [[nodiscard]] virtual ServoBusResult set_brakes(int en);
    // ---- Drive registers (joint bus) ----
    // Without a joint bus (started without -o) every register call gives
    // kNotOpen and touches nothing: a drive access never reports a success it
    // did not have, nor a value it did not read.
    [[nodiscard]] virtual bool joint_bus_present();
    [[nodiscard]] virtual ServoBusResult servo_set_16b(int id, int reg, int value);
    [[nodiscard]] virtual ServoBusResult servo_get_16b(int id, int reg, int* value);
    [[nodiscard]] virtual ServoBusResult servo_set_32b(int id, int reg, int value);
    // error_read: the alternative read that answers an injected error code as the value.
    [[nodiscard]] virtual ServoBusResult servo_get_32b(int id, int reg, int* value, bool error_read);
    [[nodiscard]] virtual ServoBusResult set_motion_zero(int id);   // one joint, 1..6
    [[nodiscard]] virtual ServoBusResult set_motion_zeros();        // every joint
    // ---- Tool bus (tool board, end device, base board, control-box port) ----
    [[nodiscard]] virtual ServoBusResult tool_get_16bs(int id, int reg, int n, uint8_t* out);  // 2n raw bytes
    [[nodiscard]] virtual ServoBusResult tool_set_32b(int id, int reg, int value);
    [[nodiscard]] virtual ServoBusResult tool_get_32b(int id, int reg, int* value);
    // Pass-through time-out in us of board id, of the agent function or of Modbus (stored and
    // saved by the tool bus).
    virtual void set_pass_timeout(bool agent, int us, int id);
    // Polls device id once and gives its last bus result and error code.
    [[nodiscard]] virtual ServoBusResult tool_read_codes(int id, int* result, int* code);
    // ---- Components ----
    virtual void reload_model();                      // rebuild the robot model, reselecting its files
    // Shutdown (1) or reboot (2) of the board: runs "/sbin/shutdown -h now -t 1"
    // or "/sbin/reboot" as an argument list (no shell) and waits for it; with
    // KELO_PLATFORM_ROOT set it only appends the request to
    // "<root>/power_request" and logs it.
    [[nodiscard]] virtual PowerResult power_request(int what);
};
