#pragma once
// Register operations of the joint drives and the force/torque sensor: one
// named operation per register with its value encoding and failure message,
// and loops that apply an operation to ids 1 .. n. Every owner of a bus
// creates this class; it adds no state to the bus master.
#include <cstdint>

#include "motor/rservo3_protocol.h"

// Value of the drive's mode register.
enum ServoMode : int {
    SERVO_MODE_POSITION = 0,
    SERVO_MODE_SPEED = 1,
    SERVO_MODE_CURRENT = 2,
};

// Registers of the joint drives and the force/torque sensor.
enum ServoRegister : int {
    REG_FEEDBACK = 0x0040,      // 5 registers: pulse high, pulse low, current reference, temperature, status
    REG_FEEDBACK_COUNT = 5,
    REG_FT_BLOCK = 0x0010,      // 14 registers: two unused, then six float32, low word first
    REG_FT_BLOCK_COUNT = 14,
    REG_NOACK = 0x0019,         // broadcast frames received since the last preset
    REG_ENABLE = 0x0100,        // 1 enabled, 0 disabled
    REG_MODE = 0x0101,          // ServoMode
    REG_BRAKE_DIR = 0x0103,     // brake release direction
    REG_BRAKE = 0x0104,         // brake control / state
    REG_TARGET_CURR = 0x0500,   // target current, drive units
    REG_TARGET_PULSE = 0x0700,  // target position, encoder pulses (32-bit)
    REG_CURR_PULSE = 0x0702,    // present position, encoder pulses (32-bit)
    REG_MOTION_ZERO = 0x0817,   // 1: the present position becomes zero
    REG_HD_TYPE = 0x081F,       // hardware type of the drive
    REG_TORQUE_FEED = 0x0B05,   // current-mode torque feed (broadcast)
};

constexpr int kEnablePauseUs = 200000;       // after every enable write
constexpr int kEnableAllPauseUs = 1500000;   // after enabling or disabling all drives

class Rservo3Cmd : public Rservo3Protocol {
public:
    Rservo3Cmd(const char* device, int priority, const char* bus_name)
        : Rservo3Protocol(device, priority, bus_name) {}
    Rservo3Cmd(int fd, int priority, const char* bus_name) : Rservo3Protocol(fd, priority, bus_name) {}

    // ---- single id: the transaction's result ----
    [[nodiscard]] ServoBusResult set_able(int id, int en);
    [[nodiscard]] ServoBusResult get_able(int id, int* out);
    [[nodiscard]] ServoBusResult set_motion_mod(int id, int mode);
    [[nodiscard]] ServoBusResult set_brake_dir(int id, int dir);
    [[nodiscard]] ServoBusResult set_brake(int id, int en);
    [[nodiscard]] ServoBusResult get_brake(int id, int* out);
    [[nodiscard]] ServoBusResult set_target_pulse(int id, int pulse);
    [[nodiscard]] ServoBusResult get_curr_pulse(int id, int* out);
    [[nodiscard]] ServoBusResult set_target_curr(int id, int curr);
    [[nodiscard]] ServoBusResult get_noack_num(int id, int* out);
    [[nodiscard]] ServoBusResult set_noack_num(int id, int num);
    [[nodiscard]] ServoBusResult set_motion_zero(int id);
    [[nodiscard]] ServoBusResult get_hd_type(int id, int* out);
    // Outputs are written only from a successful read; after a failure they keep their values.
    [[nodiscard]] ServoBusResult get_currpulse_irefcurr(int id, int* pulse, int* iref, int* temp, int* status);
    // Six float32 values decoded whatever the result; take them only after result 0.
    [[nodiscard]] ServoBusResult get_force(int id, double out[6]);
    [[nodiscard]] ServoBusResult read_codes(int id, int* result, int* code);
    void get_codes(int id, int* result, int* code) const { get_id_codes(id, result, code); }

    // ---- broadcasts to ids 1 .. n ----
    void set_target_pulses_bcast(int n, const int* pulses);
    void set_torq_currents_bcast(int n, const int* currents);

    // ---- loops over ids 1 .. n: stop at the first failure, its result returned and its id into *out_id ----
    [[nodiscard]] ServoBusResult set_ables(int n, int en, int* out_id);
    [[nodiscard]] ServoBusResult get_ables(int n, int* values, int* out_id);
    [[nodiscard]] ServoBusResult into_pos_mods(int n, int* out_id);
    [[nodiscard]] ServoBusResult into_curr_mods(int n, int* out_id);
    [[nodiscard]] ServoBusResult set_brakes(int n, int en, int* out_id);
    [[nodiscard]] ServoBusResult set_brake_dirs(int n, const int* dirs, int* out_id);
    [[nodiscard]] ServoBusResult set_motion_zeros(int n, int* out_id);
    [[nodiscard]] ServoBusResult get_curr_pulses(int n, int* pulses, int* out_id);
    [[nodiscard]] ServoBusResult set_target_currs(int n, const int* values, int* out_id);
    [[nodiscard]] ServoBusResult set_noack_nums(int n, const int* values, int* out_id);
    // Element k - 1 for id k, each written only from that id's successful read.
    [[nodiscard]] ServoBusResult get_currpulse_irefcurrs(int n, int* pulses, int* irefs, int* temps, int* status, int* out_id);
};
