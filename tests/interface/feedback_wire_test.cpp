// A feedback frame of the task process on the wire of a command connection,
// through the command servers' reply route.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "interface/intf_reply.h"
#include "interface/reply_routes.h"
#include "motor/motor_proc.h"
#include "support/proc_helpers.h"
#include "support/seam_stubs.h"
#include "task/chain_fixture.h"

namespace {

using chain::Chain;

// A feedback frame on the wire of a real connection, and none after the
// connection's slot was reused by another client.
TEST(TaskFeedback, FinishFrameOnTheWireOfTheCommandsConnection) {
    const double start[7] = {};
    Chain c(start);
    struct ReplyRoute final : FeedbackRoute {
        bool live(const rybus_t* f) override { return rybus_route_live(f); }
        ReplyResult send(const rybus_t* f) override { return intf_reply(f); }
    } route;
    SeamBinding<FeedbackRoute> bound(&route);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    static TcpClient client;
    client.open(sv[0], TCP_CMD_UDS, 0);
    client.feedback_type = 2;
    rybus_t cmd = Chain::command(21, 2, 0xABCD, 0x0002);
    cmd.client = &client;
    cmd.client_gen = client.generation;
    cmd.sockfd = sv[0];

    EXPECT_EQ(c.task().send_feedback(cmd, FB_STARTED, 0x0102, 0), FeedbackResult::kMasked);
    ASSERT_EQ(c.task().send_feedback(cmd, FB_FINISHED, 0x0102, 3), FeedbackResult::kQueued);
    uint8_t buf[64];
    const ssize_t n = recv(sv[1], buf, sizeof buf, 0);
    ASSERT_EQ(n, 7 + 14);
    const uint8_t head[13] = {0xAB, 0xCD, 0x00, 0x02, 0x00, 0x0F, 0xFF, 0x00, 2, 21, 0x01, 0x02, 3};
    EXPECT_EQ(0, std::memcmp(buf, head, sizeof head));

    // The slot now serves another connection: the old command's frame is dropped.
    ASSERT_EQ(c.task().send_feedback(cmd, FB_FINISHED, 0x0103, 0), FeedbackResult::kQueued);
    client.open(sv[0], TCP_CMD_UDS, 0);
    sleep_us(30000);
    ASSERT_EQ(c.task().send_feedback(cmd, FB_FINISHED, 0x0104, 0), FeedbackResult::kNoConnection);
    // Only possibly the 0x0103 frame if it left before the reuse; never 0x0104.
    uint8_t more[64];
    const ssize_t m = recv(sv[1], more, sizeof more, MSG_DONTWAIT);
    if (m > 0) {
        EXPECT_EQ(more[11], 0x03);
    }
    client.reset();
    close(sv[1]);
}

// ---------------------------------------------------------------- a send that never ends

// The motor loop's feedback goes to this task process; every record asks for
// the route of this command.
TaskProc* g_feedback_tp = nullptr;
rybus_t g_feedback_cmd;
std::atomic<int> g_feedback_queued{0};

int feedback_to_task_proc(const rybus_t* cmd, int type, int id, int code, int n, const uint8_t* bytes)
{
    const FeedbackResult r = g_feedback_tp->send_feedback(*cmd, static_cast<uint8_t>(type), id,
                                                          static_cast<uint8_t>(code), n, bytes);
    if (r == FeedbackResult::kQueued)
        g_feedback_queued.fetch_add(1);
    return static_cast<int>(r);
}

int origin_is_the_command(uint32_t seq, int32_t* id, rybus_t* cmd)
{
    *id = static_cast<int32_t>(seq);
    *cmd = g_feedback_cmd;
    return 0;
}

// A client whose send never ends (its send lock held for ever) asked for the
// feedback of the tasks the motor loop runs: the loop still runs a cycle every
// period, one task after the other, and the frames wait for the feedback
// thread, which delivers them once the send is over.
TEST(MotorFeedback, TheLoopNeverWaitsForAConnectionThatIsSending)
{
    setenv("KELO_RT_OPTIONAL", "1", 1);  // a test runner may not grant real-time scheduling
    const double joints[7] = {};
    StateStubBinding state_stubs;  // a component table for the resynchronisation below
    state_init(joints, 0x7F, 0x7F);
    set_err(0);
    set_simulation(1);  // no drives: the loop runs on its own clock
    set_runing(RUN_READY);
    TaskRing task_que(16, 0);
    PlanRing plan_que(16, 0);
    TaskProc tp(&task_que, &plan_que, joints);
    g_feedback_tp = &tp;
    MotorStubBinding stubs;
    motor_stubs().send_feedback = &feedback_to_task_proc;
    motor_stubs().get_task_origin = &origin_is_the_command;
    SeamBinding<FeedbackRoute> route(&server_feedback_route());

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    static TcpClient client;
    client.open(sv[0], TCP_CMD_UDS, 0);
    client.feedback_type = FB_STARTED | FB_FINISHED;
    g_feedback_cmd = Chain::command(23, FB_STARTED | FB_FINISHED, 0x0101, 0x0002);
    g_feedback_cmd.client = &client;
    g_feedback_cmd.client_gen = client.generation;
    g_feedback_cmd.sockfd = sv[0];

    StepRing joint_que(kMotorQueLimitNormal, 0);
    TestLoopParts parts;
    auto mp = std::make_unique<MotorProc>(&joint_que, joints, parts.checks, parts.no_ft);
    client.send_lock.lock();  // the send of another frame, that never ends
    constexpr int kTasks = 30;
    const uint64_t before = mp->cycles();
    for (int k = 1; k <= kTasks; ++k) {
        step_t r{};
        r.angle[0] = 0.001 * k;
        r.task_slot = k;
        r.task_seq = static_cast<uint32_t>(k);
        ASSERT_EQ(joint_que.push(&r), 0);
    }
    // One task a cycle: each cycle reports a start (and the finish of the one before).
    const bool ran = test_support::wait_until(
        [&] { return joint_que.size() == 0 && mp->cycles() >= before + kTasks + 1; }, 10000000);
    const uint64_t cycles = mp->cycles() - before;
    const int queued = g_feedback_queued.load();
    client.send_lock.unlock();
    EXPECT_TRUE(ran) << "the loop ran " << cycles << " cycles for " << kTasks << " one-record tasks";
    EXPECT_EQ(queued, 2 * kTasks);  // every start and every finish was queued, none waited

    // Once the send is over, the frames leave: the first is the start of task 1.
    const struct timeval wait = {5, 0};
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    uint8_t buf[7 + 14];
    ASSERT_EQ(recv(sv[1], buf, sizeof buf, MSG_WAITALL), static_cast<ssize_t>(sizeof buf));
    EXPECT_EQ(buf[8], FB_STARTED);
    EXPECT_EQ((buf[10] << 8) | buf[11], 1);
    mp.reset();
    client.reset();
    close(sv[1]);
}

}  // namespace
