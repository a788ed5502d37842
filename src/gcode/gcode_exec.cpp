// G-code word executors: G (moves, dwell, modal words), M (program end,
// control-box and tool outputs, end-effector requests, command shortcuts)
// and H (command shortcuts).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "gcode/gcode_parser.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "rybus/rybus_proc.h"
#include "ry_state/ry_state.h"
#include "records/rybus_t.h"
#include "records/task_t.h"

namespace {

constexpr double kG0Speed = 240.0;         // G0 straight moves, mm/s
constexpr double kDefaultFeed = 100.0;     // feed after start and after M2 / M30, mm/s
constexpr float kInch = 25.4f;             // mm per inch (G20)
constexpr uint8_t kMoveBaseOffset = 0x02;  // target coordinates are offsets from the last target
constexpr uint8_t kMoveDecodePose = 0x10;  // target decoded from the stored frame when the task runs
constexpr int kTaskMove = 6;               // straight move, no blending
constexpr int kTaskMoveFeed = 7;           // straight move at the feed, blendable
constexpr int kTaskArc = 15;               // G-code arc
constexpr int kTaskDwell = 31;
constexpr int kTaskIo = 101;               // output written in order with the motion
constexpr uint8_t kIoCgpioDigital = 0;     // task io_kind: control-box output word
constexpr uint8_t kIoTool = 1;             // tool output word (register 0x0A15 of id 9)
constexpr uint8_t kIoAnalog1 = 2;          // control-box analog output 1 (2 + E)
constexpr uint8_t kIoModbus = 99;          // Modbus request to the device behind the tool
constexpr int kToolId = 9;                 // tool board on the tool bus
constexpr int kToolOutputReg = 0x0A15;     // tool digital outputs: mask bits 8-15, levels 0-7
constexpr int kAnswerBytes = 254;          // pass-through answer buffer
constexpr double kDegPerRad = 57.29577951308232;

// Command codes of the frames G moves store (decoded when the task runs) and
// of the commands the M and H words dispatch.
constexpr int kFunLine = 21;               // G0: straight move
constexpr int kFunLineFeed = 22;           // G1, G2, G3: move at the feed
constexpr int kFunMotionEnable = 11;
constexpr int kFunSetState = 12;
constexpr int kFunCleanError = 16;
constexpr int kFunCleanWarning = 17;
constexpr int kFunSetMode = 19;
constexpr int kFunModbusRequest = 1;       // function code of a pass-through request task

// A required integer word: kOk read, kMissingParam absent, kNotInteger fractional.
[[nodiscard]] GcodeResult required_int(const GcodeParser& p, const char* letter, int* out)
{
    const GcodeWord r = p.get_int(letter, out, 0);
    if (r == GcodeWord::kAbsent)
        return GcodeResult::kMissingParam;
    return r == GcodeWord::kFraction ? GcodeResult::kNotInteger : GcodeResult::kOk;
}

// An optional integer word: absent, it leaves the default; a fractional part is dropped.
void optional_int(const GcodeParser& p, const char* letter, int* out, int dflt)
{
    static_cast<void>(p.get_int(letter, out, dflt));
}

// Two required integer words, read in order: the first one's failure, else the second's result.
[[nodiscard]] GcodeResult required_ints(const GcodeParser& p, const char* first, int* first_out, const char* second,
                                        int* second_out)
{
    const GcodeResult r = required_int(p, first, first_out);
    return r != GcodeResult::kOk ? r : required_int(p, second, second_out);
}

void push(Rybus_proc* proc, const rybus_t* conn, task_t* task, bool wait)
{
    // A refused push (queue full, collision rebound) is reported by the push
    // itself; the line still counts as carried out.
    (void)proc->push_task(conn, task, wait);
}

void set_motion_flags(const GcodeParser& p, task_t* t)
{
    t->move_flags = kMoveDecodePose | (p.relative ? kMoveBaseOffset : 0);
    if (get_fun_flag(RYFUN_COLLIS))
        t->flag |= 1u;
}

// G1, G2, G3: F is per minute in program units; a positive F becomes the feed.
double feed_speed(GcodeParser& p)
{
    double f = -1.0;
    static_cast<void>(p.get_double("F", &f, -1.0));  // absent: -1, no new feed
    // A number text too long for a double reads as infinity: not a usable
    // feed, which would otherwise stay modal and fail every later move.
    if (f > 0.0 && std::isfinite(f))
        p.feed = f / 60.0 * p.length_scale;
    return p.feed;
}

[[nodiscard]] GcodeResult exec_line(GcodeParser& p, rybus_t* conn, Rybus_proc* proc, int g)
{
    task_t t;
    task_clear(&t);
    double v[9];
    static_cast<void>(p.get_pose(v));  // no coordinates: a move to the last target
    v[6] = g == 0 ? kG0Speed : feed_speed(p);
    v[7] = -1.0;  // the task process's default acceleration
    v[8] = 0.0;   // no move time
    conn->frame.reset(g == 0 ? kFunLine : kFunLineFeed);
    conn->frame.put_fp32s(v, 9);
    t.cm = g == 0 ? kTaskMove : kTaskMoveFeed;
    t.radius = g == 0 ? -1.0 : 0.0;
    set_motion_flags(p, &t);
    push(proc, conn, &t, true);
    return GcodeResult::kOk;
}

[[nodiscard]] GcodeResult exec_arc(GcodeParser& p, rybus_t* conn, Rybus_proc* proc, int g)
{
    task_t t;
    task_clear(&t);
    const uint8_t dir = g == 3 ? 1 : 0;
    double end[3];
    if (p.get_xyz(end) == GcodeWord::kAbsent)
        return GcodeResult::kMissingParam;
    int passes = 1;
    if (p.get_int("P", &passes, 1) == GcodeWord::kFraction)
        return GcodeResult::kNotInteger;
    if (passes <= 0)
        return GcodeResult::kOutOfRange;
    double radius = 0.0;
    const bool by_radius = p.get_double("R", &radius, 0.0) == GcodeWord::kRead;
    double centre[3] = {0.0, 0.0, 0.0};
    if (by_radius) {
        // In program units like every other length of the line.
        centre[0] = radius * p.length_scale;
    } else {
        if (p.get_ijk(centre) == GcodeWord::kAbsent)
            return GcodeResult::kMissingParam;
        static const int kInPlane[3][2] = {{0, 1}, {0, 2}, {1, 2}};
        const int a = kInPlane[p.plane % 3][0], b = kInPlane[p.plane % 3][1];
        const bool has_a = std::isfinite(centre[a]), has_b = std::isfinite(centre[b]);
        if (p.arc_centre_incremental) {
            if (!has_a && !has_b)
                return GcodeResult::kMissingParam;
            for (double& c : centre)
                if (!std::isfinite(c))
                    c = 0.0;
        } else if (!has_a || !has_b) {
            return GcodeResult::kMissingParam;
        }
    }
    double v[7] = {end[0], end[1], end[2], centre[0], centre[1], centre[2], feed_speed(p)};
    conn->frame.reset(kFunLineFeed);
    conn->frame.put_fp32s(v, 7);
    const int32_t turns = passes;
    conn->frame.put_i32s(&turns, 1);
    const uint8_t tail[4] = {dir, p.plane, static_cast<uint8_t>(by_radius ? 1 : 0), p.arc_centre_incremental};
    conn->frame.put_bytes(tail, 4);
    t.cm = kTaskArc;
    set_motion_flags(p, &t);
    push(proc, conn, &t, true);
    return GcodeResult::kOk;
}

[[nodiscard]] GcodeResult exec_dwell(GcodeParser& p, rybus_t* conn, Rybus_proc* proc)
{
    task_t t;
    task_clear(&t);
    t.cm = kTaskDwell;
    double secs = 0.0;
    if (p.get_double("P", &secs, 0.0) == GcodeWord::kAbsent)
        return GcodeResult::kMissingParam;
    t.tmp_c = static_cast<float>(secs);
    push(proc, conn, &t, false);
    return GcodeResult::kOk;
}

// G90 / G91 and their .1 forms: anything but the exact texts changes nothing.
[[nodiscard]] GcodeResult exec_distance_mode(GcodeParser& p, int g)
{
    const std::string text = p.get_string("G", "");
    const std::string base = g == 90 ? "90" : "91";
    const uint8_t value = g == 90 ? 0 : 1;
    if (text == base + ".1")
        p.arc_centre_incremental = value;
    else if (text == base)
        p.relative = value;
    else
        return GcodeResult::kUnsupported;
    return GcodeResult::kOk;
}

// ---- M words ----

void push_io(Rybus_proc* proc, rybus_t* conn, uint8_t kind, int32_t value)
{
    task_t t;
    task_clear(&t);
    t.cm = kTaskIo;
    t.io_kind = kind;
    t.tmp_a = value;
    push(proc, conn, &t, true);
}

// Control-box output word of output n (0..15) switched on or off.
uint32_t cgpio_word(int n, bool on)
{
    const uint32_t mask = n <= 7 ? (0x100u << n) : (0x1000000u << (n - 8));
    const uint32_t level = n <= 7 ? (1u << n) : (0x10000u << (n - 8));
    return on ? (mask | level) : mask;
}

// Dispatches the frame built in conn as if it had come from a command port;
// its reply is not sent on a text connection.
[[nodiscard]] GcodeResult dispatch(Rybus_proc* proc, rybus_t* conn, int fun, std::initializer_list<int> bytes)
{
    conn->frame.reset(fun);
    for (int b : bytes)
        conn->frame.put_u8(b);
    proc->execute(conn);
    return GcodeResult::kOk;
}

// One Modbus request body for the device behind the tool.
struct ToolRequest {
    uint8_t b[24];  // request bytes
    int n = 0;      // bytes used
    ToolRequest(std::initializer_list<int> bytes)
    {
        for (int v : bytes)
            b[n++] = static_cast<uint8_t>(v);
    }
};

ToolRequest r1() { return {0x08, 0x10, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01}; }
ToolRequest r2(int32_t v)
{
    const uint32_t u = static_cast<uint32_t>(v);
    return {0x08, 0x10, 0x07, 0x00, 0x00, 0x02, 0x04, int(u >> 24), int(u >> 16) & 0xFF, int(u >> 8) & 0xFF,
            int(u & 0xFF)};
}
ToolRequest r3() { return {0x08, 0x06, 0x01, 0x00, 0x00, 0x01}; }
ToolRequest r4() { return {0x09, 0x03, 0x07, 0xD0, 0x00, 0x03}; }
ToolRequest r5() { return {0x09, 0x10, 0x03, 0xE8, 0x00, 0x03, 0x06, 0, 0, 0, 0, 0, 0}; }
ToolRequest r6() { return {0x09, 0x10, 0x03, 0xE8, 0x00, 0x03, 0x06, 1, 0, 0, 0, 0, 0}; }
ToolRequest r7(int q, int s, int f) { return {0x09, 0x10, 0x03, 0xE8, 0x00, 0x03, 0x06, 0x09, 0, 0, q, s, f}; }
ToolRequest r8(int s, int f, int32_t p)
{
    const uint32_t u = static_cast<uint32_t>(p);
    return {0x08, 0x10, 0x0C, 0x00, 0x00, 0x05, 0x0A, 0x00, 0x01, (s >> 8) & 0xFF, s & 0xFF, (f >> 8) & 0xFF,
            f & 0xFF, int(u >> 24), int(u >> 16) & 0xFF, int(u >> 8) & 0xFF, int(u & 0xFF)};
}
ToolRequest r9(int s) { return {0x08, 0x06, 0x03, 0x03, (s >> 8) & 0xFF, s & 0xFF}; }
ToolRequest r10(int f) { return {0x08, 0x06, 0x05, 0x06, (f >> 8) & 0xFF, f & 0xFF}; }

// Queues the request as a task that the step process sends in order with the motion.
void queue_request(Rybus_proc* proc, rybus_t* conn, const ToolRequest& rq)
{
    conn->frame.reset(kFunModbusRequest);
    conn->frame.put_bytes(rq.b, rq.n);
    conn->frame.len = rq.n;  // the request's byte count, as the pass-through reads it
    push_io(proc, conn, kIoModbus, 0);
}

// Sends the request at once: the bus result; the answer in answer.
int send_request(const ToolRequest& rq, uint8_t answer[kAnswerBytes])
{
    std::memset(answer, 0, kAnswerBytes);
    int n = 0;
    return bus_code(seam<ToolIo>().set_servo_modbus(kToolId, rq.b, rq.n, answer, kAnswerBytes, &n));
}

// Each request queued (queued) or sent at once in order.
void requests(Rybus_proc* proc, rybus_t* conn, bool queued, std::initializer_list<ToolRequest> list)
{
    uint8_t answer[kAnswerBytes];
    for (const ToolRequest& rq : list) {
        if (queued)
            queue_request(proc, conn, rq);
        else
            (void)send_request(rq, answer);  // bus errors are raised by the tool IO side
    }
}

void tool_word(Rybus_proc* proc, rybus_t* conn, bool queued, int word)
{
    if (queued)
        push_io(proc, conn, kIoTool, word);
    else
        (void)seam<ToolIo>().set_servo_16b(kToolId, kToolOutputReg, word);
}

int clampi(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

[[nodiscard]] GcodeResult exec_m115(const GcodeParser& p, rybus_t* conn, Rybus_proc* proc)
{
    int pv = 0, q = 0;
    const GcodeResult r = required_ints(p, "P", &pv, "Q", &q);
    if (r != GcodeResult::kOk)
        return r;
    static const int kBit[5] = {0, 1, 4, 2, 3};  // P -> bit of register 0x0A15
    if (pv < 0 || pv > 4)
        return GcodeResult::kOutOfRange;
    const int bit = kBit[pv];
    const int word = (1 << (bit + 8)) | ((q == 1 || q == 11) ? (1 << bit) : 0);
    if (q == 0 || q == 1)
        tool_word(proc, conn, true, word);
    else if (q == 10 || q == 11)
        tool_word(proc, conn, false, word);
    else
        return GcodeResult::kOutOfRange;
    return GcodeResult::kOk;
}

// Tool output words of M116 P2, P22, P11, P12 by Q (0, 1, 2; +10 at once); 0: no meaning.
int m116_tool_word(int sub, int q, bool* queued)
{
    static const struct {
        int sub;
        int words[3];
    } kWords[] = {{2, {0x301, 0x302, 0}}, {22, {0xC04, 0xC08, 0}}, {11, {0x302, 0x301, 0x300}},
                  {12, {0x301, 0x302, 0}}};
    *queued = q >= 0 && q <= 2;
    const bool at_once = q >= 10 && q <= 12;
    if (!*queued && !at_once)
        return 0;
    const int k = *queued ? q : q - 10;
    for (const auto& w : kWords)
        if (w.sub == sub)
            return w.words[k];
    return 0;
}

[[nodiscard]] GcodeOutcome exec_m116(const GcodeParser& p, rybus_t* conn, Rybus_proc* proc)
{
    int sub = 0, q = 0;
    const GcodeResult r = required_ints(p, "P", &sub, "Q", &q);
    if (r != GcodeResult::kOk)
        return r;
    int s = 0, f = 0;
    switch (sub) {
        case 1:
        case 101:
            requests(proc, conn, sub == 1, {r1(), r2(clampi(q, -10, 0x352))});
            return GcodeResult::kOk;
        case 3:
        case 103:
            requests(proc, conn, sub == 3, {r3(), r2(clampi(q, 0, 1) == 1 ? 130 : 50)});
            return GcodeResult::kOk;
        case 4:
        case 5:
        case 104:
        case 105: {
            q = clampi(q, 0, 255);
            optional_int(p, "S", &s, 255);
            optional_int(p, "F", &f, 255);
            s = clampi(s, 1, 255);
            f = clampi(f, 1, 255);
            uint8_t answer[kAnswerBytes];
            // The status read goes at once for the queued forms too: its answer decides what follows.
            const int err = send_request(r4(), answer);
            if (err != 0)
                return GcodeOutcome::tool_read_failed(err);
            const bool ready = ((answer[3] >> 4) & 3) == 3 && ((answer[5] & 0x0F) == 0 || (answer[5] & 0x0F) == 9);
            const bool queued = sub < 100;
            if (!ready)
                requests(proc, conn, queued, {r5(), r6()});
            requests(proc, conn, queued, {r7(q, s, f)});
            return GcodeResult::kOk;
        }
        case 21:
        case 121: {
            q = clampi(q, 0, 84);
            optional_int(p, "S", &s, 100);
            optional_int(p, "F", &f, 50);
            s = clampi(s, 15, 225);
            f = clampi(f, 1, 100);
            // The jaw angle from the opening: (Q - 16) / 110 is a real ratio.
            const int32_t pos =
                static_cast<int32_t>((std::asin((q - 16) / 110.0) * kDegPerRad + 8.33) * 18.28);
            const int speed = static_cast<int>((60.0 * s / 9.88235 + 140.0) / 0.4);
            requests(proc, conn, sub == 21, {r8(speed, f, pos)});
            return GcodeResult::kOk;
        }
        case 23:
        case 123: {
            q = clampi(q, 71, 150);
            optional_int(p, "S", &s, 2000);
            optional_int(p, "F", &f, 100);
            s = clampi(s, 500, 4000);
            f = clampi(f, 1, 100);
            const int32_t pos = static_cast<int32_t>(q * 3.7342 - 265.13);
            if (sub == 23) {
                requests(proc, conn, true, {r3(), r9(s), r10(f), r2(pos)});
                return GcodeResult::kOk;
            }
            uint8_t answer[kAnswerBytes];
            (void)send_request(r8(s, f, pos), answer);
            // Exception 2 (illegal address): a device of the older register layout.
            if (answer[2] == 2)
                requests(proc, conn, false, {r3(), r9(s), r10(f), r2(pos)});
            return GcodeResult::kOk;
        }
        case 2:
        case 22:
        case 11:
        case 12: {
            bool queued = true;
            const int word = m116_tool_word(sub, q, &queued);
            if (word == 0)
                return GcodeResult::kOutOfRange;
            tool_word(proc, conn, queued, word);
            return GcodeResult::kOk;
        }
        default:
            return GcodeResult::kOutOfRange;
    }
}

[[nodiscard]] GcodeResult exec_analog(const GcodeParser& p, rybus_t* conn, Rybus_proc* proc, bool queued)
{
    int e = 0;
    const GcodeResult r = required_int(p, "E", &e);
    if (r != GcodeResult::kOk)
        return r;
    double q = 0.0;
    if (p.get_double("Q", &q, 0.0) == GcodeWord::kAbsent)
        return GcodeResult::kMissingParam;
    if (e != 0 && e != 1)
        return GcodeResult::kOutOfRange;
    // A number text too long for a double reads as infinity: refused, never converted.
    if (!std::isfinite(q))
        return GcodeResult::kOutOfRange;
    // 0..10 V is the output's range; the raw value must stay within 0..4095.
    const int32_t raw = static_cast<int32_t>(std::clamp(q, 0.0, 10.0) / 10.0 * 4095.0);
    if (queued)
        push_io(proc, conn, static_cast<uint8_t>(kIoAnalog1 + e), raw);
    else if (e == 0)
        seam<ControlBoxIo>().set_analog_output1(raw);
    else
        seam<ControlBoxIo>().set_analog_output2(raw);
    return GcodeResult::kOk;
}

[[nodiscard]] GcodeResult exec_digital(const GcodeParser& p, rybus_t* conn, Rybus_proc* proc, bool on, bool queued)
{
    int n = 0;
    const GcodeResult r = required_int(p, "P", &n);
    if (r != GcodeResult::kOk)
        return r;
    if (n < 0 || n > 15)
        return GcodeResult::kOutOfRange;
    const uint32_t word = cgpio_word(n, on);
    if (queued)
        push_io(proc, conn, kIoCgpioDigital, static_cast<int32_t>(word));
    else
        seam<ControlBoxIo>().set_digit_auxoutput(word);
    return GcodeResult::kOk;
}

}  // namespace

GcodeOutcome gcode_exec_g(GcodeParser& p, rybus_t* conn, Rybus_proc* proc)
{
    int g = 1;
    const GcodeWord r = p.get_int("G", &g, 1);  // no G word: a line of coordinates is G1
    if (r == GcodeWord::kFraction && g != 28 && g != 30 && g != 90 && g != 91)
        return GcodeResult::kUnsupported;
    switch (g) {
        case 0:
        case 1:
            return exec_line(p, conn, proc, g);
        case 2:
        case 3:
            return exec_arc(p, conn, proc, g);
        case 4:
            return exec_dwell(p, conn, proc);
        case 17:
        case 18:
        case 19:
            p.plane = static_cast<uint8_t>(g - 17);
            return GcodeResult::kOk;
        case 20:
            p.length_scale = kInch;
            return GcodeResult::kOk;
        case 21:
            p.length_scale = 1.0f;
            return GcodeResult::kOk;
        case 90:
        case 91:
            return exec_distance_mode(p, g);
        default:
            return GcodeResult::kUnsupported;
    }
}

GcodeOutcome gcode_exec_m(GcodeParser& p, rybus_t* conn, Rybus_proc* proc)
{
    int m = 0;
    if (p.get_int("M", &m, 0) != GcodeWord::kRead)
        return GcodeResult::kUnsupported;
    int a = 0, b = 0;
    GcodeResult r = GcodeResult::kOk;
    switch (m) {
        case 2:
        case 30:
            p.length_scale = 1.0f;
            p.relative = 0;
            p.plane = 0;
            p.feed = kDefaultFeed;
            return GcodeResult::kOk;
        case 62:
        case 63:
        case 64:
        case 65:
            return exec_digital(p, conn, proc, m == 62 || m == 64, m <= 63);
        case 67:
        case 68:
            return exec_analog(p, conn, proc, m == 67);
        case 100:
            if ((r = required_int(p, "P", &a)) != GcodeResult::kOk)
                return r;
            if (p.get_int("Q", &b, 8) == GcodeWord::kFraction)
                return GcodeResult::kNotInteger;
            return dispatch(proc, conn, kFunMotionEnable, {b, a});
        case 101:
            return dispatch(proc, conn, kFunCleanError, {});
        case 102:
            return dispatch(proc, conn, kFunCleanWarning, {});
        case 103:
        case 104:
            if ((r = required_int(p, "P", &a)) != GcodeResult::kOk)
                return r;
            return dispatch(proc, conn, m == 103 ? kFunSetMode : kFunSetState, {a});
        case 115:
            return exec_m115(p, conn, proc);
        case 116:
            return exec_m116(p, conn, proc);
        default:
            return GcodeResult::kUnsupported;
    }
}

GcodeOutcome gcode_exec_h(GcodeParser& p, rybus_t* conn, Rybus_proc* proc)
{
    int h = 0;
    if (p.get_int("H", &h, 0) != GcodeWord::kRead)
        return GcodeResult::kUnsupported;
    int i = 0, v = 0;
    GcodeResult r = GcodeResult::kOk;
    switch (h) {
        case 11:
            if ((r = required_ints(p, "I", &i, "V", &v)) != GcodeResult::kOk)
                return r;
            return dispatch(proc, conn, kFunMotionEnable, {i, v});
        case 12:
        case 19:
            if ((r = required_int(p, "V", &v)) != GcodeResult::kOk)
                return r;
            return dispatch(proc, conn, h, {v});
        case 16:
        case 17:
            return dispatch(proc, conn, h, {});
        default:
            return GcodeResult::kUnsupported;
    }
}
