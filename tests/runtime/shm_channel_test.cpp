/*
 * Checks the shared-memory command channel from both ends: a command is written into one of four
 * slots, taken, marked running and finished, and the state getters and the two waits must follow
 * each step. The fixture makes and initialises a fresh segment per test. Tests that need the
 * taking side open a second ShmChannel on the same name within the same process; only the
 * dead-holder test forks, because a mutex has to lose its owner there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/rt_helpers.h"
#include "runtime/shm_channel.h"

namespace {

// Each test works on a segment of its own name, so parallel test processes never meet.
class ShmChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        name_ = "kelo_test_shm_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ch_ = std::make_unique<ShmChannel>(name_.c_str(), true, 0);
        ch_->init();
    }
    void TearDown() override
    {
        ch_.reset();
        // Destroying the channel does not remove the segment's name, so it is unlinked here.
        shm_unlink(("/" + name_).c_str());
    }
    // Gives the index of the slot that took the command, or -1 when it is refused.
    int write(const std::string& s) { return ch_->write(s.data(), s.size()); }

    std::string name_;
    std::unique_ptr<ShmChannel> ch_;
};

// Its owner's alone (the commands run with the controller's rights), and
// large enough for the longest command: two paths of PATH_MAX and more.
TEST_F(ShmChannelTest, SegmentIsItsOwnersAloneAndHoldsTheLongestCommand)
{
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm/" + name_).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kShmSegmentBytes));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_GE(kShmCmdMaxLen, 2 * PATH_MAX + 1024);
    // Even under a permissive umask.
    const std::string other = name_ + "_umask";
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test. The segment outlives its channel object, which lets stat() read the mode afterwards.
    const mode_t old = umask(0);
    {
        ShmChannel ch(other.c_str(), true, 0);
    }
    umask(old);
    ASSERT_EQ(stat(("/dev/shm/" + other).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    shm_unlink(("/" + other).c_str());
}

TEST_F(ShmChannelTest, FourSlotsThenFull)
{
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(write("cmd" + std::to_string(i)), i);
    EXPECT_EQ(write("cmd4"), -1);
    // A finished slot is reused, lowest first.
    ch_->set_finished(2);
    // Slot 2 was only written, never taken: set_finished() frees it from that state too.
    EXPECT_EQ(write("again"), 2);
}

TEST_F(ShmChannelTest, FreshSlotsAndHeader)
{
    for (int i = 0; i < 4; ++i) {
        // A free slot counts as finished, although nothing has run in it.
        EXPECT_EQ(ch_->get_finished(i), 1);
        EXPECT_EQ(ch_->get_holding(i), 0);
        EXPECT_EQ(ch_->get_stop(i), 0);
    }
    EXPECT_EQ(ch_->get_iden_code(), -1);
    EXPECT_EQ(ch_->get_iden_progress(), 0);
    ch_->set_iden_status(3, 100);
    EXPECT_EQ(ch_->get_iden_code(), 3);
    EXPECT_EQ(ch_->get_iden_progress(), 100);
    ch_->init_iden_status();
    EXPECT_EQ(ch_->get_iden_code(), -1);
    EXPECT_EQ(ch_->get_iden_progress(), 0);
}

TEST_F(ShmChannelTest, BadSlotIndexGivesDefaultsAndChangesNothing)
{
    // -1 and 4 lie just outside the valid 0..3. Finished and stop both read 1 there, so a loop
    // polling either one ends.
    for (int slot : {-1, 4, 100}) {
        EXPECT_EQ(ch_->get_finished(slot), 1) << slot;
        EXPECT_EQ(ch_->get_stop(slot), 1) << slot;
        EXPECT_EQ(ch_->get_holding(slot), 0) << slot;
        EXPECT_EQ(ch_->wait_for_run(slot, nullptr, 0.01), ShmWaitResult::kBadSlot) << slot;
        EXPECT_EQ(ch_->wait_for_finish(slot, nullptr, 0.01), ShmWaitResult::kBadSlot) << slot;
        ch_->set_stop(1, slot);
        ch_->set_running(slot);
        ch_->set_finished(slot);
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ch_->get_stop(i), 0);
}

TEST_F(ShmChannelTest, SlotLifecycle)
{
    ASSERT_EQ(write("echo one"), 0);
    EXPECT_EQ(ch_->get_state(0), SHM_SLOT_WRITTEN);
    ch_->set_stop(1, 0);  // a stop before the take is cleared by the take
    ch_->set_running(0);  // not yet taken: stays written
    EXPECT_EQ(ch_->get_state(0), SHM_SLOT_WRITTEN);

    // A second mapping of the same segment plays the executor; what it changes must show through
    // ch_.
    ShmChannel child(name_.c_str(), false, 1);
    std::vector<char> command(kShmCmdBytes);
    char* buf = command.data();
    ASSERT_EQ(child.read(buf), 0);
    EXPECT_STREQ(buf, "echo one");
    EXPECT_EQ(child.get_stop(0), 0);
    EXPECT_EQ(ch_->get_state(0), SHM_SLOT_TAKEN);
    // Holding is 1 from the write until the program runs: a taken slot still counts, a running one
    // no longer does.
    EXPECT_EQ(ch_->get_holding(0), 1);
    EXPECT_EQ(child.read(buf), -1);  // taken once only

    child.set_running(0);
    EXPECT_EQ(ch_->get_state(0), SHM_SLOT_RUNNING);
    EXPECT_EQ(ch_->get_holding(0), 0);
    EXPECT_EQ(ch_->get_finished(0), 0);
    child.set_finished(0);
    EXPECT_EQ(ch_->get_finished(0), 1);
}

TEST_F(ShmChannelTest, CommandLengthLimit)
{
    std::string fits(kShmCmdMaxLen, 'a');
    std::string too_long(kShmCmdMaxLen + 1, 'b');
    EXPECT_EQ(write(too_long), -1);  // refused, never cut
    // The refused write used up no slot, so this one still gets slot 0.
    ASSERT_EQ(write(fits), 0);
    ShmChannel child(name_.c_str(), false, 1);
    std::vector<char> command(kShmCmdBytes);
    char* buf = command.data();
    ASSERT_EQ(child.read(buf), 0);
    EXPECT_EQ(std::string(buf), fits);
}

TEST_F(ShmChannelTest, Waits)
{
    // Negative time-out: a single test.
    EXPECT_EQ(ch_->wait_for_finish(0, nullptr, -1), ShmWaitResult::kDone);
    ASSERT_EQ(write("x"), 0);
    // An unmet condition gives kStillWaiting here; a positive time-out that runs out gives
    // kTimedOut instead.
    EXPECT_EQ(ch_->wait_for_finish(0, nullptr, -1), ShmWaitResult::kStillWaiting);
    EXPECT_EQ(ch_->wait_for_run(0, nullptr, -1), ShmWaitResult::kStillWaiting);

    int64_t t0 = now_us();
    EXPECT_EQ(ch_->wait_for_run(0, nullptr, 0.05), ShmWaitResult::kTimedOut);
    EXPECT_GE(now_us() - t0, 50000);

    struct GonePeer final : ShmWaitPeer {
        bool connected() const override { return false; }
        int sockfd() const override { return -1; }
    } gone;
    // Slot 0 is still written, so the finish condition cannot end this wait; the lost peer does.
    EXPECT_EQ(ch_->wait_for_finish(0, &gone, 0), ShmWaitResult::kClientLost);

    // A program that ends before its process is found goes 2 -> 0: the run wait returns 0.
    ShmChannel child(name_.c_str(), false, 1);
    std::vector<char> command(kShmCmdBytes);
    char* buf = command.data();
    ASSERT_EQ(child.read(buf), 0);
    child.set_finished(0);
    EXPECT_EQ(ch_->wait_for_run(0, nullptr, 0), ShmWaitResult::kDone);
    EXPECT_EQ(ch_->wait_for_finish(0, nullptr, 0), ShmWaitResult::kDone);
}

// A process killed while it holds a segment mutex must not block the others.
TEST_F(ShmChannelTest, MutexOfDeadHolderIsRecovered)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = shm_open(("/" + name_).c_str(), O_RDWR, 0);
        auto* l = static_cast<ShmLayout*>(
            mmap(nullptr, kShmSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        pthread_mutex_lock(&l->slots[0].lock.mutex);
        pthread_mutex_lock(&l->global.mutex);
        // _exit() skips the destructors and the rest of the test run that fork() copied, and
        // leaves both mutexes locked.
        _exit(0);  // dies holding both
    }
    int status = 0;
    // Reaping the child first makes sure the holder is dead before the locks are tried.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Slot 0 is the one whose mutex was left locked, and it must still be handed out.
    EXPECT_EQ(write("after"), 0);
    EXPECT_EQ(ch_->get_holding(0), 1);
    ch_->set_iden_status(0, 100);
    EXPECT_EQ(ch_->get_iden_code(), 0);
    EXPECT_EQ(ch_->get_iden_progress(), 100);
}

}  // namespace
