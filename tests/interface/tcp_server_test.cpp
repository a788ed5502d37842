/*
 * Checks over real sockets that a server built for one client closes a second connection without
 * sending data, and takes a new one once the first has gone. The client function runs on the
 * server's side and blocks in recv, so the test steers it by closing its own ends and polls
 * `served` and the client count to follow it.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "interface/tcp_server.h"
#include "support/net_helpers.h"
#include "support/proc_helpers.h"

namespace {

using test_support::connect_local;
using test_support::private_network;
using test_support::wait_until;

TEST(TcpServerTest, OneClientAtATime)
{
    if (!private_network())
        GTEST_SKIP() << "needs a private network namespace";
    // Static because the client function captures nothing and can reach only objects that outlive
    // this scope.
    static std::atomic<int> served{0};
    static TcpServer* server = nullptr;
    // The client function holds its connection until the peer closes it.
    server = new TcpServer(40123, 1, "", "test_server", [](void* arg) -> void* {
        int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
        ++served;
        char c;
        while (recv(fd, &c, 1, 0) > 0) {
        }
        close(fd);
        server->remove_client();
        return nullptr;
    });
    int a = -1;
    ASSERT_TRUE(wait_until([&] { return (a = connect_local(40123)) >= 0; }, 2000000));
    ASSERT_TRUE(wait_until([&] { return served.load() == 1; }, 2000000));
    int b = connect_local(40123);
    ASSERT_GE(b, 0);
    char c;
    EXPECT_EQ(recv(b, &c, 1, 0), 0);  // refused: closed at once
    EXPECT_EQ(server->client_count(), 1);
    close(b);
    close(a);
    // The first client must be counted out before the next connect, or d could be refused as b
    // was.
    ASSERT_TRUE(wait_until([&] { return server->client_count() == 0; }, 2000000));
    int d = connect_local(40123);
    ASSERT_GE(d, 0);
    EXPECT_TRUE(wait_until([&] { return served.load() == 2; }, 2000000));
    close(d);
    ASSERT_TRUE(wait_until([&] { return server->client_count() == 0; }, 2000000));
    server->remove_client();  // at 0 stays 0
    EXPECT_EQ(server->client_count(), 0);
}

}  // namespace
