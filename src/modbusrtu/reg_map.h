#pragma once
// The register map: hooks bound into the register store that give a Modbus
// master a fixed view of the robot (state, positions, speeds, temperatures,
// errors, IO) and a few commands (run state, motion mode, joint enable and
// brake, reduced mode, fence, tool outputs). Every address not bound here or
// by the control-box IO process or the RTU server is a plain cell.
//
// Whoever binds the map hands it the robot it reads and writes (ModbusRobot):
// the composition root the process's own (modbus_state_robot()), tests their
// stand-in. The robot must outlive the hooks. What else the map reaches it
// calls directly or through the seams of the components above it: the run
// state, mode, codes, pose and joints it reads from the robot state by plain
// calls; the tool board through the tool IO process's seam (ToolIo,
// ry_state/ry_seams.h; without the process tool reads fail, registers keep
// their last value, and tool writes are refused); the enable coils through the
// enable command's handler, the brake coils and the joint speeds through the
// drive operations (DriveOps, rybus/drive_ops.h) it is handed with the robot. The control-box
// IO process binds its own hooks on holding registers 0, 1, 3, 4, coils 0-31 and discrete inputs
// 0-31 when it runs; without it those stay plain cells.
#include <cstdint>

#include "ry_state/ry_state.h"

struct DriveOps;

constexpr double kRegDegPerRad = 57.29577951308232;  // radians to degrees
constexpr int kToolBoardId = 9;                       // tool board on the tool bus
constexpr int kToolRegInputs = 0x0A14;                // tool digital inputs
constexpr int kToolRegOutputs = 0x0A15;               // high byte: mask of outputs to change, low byte: values
constexpr int kToolRegAnalog1 = 0x0A16;               // tool analog input 1, raw 12-bit
constexpr int kToolRegAnalog2 = 0x0A17;               // tool analog input 2, raw 12-bit

// Robot state, configuration and the motor loop's snapshots the map reads
// and writes, but for the run state, mode, codes, pose and joints, which it
// reads directly.
struct ModbusRobot {
    virtual ~ModbusRobot() = default;
    virtual RunRequestResult set_runing(int) = 0;           // RunState request, by the robot state's rules
    virtual int set_runing_mode(uint32_t) = 0;              // MotionMode: 0 accepted, -1 refused
    virtual void set_payload_check_done(int) = 0;
    virtual int32_t get_counter() = 0;
    virtual void get_joint_temp(int32_t[7]) = 0;            // deg C
    virtual void get_tcp_speed(double*) = 0;                // mm/s
    virtual void get_load(double*, double[3]) = 0;          // kg, mm
    virtual void get_world_tcp_offset(double[6], double[6]) = 0;  // world, TCP: mm, rad
    virtual int get_reduced_on() = 0;
    virtual void set_reduced_on(int) = 0;
    virtual int get_fense_on() = 0;
    virtual void set_fense_on(int) = 0;
    virtual double control_period() = 0;                    // s
};

// The process's own robot: the robot state, the configuration and the motor
// loop's snapshots. Lives as long as the process.
ModbusRobot& modbus_state_robot();

// Binds every hook of the map (the four tables in order) to `robot`. The
// enable and brake coils and the joint-speed registers call on `drives`.
// Both must outlive the hooks.
void bind_register_hooks(ModbusRobot& robot, DriveOps& drives);
void bind_coil_hooks(ModbusRobot& robot, DriveOps& drives);
void bind_discrete_input_hooks();
void bind_holding_register_hooks(ModbusRobot& robot);
void bind_input_register_hooks(ModbusRobot& robot, DriveOps& drives);

uint16_t regmap_read_mode();
uint16_t regmap_read_state();
int regmap_write_mode(ModbusRobot& robot, uint16_t value);   // always 0 (accepted)
// 0 (accepted), or kWriteRefusedStopHeld for a start while a stop input is held.
int regmap_write_state(ModbusRobot& robot, uint16_t value);

// value × factor rounded half away from zero into a signed 16-bit register
// (two's complement). Values beyond the register's range, infinities
// included, saturate to -32768 or 32767; NaN gives 0.
uint16_t regmap_scale(double value, double factor);
