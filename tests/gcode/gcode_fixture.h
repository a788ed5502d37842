#pragma once
// The G-code executors against a real command processor and task queue, with
// recording stand-ins for the commands they dispatch, the control-box outputs
// and the tool bus.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gcode/gcode_parser.h"
#include "runtime/ring_que.h"
#include "ry_state/ry_seams.h"
#include "rybus/rybus_fun.h"
#include "rybus/drive_ops.h"
#include "rybus/rybus_proc.h"
#include "support/state_scope.h"
#include "records/task_t.h"

// A dispatched command: function code and data bytes.
struct Dispatched {
    int function;
    std::vector<uint8_t> data;
};

inline std::vector<Dispatched>& dispatched()
{
    static std::vector<Dispatched> d;
    return d;
}

// Records the command and replies as a handler does (a text client never sees it).
inline ReplyResult record_command(Rybus_proc& p, rybus_t* f, task_t*)
{
    dispatched().push_back({f->frame.function, std::vector<uint8_t>(f->frame.data, f->frame.data + f->frame.len - 1)});
    return p.reply_state(f, 1);
}

// A line and the result it is answered with.
struct ResultCase {
    const char* line;
    int result;
};

struct RecordingCgpio : ControlBoxIo {
    std::vector<uint32_t> words;   // digital output words, in order
    std::vector<int> analog[2];    // raw values of analog outputs 1 and 2
    void set_digit_auxoutput(uint32_t w) override { words.push_back(w); }
    void set_analog_output1(int32_t raw) override { analog[0].push_back(raw); }
    void set_analog_output2(int32_t raw) override { analog[1].push_back(raw); }
};

struct RecordingToolBus : ToolIo {
    std::vector<std::vector<int>> writes;           // {id, register, value}
    std::vector<std::vector<uint8_t>> requests;     // pass-through request bodies, in order
    std::vector<uint8_t> answer;                    // answer body of every request
    int result = 0;                                 // bus result of every request
    ServoBusResult set_servo_16b(int id, int reg, int value) override
    {
        writes.push_back({id, reg, value});
        return ServoBusResult::kOk;
    }
    ServoBusResult set_servo_modbus(int id, const uint8_t* req, int n, uint8_t* out, int cap, int* out_len) override
    {
        EXPECT_EQ(id, 9);
        requests.emplace_back(req, req + n);
        *out_len = std::min(cap, static_cast<int>(answer.size()));
        if (*out_len > 0)  // an empty answer has no data pointer to copy from
            std::memcpy(out, answer.data(), static_cast<size_t>(*out_len));
        return static_cast<ServoBusResult>(result);
    }
};

class GcodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dispatched().clear();
        for (int code : {11, 12, 16, 17, 19}) {
            rybus_unregister_handler(code);
            ASSERT_EQ(rybus_register_handler(code, record_command), RegisterResult::kRegistered);
        }
        gcode_parser() = GcodeParser{};
        set_task_id_counter(1);
    }

    // The line as the text port runs it: its result byte.
    int line(const char* text) { return gcode_text_line(text, &conn, &proc); }
    // Every task queued so far, oldest first.
    std::vector<task_t> tasks()
    {
        std::vector<task_t> out;
        task_t t;
        while (task_que.pop(&t) == 0)
            out.push_back(t);
        return out;
    }
    // The single task one line queued.
    task_t only_task(const char* text)
    {
        EXPECT_EQ(line(text), 0) << text;
        std::vector<task_t> ts = tasks();
        EXPECT_EQ(ts.size(), 1u) << text;
        return ts.empty() ? task_t{} : ts[0];
    }

    RobotStateScope state;  // the process's robot state, idle, put back at the end
    RybusRing cmd_que{5};
    TaskRing task_que{256, 2};
    DriveOps drives;  // the drives' own functions
    Rybus_proc proc{&cmd_que, &task_que, drives};
    rybus_t conn = rybus_make(INTF_SOCKET);  // a text connection's record (no client: replies go nowhere)
    RecordingCgpio cgpio;
    RecordingToolBus tool;
    SeamBinding<ControlBoxIo> bind_cgpio{&cgpio};
    SeamBinding<ToolIo> bind_tool{&tool};
};

// The reals of a stored frame (float32 little-endian at data offset 4 i).
inline double frame_real(const task_t& t, int i)
{
    float f;
    std::memcpy(&f, t.cmd.frame.data + 4 * i, 4);
    return f;
}

inline bool keeps(double v) { return std::isinf(v) && v > 0; }
