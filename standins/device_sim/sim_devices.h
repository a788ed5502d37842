#pragma once
// Register models of the devices on the three buses. Every device is a plain
// 16-bit register file (reads 0 unless set, writes stored and acknowledged);
// the joint drives, the force/torque sensor and the IO boards give a few
// registers a meaning on top of that. A 32-bit register at address a is the
// pair (a: high word, a + 1: low word).
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sim_current.h"

namespace sim {

struct Arm;

struct Device {
    explicit Device(uint8_t bus_id) : id(bus_id), regs(new std::array<uint16_t, 65536>()) {}
    virtual ~Device() = default;

    uint8_t id;                                       // bus id
    std::unique_ptr<std::array<uint16_t, 65536>> regs;  // raw register file

    virtual uint16_t read16(uint16_t reg) { return (*regs)[reg]; }
    virtual void write16(uint16_t reg, uint16_t value) { (*regs)[reg] = value; }
    virtual uint32_t read32(uint16_t reg)
    {
        return static_cast<uint32_t>(read16(reg)) << 16 | read16(static_cast<uint16_t>(reg + 1));
    }
    virtual void write32(uint16_t reg, uint32_t value)
    {
        write16(reg, static_cast<uint16_t>(value >> 16));
        write16(static_cast<uint16_t>(reg + 1), static_cast<uint16_t>(value));
    }
    // One value of a broadcast frame meant for this device.
    virtual void broadcast16(uint16_t reg, uint16_t value) { write16(reg, value); }
    virtual void broadcast32(uint16_t reg, uint32_t value) { write32(reg, value); }
    // Modbus pass-through to whatever hangs behind the device: the answer's data
    // bytes into out (at most 250); -1 when the device has no such port.
    virtual int pass_through(const uint8_t* request, int n, uint8_t* out) { (void)request, (void)n, (void)out; return -1; }
    // One line of state for the control channel.
    virtual std::string describe() const { return "id=" + std::to_string(id); }
};

// Registers of the joint drives.
enum : uint16_t {
    kRegFbPulseHi = 0x0040,  // feedback block: present pulse, high word
    kRegFbPulseLo = 0x0041,  // feedback block: present pulse, low word
    kRegFbCurrent = 0x0042,  // feedback block: current reference (drive units)
    kRegFbTemp = 0x0043,     // feedback block: temperature (deg C)
    kRegFbStatus = 0x0044,   // feedback block: status word
    kRegNoAck = 0x0019,      // broadcast frames received since last preset
    kRegEnable = 0x0100,     // 1 enabled, 0 disabled
    kRegMode = 0x0101,       // 0 position, 1 speed, 2 current
    kRegBrakeDir = 0x0103,   // brake release direction
    kRegBrake = 0x0104,      // brake control
    kRegTargetCurr = 0x0500, // target current (drive units)
    kRegTarget = 0x0700,     // target pulse (32-bit, 0x0700 high, 0x0701 low)
    kRegPresent = 0x0702,    // present pulse (32-bit, read-only)
    kRegGainGen = 0x0801,    // gain register generation (2 older set, else newer)
    kRegSetZero = 0x0817,    // 1: present position becomes zero
    kRegHdType = 0x081F,     // hardware type
    kRegTorqueFeed = 0x0B05, // current-mode torque feed (broadcast 0x66)
};

struct JointDrive : Device {
    JointDrive(uint8_t bus_id, Arm* owner);

    Arm* arm;                  // the arm this joint belongs to (for the gravity currents)
    int32_t target = 0;        // target pulse
    int32_t present = 0;       // present pulse
    bool current_fixed = false;  // true: report current_value instead of the gravity current
    int16_t current_value = 0;   // fixed current (drive units)

    bool follows() const { return (*regs)[kRegEnable] != 0 && (*regs)[kRegMode] == 0; }
    void set_target(int32_t pulse);

    uint16_t read16(uint16_t reg) override;
    void write16(uint16_t reg, uint16_t value) override;
    void write32(uint16_t reg, uint32_t value) override;
    void broadcast16(uint16_t reg, uint16_t value) override;
    void broadcast32(uint16_t reg, uint32_t value) override;
    std::string describe() const override;
};

// The joints of one arm, so that a drive can report the current of its joint.
// Motion is estimated the way a drive in cyclic position mode sees it: each
// target frame is one interpolation period (kCycleHz) after the previous one.
// Everything here runs under the joint bus's lock.
struct Arm {
    JointDrive* joints[kJoints] = {};  // drives of ids 1 .. 7
    bool zero_current = false;         // true: every drive reports zero current
    ArmModel model;                    // dynamics of the arm (no model: zero current)

    // A target frame reached the drives (every broadcast or direct target write).
    void note_target() { frame_pending = true; }
    // External torque (N·m) on joint id (1 .. 7) for ms milliseconds from now.
    void bump(int id, double nm, int64_t ms);
    int16_t current_of(int id);

    bool frame_pending = false;        // a target arrived since the last sample
    uint32_t read_since_sample = 0;    // joints whose current was read since the last sample (bit id - 1)
    int64_t sample_ns = 0;             // monotonic time of the last sample, 0 none
    double q[kJoints] = {};            // joints at the last sample, rad
    double dq[kJoints] = {};           // speeds, rad/s
    double ddq[kJoints] = {};          // accelerations, rad/s^2
    int16_t currents[kJoints] = {};    // currents of the last sample (drive units)
    double bump_nm[kJoints] = {};      // external torque per joint, N·m
    int64_t bump_until_ns[kJoints] = {};  // end of each external torque (monotonic ns)

private:
    void sample(int64_t now_ns);
};

// A virtual wall seen by the force/torque sensor: a spring that pushes back on
// one sensor channel while the tool is inside the wall. The tool's depth in the
// wall is linear in the joint pulses (the caller linearises the arm's
// kinematics around the pose it works at): depth = s0 + sum of g[k] * pulse of
// joint k + 1, in mm; inside when depth > 0.
struct FtWall {
    bool on = false;           // false: no wall
    int channel = 0;           // sensor channel 0 .. 5 the spring acts on
    double k = 0.0;            // stiffness, N per mm (N·m per unit depth on 3 .. 5)
    double s0 = 0.0;           // depth at zero pulses, mm
    double g[kJoints] = {};    // depth per pulse of each joint, mm
};

// Six-axis force/torque sensor on the joint bus.
struct FtSensor : Device {
    FtSensor(uint8_t bus_id, Arm* owner);
    Arm* arm;                                 // the joints a wall's depth depends on
    FtWall wall;                              // the scripted wall (off by default)
    void set_model(const std::string& text);  // low bytes of 0x0300 .. 0x0303
    void set_values(const float values[6]);   // six float32 from 0x0012, low word first
    // The value registers read the stored values plus the wall's force.
    uint16_t read16(uint16_t reg) override;
    double wall_force() const;                // -k * depth while inside, else 0
};

// Modbus RTU slaves behind a board's RS-485 port (end devices such as a gripper):
// holding and input registers of every slave read 0 unless set.
struct ModbusSide {
    std::map<uint32_t, uint16_t> regs;  // key: slave << 16 | address
    int answer(const uint8_t* request, int n, uint8_t* out);
};

// Tool board, base board, control-box port and end device on the tool bus.
struct ToolBusBoard : Device {
    ToolBusBoard(uint8_t bus_id, bool has_port);
    bool port;                // true: has an RS-485 port behind it (pass-through)
    ModbusSide behind;        // the slaves on that port
    uint8_t tool_outputs = 0; // tool digital output bits 0 .. 4 (tool board)

    void write16(uint16_t reg, uint16_t value) override;
    int pass_through(const uint8_t* request, int n, uint8_t* out) override;
    void set_serial(const std::string& sn);  // 0x0900 .. 0x0906, two characters per register
};

// IO board of the control box.
struct CgpioBoard : Device {
    explicit CgpioBoard(uint8_t bus_id);
};

}  // namespace sim
