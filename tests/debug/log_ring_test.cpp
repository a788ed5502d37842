#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "debug/log_ring.h"
#include "debug/log_write_buf.h"
#include "debug/log_write_log.h"
#include "runtime/rt_helpers.h"
#include "support/log_dir_fixture.h"

namespace {

// Runs fn on a thread that has marked itself real time, and waits for it.
template <class Fn>
void on_rt_thread(Fn fn)
{
    std::thread t([&] {
        log_mark_rt_thread();
        fn();
    });
    t.join();
}

class LogRingTest : public LogTest {
protected:
    void SetUp() override
    {
        LogTest::SetUp();
        ASSERT_EQ(log_drain_start(&create_joinable_thread), 0);
    }
    void TearDown() override
    {
        log_drain_stop();
        LogTest::TearDown();
    }
};

// The same calls from a real-time thread and from an ordinary thread write
// the same bytes: the ring changes where a line is written, never what.
TEST_F(LogRingTest, RealTimeLinesHaveTheBytesAndOrderOfDirectOnes)
{
    auto calls = [](const char* who) {
        for (int i = 0; i < 5; ++i)
            log_printf("%s line %d\n", who, i);
        console_printf("%s console\n", who);
        const double d[2] = {1.5, -2.0};
        print_doubles("p: ", d, 2);
        print_matrix4("m", std::vector<double>(16, 0.25).data());
        log_topic_write(LogTopic::step, (std::string(who) + " step record").c_str());
        stdout_printf("%s plain %d", who, 7);
        stdout_printf(" continued\n");
        stderr_printf("%s error %s\n", who, "text");
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    calls("direct");  // the first call also writes the time banner
    const std::string direct_err = testing::internal::GetCapturedStderr();
    const std::string direct = testing::internal::GetCapturedStdout();
    EXPECT_EQ(direct_err, "direct error text\n");

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    on_rt_thread([&] { calls("direct"); });
    log_drain_sync();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), direct_err);
    const std::string queued = testing::internal::GetCapturedStdout();
    const size_t banner_end = direct.find("**********\n") + 11;
    ASSERT_NE(banner_end, std::string::npos + 11);
    EXPECT_EQ(queued, direct.substr(banner_end));

    const std::string step = read("log/step/step_log.txt");
    const size_t first = step.find("direct step record");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(step.find("direct step record", first + 1), std::string::npos) << step;
    const std::string sys = read("log/system/sys_log.txt");
    int seen = 0;
    for (const std::string& l : lines(sys))
        seen += l.find("-> [EMG:-99] direct line 4") != std::string::npos ? 1 : 0;
    EXPECT_EQ(seen, 2) << sys;
    EXPECT_EQ(log_ring_dropped_total(), 0u);
}

// A logger that cannot write (standard output is a pipe nobody reads yet)
// lets the ring fill: the writer goes on without waiting, the lines beyond
// the ring are counted as dropped and the count is logged; the lines that
// were kept come out in their order.
TEST_F(LogRingTest, FullRingDropsAndCountsWithoutBlockingTheWriter)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    const int saved = dup(1);
    ASSERT_EQ(dup2(fds[1], 1), 1);
    close(fds[1]);

    constexpr int kLines = 4 * kLogRingSlots;
    const std::string pad(180, 'x');
    on_rt_thread([&] {
        for (int i = 0; i < kLines; ++i)
            log_printf("seq %06d %s\n", i, pad.c_str());
    });
    const uint64_t dropped = log_ring_dropped_total();
    EXPECT_GT(dropped, 0u);

    // Now read everything the logger writes.
    std::string out;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
    });
    log_drain_stop();  // writes out the rest and the count of dropped lines
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    reader.join();
    close(fds[0]);

    int kept = 0, last = -1;
    bool ordered = true;
    size_t at = 0;
    while ((at = out.find("] seq ", at)) != std::string::npos) {
        const int n = std::stoi(out.substr(at + 6, 6));
        ordered = ordered && n > last;
        last = n;
        ++kept;
        ++at;
    }
    EXPECT_TRUE(ordered) << kept << " " << dropped << " last " << last;
    // Every missing line was counted; so were the time banners that did not fit
    // (one per 100 calls), and nothing else.
    const uint64_t missing = static_cast<uint64_t>(kLines - kept);
    EXPECT_GE(dropped, missing);
    EXPECT_LE(dropped, missing + kLines / 100 + 1);
    EXPECT_NE(out.find("[log] " + std::to_string(dropped) + " lines of real-time threads dropped"), std::string::npos)
        << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
}

// Without a logger thread (tools, start-up) a real-time thread writes directly.
// A message longer than a ring slot: written whole by an ordinary thread,
// cut to one slot by a real-time one (which never formats onto a stream).
TEST_F(LogRingTest, LongConsoleMessagesWholeDirectlyCutInTheRing)
{
    const std::string big(3 * kLogRecordBytes, 'x');
    testing::internal::CaptureStderr();
    stderr_printf("%s\n", big.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), big + "\n");

    testing::internal::CaptureStdout();
    on_rt_thread([&] { stdout_printf("%s\n", big.c_str()); });
    log_drain_sync();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), big.substr(0, kLogRecordBytes - 1));
}

TEST_F(LogRingTest, NoLoggerMeansDirectWrites)
{
    log_drain_stop();
    testing::internal::CaptureStdout();
    on_rt_thread([] { console_printf("right away\n"); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "right away\n");
}

}  // namespace
