// Identification commands through the dispatcher: the argument lists handed
// to the command child (a recording stand-in of the runner), the settings
// neutralised during a run and restored after it, the late reply, the refusal
// of a second start, of unsafe texts and of program files others can change,
// and the result file.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cmd_fixture.h"
#include "ry_config/ry_config.h"
#include "ry_state/ft_sensor.h"
#include "ry_state/ry_state.h"
#include "rybus/rybus_iden.h"
#include "rybus/rybus_iden_seam.h"
#include "runtime/rt_helpers.h"
#include "support/proc_helpers.h"

namespace {

constexpr uint8_t kFailed = 0x08;

// The runner: records every argument list; the client "runs" until released.
struct RecordingIden final : IdenPrograms {
    std::mutex m;
    std::vector<std::vector<std::string>> started;
    std::vector<int> stopped;
    std::atomic<bool> released{false};
    std::atomic<int> code{0};
    std::atomic<int> progress{100};
    std::atomic<int> header_code{-1};
    std::atomic<int> accepted{1 << 30};  // programs handed over before every slot is busy
    int start(const std::vector<std::string>& argv, const TcpClient*, double) override
    {
        std::lock_guard<std::mutex> l(m);
        if (accepted.load() <= 0)
            return -1;
        --accepted;
        started.push_back(argv);
        return static_cast<int>(started.size() - 1) % 4;
    }
    int finished(int) override { return released.load() ? 1 : 0; }
    void stop(int slot, bool) override
    {
        std::lock_guard<std::mutex> l(m);
        stopped.push_back(slot);
        if (released.load())
            header_code = code.load();
    }
    void init_iden_status() override { header_code = -1; }
    int get_iden_code() override { return header_code.load(); }
    int get_iden_progress() override { return header_code.load() == -1 ? 0 : progress.load(); }
    size_t starts()
    {
        std::lock_guard<std::mutex> l(m);
        return started.size();
    }
};

Bytes text_bytes(const std::string& t)
{
    Bytes b;
    for (int i = 0; i < kIdenTextBytes; ++i)
        b.u8(i < static_cast<int>(t.size()) ? t[i] : 0);
    return b;
}

void write_file(const std::string& path, mode_t mode)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "#\n";
    chmod(path.c_str(), mode);
}

class IdenCmdTest : public CmdTest {
protected:
    void SetUp() override
    {
        CmdTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "program files must be root-owned";
        rybus_register_iden_handlers();
        rybus_register_sys_handlers();
        iden_bound_.emplace(&iden_);
        cwd_ = std::filesystem::current_path().string();
        for (const char* f : {"friction_ident_server", "scripts/friction_ident_client.py", "load_ident_server",
                              "load_ident_server_ft", "scripts/load_ident_client.py", "scripts/load_ident_client_ft.py",
                              "python3"})
            write_file(cwd_ + "/" + f, 0755);
        set_iden_interpreter(cwd_ + "/python3");
        set_war(0);
        char a[32] = {};
        get_local_addr(a);
        addr_ = a;
    }
    void TearDown() override
    {
        iden_.released = true;
        proc.stop_identification();
        iden_bound_.reset();
        set_iden_interpreter("");
        CmdTest::TearDown();
    }
    // Waits until the identification thread has handed over `n` programs.
    void wait_started(size_t n)
    {
        test_support::wait_until([&] { return iden_.starts() >= n; }, 5000000, 10000);
        ASSERT_GE(iden_.starts(), n);
    }
    // Dispatches without reading: the late reply stays for finish().
    void start(int code, const Bytes& data)
    {
        rybus_t f = client.request(code, 1 + static_cast<int>(data.b.size()), 0x0102, 2);
        std::memcpy(f.frame.data, data.b.data(), data.b.size());
        task_t t{};
        (void)proc.dispatch(&f, &t);
    }
    // One whole frame from the connection, waiting up to 3 s.
    std::vector<uint8_t> read_frame()
    {
        std::vector<uint8_t> got;
        for (int i = 0; i < 300; ++i) {
            std::vector<uint8_t> more = client.read_all(10);
            got.insert(got.end(), more.begin(), more.end());
            if (got.size() >= 7 && got.size() >= 6u + ((got[4] << 8) | got[5]))
                break;
        }
        return got;
    }
    // The late reply (the identification thread sends it once released).
    Reply finish()
    {
        iden_.released = true;
        Reply r = parse_reply(read_frame());
        test_support::wait_until([&] { return proc.iden_running.load() == 0; }, 5000000, 10000);
        EXPECT_EQ(proc.iden_running.load(), 0);
        return r;
    }

    RecordingIden iden_;
    std::optional<SeamBinding<IdenPrograms>> iden_bound_;
    std::string cwd_, addr_;
};

TEST_F(IdenCmdTest, FrictionRunsTheClientWithItsArgumentsAndNeutralisesTheSettingsMeanwhile)
{
    Rconfig::set_collis_sens(3);
    const double tcp[6] = {0, 0, 50, 0, 0, 0.5};
    ASSERT_EQ(Rconfig::set_tcp_offset(tcp), ConfigResult::kOk);
    const double com[3] = {1, 2, 3};
    EXPECT_EQ(Rconfig::set_load(1.5, com), ConfigResult::kOk);

    start(115, text_bytes("ABCdef_12.3-xy"));
    wait_started(1);
    EXPECT_TRUE(client.read_all(20).empty()) << "no reply until the identification has ended";
    EXPECT_EQ(iden_.started[0], (std::vector<std::string>{cwd_ + "/python3", cwd_ + "/scripts/friction_ident_client.py",
                                                          addr_, "6", "ABCdef_12.3-xy", "B"}));
    double world[6], now_tcp[6], mass, now_com[3];
    Rconfig::get_world_tcp_offset(world, now_tcp);
    Rconfig::get_load(&mass, now_com);
    EXPECT_EQ(Rconfig::get_collis_sens(), 0);
    for (double v : now_tcp)
        EXPECT_EQ(v, 0.0);
    EXPECT_EQ(mass, 0.0);

    // Meanwhile: a second start is refused at once, and the common info says one runs.
    Reply second = run(115, text_bytes("x"));
    ASSERT_TRUE(second.got);
    EXPECT_EQ(second.state & kFailed, kFailed);
    ASSERT_EQ(second.data.size(), 4u);
    EXPECT_EQ(second.f32(0), -9999.0);
    Reply info = run(234, Bytes{}.u8(2));
    ASSERT_EQ(info.data.size(), 1u);
    EXPECT_EQ(info.data[0], 1);
    EXPECT_EQ(iden_.starts(), 1u);

    Reply late = finish();
    ASSERT_TRUE(late.got);
    EXPECT_EQ(late.function, 115);
    EXPECT_EQ(late.tid, 0x0102);
    EXPECT_EQ(late.state & kFailed, 0);
    ASSERT_EQ(late.data.size(), 4u);
    EXPECT_EQ(late.f32(0), 0.0);
    EXPECT_EQ(Rconfig::get_collis_sens(), 3);
    Rconfig::get_world_tcp_offset(world, now_tcp);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(now_tcp[i], tcp[i], 1e-9);
    Rconfig::get_load(&mass, now_com);
    EXPECT_EQ(mass, 1.5);
    EXPECT_EQ(now_com[2], 3.0);
    EXPECT_EQ(run(234, Bytes{}.u8(2)).data.at(0), 0);
}

TEST_F(IdenCmdTest, AFailedIdentificationRepliesItsCodeWithTheFailureBit)
{
    iden_.code = 7;
    start(115, text_bytes("abc"));
    wait_started(1);
    Reply late = finish();
    ASSERT_TRUE(late.got);
    EXPECT_EQ(late.state & kFailed, kFailed);
    EXPECT_EQ(late.f32(0), 7.0);
}

TEST_F(IdenCmdTest, TextsThatAreNotOnePlainWordNeverReachAProgram)
{
    for (const std::string& t : {std::string("';touch /tmp/x"), std::string("a b"), std::string("$(id)"),
                                 std::string(""), std::string("a\"b"), std::string("a\nb")}) {
        set_war(0);
        Reply r = run(115, text_bytes(t));
        ASSERT_TRUE(r.got) << t;
        EXPECT_EQ(r.state & kFailed, kFailed) << t;
        EXPECT_EQ(get_war(), WAR_BAD_PARAM) << t;
        EXPECT_EQ(r.f32(0), -9999.0);
    }
    // The refusals were answered before any hand-over; the identification
    // thread shows nothing of a start it did not get, so a sleep gives a
    // wrong one time to arrive.
    sleep_us(50000);
    EXPECT_EQ(iden_.starts(), 0u);
    EXPECT_EQ(proc.iden_running.load(), 0);
}

TEST_F(IdenCmdTest, ProgramFilesOthersCanChangeAreRefused)
{
    for (const char* f : {"scripts/friction_ident_client.py", "friction_ident_server", "python3"}) {
        const std::string path = cwd_ + "/" + f;
        chmod(path.c_str(), 0775);  // group-writable
        start(115, text_bytes("abc"));
        Reply late = finish();
        ASSERT_TRUE(late.got) << f;
        EXPECT_EQ(late.state & kFailed, kFailed) << f;
        EXPECT_EQ(late.f32(0), -1.0) << "the header still says no result";
        EXPECT_EQ(iden_.starts(), 0u) << f;
        chmod(path.c_str(), 0755);
        iden_.released = false;
    }
    std::filesystem::remove(cwd_ + "/scripts/friction_ident_client.py");
    start(115, text_bytes("abc"));
    EXPECT_EQ(finish().f32(0), -1.0);
    EXPECT_EQ(iden_.starts(), 0u);
}

// A working directory far deeper than a short buffer holds: the programs still
// get their full paths, and the identification runs.
TEST_F(IdenCmdTest, ADeepWorkingDirectoryStillNamesThePrograms)
{
    std::string deep = cwd_;
    while (deep.size() < 2000)
        deep += "/" + std::string(200, 'd');
    for (const char* f : {"friction_ident_server", "scripts/friction_ident_client.py"})
        write_file(deep + "/" + f, 0755);
    ASSERT_EQ(chdir(deep.c_str()), 0);
    start(115, text_bytes("abc"));
    wait_started(1);
    Reply late = finish();
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
    ASSERT_EQ(iden_.starts(), 1u);
    EXPECT_EQ(iden_.started[0][1], deep + "/scripts/friction_ident_client.py");
    ASSERT_TRUE(late.got);
    EXPECT_EQ(late.state & kFailed, 0);
    std::filesystem::remove_all(cwd_ + "/" + std::string(200, 'd'));
}

// Programs the runner could not hand over (every slot busy, no channel) ran
// nothing: the late reply is a failure with -1, never the values a result
// file of an earlier identification still holds, nor success because the
// server left a code in the header.
TEST_F(IdenCmdTest, ProgramsNotHandedOverAnswerAFailureAndNoEarlierResult)
{
    std::ofstream(kIdenResultFile) << "1.5,2,3,4,5,6,7,8,9,10\n";
    iden_.code = 0;
    struct {
        int code;
        Bytes data;
        int accepted;  // 0: the first program is refused; 1: the payload client is
        size_t values;
    } cases[] = {
        {115, text_bytes("abc"), 0, 1},
        {204, Bytes{}.u8(0), 0, 10},
        {204, Bytes{}.u8(0), 1, 10},
        {204, Bytes{}.u8(1).f32(2.5), 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " accepted " << c.accepted);
        iden_.released = false;
        iden_.accepted = c.accepted;
        start(c.code, c.data);
        const Reply late = finish();
        ASSERT_TRUE(late.got);
        EXPECT_EQ(late.state & kFailed, kFailed);
        ASSERT_EQ(late.data.size(), 4 * c.values);
        EXPECT_EQ(late.f32(0), -1.0);
        for (size_t i = 1; i < c.values; ++i)
            EXPECT_EQ(late.f32(4 * i), 0.0) << i;
    }
    std::filesystem::remove(kIdenResultFile);
}

TEST_F(IdenCmdTest, PayloadWithTheSensorRunsServerAndClientAndAnswersTenValues)
{
    const double zero[6] = {1, 2, 3, 4, 5, 6}, com_m[3] = {0.01, 0.02, 0.03};
    ft_ssr_set_load_offset(zero, com_m, 0.7);
    std::ofstream(kIdenResultFile) << "1.5,2,3,4,5,6,7,8,9,10,11\n";
    start(204, Bytes{}.u8(0));  // length 2: with the sensor
    wait_started(2);
    double tilt = 0, rot = 0;
    Rconfig::get_mount_angles(&tilt, &rot);
    char t[32], r[32];
    snprintf(t, sizeof t, "%.6f", tilt);
    snprintf(r, sizeof r, "%.6f", rot);
    EXPECT_EQ(iden_.started[0], (std::vector<std::string>{cwd_ + "/load_ident_server_ft", "6", t, r}));
    EXPECT_EQ(iden_.started[1],
              (std::vector<std::string>{cwd_ + "/python3", cwd_ + "/scripts/load_ident_client_ft.py", addr_, "6"}));
    double z[6], load[4];
    ft_ssr_get_load_offset(z, load);
    for (double v : z)
        EXPECT_EQ(v, 0.0) << "zero offsets cleared for the measurement";
    Reply late = finish();
    ASSERT_TRUE(late.got);
    EXPECT_EQ(late.state & kFailed, 0);
    ASSERT_EQ(late.data.size(), 40u);
    EXPECT_EQ(late.f32(0), 1.5);
    EXPECT_EQ(late.f32(36), 10.0) << "at most ten values are taken";
    EXPECT_EQ(iden_.stopped, (std::vector<int>{1, 0})) << "the client, then the server";
}

TEST_F(IdenCmdTest, PayloadWithoutTheSensorPassesTheNumberAndAFailureRestoresTheSensor)
{
    const double zero[6] = {1, 2, 3, 4, 5, 6}, com_m[3] = {0.01, 0.02, 0.03};
    ft_ssr_set_load_offset(zero, com_m, 0.7);
    std::ofstream(kIdenResultFile) << "-1,5,6,7\n";
    start(204, Bytes{}.u8(1).f32(2.5));  // length 6, byte 1: without the sensor
    wait_started(2);
    EXPECT_EQ(iden_.started[0].at(0), cwd_ + "/load_ident_server");
    EXPECT_EQ(iden_.started[0].at(3), "2.500000");
    EXPECT_EQ(iden_.started[1].at(1), cwd_ + "/scripts/load_ident_client.py");
    Reply late = finish();
    ASSERT_EQ(late.data.size(), 16u);
    EXPECT_EQ(late.f32(0), -1.0);
    EXPECT_EQ(late.f32(4), 0.0) << "nothing after a first value of -1";

    // With the sensor and a failing code, its zero offsets and load come back.
    iden_.released = false;
    iden_.code = 3;
    start(204, Bytes{}.u8(0));
    wait_started(4);
    Reply failed = finish();
    EXPECT_EQ(failed.state & kFailed, kFailed);
    double z[6], load[4];
    ft_ssr_get_load_offset(z, load);
    EXPECT_NEAR(z[5], 6.0, 1e-9);
    EXPECT_NEAR(load[0], 0.7, 1e-9);
}

TEST_F(IdenCmdTest, RefusedPayloadStartAnswersFourOrTenValues)
{
    start(115, text_bytes("abc"));
    wait_started(1);
    Reply four = run(204, Bytes{}.u8(1).f32(1));
    EXPECT_EQ(four.data.size(), 16u);
    Reply ten = run(204, Bytes{});
    EXPECT_EQ(ten.data.size(), 40u);
    EXPECT_EQ(ten.state & kFailed, kFailed);
    finish();
}

TEST_F(IdenCmdTest, ConcurrentStartsNeverBothRun)
{
    for (int round = 0; round < 20; ++round) {
        iden_.released = false;
        PairClient other;
        std::atomic<int> go{0};
        auto start = [&](PairClient& c) {
            rybus_t f = c.request(115, 15, 1, 2);
            std::memcpy(f.frame.data, "abc", 3);
            task_t t{};
            while (go.load() == 0) {
            }
            (void)proc.dispatch(&f, &t);
        };
        std::thread a([&] { start(client); });
        std::thread b([&] { start(other); });
        go = 1;
        a.join();
        b.join();
        // The winner's thread hands its program over in its own time.
        wait_started(static_cast<size_t>(round + 1));
        // Exactly one of the two got the immediate refusal (sent before dispatch returned).
        const int refusals = (client.read_all(20).empty() ? 0 : 1) + (other.read_all(20).empty() ? 0 : 1);
        EXPECT_EQ(refusals, 1) << "round " << round;
        iden_.released = true;
        test_support::wait_until([&] { return proc.iden_running.load() == 0; }, 1000000, 2000);
        client.read_all(50);
        other.read_all(50);
    }
    EXPECT_EQ(iden_.starts(), 20u) << "never two identifications from one round";
}

TEST_F(IdenCmdTest, ResultFileReading)
{
    double v[4];
    std::filesystem::remove("no_such_result");
    EXPECT_EQ(read_iden_result("no_such_result", v, 4), 0);
    EXPECT_EQ(v[0], 0.0);
    std::ofstream("r1") << "1,2\n9,9,9\n";
    EXPECT_EQ(read_iden_result("r1", v, 4), 2);
    EXPECT_EQ(v[1], 2.0);
    EXPECT_EQ(v[2], 0.0) << "only the first line";
}

}  // namespace
