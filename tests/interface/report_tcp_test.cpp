// Report streams: an epoll server with its report thread runs in this process,
// in a private network namespace (so the fixed report ports never collide)
// and on Unix sockets under a private directory; the tests read the streams
// as report clients do.
#include <gtest/gtest.h>

#include <optional>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "interface/epoll_server.h"
#include "interface/report_tcp.h"
#include "runtime/platform_path.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "ry_config/ry_config.h"
#include "support/seam_stubs.h"
#include "ry_state/ry_state.h"
#include "support/alloc_probe.h"
#include "support/net_helpers.h"
#include "support/proc_helpers.h"
#include "support/realtime.h"

namespace {

struct Report {
    int64_t arrival_us;  // when its last byte was read
    std::vector<uint8_t> bytes;
};

// One report client: reads the stream and cuts it into reports by their length field.
struct Reader {
    int fd = -1;
    std::vector<uint8_t> pending;
    std::vector<Report> reports;
    bool bad_length = false;

    explicit Reader(int f) : fd(f) {}
    ~Reader() {
        if (fd >= 0) close(fd);
    }
    // Reads what is there; returns false at end of stream.
    bool pump() {
        uint8_t buf[4096];
        const long k = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (k == 0) return false;
        if (k < 0) return true;
        pending.insert(pending.end(), buf, buf + k);
        const int64_t now = now_us();
        while (pending.size() >= 4) {
            const uint32_t n = (uint32_t(pending[0]) << 24) | (uint32_t(pending[1]) << 16) |
                               (uint32_t(pending[2]) << 8) | pending[3];
            if (n < 4 || n > 1024) {
                bad_length = true;
                pending.clear();
                break;
            }
            if (pending.size() < n) break;
            reports.push_back({now, std::vector<uint8_t>(pending.begin(), pending.begin() + n)});
            pending.erase(pending.begin(), pending.begin() + n);
        }
        return true;
    }
    // Mean spacing of the arrivals, us.
    double mean_period_us() const {
        if (reports.size() < 2) return 0;
        return double(reports.back().arrival_us - reports.front().arrival_us) / double(reports.size() - 1);
    }
};

// Reads every reader for ms milliseconds.
void pump_all(const std::vector<Reader*>& readers, int ms) {
    const int64_t end = now_us() + int64_t(ms) * 1000;
    std::vector<pollfd> pf;
    for (Reader* r : readers) pf.push_back({r->fd, POLLIN, 0});
    while (now_us() < end) {
        if (poll(pf.data(), pf.size(), 5) > 0)
            for (size_t i = 0; i < readers.size(); ++i)
                if (pf[i].revents & POLLIN) readers[i]->pump();
    }
}

int connect_uds(const std::string& path, int rcvbuf = 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint64_t timestamp_of(const Report& r) {
    uint64_t t = 0;
    for (int i = 4; i < 12; ++i) t = (t << 8) | r.bytes[i];
    return t;
}

bool g_private_net = false;

// Largest accepted mean period over the nominal one: the report thread's
// wake-up delay lengthens each period a little.
constexpr double kSlack = 1.25;

class ReportStreams : public ::testing::Test {
protected:
    std::optional<StateStubBinding> state_stubs_;  // the robot state's seams, stand-ins
    static void SetUpTestSuite() { g_private_net = test_support::private_network(); }
    void SetUp() override {
        state_stubs_.emplace();
        const double zero[7] = {};
        state_init(zero, 0x3F, 0x3F);
        // A private directory below the platform's /tmp for this test's sockets.
        const std::string host_tmp = platform_path("/tmp");
        mkdir(host_tmp.c_str(), 0755);
        std::string tmpl = host_tmp + "/report_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        uds_path_prefix = "/tmp/" + dir_.substr(dir_.rfind('/') + 1) + "/uds_";
        // Its threads at real-time priority, as the controller starts them: each
        // period starts when the previous report was found due, so at normal
        // priority a loaded machine's wake-up delays of a millisecond stretch
        // every period by as much. Best effort where the rights are missing.
        setenv("KELO_RT_OPTIONAL", "1", 1);
        server_ = std::make_unique<EpollServer>(nullptr, &cmd_que_, 16, "epoll_report_test");
    }
    void TearDown() override {
        server_.reset();
        state_stubs_.reset();
        for (int p : {30000, 30001, 30002, 30003, 30004}) unlink((dir_ + "/uds_" + std::to_string(p)).c_str());
        rmdir(dir_.c_str());
    }
    // The entry of a port and kind.
    ListenEntry* entry_of(int port, int type) {
        for (int i = 0; i < server_->entry_count(); ++i) {
            ListenEntry* e = server_->entry(i);
            if (e->port == port && e->tcp_type == type) return e;
        }
        return nullptr;
    }
    // Waits until the entry counts n clients.
    bool wait_clients(ListenEntry* e, int n, int ms = 2000) {
        return test_support::wait_until([&] { return e->client_num.load() == n; }, int64_t(ms) * 1000, 1000);
    }
    std::string uds(int port) { return dir_ + "/uds_" + std::to_string(port); }

    RybusRing cmd_que_{5};
    // The report streams, as the composition root binds them.
    struct Reports final : ServerPlugins {
        ThreadBody report_thread() override { return &tcp_report_proc; }
    } reports_;
    SeamBinding<ServerPlugins> reports_bound_{&reports_};
    std::string dir_;
    std::unique_ptr<EpollServer> server_;
};

TEST(ReportTolerance, WindowLessBufferTimeClampedAtZero) {
    struct Row {
        uint64_t window, snd, period;
        uint32_t len;
        uint64_t tolerance;
    } rows[] = {
        {90000000, 16384, 4000, 804, 90000000 - 10 * 4000},  // 8192 / 804 = 10 reports
        {90000000, 0, 4000, 804, 90000000},
        // A Unix socket buffer holding more than the whole window of short
        // reports: the difference is negative and the client gets no grace.
        {90000000, 8 * 1024 * 1024, 100000, 4, 0},
        {90000000, 212992, 200000, 145, 0},
        {90000000, 212992, 4000, 804, 90000000 - 132 * 4000},
    };
    for (const Row& r : rows)
        EXPECT_EQ(report_fail_tolerance_us(r.window, r.snd, r.len, r.period), r.tolerance) << r.snd << " " << r.len;
}

TEST_F(ReportStreams, EveryPortCarriesItsReportAtItsPeriod) {
    ASSERT_TRUE(g_private_net) << "needs a private network namespace";
    struct Port {
        int port;
        uint32_t size;
        double period_us;
    } ports[] = {
        {29999, 32, 4000}, {30000, 804, 4000}, {30001, 145, 200000},
        {30002, 587, 200000}, {30003, 135, 10000}, {30004, 4, 100000},
    };
    std::vector<std::unique_ptr<Reader>> readers;
    std::vector<Reader*> all;
    for (const Port& p : ports) {
        ASSERT_EQ(server_->init_tcp_server(p.port, p.port == 29999 ? 2 : 5, 10), ListenResult::kOk) << p.port;
        const int fd = test_support::connect_local(p.port);
        ASSERT_GE(fd, 0) << p.port;
        readers.push_back(std::make_unique<Reader>(fd));
        all.push_back(readers.back().get());
    }
    {
        // Only the full-state report carries the server's stamp; the others
        // are timed by their arrival here, so this reader runs at real-time
        // priority (below the report thread's), as a report client on the
        // box would: at normal priority a loaded machine delays a read by
        // tens of milliseconds, a tenth of the slow ports' periods.
        const test_support::RealtimeScope rt(kReportPriority - 5);
        pump_all(all, 1300);
    }
    for (size_t i = 0; i < readers.size(); ++i) {
        const Reader& r = *readers[i];
        const Port& p = ports[i];
        EXPECT_FALSE(r.bad_length) << p.port;
        ASSERT_GE(r.reports.size(), 5u) << p.port;
        for (const Report& rep : r.reports) ASSERT_EQ(rep.bytes.size(), p.size) << p.port;
        EXPECT_EQ(r.reports[0].bytes[3], p.size & 0xFF) << p.port;
        printf("report port %d: %zu reports of %u bytes, mean period %.1f us\n", p.port, r.reports.size(), p.size,
               r.mean_period_us());
        // Each period starts when the previous report was found due, so the
        // spacing is the period plus the thread's wake-up delay: never shorter,
        // and only a little longer.
        EXPECT_GT(r.mean_period_us(), p.period_us * 0.98) << p.port;
        EXPECT_LT(r.mean_period_us(), p.period_us * kSlack) << p.port;
    }
    // The full-state report's own time stamps follow its period.
    const Reader& full = *readers[1];
    const double stamped = double(timestamp_of(full.reports.back()) - timestamp_of(full.reports.front())) /
                           double(full.reports.size() - 1);
    EXPECT_GT(stamped, 4000 * 0.98);
    EXPECT_LT(stamped, 4000 * kSlack);
}

TEST_F(ReportStreams, UnixSocketsCarryTheSameReports) {
    const struct {
        int port;
        uint32_t size;
    } ports[] = {{30000, 804}, {30001, 145}, {30002, 587}, {30003, 135}, {30004, 4}};
    std::vector<std::unique_ptr<Reader>> readers;
    std::vector<Reader*> all;
    for (const auto& p : ports) {
        ASSERT_EQ(server_->init_uds_server(p.port, 5, 11), ListenResult::kOk) << p.port;
        const int fd = connect_uds(uds(p.port));
        ASSERT_GE(fd, 0);
        readers.push_back(std::make_unique<Reader>(fd));
        all.push_back(readers.back().get());
    }
    pump_all(all, 450);
    for (size_t i = 0; i < readers.size(); ++i) {
        ASSERT_GE(readers[i]->reports.size(), 2u) << ports[i].port;
        for (const Report& rep : readers[i]->reports) EXPECT_EQ(rep.bytes.size(), ports[i].size);
    }
    const std::vector<uint8_t>& r30003 = readers[3]->reports[0].bytes;
    EXPECT_EQ(std::vector<uint8_t>(r30003.begin(), r30003.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 135}));
}

TEST_F(ReportStreams, ControlBoxOutputByteWhenTheControlBoxExists) {
    state_stubs().cgpio_pack_digit_auxoutput = [](uint8_t* buf, uint32_t* len) { buf[(*len)++] = 0xA5; };
    uint8_t buf[kReportBufBytes];
    ASSERT_EQ(build_report(server_.get(), 30004, buf), 5u);
    EXPECT_EQ(buf[3], 5);
    EXPECT_EQ(buf[4], 0xA5);
    state_stubs().cgpio_pack_digit_auxoutput = nullptr;
    EXPECT_EQ(build_report(server_.get(), 30004, buf), 4u);
}

TEST_F(ReportStreams, FullStateSlowsToFiveMillisecondsWhileTheSensorStreams) {
    state_stubs().ft_ssr_is_started = [] { return 1; };
    ASSERT_EQ(server_->init_uds_server(30000, 5, 11), ListenResult::kOk);
    Reader r(connect_uds(uds(30000)));
    ASSERT_GE(r.fd, 0);
    pump_all({&r}, 600);
    ASSERT_GE(r.reports.size(), 50u);
    const double stamped = double(timestamp_of(r.reports.back()) - timestamp_of(r.reports.front())) /
                           double(r.reports.size() - 1);
    EXPECT_GT(stamped, 5000 * 0.98);
    EXPECT_LT(stamped, 5000 * kSlack);
}

// A client that stops reading neither delays the others nor corrupts its own
// stream: what it gets after it resumes is whole reports in order; once it
// stays stalled beyond its tolerance it is dropped and its slot freed.
TEST_F(ReportStreams, StalledClientKeepsAWholeStreamThenIsDropped) {
    ASSERT_TRUE(g_private_net) << "needs a private network namespace";
    ASSERT_EQ(server_->init_tcp_server(30000, 5, 10), ListenResult::kOk);
    ListenEntry* e = entry_of(30000, 10);
    ASSERT_NE(e, nullptr);
    Reader good(test_support::connect_local(30000));
    // A small receive buffer: the server's sends soon come up short once it stops reading.
    Reader slow(test_support::connect_local(30000, 2048));
    ASSERT_TRUE(wait_clients(e, 2));
    // A fixed, small send buffer on the server's side of the slow client (the
    // second slot; no autotuning), so that its stall shows within a fraction
    // of a second.
    const int sndbuf = 4096;
    ASSERT_EQ(setsockopt(e->clients[1].sockfd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)), 0);
    // Its tolerance, fixed at its first send from the 90 s window, shrunk to 0.6 s.
    ASSERT_TRUE(test_support::wait_until([&] { return e->clients[1].fail_tolerance_us.load() != 0; }, 5000000, 1000));
    e->clients[1].fail_tolerance_us = 600000;

    // The slow client reads nothing for a while (its buffers fill, sends come
    // up short and then move nothing), then catches up.
    pump_all({&good}, 300);
    pump_all({&good, &slow}, 300);
    ASSERT_FALSE(slow.bad_length);
    ASSERT_GE(slow.reports.size(), 2u);
    ASSERT_TRUE(slow.pending.size() < 804u);
    for (size_t i = 1; i < slow.reports.size(); ++i) {
        ASSERT_EQ(slow.reports[i].bytes.size(), 804u);
        ASSERT_GT(timestamp_of(slow.reports[i]), timestamp_of(slow.reports[i - 1])) << i;
    }

    // Now it stalls for good; the good client's reports keep their pace, by
    // the server's own stamps.
    const size_t before = good.reports.size();
    pump_all({&good}, 2500);
    ASSERT_GE(good.reports.size(), before + 2);
    const double good_period = double(timestamp_of(good.reports.back()) - timestamp_of(good.reports[before])) /
                               double(good.reports.size() - 1 - before);
    EXPECT_LT(good_period, 4000 * kSlack);
    EXPECT_EQ(e->client_num.load(), 1);  // the stalled client is gone
    EXPECT_EQ(server_->report_client_num.load(), 1);
    // Its connection was closed: after what was buffered, end of stream.
    const int64_t deadline = now_us() + 3000000;
    bool open = true;
    while (open && now_us() < deadline) {
        pollfd p{slow.fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) open = slow.pump();
    }
    EXPECT_FALSE(open);
}

TEST_F(ReportStreams, ClosedClientIsDroppedAndItsSlotReused) {
    ASSERT_EQ(server_->init_uds_server(30003, 1, 11), ListenResult::kOk);
    ListenEntry* e = entry_of(30003, 11);
    {
        Reader r(connect_uds(uds(30003)));
        ASSERT_TRUE(wait_clients(e, 1));
        pump_all({&r}, 50);
        EXPECT_FALSE(r.reports.empty());
    }
    ASSERT_TRUE(wait_clients(e, 0));
    EXPECT_EQ(server_->report_client_num.load(), 0);
    Reader again(connect_uds(uds(30003)));
    ASSERT_TRUE(wait_clients(e, 1));
    pump_all({&again}, 50);
    EXPECT_FALSE(again.reports.empty());
}

TEST_F(ReportStreams, ReportThreadAllocatesNothingPerReport) {
    for (int p : {30000, 30001, 30002, 30003, 30004})
        ASSERT_EQ(server_->init_uds_server(p, 2, 11), ListenResult::kOk);
    std::vector<std::unique_ptr<Reader>> readers;
    std::vector<Reader*> all;
    for (int p : {30000, 30001, 30002, 30003, 30004}) {
        readers.push_back(std::make_unique<Reader>(connect_uds(uds(p))));
        all.push_back(readers.back().get());
    }
    for (int p : {30000, 30001, 30002, 30003, 30004}) ASSERT_TRUE(wait_clients(entry_of(p, 11), 1));
    pump_all(all, 300);  // first uses (shared segment, logging) are behind us
    for (Reader* r : all) r->reports.reserve(1000);
    for (Reader* r : all) r->pending.reserve(8192);
    // Only the report thread runs now: count every allocation of the process
    // while the streams flow, reading into buffers that no longer grow.
    allocprobe::start_all();
    const int64_t end = now_us() + 400000;
    uint8_t sink[4096];
    while (now_us() < end)
        for (Reader* r : all) (void)!recv(r->fd, sink, sizeof(sink), MSG_DONTWAIT);
    const long allocs = allocprobe::stop_all();
    EXPECT_EQ(allocs, 0);
}

}  // namespace

// A client that never reads is dropped once it has taken nothing for the
// failure window, on a slow port too, where its buffers would otherwise
// absorb reports for far longer than the window (hours over TCP, minutes on a
// Unix socket); a client that reads on the same port stays.
TEST_F(ReportStreams, NonReaderOnASlowPortIsDroppedAfterTheWindow) {
    struct Case {
        const char* name;
        int type;
    } cases[] = {{"tcp", 10}, {"unix", 11}};
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        const bool tcp = cs.type == 10;
        if (tcp && !g_private_net) {
            ADD_FAILURE() << "needs a private network namespace";
            continue;
        }
        ASSERT_EQ(tcp ? server_->init_tcp_server(30001, 5, 10) : server_->init_uds_server(30001, 5, 11),
                  ListenResult::kOk);
        ListenEntry* e = entry_of(30001, cs.type);
        ASSERT_NE(e, nullptr);
        e->fail_window_us = 1000000;  // 1 s instead of 90 s
        auto connect_one = [&](int rcvbuf) {
            return tcp ? test_support::connect_local(30001, rcvbuf) : connect_uds(uds(30001), rcvbuf);
        };
        Reader reading(connect_one(0));
        Reader idle(connect_one(2048));  // reads nothing at all
        ASSERT_TRUE(wait_clients(e, 2));
        const int64_t end = now_us() + 30000000;
        while (e->client_num.load() > 1 && now_us() < end) pump_all({&reading}, 100);
        EXPECT_EQ(e->client_num.load(), 1) << "the idle client is dropped";
        // The one that reads keeps its stream: whole reports at the port's period.
        const size_t before = reading.reports.size();
        pump_all({&reading}, 700);
        EXPECT_GE(reading.reports.size(), before + 2);
        EXPECT_FALSE(reading.bad_length);
        EXPECT_EQ(e->client_num.load(), 1);
        // The idle one's stream ends after what it was sent.
        pollfd pf = {idle.fd, POLLIN, 0};
        while (now_us() < end && (poll(&pf, 1, 100) <= 0 || idle.pump())) {
        }
        EXPECT_LT(now_us(), end) << "the idle client's connection was never closed";
    }
}
