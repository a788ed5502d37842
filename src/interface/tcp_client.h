#pragma once
// One client connection slot of an epoll server.
//
// A slot is reused for later connections, and a later connection may even get
// the same socket number. Every opening and freeing of the slot therefore
// bumps `generation`; a reply route (rybus_t) carries the generation it saw,
// and a send goes out only while the slot still holds that same connection.
// The generation and the socket change, and the socket is closed, only under
// `send_lock`, the lock every whole-frame send holds.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/scoped_lock.h"

constexpr int kRecvBufBytes = 324;  // receive buffer size
constexpr int kRecvBufUsed = 319;   // bytes of it the server fills
constexpr int kReportTailBytes = 1024;

struct TcpClient {
    int32_t tcp_type = 0;           // kind of the listening entry it was accepted on (TcpType)
    // The server thread fills a slot and the report thread frees report slots:
    // the socket is stored last when a slot is filled and cleared last when it
    // is freed, so the thread that sees it sees a whole slot.
    std::atomic<int32_t> sockfd{-1};   // client socket, -1 for a free slot
    std::atomic<uint8_t> connected{0}; // 1 while the slot holds an accepted socket
    uint8_t feedback_type = 0;      // feedback-type mask set by command 254, 0 when freed
    uint32_t generation = 0;        // bumped at every open and free; changed under send_lock
    int32_t remain_len = 0;         // report bytes still unsent
    uint8_t remain_buf[kReportTailBytes] = {};  // the unsent tail of the last report
    int32_t failed_cnts = 0;        // consecutive report sends that moved nothing
    uint64_t last_send_us = 0;      // monotonic time of the last report send that moved bytes, us
    uint64_t snd_size = 0;          // the socket's SO_SNDBUF read at accept, bytes
    std::atomic<uint64_t> fail_tolerance_us{0};  // how long report sends may fail before a drop, us (atomic: a test shortens it while the report thread runs)
    char client_addr[32] = {};      // dotted IPv4 address text of the peer ("" for Unix sockets)
    int32_t recv_len = 0;           // bytes held in recv_buf
    uint8_t recv_buf[kRecvBufBytes] = {};  // received bytes not yet consumed (319 used)
    PiMutex send_lock;              // held for one whole-frame send, and to close the socket (report thread too)

    // Frees the slot: closes its socket once, clears the report state.
    void reset();
    // Fills a free slot for an accepted socket.
    void open(int32_t fd, int32_t type, uint64_t sndbuf);
    void clear_recv();
    // Whether the connection still stands (the TCP state for the TCP kinds).
    bool is_connected() const;
};

// Longest time one send on a command or text connection may wait for room in
// the socket buffer. Every accepted command and text socket, TCP or Unix, gets
// it as its send time-out: a peer that has not taken a byte for this long has
// stopped reading, and waiting longer would hold up every other client of the
// server thread. A healthy peer never gets near it (replies are a few bytes).
constexpr int kCommandSendTimeoutMs = 500;

// Sets kCommandSendTimeoutMs as the send time-out of an accepted socket: 0, or -1.
int tcp_client_bound_sends(int fd);

// Sends n bytes whole on the connection `client` held when a command arrived
// (socket `fd`, generation `gen`): under the send lock, only while the slot
// still holds that connection, continuing partial sends until every byte is
// out. A send error after a partial frame shuts the socket down so that the
// peer never parses half a frame as the start of the next one; the receive
// path then closes it. Any failed send, including one that ran out of its
// time-out, drops the connection the same way. Returns the bytes sent, 0 when the route is stale, -1
// on a send error.
long tcp_client_send(TcpClient* client, int32_t fd, uint32_t gen, const void* bytes, long n);
