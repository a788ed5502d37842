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
#include <memory>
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
    uint64_t taken_us = 0;          // monotonic time the peer was last seen taking report bytes, us; 0 until the first send
    int32_t unread = 0;             // report bytes the peer had not taken after the last send (the socket's output queue)
    std::atomic<uint64_t> fail_tolerance_us{0};  // how long report sends may fail before a drop, us (atomic: a test shortens it while the report thread runs)
    char client_addr[32] = {};      // dotted IPv4 address text of the peer ("" for Unix sockets)
    int32_t recv_len = 0;           // bytes held in recv_buf
    uint8_t recv_buf[kRecvBufBytes] = {};  // received bytes not yet consumed (319 used)
    PiMutex send_lock;              // held for one whole-frame send, and to close the socket (report thread too)
    // Output waiting for room in the socket (command and text kinds; under send_lock).
    std::unique_ptr<uint8_t[]> out_buf;  // kOutBufBytes, allocated at the slot's first command or text connection
    int32_t out_len = 0;            // bytes waiting at out_buf[0..out_len)
    uint64_t out_moved_us = 0;      // monotonic time the waiting output last moved (or first waited), us
    std::atomic<bool> out_waiting{false};  // out_len > 0, for the server thread's look without the lock
    bool out_watched = false;       // server thread only: watched for room (EPOLLOUT) instead of input until the output drains


    // Frees the slot: closes its socket once, clears the report state.
    void reset();
    // Fills a free slot for an accepted socket.
    void open(int32_t fd, int32_t type, uint64_t sndbuf);
    void clear_recv();
    // Whether the connection still stands (the TCP state for the TCP kinds).
    bool is_connected() const;
};

// Replies never wait for a slow peer. A send moves what the socket takes at
// once; the rest waits in the connection's own output buffer of
// kOutBufBytes, which the server thread flushes as the socket drains (and
// until then it executes none of that peer's further commands). A peer that
// lets its output buffer overflow, or that takes nothing of it for
// kOutStallMs, has stopped reading: it is dropped (its socket shut down; the
// server thread then closes the slot), so it never holds up the other
// clients of its server thread. A healthy peer never gets near either bound
// (replies are a few bytes and the kernel's socket buffer comes first).
constexpr int kOutBufBytes = 16384;
constexpr int kOutStallMs = 500;

// Sends n bytes whole on the connection `client` held when a command arrived
// (socket `fd`, generation `gen`): under the send lock, only while the slot
// still holds that connection, and after any output already waiting, so
// frames never interleave or reorder. Never blocks. A send error, or a frame
// that does not fit the output buffer, drops the connection (shutdown; the
// receive path closes the slot) so the peer never parses half a frame as
// the start of the next one. Returns n (sent or queued), 0 when the route is
// stale, -1 when the connection was dropped: a byte count as send(2) gives,
// so it stays a plain integer, as does tcp_client_flush's.
long tcp_client_send(TcpClient* client, int32_t fd, uint32_t gen, const void* bytes, long n);

// Moves waiting output to the socket (server thread). Drops the connection
// when its output has not moved for kOutStallMs. Returns the bytes still
// waiting, -1 when the connection was dropped or is gone.
long tcp_client_flush(TcpClient* client);
