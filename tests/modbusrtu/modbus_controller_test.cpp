// The Modbus slave of the real controller program (options -s -u: socket
// servers and the RTU line), started in private mount and network namespaces
// with its platform paths under a scratch directory: Modbus TCP frames on the
// command port's Unix socket, RTU frames on a pseudo-terminal linked at the
// platform's "/dev/ttyAMA3", binary commands beside them on the same socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "model/robotics_fixture.h"
#include "modbus_fakes.h"
#include "modbus_wire.h"
#include "support/controller_fixture.h"
#include "support/proc_helpers.h"
#include "support/tied_child.h"

namespace {

using namespace test_support;

class ModbusControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for private namespaces and real-time scheduling";
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        char tmpl[] = "./mbc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        char* real = realpath(tmpl, nullptr);
        dir_ = real;
        free(real);
        const std::string interp_dir = dir_ + "/root/home/hv/.HALVORIN/kelo/software/python/bin";
        ASSERT_EQ(system(("mkdir -p " + dir_ + "/root/tmp " + dir_ + "/root/dev " + dir_ + "/root/home/hv/Kelo " +
                          dir_ + "/root/usr/local/lib64 " + interp_dir)
                             .c_str()),
                  0);
        std::ofstream(dir_ + "/ry_config.ini").close();
        std::ofstream(dir_ + "/root/home/hv/Kelo/dynconfig_KI840521010A01.yaml") << friction_file_text();
        ASSERT_EQ(system(("cp " KELO_BINARY_DIR "/standins/collision/libkelo_collision.so " + dir_ +
                          "/root/usr/local/lib64/").c_str()),
                  0);
        // The offline-task interpreter: records the argument list it was given and sleeps.
        const std::string interp = interp_dir + "/python3";
        std::ofstream(interp) << "#!/bin/sh\nexec " << kSleeper << " " << dir_ << "/task_argv \"$@\"\n";
        chmod(interp.c_str(), 0755);
        // The RTU line.
        ASSERT_TRUE(pty_.open_pair());
        ASSERT_EQ(symlink(pty_.slave.c_str(), (dir_ + "/root/dev/ttyAMA3").c_str()), 0);

        const pid_t test_pid = getpid();
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            test_support::tie_to_parent(test_pid);
            if (chdir(dir_.c_str()) != 0)
                _exit(120);
            setenv("KELO_PLATFORM_ROOT", (dir_ + "/root").c_str(), 1);
            int out = open((dir_ + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            execl("/usr/bin/unshare", "unshare", "--mount", "--net", "--", "/bin/sh", "-c",
                  "mount --make-rprivate / && mount -t tmpfs tmpfs /dev/shm && exec \"$0\" -s -u",
                  kController.c_str(), static_cast<char*>(nullptr));
            _exit(121);
        }
        ASSERT_TRUE(wait_until([&] { return (fd_ = connect_uds(dir_ + "/root/tmp/kelocontroller_uds_502")) >= 0; },
                               10000000))
            << out();
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        test_support::end_tied(pid_);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!dir_.empty()) {
            EXPECT_EQ(sanitizer_report(out()), "") << "in the controller";
        }
    }
    std::string out() { return read_file(dir_ + "/out.txt"); }

    // One Modbus TCP transaction on the command socket; the PDU of the answer.
    Bytes modbus(const Bytes& pdu)
    {
        Bytes req = mbap(++tid_, 1, pdu);
        EXPECT_EQ(send(fd_, req.data(), req.size(), MSG_NOSIGNAL), long(req.size()));
        Bytes r = read_quiet(fd_, 2000, 30);
        if (r.size() < 8)
            return {};
        EXPECT_EQ(r[0], tid_ >> 8);
        EXPECT_EQ(r[1], tid_ & 0xFF);
        EXPECT_EQ(r[2], 0);
        return Bytes(r.begin() + 7, r.end());
    }
    std::vector<int> input_registers(int start, int n)
    {
        Bytes r = modbus(join({4}, u16s({start, n})));
        std::vector<int> v;
        for (size_t i = 2; i + 1 < r.size(); i += 2)
            v.push_back(static_cast<int16_t>((r[i] << 8) | r[i + 1]));
        return v;
    }
    int holding(int a)
    {
        Bytes r = modbus(join({3}, u16s({a, 1})));
        return r.size() == 4 ? (r[2] << 8) | r[3] : -1;
    }
    int coil(int a)
    {
        Bytes r = modbus(join({1}, u16s({a, 1})));
        return r.size() == 3 ? r[2] : -1;
    }
    // A binary command (protocol 2); the reply's data bytes.
    Bytes command(uint8_t code, const Bytes& data)
    {
        ++tid_;
        const int len = 1 + static_cast<int>(data.size());
        Bytes f = {uint8_t(tid_ >> 8), uint8_t(tid_), 0, 2, uint8_t(len >> 8), uint8_t(len), code};
        f.insert(f.end(), data.begin(), data.end());
        EXPECT_EQ(send(fd_, f.data(), f.size(), MSG_NOSIGNAL), long(f.size()));
        Bytes r = read_quiet(fd_, 2000, 30);
        return r.size() > 7 ? Bytes(r.begin() + 7, r.end()) : Bytes{};
    }
    Bytes rtu(const Bytes& frame)
    {
        Bytes f = with_crc(frame);
        EXPECT_EQ(write(pty_.master, f.data(), f.size()), long(f.size()));
        return read_quiet(pty_.master, 1500, 60);
    }

    std::string dir_;
    pid_t pid_ = -1;
    int fd_ = -1;
    uint16_t tid_ = 0;
    Pty pty_;
};

}  // namespace

TEST_F(ModbusControllerTest, RegisterMapOfTheRunningController)
{
    // State 4 after start: register 33, coil 145, the state byte of code 13.
    EXPECT_EQ(holding(33), command(13, {}).at(1));
    EXPECT_EQ(holding(33), 4);
    EXPECT_EQ(coil(145), 1);
    EXPECT_EQ(holding(32), 0);

    // A mode the state refuses (3) is answered normally and changes nothing.
    EXPECT_EQ(modbus(join({6}, u16s({32, 3}))), join({6}, u16s({32, 3})));
    EXPECT_EQ(holding(32), 0);
    // Teach mode by its coil, back to position mode by the register.
    EXPECT_EQ(modbus(join({5}, u16s({148, 0xFF00}))), join({5}, u16s({148, 0xFF00})));
    EXPECT_EQ(holding(32), 2);
    modbus(join({6}, u16s({32, 0})));
    EXPECT_EQ(holding(32), 0);

    // Error and warning registers carry what code 15 answers.
    command(12, {1});  // a refused state request leaves warning 12
    Bytes e = command(15, {});
    ASSERT_GE(e.size(), 3u);
    EXPECT_EQ(input_registers(32, 2), (std::vector<int>{e[1], e[2]}));
    EXPECT_EQ(input_registers(33, 1).at(0), 12);

    // Enable, simulation, ready (coil 145 falls), a joint move; the joint registers follow.
    ASSERT_EQ(command(11, {8, 1}).size(), 1u);
    ASSERT_EQ(command(79, {1}).size(), 1u);
    EXPECT_EQ(modbus(join({5}, u16s({145, 0}))), join({5}, u16s({145, 0})));
    EXPECT_LT(holding(33), 4);  // ready, or idle in motion once the stages run
    EXPECT_EQ(coil(145), 0);
    const std::vector<double> J = {0.2, -0.3, -0.5, 0.1, 0.6, -0.2, 0};
    Bytes req = join(float_bytes(J), float_bytes({1.0, 2.0, 0}));
    ASSERT_EQ(command(23, req).size(), 3u);
    std::vector<int> want;
    for (int i = 0; i < 6; ++i)
        want.push_back(static_cast<int>(std::lround(J[i] * 572.9577951308232)));
    EXPECT_TRUE(wait_until(
        [&] {
            std::vector<int> q = input_registers(89, 6);
            return q == want;
        },
        8000000))
        << ::testing::PrintToString(input_registers(89, 7));
}

TEST_F(ModbusControllerTest, OneStoreOnTcpAndRtuWithSettingsSavedAndOfflineTasks)
{
    ASSERT_TRUE(wait_until([&] { return out().find("port485 proc start") != std::string::npos; }, 5000000)) << out();
    // Written on the socket, read on the line, and back.
    EXPECT_EQ(modbus(join(join({16}, u16s({200, 2})), join({4}, u16s({0x1234, 0x5678})))),
              join({16}, u16s({200, 2})));
    EXPECT_EQ(rtu({1, 3, 0, 200, 0, 2}), with_crc({1, 3, 4, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(rtu({1, 6, 0, 201, 0, 7}), with_crc({1, 6, 0, 201, 0, 7}));
    EXPECT_EQ(holding(201), 7);

    // Baud code 5 over the line: saved in the configuration file.
    EXPECT_EQ(rtu({1, 6, 0, 12, 0, 5}), with_crc({1, 6, 0, 12, 0, 5}));
    EXPECT_TRUE(wait_until(
        [&] { return read_file(dir_ + "/ry_config.ini").find("modbus_rtu_server_baud_code = 5") != std::string::npos ||
                     read_file(dir_ + "/ry_config.ini").find("modbus_rtu_server_baud_code=5") != std::string::npos; },
        3000000))
        << read_file(dir_ + "/ry_config.ini");
    EXPECT_EQ(pty_.speed(), B115200);
    EXPECT_EQ(holding(12), 5);

#if defined(__SANITIZE_THREAD__)
    // The offline task runs through the controller's forked command child,
    // which starts threads: ThreadSanitizer ends such a child at once.
    GTEST_SKIP() << "ThreadSanitizer cannot run the controller's command child";
#endif
    // Registers 48..50 = 1, 20, 300: the task script with its argument list.
    EXPECT_EQ(modbus(join(join({16}, u16s({48, 3})), join({6}, u16s({1, 20, 300})))), join({16}, u16s({48, 3})));
    const std::string rec = dir_ + "/task_argv";
    ASSERT_TRUE(wait_until([&] { return record_lines(rec).size() >= 9; }, 5000000)) << out();
    std::vector<std::string> argv = record_lines(rec);
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 3, argv.end()),
              (std::vector<std::string>{"./scripts/run_tasks.py", "127.0.0.1", "0", "00001", "00020", "00300"}));
    // The server thread's line reaches the output through the logger thread.
    EXPECT_TRUE(wait_until(
        [&] { return out().find("[M] execute offline task(0):  00001 00020 00300, inx=0") != std::string::npos; },
        2000000))
        << out();
    // A second start while it runs is answered and discarded.
    EXPECT_EQ(modbus(join(join({16}, u16s({48, 2})), join({4}, u16s({4, 5})))), join({16}, u16s({48, 2})));
    EXPECT_TRUE(wait_until([&] { return out().find("[M] discard offline task(0):  00004 00005") != std::string::npos; },
                           2000000))
        << out();
    EXPECT_EQ(holding(48), 4);

    // Once it has ended: 40 registers at 49 start task 1 with 31 parameters,
    // which with the interpreter's path make more than an old 255-byte slot held.
    const std::string pid_line = record_lines(rec).at(0);
    kill(std::stoi(pid_line), SIGTERM);
    Bytes pdu = join({16}, u16s({49, 40}));
    pdu.push_back(80);
    for (int i = 1; i <= 40; ++i)
        pdu = join(pdu, u16s({i}));
    const Bytes written = join({16}, u16s({49, 40}));
    ASSERT_TRUE(wait_until(
        [&] {
            unlink(rec.c_str());
            return modbus(pdu) == written &&
                   out().find("[M] execute offline task(1):  00001") != std::string::npos;
        },
        5000000))
        << out();
    ASSERT_TRUE(wait_until([&] { return record_lines(rec).size() >= 3 + 3 + 31; }, 5000000)) << out();
    argv = record_lines(rec);
    ASSERT_EQ(argv.size(), 3u + 3u + 31u);
    EXPECT_EQ(argv[3], "./scripts/run_tasks.py");
    EXPECT_EQ(argv[5], "1");
    EXPECT_EQ(argv[6], "00001");
    EXPECT_EQ(argv.back(), "00031");
    EXPECT_EQ(holding(88), 40);
}
