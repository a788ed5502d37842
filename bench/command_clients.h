#pragma once
// What the command-port benchmarks share: the get-state command (code 13)
// and its handler, a client connection and a whole-reply read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "rybus/rybus_fun.h"
#include "rybus/rybus_proc.h"

// Get-state request (code 13, protocol 3) and the length of its reply.
constexpr uint8_t kGetStateRequest[7] = {0x00, 0x07, 0x00, 0x03, 0x00, 0x01, 0x0D};
constexpr size_t kGetStateReplyBytes = 9;

// Code 13 answered by the command processor (the benchmarks run no composition root).
inline void serve_get_state()
{
    rybus_unregister_handler(13);
    rybus_register_handler(13, [](Rybus_proc& p, rybus_t* f, task_t*) { return p.reply_get_state(f); });
}

// The TCP port a listening socket was bound to.
inline int bound_port(int listen_fd)
{
    struct sockaddr_in sa{};
    socklen_t sl = sizeof(sa);
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    return ntohs(sa.sin_port);
}

// A loopback connection with TCP_NODELAY; -1 when it fails.
inline int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    struct sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Exactly n bytes; false when the connection ends first.
inline bool read_exact(int fd, uint8_t* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        long k = recv(fd, buf + got, n - got, 0);
        if (k <= 0)
            return false;
        got += static_cast<size_t>(k);
    }
    return true;
}
