/*
 * Carries the register accesses and pass-through requests to the tool boards and the control box
 * over one shared bus object, and runs the thread that polls the tool side. An access first passes
 * id_usable(), then makes its bus transaction; outside the raw and quiet variants a failed one is
 * printed, logged and raised as a controller error. init() sets the bus, then the time-outs, then
 * starts "tgpio_proc", which publishes tool inputs, outputs and end-device state at their
 * configured rates. The bus pointer, time-outs and output bits are atomics because command threads
 * and the poll thread share them.
 */
#include "motor/tgpio_fun.h"

#include <sys/prctl.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "motor/rservo3_cmd.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_snapshot.h"
#include "ry_state/ry_state.h"
#include "runtime/rt_helpers.h"

namespace {

constexpr const char* kSrc = "src/motor/tgpio_fun";
constexpr int kNoControlBox = -99;        // estop value without a control-box process
constexpr int kIoPauseUs = 10;            // between the tool-board reads of one poll
constexpr int kPassPauseUs = 200;         // every pass of "tgpio_proc"
constexpr int kIdlePauseUs = 500;         // end device not monitored
constexpr int kWaitPauseUs = 100000;      // an error 1 .. 20, or no command server yet
constexpr int kNoTablePauseUs = 1000000;  // no component table yet
constexpr int kStopSliceUs = 10000;       // longest sleep between two looks at the stop request
constexpr int kFirstDriveFault = 1;       // errors 1 .. 20: emergency stops and joint-drive faults
constexpr int kLastDriveFault = 20;
constexpr int kNoRawPos = -9999;          // type 3: no remembered raw position
constexpr int kAnswerBytes = 250;         // one pass-through answer, data bytes

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// finished object behind it. Null until a bus is set; id_usable() then refuses all ids.
std::atomic<Rservo3Cmd*> g_bus{nullptr};
// Pass-through time-outs, us (plain copies of the configuration's values).
std::atomic<int> g_tool_modbus_us{50000};
std::atomic<int> g_tool_agent_us{50000};
std::atomic<int> g_box_modbus_us{50000};
std::atomic<int> g_box_agent_us{50000};
// The outputs as last commanded, not as read back from the board; poll_tool_io() reads the actual
// levels separately.
std::atomic<int> g_tool_do{0};   // tool output bits 0 .. 4

std::atomic<int> g_stop{0};      // asks "tgpio_proc" to end
// 0 stands for no thread. start_proc() and stop_proc() test and set it without a lock, so they
// must not run at the same time.
pthread_t g_proc = 0;            // "tgpio_proc", joinable
int g_start_delay_us = kToolProcStartDelayUs;

Rservo3Cmd* bus() { return g_bus.load(std::memory_order_acquire); }

int clamp_timeout(int us)
{
    return us < kPassTimeoutMinUs ? kPassTimeoutMinUs : us > kPassTimeoutMaxUs ? kPassTimeoutMaxUs : us;
}

// The controller error of a failed transaction with `id`.
int bus_error_of(int id)
{
    // Codes 18 and 19 lie within 1 .. 20, the range in which proc_thread() stops polling and
    // switches the end-device monitor off. A failed tool transaction therefore pauses the polling
    // for as long as get_err() returns its code.
    if (id == TOOL_ID_END_DEVICE)
        return 18;
    if (id == TOOL_ID_BOARD)
        return 19;
    // Other ids keep their number in the code: id 5 gives 105.
    return id + 100;
}

// A failed logged transaction: the standard-output line, the function's message
// (already formatted by the caller) and the controller error of the id.
void report(ServoBusResult ret, int id, int line, const char* fn, const char* message)
{
    stdout_printf("[%s %d %s]ret=%d,id=%d\n", kSrc, line, fn, bus_code(ret), id);
    log_printf("%s", message);
    set_err(bus_error_of(id));
}

// A macro, so that __LINE__ and __func__ name the function that failed. The format needs at least
// one argument after it, and snprintf cuts a message that exceeds the buffer. The do/while makes
// it one statement, which the unbraced ifs below rely on.
#define REPORT_FAIL(ret, id, fmt, ...)                                                                     \
    do {                                                                                                   \
        char msg_[300];                                                                                    \
        std::snprintf(msg_, sizeof msg_, "[%s %d %s] tgpio-> " fmt, kSrc, __LINE__, __func__, __VA_ARGS__); \
        report((ret), (id), __LINE__, __func__, msg_);                                                     \
    } while (0)

// Sleeps `us`, waking early when the thread is asked to stop; false then.
bool nap(int64_t us)
{
    // The end is fixed once, so the slices do not add up their own delays. 25000 us is slept as
    // 10000, 10000 and 5000, and a stop request is noticed after about one slice at the latest.
    const int64_t end = now_us() + us;
    for (;;) {
        if (g_stop.load(std::memory_order_acquire))
            return false;
        const int64_t left = end - now_us();
        if (left <= 0)
            return true;
        sleep_us(left < kStopSliceUs ? left : kStopSliceUs);
    }
}

// Register k of an answer: two bytes, high byte first, behind a three-byte header, so k = 1 is
// read from bytes 5 and 6. The value is signed: 0xFFFE gives -2. The caller must have checked the
// answer's length.
int16_t reg_of(const uint8_t* answer, int k) { return static_cast<int16_t>(answer[3 + 2 * k] << 8 | answer[4 + 2 * k]); }

const uint8_t kStatusRead[6] = {0x08, 0x03, 0x00, 0x00, 0x00, 0x08};
const uint8_t kZeroOffsetRead[6] = {0x08, 0x03, 0x08, 0x18, 0x00, 0x02};
const uint8_t kType4Read[6] = {0x09, 0x03, 0x07, 0xD0, 0x00, 0x03};
// Shortest answers the decoders accept, header plus two bytes a register: 19 bytes for 8
// registers, 7 for 2 and 9 for 3.
constexpr int kStatusAnswerBytes = 3 + 2 * 8;
constexpr int kZeroAnswerBytes = 3 + 2 * 2;
constexpr int kType4AnswerBytes = 3 + 2 * 3;

void* proc_thread(void*);

// Lets code that knows just the ToolIo interface reach this bus. It holds no state, so one static
// object serves all callers. Modbus requests sent this way use quiet 0, so their failures raise a
// controller error.
struct ToolBusIo final : ToolIo {
    ServoBusResult set_servo_16b(int id, int reg, int value) override
    {
        return TgpioFun::set_servo_16b(id, reg, value);
    }
    ServoBusResult get_servo_16b(int id, int reg, int* value) override
    {
        return TgpioFun::get_servo_16b(id, reg, value);
    }
    uint8_t get_tool_do() override { return static_cast<uint8_t>(TgpioFun::get_tool_do()); }
    ServoBusResult set_servo_modbus(int id, const uint8_t* req, int n, uint8_t* answer, int cap,
                                    int* answer_len) override
    {
        return TgpioFun::set_servo_modbus(id, req, n, answer, cap, answer_len, 0);
    }
    ServoBusResult set_agent_com_data(int id, const uint8_t* req, int n, uint8_t* answer, int cap,
                                      int* answer_len) override
    {
        return TgpioFun::set_agent_com_data(id, req, n, answer, cap, answer_len);
    }
    void pack_codes(uint8_t* buf, uint32_t* len) override { TgpioFun::pack_tool_codes(buf, len); }
    // The control box's emergency stop forgets the tool outputs and, once the
    // power is back, has the boards' identity and calibration synced (in its
    // own worker thread, which waits for this to end).
    void update_tool_do(uint32_t word) override { TgpioFun::update_tool_do(static_cast<int>(word)); }
    int sync_board_params() override
    {
        TgpioFun::sync_board_params();
        return 0;
    }
};
ToolBusIo g_tool_io;

}  // namespace

namespace TgpioFun {

// ---------------------------------------------------------------- bus and thread

ToolResult init()
{
    // The configuration has put the device path under the platform root already.
    set_tool_bus(new Rservo3Cmd(tgpio_485_dev.c_str(), kToolBusPriority, "tgpio_485"));
    // The limits are applied before the thread starts, so its first poll already runs with the
    // configured time-outs; until here the start values of 50 ms hold.
    g_tool_modbus_us = clamp_timeout(Rconfig::get_tgpio_modbus_timeout());
    g_tool_agent_us = clamp_timeout(Rconfig::get_tgpio_agent_com_timeout());
    g_box_modbus_us = clamp_timeout(Rconfig::get_controlbox_modbus_timeout());
    g_box_agent_us = clamp_timeout(Rconfig::get_controlbox_agent_com_timeout());
    return start_proc(kToolProcStartDelayUs);
}

// Calling it while the thread exists changes nothing, the start delay included, and reports
// success.
ToolResult start_proc(int start_delay_us)
{
    if (g_proc != 0)
        return ToolResult::kOk;
    // stop_proc() leaves the request set, so it has to be cleared before the new thread exists;
    // otherwise the thread would end in its first nap. The delay is likewise stored first, because
    // the thread reads it at once.
    g_stop = 0;
    g_start_delay_us = start_delay_us;
    // After a failed start g_proc stays 0, so a later call can try again.
    g_proc = start_rt_thread({"tgpio_proc", kToolProcPriority, kNoCore}, &proc_thread, nullptr);
    return g_proc != 0 ? ToolResult::kOk : ToolResult::kFailed;
}

// Returns once the thread has ended, which includes finishing a bus transaction in progress. It
// must not be called from "tgpio_proc" itself, which would then wait for its own end.
void stop_proc()
{
    if (g_proc == 0)
        return;
    g_stop = 1;
    pthread_join(g_proc, nullptr);
    g_proc = 0;
}

Rservo3Cmd* tool_bus() { return bus(); }
void set_tool_bus(Rservo3Cmd* b) { g_bus.store(b, std::memory_order_release); }
ToolIo& tool_io() { return g_tool_io; }

// The gate in front of the bus. The control box stays reachable during an emergency stop, while
// the other ids are refused unless the stop state is 0 or there is no control-box process to
// report one. A refused access returns kNotOpen without raising an error.
bool id_usable(int id)
{
    if (bus() == nullptr)
        return false;
    if (id == TOOL_ID_CONTROL_BOX)
        return true;
    const int estop = seam<EstopSource>().estop_state();
    return estop == 0 || estop == kNoControlBox;
}

// ---------------------------------------------------------------- register access

ServoBusResult set_servo_16b(int id, int reg, int value)
{
    if (!id_usable(id))
        return ServoBusResult::kNotOpen;
    const ServoBusResult ret = bus()->write_16b(id, reg, value);
    if (ret != ServoBusResult::kOk) {
        REPORT_FAIL(ret, id, "!set 16b data error! ret:%d id:%d addr:%d value:%d\r\n", bus_code(ret), id, reg, value);
        return ret;
    }
    // Done after the write has succeeded, so the remembered outputs do not take on bits the board
    // did not accept.
    if (id == TOOL_ID_BOARD && reg == TOOL_REG_DO)
        update_tool_do(value);
    return ServoBusResult::kOk;
}

ServoBusResult get_servo_16b(int id, int reg, int* value)
{
    // A refused read leaves *value as the caller set it.
    if (!id_usable(id))
        return ServoBusResult::kNotOpen;
    const ServoBusResult ret = bus()->read_16b(id, reg, value);
    if (ret != ServoBusResult::kOk)
        REPORT_FAIL(ret, id, "!get 16b data error! ret:%d id:%d addr:%d\r\n", bus_code(ret), id, reg);
    return ret;
}

ServoBusResult get_servo_16bs(int id, int reg, int n, uint8_t* out)
{
    if (!id_usable(id))
        return ServoBusResult::kNotOpen;
    const ServoBusResult ret = bus()->read_16bs_raw(id, reg, n, out);
    if (ret != ServoBusResult::kOk)
        REPORT_FAIL(ret, id, "!get 16bs data error! ret:%d id:%d addr:%d\r\n", bus_code(ret), id, reg);
    return ret;
}

ServoBusResult set_servo_32b(int id, int reg, int value)
{
    if (!id_usable(id))
        return ServoBusResult::kNotOpen;
    const ServoBusResult ret = bus()->write_32b(id, reg, value);
    if (ret != ServoBusResult::kOk)
        REPORT_FAIL(ret, id, "!set 32b data error! ret:%d id:%d addr:%d value:%d\r\n", bus_code(ret), id, reg,
                    value);
    return ret;
}

ServoBusResult get_servo_32b(int id, int reg, int* value)
{
    if (!id_usable(id))
        return ServoBusResult::kNotOpen;
    const ServoBusResult ret = bus()->read_32b(id, reg, value, 0);
    if (ret != ServoBusResult::kOk)
        REPORT_FAIL(ret, id, "!get 32b data error! ret:%d id:%d addr:%d\r\n", bus_code(ret), id, reg);
    return ret;
}

// The raw variants hand the result back without logging or raising a controller error, for callers
// that deal with a failure themselves.
ServoBusResult get_servo_16b_raw(int id, int reg, int* value)
{
    return id_usable(id) ? bus()->read_16b(id, reg, value) : ServoBusResult::kNotOpen;
}

ServoBusResult get_servo_32b_raw(int id, int reg, int* value)
{
    return id_usable(id) ? bus()->read_32b(id, reg, value, 0) : ServoBusResult::kNotOpen;
}

// ---------------------------------------------------------------- pass-through

namespace {
// A pass-through may be sent: the id is usable and there is a request.
bool pass_allowed(int id, const uint8_t* req, int n)
{
    return id_usable(id) && req != nullptr && n >= 0;
}

// One pass-through that pass_allowed let through: the bus's result.
ServoBusResult pass(bool agent, int id, const uint8_t* req, int n, uint8_t* answer, int cap, int* answer_len)
{
    const bool box = id == TOOL_ID_CONTROL_BOX;
    // Four separate time-outs, by protocol and by destination. The value is read once per request,
    // so a change made meanwhile applies from the next one.
    const int timeout = agent ? (box ? g_box_agent_us.load() : g_tool_agent_us.load())
                              : (box ? g_box_modbus_us.load() : g_tool_modbus_us.load());
    // The bus hands back up to a whole frame's data; the caller gets what fits its buffer.
    uint8_t buf[kAnswerBytes];
    int len = 0;
    const ServoBusResult ret = agent ? bus()->agent_com_pass_through(id, req, n, buf, &len, timeout)
                                     : bus()->modbus_pass_through(id, req, n, buf, &len, timeout);
    // A negative capacity counts as 0; without this the length handed back could become negative.
    if (cap < 0)
        cap = 0;
    // An answer too long for the caller is cut without a failure: 20 bytes with cap 8 give the
    // first 8 and a length of 8, and the bus result stays as it was.
    if (len > cap)
        len = cap;
    // With nothing to copy, answer is not touched and may be null; answer_len must be valid in any
    // case.
    if (len > 0)
        std::memcpy(answer, buf, static_cast<size_t>(len));
    *answer_len = len;
    return ret;
}
}  // namespace

ServoBusResult set_servo_modbus(int id, const uint8_t* req, int n, uint8_t* answer, int cap, int* answer_len,
                                int quiet)
{
    // *answer_len is not written on this path, so callers that read it regardless of the result
    // have to initialise it.
    if (!pass_allowed(id, req, n))
        return ServoBusResult::kNotOpen;  // nothing sent, nothing reported
    const ServoBusResult ret = pass(false, id, req, n, answer, cap, answer_len);
    // A reported failure clears the length, so a partial answer is not taken for a whole one. With
    // quiet 1 the length the bus delivered is kept and no error is raised.
    if (ret != ServoBusResult::kOk && quiet != 1) {
        *answer_len = 0;
        REPORT_FAIL(ret, id, "!set modbus data error! ret:%d id:%d\r\n", bus_code(ret), id);
    }
    return ret;
}

ServoBusResult set_agent_com_data(int id, const uint8_t* req, int n, uint8_t* answer, int cap, int* answer_len)
{
    if (!pass_allowed(id, req, n))
        return ServoBusResult::kNotOpen;  // nothing sent, nothing reported
    const ServoBusResult ret = pass(true, id, req, n, answer, cap, answer_len);
    // There is no quiet mode here: a failure on the bus clears the length and raises the
    // controller error.
    if (ret != ServoBusResult::kOk) {
        *answer_len = 0;
        REPORT_FAIL(ret, id, "!set modbus data error! ret:%d id:%d\r\n", bus_code(ret), id);
    }
    return ret;
}

// Changes the running value and the configuration together, both with the clamped number, so what
// is read back from the configuration is what the bus uses. Any id other than the control box sets
// the tool side's time-out.
void set_modbus_timeout(int us, int id)
{
    const int t = clamp_timeout(us);
    if (id == TOOL_ID_CONTROL_BOX) {
        g_box_modbus_us = t;
        Rconfig::set_controlbox_modbus_timeout(t);
    } else {
        g_tool_modbus_us = t;
        Rconfig::set_tgpio_modbus_timeout(t);
    }
}

void set_agent_com_timeout(int us, int id)
{
    const int t = clamp_timeout(us);
    if (id == TOOL_ID_CONTROL_BOX) {
        g_box_agent_us = t;
        Rconfig::set_controlbox_agent_com_timeout(t);
    } else {
        g_tool_agent_us = t;
        Rconfig::set_tgpio_agent_com_timeout(t);
    }
}

int modbus_timeout(int id) { return id == TOOL_ID_CONTROL_BOX ? g_box_modbus_us.load() : g_tool_modbus_us.load(); }
int agent_com_timeout(int id) { return id == TOOL_ID_CONTROL_BOX ? g_box_agent_us.load() : g_tool_agent_us.load(); }

// ---------------------------------------------------------------- codes and outputs

void get_codes(int id, int* result, int* code)
{
    // For an unusable id both outputs stay as the caller set them.
    if (id_usable(id))
        bus()->get_codes(id, result, code);
}

ServoBusResult read_codes(int id, int* result, int* code)
{
    if (!id_usable(id))
        return ServoBusResult::kNotOpen;
    return bus()->read_codes(id, result, code);
}

int get_tool_do() { return g_tool_do.load(); }

// The high byte of word selects the outputs to change and the low byte gives their new levels.
// With outputs 00110, the word 0x0301 selects bits 0 and 1 and sets them to 1 and 0, which gives
// 00101. A high byte of 0 changes nothing.
void update_tool_do(int word)
{
    const int mask = (word >> 8) & kToolOutputMask;
    // Command handlers, IO events and the control box's stop may write at once.
    int bits = g_tool_do.load();
    // A failed exchange reloads bits with the current value, and the new word is computed from
    // that, so a simultaneous change to other outputs is not lost.
    while (!g_tool_do.compare_exchange_weak(bits, (bits & ~mask) | (mask & word & kToolOutputMask))) {
    }
}

// Appends two bytes at *len and moves it on by 2; the buffer needs room for them. If the end
// device may not be asked, both are 0. Codes are cut to their low 8 bits.
void pack_tool_codes(uint8_t* buf, uint32_t* len)
{
    int result = 0, code = 0;
    get_codes(TOOL_ID_END_DEVICE, &result, &code);
    buf[(*len)++] = static_cast<uint8_t>(result);
    buf[(*len)++] = static_cast<uint8_t>(code);
}

// ---------------------------------------------------------------- monitor decoding

int analog_mv(int raw) { return raw * 3300 / 4095; }

// Bits 2 and 3 of the first word move up to inputs 3 and 4, which leaves input 2 for bit 0 of the
// second word. The word 0110 gives 01010, and 01110 when the second word's bit is set as well.
int map_tool_inputs(int di_word, int di2_word, bool has_di2)
{
    int bits = 0;
    static const int place[4] = {0, 1, 3, 4};  // word bit k -> tool input place[k]
    for (int k = 0; k < 4; ++k)
        if (di_word & (1 << k))
            bits |= 1 << place[k];
    if (has_di2 && (di2_word & 1))
        bits |= 1 << 2;
    return bits;
}

// Here the table runs the other way from the inputs: place[k] is the bit to read, and k the bit to
// set. The word 10100 has bits 2 and 4 set, which are outputs 3 and 2, so the result is 01100.
int map_tool_output_levels(int word)
{
    static const int place[5] = {0, 1, 4, 2, 3};  // output k is word bit place[k]
    int bits = 0;
    for (int k = 0; k < 5; ++k)
        if (word & (1 << place[k]))
            bits |= 1 << k;
    return bits;
}

ToolResult decode_zero_offset(const uint8_t* answer, int len, int* offset)
{
    if (len < kZeroAnswerBytes)
        return ToolResult::kFailed;
    // The halves pass through uint16_t because reg_of() is signed: a low half of 0x8000 or more
    // would otherwise fill the upper 16 bits with ones. The scaling runs in double, since raw *
    // 6480 leaves the int range above about 331000; a raw value of 32768 gives 6480.
    const int32_t raw = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(reg_of(answer, 0))) << 16 |
                                             static_cast<uint16_t>(reg_of(answer, 1)));
    *offset = static_cast<int>(static_cast<double>(raw) * 6480 / 32768);
    return ToolResult::kOk;
}

// Fills out with status, position, speed and current, in that order, and leaves it alone on
// failure. m supplies the zero offset for type 1 and carries the last shown position for type 3,
// so the same monitor must be passed on successive polls.
ToolResult decode_end_device(int type, const uint8_t* a, int len, EndDeviceMonitor* m, int32_t out[4])
{
    if (type == 4) {
        if (len < kType4AnswerBytes)
            return ToolResult::kFailed;
        // Type 4 has a short answer of its own: the status is the top two bits of the first data
        // byte, so 0xC0 gives 3. The two bytes of the third register are taken unscaled, and the
        // speed slot is set to 0.
        out[0] = a[3] >> 6;
        out[1] = a[7];
        out[2] = 0;
        out[3] = a[8];
        return ToolResult::kOk;
    }
    // The length is tested before any register is read, as the last one used, register 7, ends at
    // byte 18.
    if (type < 1 || type > 3 || len < kStatusAnswerBytes)
        return ToolResult::kFailed;
    const int status = reg_of(a, 0) & 3;
    const int speed_raw = reg_of(a, 1);
    const int current_raw = reg_of(a, 3);
    int pos_raw = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(reg_of(a, 6))) << 16 |
                                       static_cast<uint16_t>(reg_of(a, 7)));
    if (type == 1)
        pos_raw -= m->zero_offset;
    int speed = 0, pos = 0, current = 0;
    if (type == 1 || type == 2) {
        speed = static_cast<int>(speed_raw * 9.88235 / 60);
        // Raw steps divided by 18.28 are an angle in degrees, which 57.29... turns into radians
        // for the sine. Raw 0 gives 0; raw 914 is 50 degrees, less 8.33 leaves 41.67, and the
        // result is 89 after truncation.
        pos = static_cast<int>(std::sin((pos_raw / 18.28 - 8.33) / 57.29577951308232) * 110 + 16);
        current = type == 1 ? static_cast<int>(current_raw / 100.0 * 1000) : static_cast<int>(current_raw / 2911.0 * 1000);
    } else {
        speed = static_cast<int>(speed_raw * 0.0833);
        // A jitter of one raw step keeps the position shown, so it does not flicker.
        if (m->last_raw_pos == kNoRawPos || std::abs(m->last_raw_pos - pos_raw) > 1) {
            // Raw 0 gives 71 and raw 295 gives 150, the two ends of the clamp below; raw 35 gives
            // 80.
            int p = static_cast<int>(std::lround((pos_raw + 265.13) / 3.7342));
            p = p < 71 ? 71 : p > 150 ? 150 : p;
            m->last_pos = p;
            // The reference moves together with the shown position, not on every poll, so slow
            // drift still gets through: from 100, a reading of 101 is held back, but 102 differs
            // by 2 and updates it.
            m->last_raw_pos = pos_raw;
        }
        pos = m->last_pos;
        current = static_cast<int>(current_raw / 14555.0 * 1000);
    }
    out[0] = status;
    out[1] = pos;
    out[2] = speed;
    out[3] = current;
    return ToolResult::kOk;
}

// The four values are published together even when some reads fail; a failed one shows as 0, and
// get_servo_16b() has raised its error by then.
void poll_tool_io()
{
    int32_t st[4] = {0, 0, 0, 0};
    int di = 0, di2 = 0, dout = 0, ai1 = 0, ai2 = 0;
    const bool di_ok = get_servo_16b(TOOL_ID_BOARD, TOOL_REG_DI, &di) == ServoBusResult::kOk;
    sleep_us(kIoPauseUs);
    bool di2_ok = false;
    // On other robot types the second input register is not read, and tool input 2 stays 0.
    if (robot_type == 9 || robot_type == 12) {
        di2_ok = get_servo_16b(TOOL_ID_BOARD, TOOL_REG_DI2, &di2) == ServoBusResult::kOk;
        sleep_us(kIoPauseUs);
    }
    st[0] = map_tool_inputs(di_ok ? di : 0, di2, di2_ok);
    if (get_servo_16b(TOOL_ID_BOARD, TOOL_REG_DO_READ, &dout) == ServoBusResult::kOk)
        st[1] = map_tool_output_levels(dout);
    sleep_us(kIoPauseUs);
    if (get_servo_16b(TOOL_ID_BOARD, TOOL_REG_AI1, &ai1) == ServoBusResult::kOk)
        st[2] = analog_mv(ai1);
    if (get_servo_16b(TOOL_ID_BOARD, TOOL_REG_AI2, &ai2) == ServoBusResult::kOk)
        st[3] = analog_mv(ai2);
    set_tgpio_state(st);
}

ToolResult poll_end_device(int type, EndDeviceMonitor* m)
{
    uint8_t ans[kAnswerBytes];
    int len = 0;
    const uint8_t* req = type == 4 ? kType4Read : kStatusRead;
    // The request is addressed to the tool board, so a failure here raises the board's error 19,
    // not the end device's 18.
    if (set_servo_modbus(TOOL_ID_BOARD, req, 6, ans, sizeof ans, &len, 0) != ServoBusResult::kOk)
        return ToolResult::kFailed;
    // Read before the decoding, so the new offset already applies to this poll's position. If the
    // read fails, zero_pending stays set, this poll uses the previous offset and the next one asks
    // again.
    if (type == 1 && m->zero_pending) {
        uint8_t zans[kAnswerBytes];
        int zlen = 0;
        int offset = 0;
        if (set_servo_modbus(TOOL_ID_BOARD, kZeroOffsetRead, 6, zans, sizeof zans, &zlen, 0) ==
                ServoBusResult::kOk &&
            decode_zero_offset(zans, zlen, &offset) == ToolResult::kOk) {
            m->zero_pending = 0;
            m->zero_offset = offset;
            stdout_printf("zero_val: %d\n", offset);
        }
    }
    // The decoder fills the first four entries; the rest are published as 0.
    int32_t state[24];
    std::memset(state, 0, sizeof state);
    // An answer that is too short or a type without a decoder publishes nothing, so the previous
    // state stays in place.
    if (decode_end_device(type, ans, len, m, state) != ToolResult::kOk)
        return ToolResult::kFailed;
    set_external_device_state(state);
    return ToolResult::kOk;
}

}  // namespace TgpioFun

namespace {

void* proc_thread(void*)
{
    log_printf("tgpio proc start!\n");
    if (!nap(g_start_delay_us))
        return nullptr;
    // Lives on this thread's stack and is used by no other thread, so it needs no lock.
    EndDeviceMonitor m;
    // Due times of 0 make the first pass that gets through the checks below poll straight away.
    int64_t io_due = 0, dev_due = 0;
    while (!g_stop.load(std::memory_order_acquire)) {
        // The table has to be bound before seam<ComponentTable>() is used further down.
        if (!Seam<ComponentTable>::is_bound()) {
            nap(kNoTablePauseUs);
            continue;
        }
        sleep_us(kPassPauseUs);
        const int dev_type = Rconfig::get_external_device_monitor_type();
        const int err = get_err();
        if (err >= kFirstDriveFault && err <= kLastDriveFault) {
            // An emergency stop or a drive fault switches the end-device monitor off until
            // a client sets a type again; the zero offset is read again after that.
            if (dev_type > 0) {
                // Setting the type to 0 also makes this a single write per fault, because the next
                // pass reads 0 and skips the block.
                Rconfig::set_external_device_monitor_type(0);
                m.zero_pending = 1;
            }
            nap(kWaitPauseUs);
            // After a gap the old reference means nothing, so the next type 3 poll shows the
            // position it reads, even one raw step away.
            m.last_raw_pos = kNoRawPos;
            continue;
        }
        if (!seam<ComponentTable>().command_server_present()) {
            nap(kWaitPauseUs);
            m.last_raw_pos = kNoRawPos;
            continue;
        }
        if (Rconfig::get_tgpio_monitor_type() > 0 && now_us() >= io_due) {
            int freq = Rconfig::get_tgpio_monitor_freq();
            // A rate of 0 or less counts as 1 per second, which also keeps the division below from
            // dividing by 0.
            freq = freq > 0 ? freq : 1;
            TgpioFun::poll_tool_io();
            // Counted from the end of the poll, so a slow bus stretches the period and missed
            // polls are not made up. A rate of 10 gives 100000 us.
            io_due = now_us() + 1000000 / freq;
        }
        if (now_us() >= dev_due) {
            int freq = Rconfig::get_external_device_monitor_freq();
            freq = freq > 0 ? freq : 1;
            if (dev_type <= 0 || dev_type > 4)
                sleep_us(kIdlePauseUs);
            else
                (void)TgpioFun::poll_end_device(dev_type, &m);  // a miss publishes nothing; the next pass tries again
            // The due time moves on after a miss or with no device monitored, too. A retry, or the
            // first poll of a newly set type, therefore waits for the rest of the period, up to a
            // second at rate 1.
            dev_due = now_us() + 1000000 / freq;
        }
    }
    return nullptr;
}

}  // namespace
