/*
 * Checks how motor-loop values become the float frames that clients of two TCP ports receive. The
 * first test publishes a snapshot, takes it back and builds both frame layouts directly; the
 * second shows that the log call publishes nothing while nobody is connected; the third runs the
 * whole path over real sockets. The published snapshot outlives a test, so the order of publish
 * and take matters across tests.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "debug/log_write_log.h"
#include "streams/tau_stream.h"
#include "interface/tcp_server.h"
#include "runtime/rt_helpers.h"
#include "seam/seam.h"
#include "support/net_helpers.h"
#include "support/proc_helpers.h"

namespace {

using test_support::connect_local;
using test_support::private_network;
using test_support::wait_until;

// The index counts 4-byte floats, not bytes: index 9 reads bytes 36 to 39. Copying avoids an
// unaligned read through a cast pointer.
float fp32_at(const uint8_t* frame, int index)
{
    float f;
    std::memcpy(&f, frame + 4 * index, 4);  // little-endian host
    return f;
}

// Reads exactly n bytes; false on end or time-out.
bool read_exact(int fd, uint8_t* buf, int n)
{
    // TCP may deliver a frame in pieces, so each pass asks only for the bytes still missing.
    int got = 0;
    while (got < n) {
        ssize_t r = recv(fd, buf + got, static_cast<size_t>(n - got), 0);
        if (r <= 0)
            return false;
        got += static_cast<int>(r);
    }
    return true;
}

TauSnapshot sample_snapshot()
{
    TauSnapshot s{};
    for (int i = 0; i < 7; ++i) {
        s.q[i] = 1.5 + i;
        s.dq[i] = 0.1 * i;
        s.tau_sensed[i] = -2.25;
        s.tau_model[i] = 3.0;
        s.tau_friction[i] = 4.0;
        // Neither frame is expected to carry ddq or tau_hold; 99 would stand out in a checked
        // slot.
        s.ddq[i] = 99;
        s.tau_hold[i] = 99;
    }
    for (int i = 0; i < 6; ++i)
        s.ft[i] = 0.5 * i;
    s.state = 7;
    return s;
}

TEST(TauStream, FramesCarryScaledValuesInTheirLayout)
{
    tau_snapshot_publish(sample_snapshot());
    TauStreamValues v;
    ASSERT_EQ(tau_snapshot_take(&v), 0);
    EXPECT_EQ(tau_snapshot_take(&v), -1);  // taken once

    uint8_t f[kTauFrameBytes];
    build_tau_frame(v, 1.0, f);
    EXPECT_EQ(fp32_at(f, 0), 37.0f);
    // Here the leading number leaves itself out: (37 + 1) * 4 = 152 bytes.
    EXPECT_EQ((fp32_at(f, 0) + 1) * 4, kTauFrameBytes);
    EXPECT_EQ(fp32_at(f, 1), 1.0f);
    EXPECT_FLOAT_EQ(fp32_at(f, 2 + 3), 300.0f);     // dq[3] x 1000
    EXPECT_EQ(fp32_at(f, 9), -2250.0f);             // sensed torque
    EXPECT_EQ(fp32_at(f, 16), 3000.0f);             // model torque
    EXPECT_EQ(fp32_at(f, 23), 4000.0f);             // with friction
    EXPECT_EQ(fp32_at(f, 30), 1500.0f);             // q[0]
    EXPECT_EQ(fp32_at(f, 36), 7500.0f);             // q[6]
    EXPECT_EQ(fp32_at(f, 37), 7.0f);                // state, unscaled

    uint8_t g[kFtTauFrameBytes];
    build_ft_tau_frame(v, 5.0, g);
    EXPECT_EQ(fp32_at(g, 0), 22.0f);
    // In this layout the leading number includes itself: 22 * 4 = 88 bytes.
    EXPECT_EQ(fp32_at(g, 0) * 4, kFtTauFrameBytes);
    EXPECT_EQ(fp32_at(g, 1), 5.0f);
    EXPECT_EQ(fp32_at(g, 9), 1500.0f);              // q[0]
    EXPECT_EQ(fp32_at(g, 16), 0.0f);                // ft[0]
    EXPECT_EQ(fp32_at(g, 21), 2500.0f);             // ft[5]
}

TEST(TauStream, NothingIsPublishedWithoutClients)
{
    TauStreamValues v;
    // Empties what an earlier test may have left, or the final take could succeed on old data.
    while (tau_snapshot_take(&v) == 0) {
    }
    TauSnapshot s = sample_snapshot();
    SeamBinding<TauSink> sink(tau_stream_sink());
    Rlog::write_buf_tau(s.q, s.dq, s.ddq, s.tau_sensed, s.tau_model, s.tau_friction, s.tau_hold, s.ft, 0);
    EXPECT_EQ(tau_snapshot_take(&v), -1);
}

TEST(TauStream, LogInitServesBothPorts)
{
    if (!private_network())
        GTEST_SKIP() << "needs a private network namespace";
    log_init(0, nullptr, nullptr);
    SeamBinding<TauSink> sink(tau_stream_sink());  // as the composition root binds it
    TauSnapshot s = sample_snapshot();
    for (int port : {kTauStreamPort, kFtTauStreamPort}) {
        SCOPED_TRACE(port);
        const int len = port == kTauStreamPort ? kTauFrameBytes : kFtTauFrameBytes;
        int fd = -1;
        ASSERT_TRUE(wait_until([&] { return (fd = connect_local(port)) >= 0; }, 2000000));
        // Publishing must wait for the client to be counted, since without one the values are
        // dropped.
        ASSERT_TRUE(wait_until([] { return tau_stream_client_count() == 1; }, 2000000));
        // Sized for the longer frame, 152 bytes, so it also holds the 88 of the other port.
        uint8_t frame[kTauFrameBytes];
        // The count is expected to start at 1 again on the second port.
        for (double expected_counter : {1.0, 2.0}) {
            // The motor loop publishes until the client thread has sent a frame.
            bool got = false;
            // Up to 100 tries of 20 ms each, about two seconds per frame.
            for (int i = 0; i < 100 && !got; ++i) {
                Rlog::write_buf_tau(s.q, s.dq, s.ddq, s.tau_sensed, s.tau_model, s.tau_friction, s.tau_hold,
                                    s.ft, 0);
                pollfd p{fd, POLLIN, 0};
                got = poll(&p, 1, 20) == 1 && read_exact(fd, frame, len);
            }
            ASSERT_TRUE(got);
            EXPECT_EQ(fp32_at(frame, 0), port == kTauStreamPort ? 37.0f : 22.0f);
            EXPECT_EQ(fp32_at(frame, 1), static_cast<float>(expected_counter));
        }
        close(fd);
        // The thread notices the closed connection and frees the place.
        EXPECT_TRUE(wait_until([] { return tau_stream_client_count() == 0; }, 3000000));
    }
}

}  // namespace
