/*
 * Checks the log functions by what they leave behind: text captured from standard output, and the
 * files under log/, which are read back after the calls. The tests on the LogTest fixture need a
 * fresh start, since they expect exact line counts in the files and a time banner on the very
 * first call. Within a test the order of calls matters too, because the banner depends on how many
 * calls came before. The hex formatter is tested without the fixture, on a plain buffer.
 */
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
#include "support/log_dir_fixture.h"

namespace {

// Once bound, its state 1 turns the line prefix from [EMG:-99] into [EMG:1].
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
    // These 99 calls bring the count to 100, so the next one is call 101 and starts a new group of
    // 100 with a banner. An extra log_printf anywhere above would shift that.
    for (int i = 2; i <= 100; ++i)
        log_printf("n\n");
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("**********"), std::string::npos) << "calls 2..100 have no banner";
    testing::internal::CaptureStdout();
    log_printf("call 101\n");
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("********** [", 0), 0u);

    EstopActive estop;
    // Declared after estop, so it is destroyed before the object it points to.
    SeamBinding<EstopSource> bound(&estop);
    testing::internal::CaptureStdout();
    std::string longmsg(400, 'x');
    log_printf("%s\n", longmsg.c_str());
    out = testing::internal::GetCapturedStdout();
    // The prefix "[EMG:1] " takes 8 characters, which leaves 289 of the 400 x's: 8 + 289 = 297.
    // The newline stood behind the x's and is lost with the rest.
    EXPECT_EQ(out.size(), 297u);  // cut, including the newline
    EXPECT_EQ(out.rfind("[EMG:1] xxx", 0), 0u);

    // The system log holds the same texts; its layout adds no newline.
    std::string sys = read("log/system/sys_log.txt");
    EXPECT_NE(sys.find("[sys_logger INFO] -> [EMG:-99] first 1\n"), std::string::npos);
    EXPECT_NE(sys.find("-> [EMG:1] " + std::string(289, 'x')), std::string::npos);
    // The location field names the source file from the project's folder on,
    // not by the build machine's absolute path.
    EXPECT_NE(sys.find("] [src/debug/log_write_log.cpp:"), std::string::npos) << sys.substr(0, 200);
    EXPECT_EQ(sys.find("] [/"), std::string::npos) << sys.substr(0, 200);
}

TEST_F(LogTest, ArrayLoggersAndPrinters)
{
    testing::internal::CaptureStdout();
    const double d[2] = {1.5, -2.0};
    // The second value has the top bit set: log_int_array prints the words as signed, so it comes
    // out as -2147483648.
    const uint32_t u[2] = {7, 0x80000000u};
    const uint8_t b[2] = {0, 255};
    log_double_array("d: ", d, 2, true);
    // A count of 0 still ends the line after the label.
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

TEST_F(LogTest, BusByteRecords)
{
    const uint8_t req[3] = {1, 3, 0x10};
    Rlog::write_buf_rybin(2, 1, 3, req);
    Rlog::write_buf_rybin(2, 0, 3, req);
    auto b = lines(read("log/rybin/rybin_log.txt"));
    ASSERT_EQ(b.size(), 2u);
    // The two spaces at the end matter: one follows the last byte, the other the whole dump, so a
    // fourth byte would break the match.
    EXPECT_NE(b[0].find("-> port:2 rw:1 data:01 03 10  "), std::string::npos) << b[0];
    EXPECT_NE(b[1].find("-> port:2 rw:0 data:"), std::string::npos);

    // The length is 2 although req holds three bytes, so 10 must not appear in the record.
    Rlog::write_buf_motor(1, 2, req);
    Rlog::write_buf_motor(0, 2, req);
    auto m = lines(read("log/rs485/rs485_log.txt"));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NE(m[0].find("]  R: 01 03  "), std::string::npos) << m[0];
    EXPECT_NE(m[1].find("]  S: 01 03  "), std::string::npos);
}

TEST_F(LogTest, FrameAndSpeedRecords)
{
    double frame[16] = {1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1};
    double j[7] = {0, 0, 0, 0, 0, 0, 0};
    Rlog::write_buf_ik(-1, frame, j, j);
    Rlog::write_buf_fk(j, frame);
    Rlog::write_buf_velo(12.5, j);
    auto ik = lines(read("log/ik/ik_log.txt"));
    // One call writes several lines: the matrix comes first and the result, here -1, stands on the
    // last.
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
    // 300 bytes give 900 characters of hex plus the line's head. 5242880 / 920 is about 5700, so
    // 6000 records roll the file once and leave some 300 in the new one.
    std::vector<uint8_t> big(300, 0x5A);
    // Each record is ~920 bytes; 5 MiB rolls after about 5700 records.
    for (int i = 0; i < 6000; ++i)
        Rlog::write_buf_motor(0, static_cast<int>(big.size()), big.data());
    struct stat sb;
    EXPECT_EQ(stat("log/rs485/rs485_log.txt.1", &sb), 0);
    EXPECT_EQ(stat("log/rs485/rs485_log.txt", &sb), 0);
    // sb now describes the current file, as the second stat overwrote the result for the rolled
    // one.
    EXPECT_LT(sb.st_size, 5242880);
}

}  // namespace

// The hex text of the frame logs: "%02x " per byte, for every byte value.
TEST(FormatHex, EveryByteAsTwoLowercaseDigitsAndASpace)
{
    uint8_t all[256];
    std::string want;
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<uint8_t>(i);
        char piece[4];
        snprintf(piece, sizeof(piece), "%02x ", i);
        want += piece;
    }
    // Three characters per byte and one for the terminator. The X filling ensures that the end of
    // the string comes from format_hex and not from a zeroed buffer.
    std::vector<char> buf(3 * 256 + 1, 'X');
    format_hex(all, buf.data(), 256);
    EXPECT_EQ(std::string(buf.data()), want);
    // With no bytes the terminator must still be written at the start, or the text of the previous
    // call would remain.
    format_hex(all, buf.data(), 0);
    EXPECT_EQ(std::string(buf.data()), "");
}
