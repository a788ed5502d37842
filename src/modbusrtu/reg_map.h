#pragma once
// The register map: hooks bound into the register store that give a Modbus
// master a fixed view of the robot (state, positions, speeds, temperatures,
// errors, IO) and a few commands (run state, motion mode, joint enable and
// brake, reduced mode, fence, tool outputs). Every address not bound here or
// by the control-box IO process or the RTU server is a plain cell.
#include <cstdint>

constexpr double kRegDegPerRad = 57.29577951308232;  // radians to degrees
constexpr int kToolBoardId = 9;                       // tool board on the tool bus
constexpr int kToolRegInputs = 0x0A14;                // tool digital inputs
constexpr int kToolRegOutputs = 0x0A15;               // high byte: mask of outputs to change, low byte: values
constexpr int kToolRegAnalog1 = 0x0A16;               // tool analog input 1, raw 12-bit
constexpr int kToolRegAnalog2 = 0x0A17;               // tool analog input 2, raw 12-bit

// Binds every hook of the map (the four tables in order).
void bind_register_hooks();
void bind_coil_hooks();
void bind_discrete_input_hooks();
void bind_holding_register_hooks();
void bind_input_register_hooks();

uint16_t regmap_read_mode();
uint16_t regmap_read_state();
int regmap_write_mode(uint16_t value);   // always 0 (accepted)
int regmap_write_state(uint16_t value);  // always 0 (accepted)

// value × factor rounded half away from zero into a signed 16-bit register
// (two's complement). Values beyond the register's range, infinities
// included, saturate to -32768 or 32767; NaN gives 0.
uint16_t regmap_scale(double value, double factor);
