// A command connection's sends never wait for the peer: what the socket does
// not take waits in the connection's bounded output buffer, goes out whole
// and in order as the peer reads, and a peer that lets the buffer overflow
// is cut off.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "interface/tcp_client.h"
#include "records/rybus_t.h"

namespace {

// A connection slot on one end of a socket pair with small buffers, so that
// it fills after a few frames.
struct SmallPair {
    TcpClient slot;
    int peer = -1;
    explicit SmallPair(int type = TCP_CMD_UDS)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        const int small = 4096;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        slot.open(sv[0], type, 0);
        peer = sv[1];
        fcntl(peer, F_SETFL, O_NONBLOCK);
    }
    ~SmallPair()
    {
        slot.reset();
        close(peer);
    }
    long send(const std::vector<uint8_t>& b) { return tcp_client_send(&slot, slot.sockfd, slot.generation, b.data(), long(b.size())); }
    // Everything the peer can read now; `eof` set when the stream ended.
    std::vector<uint8_t> drain(bool* eof = nullptr)
    {
        std::vector<uint8_t> got;
        uint8_t buf[4096];
        for (;;) {
            long k = read(peer, buf, sizeof(buf));
            if (k > 0) {
                got.insert(got.end(), buf, buf + k);
                continue;
            }
            if (eof != nullptr)
                *eof = k == 0;
            return got;
        }
    }
};

// A frame of n bytes whose every byte is its sequence number.
std::vector<uint8_t> numbered(int seq, size_t n) { return std::vector<uint8_t>(n, static_cast<uint8_t>(seq)); }

}  // namespace

// Frames sent while the peer reads nothing all return at once; the ones the
// socket could not take wait, and reach the peer whole and in order once it
// reads and the server flushes, with nothing lost or doubled.
TEST(CommandConnectionOutput, WaitsInOrderWithoutBlockingAndDrainsWhole)
{
    SmallPair p;
    const size_t frame = 300;
    int sent = 0;
    while (!p.slot.out_waiting.load() || p.slot.out_len < 4 * int(frame)) {
        ASSERT_EQ(p.send(numbered(sent, frame)), long(frame)) << sent;
        ++sent;
        ASSERT_LT(sent, 200) << "the socket never filled";
    }
    std::vector<uint8_t> got;
    for (int i = 0; i < 100 && got.size() < size_t(sent) * frame; ++i) {
        std::vector<uint8_t> more = p.drain();
        got.insert(got.end(), more.begin(), more.end());
        ASSERT_GE(tcp_client_flush(&p.slot), 0);
    }
    ASSERT_EQ(got.size(), size_t(sent) * frame);
    for (int s = 0; s < sent; ++s)
        for (size_t k = 0; k < frame; ++k)
            ASSERT_EQ(got[size_t(s) * frame + k], uint8_t(s)) << "frame " << s << " byte " << k;
    EXPECT_FALSE(p.slot.out_waiting.load());
    EXPECT_EQ(p.slot.out_len, 0);
}

// A peer that leaves more than the whole output buffer unread is cut off:
// the frame that does not fit is refused, what reached the peer is the
// frames in order up to the end of its stream (nothing of a later frame
// after a cut one), and later sends on the same route go nowhere.
TEST(CommandConnectionOutput, OverflowDropsTheConnectionAfterWholeFrames)
{
    SmallPair p;
    const size_t frame = 326;  // the longest reply frame
    long r = 0;
    int sent = 0;
    while ((r = p.send(numbered(sent, frame))) == long(frame)) {
        ++sent;
        ASSERT_LT(sent, 1000) << "the output was never bounded";
    }
    EXPECT_EQ(r, -1);
    EXPECT_GT(sent * frame, size_t(kOutBufBytes)) << "the buffer took less than its size";
    EXPECT_EQ(p.slot.connected, 0);
    EXPECT_FALSE(p.slot.out_waiting.load());
    bool eof = false;
    std::vector<uint8_t> got = p.drain(&eof);
    EXPECT_TRUE(eof);
    ASSERT_LE(got.size(), size_t(sent) * frame);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], uint8_t(i / frame)) << "byte " << i;
    EXPECT_EQ(p.send(numbered(1, 10)), 0);
    EXPECT_EQ(tcp_client_flush(&p.slot), -1);
}

// Waiting output that the peer takes nothing of for the stall limit drops
// the connection at the server's next flush; before the limit it stays.
TEST(CommandConnectionOutput, StalledOutputIsDroppedAfterTheLimit)
{
    SmallPair p;
    int sent = 0;
    while (!p.slot.out_waiting.load())
        ASSERT_EQ(p.send(numbered(sent++, 200)), 200);
    EXPECT_GT(tcp_client_flush(&p.slot), 0);
    EXPECT_EQ(p.slot.connected, 1);
    {
        std::lock_guard<PiMutex> lk(p.slot.send_lock);
        p.slot.out_moved_us -= uint64_t(kOutStallMs) * 1000;  // as if nothing moved for the whole limit
    }
    EXPECT_EQ(tcp_client_flush(&p.slot), -1);
    EXPECT_EQ(p.slot.connected, 0);
    bool eof = false;
    p.drain(&eof);
    EXPECT_TRUE(eof);
}
