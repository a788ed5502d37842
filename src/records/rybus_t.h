#pragma once
// A command or reply frame in memory, with the route its reply takes.
// Plain and trivially copyable: records are copied byte for byte through the
// ring queues and into task_t.
//
// Wire form of a frame (requests and replies alike, header big-endian):
//   0 u16 transaction id, 2 u16 protocol id, 4 u16 length (1 + data bytes),
//   6 u8 function code, 7.. length - 1 data bytes.
// In data, the append operations write integers big-endian and reals as
// float32 little-endian; requests are read as float32 / int32 little-endian.
#include <cstdint>
#include <type_traits>

#include "runtime/typed_ring.h"

struct TcpClient;

constexpr int kTxbusDataMax = 320;                 // data bytes of one frame
constexpr int kTxbusLenMax = kTxbusDataMax + 1;    // largest length field in memory
constexpr int kFrameHeaderBytes = 7;               // header incl. the function byte
constexpr int kFrameWireMax = kTxbusDataMax + kFrameHeaderBytes;  // 327: largest packed frame

struct txbus_t {
    uint32_t bus_flag;              // transaction id (16 bits on the wire), echoed in the reply
    uint32_t prot_flag;             // protocol id (16 bits on the wire), echoed in the reply
    int32_t len;                    // 1 + number of data bytes (the wire length field)
    int32_t function;               // command code (8 bits on the wire); -1 for Modbus TCP
    uint8_t data[kTxbusDataMax];    // parameter bytes of a request, value bytes of a reply

    // Starts a reply in place: function code set, no data; ids and route stay.
    void reset(int32_t fun);

    // Appends at data[len - 1] and advances len. 0 done; -1 when the value
    // does not fit in the 320 data bytes or a count is negative (nothing written).
    int put_bytes(const uint8_t* p, int n);            // n bytes unchanged
    int put_u8(int32_t v);                             // low byte of v
    int put_u16s(const int32_t* p, int n);             // low 16 bits of each, big-endian
    int put_u16(int32_t v);                            // one 16-bit big-endian value
    int put_i32s(const int32_t* p, int n);             // 32-bit big-endian each
    int put_u64(uint64_t v);                           // one 64-bit big-endian value
    int put_fp32s(const double* p, int n);             // narrowed to float32, little-endian
    int put_fp32(double v);                            // one float32, little-endian

    // Reads at a data offset. The request length check fixes the offsets a
    // handler may read; as a last guard a negative count or offset, or a read
    // past the 320 data bytes, is refused: -1 and nothing copied, else 0.
    int get_bytes(uint8_t* dst, int n, int offset) const;
    int copy_bytes(uint8_t* dst, int n, int offset) const;
    int get_fp32s(double* dst, int n, int offset) const;    // float32 LE widened to double
    int get_i32s(int32_t* dst, int n, int offset) const;    // int32 LE
};

// What became of a reply or feedback frame handed to its route, and so the
// result of every command handler. Only its being non-zero counts (the
// dispatcher raises error 27 then); the value itself is sent nowhere.
enum class [[nodiscard]] ReplyResult : int {
    kDelivered = 0,      // sent or printed, or dropped by rule (a text client, no connection)
    kNoReply = 0,        // a handler owes no immediate reply (a late one, or none at all): counts as delivered
    kNotDelivered = -1,  // the frame's port is none of the routes: nothing left
};

// Where a reply goes.
enum INTF_TYEE : int32_t {
    INTF_TERMINAL = 1,  // printed on standard output
    INTF_SOCKET = 3,    // packed and sent on sockfd (not for text clients)
    INTF_NONE = 4,      // dropped
};

// Kind of a listening entry and of the clients accepted on it.
enum TcpType : int32_t {
    TCP_CMD = 0,        // binary command frames over TCP
    TCP_CMD_UDS = 1,    // binary command frames over a Unix-domain socket
    TCP_TEXT = 2,       // text lines (G-code) over TCP
    TCP_TEXT_UDS = 3,   // text lines over a Unix-domain socket
    TCP_REPORT = 10,    // report stream over TCP
    TCP_REPORT_UDS = 11,// report stream over a Unix-domain socket
};
inline bool tcp_type_is_report(int32_t t) { return t > 9; }
inline bool tcp_type_is_text(int32_t t) { return t == TCP_TEXT || t == TCP_TEXT_UDS; }
inline bool tcp_type_is_uds(int32_t t) { return t == TCP_CMD_UDS || t == TCP_TEXT_UDS || t == TCP_REPORT_UDS; }

struct rybus_t {
    txbus_t frame;              // the command or reply
    int32_t port;               // INTF_TYEE
    int32_t sockfd;             // socket the reply is sent on
    uint8_t feedback_type;      // feedback-type mask of the connection when the command arrived
    uint32_t client_gen;        // the connection's generation when the command arrived
    TcpClient* client;          // connection the command came from; null when not from a socket
};

static_assert(std::is_trivially_copyable_v<txbus_t>);
static_assert(std::is_trivially_copyable_v<rybus_t>);
static_assert(sizeof(rybus_t) == 360, "rybus_t is a 360-byte queue element");

// Command frames (rybus_que_, the task process's feedback queue): 360-byte records.
using RybusRing = TypedRing<rybus_t, 360>;

// A newly made record: zeroed, no client, dropped route.
inline rybus_t rybus_make(int32_t port = INTF_NONE)
{
    rybus_t r{};
    r.port = port;
    r.sockfd = -1;
    return r;
}

// Byte readers of request fields.
double read_fp32_le(const uint8_t* p);
void read_fp32_le_array(const uint8_t* p, double* dst, int n);
int32_t read_i32_le(const uint8_t* p);
void read_i32_le_array(const uint8_t* p, int32_t* dst, int n);
uint16_t read_u16_be(const uint8_t* p);

struct RybusProt {
    // Packs the frame's wire form into out (at least kFrameWireMax bytes);
    // returns the byte count len + 6 (0 for a length outside 1..321).
    static int rybus_to_modbus(const txbus_t* frame, uint8_t* out);
};
