// Command frame record: append and read operations, wire packing, length table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "rybus/rybus_len.h"

namespace {

// Sets only the length, so an append can be started at a chosen fill level without writing the
// bytes before it.
txbus_t frame_with_len(int32_t len)
{
    txbus_t f{};
    f.len = len;
    return f;
}

}  // namespace

// The length counts the function code plus the data and may reach 321. Each limit is 321 minus the
// size of the value: 320 for one byte, 319 for two, 317 for four, 313 for eight. One more must be
// refused as a whole, with no partial write.
TEST(TxbusAppend, RefusesWhatDoesNotFitAndLeavesFrameUnchanged)
{
    struct Case {
        const char* op;
        int32_t len_ok;    // largest len that still takes the value
    };
    // The largest accepted starting length of each single-value append.
    const Case cases[] = {{"u8", 320}, {"u16", 319}, {"fp32", 317}, {"u64", 313}, {"i32", 317}};
    for (const Case& c : cases) {
        for (int32_t len : {c.len_ok, c.len_ok + 1}) {
            txbus_t f = frame_with_len(len);
            // A known pattern in the data lets the comparison catch any stray byte written by a
            // refused append.
            std::memset(f.data, 0xAB, sizeof(f.data));
            txbus_t before = f;
            int32_t one = 1;
            int r = 0;
            if (!std::strcmp(c.op, "u8")) r = f.put_u8(7);
            if (!std::strcmp(c.op, "u16")) r = f.put_u16(7);
            if (!std::strcmp(c.op, "fp32")) r = f.put_fp32(1.0);
            if (!std::strcmp(c.op, "u64")) r = f.put_u64(7);
            if (!std::strcmp(c.op, "i32")) r = f.put_i32s(&one, 1);
            if (len == c.len_ok) {
                EXPECT_EQ(r, 0) << c.op << " len " << len;
                EXPECT_LE(f.len, kTxbusLenMax) << c.op;
            } else {
                EXPECT_EQ(r, -1) << c.op << " len " << len;
                EXPECT_EQ(std::memcmp(&f, &before, sizeof(f)), 0) << c.op;
            }
        }
    }
}

TEST(TxbusAppend, NegativeCountsAreRefused)
{
    txbus_t f = frame_with_len(10);
    uint8_t b[4] = {};
    int32_t i[4] = {};
    double d[4] = {};
    EXPECT_EQ(f.put_bytes(b, -1), -1);
    EXPECT_EQ(f.put_u16s(i, -1), -1);
    EXPECT_EQ(f.put_i32s(i, -2), -1);
    EXPECT_EQ(f.put_fp32s(d, -1), -1);
    EXPECT_EQ(f.len, 10);
    // Huge counts must not wrap around the room check.
    EXPECT_EQ(f.put_fp32s(d, 0x40000000), -1);
    EXPECT_EQ(f.len, 10);
}

TEST(TxbusAppend, EncodesBigEndianIntegersAndLittleEndianFloats)
{
    txbus_t f{};
    f.bus_flag = 7;
    f.prot_flag = 3;
    // reset starts a new frame but keeps both ids, so a reply can reuse the request's record.
    // Length 1 stands for the function code alone.
    f.reset(13);
    EXPECT_EQ(f.len, 1);
    EXPECT_EQ(f.bus_flag, 7u);
    EXPECT_EQ(f.prot_flag, 3u);
    int32_t i32 = 0x01020304;
    int32_t u16s[2] = {0x12345, -1};
    double one = 1.0;
    ASSERT_EQ(f.put_u8(0x1FF), 0);
    ASSERT_EQ(f.put_u16s(u16s, 2), 0);
    ASSERT_EQ(f.put_i32s(&i32, 1), 0);
    ASSERT_EQ(f.put_u64(0x0102030405060708ULL), 0);
    ASSERT_EQ(f.put_fp32s(&one, 1), 0);
    // Values are cut to their field: 0x1FF gives FF, 0x12345 gives 23 45, and -1 gives FF FF. The
    // float 1.0 is 0x3F800000, sent low byte first as 00 00 80 3F.
    const std::vector<uint8_t> want = {0xFF, 0x23, 0x45, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x01, 0x02,
                                       0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x80, 0x3F};
    ASSERT_EQ(f.len, 1 + static_cast<int>(want.size()));
    EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + want.size()), want);
}

// The i32 readers and writers are not inverses: put_i32s stores the high byte first, while
// get_i32s takes the low byte first. Offsets count from the start of data, and the bound is the
// size of the array, not len, which is 0 here.
TEST(TxbusRead, ReadsLittleEndianAndRefusesOutOfRange)
{
    txbus_t f{};
    const uint8_t bytes[] = {0x00, 0x00, 0x80, 0x3F, 0xFE, 0xFF, 0xFF, 0xFF};
    std::memcpy(f.data + 2, bytes, sizeof(bytes));
    double d = 0;
    int32_t i = 0;
    ASSERT_EQ(f.get_fp32s(&d, 1, 2), 0);
    EXPECT_EQ(d, 1.0);
    ASSERT_EQ(f.get_i32s(&i, 1, 6), 0);
    EXPECT_EQ(i, -2);
    EXPECT_EQ(read_u16_be(bytes + 2), 0x803F);

    uint8_t out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // Four bytes from offset 316 end exactly at 320; a fifth would leave the array.
    EXPECT_EQ(f.get_bytes(out, 4, kTxbusDataMax - 4), 0);
    EXPECT_EQ(f.get_bytes(out, 5, kTxbusDataMax - 4), -1);
    EXPECT_EQ(f.get_bytes(out, -1, 0), -1);
    EXPECT_EQ(f.get_i32s(&i, 1, -4), -1);
    EXPECT_EQ(f.get_fp32s(&d, 2, kTxbusDataMax - 4), -1);
}

TEST(RybusToModbus, PacksHeaderAndData)
{
    txbus_t f{};
    f.bus_flag = 0x10007;  // only the low 16 bits go on the wire
    f.prot_flag = 3;
    f.function = 13;
    f.len = 1;
    uint8_t out[kFrameWireMax];
    // Two bytes each for the two ids and the length, then the function code, make 7. The length
    // field covers only what follows it.
    ASSERT_EQ(RybusProt::rybus_to_modbus(&f, out), 7);
    const uint8_t hdr[] = {0x00, 0x07, 0x00, 0x03, 0x00, 0x01, 0x0D};
    EXPECT_EQ(std::memcmp(out, hdr, 7), 0);

    f.len = kTxbusLenMax;
    for (int i = 0; i < kTxbusDataMax; ++i)
        f.data[i] = static_cast<uint8_t>(i);
    // Six bytes before the function code plus the full length 321 give 327. The length goes out as
    // 0x0141.
    ASSERT_EQ(RybusProt::rybus_to_modbus(&f, out), 327);
    EXPECT_EQ(out[4], 0x01);
    EXPECT_EQ(out[5], 0x41);
    EXPECT_EQ(out[326], static_cast<uint8_t>(319));

    // A length that cannot describe this record packs nothing.
    f.len = 0;
    EXPECT_EQ(RybusProt::rybus_to_modbus(&f, out), 0);
    f.len = kTxbusLenMax + 1;
    EXPECT_EQ(RybusProt::rybus_to_modbus(&f, out), 0);
}

namespace {

LengthCheck check(int code, int len)
{
    txbus_t f{};
    f.function = code;
    f.len = len;
    return rybus_cmdcheck_len(&f);
}

}  // namespace

TEST(LengthTable, AcceptsExactlyTheListedLengths)
{
    struct Row {
        int code;
        std::vector<int> accepted;
    };
    const Row rows[] = {
        {21, {37, 38, 39, 44, 45}}, {204, {1, 2, 6}}, {1, {1}},      {5, {1}},       {13, {1}},
        {17, {1}},                  {42, {1, 2}},     {19, {2, 3}},  {135, {3, 4}},  {127, {8, 9}},
        {25, {13, 14}},             {43, {25, 26, 54}}, {27, {65, 66, 68}}, {83, {47, 48, 49}},
        {68, {114}},                {111, {97}},      {3, {1}},      {54, {29}},     {254, {2}},
        {253, {1}},                 {147, {20}},      {22, {41, 42, 43}}, {92, {39, 40, 41}},
    };
    for (const Row& r : rows) {
        // Runs past the longest possible frame, so lengths that no record can have are tested too.
        // A known code must answer kBadLength there, not kUnknownCode.
        for (int len = 0; len <= 330; ++len) {
            bool want = std::find(r.accepted.begin(), r.accepted.end(), len) != r.accepted.end();
            EXPECT_EQ(check(r.code, len), want ? LengthCheck::kAccepted : LengthCheck::kBadLength) << "code " << r.code << " len " << len;
        }
    }
}

// For the any-length codes, acceptance says nothing about the length fitting a frame: both 0 and
// 1000 pass.
TEST(LengthTable, AnyLengthCodesAndUnknownCodes)
{
    for (int code : {78, 123, 124, 134, 232, 240, 241})
        for (int len : {0, 1, 57, 321, 1000})
            EXPECT_EQ(check(code, len), LengthCheck::kAccepted) << code;

    // Values outside one byte must not be cut down to one. 1000 would become 232, which accepts
    // any length.
    std::vector<int> unknown = {0, 9, 20, 56, 57, 255, -1, 256, 1000};
    for (int c = 84; c <= 90; ++c) unknown.push_back(c);
    for (int c = 94; c <= 100; ++c) unknown.push_back(c);
    for (int c = 108; c <= 110; ++c) unknown.push_back(c);
    for (int c = 116; c <= 122; ++c) unknown.push_back(c);
    for (int c = 148; c <= 199; ++c) unknown.push_back(c);
    for (int c = 213; c <= 229; ++c) unknown.push_back(c);
    for (int c = 235; c <= 239; ++c) unknown.push_back(c);
    for (int c = 242; c <= 252; ++c) unknown.push_back(c);
    for (int code : unknown)
        for (int len : {0, 1, 2, 29, 41})
            EXPECT_EQ(check(code, len), LengthCheck::kUnknownCode) << code;

    // Every code 1..254 outside that list is known.
    int known = 0;
    // Guards against a code silently dropping out of the table. The list holds 113 codes between 1
    // and 254, which leaves 254 - 113 = 141.
    for (int code = 1; code <= 254; ++code)
        if (std::find(unknown.begin(), unknown.end(), code) == unknown.end()) {
            bool any = false;
            for (int len = 0; len <= 321 && !any; ++len)
                any = check(code, len) == LengthCheck::kAccepted;
            EXPECT_TRUE(any) << code;
            ++known;
        }
    EXPECT_EQ(known, 141);
}
