#pragma once
// Joint-level interface to the joint drives and the force/torque sensor on the
// bus "motor_485": unit conversions (radians and newton-metres to encoder
// pulses and drive current units), all-joint operations on ids 1 .. 6, bus
// failures turned into controller errors 10 + id, and the error-counting
// window of the per-cycle reads.
//
// Bus operations give the transaction's ServoBusResult. While no motor bus
// exists every function that needs it returns kOk and leaves its outputs
// untouched (get_hd_type alone gives kNotOpen). The per-cycle functions
// (get_curr_feedback, get_ft_data, the broadcasts) allocate nothing.
#include <cstdint>

#include "model/dynamic_model.h"
#include "motor/rservo3_protocol.h"

class Rservo3Cmd;

constexpr int kServoJoints = 6;        // all-joint operations address ids 1 .. 6
constexpr int kMotorBusPriority = 45;  // SCHED_FIFO priority of the joint bus receiver

// Gear ratio per joint (motor turns per joint turn); types 11 change joints 2 and 3.
extern double gear_ratio[7];
// torque_const (model/dynamic_model.h) is the table of torque constants this
// bus selects for the hardware.

// Last bus results and error codes as reported: 8 pairs (result, code), pairs
// 1 .. 6 joint ids 1 .. 6, pair 7 always (0, 0), pair 8 id 8 of the tool bus.
struct ServoCodeBlock {
    uint8_t codes[16];  // result, error code per pair
};

namespace RservoFun {

// Torque constants of the drives of hardware type 3 (A or E) by robot type 5, 6
// or 7; other hardware types keep the initial constants.
void select_torque_constants(int robot_type, int hd_type);
// Creates the joint bus, fixes gear ratios and torque constants, zeroes the
// target currents. Returns the result of that last step.
[[nodiscard]] ServoBusResult init();
// The process-wide joint bus (nullptr while the motor feature is off).
Rservo3Cmd* motor_bus();
// Installs a bus (init, tests); the caller keeps ownership when replacing one.
// The joint bus refuses every write that could enable a drive (register
// 0x0100 not 0) while an emergency-stop input is held (get_estop_held): such
// a write is not sent and gives kNotOpen.
void set_motor_bus(Rservo3Cmd* bus);

[[nodiscard]] ServoBusResult set_servo_16b(int id, int reg, int value);
[[nodiscard]] ServoBusResult get_servo_16b(int id, int reg, int* value);
[[nodiscard]] ServoBusResult set_servo_32b(int id, int reg, int value);
[[nodiscard]] ServoBusResult get_servo_32b(int id, int reg, int* value, int error_value);
[[nodiscard]] ServoBusResult set_able(int id, int en);
[[nodiscard]] ServoBusResult set_ables(int en);
[[nodiscard]] ServoBusResult get_ables(int values[6]);
[[nodiscard]] ServoBusResult into_pos_mods();
[[nodiscard]] ServoBusResult into_curr_mods();
[[nodiscard]] ServoBusResult set_brake(int id, int en);
[[nodiscard]] ServoBusResult set_brakes(int en);
[[nodiscard]] ServoBusResult set_motion_zero(int id);
[[nodiscard]] ServoBusResult set_motion_zeros();
// Joints 1 .. 6 in rad; after a failure only the joints before the failing one are written.
[[nodiscard]] ServoBusResult get_curr_angles(double angles[7]);
[[nodiscard]] ServoBusResult set_target_angle(int id, double angle);
void set_target_angles_bcast(const double angles[6]);
void set_torques_bcast(const double torques[6]);
[[nodiscard]] ServoBusResult set_target_currs(const int values[6]);
[[nodiscard]] ServoBusResult get_noack_num(int id, int* value);
[[nodiscard]] ServoBusResult set_noack_num(int id, int value);
[[nodiscard]] ServoBusResult set_noack_nums(const int values[6]);
// The motor loop's read: angles (rad), torques (N·m), temperatures (deg C), status words and
// currents of joints 1 .. 6. Temperatures and status words are written per joint only from
// its successful read; angles, torques and currents only when every joint answered.
[[nodiscard]] ServoBusResult get_curr_feedback(double angles[7], double torques[7], int temps[7], int status[7],
                                               double currents[7]);
// Six force/torque values, copied out only on kOk.
[[nodiscard]] ServoBusResult get_ft_data(int id, double out[6]);
// Angles of joints 1 .. 6 and the enable and brake bits (bit k - 1 = joint k).
[[nodiscard]] ServoBusResult get_curr_state(double angles[7], uint32_t* enable_mask, uint32_t* brake_mask);
void get_servo_codes(int id, int* result, int* code);
[[nodiscard]] ServoBusResult get_hd_type(int* value);
// Appends the 14 joint bytes of the ServoCodeBlock.
void pack_servo_codes(uint8_t* buf, uint32_t* len);
void set_bus_err_flag(int value);
int get_bus_err_flag();
// Error-counting window of the per-cycle reads: a second failure within the
// nine counted calls after a first one raises 10 + id.
void check_ret_new(ServoBusResult ret, int id);
// Clears the window and the bus-error flag (start-up, tests).
void reset_error_window();

void pulses_to_angles(int n, const int* pulses, double* rad);
void angle_to_pulse(int id, int* pulse, double rad);
void angles_to_pulses(int n, const double* rad, int* pulses);
void torques_to_currents(const double* torques, int* currents, int n);
void currents_to_torques(const int* currents, double* torques, int n);

}  // namespace RservoFun

struct ServoBus;
// The joint bus behind the robot state's ServoBus seam (register reads, the
// drive type, the error codes); the composition root binds it before the bus
// is initialised.
ServoBus& rservo_servo_bus();

struct TeachBus;
// The joint bus as the teach-mode soft limits use it (gain and mode registers,
// hold targets, zero torques); the motor loop's safety checks hand it to them.
TeachBus& joint_teach_bus();
