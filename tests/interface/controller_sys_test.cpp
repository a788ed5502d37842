// The running controller: identifications through its command child with our
// stand-in programs (argument lists, the result file and the identification
// header), the timer commands against a stand-in timer service in the
// controller's network namespace, and the terminal on a pseudo-terminal.
#include <fcntl.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <sstream>

#include "support/controller_fixture.h"
#include "support/log_dir_fixture.h"
#include "support/timer_service.h"

namespace {

constexpr uint8_t kFailed = 0x08;
const std::string kFakeIden = std::string(KELO_BINARY_DIR) + "/standins/shm_programs/fake_iden_prog";

Bytes text14(const std::string& t)
{
    Bytes b(14, 0);
    std::copy(t.begin(), t.end(), b.begin());
    return b;
}

class ControllerIdenTest : public ControllerServersTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
#if defined(__SANITIZE_THREAD__)
        // The programs run through the controller's forked command child,
        // which starts threads: ThreadSanitizer ends such a child at once.
        GTEST_SKIP() << "ThreadSanitizer cannot run the controller's command child";
#endif
        ControllerServersTest::SetUp();
        // The stand-in plays the interpreter of the client scripts (at the
        // target's path under the platform root) and the payload servers.
        const std::string interp_dir = dir_ + "/root/home/hv/.HALVORIN/kelo/software/python/bin";
        ASSERT_EQ(system(("mkdir -p " + interp_dir + " " + dir_ + "/scripts").c_str()), 0);
        for (const std::string& to : {interp_dir + "/python3", dir_ + "/load_ident_server", dir_ + "/load_ident_server_ft",
                                      dir_ + "/friction_ident_server"})
            ASSERT_EQ(system(("install -m 0755 " + kFakeIden + " " + to).c_str()), 0);
        for (const char* s : {"friction_ident_client.py", "load_ident_client.py", "load_ident_client_ft.py"})
            std::ofstream(dir_ + "/scripts/" + s) << "# stand-in: the interpreter does the work\n";
    }
};

TEST_F(ControllerIdenTest, PayloadIdentificationRunsTheProgramsAndAnswersTheirResult)
{
    std::ofstream(dir_ + "/fake_iden_plan") << "0 100 400\n1,2,3,4,5,6,7,8,9,10\n";
    int a = connect_uds(uds(502)), b = connect_uds(uds(503));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Sent without waiting: its reply comes when the programs have ended.
    send_all(a, {0, 9, 0, 2, 0, 2, 204, 0});
    ASSERT_TRUE(wait_until([&] { return text_lines(read_file(dir_ + "/iden_argv.log")).size() >= 2; }, 5000000))
        << read_file(dir_ + "/out.txt");
    // Meanwhile: the common info says one runs, and a second start is refused at once.
    Bytes running = command(b, 234, {2});
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[1], 1);
    Bytes refused = command(b, 115, text14("abc"));
    ASSERT_EQ(refused.size(), 5u);
    EXPECT_EQ(refused[0] & kFailed, kFailed);
    EXPECT_EQ(floats(refused, 1), std::vector<double>{-9999.0});

    Bytes head = read_for(a, 7 + 41, 10000);
    ASSERT_EQ(head.size(), 48u) << read_file(dir_ + "/out.txt");
    EXPECT_EQ(head[6], 204);
    EXPECT_EQ(head[7] & kFailed, 0);
    EXPECT_EQ(floats(head, 8), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    auto argv = text_lines(read_file(dir_ + "/iden_argv.log"));
    ASSERT_EQ(argv.size(), 2u);
    // The server is started first, but the two programs record themselves as
    // they get the processor: the server's line is found wherever it is.
    if (argv[1].rfind(dir_ + "/load_ident_server_ft ", 0) == 0)
        std::swap(argv[0], argv[1]);
    EXPECT_EQ(argv[0], dir_ + "/load_ident_server_ft 6 0.000000 0.000000");
    EXPECT_EQ(argv[1].rfind(dir_ + "/root/home/hv/.HALVORIN/kelo/software/python/bin/python3 " + dir_ +
                                "/scripts/load_ident_client_ft.py ",
                            0),
              0u)
        << argv[1];
    EXPECT_EQ(argv[1].substr(argv[1].size() - 2), " 6");
    // The server was stopped once its client had ended.
    ASSERT_TRUE(wait_until([&] { return command(b, 234, {2}).at(1) == 0; }, 5000000));
    close(a);
    close(b);
}

TEST_F(ControllerIdenTest, FrictionTextReachesTheClientAsOneWordAndNothingElseRuns)
{
    std::ofstream(dir_ + "/fake_iden_plan") << "0 100 0\n";
    int a = connect_uds(uds(502));
    ASSERT_GE(a, 0);
    Bytes hostile = command(a, 115, text14("';touch hacked"));
    ASSERT_EQ(hostile.size(), 5u);
    EXPECT_EQ(hostile[0] & kFailed, kFailed);
    Bytes ok = command(a, 115, text14("Kelo-7_x.1"), 10000);
    ASSERT_EQ(ok.size(), 5u) << read_file(dir_ + "/out.txt");
    EXPECT_EQ(ok[0] & kFailed, 0);
    EXPECT_EQ(floats(ok, 1), std::vector<double>{0.0});
    const auto argv = text_lines(read_file(dir_ + "/iden_argv.log"));
    ASSERT_EQ(argv.size(), 1u);
    EXPECT_NE(argv[0].find("/scripts/friction_ident_client.py "), std::string::npos);
    EXPECT_EQ(argv[0].substr(argv[0].size() - 15), " 6 Kelo-7_x.1 B");
    struct stat st;
    EXPECT_NE(stat((dir_ + "/hacked").c_str(), &st), 0);
    close(a);
}

TEST_F(ControllerServersTest, TimerCommandsReachTheTimerService)
{
#if defined(__SANITIZE_THREAD__)
    // The timer service runs in a child forked into the controller's network
    // namespace and starts threads there, which ThreadSanitizer does not allow.
    GTEST_SKIP() << "ThreadSanitizer cannot run threads in a forked child";
#endif
    in_controller_net([] {
        TimerServiceStandin set(8888, 24, 0), cancel(8889, 1, 0);
        ASSERT_TRUE(set.ok());
        ASSERT_TRUE(cancel.ok());
        int c = connect_local(502);
        ASSERT_GE(c, 0);
        Bytes req = {10, 0, 0, 0, 3, 0, 0, 0, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
        Bytes r = command(c, 71, req, 5000);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1], 0);
        auto got = set.received();
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].size(), 24u);
        EXPECT_EQ((Bytes(got[0].begin() + 8, got[0].end())),
                  (Bytes{0, 0, 0, 3, 0, 0, 0, 21, 0, 0, 0, 1, 0, 0, 0, 2}));
        EXPECT_EQ(command(c, 72, {3, 0, 0, 0}).at(1), 0);
        EXPECT_EQ(command(c, 72, {6, 0, 0, 0}).at(1), 0xFF);
        EXPECT_EQ(cancel.connections(), 1);
        EXPECT_EQ(cancel.received().at(0), (Bytes{3}));
        close(c);
    });
}

class ControllerTerminalTest : public ControllerServersTest {
protected:
    void SetUp() override
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        stdin_path_ = ptsname(master_);
        extra_options_ = " -t";
        ControllerServersTest::SetUp();
    }
    void TearDown() override
    {
        ControllerServersTest::TearDown();
        if (master_ >= 0)
            close(master_);
    }
    // The controller's thread of that name, or 0.
    int thread_named(const std::string& name)
    {
        const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
        DIR* d = opendir(dir.c_str());
        int found = 0;
        while (dirent* e = d != nullptr ? readdir(d) : nullptr)
            if (e->d_name[0] != '.' && read_file(dir + "/" + e->d_name + "/comm") == name + "\n")
                found = atoi(e->d_name);
        if (d != nullptr)
            closedir(d);
        return found;
    }
    // User and system CPU ticks of a thread of the controller.
    long cpu_ticks(int tid)
    {
        std::string stat = read_file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid) + "/stat");
        std::stringstream ss(stat.substr(stat.rfind(')') + 2));
        std::string f;
        long total = 0;
        for (int i = 3; i <= 15 && ss >> f; ++i)
            if (i == 14 || i == 15)
                total += atol(f.c_str());
        return total;
    }
    int master_ = -1;
};

TEST_F(ControllerTerminalTest, TypedLinesRunNothingAndTheEndOfInputIsQuiet)
{
    int tid = 0;
    ASSERT_TRUE(wait_until([&] { return (tid = thread_named("terminal_proc")) != 0; }, 5000000));
    const std::string line = "G1 X10 F100\nM2\n" + std::string(300, 'y') + "\n";
    ASSERT_EQ(write(master_, line.data(), line.size()), static_cast<long>(line.size()));
    int c = connect_uds(uds(502));
    ASSERT_GE(c, 0);
    // Every line read (nothing left in the terminal's input) and the thread
    // back asleep in its wait for more: whatever it did with them is done.
    const int slave = open(stdin_path_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    EXPECT_TRUE(wait_until(
        [&] {
            int unread = -1;
            return ioctl(slave, FIONREAD, &unread) == 0 && unread == 0 && thread_state(pid_, tid) == 'S';
        },
        5000000));
    close(slave);
    Bytes state = command(c, 13, {});
    ASSERT_EQ(state.size(), 2u);
    Bytes queued = command(c, 14, {});
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[1] * 256 + queued[2], 0) << "nothing was queued";
    // The logger writes the file on its own thread: its start line is waited for.
    EXPECT_TRUE(wait_until([&] { return read_file(dir_ + "/out.txt").find("termial proc start") != std::string::npos; },
                           5000000));
    EXPECT_EQ(read_file(dir_ + "/out.txt").find("X10"), std::string::npos) << "no line is logged";

    close(master_);
    master_ = -1;
    // The terminal logs nothing when its input ends, and a thread asleep at
    // the end looks like one asleep before it: a fixed time to notice the end,
    // then the span over which its processor time is measured (it judges
    // processor time, not speed).
    sleep_us(200000);
    const long before = cpu_ticks(tid);
    sleep_us(1000000);
    EXPECT_LE(cpu_ticks(tid) - before, 5) << "the terminal spins at the end of its input";
    EXPECT_EQ(command(c, 13, {}).size(), 2u) << "the controller still serves";
    close(c);
}

}  // namespace
