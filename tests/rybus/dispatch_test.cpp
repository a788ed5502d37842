// Dispatcher: frame check, handler table, reply state byte and builders,
// task push with its cyclic id.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <optional>

#include "interface/intf_reply.h"
#include "interface/tcp_client.h"
#include "runtime/ring_que.h"
#include "ry_state/ry_state.h"
#include "rybus/rybus_fun.h"
#include "rybus/drive_ops.h"
#include "rybus/rybus_proc.h"
#include "support/state_scope.h"
#include "support/pair_client.h"
#include "records/task_t.h"

namespace {

task_t g_seen_task;  // what the last test handler was handed
bool g_busy_in_handler = false;  // the command processor's busy flag while it ran

// Stores the record and the busy flag before it replies, so a test can inspect both after dispatch
// has returned. The 1 given to reply_state means success: the state byte sent back lacks bit 0x08.
ReplyResult handler_state_ok(Rybus_proc& p, rybus_t* f, task_t* t)
{
    g_seen_task = *t;
    g_busy_in_handler = is_busy(0);
    return p.reply_state(f, 1);
}

// Plays the part of a queued command. The kind must be set before push_task, because a record
// whose cm is 0 is not queued and gets no id. The trailing byte is also read before the push, so
// the record already holds it when it enters the queue.
ReplyResult handler_queue_move(Rybus_proc& p, rybus_t* f, task_t* t)
{
    t->cm = 6;
    // The frame length counts the function code, so data[36] belongs to the request only from
    // length 38 on: 38 - 1 = 37 data bytes, indices 0 to 36. At length 37 the last data byte is
    // data[35].
    int has_check = get_only_check(f, t, 36);
    (void)p.push_task(f, t, false);
    // Passing -1 leaves the check byte out of the reply. A request that carried the byte gets one
    // back, even if its value was 0.
    return p.reply_cmdnum(f, has_check == 1 ? t->only_check : -1);
}

// Moves the reply to a port that intf_reply does not deliver to, so the failure comes from routing
// and not from the command itself.
ReplyResult handler_bad_route(Rybus_proc& p, rybus_t* f, task_t*)
{
    f->port = 2;
    return p.reply_state(f, 1);
}

// Runs a real Rybus_proc on small queues and reads its replies through the client. The processor
// takes the addresses of both queues, so they are declared before it: members are built in that
// order and destroyed in reverse.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        state_.emplace();
        // The handler table outlives a test, and registering a code that is already served returns
        // kTaken. Each code is therefore freed before its test handler goes in.
        rybus_unregister_handler(13);
        rybus_unregister_handler(21);
        rybus_unregister_handler(12);
        ASSERT_EQ(rybus_register_handler(13, handler_state_ok), RegisterResult::kRegistered);
        ASSERT_EQ(rybus_register_handler(21, handler_queue_move), RegisterResult::kRegistered);
        ASSERT_EQ(rybus_register_handler(12, handler_bad_route), RegisterResult::kRegistered);
        // The counter is shared by the whole process. Starting at 1 gives the first queued task
        // the id 1, whatever ran before.
        set_task_id_counter(1);
    }
    RybusRing cmd_que{5};
    TaskRing task_que{4, 2};
    DriveOps drives;  // the drives' own functions
    Rybus_proc proc{&cmd_que, &task_que, drives};
    PairClient client;
    std::optional<RobotStateScope> state_;  // the process's robot state, idle
};

}  // namespace

// Separates the two refusals. Warning 12 comes from the length check, for a wrong length or an
// unknown code; warning 13 comes after it, when the code has no handler. Neither sends a reply, so
// the warning and the log line are the only traces.
TEST_F(DispatchTest, RefusedFramesRaiseWarningsAndGetNoReply)
{
    struct Case {
        int code;
        int len;
        int warning;
    };
    const Case cases[] = {
        {21, 40, 12},   // known code, wrong length
        {9, 1, 12},     // unknown code
        {20, 1, 12},    {255, 1, 12}, {0, 1, 12},
        {3, 1, 13},     // accepted by the length check, never served
        {54, 29, 13},
        {1, 1, 13},     // known, but no handler (taken out below)
    };
    rybus_unregister_handler(1);
    for (const Case& c : cases) {
        set_war(0);
        task_t task;
        // A non-zero pattern makes even a clearing of the record visible in the comparison below.
        std::memset(&task, 0x5A, sizeof(task));
        task_t before = task;
        rybus_t f = client.request(c.code, c.len);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(proc.dispatch(&f, &task), ReplyResult::kNotDelivered) << c.code;
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(get_war(), c.warning) << c.code;
        // One line says what was refused and why.
        EXPECT_NE(log.find("refused: code " + std::to_string(c.code) + ", transaction "), std::string::npos) << log;
        EXPECT_NE(log.find("(warning " + std::to_string(c.warning) + ", no reply)"), std::string::npos) << log;
        EXPECT_TRUE(client.read_all(10).empty()) << c.code;
        if (c.warning == 12) {  // refused before the task record is touched
            EXPECT_EQ(std::memcmp(&task, &before, sizeof(task)), 0) << c.code;
        }
    }
}

// The state byte is a sum of bits: 0x10 for the run states 4, 5 and 6 used here, 0x20 for a
// warning, 0x40 for an error. The last case has all three, 0x10 + 0x20 + 0x40 = 0x70.
TEST_F(DispatchTest, ReplyKeepsIdsAndCarriesStateByte)
{
    struct Case {
        int runing, err, war;
        uint8_t state;
    };
    const Case cases[] = {
        {0, 0, 0, 0x00}, {3, 0, 0, 0x00}, {4, 0, 0, 0x10}, {5, 0, 0, 0x10},
        {1, 22, 0, 0x40}, {1, 0, 11, 0x20}, {6, 1, 12, 0x70},
    };
    for (const Case& c : cases) {
        RobotStateScope::runing(c.runing);
        RobotStateScope::error(c.err);
        set_war(c.war);
        rybus_t f = client.request(13, 1, 0x1234, 2);
        task_t task;
        ASSERT_EQ(proc.dispatch(&f, &task), ReplyResult::kDelivered);
        // Both ids of the request return unchanged, high byte first. The length becomes 2, for the
        // function code and the state byte.
        const std::vector<uint8_t> want = {0x12, 0x34, 0x00, 0x02, 0x00, 0x02, 0x0D, c.state};
        EXPECT_EQ(client.read_all(), want);
    }
    // The argument is the command's result: 0 sets the failure bit 0x08, 1 leaves it clear.
    EXPECT_EQ(reply_state_flags(0) & 0x08, 0x08);
    EXPECT_EQ(reply_state_flags(1) & 0x08, 0);
}

TEST_F(DispatchTest, TaskRecordIsClearedWithCollisionFlag)
{
    for (int flag : {0, 1}) {
        set_fun_flag(RYFUN_COLLIS, flag);
        task_t task;
        // The record starts full of 0x77, so the zeros seen by the handler must have been written
        // by dispatch.
        std::memset(&task, 0x77, sizeof(task));
        rybus_t f = client.request(13, 1);
        ASSERT_EQ(proc.dispatch(&f, &task), ReplyResult::kDelivered);
        EXPECT_EQ(g_seen_task.flag, static_cast<uint32_t>(flag));
        EXPECT_EQ(g_seen_task.cm, 0);
        EXPECT_EQ(g_seen_task.task_id, 0);
        EXPECT_EQ(g_seen_task.cmd.client, nullptr);
        // Drains the reply, so the next round does not find old bytes on the socket.
        client.read_all(10);
    }
}

TEST_F(DispatchTest, QueuedMoveGetsIdCommandCopyAndQueueCount)
{
    rybus_t f = client.request(21, 37);
    task_t task;
    ASSERT_EQ(proc.dispatch(&f, &task), ReplyResult::kDelivered);
    // S + Q: state byte, u16 count (1 task queued), no check byte.
    EXPECT_EQ(client.read_all(), (std::vector<uint8_t>{0, 7, 0, 3, 0, 4, 21, 0x10, 0, 1}));
    task_t queued;
    ASSERT_EQ(task_que.pop(&queued), 0);
    EXPECT_EQ(queued.cm, 6);
    EXPECT_EQ(queued.task_id, 1);
    EXPECT_EQ(queued.cmd.frame.function, 21);
    // The handler pushes first and then builds its reply from the same frame pointer. The task
    // must own a copy, or length 37 could turn into the reply's 4.
    EXPECT_EQ(queued.cmd.frame.len, 37);  // the request, not the reply
    EXPECT_EQ(queued.cmd.client, &client.slot);
    // The generation identifies the connection the command came from; a reply whose generation no
    // longer matches is not sent.
    EXPECT_EQ(queued.cmd.client_gen, client.slot.generation);
}

// A check byte of 1 or 3 asks for the stored result; 0, 4 and 255 are answered with 0. The reply
// length grows with the tail, from 4 to 5.
TEST_F(DispatchTest, CheckByteFollowsTheRequest)
{
    struct Case {
        int len;        // 37 no check byte, 38 with one
        uint8_t check;  // the byte sent
        int result;     // the step process's check result
        std::vector<uint8_t> tail;  // reply bytes after the count
    };
    const Case cases[] = {
        {37, 0, 9, {}}, {38, 0, 9, {0}}, {38, 4, 9, {0}}, {38, 255, 9, {0}}, {38, 1, 9, {9}}, {38, 3, 255, {255}},
    };
    for (const Case& c : cases) {
        // Each reply reports the queue count, so an empty queue is needed for the expected 1.
        task_que.flush();
        set_check_result(c.result);
        rybus_t f = client.request(21, c.len);
        // Written for length 37 too, where it lies past the end of the request and must have no
        // effect.
        f.frame.data[36] = c.check;
        task_t task;
        ASSERT_EQ(proc.dispatch(&f, &task), ReplyResult::kDelivered);
        std::vector<uint8_t> want = {0, 7, 0, 3, 0, static_cast<uint8_t>(4 + c.tail.size()), 21, 0x10, 0, 1};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(client.read_all(), want) << "len " << c.len << " check " << int(c.check);
    }
}

TEST_F(DispatchTest, TaskIdsWrapAndFullQueueWarns)
{
    set_task_id_counter(59998);
    // After 59999 the counter returns to 1, so 0 is not given out as an id.
    const int32_t want_ids[] = {59998, 59999, 1, 2};
    for (int32_t id : want_ids) {
        task_t t{};
        t.cm = 6;
        rybus_t f = client.request(21, 37);
        ASSERT_EQ(proc.push_task(&f, &t, false), PushResult::kQueued);
        EXPECT_EQ(t.task_id, id);
    }
    // The queue holds 4: the fifth push is refused with warning 11.
    task_t t{};
    t.cm = 6;
    rybus_t f = client.request(21, 37);
    EXPECT_EQ(proc.push_task(&f, &t, false), PushResult::kNotQueued);
    EXPECT_EQ(get_war(), 11);

    // A record without a kind is never queued and takes no id.
    task_que.flush();
    set_task_id_counter(5);
    task_t none{};
    // kQueued here only means that nothing was refused. The queue size and the untouched counter
    // show that the record was left out.
    EXPECT_EQ(proc.push_task(&f, &none, false), PushResult::kQueued);
    EXPECT_EQ(task_que.size(), 0);
    EXPECT_EQ(peek_task_id_counter(), 5);

    // During a collision rebound a push is discarded silently.
    task_que.flush();
    set_war(0);
    set_collision_reb(1);
    // The record still has kind 6, so only the rebound flag can keep it out of the queue.
    EXPECT_EQ(proc.push_task(&f, &t, false), PushResult::kQueued);
    EXPECT_EQ(task_que.size(), 0);
    EXPECT_EQ(get_war(), 0);
}

TEST_F(DispatchTest, UndeliverableRouteRaisesError27)
{
    rybus_t f = client.request(12, 2);
    task_t task;
    EXPECT_EQ(proc.dispatch(&f, &task), ReplyResult::kNotDelivered);
    EXPECT_EQ(get_err(), 27);
    // A vanished connection is not a routing error.
    RobotStateScope::error(0);
    rybus_t g = client.request(13, 1);
    // A changed generation stands for a client that has gone. The reply is dropped but counts as
    // delivered, so no error is raised.
    g.client_gen += 1;
    EXPECT_EQ(proc.dispatch(&g, &task), ReplyResult::kDelivered);
    EXPECT_EQ(get_err(), 0);
    EXPECT_TRUE(client.read_all(10).empty());
}

// Building a reply alters the frame it is given, so execute must work on its own copy to leave the
// caller's record byte for byte the same.
TEST_F(DispatchTest, ExecuteWorksOnACopyAndMarksBusy)
{
    rybus_t f = client.request(13, 1);
    rybus_t before = f;
    // The flag is global and may still be true from an earlier test.
    g_busy_in_handler = false;
    proc.execute(&f);
    EXPECT_EQ(std::memcmp(&f, &before, sizeof(f)), 0);
    EXPECT_TRUE(g_busy_in_handler);  // busy while the handler runs, idle again after
    EXPECT_FALSE(is_busy(0));
    EXPECT_EQ(client.read_all().size(), 8u);

    EXPECT_FALSE(proc.execute_next());
    ASSERT_EQ(cmd_que.push(&f), 0);
    EXPECT_TRUE(proc.execute_next());
    EXPECT_EQ(client.read_all().size(), 8u);
}

TEST(HandlerTable, RegistrationRules)
{
    auto h = [](Rybus_proc&, rybus_t*, task_t*) { return ReplyResult::kDelivered; };
    // Code 40 has a handler of its own family once the families are registered.
    const RybusHandler served = rybus_handler(40);
    rybus_unregister_handler(40);
    // Codes 3 and 54 pass the length check but may not have a handler; 9, 0 and 255 are unknown
    // codes.
    EXPECT_EQ(rybus_register_handler(3, h), RegisterResult::kRefused);
    EXPECT_EQ(rybus_register_handler(54, h), RegisterResult::kRefused);
    EXPECT_EQ(rybus_register_handler(9, h), RegisterResult::kRefused);
    EXPECT_EQ(rybus_register_handler(0, h), RegisterResult::kRefused);
    EXPECT_EQ(rybus_register_handler(255, h), RegisterResult::kRefused);
    EXPECT_EQ(rybus_register_handler(40, nullptr), RegisterResult::kRefused);
    EXPECT_EQ(rybus_register_handler(40, h), RegisterResult::kRegistered);
    // A taken code is refused even for the same function, so replacing a handler needs an
    // unregister first.
    EXPECT_EQ(rybus_register_handler(40, h), RegisterResult::kTaken);
    rybus_unregister_handler(40);
    EXPECT_EQ(rybus_handler(40), nullptr);
    if (served != nullptr) {
        EXPECT_EQ(rybus_register_handler(40, served), RegisterResult::kRegistered);
    }
}

TEST(GetOnlyCheck, ReadsTheTrailingByteOnlyWhenPresent)
{
    rybus_t f = rybus_make();
    f.frame.len = 38;
    f.frame.data[36] = 3;
    task_t t{};
    EXPECT_EQ(get_only_check(&f, &t, 36), 1);
    EXPECT_EQ(t.only_check, 3);
    f.frame.len = 37;
    // data[36] still holds 3 here. The length alone decides, and the old only_check is reset to 0.
    EXPECT_EQ(get_only_check(&f, &t, 36), 0);
    EXPECT_EQ(t.only_check, 0);
}

TEST(IntfReply, RoutesByPort)
{
    rybus_t f = rybus_make(INTF_NONE);
    f.frame.len = 1;
    EXPECT_EQ(intf_reply(&f), ReplyResult::kDelivered);
    f.port = INTF_SOCKET;  // no client: nothing to send, not an error
    EXPECT_EQ(intf_reply(&f), ReplyResult::kDelivered);
    for (int bad : {0, 2, 5, -1}) {
        f.port = bad;
        EXPECT_EQ(intf_reply(&f), ReplyResult::kNotDelivered) << bad;
    }
}

// Runs without the fixture's state scope, to show that the dispatcher, get_war and the reply flags
// all use the same process-wide state.
TEST(RobotState, RefusalsLandInTheProcessRobotState)
{
    set_war(0);
    set_err(0);
    RybusRing cmd_que{5};
    TaskRing task_que{4};
    DriveOps drives;  // the drives' own functions
    Rybus_proc proc{&cmd_que, &task_que, drives};
    rybus_t f = rybus_make();
    f.frame.function = 9;
    f.frame.len = 1;
    task_t task;
    EXPECT_EQ(proc.dispatch(&f, &task), ReplyResult::kNotDelivered);
    EXPECT_EQ(get_war(), 12);
    EXPECT_EQ(reply_state_flags(1) & 0x20, 0x20);
    set_war(0);
}
