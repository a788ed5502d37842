// End-to-end: the real controller program in a scratch working directory, in
// private mount and network namespaces (own /dev/shm, no network); its other
// platform paths lie under the scratch directory's root.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/ns_helpers.h"
#include "support/tied_child.h"
#include "support/proc_helpers.h"
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rprocess.h"
#include "runtime/rt_helpers.h"
#include "runtime/shm_channel.h"

namespace {

using namespace test_support;

const std::string kController = std::string(KELO_BINARY_DIR) + "/src/kelo_controller";

// Children of `parent` named `comm`.
std::vector<pid_t> children_named(pid_t parent, const std::string& comm)
{
    std::vector<pid_t> found;
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return found;
    while (dirent* e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        int ppid = 0;
        char state = 0;
        sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid);
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm && state != 'Z')
            found.push_back(pid);
    }
    closedir(d);
    return found;
}

// Starts the controller in `dir` (exec'd in place of this fork, so it is our
// child). `tied`: it dies with this process; off where the test is about the
// controller's own rule for the death of its parent. `before`: a shell command
// run in the controller's namespaces just before it starts.
pid_t launch_controller(const std::string& dir, bool tied = true, const std::string& before = "")
{
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (tied)
        test_support::tie_to_parent(parent);
    if (chdir(dir.c_str()) != 0)
        _exit(120);
    setenv("KELO_PLATFORM_ROOT", (dir + "/root").c_str(), 1);
    unsetenv("KELO_ADMIN_PASSWORD_FILE");
    int out = open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    const std::string line = "mount --make-rprivate / && mount -t tmpfs tmpfs /dev/shm && " + before + "exec \"$0\"";
    execl("/usr/bin/unshare", "unshare", "--mount", "--net", "--", "/bin/sh", "-c", line.c_str(), kController.c_str(),
          static_cast<char*>(nullptr));
    _exit(121);
}

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for private namespaces and real-time scheduling";
#if defined(__SANITIZE_THREAD__)
        // The controller forks its command child, which starts threads; under
        // ThreadSanitizer every process is multi-threaded (its own helper
        // thread), and a thread started in such a fork's child ends the child.
        GTEST_SKIP() << "ThreadSanitizer cannot run the controller's command child";
#endif
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        char tmpl[] = "./ctl_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = real_path(tmpl);
        mkdir((dir_ + "/root").c_str(), 0755);
        std::ofstream(dir_ + "/ry_config.ini").close();
    }
    void TearDown() override
    {
        for (pid_t p : {launcher_, controller_, child_})
            if (p > 0 && !process_gone(p))
                kill(p, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!dir_.empty()) {
            EXPECT_EQ(sanitizer_report(out() + read_file(dir_ + "/err.txt")), "") << "in the controller or its child";
        }
    }
    // Launches and waits until the controller runs and its child listens.
    void start(const std::string& before = "")
    {
        controller_ = launch_controller(dir_, true, before);
        ASSERT_GT(controller_, 0);
        ASSERT_TRUE(wait_until(
            [&] {
                return read_file(dir_ + "/out.txt").find("[P] start program monitor") != std::string::npos &&
                       !children_named(controller_, "Kelo_sub_main").empty();
            },
            10000000))
            << read_file(dir_ + "/out.txt") << read_file(dir_ + "/err.txt");
        child_ = children_named(controller_, "Kelo_sub_main")[0];
    }
    // Runs `body` in a forked copy of this process that has moved into the
    // controller's mount namespace, where "/dev/shm" holds its segment (the
    // test process itself has library threads, so it cannot move).
    void in_namespace(const std::function<void()>& body) { in_namespace_of(controller_, "mnt", CLONE_NEWNS, body); }
    std::string out() { return read_file(dir_ + "/out.txt"); }

    std::string dir_;
    pid_t launcher_ = -1, controller_ = -1, child_ = -1;
};

TEST_F(ControllerTest, StartsAsControllerAndCommandChild)
{
    // A socket file left by an earlier run with socket servers (none start without tcppt).
    mkdir((dir_ + "/root/tmp").c_str(), 0755);
    const std::string stale = dir_ + "/root/tmp/kelocontroller_uds_502";
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", stale.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << stale;
        close(fd);
    }
    start();
    struct stat st;
    EXPECT_TRUE(wait_until([&] { return stat(stale.c_str(), &st) != 0; }, 3000000));
    std::string text = out();
    for (const char* line : {"[EMG:-99] Kernel Type: 1\n", "[EMG:-99] version: h2,v2.8.2\n",
                             "[EMG:-99] main proc start\n", "[EMG:-99] UTC: "})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Flushed before the fork: the banner is written once, not once per process.
    EXPECT_EQ(text.find("main proc start"), text.rfind("main proc start"));
    EXPECT_NE(read_file(dir_ + "/err.txt").find("Fork a process to execute system cmd\n"), std::string::npos);

    EXPECT_EQ(trim(read_file("/proc/" + std::to_string(controller_) + "/comm")), "main_proc");
    bool monitor = false;
    DIR* d = opendir(("/proc/" + std::to_string(child_) + "/task").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            monitor = monitor || trim(read_file("/proc/" + std::to_string(child_) + "/task/" + e->d_name +
                                                "/comm")) == std::string("Kelo_sub_monitor").substr(0, 15);  // the kernel keeps 15 characters
    closedir(d);
    EXPECT_TRUE(monitor);

    // Real-time priority 2 with locked memory for the controller, not for its child.
    struct sched_param sp;
    ASSERT_TRUE(wait_until([&] { return sched_getscheduler(controller_) == SCHED_FIFO; }, 3000000));
    ASSERT_EQ(sched_getparam(controller_, &sp), 0);
    EXPECT_EQ(sp.sched_priority, 2);
    EXPECT_EQ(sched_getscheduler(child_), SCHED_OTHER);
    std::string status = read_file("/proc/" + std::to_string(controller_) + "/status");
    size_t lck = status.find("VmLck:");
    ASSERT_NE(lck, std::string::npos);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer turns mlockall into a no-op (its shadow memory cannot be locked).
    EXPECT_GT(atol(status.c_str() + lck + 6), 0);
#endif

    // Its logs in the working directory.
    EXPECT_NE(read_file(dir_ + "/log/system/sys_log.txt").find("main proc start"), std::string::npos);

    in_namespace([] {
        struct stat st;
        ASSERT_EQ(stat("/dev/shm/RyShardMemory", &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(kShmSegmentBytes));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "the commands are no one else's to read or write";
    });
}

TEST_F(ControllerTest, RunsOutsideProgramsThroughTheChannel)
{
    start();
    in_namespace([&] {
        // Identification status: -1 after init, then what the program reports.
        Rprocess::init_iden_status();
        EXPECT_EQ(Rprocess::get_iden_code(), -1);
        EXPECT_EQ(Rprocess::get_iden_progress(), 0);
        int slot = Rprocess::execute({kFakeIden, "0", "100"}, nullptr, 5, 10);
        EXPECT_EQ(slot, 0);
        EXPECT_EQ(Rprocess::get_finished(slot), 1);
        EXPECT_EQ(Rprocess::get_iden_code(), 0);
        EXPECT_EQ(Rprocess::get_iden_progress(), 100);

        // The child reports real exit statuses.
        EXPECT_EQ(Rprocess::execute({kSleeper, dir_ + "/exit3", "--exit=3"}, nullptr, -1, 10), 0);
        EXPECT_TRUE(wait_until([&] { return out().find("cmd finish, ret=768") != std::string::npos; }, 2000000));

        // Nothing to run, no program path, or more than a slot holds: refused, never cut.
        EXPECT_EQ(Rprocess::execute({}, nullptr, -1, -1), -1);
        EXPECT_EQ(Rprocess::execute({"true"}, nullptr, -1, -1), -1);
        EXPECT_EQ(Rprocess::execute({kSleeper, std::string(kShmCmdBytes, 'x')}, nullptr, -1, -1), -1);

        // Four slots, then none; every word reaches the program as it is.
        const std::string word = "a b;$(touch " + dir_ + "/expanded)";
        std::vector<std::string> recs;
        for (int i = 0; i < 4; ++i) {
            recs.push_back(dir_ + "/rec" + std::to_string(i));
            EXPECT_EQ(Rprocess::execute({kSleeper, recs.back(), word}, nullptr, -1, -1), i);
        }
        EXPECT_EQ(Rprocess::execute({kSleeper, dir_ + "/rec4"}, nullptr, -1, -1), -1);
        ASSERT_TRUE(wait_until([&] { return record_lines(recs[3]).size() >= 3; }, 3000000));
        EXPECT_EQ(record_lines(recs[3])[2], recs[3]);
        EXPECT_EQ(record_lines(recs[3])[3], word);
        EXPECT_NE(access((dir_ + "/expanded").c_str(), F_OK), 0);
        for (int i = 0; i < 4; ++i)
            Rprocess::stop(i, true);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(Rprocess::get_finished(i), 1);

        // One offline task at a time.
        EXPECT_EQ(offline_task_is_finished(), 1);
        EXPECT_EQ(offline_task_is_stopping(), 1);
        int off = offline_task_execute({kSleeper, dir_ + "/off1"});
        EXPECT_GE(off, 0);
        EXPECT_EQ(offline_task_is_finished(), 0);
        EXPECT_EQ(offline_task_execute({kSleeper, dir_ + "/off2"}), -2);
        ASSERT_TRUE(wait_until([&] { return record_lines(dir_ + "/off1").size() >= 2; }, 3000000));
        offline_task_stop();
        EXPECT_EQ(offline_task_is_stopping(), 1);
        EXPECT_TRUE(wait_until([] { return offline_task_is_finished() == 1; }, 3000000));
        EXPECT_GE(offline_task_execute({kSleeper, dir_ + "/off3", "--exit=0"}), 0);
        EXPECT_TRUE(wait_until([] { return offline_task_is_finished() == 1; }, 3000000));

        // A stop ends a program that ignores SIGTERM within the grace period.
        const std::string rec = dir_ + "/stubborn";
        slot = Rprocess::execute({kSleeper, rec, "--ignore-term"}, nullptr, -1, -1);
        ASSERT_GE(slot, 0);
        ASSERT_TRUE(wait_until([&] { return record_lines(rec).size() >= 2; }, 3000000));
        pid_t stubborn = std::stoi(record_lines(rec)[0]);
        // The program monitor has seen the process (it names its pid).
        ASSERT_TRUE(wait_until(
            [&] { return out().find(" PID is: " + std::to_string(stubborn) + "\n") != std::string::npos; },
            3000000))
            << out();
        int64_t t0 = now_us();
        Rprocess::stop(slot, true);
        EXPECT_LT(now_us() - t0, 3000000);
        EXPECT_EQ(Rprocess::get_finished(slot), 1);
        EXPECT_TRUE(wait_until([&] { return process_gone(stubborn); }, 1000000));
    });
}

// Another local user who takes the segment's name before the controller starts
// and keeps racing for it gets nothing run: the controller starts with a
// segment of its own, which no one else can open, and its child runs only
// what the controller asks.
TEST_F(ControllerTest, UserRacingForTheSegmentGetsNothingRun)
{
    const std::string marker = dir_ + "/pwned", intruder_out = dir_ + "/intruder.out";
    start(kIntruder + " RyShardMemory race " + marker + " > " + intruder_out + " 2>&1 & ");
    auto counts = [&](long* created, long* opened) {
        const std::string t = read_file(intruder_out);
        const size_t at = t.rfind("created=");
        *created = *opened = -1;
        if (at != std::string::npos)
            sscanf(t.c_str() + at, "created=%ld opened=%ld", created, opened);
    };
    long created = -1, opened = -1;
    counts(&created, &opened);
    EXPECT_GE(created, 1) << "the intruder had the name first\n" << read_file(intruder_out);
    in_namespace([&] {
        struct stat st;
        ASSERT_EQ(stat("/dev/shm/RyShardMemory", &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const std::string rec = dir_ + "/own";
        const int slot = Rprocess::execute({kSleeper, rec, "--exit=0"}, nullptr, 5, 10);
        EXPECT_GE(slot, 0);
        EXPECT_EQ(Rprocess::get_finished(slot), 1);
        EXPECT_EQ(record_lines(rec).size(), 4u) << out();
    });
    // The intruder keeps trying meanwhile: two more of its reports (about
    // 100 ms apart) come after the controller's program ran.
    auto reports = [&] {
        const std::string t = read_file(intruder_out);
        size_t n = 0;
        for (size_t at = t.find("created="); at != std::string::npos; at = t.find("created=", at + 1))
            ++n;
        return n;
    };
    const size_t reports_before = reports();
    EXPECT_TRUE(wait_until([&] { return reports() >= reports_before + 2; }, 10000000));
    counts(&created, &opened);
    EXPECT_EQ(opened, 0) << "the intruder opened the controller's segment";
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the intruder's command ran\n" << out();
    EXPECT_EQ(out().find("refused: not an argument list"), std::string::npos) << out();
}

TEST_F(ControllerTest, ChildEndsWithTheControllerAndTakesItsProgramsAlong)
{
    start();
    const std::string rec1 = dir_ + "/rec1", rec2 = dir_ + "/rec2";
    in_namespace([&] {
        ASSERT_EQ(Rprocess::execute({kSleeper, rec1}, nullptr, 5, -1), 0);
        ASSERT_EQ(Rprocess::execute({kSleeper, rec2, "--ignore-term"}, nullptr, 5, -1), 1);
    });
    ASSERT_TRUE(wait_until([&] { return record_lines(rec1).size() >= 2 && record_lines(rec2).size() >= 2; },
                           3000000));
    pid_t p1 = std::stoi(record_lines(rec1)[0]), p2 = std::stoi(record_lines(rec2)[0]);
    // The program monitor has seen both processes (it names their pids).
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string o = out();
            return o.find(" PID is: " + std::to_string(p1) + "\n") != std::string::npos &&
                   o.find(" PID is: " + std::to_string(p2) + "\n") != std::string::npos;
        },
        3000000))
        << out();

    int64_t t0 = now_us();
    kill(controller_, SIGKILL);
    waitpid(controller_, nullptr, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child_, &status, 0), child_);  // we are the subreaper of the orphan
    // The child stamps nothing of its end: on the test's clock, its
    // once-a-second look at its parent and the end of its programs, with room
    // for a loaded machine.
    EXPECT_LT(now_us() - t0, 2500000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_TRUE(wait_until([&] { return process_gone(p1) && process_gone(p2); }, 500000));
    EXPECT_NE(out().find("[P] ppid change, old="), std::string::npos) << out();
    EXPECT_NE(out().find("[P] listen shm over"), std::string::npos);
    EXPECT_NE(read_file(dir_ + "/err.txt").find("Command process Exit!!!\n"), std::string::npos);
}

TEST_F(ControllerTest, ControllerDiesWithItsLauncher)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t test_pid = getpid();
    pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    launcher_ = launcher;  // killed by TearDown if the test stops early
    if (launcher == 0) {
        test_support::tie_to_parent(test_pid);
        pid_t c = launch_controller(dir_, false);
        (void)!write(pipefd[1], &c, sizeof(c));
        for (;;)
            pause();
    }
    close(pipefd[1]);
    ASSERT_EQ(read(pipefd[0], &controller_, sizeof(controller_)), static_cast<ssize_t>(sizeof(controller_)));
    close(pipefd[0]);
    ASSERT_TRUE(wait_until(
        [&] { return trim(read_file("/proc/" + std::to_string(controller_) + "/comm")) == "main_proc"; },
        10000000));
    ASSERT_TRUE(wait_until([&] { return !children_named(controller_, "Kelo_sub_main").empty(); }, 5000000));
    child_ = children_named(controller_, "Kelo_sub_main")[0];

    kill(launcher, SIGKILL);
    waitpid(launcher, nullptr, 0);
    int status = 0;
    ASSERT_EQ(waitpid(controller_, &status, 0), controller_);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(waitpid(child_, &status, 0), child_);  // and the child follows
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

TEST_F(ControllerTest, WithoutConfigurationFileTheControllerEndsAndItsChildFollows)
{
    unlink((dir_ + "/ry_config.ini").c_str());
    controller_ = launch_controller(dir_);
    ASSERT_GT(controller_, 0);
    int status = 0;
    ASSERT_EQ(waitpid(controller_, &status, 0), controller_);
    EXPECT_TRUE(WIFEXITED(status)) << status;  // the configuration decides the status
    EXPECT_NE(out().find("ERROR!! config file load failed! exit!"), std::string::npos) << out();
    EXPECT_TRUE(wait_until([&] { return out().find("[P] listen shm over") != std::string::npos; }, 2500000))
        << out();
}

}  // namespace
