// In-plan commands and IO events: output words, due times against the queued
// joint commands, the three firing threads, the pacing of tool outputs, the
// pending limit, and the bounded tool pass-through.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "ry_state/ry_seams.h"
#include "support/alloc_probe.h"
#include "support/proc_helpers.h"
#include "step/io_events.h"
#include "task/chain_fixture.h"

namespace {

using chain::Chain;

const double kStart[7] = {0.3, 0.0, 0.1, 0, 0, 0, 0};  // TCP at (300, 0, 100)

struct Write {
    int64_t at_us;  // when the output function was called
    int32_t word;   // what it was given
    int n;          // pass-through request bytes
    double x_mm;    // the arm's TCP x then (gantry: joint 1 x 1000)
};

struct Outputs {
    std::mutex m;
    std::vector<Write> cgpio, tool, passthrough;
    void add(std::vector<Write>& v, int32_t word, int n = 0) {
        std::lock_guard<std::mutex> l(m);
        double q[7];
        get_joint_pos(q);
        v.push_back({now_us(), word, n, q[0] * 1000.0});
    }
    std::vector<Write> get(const std::vector<Write>& v) {
        std::lock_guard<std::mutex> l(m);
        return v;
    }
};

struct BoardCgpio final : ControlBoxIo {
    Outputs* out;
    explicit BoardCgpio(Outputs* o) : out(o) {}
    void set_digit_auxoutput(uint32_t w) override { out->add(out->cgpio, static_cast<int32_t>(w)); }
    void set_analog_output1(int32_t raw) override { out->add(out->cgpio, raw); }
};

struct BoardTool final : ToolIo {
    Outputs* out;
    std::atomic<bool> held{false};  // a register write lasts until the test lets it end
    std::atomic<int> writing{0};
    explicit BoardTool(Outputs* o) : out(o) {}
    ServoBusResult set_servo_16b(int, int reg, int value) override {
        writing.fetch_add(1);
        while (held.load()) sleep_us(1000);
        if (reg == 0x0A15) out->add(out->tool, value);
        return ServoBusResult::kOk;
    }
    ServoBusResult set_servo_modbus(int, const uint8_t*, int n, uint8_t* answer, int cap, int* answer_len) override {
        out->add(out->passthrough, 0, n);
        std::memset(answer, 0xAB, static_cast<size_t>(cap));  // the whole buffer it was given, no more
        *answer_len = cap;
        return ServoBusResult::kOk;
    }
};

// Stamps when the step process hands a plan to the in-plan executor: due
// times count from there, and a chain held up before that by a busy machine
// is no part of an event's delay.
struct TakenStamp final : InplanExecutor {
    InplanCommands* inner;
    std::atomic<int64_t> at_us{0};
    explicit TakenStamp(InplanCommands* i) : inner(i) {}
    StepResult run(StepProc& step, plan_t* plan, int64_t queued) override {
        at_us.store(now_us());
        return inner->run(step, plan, queued);
    }
};

// The chain with the in-plan executor and recording output boards.
class IoEvents : public ::testing::Test {
protected:
    Outputs out_;
    BoardCgpio cgpio_{&out_};
    BoardTool tool_{&out_};
    SeamBinding<ControlBoxIo> bind_cgpio_{&cgpio_};
    SeamBinding<ToolIo> bind_tool_{&tool_};
    InplanCommands inplan_;
    TakenStamp taken_{&inplan_};
    Chain chain_{kStart, true, &taken_};

    void TearDown() override {
        set_runing(RUN_STOPPED);  // clears what is still pending
        inplan_.stop();
        set_err(0);
    }

    // Sent feedback frames of type 4, with their send times.
    static std::vector<chain::SentFrame> io_feedback() {
        std::vector<chain::SentFrame> v;
        for (const auto& f : chain::sent_frames())
            if (f.frame.frame.data[1] == FB_IO_EVENT) v.push_back(f);
        return v;
    }

    static plan_t io_plan(int cm, uint8_t kind, uint8_t index, uint8_t level, double delay_s) {
        plan_t p{};
        p.cm = cm;
        p.io_kind = kind;
        p.io_index = index;
        p.io_level = level;
        p.radius = delay_s;
        return p;
    }
};

// An event must never fire before it is due; after it, a loaded test machine
// may wake the firing thread late, so that side gets a scheduling slack.
constexpr double kSchedulingSlackUs = 25000.0;
#define EXPECT_FIRES_AT(elapsed_us, due_us, early_tol_us)                 \
    do {                                                                   \
        const double fired_ = static_cast<double>(elapsed_us);            \
        EXPECT_GE(fired_, (due_us) - (early_tol_us));                     \
        EXPECT_LE(fired_, (due_us) + (early_tol_us) + kSchedulingSlackUs); \
    } while (0)

TEST(IoWord, DigitalOutputWordsAndPassThroughCounts) {
    struct {
        uint8_t index, level;
        int32_t word;
    } words[] = {{0, 1, 0x0101}, {1, 0, 0x0200}, {7, 1, 0x8080}, {8, 1, 0x01010000}, {15, 0, static_cast<int32_t>(0x80000000u)},
                 {16, 1, 0}, {255, 1, 0}};
    for (const auto& w : words) EXPECT_EQ(io_output_word(w.index, w.level), w.word) << int(w.index);
    // The length field of a pass-through task is the request's byte count; the
    // tool bus takes at most 250.
    struct {
        int32_t len;
        int count;
    } counts[] = {{0, 0}, {1, 1}, {6, 6}, {9, 9}, {250, 250}, {251, 250}, {321, 250}, {100000, 250}, {-5, 0}};
    for (const auto& c : counts) EXPECT_EQ(io_passthrough_count(c.len), c.count) << c.len;
}

TEST_F(IoEvents, DelayedOutputWithAnEmptyJointQueueFiresAfterItsDelay) {
    task_t t{};
    t.cm = 53;
    t.io_kind = 0;
    t.io_index = 1;
    t.io_level = 1;
    t.time = 0.5;
    t.cmd = Chain::command(142, FB_IO_EVENT | 3);
    chain_.push(t);
    test_support::wait_until([&] { return !io_feedback().empty() && !out_.get(out_.cgpio).empty(); }, 2000000, 1000);
    const auto fb = io_feedback();
    ASSERT_EQ(fb.size(), 1u);
    // Due: taken + (0 - 1) periods + 0.5 s; the feedback leaves first, then the output.
    const int64_t taken = taken_.at_us.load();
    EXPECT_FIRES_AT(fb[0].at_us - taken, 0.5e6 - 4000.0, 10000.0);
    const auto w = out_.get(out_.cgpio);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].word, 0x0202);
    EXPECT_FIRES_AT(w[0].at_us - taken, 0.5e6 - 4000.0, 10000.0);
    EXPECT_EQ(fb[0].frame.frame.data[2], 142);  // the command's function code
}

TEST_F(IoEvents, DueTimeCountsTheJointCommandsQueuedAhead) {
    // 20 commands ahead: 19 control periods plus the delay.
    plan_t p = io_plan(53, 0, 2, 1, 0.1);
    const int64_t taken = now_us();
    ASSERT_EQ(inplan_.run(chain_.step(), &p, 20), StepResult::kInplanDone);
    test_support::wait_until([&] { return !out_.get(out_.cgpio).empty(); }, 2000000, 200);
    const auto w = out_.get(out_.cgpio);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_FIRES_AT(w[0].at_us - taken, 19 * 4000.0 + 0.1e6, 3000.0);
}

TEST_F(IoEvents, ToolOutputsOfConsecutiveEventsAreAtLeast1msApart) {
    for (uint8_t level : {1, 0, 1}) {
        plan_t p = io_plan(101, 1, 0, 0, 0.0);
        p.aux = level ? 0x0101 : 0x0100;
        // Nothing queued ahead: executed at once by the calling (step) thread.
        ASSERT_EQ(inplan_.run(chain_.step(), &p, 0), StepResult::kInplanDone);
    }
    const auto w = out_.get(out_.tool);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].word, 0x0101);
    EXPECT_EQ(w[1].word, 0x0100);
    for (size_t i = 1; i < w.size(); ++i) EXPECT_GE(w[i].at_us - w[i - 1].at_us, 1000);
}

TEST_F(IoEvents, OutputsInSequenceFireWhenTheMotionReachesThem) {
    plan_t p = io_plan(101, 2, 0, 0, 0.0);
    p.aux = 2048;
    const int64_t taken = now_us();
    ASSERT_EQ(inplan_.run(chain_.step(), &p, 6), StepResult::kInplanDone);  // 5 periods ahead
    test_support::wait_until([&] { return !out_.get(out_.cgpio).empty(); }, 2000000, 100);
    const auto w = out_.get(out_.cgpio);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].word, 2048);
    // The step thread and this test's polling slow down in a sanitizer build.
    EXPECT_FIRES_AT(w[0].at_us - taken, 5 * 4000.0, 2500.0 * test_support::kSanitizerTimeScale);
}

TEST_F(IoEvents, PositionEventsFireWhenTheTcpPassesAndTheRestWaitForAStop) {
    chain_.pace(4000);
    auto at = [](double x, uint8_t index, double tol) {
        task_t t{};
        t.cm = 54;
        t.io_kind = 0;
        t.io_index = index;
        t.io_level = 1;
        t.param[0] = x;
        t.param[1] = 0.0;
        t.param[2] = 100.0;
        t.param[3] = tol;
        t.cmd = Chain::command(144, FB_IO_EVENT | 3);
        return t;
    };
    chain_.push(at(400.0, 2, 1.0));
    chain_.push(at(400.0, 3, 1.0));   // the same point: both fire
    chain_.push(at(1000.0, 4, 1.0));  // never reached
    const double pose[6] = {500.0, 0.0, 100.0, 0, 0, 0};
    chain_.push(chain::line_task(pose, 100.0, 1000.0));
    ASSERT_TRUE(chain_.wait_idle());
    // The event thread writes the outputs after their feedback.
    ASSERT_TRUE(test_support::wait_until([&] { return out_.get(out_.cgpio).size() >= 2; }, 5000000));
    const auto w = out_.get(out_.cgpio);
    ASSERT_EQ(w.size(), 2u);
    std::vector<int32_t> words = {w[0].word, w[1].word};
    std::sort(words.begin(), words.end());
    EXPECT_EQ(words[0], io_output_word(2, 1));
    EXPECT_EQ(words[1], io_output_word(3, 1));
    // Fired while the TCP was within the tolerance (plus a period's travel of 0.4 mm and the 0.5 ms sampling).
    for (const Write& k : w) EXPECT_NEAR(k.x_mm, 400.0, 1.5);
    EXPECT_EQ(inplan_.pending(), 1);
    EXPECT_EQ(io_feedback().size(), 2u);
    set_runing(RUN_STOPPED);
    test_support::wait_until([&] { return inplan_.pending() == 0; }, 5000000, 1000);
    EXPECT_EQ(inplan_.pending(), 0);
}

// A position event for the point where the arm rests fires without any motion:
// nothing new is commanded, so the arm is judged where it is.
TEST_F(IoEvents, APositionEventWhereTheArmRestsFires) {
    plan_t here = io_plan(54, 0, 5, 1, 0.0);
    here.param[0] = 300.0;
    here.param[2] = 100.0;
    here.param[3] = 1.0;
    ASSERT_EQ(inplan_.run(chain_.step(), &here, 0), StepResult::kInplanDone);
    ASSERT_TRUE(test_support::wait_until([&] { return !out_.get(out_.cgpio).empty(); }, 5000000));
    EXPECT_EQ(out_.get(out_.cgpio)[0].word, io_output_word(5, 1));
    EXPECT_EQ(inplan_.pending(), 0);
}

// Both event threads held up in a bus write while the TCP passes two points:
// once they run again the passes are still found, since every commanded
// position was kept with its time, not only the pose of the moment.
TEST_F(IoEvents, APositionPassedWhileTheEventThreadsWereHeldUpStillFires) {
    chain_.pace(4000);
    tool_.held.store(true);
    struct Release {  // a failed assertion must not leave the threads held for the teardown's join
        std::atomic<bool>& held;
        ~Release() { held.store(false); }
    } release{tool_.held};
    // The delay thread starts a tool write that lasts...
    plan_t slow = io_plan(53, 1, 0, 1, 0.0);
    ASSERT_EQ(inplan_.run(chain_.step(), &slow, 0), StepResult::kInplanDone);
    ASSERT_TRUE(test_support::wait_until([&] { return tool_.writing.load() == 1; }, 5000000, 100));
    // ...and the position thread, firing a tool output where the arm rests, waits behind it.
    auto at = [](double x, uint8_t kind, uint8_t index) {
        task_t t{};
        t.cm = 54;
        t.io_kind = kind;
        t.io_index = index;
        t.io_level = 1;
        t.param[0] = x;
        t.param[2] = 100.0;
        t.param[3] = 1.0;
        t.cmd = Chain::command(144, FB_IO_EVENT | 3);
        return t;
    };
    task_t here = at(300.0, 1, 1);
    here.cmd = Chain::command(145, FB_IO_EVENT | 3);
    chain_.push(here);
    // Its feedback leaves before its output waits for the bus.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            for (const auto& f : io_feedback())
                if (f.frame.frame.data[2] == 145) return true;
            return false;
        },
        5000000, 100));
    chain_.push(at(400.0, 0, 2));
    chain_.push(at(450.0, 0, 3));
    const double pose[6] = {500.0, 0.0, 100.0, 0, 0, 0};
    chain_.push(chain::line_task(pose, 100.0, 1000.0));
    ASSERT_TRUE(chain_.wait_idle());
    EXPECT_EQ(out_.get(out_.cgpio).size(), 0u) << "the position thread was not held up";
    tool_.held.store(false);
    ASSERT_TRUE(test_support::wait_until([&] { return out_.get(out_.cgpio).size() >= 2; }, 5000000))
        << "pending " << inplan_.pending() << " tool writes " << out_.get(out_.tool).size();
    const auto w = out_.get(out_.cgpio);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].word, io_output_word(2, 1));  // in the order they were passed
    EXPECT_EQ(w[1].word, io_output_word(3, 1));
    EXPECT_EQ(inplan_.pending(), 0);
}

TEST_F(IoEvents, ASlowBusWriteDoesNotHoldUpTheStepThread) {
    tool_.held.store(true);  // the write lasts until the events below were taken
    plan_t slow = io_plan(53, 1, 0, 1, 0.0);
    ASSERT_EQ(inplan_.run(chain_.step(), &slow, 0), StepResult::kInplanDone);
    test_support::wait_until([&] { return tool_.writing.load() != 0; }, 5000000, 100);
    ASSERT_EQ(tool_.writing.load(), 1);
    // The write is under way in the event thread: taking the next events is
    // not held up by it, so they are all taken while it still lasts. Should
    // they wait for it, a watchdog ends the write after 5 s and the test fails
    // instead of hanging.
    std::thread watchdog([&] {
        test_support::wait_until([&] { return !tool_.held.load(); }, 5000000);
        tool_.held.store(false);
    });
    plan_t next = io_plan(53, 0, 0, 1, 1.0);
    bool taken = true;
    for (int i = 0; i < 5; ++i) taken = taken && inplan_.run(chain_.step(), &next, 0) == StepResult::kInplanDone;
    const bool write_lasted = tool_.held.exchange(false);
    watchdog.join();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(write_lasted) << "taking the events waited for the write";
}

TEST_F(IoEvents, The1002ndPendingEventRaises36) {
    plan_t p = io_plan(53, 0, 0, 1, 100.0);  // due far in the future
    for (int i = 0; i < InplanCommands::kPendingMax + 1; ++i)
        ASSERT_EQ(inplan_.run(chain_.step(), &p, 0), StepResult::kInplanDone);
    EXPECT_EQ(inplan_.pending(), 1001);
    EXPECT_EQ(get_err(), 0);
    ASSERT_EQ(inplan_.run(chain_.step(), &p, 0), StepResult::kInplanDone);
    EXPECT_EQ(get_err(), ERR_IO_EVENTS);
    // The error stops the arm, and the event thread drops what is pending once
    // it sees the stop (on a slow build that can be before this line): either
    // way the refused event was never added.
    EXPECT_LE(inplan_.pending(), 1001);
}

TEST_F(IoEvents, PassThroughSendsTheRequestsByteCountBoundedByTheBusLimit) {
    for (int32_t len : {6, 400}) {
        IoEvent ev{};
        ev.kind = 99;
        ev.cmd.frame.len = len;  // 400: more than the frame itself holds
        inplan_.execute(ev, "IO");
    }
    const auto w = out_.get(out_.passthrough);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].n, 6);
    EXPECT_EQ(w[1].n, 250);
}

TEST_F(IoEvents, TakingEventsAllocatesNothingInTheStepThread) {
    plan_t delayed = io_plan(53, 0, 1, 1, 100.0);
    plan_t at_pos = io_plan(54, 1, 2, 1, 0.0);
    at_pos.param[0] = 1e4;
    plan_t seq = io_plan(101, 0, 0, 0, 0.0);
    seq.aux = 0x0101;
    plan_t counter{};
    counter.cm = 52;
    allocprobe::start();
    for (int i = 0; i < 50; ++i) {
        (void)inplan_.run(chain_.step(), &delayed, 10);
        (void)inplan_.run(chain_.step(), &at_pos, 10);
        (void)inplan_.run(chain_.step(), &seq, 10);
        (void)inplan_.run(chain_.step(), &counter, 10);
    }
    EXPECT_EQ(allocprobe::stop(), 0);
}

TEST_F(IoEvents, PayloadChangesTheLoadWhenReached) {
    plan_t p{};
    p.cm = 102;
    p.param[0] = 2.5;
    p.param[1] = 10.0;
    p.param[2] = -20.0;
    p.param[3] = 30.0;
    ASSERT_EQ(inplan_.run(chain_.step(), &p, 0), StepResult::kInplanDone);
    double mass = 0.0, com[3] = {};
    Rconfig::get_load(&mass, com);
    EXPECT_DOUBLE_EQ(mass, 2.5);
    EXPECT_DOUBLE_EQ(com[0], 10.0);
    EXPECT_DOUBLE_EQ(com[1], -20.0);
    EXPECT_DOUBLE_EQ(com[2], 30.0);
}

TEST_F(IoEvents, CounterCommandsChangeTheUserCounter) {
    plan_t p{};
    p.cm = 52;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(inplan_.run(chain_.step(), &p, 0), StepResult::kInplanDone);
    EXPECT_EQ(get_counter(), 3);
    p.cm = 51;
    ASSERT_EQ(inplan_.run(chain_.step(), &p, 0), StepResult::kInplanDone);
    EXPECT_EQ(get_counter(), 0);
    p.cm = 7;  // a motion plan is none of its business
    EXPECT_EQ(inplan_.run(chain_.step(), &p, 0), StepResult::kMotionPlan);
}

}  // namespace
