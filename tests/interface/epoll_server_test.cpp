// Epoll servers end to end: a server with the command processor runs in this
// process on ephemeral TCP ports and on Unix sockets under a private
// directory; the tests talk to it as clients do.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include <optional>

#include "debug/log_write_buf.h"
#include "interface/epoll_server.h"
#include "interface/intf_reply.h"
#include "runtime/platform_path.h"
#include "ry_config/ry_config.h"
#include "runtime/ring_que.h"
#include "seam/seam.h"
#include "rybus/rybus_fun.h"
#include "rybus/drive_ops.h"
#include "rybus/rybus_proc.h"
#include "support/state_scope.h"
#include "support/proc_helpers.h"
#include "records/task_t.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- test handlers and seams (the real families are other parts' work)

ReplyResult h_get_state(Rybus_proc& p, rybus_t* f, task_t*) { return p.reply_get_state(f); }

ReplyResult h_get_error(Rybus_proc& p, rybus_t* f, task_t*)
{
    uint8_t b[2] = {static_cast<uint8_t>(get_err()), static_cast<uint8_t>(get_war())};
    return p.reply_bytes(f, b, 2);
}

// Echoes the first 20 data bytes and the request length.
ReplyResult h_echo(Rybus_proc& p, rybus_t* f, task_t*)
{
    uint8_t b[22];
    b[0] = static_cast<uint8_t>(f->frame.len >> 8);
    b[1] = static_cast<uint8_t>(f->frame.len);
    std::memcpy(b + 2, f->frame.data, 20);
    return p.reply_bytes(f, b, 22);
}

std::mutex g_kept_mutex;
rybus_t g_kept;  // a route kept for a late reply

ReplyResult h_keep_route(Rybus_proc& p, rybus_t* f, task_t*)
{
    {
        std::lock_guard<std::mutex> lk(g_kept_mutex);
        g_kept = *f;
    }
    return p.reply_state(f, 1);
}

std::atomic<int> g_modbus_calls{0};

int modbus_seam(const uint8_t* req, int n, uint8_t* resp, int cap)
{
    ++g_modbus_calls;
    if (n > cap)
        return 0;
    std::memcpy(resp, req, static_cast<size_t>(n));  // answer with the request itself
    return n;
}

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

int text_seam(char* line, rybus_t* route, CommandSink* commands)
{
    {
        std::lock_guard<std::mutex> lk(g_lines_mutex);
        g_lines.emplace_back(line);
    }
    if (std::strcmp(line, "CMD") == 0) {
        // A line that runs a command with the connection's route.
        rybus_t f = *route;
        f.frame.function = 13;
        f.frame.len = 1;
        commands->execute(&f);
    }
    return line[0] == 'X' ? 1 : 0;
}

// The protocol pieces of this test, text lines running commands with the
// test's command processor; no report streams.
struct TestPlugins final : ServerPlugins {
    explicit TestPlugins(CommandSink* c) : commands(c) {}
    int modbus_tcp(const uint8_t* req, int n, uint8_t* resp, int cap) override { return modbus_seam(req, n, resp, cap); }
    int text_line(char* line, rybus_t* route) override { return text_seam(line, route, commands); }
    CommandSink* commands;
};

// ---- a client

struct Client {
    int fd = -1;
    explicit Client(int f) : fd(f) {}
    ~Client()
    {
        if (fd >= 0)
            close(fd);
    }
    static std::unique_ptr<Client> tcp(int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        return std::make_unique<Client>(fd);
    }
    static std::unique_ptr<Client> uds(const std::string& path)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << path;
        return std::make_unique<Client>(fd);
    }
    void send_bytes(const Bytes& b) { ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), long(b.size())); }
    // Reads exactly n bytes, or what came within the time-out.
    Bytes read_n(size_t n, int ms = 1000)
    {
        Bytes got;
        struct pollfd p = {fd, POLLIN, 0};
        while (got.size() < n && poll(&p, 1, ms) == 1) {
            uint8_t buf[512];
            long k = read(fd, buf, std::min(sizeof(buf), n - got.size()));
            if (k <= 0)
                break;
            got.insert(got.end(), buf, buf + k);
        }
        return got;
    }
    // Nothing arrives within ms.
    bool silent(int ms = 100)
    {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }
    // The server closed the connection.
    bool closed_by_peer(int ms = 1000)
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        uint8_t b;
        return read(fd, &b, 1) == 0;
    }
};

Bytes frame(uint16_t tid, uint16_t prot, uint16_t len, uint8_t fun, const Bytes& data = {})
{
    Bytes b = {uint8_t(tid >> 8), uint8_t(tid), uint8_t(prot >> 8), uint8_t(prot), uint8_t(len >> 8), uint8_t(len),
               fun};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class EpollServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        state_.emplace();
        for (int code : {13, 15, 232, 1})
            rybus_unregister_handler(code);
        ASSERT_EQ(rybus_register_handler(13, h_get_state), RegisterResult::kRegistered);
        ASSERT_EQ(rybus_register_handler(15, h_get_error), RegisterResult::kRegistered);
        ASSERT_EQ(rybus_register_handler(232, h_echo), RegisterResult::kRegistered);
        ASSERT_EQ(rybus_register_handler(1, h_keep_route), RegisterResult::kRegistered);
        // A private directory below the platform's /tmp for this test's sockets.
        const std::string host_tmp = platform_path("/tmp");
        ASSERT_EQ(system(("mkdir -p " + host_tmp).c_str()), 0);
        std::string tmpl = host_tmp + "/epoll_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        uds_path_prefix = "/tmp/" + dir_.substr(dir_.rfind('/') + 1) + "/uds_";
        uds_socket_mode = 0660;
        uds_socket_group.clear();
        server_ = std::make_unique<EpollServer>(&proc_, &cmd_que_, 25, "epoll_test", 0);
    }
    void TearDown() override
    {
        server_.reset();
        state_.reset();
        for (const char* name : {"/uds_502", "/uds_504", "/uds_777"})
            unlink((dir_ + name).c_str());
        rmdir(dir_.c_str());
    }
    // Adds a TCP entry on an ephemeral port and returns the port.
    int tcp_entry(int max_client, int type)
    {
        int idx = server_->entry_count();
        EXPECT_EQ(server_->init_tcp_server(0, max_client, type), ListenResult::kOk);
        struct sockaddr_in sa{};
        socklen_t sl = sizeof(sa);
        getsockname(server_->entry(idx)->sockfd, reinterpret_cast<sockaddr*>(&sa), &sl);
        return ntohs(sa.sin_port);
    }
    std::string uds_path(int port) { return dir_ + "/uds_" + std::to_string(port); }

    RybusRing cmd_que_{5};
    TaskRing task_que_{2048, 52};
    DriveOps drives_;  // the drives' own functions
    Rybus_proc proc_{&cmd_que_, &task_que_, drives_};
    std::optional<RobotStateScope> state_;  // the process's robot state, idle
    TestPlugins plugins_{&proc_};
    SeamBinding<ServerPlugins> plugins_bound_{&plugins_};  // before the server exists, after it ends
    std::unique_ptr<EpollServer> server_;
    std::string dir_;
};

const Bytes kGetState = frame(7, 3, 1, 0x0D);

}  // namespace

TEST_F(EpollServerTest, GetStateAnswersWithEchoedIdsAndState)
{
    auto c = Client::tcp(tcp_entry(5, 0));
    c->send_bytes(kGetState);
    EXPECT_EQ(c->read_n(9), (Bytes{0x00, 0x07, 0x00, 0x03, 0x00, 0x03, 0x0D, 0x10, 0x04}));
    RobotStateScope::runing(2);
    set_report_moving(1);
    c->send_bytes(frame(0xBEEF, 2, 1, 0x0D));
    EXPECT_EQ(c->read_n(9), (Bytes{0xBE, 0xEF, 0x00, 0x02, 0x00, 0x03, 0x0D, 0x00, 0x01}));
}

TEST_F(EpollServerTest, RefusedCommandsAreSilentAndLeaveAWarning)
{
    auto c = Client::tcp(tcp_entry(5, 0));
    // The warning shows the server took the frame (a loaded machine may take
    // it late); only then is its silence meaningful.
    c->send_bytes(frame(1, 3, 40, 21, Bytes(39, 0)));
    EXPECT_TRUE(test_support::wait_until([] { return get_war() == 12; }, 5000000)) << get_war();
    EXPECT_TRUE(c->silent());
    for (const Bytes& f : {frame(2, 3, 1, 3), frame(3, 3, 29, 54, Bytes(28, 0))}) {
        set_war(0);
        c->send_bytes(f);
        EXPECT_TRUE(test_support::wait_until([] { return get_war() == 13; }, 5000000)) << get_war();
        EXPECT_TRUE(c->silent());
    }
    // Code 15 then reports the warning: state byte 0x20 (warning) | 0x10 (state 4).
    c->send_bytes(frame(4, 3, 1, 15));
    EXPECT_EQ(c->read_n(10), (Bytes{0, 4, 0, 3, 0, 4, 15, 0x30, 0, 13}));
}

TEST_F(EpollServerTest, StreamIsCutIntoFrames)
{
    auto c = Client::tcp(tcp_entry(5, 0));
    const Bytes reply7 = {0, 7, 0, 3, 0, 3, 0x0D, 0x10, 4};
    const Bytes reply8 = {0, 8, 0, 3, 0, 3, 0x0D, 0x10, 4};

    // Two frames in one write: two replies, in order.
    c->send_bytes(cat(kGetState, frame(8, 3, 1, 0x0D)));
    EXPECT_EQ(c->read_n(18), cat(reply7, reply8));

    // One frame in two writes (3 + 4 bytes): one reply, when the rest arrives.
    c->send_bytes(Bytes(kGetState.begin(), kGetState.begin() + 3));
    EXPECT_TRUE(c->silent(50));
    c->send_bytes(Bytes(kGetState.begin() + 3, kGetState.end()));
    EXPECT_EQ(c->read_n(9), reply7);
    EXPECT_TRUE(c->silent(50));

    // A header with protocol 5: everything buffered is dropped, the connection stays.
    c->send_bytes(frame(9, 5, 1, 0x0D));
    EXPECT_TRUE(c->silent(50));
    c->send_bytes(kGetState);
    EXPECT_EQ(c->read_n(9), reply7);

    // Length 256 (255 data bytes) is the largest the command set takes.
    Bytes data(255, 0xA5);
    c->send_bytes(frame(10, 3, 256, 232, data));
    Bytes r = c->read_n(7 + 1 + 22);
    ASSERT_EQ(r.size(), 30u);
    EXPECT_EQ(r[8], 0x01);
    EXPECT_EQ(r[9], 0x00);
    EXPECT_EQ(r[10], 0xA5);

    // Length 257 and length 0 are length errors: dropped, the connection stays.
    for (uint16_t bad_len : {uint16_t(257), uint16_t(0)}) {
        c->send_bytes(frame(11, 3, bad_len, 0x0D));
        EXPECT_TRUE(c->silent(50)) << bad_len;
        c->send_bytes(kGetState);
        EXPECT_EQ(c->read_n(9), reply7) << bad_len;
    }
}

TEST_F(EpollServerTest, ShortFrameNeverSeesEarlierBytes)
{
    int port = tcp_entry(5, 0);
    auto a = Client::tcp(port);
    auto b = Client::tcp(port);
    a->send_bytes(frame(1, 3, 21, 232, Bytes(20, 0xEE)));
    Bytes ra = a->read_n(30);
    ASSERT_EQ(ra.size(), 30u);
    EXPECT_EQ(ra[10], 0xEE);
    b->send_bytes(frame(2, 3, 3, 232, {0x11, 0x22}));
    Bytes rb = b->read_n(30);
    ASSERT_EQ(rb.size(), 30u);
    EXPECT_EQ(rb[10], 0x11);
    EXPECT_EQ(rb[11], 0x22);
    for (size_t i = 12; i < 30; ++i)
        EXPECT_EQ(rb[i], 0) << i;
}

TEST_F(EpollServerTest, ClientLimitClosesTheExtraClient)
{
    const int idx = server_->entry_count();
    int port = tcp_entry(5, 0);
    std::vector<std::unique_ptr<Client>> five;
    for (int i = 0; i < 5; ++i) {
        five.push_back(Client::tcp(port));
        five.back()->send_bytes(kGetState);  // each is accepted before the next connects
        ASSERT_EQ(five.back()->read_n(9).size(), 9u);
    }
    auto sixth = Client::tcp(port);
    EXPECT_TRUE(sixth->closed_by_peer());
    for (auto& c : five) {
        c->send_bytes(kGetState);
        EXPECT_EQ(c->read_n(9).size(), 9u);
    }
    // A slot freed by a leaving client takes the next one.
    five.pop_back();
    ASSERT_TRUE(test_support::wait_until([&] { return server_->entry(idx)->client_num.load() == 4; }, 5000000))
        << "the server never noticed the close";
    auto next = Client::tcp(port);
    next->send_bytes(kGetState);
    EXPECT_EQ(next->read_n(9).size(), 9u);
}

TEST_F(EpollServerTest, UnixSocketServesFramesWithRestrictedMode)
{
    ASSERT_EQ(server_->init_uds_server(502, 5, 1), ListenResult::kOk);
    struct stat st;
    ASSERT_EQ(lstat(uds_path(502).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    auto c = Client::uds(uds_path(502));
    c->send_bytes(cat(kGetState, frame(8, 3, 1, 0x0D)));
    EXPECT_EQ(c->read_n(18).size(), 18u);
    c->send_bytes(frame(11, 3, 0, 0x0D));
    EXPECT_TRUE(c->silent(50));
    c->send_bytes(kGetState);
    EXPECT_EQ(c->read_n(9), (Bytes{0, 7, 0, 3, 0, 3, 0x0D, 0x10, 4}));
}

// Slows the log lines of one thread by 20 ms each: the thread that opens a
// listener then takes long enough for the server thread to see the listener's
// first event while the opening is still under way.
struct SlowLogOnThread final : EstopSource {
    std::atomic<std::thread::id> slow{};
    int estop_state() override
    {
        if (std::this_thread::get_id() == slow.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return -99;
    }
};

// A client that connects the moment a listener opens (a client started with
// the controller, retrying until the socket is there) is accepted and served:
// the listener's first event must find its entry, however slowly the opening
// thread goes on.
TEST_F(EpollServerTest, ClientConnectingAsItsListenerOpensIsServed)
{
    SlowLogOnThread slow_log;
    SeamBinding<EstopSource> slow_bound(&slow_log);
    for (int round = 0; round < 5; ++round) {
        server_ = std::make_unique<EpollServer>(&proc_, &cmd_que_, 25, "epoll_test", 0);
        // An entry already open, as in the controller: the server thread then
        // waits on its epoll set rather than idling until a first entry comes.
        tcp_entry(5, 0);
        std::atomic<int> fd{-1};
        std::thread client([&] {
            struct sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", uds_path(502).c_str());
            for (int tries = 0; tries < 2000000 && fd.load() < 0; ++tries) {
                int s = socket(AF_UNIX, SOCK_STREAM, 0);
                if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0)
                    fd = s;
                else
                    close(s);
            }
        });
        slow_log.slow = std::this_thread::get_id();
        ASSERT_EQ(server_->init_uds_server(502, 5, 1), ListenResult::kOk);
        slow_log.slow = std::thread::id{};
        client.join();
        ASSERT_GE(fd.load(), 0) << "round " << round;
        Client c(fd.load());
        c.send_bytes(kGetState);
        ASSERT_EQ(c.read_n(9, 2000).size(), 9u) << "round " << round << ": the first client was never accepted";
    }
}

// A server made closed to clients (the controller's, until its start-up is
// complete) listens, but takes no client and so runs no command of one that
// already connected and sent; once opened, that client is served.
TEST_F(EpollServerTest, AServerClosedToClientsRunsNoCommandUntilOpened)
{
    server_ = std::make_unique<EpollServer>(&proc_, &cmd_que_, 25, "epoll_test", 0, false);
    auto tcp = Client::tcp(tcp_entry(5, 0));
    ASSERT_EQ(server_->init_uds_server(502, 5, 1), ListenResult::kOk);
    auto uds = Client::uds(uds_path(502));
    tcp->send_bytes(kGetState);
    uds->send_bytes(kGetState);
    EXPECT_TRUE(tcp->silent(200));
    EXPECT_TRUE(uds->silent(0));
    EXPECT_EQ(server_->entry(0)->client_num.load(), 0);
    server_->open_to_clients();
    EXPECT_EQ(tcp->read_n(9, 2000).size(), 9u);
    EXPECT_EQ(uds->read_n(9, 2000).size(), 9u);
}

TEST_F(EpollServerTest, UnixSocketTakesModeAndGroupFromSettings)
{
    struct group* g = getgrgid(1);  // any group other than the creator's
    if (g == nullptr || getegid() == 1)
        GTEST_SKIP() << "no second group to test with";
    uds_socket_mode = 0600;
    uds_socket_group = g->gr_name;
    ASSERT_EQ(server_->init_uds_server(502, 5, 1), ListenResult::kOk);
    struct stat st;
    ASSERT_EQ(lstat(uds_path(502).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_gid, 1u);
}

TEST_F(EpollServerTest, StaleSocketIsReplacedButOtherFilesAreLeftAlone)
{
    // A socket file left by an earlier run is removed and bound anew.
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", uds_path(502).c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        close(fd);
    }
    EXPECT_EQ(server_->init_uds_server(502, 5, 1), ListenResult::kOk);
    auto c = Client::uds(uds_path(502));
    c->send_bytes(kGetState);
    EXPECT_EQ(c->read_n(9).size(), 9u);

    // A regular file at the path is not ours: kept, and the entry fails to open.
    { std::ofstream(uds_path(777)) << "keep me"; }
    EXPECT_EQ(server_->init_uds_server(777, 5, 1), ListenResult::kUdsBindFailed);
    std::ifstream in(uds_path(777));
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
    EXPECT_FALSE(uds_remove_stale(777));
}

TEST_F(EpollServerTest, EntryRulesOfInit)
{
    EXPECT_EQ(server_->init_tcp_server(0, 0, 0), ListenResult::kNoClients);
    EXPECT_EQ(server_->init_tcp_server(0, 5, 1), ListenResult::kWrongFamily);
    EXPECT_EQ(server_->init_uds_server(502, 5, 0), ListenResult::kWrongFamily);
    EXPECT_EQ(server_->init_tcp_server(0, 5, 7), ListenResult::kWrongFamily);
    ASSERT_EQ(server_->init_uds_server(502, 5, 1), ListenResult::kOk);
    EXPECT_EQ(server_->init_uds_server(502, 5, 1), ListenResult::kOk);  // already present: nothing added
    EXPECT_EQ(server_->entry_count(), 1);
    EXPECT_EQ(server_->entry(0)->report_period_us, 200000u);
    EXPECT_EQ(report_period_of_port(29999), 4000u);
    EXPECT_EQ(report_period_of_port(30003), 10000u);
    EXPECT_EQ(report_period_of_port(30004), 100000u);
}

TEST_F(EpollServerTest, ModbusFramesGoToTheRegisterStore)
{
    auto c = Client::tcp(tcp_entry(5, 0));
    g_modbus_calls = 0;
    // Read holding registers: unit 1, function 3, address 0, count 2.
    Bytes req = frame(0x0102, 0, 6, 0x01, {0x03, 0x00, 0x00, 0x00, 0x02});
    c->send_bytes(req);
    EXPECT_EQ(c->read_n(req.size()), req);
    EXPECT_EQ(g_modbus_calls.load(), 1);
    // Modbus TCP lengths are 2..254.
    for (uint16_t bad : {uint16_t(1), uint16_t(255)}) {
        c->send_bytes(frame(3, 0, bad, 1, Bytes(bad > 1 ? bad - 1 : 0, 0)));
        EXPECT_TRUE(c->silent(50)) << bad;
    }
    EXPECT_EQ(g_modbus_calls.load(), 1);
}

TEST_F(EpollServerTest, TextLinesGetFiveByteReplies)
{
    {
        std::lock_guard<std::mutex> lk(g_lines_mutex);
        g_lines.clear();
    }
    RobotStateScope::runing(2);
    RobotStateScope::mode(1);
    RobotStateScope::error(0x1FF);
    auto c = Client::tcp(tcp_entry(5, 2));
    c->send_bytes({'G', '0', ' ', 'X'});
    EXPECT_TRUE(c->silent(50));
    c->send_bytes({'1', '\n', '\n', '\n', 'X', '\n'});
    EXPECT_EQ(c->read_n(10), (Bytes{0, 0x12, 0xFF, 0, 0, 1, 0x12, 0xFF, 0, 0}));
    EXPECT_TRUE(c->silent(50));
    {
        std::lock_guard<std::mutex> lk(g_lines_mutex);
        EXPECT_EQ(g_lines, (std::vector<std::string>{"G0 X1", "X"}));
    }
    // 319 bytes without a newline are discarded; 300 bytes then a newline form one line.
    c->send_bytes(Bytes(319, 'A'));
    EXPECT_TRUE(c->silent(100));
    Bytes line(300, 'B');
    line.push_back('\n');
    c->send_bytes(line);
    EXPECT_EQ(c->read_n(5).size(), 5u);
    {
        std::lock_guard<std::mutex> lk(g_lines_mutex);
        ASSERT_EQ(g_lines.size(), 3u);
        EXPECT_EQ(g_lines.back(), std::string(300, 'B'));
    }
}

TEST_F(EpollServerTest, TextClientOnUnixSocketAndNoFrameReplies)
{
    ASSERT_EQ(server_->init_uds_server(504, 5, 3), ListenResult::kOk);
    auto c = Client::uds(uds_path(504));
    c->send_bytes({'M', '1', '\n'});
    EXPECT_EQ(c->read_n(5), (Bytes{0, 0x04, 0, 0, 0}));
    // A command run by a line replies on the text route: not sent, the client
    // only sees its line reply.
    c->send_bytes({'C', 'M', 'D', '\n'});
    EXPECT_EQ(c->read_n(5), (Bytes{0, 0x04, 0, 0, 0}));
    EXPECT_TRUE(c->silent(50));
}

TEST_F(EpollServerTest, LateReplyNeverReachesALaterConnection)
{
    const int idx = server_->entry_count();
    int port = tcp_entry(1, 0);
    auto a = Client::tcp(port);
    a->send_bytes(frame(5, 3, 1, 1));  // the handler keeps the route
    ASSERT_EQ(a->read_n(8).size(), 8u);
    rybus_t kept;
    {
        std::lock_guard<std::mutex> lk(g_kept_mutex);
        kept = g_kept;
    }
    a.reset();
    // The server notices the close and frees the slot.
    ASSERT_TRUE(test_support::wait_until([&] { return server_->entry(idx)->client_num.load() == 0; }, 5000000));
    auto b = Client::tcp(port);
    b->send_bytes(kGetState);
    ASSERT_EQ(b->read_n(9).size(), 9u);
    ASSERT_EQ(kept.client, &server_->entry(0)->clients[0]);  // same slot reused
    EXPECT_EQ(intf_reply(&kept), ReplyResult::kDelivered);
    EXPECT_TRUE(b->silent(100));
    EXPECT_FALSE(rybus_route_live(&kept));
}

namespace {

// Sends `unit` over and over without ever reading, until the server stops
// taking bytes for 300 ms (it is stuck in a send to us, or dropped us) or
// `max_units` went out. Returns the units sent.
long flood_without_reading(int fd, const Bytes& unit, long max_units)
{
    Bytes chunk;
    for (int i = 0; i < 1000; ++i)
        chunk.insert(chunk.end(), unit.begin(), unit.end());
    long bytes = 0;
    while (bytes / long(unit.size()) < max_units) {
        long k = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k > 0) {
            bytes += k;
            continue;
        }
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;  // dropped
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 300) != 1)
            break;
    }
    return bytes / long(unit.size());
}

}  // namespace

// A client that sends commands but never reads its replies fills its socket
// buffer; the server thread must not wait on it for ever (nor for each of its
// thousands of queued commands): the stalled connection is dropped after one
// bounded send, and the other clients of the same server keep being served.
TEST_F(EpollServerTest, ClientThatNeverReadsIsDroppedAndOthersStayServed)
{
    struct Case {
        const char* name;
        int tcp_type;   // kind of the stalled client's entry
        Bytes unit;     // what it sends again and again
    };
    const Case cases[] = {
        {"unix command", 1, frame(9, 2, 1, 232)},
        {"tcp command", 0, frame(9, 2, 1, 232)},
        {"unix text", 3, {'M', '1', '\n'}},
    };
    const int tcp_port = tcp_entry(5, 0);  // entry 0
    auto other = Client::tcp(tcp_port);
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        int idx = 0;
        std::unique_ptr<Client> stalled;
        if (cs.tcp_type == 0) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            int small = 2048;  // a small window: the server's buffer fills sooner
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
            struct sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(tcp_port));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
            stalled = std::make_unique<Client>(fd);
        } else {
            const int port = cs.tcp_type == 1 ? 502 : 504;
            idx = server_->entry_count();
            ASSERT_EQ(server_->init_uds_server(port, 5, cs.tcp_type), ListenResult::kOk);
            stalled = Client::uds(uds_path(port));
        }
        other->send_bytes(kGetState);  // by now the stalled client is accepted too
        ASSERT_EQ(other->read_n(9).size(), 9u);
        const int32_t before = server_->entry(idx)->client_num.load();
        const long sent = flood_without_reading(stalled->fd, cs.unit, 2000000);
        ASSERT_LT(sent, 2000000) << "the server never stopped taking commands";

        other->send_bytes(kGetState);
        EXPECT_EQ(other->read_n(9, 3000).size(), 9u) << "another client is served";

        EXPECT_TRUE(test_support::wait_until(
            [&] { return server_->entry(idx)->client_num.load() == before - 1; }, 10000000))
            << "the stalled client is not dropped";
    }
}

// A client that pipelines thousands of commands and reads its replies only
// later: the replies the socket cannot take wait in the connection's output
// buffer (the server executes none of its further commands meanwhile),
// another client of the same server thread is answered all the while, and
// once the slow client reads, every reply arrives whole and in order.
TEST_F(EpollServerTest, RepliesWaitForALateReaderWhileOthersAreServed)
{
    auto other = Client::tcp(tcp_entry(5, 0));
    ASSERT_EQ(server_->init_uds_server(502, 5, 1), ListenResult::kOk);
    ListenEntry* e = server_->entry(1);
    auto slow = Client::uds(uds_path(502));
    const int n = 6000;
    Bytes all;
    for (int i = 1; i <= n; ++i) {
        Bytes f = frame(uint16_t(i), 3, 1, 0x0D);
        all.insert(all.end(), f.begin(), f.end());
    }
    std::thread sender([&] {
        size_t off = 0;
        while (off < all.size()) {
            long k = send(slow->fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
            if (k <= 0)
                return;
            off += size_t(k);
        }
    });
    ASSERT_TRUE(test_support::wait_until([&] { return e->clients[0].out_waiting.load(); }, 10000000))
        << "the slow client's replies never had to wait";
    other->send_bytes(kGetState);
    EXPECT_EQ(other->read_n(9, 3000).size(), 9u) << "another client is answered while the slow one's replies wait";

    Bytes got = slow->read_n(size_t(n) * 9, 5000);
    sender.join();
    ASSERT_EQ(got.size(), size_t(n) * 9);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ((got[size_t(i) * 9] << 8) | got[size_t(i) * 9 + 1], (i + 1) & 0xFFFF) << "reply " << i;
        ASSERT_EQ(got[size_t(i) * 9 + 6], 0x0D) << "reply " << i;
    }
    EXPECT_EQ(e->client_num.load(), 1) << "a client that reads its replies stays";
}
