// Feedback frames: layout, masks, rebound finishes, the origin table and the
// sender's pacing.
#include <gtest/gtest.h>

#include "chain_fixture.h"

namespace {

using chain::Chain;

// Reads the eight stamp bytes, which start at index 6 with the highest byte first.
uint64_t stamp_of(const rybus_t& f) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | f.frame.data[6 + i];
    return v;
}

TEST(TaskFeedback, FrameCarriesRequestIdsFunctionTaskIdCodeAndStamp) {
    const rybus_t cmd = Chain::command(21, 3, 0xBEEF, 0x0002);
    rybus_t out;
    build_feedback_frame(cmd, 0x40, FB_FINISHED, 0x1234, 7, 0x0102030405060708ull, 0, nullptr, &out);
    EXPECT_EQ(out.frame.bus_flag, 0xBEEFu);
    EXPECT_EQ(out.frame.prot_flag, 0x0002u);
    EXPECT_EQ(out.frame.len, 0x000F);
    EXPECT_EQ(out.frame.function, 0xFF);
    // In order: the 0x40 argument, feedback type, the command's code, task id with its high byte
    // first, result code, then the stamp. The length of 15 is one more than these 14 bytes.
    const uint8_t want[14] = {0x40, 2, 21, 0x12, 0x34, 7, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, std::memcmp(out.frame.data, want, sizeof want));
    EXPECT_EQ(out.client, cmd.client);
    EXPECT_EQ(out.client_gen, cmd.client_gen);
}

// The second argument of Chain::command is the feedback mask. Mask 2 lets a finish through and
// holds back a start, while mask 0 is answered like a missing connection and not as masked.
TEST(TaskFeedback, MaskSelectsTypesAndMissingConnectionsAreRefused) {
    const double start[7] = {};
    Chain c(start);
    chain::route_log().live.store(false);
    EXPECT_EQ(c.task().send_feedback(Chain::command(21, 3), FB_FINISHED, 5, 0), FeedbackResult::kNoConnection);
    chain::route_log().live.store(true);
    // Taken before the first frame is queued, so it is a lower bound for the stamp; the time of
    // sending is the upper one.
    const int64_t before = now_us();
    EXPECT_EQ(c.task().send_feedback(Chain::command(21, 2), FB_STARTED, 5, 0), FeedbackResult::kMasked);
    EXPECT_EQ(c.task().send_feedback(Chain::command(21, 2), FB_FINISHED, 5, 0), FeedbackResult::kQueued);
    EXPECT_EQ(c.task().send_feedback(Chain::command(21, 0), FB_FINISHED, 5, 0), FeedbackResult::kNoConnection);
    rybus_t none = Chain::command(21, 3);
    none.client = nullptr;
    EXPECT_EQ(c.task().send_feedback(none, FB_FINISHED, 5, 0), FeedbackResult::kNoConnection);
    // A last frame (of code 22) queued behind them: once it is sent, anything
    // the refused ones had queued would have gone before it.
    ASSERT_EQ(c.task().send_feedback(Chain::command(22, 2), FB_FINISHED, 6, 0), FeedbackResult::kQueued);
    // Waiting for code 22 as the newest frame makes the count below reliable: the sender keeps
    // queue order, so by then it has dealt with what was queued earlier.
    ASSERT_TRUE(test_support::wait_until(
        [] {
            const auto sent = chain::sent_frames();
            return !sent.empty() && sent.back().frame.frame.data[2] == 22;
        },
        2000000, 1000));
    const auto frames = chain::sent_frames();
    // Of the six requests only the two answered with kQueued may appear.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].frame.frame.data[1], FB_FINISHED);
    // Stamped when queued.
    EXPECT_GE(stamp_of(frames[0].frame), static_cast<uint64_t>(before));
    EXPECT_LE(stamp_of(frames[0].frame), static_cast<uint64_t>(frames[0].at_us));
}

TEST(TaskFeedback, ReboundFinishEndsTheWaitAndSendsNothing) {
    const double start[7] = {};
    Chain c(start);
    // Id 60001 is treated as a rebound: the finish is recorded for whoever waits on it and no
    // frame goes out. The code 22 frame below proves that, since it would otherwise come second.
    EXPECT_EQ(c.task().send_feedback(Chain::command(21, 3), FB_FINISHED, 60001, 0), FeedbackResult::kRebound);
    EXPECT_EQ(c.task().rebound_finished_id(), 60001);
    // A frame (of code 22) queued after it is the first and only one sent.
    ASSERT_EQ(c.task().send_feedback(Chain::command(22, 3), FB_FINISHED, 6, 0), FeedbackResult::kQueued);
    ASSERT_TRUE(test_support::wait_until([] { return !chain::sent_frames().empty(); }, 2000000, 1000));
    const auto frames = chain::sent_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame.frame.data[2], 22);
}

TEST(TaskFeedback, AtMostOneFrameEvery5ms) {
    const double start[7] = {};
    Chain c(start);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(c.task().send_feedback(Chain::command(21, 3), FB_FINISHED, i + 1, 0), FeedbackResult::kQueued);
    // The seventh frame arrives after a full interval has passed but while the burst is still
    // being worked off. It must join the end of the queue and not be sent at once.
    sleep_us(5000);
    ASSERT_EQ(c.task().send_feedback(Chain::command(21, 3), FB_FINISHED, 7, 0), FeedbackResult::kQueued);
    test_support::wait_until([] { return chain::sent_frames().size() >= 7; }, 2000000, 1000);
    // The result of the wait is ignored, so the size check has to stop the test before the frames
    // are indexed.
    const auto frames = chain::sent_frames();
    ASSERT_EQ(frames.size(), 7u);
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GE(frames[i].at_us - frames[i - 1].at_us, 5000 - 100) << i;  // clock read after the send
        // Ids run from 1 to 7 in queue order, and index 4 is the low byte of the id.
        EXPECT_EQ(frames[i].frame.frame.data[4], i + 1);                    // queue order kept
    }
}

TEST(TaskFeedback, FullQueueDiscardsFurtherFrames) {
    const double start[7] = {};
    Chain c(start);
    chain::route_log().live.store(true);
    int queued = 0, refused = 0;
    for (int i = 0; i < 300; ++i) {
        const FeedbackResult r = c.task().send_feedback(Chain::command(21, 3), FB_FINISHED, 1, 0);
        if (r == FeedbackResult::kQueued) ++queued;
        if (r == FeedbackResult::kQueueFull) ++refused;
    }
    // The sender takes at most a few while the burst is queued.
    EXPECT_GE(queued, 256);
    EXPECT_LE(queued, 260);
    // No result other than queued or full may occur; a lost or masked frame would make the sum
    // fall short.
    EXPECT_EQ(queued + refused, 300);
}

TEST(TaskFeedback, StaleSequenceNumbersFindNoRoute) {
    const double start[7] = {};
    Chain c(start);
    TaskOrigin o;
    // Neither 0 nor a number that was never given out may match an entry of the table, even while
    // that table is still empty.
    EXPECT_FALSE(c.task().get_task_origin(0, &o));
    EXPECT_FALSE(c.task().get_task_origin(12345, &o));
    EXPECT_EQ(c.task().send_task_feedback(12345, FB_FINISHED, 0), FeedbackResult::kStaleTask);
    // A planned task's number finds its own command and id.
    const double q[7] = {0.2, 0, 0, 0, 0, 0, 0};
    // The 0x4242 is the command's bus flag, picked so that the origin found through the step's
    // sequence number can be recognised as this very command.
    c.push(chain::joint_task(q, 1.0, 5.0, 0x4242));
    ASSERT_TRUE(c.wait_idle());
    const auto steps = c.steps();
    ASSERT_FALSE(steps.empty());
    ASSERT_TRUE(c.task().get_task_origin(steps.front().task_seq, &o));
    EXPECT_EQ(o.task_id, 1);
    EXPECT_EQ(o.cmd.frame.bus_flag, 0x4242u);
    EXPECT_EQ(o.function, 23);
}

TEST(TaskFeedback, OriginSurvivesManyTasksThatMakeNoPlan) {
    // Tasks without a plan (settings) must not push a running task's route out.
    const double start[7] = {};
    Chain c(start);
    const double q[7] = {0.5, 0, 0, 0, 0, 0, 0};
    // Turning 0.5 rad at no more than 0.5 rad/s takes over a second, which gives the settings
    // tasks time to pile up behind the move.
    c.push(chain::joint_task(q, 0.5, 2.0, 0x7777));
    for (int i = 0; i < 600; ++i) {
        task_t s{};
        s.cm = 25;
        c.push(s);
    }
    ASSERT_TRUE(c.wait_idle());
    const auto frames = chain::sent_frames();
    // Both frames belong to the move, with its bus flag and id 1. If the 600 settings had
    // displaced its entry, the finish would have found no route and a frame would be missing.
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& f : frames) {
        EXPECT_EQ(f.frame.frame.bus_flag, 0x7777u);
        EXPECT_EQ(f.frame.frame.data[4], 1);
    }
}

}  // namespace
