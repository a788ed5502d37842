#include "interface/tcp_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "debug/log_write_buf.h"
#include "runtime/socket_helpers.h"
#include "records/rybus_t.h"

namespace {

void clear_report_state(TcpClient* c, uint64_t sndbuf)
{
    std::memset(c->remain_buf, 0, sizeof(c->remain_buf));
    c->remain_len = 0;
    c->failed_cnts = 0;
    c->last_send_us = 0;
    c->fail_tolerance_us = 0;
    c->snd_size = sndbuf;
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

int tcp_client_bound_sends(int fd)
{
    struct timeval tv = {kCommandSendTimeoutMs / 1000, (kCommandSendTimeoutMs % 1000) * 1000};
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

long tcp_client_send(TcpClient* client, int32_t fd, uint32_t gen, const void* bytes, long n)
{
    if (client == nullptr || fd < 0 || n <= 0)
        return 0;
    std::lock_guard<PiMutex> lk(client->send_lock);
    if (client->sockfd != fd || client->generation != gen || client->connected == 0)
        return 0;  // the connection this frame answers is gone; the slot may hold a new one
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    long sent = 0;
    while (sent < n) {
        long k = socket_send_data(fd, p + sent, static_cast<size_t>(n - sent));
        if (k > 0) {
            sent += k;
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        // Error, no progress, or the send time-out ran out because the peer
        // stopped reading: the connection is dropped. Shutting it down stops
        // every later send at once (none waits out the time-out again), keeps
        // a partial frame off the wire, and the receive path, which sees the
        // end of the stream, closes the slot.
        const int err = errno;
        shutdown(fd, SHUT_RDWR);
        client->connected = 0;
        log_printf("[failed] command socket send, tcp_type=%d, sockfd=%d, sent=%ld, len=%ld, errno=%d, client dropped\n",
                   client->tcp_type, fd, sent, n, err);
        return -1;
    }
    return sent;
}
