#pragma once
// Byte packers of the wire formats: in replies and reports integers are
// big-endian and float32 values little-endian. The caller owns the buffer and
// guarantees room; nothing here checks bounds, allocates or locks.
#include <cstdint>

uint32_t set_bit(uint32_t mask, int bit);  // bit numbers wrap modulo 32
uint32_t clr_bit(uint32_t mask, int bit);
uint32_t get_bit(uint32_t mask, int bit);  // the bit's value, not 1

void put_u16_be(uint32_t value, uint8_t* dst);  // low 16 bits, high byte first
void write_u32_be(uint32_t value, uint8_t* dst);
void put_u64_be(uint64_t value, uint8_t* dst);
void put_fp32_le(uint8_t* dst, double value);
uint32_t read_u32_be(const uint8_t* src);

// Appends at buf + *len and advances *len; each returns 0.
int append_bytes(const uint8_t* values, int n, uint8_t* buf, uint32_t* len);
int append_int8s(const int32_t* values, int n, uint8_t* buf, uint32_t* len);
int append_u16s_be(const int32_t* values, int n, uint8_t* buf, uint32_t* len);
int write_u32_be_array(const int32_t* values, int n, uint8_t* buf, uint32_t* len);
int append_u64s_be(const uint64_t* values, int n, uint8_t* buf, int32_t* len);
int append_fp32s_le(const double* values, int n, uint8_t* buf, uint32_t* len);
