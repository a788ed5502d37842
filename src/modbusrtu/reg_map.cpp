#include "modbusrtu/reg_map.h"

#include <cmath>
#include <functional>
#include <memory>

#include "modbusrtu/reg_store.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "rybus/drive_ops.h"
#include "rybus/rybus_proc.h"
#include "ry_state/ry_state.h"
#include "runtime/rt_helpers.h"

namespace {
constexpr int kRunPaused = 3;       // RunState paused
constexpr int kRunStopped = 4;      // RunState stopped
constexpr int kRunStopChange = 5;   // RunState stopped for a change
constexpr int kHighestModbusMode = 10;  // modes above are not requested through Modbus
constexpr int kRefused = 1;         // write-hook result of a cell that takes no writes
constexpr int64_t kToolWritePauseUs = 2000;  // pause after a tool output write, us

ToolIo& tool() { return seam<ToolIo>(); }

uint8_t bit_of(uint32_t mask, int n) { return static_cast<uint8_t>((mask >> n) & 1u); }

void coil_read(int address, std::function<uint8_t(uint8_t)> fn) { get_coil_cell(address)->set_read_hook(std::move(fn)); }
void coil_write(int address, std::function<int(uint8_t)> fn) { get_coil_cell(address)->set_write_hook(std::move(fn)); }
void input_reg(int address, std::function<uint16_t(uint16_t)> fn)
{
    get_input_register_cell(address)->set_read_hook(std::move(fn));
}

// Tool register read: 0 with *value, else the bus failure (the cell keeps its value).
int tool_read(int reg, int* value) { return bus_code(tool().get_servo_16b(kToolBoardId, reg, value)); }

int tool_output_coil(int n, uint8_t value)
{
    int word = (1 << (n + 8)) | (value != 0 ? 1 << n : 0);
    const ServoBusResult r = tool().set_servo_16b(kToolBoardId, kToolRegOutputs, word);
    if (r != ServoBusResult::kOk)
        return bus_code(r);
    sleep_us(kToolWritePauseUs);
    return 0;
}

// The enable coils run the enable command's own handler, as the G-code words
// do, through a command processor of their own whose replies are dropped. The
// write took when the enable table now shows the value.
constexpr int kCodeEnable = 11;  // joint enable command

int enable_coil(Rybus_proc& commands, int j, uint8_t value)
{
    rybus_t f = rybus_make(INTF_NONE);
    f.frame.reset(kCodeEnable);
    f.frame.put_u8(j);
    f.frame.put_u8(value != 0 ? 1 : 0);
    commands.execute(&f);
    return bit_of(get_mtable(), j - 1) == (value != 0 ? 1 : 0) ? 0 : kRefused;
}

// A brake coil works on the one joint and leaves the run state and the
// queued motion alone: the joint is disabled (its answer does not matter:
// the brake's does), then the brake written; only a brake the drive took
// changes the tables. A drive that refuses refuses the write with its code.
int brake_coil(DriveOps& drives, int j, uint8_t value)
{
    const int v = value != 0 ? 1 : 0;
    (void)drives.set_able(j, 0);
    const ServoBusResult r = drives.set_brake(j, v);
    if (r != ServoBusResult::kOk)
        return bus_code(r);
    set_mtable(j, 0);
    set_mtbrake(j, v);
    return 0;
}

uint16_t low16(int64_t v) { return static_cast<uint16_t>(static_cast<uint64_t>(v) & 0xFFFFu); }

// Six values of a pose: x, y, z (x10 mm) at `first`, then three angles (x10 deg).
void bind_pose_registers(int first, std::function<void(double[6])> source)
{
    for (int i = 0; i < 6; ++i) {
        const double factor = i < 3 ? 10.0 : 10.0 * kRegDegPerRad;
        input_reg(first + i, [i, factor, source](uint16_t) {
            double p[6] = {0, 0, 0, 0, 0, 0};
            source(p);
            return regmap_scale(p[i], factor);
        });
    }
}
}  // namespace

uint16_t regmap_scale(double value, double factor)
{
    double s = value * factor;
    // Saturate before the conversion: a non-finite or out-of-range double has
    // no defined integer value.
    if (std::isnan(s))
        return 0;
    s = s > 0 ? s + 0.5 : s - 0.5;
    if (s >= 32767.0)
        return 0x7FFF;
    if (s <= -32768.0)
        return 0x8000;
    return static_cast<uint16_t>(static_cast<int16_t>(static_cast<int32_t>(s)));
}

uint16_t regmap_read_mode() { return static_cast<uint16_t>(get_runing_mode()); }
uint16_t regmap_read_state() { return static_cast<uint16_t>(get_runing()); }

int regmap_write_mode(ModbusRobot& robot, uint16_t value)
{
    robot.set_payload_check_done(value >> 8);
    const uint32_t m = value & 0xFFu;
    if (m > kHighestModbusMode)
        return 0;
    const auto cur = get_runing_mode();
    if (m != 0 && cur != 0 && m != cur) {
        (void)robot.set_runing(kRunStopChange);  // a stop is never refused
        sleep_us(2 * static_cast<int64_t>(std::floor(robot.control_period() * 1000000.0)));
    }
    (void)robot.set_runing_mode(m);
    return 0;
}

int regmap_write_state(ModbusRobot& robot, uint16_t value)
{
    if (value == 0 || value == 3 || value == 4 || value == 6) {
        const RunRequestResult r = robot.set_runing(value);
        // A start while a stop input is held is refused (the log says so); the
        // rules' other outcomes are taken as before.
        if (r == RunRequestResult::kEmergencyStopHeld || r == RunRequestResult::kProtectiveStopHeld)
            return kWriteRefusedStopHeld;
    }
    return 0;
}

void bind_coil_hooks(ModbusRobot& robot, DriveOps& drives)
{
    ModbusRobot* const r = &robot;
    // The coils' command processor lives as long as their hooks do.
    const auto commands = std::make_shared<Rybus_proc>(nullptr, nullptr, drives);
    for (int n = 0; n < 5; ++n) {
        coil_read(32 + n, [n](uint8_t) { return bit_of(tool().get_tool_do(), n); });
        coil_write(32 + n, [n](uint8_t v) { return tool_output_coil(n, v); });
    }
    for (int j = 1; j <= 6; ++j) {
        coil_read(127 + j, [j](uint8_t) { return bit_of(get_mtbrake(), j - 1); });
        coil_write(127 + j, [j, &drives](uint8_t v) { return brake_coil(drives, j, v); });
        coil_read(134 + j, [j](uint8_t) { return bit_of(get_mtable(), j - 1); });
        coil_write(134 + j, [j, commands](uint8_t v) { return enable_coil(*commands, j, v); });
    }
    // Joint 7 is not served.
    coil_write(134, [](uint8_t) { return kRefused; });
    coil_write(141, [](uint8_t) { return kRefused; });
    coil_read(142, [r](uint8_t) { return static_cast<uint8_t>(r->get_reduced_on() != 0); });
    coil_write(142, [r](uint8_t v) {
        r->set_reduced_on(v);
        return 0;
    });
    coil_read(143, [r](uint8_t) { return static_cast<uint8_t>(r->get_fense_on() != 0); });
    coil_write(143, [r](uint8_t v) {
        r->set_fense_on(v);
        return 0;
    });
    coil_read(144, [](uint8_t) { return static_cast<uint8_t>(get_runing() == kRunPaused); });
    coil_write(144, [r](uint8_t v) { return regmap_write_state(*r, v != 0 ? kRunPaused : 0); });
    coil_read(145, [](uint8_t) { return static_cast<uint8_t>(get_runing() >= kRunStopped); });
    coil_write(145, [r](uint8_t v) { return regmap_write_state(*r, v != 0 ? kRunStopped : 0); });
    for (int n = 0; n <= 13; ++n) {
        coil_read(146 + n, [n](uint8_t) { return static_cast<uint8_t>(static_cast<int>(get_runing_mode()) == n); });
        coil_write(146 + n,
                   [r, n](uint8_t v) { return regmap_write_mode(*r, static_cast<uint16_t>(v != 0 ? n : 0)); });
    }
}

void bind_discrete_input_hooks()
{
    for (int n = 0; n < 4; ++n) {
        get_discrete_input_cell(32 + n)->set_read_hook([n](uint8_t cached) {
            int v = 0;
            return tool_read(kToolRegInputs, &v) == 0 ? static_cast<uint8_t>((v >> n) & 1) : cached;
        });
    }
}

void bind_holding_register_hooks(ModbusRobot& robot)
{
    ModbusRobot* const r = &robot;
    WordCell* tool_do = get_holding_register_cell(2);
    tool_do->set_read_hook([](uint16_t cached) {
        return static_cast<uint16_t>((cached & 0xFFE0u) | (tool().get_tool_do() & 0x1Fu));
    });
    tool_do->set_write_hook([](uint16_t v) {
        return bus_code(tool().set_servo_16b(kToolBoardId, kToolRegOutputs, 0x1F00 | (v & 0x1F)));
    });
    WordCell* mode = get_holding_register_cell(32);
    mode->set_read_hook([](uint16_t) { return regmap_read_mode(); });
    mode->set_write_hook([r](uint16_t v) { return regmap_write_mode(*r, v); });
    WordCell* state = get_holding_register_cell(33);
    state->set_read_hook([](uint16_t) { return regmap_read_state(); });
    state->set_write_hook([r](uint16_t v) { return regmap_write_state(*r, v); });
}

void bind_input_register_hooks(ModbusRobot& robot, DriveOps& drives)
{
    ModbusRobot* const r = &robot;
    input_reg(2, [](uint16_t cached) {
        int v = 0;
        return tool_read(kToolRegInputs, &v) == 0 ? static_cast<uint16_t>((cached & 0xFFF0u) | (v & 0xF)) : cached;
    });
    for (int k = 0; k < 2; ++k) {
        const int reg = k == 0 ? kToolRegAnalog1 : kToolRegAnalog2;
        input_reg(7 + k, [reg](uint16_t cached) {
            int raw = 0;
            if (tool_read(reg, &raw) != 0)
                return cached;
            return low16(static_cast<int64_t>(raw * 3.3 / 4095 * 1000));
        });
    }
    input_reg(32, [](uint16_t) { return low16(get_err()); });
    input_reg(33, [](uint16_t) { return low16(get_war()); });
    input_reg(34, [r](uint16_t) { return static_cast<uint16_t>(static_cast<uint32_t>(r->get_counter()) >> 16); });
    input_reg(35, [r](uint16_t) { return low16(r->get_counter()); });
    bind_pose_registers(64, [](double p[6]) { (void)get_tcp_pose(p, 0); });
    for (int i = 0; i < 3; ++i) {
        input_reg(70 + i, [i](uint16_t) {
            double p[6] = {0, 0, 0, 0, 0, 0};
            (void)get_tcp_pose(p, 1);
            return regmap_scale(p[3 + i], 10.0 * kRegDegPerRad);
        });
    }
    input_reg(73, [r](uint16_t) {
        double mass = 0, com[3] = {0, 0, 0};
        r->get_load(&mass, com);
        return regmap_scale(mass, 1000.0);
    });
    for (int i = 0; i < 3; ++i) {
        input_reg(74 + i, [r, i](uint16_t) {
            double mass = 0, com[3] = {0, 0, 0};
            r->get_load(&mass, com);
            return regmap_scale(com[i], 10.0);
        });
    }
    bind_pose_registers(77, [r](double p[6]) {
        double world[6] = {0, 0, 0, 0, 0, 0};
        r->get_world_tcp_offset(world, p);
    });
    bind_pose_registers(83, [r](double p[6]) {
        double tcp[6] = {0, 0, 0, 0, 0, 0};
        r->get_world_tcp_offset(p, tcp);
    });
    for (int i = 0; i < 7; ++i) {
        input_reg(89 + i, [i](uint16_t) {
            double q[7] = {0, 0, 0, 0, 0, 0, 0};
            get_joint_pos(q);
            return regmap_scale(q[i], 10.0 * kRegDegPerRad);
        });
        input_reg(96 + i, [r, i](uint16_t) {
            int32_t t[7] = {0, 0, 0, 0, 0, 0, 0};
            r->get_joint_temp(t);
            return low16(t[i]);
        });
        input_reg(103 + i, [i, &drives](uint16_t) {
            double v[7] = {0, 0, 0, 0, 0, 0, 0};
            drives.get_joint_speeds(v);
            return regmap_scale(v[i], 10.0 * kRegDegPerRad);
        });
    }
    input_reg(110, [r](uint16_t) {
        double v = 0;
        r->get_tcp_speed(&v);
        return regmap_scale(v, 10.0);
    });
}

void bind_register_hooks(ModbusRobot& robot, DriveOps& drives)
{
    bind_coil_hooks(robot, drives);
    bind_discrete_input_hooks();
    bind_holding_register_hooks(robot);
    bind_input_register_hooks(robot, drives);
}
