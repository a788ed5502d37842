// Trajectory commands through the dispatcher: the recorder they drive, the
// queued load and play tasks and the reply bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "cmd_fixture.h"
#include "online/traj_record.h"
#include "ry_state/ry_state.h"
#include "runtime/rt_helpers.h"
#include "support/state_scope.h"
#include "support/traj_scratch.h"

namespace {

// The name field has a fixed width: a shorter name is padded with zeros, and a longer one is cut
// at kTrajWireNameBytes. A name that fills the field therefore goes out with no terminating zero.
Bytes name_bytes(const std::string& name)
{
    Bytes b;
    for (int i = 0; i < kTrajWireNameBytes; ++i)
        b.u8(i < static_cast<int>(name.size()) ? name[i] : 0);
    return b;
}

// Request integers go out low byte first, so 3 becomes 3, 0, 0, 0. The cast to unsigned keeps the
// shifts free of sign bits.
Bytes i32s(int32_t a, int32_t b)
{
    Bytes out;
    for (int32_t v : {a, b})
        for (int k = 0; k < 4; ++k)
            out.u8((static_cast<uint32_t>(v) >> (8 * k)) & 0xFF);
    return out;
}

// Reply integers come back high byte first, the reverse of i32s. The bytes FF FF FF FF give -1.
// Check the reply's size before calling this, as the offsets are used unchecked.
int32_t be32(const Reply& r, int offset)
{
    return static_cast<int32_t>((uint32_t(r.data[offset]) << 24) | (uint32_t(r.data[offset + 1]) << 16) |
                                (uint32_t(r.data[offset + 2]) << 8) | r.data[offset + 3]);
}

class TrajCmdTest : public CmdTest {
protected:
    void SetUp() override
    {
        CmdTest::SetUp();
        state_.emplace();  // the run state as the tests need it, put back at the end
        RobotStateScope::runing(0);
        rybus_register_traj_handlers();
        const double zero[7] = {};
        // Both masks carry one bit per joint, and 0x3F sets the low six.
        state_init(zero, 0x3F, 0x3F);
        // The tests open relative paths such as traj/t1 and ry_config.ini, which are meant to
        // resolve inside the scratch folder.
        scratch_.enter();
    }
    void TearDown() override
    {
        scratch_.leave();
        state_.reset();  // before the fixture's own state clean-up
        CmdTest::TearDown();
    }
    // The status after the save thread has ended (a read of 4 waits).
    TrajRwStatus settled_status()
    {
        TrajRwStatus s = Traj_record::get_rw_status();
        // At most 200 waits of 10 ms, about two seconds. A save that is still running then comes
        // back as kSaving and fails the caller's comparison instead of hanging the test.
        for (int i = 0; i < 200 && s == TrajRwStatus::kSaving; ++i) {
            sleep_us(10000);
            s = Traj_record::get_rw_status();
        }
        // A finished status is handed out only once, so the value already read is returned rather
        // than asked for again.
        return s;
    }

    TrajScratch scratch_;
    // Optional so that it can start after the base SetUp and end before the base TearDown, instead
    // of living as long as the fixture.
    std::optional<RobotStateScope> state_;
};

TEST_F(TrajCmdTest, RecordSaveAndStatus)
{
    Reply r = run(61, Bytes{}.u8(1));
    ASSERT_EQ(r.data.size(), 0u);
    EXPECT_EQ(r.state & 0x08, 0) << "success";
    EXPECT_EQ(Traj_record::is_recording(), 1);
    const double q[7] = {0.1};
    const double q2[7] = {0.2};
    ASSERT_EQ(Traj_record::record_point(q), TrajResult::kOk);
    ASSERT_EQ(Traj_record::record_point(q2), TrajResult::kOk);
    ASSERT_EQ(Traj_record::record_point(q2), TrajResult::kOk);
    run(61, Bytes{}.u8(0));
    EXPECT_EQ(Traj_record::is_recording(), 0);

    // A name that climbs out of the folder: the save fails, nothing is written there.
    std::ofstream("ry_config.ini") << "[section_wr]\n";
    r = run(62, name_bytes("../ry_config.ini"));
    EXPECT_EQ(r.data.size(), 0u);
    EXPECT_EQ(settled_status(), TrajRwStatus::kSaveFailed);
    std::stringstream cfg;
    // From traj/ the name "../ry_config.ini" leads to this file, so its unchanged text shows that
    // the save did not reach it.
    cfg << std::ifstream("ry_config.ini").rdbuf();
    EXPECT_EQ(cfg.str(), "[section_wr]\n");

    // 81 name bytes without a terminating zero are still one bounded name.
    run(62, name_bytes(std::string(81, 'x')));
    EXPECT_EQ(settled_status(), TrajRwStatus::kSaveFailed) << "81 characters are more than a name may have";

    // The same recording under an acceptable name: the failed saves before it do not block a later
    // one.
    run(62, name_bytes("t1"));
    EXPECT_EQ(settled_status(), TrajRwStatus::kSaved);
    r = run(65);
    ASSERT_EQ(r.data.size(), 1u);
    EXPECT_EQ(r.data[0], static_cast<uint8_t>(TrajRwStatus::kIdle)) << "the saved status was read once";
    EXPECT_EQ(access("traj/t1", F_OK), 0);
}

TEST_F(TrajCmdTest, LoadAndPlayAreQueuedTasks)
{
    // Compared as a difference, so the test does not depend on the count it starts with.
    const int pending = get_traj_load_pending();
    run(63, name_bytes("t1"));
    task_t t{};
    ASSERT_TRUE(pop(&t));
    EXPECT_EQ(t.cm, 55);
    EXPECT_STREQ(reinterpret_cast<const char*>(t.cmd.frame.data), "t1");
    // The count rises when the load is queued; the task itself is never run here.
    EXPECT_EQ(get_traj_load_pending(), pending + 1);
    Reply r = run(65);
    ASSERT_EQ(r.data.size(), 1u);
    EXPECT_EQ(r.data[0], static_cast<uint8_t>(TrajRwStatus::kIdle)) << "the first read gives the last status";
    r = run(65);
    EXPECT_EQ(r.data[0], static_cast<uint8_t>(TrajRwStatus::kLoading)) << "then a queued load counts as loading";
    // Back to zero, so that the check after the full queue sees only what that request leaves.
    clear_traj_load_pending();

    // A load that finds the task queue full is not left pending.
    TaskRing full{1};
    // One filler uses up the single place in the ring.
    task_t filler{};
    full.push(&filler);
    proc.task_que_ = &full;
    run(63, name_bytes("t2"));
    EXPECT_EQ(get_traj_load_pending(), 0);
    // The local ring ends with this test, and the play command below must land in the queue that
    // pop reads.
    proc.task_que_ = &task_que;

    run(64, i32s(3, 4));
    ASSERT_TRUE(pop(&t));
    EXPECT_EQ(t.cm, 12);
    EXPECT_EQ(t.tmp_a, 3);
    EXPECT_EQ(t.tmp_b, 4);
}

TEST_F(TrajCmdTest, SpeedCheckStepsAndReplyLayout)
{
    // Step 3 is refused through the reply's first integer, 2, and a warning. The layout is two
    // integers and a float, 12 bytes, even on refusal.
    Reply r = run(230, Bytes{}.u8(3));
    ASSERT_EQ(r.data.size(), 12u);
    EXPECT_EQ(be32(r, 0), 2);
    EXPECT_EQ(be32(r, 4), 0);
    EXPECT_EQ(r.f32(8), 0.0);
    EXPECT_EQ(get_war(), WAR_BAD_PARAM);

    // Cleared so that the next check proves an empty trajectory raises no warning of its own.
    set_war(0);
    r = run(230, Bytes{}.u8(1));
    EXPECT_EQ(be32(r, 0), 1) << "nothing loaded";
    EXPECT_EQ(get_war(), 0);

    std::ofstream("traj/jump") << "0,0,0,0,0,0,0,\n0,0.5,0,0,0,0,0,\n";
    ASSERT_EQ(Traj_record::load_traj_file("jump", TrajTaskRef{}), TrajResult::kOk);
    r = run(230, Bytes{}.u8(1));
    EXPECT_EQ(be32(r, 0), -1);
    EXPECT_EQ(be32(r, 4), 2);
    // The second joint moves 0.5 between the two points, and 0.5 times 250 gives 125.
    EXPECT_NEAR(r.f32(8), 0.5 * 250.0, 1e-3);
}

}  // namespace
