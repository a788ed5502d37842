#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "debug/log_write_buf.h"
#include "debug/log_write_log.h"
#include "model/pose_geometry.h"
#include "plan_velocity/plan_t.h"
#include "rybus/rybus_t.h"
#include "step/step_t.h"
#include "task/task_t.h"

namespace {

// Each test runs in its own process (one ctest entry per test), so the
// message counter starts at 0; every test works in a directory of its own.
class LogTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kelo_logtest_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(getcwd(old_, sizeof(old_)) != nullptr, true);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        ASSERT_EQ(setup_loggers(), 0);
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(old_), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    static std::string read(const std::string& path)
    {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> out;
        std::stringstream ss(text);
        std::string l;
        while (std::getline(ss, l))
            out.push_back(l);
        return out;
    }
    std::string dir_;
    char old_[4096];
};

struct EstopActive : EstopSource {
    int estop_state() override { return 1; }
};

TEST_F(LogTest, PrefixBannerAndCut)
{
    testing::internal::CaptureStdout();
    log_printf("first %d\n", 1);
    std::string out = testing::internal::GetCapturedStdout();
    // The very first call writes the time banner before its own line.
    ASSERT_EQ(out.rfind("********** [", 0), 0u) << out;
    EXPECT_NE(out.find("] **********\n[EMG:-99] first 1\n"), std::string::npos) << out;

    testing::internal::CaptureStdout();
    for (int i = 2; i <= 100; ++i)
        log_printf("n\n");
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("**********"), std::string::npos) << "calls 2..100 have no banner";
    testing::internal::CaptureStdout();
    log_printf("call 101\n");
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("********** [", 0), 0u);

    EstopActive estop;
    SeamBinding<EstopSource> bound(&estop);
    testing::internal::CaptureStdout();
    std::string longmsg(400, 'x');
    log_printf("%s\n", longmsg.c_str());
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.size(), 297u);  // cut, including the newline
    EXPECT_EQ(out.rfind("[EMG:1] xxx", 0), 0u);

    // The system log holds the same texts; its layout adds no newline.
    std::string sys = read("log/system/sys_log.txt");
    EXPECT_NE(sys.find("[sys_logger INFO] -> [EMG:-99] first 1\n"), std::string::npos);
    EXPECT_NE(sys.find("-> [EMG:1] " + std::string(289, 'x')), std::string::npos);
}

TEST_F(LogTest, ArrayLoggersAndPrinters)
{
    testing::internal::CaptureStdout();
    const double d[2] = {1.5, -2.0};
    const uint32_t u[2] = {7, 0x80000000u};
    const uint8_t b[2] = {0, 255};
    log_double_array("d: ", d, 2, true);
    log_double_array("empty:", d, 0, true);
    log_int_array("u: ", u, 2, true);
    log_byte_array("b: ", b, 2, true);
    print_hex("hex", b, 0);
    print_hex("hex", b, 2);
    print_doubles("p: ", d, 2);
    print_matrix4("m", std::vector<double>(16, 1.0).data());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "d: 1.500000 -2.000000 \n"
              "empty:\n"
              "u: 7 -2147483648 \n"
              "b: 0 255 \n"
              "hex \n"
              "hex 00 ff \n"
              "p: 1.500 -2.000 \n"
              "m:\n1.000000 1.000000 1.000000 1.000000 \n1.000000 1.000000 1.000000 1.000000 \n"
              "1.000000 1.000000 1.000000 1.000000 \n1.000000 1.000000 1.000000 1.000000 \n");
}

TEST_F(LogTest, CommandFrameRecords)
{
    rybus_t r;
    std::memset(&r, 0, sizeof(r));
    r.port = 3;
    r.frame.bus_flag = 7;
    r.frame.prot_flag = 2;
    r.frame.len = 1;
    r.frame.function = 11;
    Rlog::write_buf_rybus(0, &r);  // no data bytes, no connection
    r.frame.len = 4;
    r.frame.data[0] = 0xAB;
    r.frame.data[1] = 0x01;
    r.frame.data[2] = 0xFF;
    Rlog::write_buf_rybus(0, &r);
    r.frame.len = 100000;  // a corrupt length is clamped to the frame's 320 bytes
    Rlog::write_buf_rybus(0, &r);
    r.frame.len = -5;
    Rlog::write_buf_rybus(0, &r);
    Rlog::write_gcode_rybus("[G] %s", "G1 X10");

    auto l = lines(read("log/rybus/rybus_log.txt"));
    ASSERT_EQ(l.size(), 5u);
    EXPECT_NE(l[0].find("-> sockfd:-1 port:3data:7 2 1 11  "), std::string::npos) << l[0];
    EXPECT_NE(l[1].find("data:7 2 4 11 ab 01 ff  "), std::string::npos) << l[1];
    const std::string head = "data:7 2 100000 11 ";
    ASSERT_NE(l[2].find(head), std::string::npos) << l[2];
    EXPECT_EQ(l[2].size() - (l[2].find(head) + head.size()), 320u * 3 + 1) << "320 bytes dumped";
    EXPECT_NE(l[3].find("data:7 2 -5 11  "), std::string::npos) << l[3];
    EXPECT_NE(l[4].find("-> [G] G1 X10 "), std::string::npos);

    const uint8_t req[3] = {1, 3, 0x10};
    Rlog::write_buf_rybin(2, 1, 3, req);
    Rlog::write_buf_rybin(2, 0, 3, req);
    auto b = lines(read("log/rybin/rybin_log.txt"));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_NE(b[0].find("-> port:2 rw:1 data:01 03 10  "), std::string::npos) << b[0];
    EXPECT_NE(b[1].find("-> port:2 rw:0 data:"), std::string::npos);

    Rlog::write_buf_motor(1, 2, req);
    Rlog::write_buf_motor(0, 2, req);
    auto m = lines(read("log/rs485/rs485_log.txt"));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NE(m[0].find("]  R: 01 03  "), std::string::npos) << m[0];
    EXPECT_NE(m[1].find("]  S: 01 03  "), std::string::npos);
}

TEST_F(LogTest, TaskAndPlanBlocks)
{
    task_t t;
    std::memset(&t, 0, sizeof(t));
    t.cm = 6;
    t.flag = 1;
    t.velo = 100;
    t.acc = 2000;
    t.radius = -1;
    t.tmp_a = 2;
    t.tmp_b = 3;
    t.tmp_c = 0.5f;
    const double p1[6] = {300, -20.5, 400, M_PI, 0, 0.25};
    pose_to_frame(p1, t.pos1);
    const double p0[6] = {0, 0, 0, 0, 0, 0};
    pose_to_frame(p0, t.pos2);
    for (int i = 0; i < 7; ++i)
        t.angle[i] = 0.1 * i;
    Rlog::write_buf_task(5, &t);
    auto l = lines(read("log/task/task_log.txt"));
    ASSERT_EQ(l.size(), 6u);
    EXPECT_NE(l[0].find("-> remain:5 cm:6 flag:1 "), std::string::npos) << l[0];
    EXPECT_NE(l[1].find("-> velo: 100 acc: 2000 time: 0 r:-1 "), std::string::npos) << l[1];
    EXPECT_NE(l[2].find("-> tmp: 2 3 0.5 "), std::string::npos) << l[2];
    EXPECT_NE(l[3].find("-> pos1:300 -20.5 400 3.14159 0 0.25 "), std::string::npos) << l[3];
    EXPECT_NE(l[4].find("-> pos2:0 0 0 0 0 0 "), std::string::npos) << l[4];
    EXPECT_NE(l[5].find("-> angle:   0.000000    0.100000 "), std::string::npos) << l[5];

    plan_t p;
    std::memset(&p, 0, sizeof(p));
    p.sum = 300;
    p.time = 1.2;
    p.mvtype = 1;
    p.start_flag = 1;
    p.len = 100;
    p.rest.type = 14;
    p.arc.r = 10;
    curve_conditiont_t ct = {100, {0, 100, 0}, {0, 2000, 0}, 10000};
    curve_conditiont_t cr = {};
    Rlog::write_buf_plan(7777, &p, &ct, &cr);
    auto pl = lines(read("log/plan/plan_log.txt"));
    ASSERT_EQ(pl.size(), 33u);  // the first record is one newline: a line of its own, then " "
    EXPECT_NE(pl[0].find("] -> "), std::string::npos);
    EXPECT_EQ(pl[1], " ");
    EXPECT_NE(pl[2].find("-> remain:7777 flag:0 "), std::string::npos) << pl[2];
    EXPECT_NE(pl[3].find("-> sum   :300 time:1.2 "), std::string::npos) << pl[3];
    EXPECT_NE(pl[4].find("-> mvtype:1 start_len/flag:0 1 "), std::string::npos) << pl[4];
    EXPECT_NE(pl[8].find("-> mat_s:"), std::string::npos);
    EXPECT_NE(pl[9].find("->      "), std::string::npos);
    EXPECT_NE(pl[17].find("-> cdt_t: len:100 jerk:10000 "), std::string::npos) << pl[17];
    EXPECT_NE(pl[19].find("-> velo :   0.000000  100.000000    0.000000  "), std::string::npos) << pl[19];
    EXPECT_NE(pl[20].find("-> cdt_r: len:0 jerk:0 "), std::string::npos);
    EXPECT_NE(pl[23].find("-> rest : type:14 "), std::string::npos);
    EXPECT_NE(pl[29].find("-> arc:  r = 10 alpha = 0 "), std::string::npos) << pl[29];
    EXPECT_NE(pl[32].find("-> u2   :"), std::string::npos);
}

TEST_F(LogTest, WritersWithoutCallersAndHugeValues)
{
    step_t s;
    std::memset(&s, 0, sizeof(s));
    s.flag = 1;
    s.angle[0] = 1e300;  // far beyond what the array record can show: cut, never overrun
    Rlog::write_buf_step(3, 2.5, &s);
    auto st = lines(read("log/step/step_log.txt"));
    ASSERT_EQ(st.size(), 2u);
    EXPECT_NE(st[0].find("-> remain:3 len:2.5 flag:1 "), std::string::npos);

    double frame[16] = {1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1};
    double j[7] = {0, 0, 0, 0, 0, 0, 0};
    Rlog::write_buf_ik(-1, frame, j, j);
    Rlog::write_buf_fk(j, frame);
    Rlog::write_buf_velo(12.5, j);
    auto ik = lines(read("log/ik/ik_log.txt"));
    ASSERT_EQ(ik.size(), 7u);
    EXPECT_NE(ik[0].find("]   mat:   1.000000 "), std::string::npos) << ik[0];
    EXPECT_NE(ik[6].find("]  >-1 "), std::string::npos) << ik[6];
    auto fk = lines(read("log/fk/fk_log.txt"));
    ASSERT_EQ(fk.size(), 5u);
    EXPECT_NE(fk[4].find("]   angle:"), std::string::npos);
    auto velo = lines(read("log/velo/velo_log.txt"));
    ASSERT_EQ(velo.size(), 2u);
    EXPECT_NE(velo[0].find("]   velo_pose: 12.5 "), std::string::npos);

    // Every topic file exists, even those nobody writes to.
    struct stat sb;
    EXPECT_EQ(stat("log/tau/tau_log.txt", &sb), 0);
}

TEST_F(LogTest, FormatStringsFromOutsideAreNotInterpreted)
{
    // A G-code line or command text is passed as an argument, never as the format.
    Rlog::write_gcode_rybus("%s", "%n%n%s%s");
    testing::internal::CaptureStdout();
    log_printf("%s", "%n%x\n");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("%n%x"), std::string::npos);
}

TEST_F(LogTest, RollsOverAtMaximumSize)
{
    std::vector<uint8_t> big(300, 0x5A);
    // Each record is ~920 bytes; 5 MiB rolls after about 5700 records.
    for (int i = 0; i < 6000; ++i)
        Rlog::write_buf_motor(0, static_cast<int>(big.size()), big.data());
    struct stat sb;
    EXPECT_EQ(stat("log/rs485/rs485_log.txt.1", &sb), 0);
    EXPECT_EQ(stat("log/rs485/rs485_log.txt", &sb), 0);
    EXPECT_LT(sb.st_size, 5242880);
}

}  // namespace
