#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/proc_helpers.h"
#include "support/tied_child.h"
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>
#include <memory>
#include <sstream>
#include <stdexcept>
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
    int run(const std::vector<std::string>& argv) { return write_raw(shm_argv_command(argv)); }
    int write_raw(const std::string& text) { return ch_->write(text.data(), text.size()); }

    std::string dir_, name_, out_;
    std::unique_ptr<ShmChannel> ch_;
    pid_t mid_ = -1, exec_pid_ = -1;
};

TEST_F(ShmExecutorTest, RunsCommandAndReportsRealExitStatus)
{
    const std::string rec = dir_ + "/exit3";
    int slot = run({kSleeper, rec, "--exit=3"});
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(ch_->wait_for_finish(slot, nullptr, 5), ShmWaitResult::kDone);
    EXPECT_EQ(record_lines(rec).size(), 4u);
    ASSERT_TRUE(wait_until([&] { return read_file(out_).find("cmd finish") != std::string::npos; }, 2000000));
    std::string out = read_file(out_);
    EXPECT_NE(out.find("[P] execute(0) cmd(" + kSleeper + " " + rec + " --exit=3)"), std::string::npos) << out;
    EXPECT_NE(out.find("[P] execute(0) cmd finish, ret=768"), std::string::npos) << out;  // exit 3 << 8
}

TEST_F(ShmExecutorTest, ProgramRunsInItsOwnGroupAndStopEndsIt)
{
    const std::string rec = dir_ + "/rec";
    int slot = run({kSleeper, rec, "alpha", "b c"});
    ASSERT_GE(slot, 0);
    ASSERT_EQ(ch_->wait_for_run(slot, nullptr, 5), ShmWaitResult::kDone);
    ASSERT_TRUE(wait_until([&] { return record_lines(rec).size() >= 4; }, 3000000));
    auto lines = record_lines(rec);
    pid_t pid = std::stoi(lines[0]);
    EXPECT_EQ(lines[2], rec);
    EXPECT_EQ(lines[3], "alpha");
    EXPECT_EQ(lines[4], "b c");
    EXPECT_NE(getpgid(pid), getpgid(0));
    ASSERT_TRUE(wait_until([&] { return ch_->get_state(slot) == SHM_SLOT_RUNNING; }, 2000000));

    ch_->set_stop(1, slot);
    EXPECT_EQ(ch_->wait_for_finish(slot, nullptr, 1.5), ShmWaitResult::kDone);
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 1000000));
}

TEST_F(ShmExecutorTest, StopKillsProgramThatIgnoresTerm)
{
    const std::string rec = dir_ + "/rec";
    int slot = run({kSleeper, rec, "--ignore-term"});
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(wait_until([&] { return record_lines(rec).size() >= 2; }, 3000000));
    pid_t pid = std::stoi(record_lines(rec)[0]);
    ASSERT_TRUE(wait_until([&] { return ch_->get_state(slot) == SHM_SLOT_RUNNING; }, 2000000));

    int64_t t0 = now_us();
    ch_->set_stop(1, slot);
    EXPECT_EQ(ch_->wait_for_finish(slot, nullptr, 4), ShmWaitResult::kDone);
    int64_t took = now_us() - t0;
    EXPECT_GE(took, kStopGraceUs - 100000);  // SIGTERM alone did not end it
    // The executor stamps nothing of its kill: on the test's clock a second
    // past the grace period leaves a loaded machine room and still tells the
    // kill at the grace period's end from one much later.
    EXPECT_LT(took, kStopGraceUs + 1000000);
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 1000000));
}

TEST_F(ShmExecutorTest, EndsWithItsParentAndLeavesNoProgram)
{
    const std::string rec1 = dir_ + "/rec1", rec2 = dir_ + "/rec2";
    ASSERT_GE(run({kSleeper, rec1}), 0);
    ASSERT_GE(run({kSleeper, rec2, "--ignore-term"}), 0);
    ASSERT_TRUE(wait_until([&] { return record_lines(rec1).size() >= 2 && record_lines(rec2).size() >= 2; },
                           3000000));
    pid_t p1 = std::stoi(record_lines(rec1)[0]), p2 = std::stoi(record_lines(rec2)[0]);
    ASSERT_TRUE(wait_until([&] { return ch_->get_state(0) == 3 && ch_->get_state(1) == 3; }, 2000000));

    int64_t t0 = now_us();
    kill(mid_, SIGKILL);
    waitpid(mid_, nullptr, 0);
    mid_ = -1;
    // The executor stamps nothing of its end: on the test's clock, its
    // once-a-second look at its parent and the end of its programs, with room
    // for a loaded machine.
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
    int slot = run({kSleeper, rec, "$(touch " + marker + ")", "a b;c", "*"});
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(wait_until([&] { return record_lines(rec).size() >= 6; }, 3000000));
    auto lines = record_lines(rec);
    EXPECT_EQ(lines[3], "$(touch " + marker + ")");
    EXPECT_EQ(lines[4], "a b;c");
    EXPECT_EQ(lines[5], "*");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    ch_->set_stop(1, slot);
    EXPECT_EQ(ch_->wait_for_finish(slot, nullptr, 3), ShmWaitResult::kDone);

    // Lists that cannot be carried are refused whole.
    EXPECT_EQ(shm_argv_command({"relative/prog", "1"}), "");
    EXPECT_EQ(shm_argv_command({kSleeper, ""}), "");
    EXPECT_EQ(shm_argv_command({kSleeper, "a\nb"}), "");
    EXPECT_EQ(shm_argv_command({kSleeper, std::string("a\x1e" "b")}), "");
}

// Programs deep in the file system run through the channel with all their
// arguments: a checkout at a path of 200 characters, and the longest command
// the controller builds, an interpreter and a program of nearly PATH_MAX each
// and the 33 parameters of a Modbus task.
TEST_F(ShmExecutorTest, ProgramsAtLongPathsRunWithAllTheirArguments)
{
    for (size_t depth : {size_t(200), size_t(PATH_MAX - 64)}) {
        std::string deep = dir_;
        while (deep.size() < depth - 40)
            deep += "/" + std::string(std::min<size_t>(200, depth - 41 - deep.size() + 1), 'p');
        ASSERT_EQ(system(("mkdir -p '" + deep + "' && cp " + kSleeper + " '" + deep + "/argv_sleeper'").c_str()), 0);
        const std::string program = deep + "/argv_sleeper";
        const std::string rec = deep + "/rec";
        std::vector<std::string> argv = {program, rec, program};  // a second long path as an argument
        for (int i = 0; i < 33; ++i)
            argv.push_back(std::to_string(10000 + i));
        ASSERT_GE(program.size(), depth - 40) << depth;
        const int slot = run(argv);
        ASSERT_GE(slot, 0) << depth;
        ASSERT_TRUE(wait_until([&] { return record_lines(rec).size() >= argv.size() + 1; }, 3000000)) << depth;
        const std::vector<std::string> lines = record_lines(rec);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), argv) << depth;
        ch_->set_stop(1, slot);
        EXPECT_EQ(ch_->wait_for_finish(slot, nullptr, 3), ShmWaitResult::kDone);
    }
}

// ---- Only the controller's own segment is used, and only argument lists run ----

namespace {

// The last "created=N opened=M" line of the intruder's output.
void intruder_counts(const std::string& out, long* created, long* opened)
{
    *created = *opened = -1;
    const size_t at = out.rfind("created=");
    if (at != std::string::npos)
        sscanf(out.c_str() + at, "created=%ld opened=%ld", created, opened);
}

class ShmIntruderTest : public ShmExecutorTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to start a process as another user";
        ShmExecutorTest::SetUp();
        marker_ = dir_ + "/pwned";
    }
    void TearDown() override
    {
        for (pid_t p : {intruder_, host_})
            test_support::end_tied(p);
        for (const std::string& n : names_)
            shm_unlink(("/" + n).c_str());
        ShmExecutorTest::TearDown();
    }
    // A segment name of this test, removed at its end.
    std::string segment(const std::string& suffix)
    {
        names_.push_back(name_ + "_" + suffix);
        return names_.back();
    }
    void start_intruder(const std::string& name, const char* mode)
    {
        intruder_ = test_support::spawn_tied({kIntruder, name, mode, marker_}, dir_ + "/intruder.out");
        ASSERT_GT(intruder_, 0);
        ASSERT_TRUE(wait_until([&] { return intruder_out().find("created=") != std::string::npos; }, 5000000))
            << intruder_out();
    }
    std::string intruder_out() { return read_file(dir_ + "/intruder.out"); }
    // The executor on `name`, as the controller's child.
    void start_host(const std::string& name)
    {
        host_ = test_support::spawn_tied({kExecutorHost, name, dir_ + "/host.out"});
        ASSERT_GT(host_, 0);
    }
    // The exit status of the executor once it ended by itself, -1 while it runs after `us`.
    int host_exit(int64_t us)
    {
        int status = 0;
        if (!wait_until([&] { return waitpid(host_, &status, WNOHANG) == host_; }, us))
            return -1;
        host_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The segment is this (root) process's alone.
    void expect_ours(const std::string& name)
    {
        struct stat st;
        ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_size, static_cast<off_t>(kShmSegmentBytes));
    }
    // Runs one program of our own through `ch` on the executor: it is alive
    // and has taken what the slots held.
    void run_own(ShmChannel& ch)
    {
        const std::string rec = dir_ + "/own";
        const std::string cmd = shm_argv_command({kSleeper, rec, "--exit=0"});
        const int slot = ch.write(cmd.data(), cmd.size());
        ASSERT_GE(slot, 0);
        EXPECT_EQ(ch.wait_for_finish(slot, nullptr, 5), ShmWaitResult::kDone);
        EXPECT_EQ(record_lines(rec).size(), 4u) << read_file(dir_ + "/host.out");
    }

    std::string marker_;
    std::vector<std::string> names_;
    pid_t intruder_ = -1, host_ = -1;
};

}  // namespace

// Another user who made the segment first, open to all and full of commands,
// loses it: the controller's segment is a new one of its own, and nothing the
// intruder wrote ever runs.
TEST_F(ShmIntruderTest, SegmentTakenFirstByAnotherUserIsReplacedAndNothingOfItRuns)
{
    const std::string name = segment("taken");
    start_intruder(name, "precreate");
    const std::string out = intruder_out();
    ASSERT_NE(out.find("ready ino="), std::string::npos) << out;
    const unsigned long their_ino = std::stoul(out.substr(out.find("ready ino=") + 10));

    ShmChannel ch(name.c_str(), true, 0);
    ch.init();
    expect_ours(name);
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &st), 0);
    EXPECT_NE(static_cast<unsigned long>(st.st_ino), their_ino);
    for (int i = 0; i < kShmSlots; ++i)
        EXPECT_EQ(ch.get_state(i), SHM_SLOT_FREE) << i;

    start_host(name);
    run_own(ch);
    sleep_us(200000);  // the intruder keeps trying meanwhile
    EXPECT_NE(access(marker_.c_str(), F_OK), 0) << "the intruder's command ran";
    long created, opened;
    intruder_counts(intruder_out(), &created, &opened);
    EXPECT_EQ(opened, 0) << "the intruder opened our segment";
}

// An intruder that keeps taking the name whenever it is free never gets a
// segment of its own used: each creation either yields the controller's own
// segment or is refused.
TEST_F(ShmIntruderTest, UserRacingForTheNameNeverGetsItsCommandsRun)
{
    const std::string name = segment("race");
    start_intruder(name, "race");
    std::unique_ptr<ShmChannel> ch;
    int made = 0;
    for (int i = 0; i < 20; ++i) {
        try {
            ch = std::make_unique<ShmChannel>(name.c_str(), true, 0);
            ++made;
            expect_ours(name);
        } catch (const std::runtime_error& e) {
            ch.reset();
            EXPECT_NE(std::string(e.what()).find("shm_open"), std::string::npos) << e.what();
        }
    }
    ASSERT_GT(made, 0);
    if (!ch)
        ch = std::make_unique<ShmChannel>(name.c_str(), true, 0);
    ch->init();
    start_host(name);
    run_own(*ch);
    long created, opened;
    intruder_counts(intruder_out(), &created, &opened);
    EXPECT_GE(created, 1) << "the intruder did race for the name";
    EXPECT_EQ(opened, 0) << "the intruder opened our segment";
    EXPECT_NE(access(marker_.c_str(), F_OK), 0) << "the intruder's command ran";
}

// Neither the command child nor the controller's later opening use a segment
// someone else could have written: one of another user, or one open to others.
TEST_F(ShmIntruderTest, ASegmentThatIsNotOursAloneIsRefusedByBothSides)
{
    const std::string theirs = segment("theirs");
    start_intruder(theirs, "precreate");
    EXPECT_THROW(ShmChannel(theirs.c_str(), false, 0), std::runtime_error);
    start_host(theirs);
    EXPECT_EQ(host_exit(5000000), 3) << read_file(dir_ + "/host.out");
    EXPECT_NE(read_file(dir_ + "/host.out").find("[P] command channel refused: segment /" + theirs + " refused: it belongs to another user"),
              std::string::npos)
        << read_file(dir_ + "/host.out");

    const std::string open_one = segment("open");
    ShmChannel ch(open_one.c_str(), true, 0);
    ch.init();
    const std::string cmd = shm_argv_command({"/usr/bin/touch", marker_});
    ASSERT_EQ(ch.write(cmd.data(), cmd.size()), 0);
    ASSERT_EQ(chmod(("/dev/shm/" + open_one).c_str(), 0644), 0);
    EXPECT_THROW(ShmChannel(open_one.c_str(), false, 0), std::runtime_error);
    start_host(open_one);
    EXPECT_EQ(host_exit(5000000), 3) << read_file(dir_ + "/host.out");
    EXPECT_NE(read_file(dir_ + "/host.out").find("mode not 0600"), std::string::npos) << read_file(dir_ + "/host.out");
    EXPECT_NE(access(marker_.c_str(), F_OK), 0);
}

// Whatever reaches a slot, only an argument list of an absolute program runs:
// a shell line, or a list naming a relative program, is refused and its slot freed.
TEST_F(ShmExecutorTest, ShellLineInASlotNeverRuns)
{
    const std::string marker = dir_ + "/shell_ran";
    const std::string mark(1, kShmArgvMark);
    int slot = write_raw("touch " + marker);
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(ch_->wait_for_finish(slot, nullptr, 5), ShmWaitResult::kDone);
    slot = write_raw(mark + "touch" + mark + marker);
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(ch_->wait_for_finish(slot, nullptr, 5), ShmWaitResult::kDone);
    slot = write_raw(mark + "/usr/bin/touch" + mark + mark + marker);  // an empty word: not one we make
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(ch_->wait_for_finish(slot, nullptr, 5), ShmWaitResult::kDone);
    const std::string out = read_file(out_);
    size_t refusals = 0;
    for (size_t at = out.find("[P] execute(0) refused: not an argument list"); at != std::string::npos;
         at = out.find("[P] execute(0) refused: not an argument list", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 3u) << out;
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    // The executor goes on with the next command.
    const std::string rec = dir_ + "/after";
    slot = run({kSleeper, rec, "--exit=0"});
    EXPECT_EQ(ch_->wait_for_finish(slot, nullptr, 5), ShmWaitResult::kDone);
    EXPECT_EQ(record_lines(rec).size(), 4u);
}

