#include "sim_devices.h"

#include <time.h>

#include <cstring>

#include "sim_codec.h"

namespace sim {

// ---- joint drive -----------------------------------------------------------

JointDrive::JointDrive(uint8_t bus_id, Arm* owner) : Device(bus_id), arm(owner)
{
    (*regs)[kRegFbTemp] = 30;      // a drive at room temperature after warm-up
    (*regs)[kRegHdType] = 1;       // hardware type code of the common drive
    (*regs)[kRegGainGen] = 3;      // the newer gain registers 0x0210 / 0x0211
    (*regs)[0x0200] = 600;         // position gain, older set
    (*regs)[0x0203] = 400;         // speed gain, older set
    (*regs)[0x0210] = 600;         // position gain, newer set
    (*regs)[0x0211] = 400;         // speed gain, newer set
}

void JointDrive::set_target(int32_t pulse)
{
    target = pulse;
    arm->note_target();
    // A position-mode drive with its power stage on reaches any target within
    // one control cycle in this model.
    if (follows())
        present = target;
}

uint16_t JointDrive::read16(uint16_t reg)
{
    switch (reg) {
    case kRegFbPulseHi:
    case kRegPresent:
        return static_cast<uint16_t>(static_cast<uint32_t>(present) >> 16);
    case kRegFbPulseLo:
    case kRegPresent + 1:
        return static_cast<uint16_t>(present);
    case kRegTarget:
        return static_cast<uint16_t>(static_cast<uint32_t>(target) >> 16);
    case kRegTarget + 1:
        return static_cast<uint16_t>(target);
    case kRegFbCurrent:
        return static_cast<uint16_t>(current_fixed ? current_value : arm->current_of(id));
    default:
        return (*regs)[reg];
    }
}

void JointDrive::write16(uint16_t reg, uint16_t value)
{
    switch (reg) {
    case kRegEnable: {
        bool was = follows();
        (*regs)[reg] = value;
        // Switching the power stage on holds the joint where it is.
        if (!was && follows())
            target = present;
        return;
    }
    case kRegMode: {
        bool was = follows();
        (*regs)[reg] = value;
        if (!was && follows())
            target = present;
        return;
    }
    case kRegTarget:
        set_target(static_cast<int32_t>((static_cast<uint32_t>(target) & 0xFFFFu) | static_cast<uint32_t>(value) << 16));
        return;
    case kRegTarget + 1:
        set_target(static_cast<int32_t>((static_cast<uint32_t>(target) & 0xFFFF0000u) | value));
        return;
    case kRegPresent:
    case kRegPresent + 1:
    case kRegFbPulseHi:
    case kRegFbPulseLo:
    case kRegFbCurrent:
        return;  // measured values: a write is acknowledged and changes nothing
    case kRegSetZero:
        if (value == 1) {
            present = 0;
            target = 0;
        }
        (*regs)[reg] = 0;
        return;
    default:
        (*regs)[reg] = value;
    }
}

void JointDrive::write32(uint16_t reg, uint32_t value)
{
    if (reg == kRegTarget) {
        set_target(static_cast<int32_t>(value));
        return;
    }
    Device::write32(reg, value);
}

void JointDrive::broadcast16(uint16_t reg, uint16_t value)
{
    ++(*regs)[kRegNoAck];
    write16(reg, value);
}

void JointDrive::broadcast32(uint16_t reg, uint32_t value)
{
    ++(*regs)[kRegNoAck];
    write32(reg, value);
}

std::string JointDrive::describe() const
{
    const auto& r = *regs;
    return "id=" + std::to_string(id) + " enable=" + std::to_string(r[kRegEnable]) +
           " mode=" + std::to_string(r[kRegMode]) + " brake=" + std::to_string(r[kRegBrake]) +
           " brake_dir=" + std::to_string(r[kRegBrakeDir]) +
           " target=" + std::to_string(target) + " present=" + std::to_string(present) +
           " target_current=" + std::to_string(static_cast<int16_t>(r[kRegTargetCurr])) +
           " torque_feed=" + std::to_string(static_cast<int16_t>(r[kRegTorqueFeed])) +
           " current=" + std::to_string(current_fixed ? current_value : (arm->zero_current ? 0 : arm->currents[id - 1])) +
           " noack=" + std::to_string(r[kRegNoAck]);
}

namespace {

int64_t monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

void Arm::bump(int id, double nm, int64_t ms)
{
    if (id < 1 || id > kJoints)
        return;
    bump_nm[id - 1] = nm;
    bump_until_ns[id - 1] = monotonic_ns() + ms * 1000000;
}

void Arm::sample(int64_t now)
{
    double q_now[kJoints];
    for (int k = 0; k < kJoints; ++k)
        q_now[k] = model.pulse_to_rad(k, joints[k] ? joints[k]->present : 0);
    for (int k = 0; k < kJoints; ++k) {
        // The first sample has no history: the arm starts at rest.
        const double v = sample_ns == 0 ? 0.0 : (q_now[k] - q[k]) * kCycleHz;
        ddq[k] = sample_ns == 0 ? 0.0 : (v - dq[k]) * kCycleHz;
        dq[k] = v;
        q[k] = q_now[k];
    }
    double ext[kJoints];
    for (int k = 0; k < kJoints; ++k)
        ext[k] = now < bump_until_ns[k] ? bump_nm[k] : 0.0;
    gravity_currents(model, q, dq, ddq, ext, currents);
    sample_ns = now;
    frame_pending = false;
}

int16_t Arm::current_of(int id)
{
    if (zero_current || id < 1 || id > kJoints)
        return 0;
    // One sample per control cycle, counted in the controller's own cycles,
    // never in time: the controller reads the feedback of every joint once
    // per cycle, after the previous cycle's frame. So a cycle begins with the
    // first read after a frame, or with the second read of a joint since the
    // last sample (a cycle that sent no frame: a period at rest); each frame
    // is one period of motion, however late it came. The other joints of a
    // cycle report the same sample, however long the controller took to read
    // them: a pause inside a cycle is no stop of the arm.
    const uint32_t bit = 1u << (id - 1);
    if (sample_ns == 0 || frame_pending || (read_since_sample & bit) != 0) {
        sample(monotonic_ns());
        read_since_sample = 0;
    }
    read_since_sample |= bit;
    return currents[id - 1];
}

// ---- force/torque sensor ---------------------------------------------------

FtSensor::FtSensor(uint8_t bus_id, Arm* owner) : Device(bus_id), arm(owner)
{
    set_model("AI15");
}

namespace {
constexpr uint16_t kFtValues = 0x0012;  // first register of the six float32 values
constexpr int kFtValueRegs = 12;        // two per value
}  // namespace

double FtSensor::wall_force() const
{
    if (!wall.on || arm == nullptr)
        return 0.0;
    double depth = wall.s0;
    for (int k = 0; k < kJoints; ++k)
        if (arm->joints[k] != nullptr)
            depth += wall.g[k] * arm->joints[k]->present;
    return depth > 0.0 ? -wall.k * depth : 0.0;
}

uint16_t FtSensor::read16(uint16_t reg)
{
    if (!wall.on || reg < kFtValues || reg >= kFtValues + kFtValueRegs)
        return (*regs)[reg];
    const int ch = (reg - kFtValues) / 2;
    if (ch != wall.channel)
        return (*regs)[reg];
    const uint16_t lo_reg = static_cast<uint16_t>(kFtValues + 2 * ch);
    const uint32_t stored = static_cast<uint32_t>((*regs)[lo_reg + 1]) << 16 | (*regs)[lo_reg];
    float v;
    std::memcpy(&v, &stored, sizeof v);
    v += static_cast<float>(wall_force());
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return reg == lo_reg ? static_cast<uint16_t>(bits) : static_cast<uint16_t>(bits >> 16);
}

void FtSensor::set_model(const std::string& text)
{
    for (int i = 0; i < 4; ++i)
        (*regs)[0x0300 + i] = i < static_cast<int>(text.size()) ? static_cast<uint8_t>(text[i]) : 0;
}

void FtSensor::set_values(const float values[6])
{
    for (int i = 0; i < 6; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &values[i], sizeof bits);
        // The sensor puts the low half of each float in the lower register.
        (*regs)[0x0012 + 2 * i] = static_cast<uint16_t>(bits);
        (*regs)[0x0013 + 2 * i] = static_cast<uint16_t>(bits >> 16);
    }
}

// ---- Modbus slaves behind a board ------------------------------------------

int ModbusSide::answer(const uint8_t* q, int n, uint8_t* out)
{
    auto exception = [&](uint8_t code) {
        out[0] = n > 0 ? q[0] : 0;
        out[1] = static_cast<uint8_t>((n > 1 ? q[1] : 0) | 0x80);
        out[2] = code;
        return 3;
    };
    if (n < 2)
        return exception(3);
    uint32_t slave = q[0];
    uint8_t fc = q[1];
    if (fc == 3 || fc == 4) {
        if (n < 6)
            return exception(3);
        uint16_t addr = be16(q + 2);
        int count = be16(q + 4);
        if (count < 1 || count > 123)  // 3 + 2 x count bytes must fit a pass-through answer
            return exception(3);
        out[0] = q[0];
        out[1] = fc;
        out[2] = static_cast<uint8_t>(2 * count);
        for (int i = 0; i < count; ++i) {
            auto it = regs.find(slave << 16 | static_cast<uint16_t>(addr + i));
            put16(out + 3 + 2 * i, it == regs.end() ? 0 : it->second);
        }
        return 3 + 2 * count;
    }
    if (fc == 6) {
        if (n < 6)
            return exception(3);
        regs[slave << 16 | be16(q + 2)] = be16(q + 4);
        std::memcpy(out, q, 6);
        return 6;
    }
    if (fc == 16) {
        if (n < 7)
            return exception(3);
        uint16_t addr = be16(q + 2);
        int count = be16(q + 4);
        if (count < 1 || q[6] != 2 * count || n < 7 + 2 * count)
            return exception(3);
        for (int i = 0; i < count; ++i)
            regs[slave << 16 | static_cast<uint16_t>(addr + i)] = be16(q + 7 + 2 * i);
        std::memcpy(out, q, 6);
        return 6;
    }
    return exception(1);
}

// ---- tool-bus boards -------------------------------------------------------

ToolBusBoard::ToolBusBoard(uint8_t bus_id, bool has_port) : Device(bus_id), port(has_port) {}

void ToolBusBoard::write16(uint16_t reg, uint16_t value)
{
    (*regs)[reg] = value;
    if (reg != 0x0A15)
        return;
    // Tool digital outputs: bits 8 .. 12 select outputs 0 .. 4, bits 0 .. 4 their levels.
    uint8_t mask = static_cast<uint8_t>((value >> 8) & 0x1F);
    tool_outputs = static_cast<uint8_t>((tool_outputs & ~mask) | (value & mask));
    // Read-back word: bit 0 output 0, bit 1 output 1, bit 4 output 2, bit 2 output 3, bit 3 output 4.
    static const int place[5] = {0, 1, 4, 2, 3};
    uint16_t levels = 0;
    for (int i = 0; i < 5; ++i)
        if (tool_outputs & (1u << i))
            levels = static_cast<uint16_t>(levels | 1u << place[i]);
    (*regs)[0x0A18] = levels;
}

int ToolBusBoard::pass_through(const uint8_t* request, int n, uint8_t* out)
{
    if (!port)
        return -1;
    return behind.answer(request, n, out);
}

void ToolBusBoard::set_serial(const std::string& sn)
{
    for (int i = 0; i < 7; ++i) {
        uint8_t lo = 2 * i < static_cast<int>(sn.size()) ? static_cast<uint8_t>(sn[2 * i]) : 0;
        uint8_t hi = 2 * i + 1 < static_cast<int>(sn.size()) ? static_cast<uint8_t>(sn[2 * i + 1]) : 0;
        (*regs)[0x0900 + i] = static_cast<uint16_t>(hi << 8 | lo);
    }
}

// ---- control-box IO board --------------------------------------------------

CgpioBoard::CgpioBoard(uint8_t bus_id) : Device(bus_id)
{
    // Idle inputs: configurable inputs inactive (high), no emergency or
    // protective stop, reset-IP button not pressed (bit 8 set).
    (*regs)[0x0A20] = 0xFFFF;
    (*regs)[0x0A21] = 0x0100;
    // Board versions: power board 5.7.0 (above 5.6.4, so the safety board is read too).
    (*regs)[0x0801] = 5;
    (*regs)[0x0802] = 7;
    (*regs)[0x0803] = 0;
    (*regs)[0x0901] = 1;
    (*regs)[0x0902] = 0;
    (*regs)[0x0903] = 0;
}

}  // namespace sim
