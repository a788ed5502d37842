#pragma once
// A command or reply frame in memory, with the route its reply takes.
// Plain and trivially copyable: records are copied byte for byte through the
// ring queues and into task_t.
#include <cstdint>

struct TcpClient;

constexpr int kTxbusDataMax = 320;  // data bytes of one frame

struct txbus_t {
    uint32_t bus_flag;              // transaction id (16 bits on the wire), echoed in the reply
    uint32_t prot_flag;             // protocol id (16 bits on the wire), echoed in the reply
    int32_t len;                    // 1 + number of data bytes (the wire length field)
    int32_t function;               // command code (8 bits on the wire); -1 for Modbus TCP
    uint8_t data[kTxbusDataMax];    // parameter bytes of a request, value bytes of a reply
};

// Where a reply goes.
enum INTF_TYEE : int32_t {
    INTF_TERMINAL = 1,  // printed on standard output
    INTF_SOCKET = 3,    // packed and sent on sockfd
    INTF_NONE = 4,      // dropped
};

struct rybus_t {
    txbus_t frame;              // the command or reply
    int32_t port;               // INTF_TYEE
    int32_t sockfd;             // socket the reply is sent on
    uint8_t feedback_type;      // feedback-type mask of the connection when the command arrived
    TcpClient* client;          // connection the command came from; null when not from a socket
    uint32_t client_gen;        // the connection's generation when the command arrived
};
