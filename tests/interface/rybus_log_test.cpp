/*
 * Writes command frames with normal, oversized and negative lengths, plus one formatted text
 * record, through the logger, then reads the log file back and checks it line by line.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "debug/log_write_log.h"
#include "records/rybus_t.h"
#include "interface/rybus_log.h"
#include "support/log_dir_fixture.h"

namespace {

TEST_F(LogTest, CommandFrameRecords)
{
    rybus_t r;
    std::memset(&r, 0, sizeof(r));
    r.port = 3;
    r.frame.bus_flag = 7;
    r.frame.prot_flag = 2;
    r.frame.len = 1;
    r.frame.function = 11;
    write_buf_rybus(0, &r);  // no data bytes, no connection
    // The length counts the function byte too, so 4 means three data bytes, just as 1 above meant
    // none.
    r.frame.len = 4;
    r.frame.data[0] = 0xAB;
    r.frame.data[1] = 0x01;
    r.frame.data[2] = 0xFF;
    write_buf_rybus(0, &r);
    r.frame.len = 100000;  // a corrupt length is clamped to the frame's 320 bytes
    write_buf_rybus(0, &r);
    // A negative length dumps no data, yet still yields its own record showing -5.
    r.frame.len = -5;
    write_buf_rybus(0, &r);
    Rlog::write_gcode_rybus("[G] %s", "G1 X10");

    auto l = lines(read("log/rybus/rybus_log.txt"));
    ASSERT_EQ(l.size(), 5u);
    EXPECT_NE(l[0].find("-> sockfd:-1 port:3data:7 2 1 11  "), std::string::npos) << l[0];
    EXPECT_NE(l[1].find("data:7 2 4 11 ab 01 ff  "), std::string::npos) << l[1];
    const std::string head = "data:7 2 100000 11 ";
    ASSERT_NE(l[2].find(head), std::string::npos) << l[2];
    // Each byte takes two hex digits and a space, and one more space ends the record: 320 * 3 + 1
    // = 961.
    EXPECT_EQ(l[2].size() - (l[2].find(head) + head.size()), 320u * 3 + 1) << "320 bytes dumped";
    EXPECT_NE(l[3].find("data:7 2 -5 11  "), std::string::npos) << l[3];
    EXPECT_NE(l[4].find("-> [G] G1 X10 "), std::string::npos);
}

}  // namespace
