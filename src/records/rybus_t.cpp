// Append and read operations of a command frame, and its wire packer.
#include "records/rybus_t.h"

#include <cstring>

#include "runtime/packers.h"

namespace {

// Room check shared by every append: the current length must be sane and the
// new bytes must fit in the 320 data bytes. A negative count is refused too:
// it would move the running length backwards over earlier values.
bool fits(int32_t len, int64_t bytes)
{
    return len >= 1 && bytes >= 0 && static_cast<int64_t>(len) + bytes <= kTxbusLenMax;
}

bool readable(int n, int offset, int elem_bytes)
{
    return n >= 0 && offset >= 0 &&
           static_cast<int64_t>(offset) + static_cast<int64_t>(n) * elem_bytes <= kTxbusDataMax;
}

// Runs one packer at the running length when n values of elem_bytes each fit;
// a null source with a positive count is refused like an overlong one.
template <typename T, typename Len, typename Packer>
int append(txbus_t* f, const T* p, int n, int64_t elem_bytes, Packer pack)
{
    if (!fits(f->len, elem_bytes * n) || (n > 0 && p == nullptr))
        return -1;
    Len at = static_cast<Len>(f->len - 1);
    pack(p, n, f->data, &at);
    f->len = static_cast<int32_t>(at) + 1;
    return 0;
}

}  // namespace

void txbus_t::reset(int32_t fun)
{
    function = fun;
    len = 1;
}

int txbus_t::put_bytes(const uint8_t* p, int n) { return append<uint8_t, uint32_t>(this, p, n, 1, append_bytes); }

int txbus_t::put_u8(int32_t v) { return append<int32_t, uint32_t>(this, &v, 1, 1, append_int8s); }

int txbus_t::put_u16s(const int32_t* p, int n) { return append<int32_t, uint32_t>(this, p, n, 2, append_u16s_be); }

int txbus_t::put_u16(int32_t v) { return put_u16s(&v, 1); }

int txbus_t::put_i32s(const int32_t* p, int n)
{
    return append<int32_t, uint32_t>(this, p, n, 4, write_u32_be_array);
}

int txbus_t::put_u64(uint64_t v) { return append<uint64_t, int32_t>(this, &v, 1, 8, append_u64s_be); }

int txbus_t::put_fp32s(const double* p, int n) { return append<double, uint32_t>(this, p, n, 4, append_fp32s_le); }

int txbus_t::put_fp32(double v) { return put_fp32s(&v, 1); }

int txbus_t::get_bytes(uint8_t* dst, int n, int offset) const
{
    if (!readable(n, offset, 1))
        return -1;
    if (n > 0)
        std::memcpy(dst, data + offset, static_cast<size_t>(n));
    return 0;
}

int txbus_t::copy_bytes(uint8_t* dst, int n, int offset) const { return get_bytes(dst, n, offset); }

int txbus_t::get_fp32s(double* dst, int n, int offset) const
{
    if (!readable(n, offset, 4))
        return -1;
    read_fp32_le_array(data + offset, dst, n);
    return 0;
}

int txbus_t::get_i32s(int32_t* dst, int n, int offset) const
{
    if (!readable(n, offset, 4))
        return -1;
    read_i32_le_array(data + offset, dst, n);
    return 0;
}

double read_fp32_le(const uint8_t* p)
{
    uint32_t bits = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                    (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    float f;
    std::memcpy(&f, &bits, 4);
    return static_cast<double>(f);
}

void read_fp32_le_array(const uint8_t* p, double* dst, int n)
{
    for (int i = 0; i < n; ++i)
        dst[i] = read_fp32_le(p + 4 * i);
}

int32_t read_i32_le(const uint8_t* p)
{
    uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(v);
}

void read_i32_le_array(const uint8_t* p, int32_t* dst, int n)
{
    for (int i = 0; i < n; ++i)
        dst[i] = read_i32_le(p + 4 * i);
}

uint16_t read_u16_be(const uint8_t* p)
{
    return static_cast<uint16_t>((static_cast<uint16_t>(p[0]) << 8) | p[1]);
}

int RybusProt::rybus_to_modbus(const txbus_t* f, uint8_t* out)
{
    // A length outside 1..321 cannot describe this record's data: pack nothing
    // rather than read past it.
    if (f->len < 1 || f->len > kTxbusLenMax)
        return 0;
    put_u16_be(f->bus_flag, out);
    put_u16_be(f->prot_flag, out + 2);
    put_u16_be(static_cast<uint32_t>(f->len), out + 4);
    out[6] = static_cast<uint8_t>(f->function & 0xFF);
    std::memcpy(out + kFrameHeaderBytes, f->data, static_cast<size_t>(f->len - 1));
    return f->len + 6;
}
