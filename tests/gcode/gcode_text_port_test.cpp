// G-code lines through the text-port server: one 5-byte reply per line on
// TCP and on the Unix socket, from an epoll server in this process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "gcode_fixture.h"
#include "interface/epoll_server.h"
#include "runtime/platform_path.h"
#include "ry_config/ry_config.h"
#include "support/net_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_for(int fd, size_t n, int ms)
{
    Bytes got;
    pollfd p = {fd, POLLIN, 0};
    while (got.size() < n && poll(&p, 1, ms) == 1) {
        uint8_t buf[64];
        long k = read(fd, buf, std::min(sizeof(buf), n - got.size()));
        if (k <= 0)
            break;
        got.insert(got.end(), buf, buf + k);
    }
    return got;
}

void send_text(int fd, const std::string& s)
{
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), long(s.size()));
}

// Text lines to the G-code executors, as the composition root binds them.
struct GcodeLines final : ServerPlugins {
    explicit GcodeLines(Rybus_proc* p) : proc(p) {}
    int text_line(char* line, rybus_t* frame) override { return gcode_text_line(line, frame, proc); }
    Rybus_proc* proc;
};

class TextPortTest : public GcodeTest {
protected:
    void SetUp() override
    {
        GcodeTest::SetUp();
        const std::string host_tmp = platform_path("/tmp");
        ASSERT_EQ(system(("mkdir -p " + host_tmp).c_str()), 0);
        std::string tmpl = host_tmp + "/gcode_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        uds_path_prefix = "/tmp/" + dir_.substr(dir_.rfind('/') + 1) + "/uds_";
        server_ = std::make_unique<EpollServer>(&proc, &cmd_que, 4, "gcode_test", 0);
        ASSERT_EQ(server_->init_tcp_server(0, 5, TCP_TEXT), ListenResult::kOk);
        ASSERT_EQ(server_->init_uds_server(504, 5, TCP_TEXT_UDS), ListenResult::kOk);
        sockaddr_in sa{};
        socklen_t sl = sizeof(sa);
        getsockname(server_->entry(0)->sockfd, reinterpret_cast<sockaddr*>(&sa), &sl);
        tcp_port_ = ntohs(sa.sin_port);
    }
    void TearDown() override
    {
        server_.reset();
        unlink((dir_ + "/uds_504").c_str());
        rmdir(dir_.c_str());
        GcodeTest::TearDown();
    }
    int connect_uds()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", (dir_ + "/uds_504").c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        return fd;
    }

    GcodeLines lines_{&proc};
    SeamBinding<ServerPlugins> lines_bound_{&lines_};  // before the server exists, after it ends
    std::unique_ptr<EpollServer> server_;
    std::string dir_;
    int tcp_port_ = 0;
};

// One line for each result code, answered with the robot moving in
// mode 1 and one task queued by the first line.
void expect_replies(int fd)
{
    RobotStateScope::runing(1);
    RobotStateScope::mode(1);
    RobotStateScope::error(22);
    const ResultCase lines[] = {
        {"g1 x10 y20 ; c", 0}, {"%", 1}, {"G1 X10 *", 1}, {"G1 M62 P1", 1}, {"G100 M3", 2}, {"G28", 2},
        {"G2 X10 Y0", 11}, {"G2 X10 I5 P0", 13}, {"G2 X10 I5 P1.5", 12}, {"M62 P16", 13}, {"M62", 11},
        {"M67 E2 Q5", 13}, {"H11 I8", 11},
    };
    for (const ResultCase& l : lines) {
        send_text(fd, std::string(l.line) + "\n");
        EXPECT_EQ(read_for(fd, 5, 2000), (Bytes{uint8_t(l.result), 0x11, 22, 0, 1})) << l.line;
    }
    // Empty lines get no reply; a line in two parts runs once, at its newline.
    send_text(fd, "\n\nG1 X");
    EXPECT_TRUE(read_for(fd, 1, 100).empty());
    send_text(fd, "5\n");
    EXPECT_EQ(read_for(fd, 5, 2000), (Bytes{0, 0x11, 22, 0, 2}));
    // A full buffer without a newline is dropped unanswered; the next line stands alone.
    send_text(fd, std::string(319, 'X'));
    EXPECT_TRUE(read_for(fd, 1, 200).empty());
    send_text(fd, "G28\n");
    EXPECT_EQ(read_for(fd, 5, 2000), (Bytes{2, 0x11, 22, 0, 2}));
}

TEST_F(TextPortTest, OneReplyPerLineOnTcp)
{
    int fd = test_support::connect_local(tcp_port_);
    ASSERT_GE(fd, 0);
    expect_replies(fd);
    close(fd);
}

TEST_F(TextPortTest, OneReplyPerLineOnTheUnixSocket)
{
    int fd = connect_uds();
    ASSERT_GE(fd, 0);
    expect_replies(fd);
    close(fd);
}

// The modal state belongs to the process, not to a connection, and a
// dispatched command's own reply never reaches the text client.
TEST_F(TextPortTest, ModalStateIsSharedByConnections)
{
    int a = connect_uds();
    int b = test_support::connect_local(tcp_port_);
    send_text(a, "G91\n");
    EXPECT_EQ(read_for(a, 5, 2000).at(0), 0);
    close(a);
    send_text(b, "G1 X1\nM104 P0\n");
    Bytes r = read_for(b, 10, 2000);
    ASSERT_EQ(r.size(), 10u);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[5], 0);
    EXPECT_TRUE(read_for(b, 1, 100).empty());
    close(b);
    std::vector<task_t> ts = tasks();
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0].move_flags, 0x12);
    ASSERT_EQ(dispatched().size(), 1u);
    EXPECT_EQ(dispatched()[0].function, 12);
}

}  // namespace
