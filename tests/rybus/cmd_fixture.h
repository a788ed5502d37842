#pragma once
// Command handlers through the dispatcher: real request frames on a socket
// pair connection, the reply bytes read back, the robot state and model of
// the process, and recording stand-ins for the drives and the components the
// handlers reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "model/robotics_fixture.h"
#include "runtime/ring_que.h"
#include "motor/motor_seams.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "rybus/drive_ops.h"
#include "rybus/rybus_fun.h"
#include "rybus/rybus_fun_families.h"
#include "rybus/rybus_proc.h"
#include "support/pair_client.h"
#include "records/task_t.h"

// What the stand-ins saw and answer.
struct CmdRecord {
    int ables[6] = {};          // enable state the drives report
    int drive_ret = 0;          // result of the enable and brake writes
    std::vector<std::vector<int>> drive_calls;  // {op, id, value}: 1 set_able, 2 set_ables, 3 set_brake, 4 set_brakes, 5 into_pos_mods
    int resets = 0;             // stop-and-resynchronise calls
    int reloads = 0;            // model rebuilds
    std::vector<int> power;     // power requests
    double speeds[7] = {};
    bool online_refuse = false;     // the generators refuse every target
    int online_joint_calls = 0;
    double online_joint_limits[3] = {};
    int online_cart_calls = 0;
    bool online_cart_relative = false;
    std::vector<std::vector<int>> feedback;  // {type, task id, code}
    // Registers of the joint and tool buses.
    std::vector<std::vector<int>> reg_calls;  // {op, id, register, value}: RegOp
    int reg_ret = 0;                          // bus result of every register operation
    int reg_value = 0;                        // value a register read gives
    std::vector<uint8_t> pass_req;            // bytes of the last pass-through request
    int pass_agent = -1;                      // 1 agent, 0 Modbus, -1 none
    std::vector<uint8_t> pass_answer;         // answer the device behind the board gives
    std::vector<std::vector<int>> timeouts;   // {agent, us, id}
};

// Register operations the stand-in records.
enum RegOp : int {
    REG_SERVO_SET16 = 1,
    REG_SERVO_GET16,
    REG_SERVO_SET32,
    REG_SERVO_GET32,
    REG_SERVO_GET32_ERR,
    REG_ZERO,
    REG_ZEROS,
    REG_TOOL_SET16,
    REG_TOOL_GET16,
    REG_TOOL_GET16S,
    REG_TOOL_SET32,
    REG_TOOL_GET32,
    REG_TOOL_CODES,
};

inline CmdRecord& cmd_record()
{
    static CmdRecord r;
    return r;
}

// A request's data bytes, built in the order of the request layout.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes& f32(double v)
    {
        float f = static_cast<float>(v);
        uint8_t raw[4];
        std::memcpy(raw, &f, 4);
        b.insert(b.end(), raw, raw + 4);
        return *this;
    }
    Bytes& f32s(std::initializer_list<double> vs)
    {
        for (double v : vs)
            f32(v);
        return *this;
    }
    Bytes& u8(int v)
    {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
};

// A reply as it arrived on the connection.
struct Reply {
    bool got = false;             // a frame arrived
    uint16_t tid = 0;             // transaction id
    int function = -1;            // function code
    uint8_t state = 0;            // state byte
    std::vector<uint8_t> data;    // data after the state byte
    double f32(int offset) const
    {
        float f;
        std::memcpy(&f, data.data() + offset, 4);
        return f;
    }
    int u16(int offset) const { return (data[offset] << 8) | data[offset + 1]; }
};

inline Reply parse_reply(const std::vector<uint8_t>& raw)
{
    Reply r;
    if (raw.size() < 8)
        return r;
    r.got = true;
    r.tid = static_cast<uint16_t>((raw[0] << 8) | raw[1]);
    const int len = (raw[4] << 8) | raw[5];
    r.function = raw[6];
    r.state = raw[7];
    EXPECT_EQ(raw.size(), static_cast<size_t>(len + 6)) << "one whole frame";
    r.data.assign(raw.begin() + 8, raw.end());
    return r;
}

// The drives, their registers, the tool bus's other registers and time-outs,
// snapshots, model rebuild and power request of the command handlers,
// recorded in cmd_record(); the processor under test is handed it as its drive operations.
struct RecordingCmd final : DriveOps {
    static ServoBusResult drive(int op, int id, int value)
    {
        cmd_record().drive_calls.push_back({op, id, value});
        return op == 5 ? ServoBusResult::kOk : static_cast<ServoBusResult>(cmd_record().drive_ret);
    }
    ServoBusResult get_ables(int v[6]) override
    {
        std::memcpy(v, cmd_record().ables, sizeof(cmd_record().ables));
        return ServoBusResult::kOk;
    }
    ServoBusResult set_able(int id, int en) override { return drive(1, id, en); }
    ServoBusResult set_ables(int en) override { return drive(2, 0, en); }
    ServoBusResult set_brake(int id, int en) override { return drive(3, id, en); }
    ServoBusResult set_brakes(int en) override { return drive(4, 0, en); }
    ServoBusResult into_pos_mods() override { return drive(5, 0, 0); }
    void reload_model() override { ++cmd_record().reloads; }
    PowerResult power_request(int what) override
    {
        cmd_record().power.push_back(what);
        return PowerResult::kDone;
    }
    void get_joint_speeds(double v[7]) override { std::memcpy(v, cmd_record().speeds, sizeof(double) * 7); }

    static ServoBusResult reg(int op, int id, int r, int value)
    {
        cmd_record().reg_calls.push_back({op, id, r, value});
        return static_cast<ServoBusResult>(cmd_record().reg_ret);
    }
    static ServoBusResult reg_read(int op, int id, int r, int* value)
    {
        *value = cmd_record().reg_value;
        return reg(op, id, r, 0);
    }
    bool joint_bus_present() override { return true; }  // the recorder stands for one
    ServoBusResult servo_set_16b(int id, int r, int v) override { return reg(REG_SERVO_SET16, id, r, v); }
    ServoBusResult servo_get_16b(int id, int r, int* v) override { return reg_read(REG_SERVO_GET16, id, r, v); }
    ServoBusResult servo_set_32b(int id, int r, int v) override { return reg(REG_SERVO_SET32, id, r, v); }
    ServoBusResult servo_get_32b(int id, int r, int* v, bool err) override
    {
        return reg_read(err ? REG_SERVO_GET32_ERR : REG_SERVO_GET32, id, r, v);
    }
    ServoBusResult set_motion_zero(int id) override { return reg(REG_ZERO, id, 0, 0); }
    ServoBusResult set_motion_zeros() override { return reg(REG_ZEROS, 0, 0, 0); }
    ServoBusResult tool_get_16bs(int id, int r, int n, uint8_t* out) override
    {
        for (int i = 0; i < 2 * n; ++i)
            out[i] = static_cast<uint8_t>(i + 1);
        return reg(REG_TOOL_GET16S, id, r, n);
    }
    ServoBusResult tool_set_32b(int id, int r, int v) override { return reg(REG_TOOL_SET32, id, r, v); }
    ServoBusResult tool_get_32b(int id, int r, int* v) override { return reg_read(REG_TOOL_GET32, id, r, v); }
    void set_pass_timeout(bool agent, int us, int id) override { cmd_record().timeouts.push_back({agent ? 1 : 0, us, id}); }
    ServoBusResult tool_read_codes(int id, int* result, int* code) override
    {
        *result = 3;
        *code = 7;
        return reg(REG_TOOL_CODES, id, 0, 0);
    }
};

// The tool bus's 16-bit registers and pass-through, recorded as the other
// register operations are.
struct RecordingToolIo final : ToolIo {
    ServoBusResult set_servo_16b(int id, int r, int v) override { return RecordingCmd::reg(REG_TOOL_SET16, id, r, v); }
    ServoBusResult get_servo_16b(int id, int r, int* v) override
    {
        return RecordingCmd::reg_read(REG_TOOL_GET16, id, r, v);
    }
    static ServoBusResult pass(bool agent, const uint8_t* req, int n, uint8_t* answer, int cap, int* answer_len)
    {
        CmdRecord& c = cmd_record();
        c.pass_agent = agent ? 1 : 0;
        c.pass_req.assign(req, req + n);
        *answer_len = std::min(cap, static_cast<int>(c.pass_answer.size()));
        if (*answer_len > 0)  // an empty answer may come with no buffer at all
            std::memcpy(answer, c.pass_answer.data(), static_cast<size_t>(*answer_len));
        return static_cast<ServoBusResult>(c.reg_ret);
    }
    ServoBusResult set_servo_modbus(int, const uint8_t* req, int n, uint8_t* answer, int cap, int* answer_len) override
    {
        return pass(false, req, n, answer, cap, answer_len);
    }
    ServoBusResult set_agent_com_data(int, const uint8_t* req, int n, uint8_t* answer, int cap, int* answer_len) override
    {
        return pass(true, req, n, answer, cap, answer_len);
    }
};

// The joint bus's 16-bit register read as the configuration makes it, recorded.
struct RecordingServoBus final : ServoBus {
    ServoBusResult get_servo_16b(int id, int r, int* v) override
    {
        return RecordingCmd::reg_read(REG_SERVO_GET16, id, r, v);
    }
};

// The stop-and-resynchronise step, counted.
struct RecordingTable final : ComponentTable {
    ResetResult reset(bool) override
    {
        ++cmd_record().resets;
        return ResetResult::kOk;
    }
};

// The streaming generators' targets, recorded.
struct RecordingOnlineJoint final : OnlineJointStream {
    int set_target(const double lim[3], const double*, const rybus_t*) override
    {
        ++cmd_record().online_joint_calls;
        std::memcpy(cmd_record().online_joint_limits, lim, sizeof(double) * 3);
        return cmd_record().online_refuse ? -1 : 0;
    }
};
struct RecordingOnlineCart final : OnlineCartStream {
    int set_target(const double*, const OnlineCartLimits&, const rybus_t*, bool rel) override
    {
        ++cmd_record().online_cart_calls;
        cmd_record().online_cart_relative = rel;
        return cmd_record().online_refuse ? -1 : 0;
    }
};

// Immediate feedback, recorded.
struct RecordingFeedback final : TaskFeedback {
    int send_feedback(const rybus_t*, int type, int id, int code, int, const uint8_t*) override
    {
        cmd_record().feedback.push_back({static_cast<uint8_t>(type), id, static_cast<uint8_t>(code)});
        return 0;
    }
};

class CmdTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        cmd_record() = CmdRecord{};
        tool_bound_.emplace(&tool_);
        servo_bound_.emplace(&servo_);
        table_bound_.emplace(&table_);
        joint_bound_.emplace(&online_joint_);
        cart_bound_.emplace(&online_cart_);
        feedback_bound_.emplace(&feedback_);
        // Other test programs' handlers may hold some codes: start from the families alone.
        for (int code = 0; code < 256; ++code)
            rybus_unregister_handler(code);
        rybus_register_state_handlers();
        rybus_register_query_handlers();
        rybus_register_move_handlers();
        set_task_id_counter(1);
    }
    void TearDown() override
    {
        feedback_bound_.reset();
        cart_bound_.reset();
        joint_bound_.reset();
        table_bound_.reset();
        servo_bound_.reset();
        tool_bound_.reset();
        ModelTest::TearDown();
    }

    RecordingCmd cmd_;
    RecordingToolIo tool_;
    RecordingServoBus servo_;
    RecordingTable table_;
    RecordingOnlineJoint online_joint_;
    RecordingOnlineCart online_cart_;
    RecordingFeedback feedback_;
    std::optional<SeamBinding<ToolIo>> tool_bound_;
    std::optional<SeamBinding<ServoBus>> servo_bound_;
    std::optional<SeamBinding<ComponentTable>> table_bound_;
    std::optional<SeamBinding<OnlineJointStream>> joint_bound_;
    std::optional<SeamBinding<OnlineCartStream>> cart_bound_;
    std::optional<SeamBinding<TaskFeedback>> feedback_bound_;

    static int drive(int op, int id, int value)
    {
        cmd_record().drive_calls.push_back({op, id, value});
        return op == 5 ? 0 : cmd_record().drive_ret;
    }

    // Dispatches code with the data bytes; the reply as it arrived (none: got
    // false). Replies are sent before the dispatch returns, so wait_ms only
    // bounds the wait for a reply's end.
    Reply run(int code, const Bytes& data = Bytes{}, int wait_ms = 20)
    {
        rybus_t f = client.request(code, 1 + static_cast<int>(data.b.size()), 0x0102, 2);
        if (!data.b.empty())
            std::memcpy(f.frame.data, data.b.data(), data.b.size());
        task_clear(&last_task);
        last_ret = proc.dispatch(&f, &last_task);
        return parse_reply(client.read_all(wait_ms));
    }
    // The next queued task (false when none).
    bool pop(task_t* t) { return task_que.pop(t) == 0; }

    RybusRing cmd_que{5};
    TaskRing task_que{64, 2};
    Rybus_proc proc{&cmd_que, &task_que, cmd_};
    PairClient client;
    task_t last_task{};
    ReplyResult last_ret = ReplyResult::kDelivered;
};
