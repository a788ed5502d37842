#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/proc_helpers.h"
#include "support/tied_child.h"
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>
#include <memory>
#include <sstream>
#include <string>

#include "runtime/rt_helpers.h"
#include "runtime/shm_channel.h"
#include "runtime/shm_cmd_executor.h"

namespace {

using namespace test_support;


// Runs a real executor in a child process. Its parent is a middle process, so
// killing the middle one is the executor's "controller died".
class ShmExecutorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        char tmpl[] = "./shm_exec_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = real_path(tmpl);
        name_ = "kelo_test_exec_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ch_ = std::make_unique<ShmChannel>(name_.c_str(), true, 0);
        ch_->init();
        out_ = dir_ + "/executor.out";
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        const pid_t test_pid = getpid();
        mid_ = fork();
        ASSERT_GE(mid_, 0);
        if (mid_ == 0) {
            // The executor below is not tied: it has its own rule for the
            // death of its parent, which the tests look at.
            test_support::tie_to_parent(test_pid);
            pid_t exec_pid = fork();
            if (exec_pid == 0) {
                // The executor in a fresh program, as in a child that starts threads.
                execl(kExecutorHost.c_str(), kExecutorHost.c_str(), name_.c_str(), out_.c_str(),
                      static_cast<char*>(nullptr));
                _exit(127);
            }
            (void)!write(pipefd[1], &exec_pid, sizeof(exec_pid));
            for (;;)
                pause();
        }
        close(pipefd[1]);
        ASSERT_EQ(read(pipefd[0], &exec_pid_, sizeof(exec_pid_)), static_cast<ssize_t>(sizeof(exec_pid_)));
        close(pipefd[0]);
    }
    void TearDown() override
    {
        if (mid_ > 0) {
            kill(mid_, SIGKILL);
            waitpid(mid_, nullptr, 0);
        }
        if (exec_pid_ > 0) {
            wait_until([&] { return process_gone(exec_pid_); }, 5000000);
            waitpid(exec_pid_, nullptr, WNOHANG);
        }
        ch_.reset();
        shm_unlink(("/" + name_).c_str());
    }
    int run(const std::string& cmd) { return ch_->write(cmd.data(), cmd.size()); }

    std::string dir_, name_, out_;
    std::unique_ptr<ShmChannel> ch_;
    pid_t mid_ = -1, exec_pid_ = -1;
};

TEST_F(ShmExecutorTest, RunsCommandAndReportsRealExitStatus)
{
    int slot = run("echo hello > " + dir_ + "/hello.txt; exit 3");
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(ch_->wait_for_finish(slot, nullptr, 5), 0);
    EXPECT_EQ(read_file(dir_ + "/hello.txt"), "hello\n");
    ASSERT_TRUE(wait_until([&] { return read_file(out_).find("cmd finish") != std::string::npos; }, 2000000));
    std::string out = read_file(out_);
    EXPECT_NE(out.find("[P] execute(0) cmd(echo hello"), std::string::npos) << out;
    EXPECT_NE(out.find("[P] execute(0) cmd finish, ret=768"), std::string::npos) << out;  // exit 3 << 8
}

TEST_F(ShmExecutorTest, ProgramRunsInItsOwnGroupAndStopEndsIt)
{
    const std::string rec = dir_ + "/rec";
    int slot = run(kSleeper + " " + rec + " alpha 'b c'");
    ASSERT_GE(slot, 0);
    ASSERT_EQ(ch_->wait_for_run(slot, nullptr, 5), 0);
    ASSERT_TRUE(wait_until([&] { return record_lines(rec).size() >= 4; }, 3000000));
    auto lines = record_lines(rec);
    pid_t pid = std::stoi(lines[0]);
    EXPECT_EQ(lines[2], rec);
    EXPECT_EQ(lines[3], "alpha");
    EXPECT_EQ(lines[4], "b c");
    EXPECT_NE(getpgid(pid), getpgid(0));
    ASSERT_TRUE(wait_until([&] { return ch_->get_state(slot) == SHM_SLOT_RUNNING; }, 2000000));

    ch_->set_stop(1, slot);
    EXPECT_EQ(ch_->wait_for_finish(slot, nullptr, 1.5), 0);
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 1000000));
}

TEST_F(ShmExecutorTest, StopKillsProgramThatIgnoresTerm)
{
    const std::string rec = dir_ + "/rec";
    // The shell stays as the program's parent (a command follows), as with real scripts.
    int slot = run("KELO_IGNORE_TERM=1 " + kSleeper + " " + rec + "; true");
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(wait_until([&] { return record_lines(rec).size() >= 2; }, 3000000));
    pid_t pid = std::stoi(record_lines(rec)[0]);
    ASSERT_TRUE(wait_until([&] { return ch_->get_state(slot) == SHM_SLOT_RUNNING; }, 2000000));

    int64_t t0 = now_us();
    ch_->set_stop(1, slot);
    EXPECT_EQ(ch_->wait_for_finish(slot, nullptr, 4), 0);
    int64_t took = now_us() - t0;
    EXPECT_GE(took, kStopGraceUs - 100000);  // SIGTERM alone did not end it
    EXPECT_LT(took, kStopGraceUs + 1000000);
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 1000000));
}

TEST_F(ShmExecutorTest, EndsWithItsParentAndLeavesNoProgram)
{
    const std::string rec1 = dir_ + "/rec1", rec2 = dir_ + "/rec2";
    ASSERT_GE(run(kSleeper + " " + rec1), 0);
    ASSERT_GE(run("KELO_IGNORE_TERM=1 " + kSleeper + " " + rec2 + "; true"), 0);
    ASSERT_TRUE(wait_until([&] { return record_lines(rec1).size() >= 2 && record_lines(rec2).size() >= 2; },
                           3000000));
    pid_t p1 = std::stoi(record_lines(rec1)[0]), p2 = std::stoi(record_lines(rec2)[0]);
    ASSERT_TRUE(wait_until([&] { return ch_->get_state(0) == 3 && ch_->get_state(1) == 3; }, 2000000));

    int64_t t0 = now_us();
    kill(mid_, SIGKILL);
    waitpid(mid_, nullptr, 0);
    mid_ = -1;
    EXPECT_TRUE(wait_until([&] { return process_gone(exec_pid_); }, 2500000 * kSanitizerTimeScale));
    EXPECT_LT(now_us() - t0, 2500000 * kSanitizerTimeScale);
    int status = 0;
    ASSERT_EQ(waitpid(exec_pid_, &status, 0), exec_pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << std::hex << status;
    exec_pid_ = -1;
    EXPECT_TRUE(wait_until([&] { return process_gone(p1) && process_gone(p2); }, 500000));
    std::string out = read_file(out_);
    for (const char* line : {"[P] ppid change, old=", "[P] kill all program", "[P] kill program-0",
                             "[P] kill program-1", "[P] join all program thread", "[P] listen shm over"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// A controller that dies before its command child first looks at its parent
// still ends the child: the child watches the parent that forked it, not
// whichever process it finds itself under when it starts.
TEST_F(ShmExecutorTest, EndsEvenWhenItsParentDiedBeforeItStarted)
{
    const std::string name = name_ + "_orphan", out = dir_ + "/orphan.out";
    ShmChannel ch(name.c_str(), true, 0);
    ch.init();
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t test_pid = getpid();
    const pid_t mid = fork();
    ASSERT_GE(mid, 0);
    if (mid == 0) {
        test_support::tie_to_parent(test_pid);
        const std::string parent = std::to_string(getpid());
        const pid_t orphan = fork();
        if (orphan == 0) {
            // Starts only once its parent has gone and this test has adopted it.
            while (getppid() != test_pid)
                usleep(1000);
            execl(kExecutorHost.c_str(), kExecutorHost.c_str(), name.c_str(), out.c_str(), parent.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        (void)!write(pipefd[1], &orphan, sizeof(orphan));
        _exit(0);
    }
    close(pipefd[1]);
    pid_t orphan = -1;
    ASSERT_EQ(read(pipefd[0], &orphan, sizeof(orphan)), static_cast<ssize_t>(sizeof(orphan)));
    close(pipefd[0]);
    waitpid(mid, nullptr, 0);
    const bool ended = wait_until([&] { return process_gone(orphan); }, 5000000 * kSanitizerTimeScale);
    if (!ended)
        kill(orphan, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(orphan, &status, 0), orphan);
    EXPECT_TRUE(ended) << read_file(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << std::hex << status;
    EXPECT_NE(read_file(out).find("[P] ppid change, old=" + std::to_string(mid)), std::string::npos) << read_file(out);
    shm_unlink(("/" + name).c_str());
}

}  // namespace

// An argument list reaches the program word for word: no shell reads it.
TEST_F(ShmExecutorTest, ArgumentListRunsWithoutAShell)
{
    const std::string rec = dir_ + "/argv_rec";
    const std::string marker = dir_ + "/expanded";
    const std::string cmd = shm_argv_command({kSleeper, rec, "$(touch " + marker + ")", "a b;c", "*"});
    ASSERT_FALSE(cmd.empty());
    int slot = run(cmd);
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(wait_until([&] { return record_lines(rec).size() >= 6; }, 3000000));
    auto lines = record_lines(rec);
    EXPECT_EQ(lines[3], "$(touch " + marker + ")");
    EXPECT_EQ(lines[4], "a b;c");
    EXPECT_EQ(lines[5], "*");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    ch_->set_stop(1, slot);
    EXPECT_EQ(ch_->wait_for_finish(slot, nullptr, 3), 0);

    // Lists that cannot be carried are refused whole.
    EXPECT_EQ(shm_argv_command({"relative/prog", "1"}), "");
    EXPECT_EQ(shm_argv_command({kSleeper, ""}), "");
    EXPECT_EQ(shm_argv_command({kSleeper, "a\nb"}), "");
    EXPECT_EQ(shm_argv_command({kSleeper, std::string("a\x1e" "b")}), "");
}
