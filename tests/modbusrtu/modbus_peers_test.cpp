// Independent Modbus peers against our slave: mbpoll as the master over TCP
// (port 502 in a private network namespace of this test) and over RTU (a
// pseudo-terminal pair linked to the server's line), one register store
// behind both; tshark's Modbus dissector over a capture of the TCP traffic.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>

#include "interface/epoll_server.h"
#include "modbus_fakes.h"
#include "modbus_wire.h"
#include "modbusrtu/modbus_tcp.h"
#include "modbusrtu/modbusrtu_server.h"
#include "modbusrtu/reg_map.h"
#include "modbusrtu/reg_store.h"
#include "support/net_helpers.h"
#include "support/proc_helpers.h"
#include "support/tied_child.h"

namespace {

using namespace test_support;

bool have(const char* program) { return access(program, X_OK) == 0; }

// The socket server's Modbus TCP plug-in, as the composition root binds it.
struct ModbusPlugins final : ServerPlugins {
    int modbus_tcp(const uint8_t* req, int n, uint8_t* resp, int cap) override
    {
        return modbus_tcp_serve(req, n, resp, cap);
    }
};

class ModbusPeersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || !have("/usr/bin/mbpoll"))
            GTEST_SKIP() << "needs root (private network namespace) and mbpoll";
        ASSERT_TRUE(private_network());
        reset_register_store_for_test();
        bind_register_hooks(robot_, drives_);
        ASSERT_TRUE(link_.start());
        port_485_dev = link_.a.slave;
        rtu_ = std::make_unique<ModbusrtuServer>(0);
        ASSERT_TRUE(rtu_->running());
        tcp_ = std::make_unique<EpollServer>(nullptr, nullptr, 4, "modbus_peers", 0);
        ASSERT_EQ(tcp_->init_tcp_server(502, 5, 0), ListenResult::kOk);
        int fd = -1;
        ASSERT_TRUE(wait_until([&] { return (fd = connect_local(502)) >= 0; }, 3000000));
        close(fd);
    }
    void TearDown() override
    {
        tcp_.reset();
        rtu_.reset();
        reset_register_store_for_test();
    }
    // mbpoll over TCP or RTU; the values it read (or wrote, as it echoes them).
    // `values` (after the device or host) are written; without them mbpoll reads.
    std::vector<long> mbpoll(bool rtu, const std::string& args, const std::string& values = "", int* status = nullptr)
    {
        const std::string where = rtu ? "-m rtu -b 9600 -P none -s 1 " + args + " " + link_.b.slave
                                      : "-m tcp -p 502 " + args + " 127.0.0.1";
        std::string out = run_output("/usr/bin/mbpoll -0 -1 -o 2 " + where + " " + values + " 2>&1", status);
        last_output_ = out;
        return mbpoll_values(out);
    }

    FakeRobot robot_;
    DriveOps drives_;  // the joint bus's own functions (no bus here)
    RtuScratchConfig cfg_;  // before the servers, which write its file
    FakeOfflineTasks tasks_;
    SeamBinding<OfflineTasks> b3_{&tasks_};
    ModbusPlugins plugins_;
    SeamBinding<ServerPlugins> b4_{&plugins_};
    PtyLink link_;
    std::unique_ptr<ModbusrtuServer> rtu_;
    std::unique_ptr<EpollServer> tcp_;
    std::string last_output_;
};

using V = std::vector<long>;

}  // namespace

TEST_F(ModbusPeersTest, OneStoreBehindBothTransports)
{
    // Holding registers: written over TCP, read over RTU, and back.
    int st = 0;
    mbpoll(false, "-a 1 -t 4 -r 100", "11 22 33", &st);
    EXPECT_EQ(st, 0) << last_output_;
    EXPECT_EQ(mbpoll(true, "-a 1 -t 4 -r 100 -c 3"), (V{11, 22, 33})) << last_output_;
    mbpoll(true, "-a 1 -t 4 -r 101", "4444", &st);
    EXPECT_EQ(st, 0) << last_output_;
    EXPECT_EQ(mbpoll(false, "-a 7 -t 4 -r 100 -c 3"), (V{11, 4444, 33})) << last_output_;

    // Coils: written over RTU, read over TCP.
    mbpoll(true, "-a 1 -t 0 -r 40", "1 0 1", &st);
    EXPECT_EQ(st, 0) << last_output_;
    EXPECT_EQ(mbpoll(false, "-a 1 -t 0 -r 40 -c 3"), (V{1, 0, 1})) << last_output_;

    // Discrete inputs and input registers are set by the system side only.
    get_discrete_input_cell(50)->set_value(1);
    EXPECT_EQ(mbpoll(false, "-a 1 -t 1 -r 49 -c 3"), (V{0, 1, 0})) << last_output_;
    EXPECT_EQ(mbpoll(true, "-a 1 -t 1 -r 49 -c 3"), (V{0, 1, 0})) << last_output_;
    const double joints[7] = {-0.5, 1.2345, 0, 0, 0, 0, 0};
    set_joint_pos(joints);
    RobotStateScope::error(23);
    EXPECT_EQ(mbpoll(false, "-a 1 -t 3 -r 89 -c 2"), (V{0xFEE2, 707})) << last_output_;
    EXPECT_EQ(mbpoll(true, "-a 1 -t 3 -r 89 -c 2"), (V{0xFEE2, 707})) << last_output_;
    EXPECT_EQ(mbpoll(true, "-a 1 -t 3 -r 32"), (V{23})) << last_output_;

    // The register map: mode and state.
    RobotStateScope::mode(0);
    RobotStateScope::runing(4);
    mbpoll(true, "-a 1 -t 4 -r 32", "2", &st);
    EXPECT_EQ(st, 0) << last_output_;
    EXPECT_EQ(mbpoll(false, "-a 1 -t 4 -r 32 -c 2"), (V{2, 4})) << last_output_;
    EXPECT_EQ(mbpoll(false, "-a 1 -t 0 -r 145"), (V{1})) << last_output_;

    // The RTU line's own settings as registers 11..14, over TCP.
    EXPECT_EQ(mbpoll(false, "-a 1 -t 4 -r 11 -c 4"), (V{1, 1, 1, 0})) << last_output_;
}

TEST_F(ModbusPeersTest, ExceptionsOverTcpDecodeCleanlyInTshark)
{
    if (!have("/usr/bin/tshark"))
        GTEST_SKIP() << "needs tshark";
    char tmpl[] = "./cap_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string cap = std::string(tmpl) + "/modbus.pcapng";
    const pid_t test_pid = getpid();
    pid_t shark = fork();
    ASSERT_GE(shark, 0);
    if (shark == 0) {
        test_support::tie_to_parent(test_pid);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl("/usr/bin/tshark", "tshark", "-i", "lo", "-f", "tcp port 502", "-w", cap.c_str(), "-q",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // The capture has begun once its file has a header. tshark loads all its
    // dissectors first, which a loaded machine stretches to tens of seconds:
    // the bound is only that of a failing run.
    ASSERT_TRUE(wait_until(
        [&] {
            struct stat s;
            return stat(cap.c_str(), &s) == 0 && s.st_size > 0;
        },
        120000000));
    sleep_us(500000);

    // Some ordinary traffic of the independent master.
    int st = 0;
    mbpoll(false, "-a 1 -t 4 -r 10 -c 3", "", &st);
    mbpoll(false, "-a 1 -t 0 -r 3", "1", &st);
    mbpoll(false, "-a 1 -t 3 -r 0 -c 125", "", &st);
    EXPECT_EQ(st, 0) << last_output_;

    struct Case {
        const char* what;
        Bytes pdu;
        int code;
    };
    const Case cases[] = {
        {"function 8", {0x08, 0, 0, 0, 0}, 1},
        {"read 126 registers", join({3}, u16s({0, 126})), 3},
        {"address out of range", join({3}, u16s({500, 20})), 2},
        {"coil value 0x1234", join({5}, u16s({3, 0x1234})), 3},
        {"16 byte count mismatch", join(join({16}, u16s({0, 2})), {5, 0, 1, 0, 2, 0}), 3},
        {"15 with 10 coils in 1 byte", join(join({15}, u16s({0, 10})), {1, 0xFF}), 3},
    };
    int fd = connect_local(502);
    ASSERT_GE(fd, 0);
    uint16_t tid = 0x4100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes req = mbap(++tid, 0x33, c.pdu);
        ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), long(req.size()));
        Bytes r = read_quiet(fd, 2000, 50);
        Bytes expect = {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, 3, 0x33, uint8_t(c.pdu[0] | 0x80), uint8_t(c.code)};
        EXPECT_EQ(r, expect);
    }
    close(fd);
    sleep_us(500000);
    kill(shark, SIGINT);
    int status = 0;
    waitpid(shark, &status, 0);

    const std::string read = "/usr/bin/tshark -r " + cap + " -d tcp.port==502,mbtcp ";
    // Only the request with the byte count that does not match is malformed
    // (on purpose); no response is.
    std::string malformed =
        run_output(read + "-Y '_ws.malformed || _ws.expert.severity == \"Error\"' -T fields -e tcp.srcport "
                          "-e mbtcp.trans_id 2>/dev/null");
    // Source port 502 at the start of a line: a client's port may end in 502.
    EXPECT_EQ(("\n" + malformed).find("\n502\t"), std::string::npos) << malformed;
    EXPECT_NE(malformed.find("\t16645\n"), std::string::npos) << malformed;
    std::string responses =
        run_output(read + "-Y 'mbtcp && tcp.srcport == 502' -T fields -e mbtcp.trans_id -e modbus.func_code "
                          "-e modbus.exception_code 2>/dev/null");
    // Every exception response decodes with its function and code.
    for (int i = 0; i < 6; ++i) {
        char line[64];
        snprintf(line, sizeof(line), "%d\t%d\t%d", 0x4101 + i, cases[i].pdu[0], cases[i].code);
        EXPECT_NE(responses.find(line), std::string::npos) << line << "\n" << responses;
    }
    // Plus one answer of each mbpoll request (and of its write).
    size_t lines = 0;
    for (char ch : responses)
        lines += ch == '\n';
    EXPECT_GE(lines, 9u) << responses;
    unlink(cap.c_str());
    rmdir(tmpl);
}
