// The terminal on a pseudo-terminal standing in for standard input: typed
// lines, G-code included, are taken in pieces of at most 127 characters and
// dropped (nothing queued, no command run), the end of the input stops the
// reading without spinning, and a stop ends the thread while it waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "interface/gcode_rybus.h"
#include "interface/terminal.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "support/proc_helpers.h"

namespace {

using test_support::wait_until;
constexpr int64_t kWaitUs = 5000000;  // longest wait for the terminal thread to act

// A pseudo-terminal: the test types on the master, the terminal reads the slave.
struct Pty {
    int master = -1;
    int slave = -1;
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave, 0);
        termios t{};
        tcgetattr(slave, &t);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // no echo back to the master
        tcsetattr(slave, TCSANOW, &t);
    }
    ~Pty()
    {
        if (master >= 0)
            close(master);
        close(slave);
    }
    void type(const std::string& s) { ASSERT_EQ(write(master, s.data(), s.size()), static_cast<long>(s.size())); }
    void hang_up()
    {
        close(master);
        master = -1;
    }
};

double thread_cpu_s(pthread_t t)
{
    clockid_t c;
    timespec ts{};
    if (pthread_getcpuclockid(t, &c) != 0 || clock_gettime(c, &ts) != 0)
        return -1;
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

TEST(TerminalTest, TypedLinesAreTakenInPiecesAndDropped)
{
    Pty pty;
    RybusRing que{5};
    // No processor: a terminal that tried to run a line would crash here.
    Terminal term(&que, 0, pty.slave);
    pty.type("G1 X10\n");
    pty.type("M2\n");
    ASSERT_TRUE(wait_until([&] { return term.pieces_read() == 2; }, kWaitUs));
    pty.type(std::string(200, 'x') + "\n");  // 127 characters, then the other 73 and the newline
    ASSERT_TRUE(wait_until([&] { return term.pieces_read() == 4; }, kWaitUs));
    // One more line, read as one piece: the terminal takes a line at a time in
    // order, so a further piece of the long line would have come before it.
    pty.type("M3\n");
    ASSERT_TRUE(wait_until([&] { return term.pieces_read() >= 5; }, kWaitUs));
    EXPECT_EQ(term.pieces_read(), 5u);
    EXPECT_EQ(que.size(), 0);
    EXPECT_FALSE(term.input_ended());
}

TEST(TerminalTest, EndOfInputStopsTheReadingWithoutSpinning)
{
    {
        Pty pty;
        RybusRing que{5};
        Terminal term(&que, 0, pty.slave);
        pty.type("G0 X1\n");
        ASSERT_TRUE(wait_until([&] { return term.pieces_read() == 1; }, kWaitUs));
        pty.hang_up();
        ASSERT_TRUE(wait_until([&] { return term.input_ended(); }, kWaitUs));
        const double before = thread_cpu_s(term.thread);
        // The span over which the ended thread's processor time is measured:
        // it stamps nothing a test could count its idle turns by, so a fixed
        // window stays; it judges processor time, not speed.
        sleep_us(300000);
        EXPECT_LT(thread_cpu_s(term.thread) - before, 0.05) << "the ended terminal must sleep, not spin";
    }
    int null_fd = open("/dev/null", O_RDONLY);
    {
        RybusRing que{5};
        Terminal term(&que, 0, null_fd);
        ASSERT_TRUE(wait_until([&] { return term.input_ended(); }, kWaitUs));
        EXPECT_EQ(term.pieces_read(), 0u);
    }
    close(null_fd);
}

TEST(TerminalTest, StopEndsTheThreadWhileItWaitsForInput)
{
    Pty pty;
    RybusRing que{5};
    int64_t t0 = 0;
    {
        Terminal term(&que, 0, pty.slave);
        // A line read shows the thread in its loop; it then waits for the next.
        pty.type("M2\n");
        ASSERT_TRUE(wait_until([&] { return term.pieces_read() == 1; }, kWaitUs));
        t0 = now_us();
    }
    // Only a bound on a hang: a stop that waited for input would never end.
    EXPECT_LT(now_us() - t0, 2000000);
}

TEST(TerminalTest, TheTranslatorAcceptsNoLine)
{
    for (const char* line : {"G1 X10\n", "M2\n", "", "get_state\n"}) {
        rybus_t r{};
        r.frame.function = 21;
        EXPECT_EQ(gcode_to_rybus(line, &r), -1) << line;
        EXPECT_EQ(r.frame.function, 1);
    }
}

}  // namespace
