// A feedback frame of the task process on the wire of a command connection,
// through the command servers' reply route.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "interface/intf_reply.h"
#include "task/chain_fixture.h"

namespace {

using chain::Chain;

// A feedback frame on the wire of a real connection, and none after the
// connection's slot was reused by another client.
TEST(TaskFeedback, FinishFrameOnTheWireOfTheCommandsConnection) {
    const double start[7] = {};
    Chain c(start);
    struct ReplyRoute final : FeedbackRoute {
        bool live(const rybus_t* f) override { return rybus_route_live(f); }
        int send(const rybus_t* f) override { return intf_reply(f); }
    } route;
    SeamBinding<FeedbackRoute> bound(&route);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    static TcpClient client;
    client.open(sv[0], TCP_CMD_UDS, 0);
    client.feedback_type = 2;
    rybus_t cmd = Chain::command(21, 2, 0xABCD, 0x0002);
    cmd.client = &client;
    cmd.client_gen = client.generation;
    cmd.sockfd = sv[0];

    EXPECT_EQ(c.task().send_feedback(cmd, FB_STARTED, 0x0102, 0), kFeedbackMasked);
    ASSERT_EQ(c.task().send_feedback(cmd, FB_FINISHED, 0x0102, 3), kFeedbackQueued);
    uint8_t buf[64];
    const ssize_t n = recv(sv[1], buf, sizeof buf, 0);
    ASSERT_EQ(n, 7 + 14);
    const uint8_t head[13] = {0xAB, 0xCD, 0x00, 0x02, 0x00, 0x0F, 0xFF, 0x00, 2, 21, 0x01, 0x02, 3};
    EXPECT_EQ(0, std::memcmp(buf, head, sizeof head));

    // The slot now serves another connection: the old command's frame is dropped.
    ASSERT_EQ(c.task().send_feedback(cmd, FB_FINISHED, 0x0103, 0), kFeedbackQueued);
    client.open(sv[0], TCP_CMD_UDS, 0);
    sleep_us(30000);
    ASSERT_EQ(c.task().send_feedback(cmd, FB_FINISHED, 0x0104, 0), kFeedbackNoConnection);
    // Only possibly the 0x0103 frame if it left before the reuse; never 0x0104.
    uint8_t more[64];
    const ssize_t m = recv(sv[1], more, sizeof more, MSG_DONTWAIT);
    if (m > 0) {
        EXPECT_EQ(more[11], 0x03);
    }
    client.reset();
    close(sv[1]);
}

}  // namespace
