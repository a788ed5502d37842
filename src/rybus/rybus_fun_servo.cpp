// Servo and tool register commands: direct access to the registers of the
// joint drives and of the devices on the tool bus, the motor zero, the bus
// result codes, the pass-through of Modbus and agent requests to the devices
// behind the tool board or the control box, and their time-outs. The tool's
// output word can also be queued in order with the motion.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "interface/intf_reply.h"
#include "records/task_t.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "rybus/drive_ops.h"
#include "rybus/rybus_fun.h"
#include "rybus/rybus_fun_families.h"
#include "rybus/rybus_inplan_kinds.h"
#include "rybus/rybus_proc.h"
#include "ry_state/ry_state.h"

namespace {

constexpr int kAllJointsFrom = 7;        // code 105: ids from 7 up zero every joint
constexpr int kJointBusErrBase = 10;     // a joint-bus failure of id n is error 10 + n
constexpr int kJointIdFirst = 1;         // joint drives answer to bus ids 1..7
constexpr int kJointIdLast = 7;
constexpr int kErrorCodeMax = 255;       // a controller error travels as one byte
constexpr int kEndDevice = 8;            // tool-bus id of the end device
constexpr int kToolBoard = 9;            // tool-bus id of the tool board
constexpr int kControlBoxPort = 11;      // tool-bus id of the control box's RS-485 port
constexpr int kToolOutputsReg = 0x0A15;  // tool board: digital output word
constexpr int kPowerBaudReg = 0x0A0B;    // control-box port: power-board master baud rate
constexpr int kUsPerMs = 1000;
// Pass-through requests: the id byte and at least one request byte; at most the
// 250 data bytes one bus frame carries.
constexpr int kPassLenMin = 3;
constexpr int kPassLenMax = 252;
constexpr int kPassAnswerCap = 256;
// Code 126: the most registers one bus answer carries (2n + 8 bytes in a frame of 256).
constexpr int kReadRegsMax = 124;
constexpr int kReadRegsBuffer = 256;

// Register values from float32 on the wire. A value that is no number has no
// register value (refused); the rest saturate to what the register can hold,
// signed or unsigned for 16 bits, so no conversion is undefined.
constexpr double kReg16Min = -32768.0;
constexpr double kReg16Max = 65535.0;
constexpr double kReg32Min = -2147483648.0;
constexpr double kReg32Max = 2147483647.0;

bool float_to_reg(double v, double lo, double hi, int* out)
{
    if (!std::isfinite(v))
        return false;
    v = std::trunc(v);
    if (v < lo)
        v = lo;
    if (v > hi)
        v = hi;
    *out = static_cast<int>(v);
    return true;
}

struct RegRequest {
    int id;    // bus id
    int addr;  // register address
};

RegRequest reg_request(const rybus_t* f)
{
    return {f->frame.data[0], read_u16_be(f->frame.data + 1)};
}

// Ids a device on the joint bus can have: the drives and the force/torque
// sensor at its configured id. A failed transaction raises error id + 10, so
// any other id would raise a code that names no fault (and wraps past 255).
bool joint_bus_id(int id)
{
    if (id >= kJointIdFirst && id <= kJointIdLast)
        return true;
    const int ft = Rconfig::get_ft_sen_id();
    return id == ft && id > kJointIdLast && id + kJointBusErrBase <= kErrorCodeMax;
}

// Ids a device on the tool bus can have: end device 8, tool board 9, base
// board 10 and the control box's port 11; their failures are errors 18, 19,
// 110 and 111.
bool tool_bus_id(int id) { return id >= kEndDevice && id <= kControlBoxPort; }

// Whether the request names an id no device on its bus can have; logged when so.
bool bad_bus_id(const rybus_t* f, int id, bool joint_bus)
{
    if (joint_bus ? joint_bus_id(id) : tool_bus_id(id))
        return false;
    char why[96];
    std::snprintf(why, sizeof why, "bus id %d: no device on the %s bus has it (warning 12)", id,
                  joint_bus ? "joint" : "tool");
    log_task_refused(f, why);
    return true;
}

// A register read refused for its id: warning 12, the failure bit and the
// value field of the reply's usual shape.
ReplyResult refuse_read(Rybus_proc& p, rybus_t* f)
{
    set_war(WAR_BAD_PARAM);
    return p.reply_i32(f, 0, 0);
}

// Whether a joint-bus transaction succeeded; a failure raises error id + 10
// and logs the bus result's number. Without a joint bus no drive failed:
// the reply's failure bit alone says that nothing was reached.
bool servo_ok(DriveOps& d, ServoBusResult ret, int id)
{
    if (ret != ServoBusResult::kOk && d.joint_bus_present()) {
        set_err(id + kJointBusErrBase);
        log_printf("src/rybus/rybus_fun  Error: servo_addr_wr, id = %d, err = %d\n", id, bus_code(ret));
    }
    return ret == ServoBusResult::kOk;
}

// Register commands stop any motion first, so that their transactions do not
// compete with motion frames.
void stop_for_register_access()
{
    set_runing(RUN_STOP_CHANGE);
    seam<ComponentTable>().reset(true);
}

// Codes 101 (16-bit) and 103 (32-bit).
ReplyResult servo_write(Rybus_proc& p, rybus_t* f, task_t*)
{
    const RegRequest r = reg_request(f);
    const bool wide = f->frame.function == 103;
    double v = 0;
    f->frame.get_fp32s(&v, 1, 3);
    int value = 0;
    if (bad_bus_id(f, r.id, true) || !float_to_reg(v, wide ? kReg32Min : kReg16Min, wide ? kReg32Max : kReg16Max, &value))
        return p.reply_refused(f);
    stop_for_register_access();
    DriveOps& d = p.drives();
    ServoBusResult ret;
    if (wide) {
        ret = d.servo_set_32b(r.id, r.addr, value);
        log_printf("set_servo_32b(): id=%d, addr=0x%x, value=0x%x\n", r.id, r.addr, value);
    } else {
        ret = d.servo_set_16b(r.id, r.addr, value);
        log_printf("set_servo_16b(): id=%d, addr=0x%x, tmp_int=%d\n", r.id, r.addr, value);
    }
    return p.reply_state(f, servo_ok(d, ret, r.id));
}

// Codes 102 (16-bit), 104 (32-bit) and 107 (32-bit error register).
ReplyResult servo_read(Rybus_proc& p, rybus_t* f, task_t*)
{
    const RegRequest r = reg_request(f);
    if (bad_bus_id(f, r.id, true))
        return refuse_read(p, f);
    stop_for_register_access();
    DriveOps& d = p.drives();
    int value = 0;
    ServoBusResult ret;
    switch (f->frame.function) {
    case 102:
        ret = d.servo_get_16b(r.id, r.addr, &value);
        log_printf("get_servo_16b(): id=%d, addr=0x%x, tmp_int=%d\n", r.id, r.addr, value);
        break;
    case 104:
        ret = d.servo_get_32b(r.id, r.addr, &value, false);
        log_printf("get_servo_32b(): id=%d, addr=0x%x, tmp_int=0x%x\n", r.id, r.addr, value);
        break;
    default:
        ret = d.servo_get_32b(r.id, r.addr, &value, true);
        log_printf("get_servo_error_32b(): id=%d, addr=0x%x, tmp_int=0x%x\n", r.id, r.addr, value);
        break;
    }
    return p.reply_i32(f, value, servo_ok(d, ret, r.id));
}

ReplyResult motor_zero(Rybus_proc& p, rybus_t* f, task_t*)
{
    const int id = f->frame.data[0];
    set_runing(RUN_STOPPED);
    seam<ComponentTable>().reset(true);
    DriveOps& d = p.drives();
    // The reply does not follow the drives' answers: a failed write is the
    // bus's to log and count.
    if (id < kAllJointsFrom)
        (void)d.set_motion_zero(id);
    else
        (void)d.set_motion_zeros();
    log_printf("motor_zero(): id=%d\n", id);
    return p.reply_state(f, 1);
}

// Joints 1..7 (result, code) then the end device's pair.
ReplyResult servo_codes(Rybus_proc&, rybus_t* f, task_t*)
{
    uint8_t block[ServoBus::kCodesBytes + ToolIo::kCodesBytes];
    uint32_t n = 0;
    seam<ServoBus>().pack_codes(block, &n);
    seam<ToolIo>().pack_codes(block, &n);
    reply_begin(f, 1);
    f->frame.put_bytes(block, static_cast<int>(n));
    return intf_reply(f);
}

// Codes 123 (Modbus) and 240 (agent): the tool's pass-through time-out in ms.
ReplyResult pass_timeout_set(Rybus_proc& p, rybus_t* f, task_t*)
{
    if (!frame_has(f, 0, 2))
        return p.reply_refused(f);
    const int ms = read_u16_be(f->frame.data);
    p.drives().set_pass_timeout(f->frame.function == 240, ms * kUsPerMs, kToolBoard);
    return p.reply_state(f, 1);
}

// Codes 124 (Modbus) and 241 (agent): id, then the request bytes.
ReplyResult pass_through(Rybus_proc& p, rybus_t* f, task_t*)
{
    if (f->frame.len < kPassLenMin || f->frame.len > kPassLenMax || bad_bus_id(f, f->frame.data[0], false))
        return p.reply_refused(f);
    if (get_simulation() != 0)
        return ReplyResult::kNoReply;  // nothing behind the boards in simulation
    const uint8_t id = f->frame.data[0];
    uint8_t req[kPassLenMax];
    const int n = f->frame.len - 2;
    std::memcpy(req, f->frame.data + 1, static_cast<size_t>(n));
    uint8_t answer[kPassAnswerCap];
    int answer_len = 0;
    ToolIo& tool = seam<ToolIo>();
    const ServoBusResult ret = f->frame.function == 241
                                   ? tool.set_agent_com_data(id, req, n, answer, kPassAnswerCap, &answer_len)
                                   : tool.set_servo_modbus(id, req, n, answer, kPassAnswerCap, &answer_len);
    reply_begin(f, ret == ServoBusResult::kOk);
    f->frame.put_u8(id);
    f->frame.put_bytes(answer, answer_len);
    return intf_reply(f);
}

ReplyResult end_device_codes(Rybus_proc& p, rybus_t* f, task_t*)
{
    int result = 0, code = 0;
    // The pair is the device's last result and code, whatever this poll answered.
    (void)p.drives().tool_read_codes(kEndDevice, &result, &code);
    const uint8_t pair[2] = {static_cast<uint8_t>(result), static_cast<uint8_t>(code)};
    return p.reply_bytes(f, pair, 2);
}

// Code 126: id, first register, count n.
ReplyResult tool_read_regs(Rybus_proc& p, rybus_t* f, task_t*)
{
    const RegRequest r = reg_request(f);
    const int n = f->frame.data[3];
    if (n < 1 || n > kReadRegsMax || bad_bus_id(f, r.id, false))
        return p.reply_refused(f);
    if (get_simulation() != 0)
        return ReplyResult::kNoReply;  // no tool bus in simulation
    uint8_t regs[kReadRegsBuffer] = {};
    // The reply carries the registers as read; unanswered ones stay zero.
    (void)p.drives().tool_get_16bs(r.id, r.addr, n, regs);
    return p.reply_bytes(f, regs, 2 * n);
}

// Code 127: a 16-bit tool-bus register; the tool's output word goes with the
// motion unless the request asks for it at once.
ReplyResult tool_write16(Rybus_proc& p, rybus_t* f, task_t* t)
{
    const RegRequest r = reg_request(f);
    double v = 0;
    f->frame.get_fp32s(&v, 1, 3);
    int value = 0;
    if (bad_bus_id(f, r.id, false) || !float_to_reg(v, kReg16Min, kReg16Max, &value))
        return p.reply_refused(f);
    if (get_simulation() != 0)
        return p.reply_state(f, 1);
    ToolIo& tool = seam<ToolIo>();
    ServoBusResult ret = ServoBusResult::kOk;
    if (r.id == kToolBoard && r.addr == kToolOutputsReg) {
        const bool at_once = f->frame.len == 9 && f->frame.data[7] == 0;
        if (at_once) {
            ret = tool.set_servo_16b(r.id, r.addr, value);
        } else {
            t->io_kind = IO_TOOL_DIGITAL;
            t->tmp_a = value;
            t->cm = KIND_IO_NOW;
            (void)p.push_task(f, t, false);  // a full queue warns by itself; the reply goes anyway
        }
    } else if (r.id == kControlBoxPort && r.addr == kPowerBaudReg) {
        Rconfig::set_power_master_baud(value);
        (void)Rconfig::write_to_file();  // a failed save is logged by the store; the board is set regardless
        log_printf("Set power board master baudrate to: %d\r\n", value);
        ret = tool.set_servo_16b(r.id, r.addr, value);
    } else {
        ret = tool.set_servo_16b(r.id, r.addr, value);
    }
    return p.reply_state(f, ret == ServoBusResult::kOk);
}

// Code 129: a 32-bit tool-bus register, raw int32 LE.
ReplyResult tool_write32(Rybus_proc& p, rybus_t* f, task_t*)
{
    const RegRequest r = reg_request(f);
    int32_t value = 0;
    f->frame.get_i32s(&value, 1, 3);
    if (bad_bus_id(f, r.id, false))
        return p.reply_refused(f);
    if (get_simulation() != 0)
        return p.reply_state(f, 1);
    return p.reply_state(f, p.drives().tool_set_32b(r.id, r.addr, value) == ServoBusResult::kOk);
}

// Codes 128 (16-bit) and 130 (32-bit).
ReplyResult tool_read(Rybus_proc& p, rybus_t* f, task_t*)
{
    const RegRequest r = reg_request(f);
    if (bad_bus_id(f, r.id, false))
        return refuse_read(p, f);
    if (get_simulation() != 0)
        return p.reply_i32(f, 0, 1);
    int value = 0;
    const ServoBusResult ret = f->frame.function == 128 ? seam<ToolIo>().get_servo_16b(r.id, r.addr, &value)
                                                        : p.drives().tool_get_32b(r.id, r.addr, &value);
    return p.reply_i32(f, value, ret == ServoBusResult::kOk);
}

}  // namespace

void rybus_register_servo_handlers()
{
    rybus_register_builtin(101, servo_write);
    rybus_register_builtin(103, servo_write);
    for (int code : {102, 104, 107})
        rybus_register_builtin(code, servo_read);
    rybus_register_builtin(105, motor_zero);
    rybus_register_builtin(106, servo_codes);
    rybus_register_builtin(123, pass_timeout_set);
    rybus_register_builtin(240, pass_timeout_set);
    rybus_register_builtin(124, pass_through);
    rybus_register_builtin(241, pass_through);
    rybus_register_builtin(125, end_device_codes);
    rybus_register_builtin(126, tool_read_regs);
    rybus_register_builtin(127, tool_write16);
    rybus_register_builtin(128, tool_read);
    rybus_register_builtin(130, tool_read);
    rybus_register_builtin(129, tool_write32);
}
