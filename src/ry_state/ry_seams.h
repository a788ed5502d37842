#pragma once
// Boundaries through which the robot state and the configuration reach
// components that live above them (the component table, IO boards, the
// force/torque application, motion generators, the robot model, the servo
// bus). One interface per owning component; each is a seam (seam/seam.h)
// whose own virtual functions are the behaviour of the missing component:
// nothing is reset, written or read, getters leave their outputs as given,
// packers append zeros of their block's size, and the caller goes on with the
// result a missing bus or process gives. The composition root binds the real
// implementations before any server accepts or real-time thread starts.
#include <cstdint>
#include <cstring>
#include <vector>

#include "seam/seam.h"
#include "ry_config/config_seams.h"  // ServoBus, RobotModel: the configuration calls them too

class RingQue;
struct rybus_t;

// Results of the stop-and-resynchronise (RprocManager::reset) and of its
// per-component steps, as ComponentTable::reset answers them.
enum class ResetResult : int {
    kOk = 0,             // reset done (a component's step always is: it only resynchronises)
    kDrivesUnread = -1,  // the joints could not be read from the drives: nothing was reset
};

// Owner: the component table (RprocManager). Bound by the composition root.
struct ComponentTable {
    virtual ~ComponentTable() = default;
    // Stops every stage and resynchronises it (from the drives' joints when
    // from_drives): kOk, or kDrivesUnread when reading the drives failed.
    // Unbound it refuses the same way: a stop that reaches nothing must not
    // pass for done.
    virtual ResetResult reset(bool /*from_drives*/) { return ResetResult::kDrivesUnread; }
    static constexpr int kNoTable = -2;  // que_get without a component table at all
    // Input queue by type (0 rybus_que_, 1 task_que_, 2 motor_que_, 3 step_que_): 0 when filled,
    // else -1 (kNoTable without a table) with *out = nullptr.
    virtual int que_get(int /*type*/, RingQue** out)
    {
        *out = nullptr;
        return kNoTable;
    }
    // True once the command server of port 502 exists (the tool IO waits for it).
    virtual bool command_server_present() { return false; }
};

// Owner: the control-box IO process. Without it, getters answer -99 and the
// report packers append zeros (nothing for the output byte of port 30004).
struct ControlBoxIo {
    static constexpr int kAbsent = -99;              // value of every getter without the process
    static constexpr uint32_t kStatusBytes = 50;     // pack_status block
    static constexpr uint32_t kAlarmBytes = 4;       // pack_alarm block
    virtual ~ControlBoxIo() = default;
    // Digital outputs (word: per 16-bit half, mask in bits 8-15, values in bits 0-7).
    virtual void set_digit_auxoutput(uint32_t /*word*/) {}
    // Raw values of analog outputs 1 and 2 (0..4095 for 0..10 V), written by the next cycle.
    virtual void set_analog_output1(int32_t /*raw*/) {}
    virtual void set_analog_output2(int32_t /*raw*/) {}
    virtual int get_digit_auxinput() { return kAbsent; }
    virtual int get_digit_auxoutput() { return kAbsent; }
    virtual int get_analog_input1() { return kAbsent; }   // raw 12-bit value
    virtual int get_analog_input2() { return kAbsent; }
    virtual int get_analog_output1() { return kAbsent; }
    virtual int get_analog_output2() { return kAbsent; }
    virtual void pack_status(uint8_t* buf, uint32_t* len) { append_zeros(kStatusBytes, buf, len); }
    virtual void pack_alarm(uint8_t* buf, uint32_t* len) { append_zeros(kAlarmBytes, buf, len); }
    virtual void pack_digit_auxoutput(uint8_t* /*buf*/, uint32_t* /*len*/) {}  // 1 byte when present
    // Function code of configurable input or output `index` (0..15); stored and saved with the configuration.
    // An input code other than the defined ones (input_func_defined) is stored and reported as
    // given; the input does nothing and the control box complains once per change.
    virtual void set_auxin_func(int /*index*/, int /*code*/) {}
    virtual void set_auxout_func(int /*index*/, int /*code*/) {}
    // ---- Modbus cells owned by the control box ----
    // Level bit of output n (0..15): 0 or 1, kAbsent without the process.
    virtual int get_output_level(int /*n*/) { return kAbsent; }
    // Sets or clears the level bit of output n; its mask bit is left to the next cycle.
    virtual void set_output_level(int /*n*/, int /*on*/) {}
    // Output word 1 := value & 0xFF, output word 2 := (value >> 8) & 0xFF (mask bits cleared until
    // the next cycle sets them again for the configured outputs).
    virtual void set_output_levels(uint32_t /*value*/) {}

    // The functions a configurable input can have: 0 none, 1 external stop, 2 protective-stop
    // reset, 11 offline IO task, 12 teach switch, 13 reduced mode, 14 enable all; 255 means none.
    static bool input_func_defined(int code)
    {
        switch (code) {
        case 0: case 1: case 2: case 11: case 12: case 13: case 14: case 255: return true;
        default: return false;
        }
    }

    // Analog values as the Modbus registers carry them: mV (0..10000) <-> raw 12-bit (0..4095 for 0..10 V).
    // raw / 4095 x 10 V in mV, truncated to the register's 16 bits.
    static int32_t raw_to_mv(int32_t raw)
    {
        const auto mv = static_cast<int32_t>(static_cast<double>(raw) / 4095.0 * 10.0 * 1000.0);
        return static_cast<int32_t>(static_cast<uint16_t>(mv));
    }
    // Integer part of mV / 1000 / 10 V x 4095; the process clamps it to 0..4095.
    static int32_t mv_to_raw(int32_t mv) { return static_cast<int32_t>(static_cast<double>(mv) / 1000.0 / 10.0 * 4095.0); }

protected:
    static void append_zeros(uint32_t n, uint8_t* buf, uint32_t* len)
    {
        std::memset(buf + *len, 0, n);
        *len += n;
    }
};

// Owner: the tool IO bus (TgpioFun). Bound by the composition root when the tool IO starts.
struct ToolIo {
    static constexpr uint32_t kCodesBytes = 2;  // pack_codes block
    virtual ~ToolIo() = default;
    // Writes a 16-bit register of a tool-bus device (id, register, value): bus result, kNotOpen without bus.
    virtual ServoBusResult set_servo_16b(int /*id*/, int /*reg*/, int /*value*/) { return ServoBusResult::kNotOpen; }
    // Modbus pass-through to the device behind a tool-bus board: the request body (address,
    // function, data; no CRC) of n bytes, the answer body into answer (cap bytes) and its
    // length into *answer_len. Bus result; kNotOpen and no answer without a tool bus.
    virtual ServoBusResult set_servo_modbus(int /*id*/, const uint8_t* /*req*/, int /*n*/, uint8_t* /*answer*/,
                                            int /*cap*/, int* answer_len)
    {
        *answer_len = 0;
        return ServoBusResult::kNotOpen;
    }
    // The same through the board's agent function (bus function 0x20) instead of Modbus, with
    // the board's agent time-out: the same arguments, answer and results.
    virtual ServoBusResult set_agent_com_data(int /*id*/, const uint8_t* /*req*/, int /*n*/, uint8_t* /*answer*/,
                                              int /*cap*/, int* answer_len)
    {
        *answer_len = 0;
        return ServoBusResult::kNotOpen;
    }
    // Reads a 16-bit register of a tool-bus device (id, register, out value): bus result, kNotOpen
    // without bus (value untouched).
    virtual ServoBusResult get_servo_16b(int /*id*/, int /*reg*/, int* /*value*/) { return ServoBusResult::kNotOpen; }
    // The tool's digital outputs as last read or written (bits 0-4); 0 without the tool IO process.
    virtual uint8_t get_tool_do() { return 0; }
    // Error codes of the tool bus (2 bytes); zeros without a tool bus.
    virtual void pack_codes(uint8_t* buf, uint32_t* len)
    {
        std::memset(buf + *len, 0, kCodesBytes);
        *len += kCodesBytes;
    }
    // Updates the cached tool outputs (word: bits 8-12 select outputs 0-4, bits 0-4 their levels),
    // as the emergency stop does to forget them. Nothing without a tool bus.
    virtual void update_tool_do(uint32_t /*word*/) {}
    // Board parameter sync after the power comes back: 0, or -1 without a tool bus.
    virtual int sync_board_params() { return -1; }
};

// Owner: the force/torque sensor and its applications. The motor loop's share
// of the same component is ForceTorqueCycle (motor/cycle_parts.h).
struct ForceTorqueState {
    virtual ~ForceTorqueState() = default;
    virtual int is_started() { return 0; }   // 1 while the sensor stream is started
    virtual int app_state() { return 0; }    // 0 none, 1 impedance, 2 force control
    // Ends or starts an application (0 none, 1 impedance, 2 force control). Without the
    // component no application exists: the robot state's own record is set to none.
    virtual int set_app_state(int app);
    // Switches the sensor's supply relay (the emergency stop switches it off). Nothing without a sensor.
    virtual void ssr_set_enable(int /*on*/) {}
};

// Owner: the velocity-control generator (motion modes 4 and 5).
struct VelocityControl {
    virtual ~VelocityControl() = default;
    virtual void set_space(uint8_t /*space*/) {}  // 0 joint velocity, 1 Cartesian velocity
    // A joint velocity command (7 speeds rad/s, synchronised ramp, the command whose connection is
    // watched, duration s: 0 no limit, negative keeps the last): 0 taken, -1 refused or ignored.
    virtual int set_joint(const double /*v*/[7], uint8_t /*sync*/, const rybus_t* /*cmd*/, double /*duration*/)
    {
        return -1;
    }
    // A Cartesian velocity command (linear mm/s, angular rad/s, tool frame, command, duration s): as set_joint.
    virtual int set_cartesian(const double /*v*/[6], int32_t /*tool*/, const rybus_t* /*cmd*/, double /*duration*/)
    {
        return -1;
    }
    // The cycle's target (out q, commanded joints, previous target frame): 0, or -1 no target.
    virtual int step(double /*q*/[7], const double /*cmd*/[7], const double /*frame*/[16]) { return -1; }
    virtual void reset() {}
};

// Owner: the motor loop; what the reports read of its motion. Without a loop
// the arrays are left as given and the speed block is zeros.
struct MotorReadings {
    static constexpr uint32_t kSpeedReportBytes = 36;  // pack_speed_report block
    virtual ~MotorReadings() = default;
    // Commanded speeds, commanded accelerations, filtered sensed speeds, sensed accelerations; 7 each.
    virtual void joint_motion(double /*cmd_v*/[7], double /*cmd_a*/[7], double /*fdb_v*/[7], double /*fdb_a*/[7]) {}
    // Commanded twist, sensed twist, commanded acceleration, sensed acceleration; 6 each.
    virtual void tcp_motion(double /*cmd_v*/[6], double /*fdb_v*/[6], double /*cmd_a*/[6], double /*fdb_a*/[6]) {}
    // TCP speed, 7 joint speeds (float32 LE) and the user counter (int32 BE).
    virtual void pack_speed_report(uint8_t* buf, uint32_t* len)
    {
        std::memset(buf + *len, 0, kSpeedReportBytes);
        *len += kSpeedReportBytes;
    }
};

// Owner: the serial-port test tools of the command line; neither returns when present.
struct PortTests {
    virtual ~PortTests() = default;
    virtual void two_ports() {}
    virtual void four_ports() {}
};
