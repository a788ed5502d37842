// The simulator's frame codec and request handling in-process: its CRC and
// request cutter against frames built with the controller's CRC, and one bus
// served over a socketpair (the way bus-master unit tests can use it).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "runtime/crc16.h"
#include "sim.h"
#include "sim_codec.h"
#include "sim_harness.h"

namespace {

using simtest::Bytes;
using simtest::frame;

TEST(SimCodec, CrcMatchesCheckValueAndControllerCrc)
{
    const char* check = "123456789";
    EXPECT_EQ(sim::crc16(reinterpret_cast<const uint8_t*>(check), 9), 0x4B37);
    std::mt19937 rng(7);
    for (int len = 1; len < 300; len += 37) {
        Bytes b(len);
        for (auto& x : b)
            x = static_cast<uint8_t>(rng());
        EXPECT_EQ(sim::crc16(b.data(), b.size()), crc16_modbus(b.data(), len)) << len;
    }
}

// The cutter finds every good request in a stream with noise, stray start
// bytes, a frame with a broken CRC and frames arriving in pieces.
TEST(SimCodec, CutterRecoversFramesFromNoisyStream)
{
    Bytes read16 = frame({0xAA, 0x03, 0x41, 0x07, 0x02});
    Bytes bcast = frame({0xAA, 0x55, 0x67, 0x06, 0x07, 0x00, 0x00, 0x02, 0x80, 0x00});
    Bytes broken = frame({0xAA, 0x01, 0x64, 0x01, 0x00, 0x00, 0x01});
    std::swap(broken[broken.size() - 1], broken[broken.size() - 2]);

    Bytes stream = {0x00, 0x13, 0xAA};  // noise and a lonely start byte
    stream.insert(stream.end(), read16.begin(), read16.end());
    stream.insert(stream.end(), broken.begin(), broken.end());
    stream.insert(stream.end(), bcast.begin(), bcast.end());

    sim::RequestCutter cut;
    std::vector<Bytes> got;
    uint8_t out[sim::kMaxFrame];
    for (size_t i = 0; i < stream.size(); i += 3) {  // three bytes at a time
        cut.feed(stream.data() + i, std::min<size_t>(3, stream.size() - i));
        size_t n;
        while ((n = cut.next(out)) > 0)
            got.emplace_back(out, out + n);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], read16);
    EXPECT_EQ(got[1], bcast);
    EXPECT_GE(cut.bad_crc, 1u);
}

// A stale partial frame (a request cut off mid-way) must not swallow the next one.
TEST(SimCodec, DroppingPartialFrameUncoversNextRequest)
{
    Bytes good = frame({0xAA, 0x01, 0x41, 0x01, 0x00});
    Bytes stream = {0xAA, 0x09, 0x30, 50, 0x08};  // a pass-through of 56 bytes cut after 5
    stream.insert(stream.end(), good.begin(), good.end());
    sim::RequestCutter cut;
    cut.feed(stream.data(), stream.size());
    uint8_t out[sim::kMaxFrame];
    EXPECT_EQ(cut.next(out), 0u);  // still waiting for the long frame...
    size_t n = 0;
    for (int i = 0; i < 8 && n == 0; ++i) {  // ...until the quiet gap drops it
        cut.drop_partial();
        n = cut.next(out);
    }
    ASSERT_EQ(n, good.size());
    EXPECT_EQ(Bytes(out, out + n), good);
}

TEST(SimCodec, OversizedCountIsNotAFrame)
{
    uint8_t head[4] = {0xAA, 0x09, 0x30, 0xFF};  // 255 + 6 bytes would overflow a 256-byte frame
    EXPECT_EQ(sim::request_length(head, 4), -1);
    head[3] = 250;
    EXPECT_EQ(sim::request_length(head, 4), 256);
}

// One bus served over a socketpair: answers, silence for broadcasts.
TEST(SimBus, ServesSocketpair)
{
    sim::Sim s(sim::SimOptions{});
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    s.bus(sim::kMotorBus).start(sv[1], 0);
    Bytes ans = simtest::transact(sv[0], frame({0xAA, 0x02, 0x41, 0x08, 0x1F}), 9);
    EXPECT_EQ(ans, frame({0xAA, 0x02, 0x41, 0x08, 0x1F, 0x00, 0x01}));
    EXPECT_TRUE(simtest::transact(sv[0], frame({0xAA, 0x55, 0x66, 0x04, 0x0B, 0x05, 0x00, 0x10}), 1, 30).empty());
    s.bus(sim::kMotorBus).stop();
    bool quit = false;
    EXPECT_NE(s.execute("joint 1", &quit).find("torque_feed=16"), std::string::npos);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
