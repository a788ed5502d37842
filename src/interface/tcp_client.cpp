#include "interface/tcp_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    if (sockfd >= 0)
        close(sockfd);
    sockfd = -1;
    connected = 0;
    feedback_type = 0;
    ++generation;
    clear_report_state(this, 0);
}

void TcpClient::open(int32_t fd, int32_t type, uint64_t sndbuf)
{
    std::lock_guard<PiMutex> lk(send_lock);
    tcp_type = type;
    sockfd = fd;
    connected = fd > 0 ? 1 : 0;
    ++generation;
    clear_report_state(this, sndbuf);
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
        // Error or no progress: a partial frame must not stay on the wire.
        if (sent > 0)
            shutdown(fd, SHUT_RDWR);
        return -1;
    }
    return sent;
}
