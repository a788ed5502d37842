#pragma once
// One client connection slot of an epoll server. The command servers fill in
// the behaviour; the command log only reads the socket.
#include <cstdint>
#include <mutex>

struct TcpClient {
    int32_t tcp_type = 0;        // kind of the listening entry it was accepted on (tcp_type values)
    int32_t sockfd = -1;         // client socket, -1 for a free slot
    uint8_t connected = 0;       // 1 while the slot holds an accepted socket
    uint8_t feedback_type = 0;   // feedback-type mask set by command 254, 0 when freed
    uint32_t generation = 0;     // bumped each time the slot is taken or freed, so stale routes are seen
    int32_t remain_len = 0;      // report bytes still unsent
    uint8_t remain_buf[1024] = {};  // the unsent tail of the last report
    int32_t failed_cnts = 0;     // consecutive report sends that moved nothing
    uint64_t last_send_us = 0;   // monotonic time of the last report send that moved bytes
    std::mutex send_lock;        // held for one whole-frame send
};
