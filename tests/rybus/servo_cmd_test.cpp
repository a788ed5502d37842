// Servo and tool register commands through the dispatcher: the register
// operations reached, float values turned into register values, bus errors,
// the pass-through and its length limits, the queued tool output word.
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "cmd_fixture.h"
#include "motor/rservo_fun.h"
#include "rybus/drive_ops.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"

namespace {

constexpr uint8_t kFailed = 0x08;  // state byte: the command failed
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

class ServoCmdTest : public CmdTest {
protected:
    // The base set-up runs first, then the servo handlers are registered. Simulation is off
    // because the pass-through gives no reply in it, and the error and warning are cleared since
    // the tests check them for exact values.
    void SetUp() override
    {
        CmdTest::SetUp();
        rybus_register_servo_handlers();
        set_simulation(0);
        set_err(0);
        set_war(0);
    }
    void TearDown() override
    {
        set_err(0);
        set_war(0);
        CmdTest::TearDown();
    }
    // id, register (big-endian), then the rest.
    static Bytes reg(int id, int r) { return Bytes{}.u8(id).u8(r >> 8).u8(r & 0xFF); }
    // Joins the four value bytes high byte first, so FF FF FF FE gives -2. It does not check the
    // size: the reply must hold at least four bytes.
    static int32_t be32(const Reply& r) { return static_cast<int32_t>((r.data[0] << 24) | (r.data[1] << 16) | (r.data[2] << 8) | r.data[3]); }
};

// Fractions are cut towards zero, so -3.7 becomes -3. Code 101 saturates to -32768..65535, which
// covers signed and unsigned 16-bit registers alike; code 103 saturates to the int32 range.
TEST_F(ServoCmdTest, DriveWritesTruncateSaturateAndRefuseWhatIsNoNumber)
{
    const struct {
        int code;
        double value;
        bool taken;
        int written;
    } cases[] = {
        {101, 12.9, true, 12},
        {101, -3.7, true, -3},
        {101, 1e10, true, 65535},
        {101, -1e10, true, -32768},
        {103, 1e12, true, INT32_MAX},
        {103, -1e12, true, INT32_MIN},
        {103, 70000.5, true, 70000},
        {101, kNan, false, 0},
        {103, kInf, false, 0},
    };
    for (const auto& c : cases) {
        // Emptied for each case so that the comparison below proves exactly one bus operation, and
        // a refusal proves none.
        cmd_record().reg_calls.clear();
        set_war(0);
        Reply r = run(c.code, reg(2, 0x0100).f32(c.value));
        ASSERT_TRUE(r.got);
        if (c.taken) {
            EXPECT_EQ(r.state & kFailed, 0);
            const int op = c.code == 101 ? REG_SERVO_SET16 : REG_SERVO_SET32;
            EXPECT_EQ(cmd_record().reg_calls, (std::vector<std::vector<int>>{{op, 2, 0x0100, c.written}})) << c.value;
        } else {
            EXPECT_EQ(r.state & kFailed, kFailed);
            EXPECT_EQ(get_war(), WAR_BAD_PARAM);
            EXPECT_TRUE(cmd_record().reg_calls.empty());
        }
    }
}

// With the drives' own functions and no joint bus, a register access of
// either width reaches no drive: writes and reads alike answer the failure
// bit (a read with value 0), and no drive error is raised for a bus that does
// not exist.
TEST_F(ServoCmdTest, WithoutAJointBusDriveRegisterAccessFailsWithoutADriveError)
{
    // The premise of this test: with a bus present, the real drive functions used below could
    // reach hardware.
    ASSERT_EQ(RservoFun::motor_bus(), nullptr);
    DriveOps real;
    // A second processor on the fixture's queues, calling the real drive functions in place of the
    // recorder.
    Rybus_proc plain{&cmd_que, &task_que, real};
    // Builds the frame by hand and dispatches it on the second processor, because run() goes to
    // the fixture's own. The length counts the function byte plus the data, and the data must fit
    // the frame's array.
    auto send = [&](int code, const Bytes& data) {
        rybus_t f = client.request(code, 1 + static_cast<int>(data.b.size()), 0x0102, 2);
        std::memcpy(f.frame.data, data.b.data(), data.b.size());
        task_t t{};
        task_clear(&t);
        (void)plain.dispatch(&f, &t);
        return parse_reply(client.read_all(20));
    };
    const std::pair<int, Bytes> requests[] = {
        {101, reg(2, 0x0100).f32(7.0)}, {103, reg(2, 0x0100).f32(7.0)},
        {102, reg(2, 0x0100)}, {104, reg(2, 0x0100)}, {107, reg(2, 0x0100)},
    };
    for (const auto& [code, data] : requests) {
        SCOPED_TRACE(code);
        // Cleared before each request, so an error found afterwards belongs to that request.
        set_err(0);
        const Reply r = send(code, data);
        ASSERT_TRUE(r.got);
        EXPECT_EQ(r.state & kFailed, kFailed);
        EXPECT_EQ(get_err(), 0);
        // Codes 101 and 103 are writes, so the four-byte value is checked for the reads alone.
        if (code != 101 && code != 103) {
            ASSERT_EQ(r.data.size(), 4u);
            EXPECT_EQ(be32(r), 0);
        }
    }
    EXPECT_TRUE(cmd_record().reg_calls.empty()) << "the recorder is not the one this processor calls";
}

TEST_F(ServoCmdTest, DriveReadsStopTheMotionAndABusErrorRaisesTenPlusId)
{
    // Starts from a moving arm so that the stop is visible: the read must change the run state and
    // reset the motion once.
    set_runing(RUN_MOVING);
    cmd_record().reg_value = -2;
    Reply r = run(102, reg(3, 0x0040));
    EXPECT_EQ(get_runing(), RUN_STOP_CHANGE);
    EXPECT_EQ(cmd_record().resets, 1);
    EXPECT_EQ(r.state & kFailed, 0);
    EXPECT_EQ(be32(r), -2);

    cmd_record().reg_value = 0x12345678;
    r = run(107, reg(4, 0x0010));
    EXPECT_EQ(be32(r), 0x12345678);
    // The record holds operation, id, register and value, with 0 as the value of a read. Code 107
    // must use a different operation from code 104, though both read 32 bits.
    EXPECT_EQ(cmd_record().reg_calls.back(), (std::vector<int>{REG_SERVO_GET32_ERR, 4, 0x0010, 0}));
    run(104, reg(4, 0x0010));
    EXPECT_EQ(cmd_record().reg_calls.back()[0], REG_SERVO_GET32);

    // A non-zero return stands for a failed transaction. For id 5 the error becomes 10 + 5 = 15.
    cmd_record().reg_ret = 1;
    cmd_record().reg_value = 5;
    r = run(104, reg(5, 0x0702));
    EXPECT_EQ(r.state & kFailed, kFailed);
    EXPECT_EQ(get_err(), 15);
    EXPECT_EQ(be32(r), 5) << "the value the bus function left";
}

// Only ids a device on the bus can have reach it: a failed transaction raises
// a code made from the id, and any other id would make one that names no
// fault or wraps past the error byte (id 246 would read as "no error").
TEST_F(ServoCmdTest, IdsNoDeviceCanHaveAreRefusedWithoutTouchingTheBus)
{
    // The force/torque sensor's id, when one is configured (0 here: none).
    const int ft = Rconfig::get_ft_sen_id();
    struct Case {
        int code;
        Bytes req;
    };
    // The drive register requests, complete apart from the id under test, so a refusal comes from
    // the id and not from a missing value.
    auto joint = [&](int id) {
        return std::vector<Case>{{101, reg(id, 0x0100).f32(1)}, {103, reg(id, 0x0100).f32(1)}, {102, reg(id, 0x0100)},
                                 {104, reg(id, 0x0100)}, {107, reg(id, 0x0100)}};
    };
    // The same for the tool side, including the pass-through codes 124 and 241, whose first byte
    // is the id.
    auto tool = [&](int id) {
        return std::vector<Case>{{127, reg(id, 0x0200).f32(1)}, {128, reg(id, 0x0200)}, {130, reg(id, 0x0200)},
                                 {129, reg(id, 0x0200).u8(1).u8(0).u8(0).u8(0)}, {126, reg(id, 0x0200).u8(1)},
                                 {124, Bytes{}.u8(id).u8(1).u8(3)}, {241, Bytes{}.u8(id).u8(1).u8(3)}};
    };
    // Refused: warning 12, the failure bit, no error, no bus transaction, no motion stopped.
    std::vector<std::pair<int, std::vector<Case>>> refused;
    // The sensor's id is accepted on the joint side, so 9 replaces 8 when the sensor has 8. Id 250
    // would give error 260, which a byte holds as 4.
    for (int id : {0, ft == 8 ? 9 : 8, 246, 250, 255})
        refused.emplace_back(id, joint(id));
    // Ids 1 and 7 are valid for joints but not here; 7 and 12 lie just outside the accepted range
    // 8 to 11.
    for (int id : {0, 1, 7, 12, 246, 255})
        refused.emplace_back(id, tool(id));
    for (const auto& [id, cases] : refused)
        for (const Case& c : cases) {
            set_war(0);
            const int state = get_runing();
            cmd_record().reg_calls.clear();
            // Agents are 0 and 1, so -1 marks that no pass-through took place.
            cmd_record().pass_agent = -1;
            // The counter runs on over the whole test, so it is compared with its value just
            // before the request.
            const int resets = cmd_record().resets;
            cmd_record().reg_ret = 1;  // a transaction, had there been one, fails
            Reply r = run(c.code, c.req);
            ASSERT_TRUE(r.got) << c.code << " id " << id;
            EXPECT_EQ(r.state & kFailed, kFailed) << c.code << " id " << id;
            EXPECT_EQ(get_war(), WAR_BAD_PARAM) << c.code << " id " << id;
            EXPECT_EQ(get_err(), 0) << c.code << " id " << id;
            EXPECT_TRUE(cmd_record().reg_calls.empty()) << c.code << " id " << id;
            EXPECT_EQ(cmd_record().pass_agent, -1) << c.code << " id " << id;
            EXPECT_EQ(cmd_record().resets, resets) << c.code << " id " << id;
            EXPECT_EQ(get_runing(), state) << c.code << " id " << id;
            if (c.code == 102 || c.code == 104 || c.code == 107 || c.code == 128 || c.code == 130) {
                EXPECT_EQ(r.data.size(), 4u) << "a read keeps its value field: " << c.code;
            }
        }
    // Every id a device on the bus can have still reaches it.
    cmd_record().reg_ret = 0;
    std::vector<std::pair<int, std::vector<Case>>> taken;
    // A sensor id of 0 means none is configured and is skipped, as 0 is one of the refused ids.
    for (int id : {1, 7, ft})
        if (id > 0)
            taken.emplace_back(id, joint(id));
    for (int id : {8, 9, 10, 11})
        taken.emplace_back(id, tool(id));
    for (const auto& [id, cases] : taken)
        for (const Case& c : cases) {
            set_war(0);
            cmd_record().reg_calls.clear();
            cmd_record().pass_agent = -1;
            run(c.code, c.req);
            EXPECT_EQ(get_war(), 0) << c.code << " id " << id;
            // Register commands leave an entry in reg_calls while the pass-through changes
            // pass_agent, so either one proves that the bus was reached.
            const bool reached = !cmd_record().reg_calls.empty() || cmd_record().pass_agent != -1;
            EXPECT_TRUE(reached) << c.code << " id " << id;
            if (!cmd_record().reg_calls.empty()) {
                EXPECT_EQ(cmd_record().reg_calls.back()[1], id) << c.code;
            }
        }
    task_t t;
    // Empties the queue, so no task left by these commands stays behind; the work is done by the
    // pop in the condition.
    while (pop(&t)) {
    }
}

// A joint number zeroes that joint, while 9 selects the operation for all of them, recorded
// without an id. Either way the run state ends as stopped.
TEST_F(ServoCmdTest, MotorZeroOneJointOrAll)
{
    run(105, Bytes{}.u8(3));
    run(105, Bytes{}.u8(9));
    EXPECT_EQ(cmd_record().reg_calls, (std::vector<std::vector<int>>{{REG_ZERO, 3, 0, 0}, {REG_ZEROS, 0, 0, 0}}));
    EXPECT_EQ(get_runing(), RUN_STOPPED);
}

TEST_F(ServoCmdTest, PassThroughCarriesTheRequestAndTheAnswerWithinItsLengthLimits)
{
    // The answer the recorder will give. The id byte is taken off the request before it is sent
    // and put in front of this answer in the reply.
    cmd_record().pass_answer = {0x01, 0x03, 0x02, 0xAB, 0xCD};
    Reply r = run(124, Bytes{}.u8(9).u8(1).u8(3).u8(0).u8(0).u8(0).u8(1));
    ASSERT_TRUE(r.got);
    EXPECT_EQ(cmd_record().pass_agent, 0);
    EXPECT_EQ(cmd_record().pass_req, (std::vector<uint8_t>{1, 3, 0, 0, 0, 1}));
    EXPECT_EQ(r.data, (std::vector<uint8_t>{9, 0x01, 0x03, 0x02, 0xAB, 0xCD}));

    run(241, Bytes{}.u8(11).u8(0x55));
    // The code picks the agent: 124 goes to agent 0, 241 to agent 1.
    EXPECT_EQ(cmd_record().pass_agent, 1);

    // Only the id byte, or more than one bus frame carries: refused, nothing sent.
    Bytes longest = Bytes{}.u8(9);
    // Adds 250 bytes behind the id, the largest payload accepted; too_long has one more.
    for (int i = 1; i < 251; ++i)
        longest.u8(i);
    Bytes too_long = longest;
    too_long.u8(0);
    for (const Bytes& b : {Bytes{}.u8(9), too_long}) {
        cmd_record().pass_agent = -1;
        set_war(0);
        r = run(124, b);
        EXPECT_EQ(r.state & kFailed, kFailed);
        EXPECT_EQ(get_war(), WAR_BAD_PARAM);
        EXPECT_EQ(cmd_record().pass_agent, -1);
    }
    r = run(124, longest);
    EXPECT_EQ(r.state & kFailed, 0);
    // The id is not part of what is sent, so 251 data bytes leave 250 for the bus.
    EXPECT_EQ(cmd_record().pass_req.size(), 250u);

    set_simulation(1);
    r = run(124, Bytes{}.u8(9).u8(1));
    EXPECT_FALSE(r.got) << "nothing behind the boards in simulation";
}

// Code 126 reads a number of registers and returns two bytes for each, so a count of 3 gives six
// bytes. Counts 0 and 125 are refused.
TEST_F(ServoCmdTest, ToolRegisterReadsByCount)
{
    Reply r = run(126, reg(9, 0x0A14).u8(3));
    EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    for (int n : {0, 125}) {
        set_war(0);
        r = run(126, reg(9, 0x0A14).u8(n));
        EXPECT_EQ(r.state & kFailed, kFailed) << n;
        EXPECT_EQ(get_war(), WAR_BAD_PARAM);
    }
    // Just the valid read was recorded; the two refused counts never got to the bus.
    EXPECT_EQ(cmd_record().reg_calls.size(), 1u);

    cmd_record().reg_value = 0x0A0B0C0D;
    r = run(130, reg(8, 0x0102));
    EXPECT_EQ(be32(r), 0x0A0B0C0D);
    EXPECT_EQ(cmd_record().reg_calls.back(), (std::vector<int>{REG_TOOL_GET32, 8, 0x0102, 0}));
    cmd_record().reg_value = 0x1234;
    r = run(128, reg(9, 0x0A16));
    // A 16-bit read still fills the four-byte value field, here as 00 00 12 34.
    EXPECT_EQ(be32(r), 0x1234);
    EXPECT_EQ(cmd_record().reg_calls.back(), (std::vector<int>{REG_TOOL_GET16, 9, 0x0A16, 0}));
    r = run(125);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{3, 7}));
}

// Writing register 0x0A15 of id 9 becomes a queued task unless an extra byte 0 follows the value.
// Without that byte, or with 1, it is queued and the bus stays untouched.
TEST_F(ServoCmdTest, ToolOutputWordQueuedUnlessAskedAtOnce)
{
    Reply r = run(127, reg(9, 0x0A15).f32(0x0101));
    EXPECT_EQ(r.state & kFailed, 0);
    task_t t;
    ASSERT_TRUE(pop(&t));
    EXPECT_EQ(t.cm, 101);
    EXPECT_EQ(t.io_kind, 1);
    EXPECT_EQ(t.tmp_a, 0x0101);
    EXPECT_TRUE(cmd_record().reg_calls.empty());

    run(127, reg(9, 0x0A15).f32(0x0100).u8(0));
    // An empty queue together with the recorded write shows that the word went out at once and was
    // not queued as well.
    EXPECT_FALSE(pop(&t));
    EXPECT_EQ(cmd_record().reg_calls, (std::vector<std::vector<int>>{{REG_TOOL_SET16, 9, 0x0A15, 0x0100}}));

    run(127, reg(9, 0x0A15).f32(0x0100).u8(1));
    EXPECT_TRUE(pop(&t));

    // This other register is written directly even without the extra byte, so the bus failure
    // shows in the reply to the command. The value -1.5 is cut to -1.
    cmd_record().reg_ret = 2;
    r = run(127, reg(10, 0x0200).f32(-1.5));
    EXPECT_EQ(r.state & kFailed, kFailed);
    EXPECT_EQ(cmd_record().reg_calls.back(), (std::vector<int>{REG_TOOL_SET16, 10, 0x0200, -1}));

    // Code 129 takes its value low byte first: 78 56 34 12 is written as 0x12345678.
    r = run(129, reg(10, 0x0200).u8(0x78).u8(0x56).u8(0x34).u8(0x12));
    EXPECT_EQ(cmd_record().reg_calls.back(), (std::vector<int>{REG_TOOL_SET32, 10, 0x0200, 0x12345678}));
}

// The first byte is the agent, the next two the time in milliseconds, high byte first. Bytes 1 and
// 0 make 256 ms, passed on as 256000 microseconds.
TEST_F(ServoCmdTest, PassThroughTimeoutsInMilliseconds)
{
    run(123, Bytes{}.u8(0).u8(50));
    run(240, Bytes{}.u8(1).u8(0));
    EXPECT_EQ(cmd_record().timeouts, (std::vector<std::vector<int>>{{0, 50000, 9}, {1, 256000, 9}}));
    Reply r = run(123, Bytes{}.u8(5));
    EXPECT_EQ(r.state & kFailed, kFailed);
    // Still two entries: the request that is too short fails without setting a time-out.
    EXPECT_EQ(cmd_record().timeouts.size(), 2u);
}

}  // namespace
