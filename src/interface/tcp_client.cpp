#include "interface/tcp_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "debug/log_write_buf.h"
#include "runtime/rt_helpers.h"
#include "runtime/socket_helpers.h"
#include "records/rybus_t.h"

namespace {

void clear_report_state(TcpClient* c, uint64_t sndbuf)
{
    std::memset(c->remain_buf, 0, sizeof(c->remain_buf));
    c->remain_len = 0;
    c->failed_cnts = 0;
    c->last_send_us = 0;
    c->taken_us = 0;
    c->unread = 0;
    c->fail_tolerance_us = 0;
    c->snd_size = sndbuf;
}

void clear_output(TcpClient* c)
{
    c->out_len = 0;
    c->out_moved_us = 0;
    c->out_waiting.store(false, std::memory_order_release);
}

// Under the send lock: the connection is finished. Shutting it down stops
// every later send at once and the receive path, which sees the end of the
// stream, closes the slot.
void drop_locked(TcpClient* c, int32_t fd)
{
    shutdown(fd, SHUT_RDWR);
    c->connected = 0;
    clear_output(c);
}

// One non-blocking send; EINTR retried. The bytes moved, 0 when the socket
// takes nothing now, -1 on an error (errno kept).
long send_now(int32_t fd, const uint8_t* p, long n)
{
    for (;;) {
        long k = send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k >= 0)
            return k;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

// Under the send lock: moves waiting output to the socket. False on a send
// error (the connection is dropped).
bool flush_locked(TcpClient* c, int32_t fd, uint64_t now)
{
    long moved = 0;
    while (moved < c->out_len) {
        long k = send_now(fd, c->out_buf.get() + moved, c->out_len - moved);
        if (k < 0) {
            const int err = errno;
            log_printf("[failed] command socket send, tcp_type=%d, sockfd=%d, sent=%ld, len=%ld, errno=%d, client "
                       "dropped\n",
                       c->tcp_type, fd, moved, static_cast<long>(c->out_len), err);
            drop_locked(c, fd);
            return false;
        }
        if (k == 0)
            break;
        moved += k;
    }
    if (moved > 0) {
        c->out_len -= static_cast<int32_t>(moved);
        if (c->out_len > 0)
            memmove(c->out_buf.get(), c->out_buf.get() + moved, static_cast<size_t>(c->out_len));
        c->out_moved_us = now;
    }
    c->out_waiting.store(c->out_len > 0, std::memory_order_release);
    return true;
}

}  // namespace


void TcpClient::reset()
{
    std::lock_guard<PiMutex> lk(send_lock);
    const int32_t fd = sockfd.load();
    connected = 0;
    feedback_type = 0;
    ++generation;
    clear_report_state(this, 0);
    clear_output(this);
    out_watched = false;
    if (fd >= 0)
        close(fd);
    sockfd.store(-1);  // last: from here on the server thread may fill the slot again
}

void TcpClient::open(int32_t fd, int32_t type, uint64_t sndbuf)
{
    std::lock_guard<PiMutex> lk(send_lock);
    tcp_type = type;
    ++generation;
    clear_report_state(this, sndbuf);
    clear_output(this);
    out_watched = false;
    // Once per slot, kept for its later connections: no allocation per connection.
    if (out_buf == nullptr && !tcp_type_is_report(type))
        out_buf.reset(new uint8_t[kOutBufBytes]);
    connected = fd > 0 ? 1 : 0;
    sockfd.store(fd);  // last: the report thread serves a slot once it sees its socket
}

void TcpClient::clear_recv()
{
    recv_len = 0;
    std::memset(recv_buf, 0, sizeof(recv_buf));
}

bool TcpClient::is_connected() const
{
    if (sockfd <= 0)
        return false;
    if (tcp_type_is_uds(tcp_type))
        return connected != 0;
    return connected != 0 && socket_is_connect(sockfd) == 1;
}

long tcp_client_send(TcpClient* client, int32_t fd, uint32_t gen, const void* bytes, long n)
{
    if (client == nullptr || fd < 0 || n <= 0)
        return 0;
    std::lock_guard<PiMutex> lk(client->send_lock);
    if (client->sockfd != fd || client->generation != gen || client->connected == 0)
        return 0;  // the connection this frame answers is gone; the slot may hold a new one
    const uint64_t now = static_cast<uint64_t>(now_us());
    // Output already waiting goes first: frames never overtake each other.
    if (client->out_len > 0 && !flush_locked(client, fd, now))
        return -1;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    long sent = 0;
    if (client->out_len == 0) {
        sent = send_now(fd, p, n);
        if (sent < 0) {
            const int err = errno;
            log_printf("[failed] command socket send, tcp_type=%d, sockfd=%d, sent=0, len=%ld, errno=%d, client "
                       "dropped\n",
                       client->tcp_type, fd, n, err);
            drop_locked(client, fd);
            return -1;
        }
    }
    const long rest = n - sent;
    if (rest == 0)
        return n;
    if (client->out_buf == nullptr || client->out_len + rest > kOutBufBytes) {
        // The peer has left a whole buffer of replies unread: it has stopped reading.
        log_printf("[failed] command socket output full, tcp_type=%d, sockfd=%d, waiting=%d, len=%ld, client "
                   "dropped\n",
                   client->tcp_type, fd, client->out_len, n);
        drop_locked(client, fd);
        return -1;
    }
    if (client->out_len == 0)
        client->out_moved_us = now;  // the stall clock starts with the first byte that waits
    std::memcpy(client->out_buf.get() + client->out_len, p + sent, static_cast<size_t>(rest));
    client->out_len += static_cast<int32_t>(rest);
    client->out_waiting.store(true, std::memory_order_release);
    return n;
}

long tcp_client_flush(TcpClient* client)
{
    std::lock_guard<PiMutex> lk(client->send_lock);
    const uint64_t now = static_cast<uint64_t>(now_us());  // under the lock: never before a stamp another thread set
    const int32_t fd = client->sockfd.load();
    if (fd < 0 || client->connected == 0) {
        clear_output(client);
        return -1;
    }
    if (client->out_len == 0)
        return 0;
    if (!flush_locked(client, fd, now))
        return -1;
    if (client->out_len > 0 && now - client->out_moved_us >= static_cast<uint64_t>(kOutStallMs) * 1000) {
        log_printf("[failed] command socket output stalled for %d ms, tcp_type=%d, sockfd=%d, waiting=%d, client "
                   "dropped\n",
                   kOutStallMs, client->tcp_type, fd, client->out_len);
        drop_locked(client, fd);
        return -1;
    }
    return client->out_len;
}
