// The socket servers of the real controller program (feature flag tcppt,
// option -s), started in private mount and network namespaces with its
// platform paths under a scratch directory. Unix sockets are reached through
// the scratch directory; TCP ports from a helper process that joins the
// controller's network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/net_helpers.h"
#include "support/ns_helpers.h"
#include "support/proc_helpers.h"

namespace {

using namespace test_support;
using Bytes = std::vector<uint8_t>;

const std::string kController = std::string(KELO_BINARY_DIR) + "/src/kelo_controller";

int connect_uds(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Bytes read_for(int fd, size_t n, int ms)
{
    Bytes got;
    pollfd p = {fd, POLLIN, 0};
    while (got.size() < n && poll(&p, 1, ms) == 1) {
        uint8_t buf[256];
        long k = read(fd, buf, sizeof(buf));
        if (k <= 0)
            break;
        got.insert(got.end(), buf, buf + k);
    }
    return got;
}

bool closed_by_peer(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    uint8_t b;
    return poll(&p, 1, ms) == 1 && read(fd, &b, 1) == 0;
}

// A line reply of the controller right after start, before any G-code
// executor exists: result 1, run state 4 in mode 0, nothing queued. Byte 2 is
// whatever error the start left (a missing robot model, for example).
void expect_line_reply(const Bytes& r)
{
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[1], 0x04);
    EXPECT_EQ(r[3], 0);
    EXPECT_EQ(r[4], 0);
}

void send_all(int fd, const Bytes& b) { ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), long(b.size())); }

class ControllerServersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for private namespaces and real-time scheduling";
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        char tmpl[] = "./srv_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        char* real = realpath(tmpl, nullptr);
        dir_ = real;
        free(real);
        ASSERT_EQ(system(("mkdir -p " + dir_ + "/root/tmp").c_str()), 0);
        std::ofstream(dir_ + "/ry_config.ini").close();
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            if (chdir(dir_.c_str()) != 0)
                _exit(120);
            setenv("KELO_PLATFORM_ROOT", (dir_ + "/root").c_str(), 1);
            int out = open((dir_ + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            execl("/usr/bin/unshare", "unshare", "--mount", "--net", "--", "/bin/sh", "-c",
                  "mount --make-rprivate / && mount -t tmpfs tmpfs /dev/shm && exec \"$0\" -s",
                  kController.c_str(), static_cast<char*>(nullptr));
            _exit(121);
        }
        ASSERT_TRUE(wait_until(
            [&] {
                struct stat st;
                return lstat(uds(504).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
            },
            10000000))
            << read_file(dir_ + "/out.txt");
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            // The controller is the unshare's exec'd program: its children go with it.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    std::string uds(int port) { return dir_ + "/root/tmp/kelocontroller_uds_" + std::to_string(port); }
    // Runs `body` in a forked helper that joined the controller's network
    // namespace, with that namespace's loopback brought up.
    void in_controller_net(const std::function<void()>& body)
    {
        in_namespace_of(pid_, "net", CLONE_NEWNET, [&] {
            ASSERT_TRUE(loopback_up());
            body();
        });
    }

    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace

TEST_F(ControllerServersTest, ServesItsPortsAndUnixSockets)
{
    // Every entry of the three servers opened, Unix sockets owner and group only.
    ASSERT_TRUE(wait_until([&] { return read_file(dir_ + "/out.txt").find("init_uds_server, inx=1, tcp_type=3, "
                                                                          "port=504") != std::string::npos; },
                           5000000));
    for (int port : {502, 503, 504, 30000, 30001, 30002, 30003, 30004}) {
        struct stat st;
        ASSERT_EQ(lstat(uds(port).c_str(), &st), 0) << port;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << port;
        EXPECT_EQ(st.st_mode & 07777, 0660u) << port;
    }
    std::string out = read_file(dir_ + "/out.txt");
    for (const char* line : {"init_tcp_server, inx=0, tcp_type=0, port=502", "init_tcp_server, inx=6, tcp_type=10, "
                             "port=30004", "init_uds_server, inx=7, tcp_type=1, port=502",
                             "init_tcp_server, inx=0, tcp_type=0, port=503", "init_tcp_server, inx=0, tcp_type=2, "
                             "port=504", "epoll_tcp_major proc start"})
        EXPECT_NE(out.find(line), std::string::npos) << line;

    // A text line answers with run state 4 after start (no G-code executor yet: result 1).
    int text = connect_uds(uds(504));
    ASSERT_GE(text, 0);
    send_all(text, {'G', '0', '\n'});
    expect_line_reply(read_for(text, 5, 2000));
    close(text);

    // Five clients on Unix 502; the sixth is closed at once, the five stay.
    std::vector<int> five;
    for (int i = 0; i < 5; ++i) {
        five.push_back(connect_uds(uds(502)));
        ASSERT_GE(five.back(), 0);
    }
    int sixth = connect_uds(uds(502));
    ASSERT_GE(sixth, 0);
    EXPECT_TRUE(closed_by_peer(sixth, 2000));
    close(sixth);
    // Bad frames (length 0, protocol 5, unknown code) get no answer and close nothing.
    const Bytes bad = {0, 1, 0, 3, 0, 0, 13, 0, 2, 0, 5, 0, 1, 13, 0, 3, 0, 3, 0, 1, 9};
    for (int fd : five)
        send_all(fd, bad);
    for (int fd : five) {
        pollfd p = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 100), 0);
        close(fd);
    }

    // TCP ports from inside the controller's network: limits of 502 and the
    // text port 504 answer as the Unix sockets do.
    in_controller_net([] {
        std::vector<int> c;
        for (int i = 0; i < 5; ++i) {
            c.push_back(connect_local(502));
            ASSERT_GE(c.back(), 0);
        }
        int extra = connect_local(502);
        ASSERT_GE(extra, 0);
        EXPECT_TRUE(closed_by_peer(extra, 2000));
        for (int fd : c)
            close(fd);
        int t = connect_local(504);
        ASSERT_GE(t, 0);
        send_all(t, {'M', '2', '\n'});
        expect_line_reply(read_for(t, 5, 2000));
        close(t);
        // Two report clients on 29999; a third is closed.
        int r1 = connect_local(29999), r2 = connect_local(29999), r3 = connect_local(29999);
        EXPECT_TRUE(closed_by_peer(r3, 2000));
        close(r1);
        close(r2);
        close(r3);
    });
    EXPECT_FALSE(process_gone(pid_));
}

TEST_F(ControllerServersTest, StreamsItsReportsOnTheUnixSockets)
{
    // Whole reports, each led by its own length: three of every port.
    const struct {
        int port;
        size_t size;
    } ports[] = {{30000, 804}, {30001, 145}, {30002, 587}, {30003, 135}, {30004, 4}};
    for (const auto& p : ports) {
        int fd = connect_uds(uds(p.port));
        ASSERT_GE(fd, 0) << p.port;
        const Bytes got = read_for(fd, 3 * p.size, 2000);
        close(fd);
        ASSERT_GE(got.size(), 3 * p.size) << p.port;
        for (size_t k = 0; k < 3; ++k) {
            const uint8_t* r = got.data() + k * p.size;
            EXPECT_EQ((size_t(r[0]) << 24) | (size_t(r[1]) << 16) | (size_t(r[2]) << 8) | r[3], p.size) << p.port;
        }
    }
    EXPECT_FALSE(process_gone(pid_));
}
