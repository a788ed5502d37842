/*
 * Checks the byte packing helpers and the Modbus CRC against bytes worked out by hand. The append
 * helpers share one convention: they write at the running length and advance it by the bytes
 * written, so successive calls build up one message. The CRC is checked against known values and
 * against a slow bitwise version on random data.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "runtime/crc16.h"
#include "runtime/packers.h"

namespace {

TEST(Packers, BitMasks)
{
    EXPECT_EQ(set_bit(0, 32), 1u);  // bit numbers wrap
    EXPECT_EQ(set_bit(0, 33), 2u);
    EXPECT_EQ(clr_bit(0xFFFFFFFFu, 31), 0x7FFFFFFFu);
    EXPECT_EQ(get_bit(0x80000000u, 31), 0x80000000u);  // the bit's value, not 1
    EXPECT_EQ(get_bit(0x80000000u, 30), 0u);
}

TEST(Packers, SingleFields)
{
    uint8_t b[8] = {};
    put_u16_be(0x12345678u, b);  // only the low 16 bits
    EXPECT_EQ(b[0], 0x56);
    EXPECT_EQ(b[1], 0x78);
    put_fp32_le(b, 1.0);
    // 1.0 as a 32-bit float is 0x3F800000, stored here with the low byte first.
    const uint8_t one[4] = {0x00, 0x00, 0x80, 0x3F};
    EXPECT_EQ(std::memcmp(b, one, 4), 0);
    write_u32_be(0xA1B2C3D4u, b);
    EXPECT_EQ(b[0], 0xA1);
    EXPECT_EQ(b[3], 0xD4);
    put_u64_be(0x0102030405060708ull, b);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(b[i], i + 1);
    const uint8_t src[4] = {0xFF, 0x00, 0x00, 0x01};
    EXPECT_EQ(read_u32_be(src), 0xFF000001u);
}

TEST(Packers, AppendsAdvanceRunningLength)
{
    uint8_t buf[64] = {};
    uint32_t len = 10;
    const double vals[3] = {1.0, -2.0, 0.5};
    EXPECT_EQ(append_fp32s_le(vals, 3, buf, &len), 0);
    // 10 + 3 * 4 = 22. The first float fills bytes 10 to 13, so its top byte 0x3F sits at 13.
    EXPECT_EQ(len, 22u);
    EXPECT_EQ(buf[13], 0x3F);
    EXPECT_EQ(buf[9], 0);  // nothing before the running length

    len = 0;
    // 0x1FF needs nine bits, which shows the truncation: the int8 append keeps only FF, the u16
    // append keeps 01 FF.
    const int32_t ints[2] = {0x1FF, -1};
    append_int8s(ints, 2, buf, &len);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(buf[0], 0xFF);
    append_u16s_be(ints, 2, buf, &len);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(buf[2], 0x01);
    EXPECT_EQ(buf[3], 0xFF);
    write_u32_be_array(ints, 1, buf, &len);
    EXPECT_EQ(len, 10u);
    // The 32-bit 0x000001FF fills bytes 6 to 9, high byte first, so FF comes last.
    EXPECT_EQ(buf[9], 0xFF);
    const uint8_t raw[2] = {9, 8};
    append_bytes(raw, 2, buf, &len);
    EXPECT_EQ(len, 12u);
    int32_t len64 = 0;
    const uint64_t big = 0x1122334455667788ull;
    append_u64s_be(&big, 1, buf, &len64);
    EXPECT_EQ(len64, 8);
    EXPECT_EQ(buf[0], 0x11);
}

// Reference CRC: each byte is XORed into the low end, then shifted out bit by bit, applying 0xA001
// whenever a 1 drops out. There is no final XOR, so n = 0 returns the start value 0xFFFF.
uint16_t crc_bitwise(const uint8_t* p, int n)
{
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

TEST(Crc16Modbus, CheckValueAndWireOrder)
{
    const char* digits = "123456789";
    uint16_t crc = crc16_modbus(reinterpret_cast<const uint8_t*>(digits), 9);
    EXPECT_EQ(crc, 0x4B37);
    EXPECT_EQ(crc & 0xFF, 0x37);  // transmitted first
    EXPECT_EQ(crc16_modbus(nullptr, 0), 0xFFFF);
    EXPECT_EQ(crc16_modbus(reinterpret_cast<const uint8_t*>(digits), -5), 0xFFFF);
    // A Modbus RTU "read holding registers" request: 01 03 00 00 00 0A -> C5 CD on the wire.
    const uint8_t req[6] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    uint16_t r = crc16_modbus(req, 6);
    EXPECT_EQ(r & 0xFF, 0xC5);
    EXPECT_EQ(r >> 8, 0xCD);
}

TEST(Crc16Modbus, EqualsBitwiseCrcOnRandomData)
{
    // The fixed seed makes a failing round repeatable. Lengths run from 0 to 299.
    std::mt19937 rng(7);
    std::vector<uint8_t> data(300);
    for (int round = 0; round < 200; ++round) {
        int n = static_cast<int>(rng() % data.size());
        for (int i = 0; i < n; ++i)
            data[i] = static_cast<uint8_t>(rng());
        ASSERT_EQ(crc16_modbus(data.data(), n), crc_bitwise(data.data(), n)) << "n=" << n;
    }
}

}  // namespace
