#pragma once
// What the command-port benchmarks share: the get-state command (code 13)
// and its handler, and the bound port of a listener (client connections and
// whole-reply reads come with the echo server's helpers).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "echo_server.h"  // connect_to, read_exact
#include "rybus/rybus_fun.h"
#include "rybus/rybus_proc.h"

// Get-state request (code 13, protocol 3) and the length of its reply.
constexpr uint8_t kGetStateRequest[7] = {0x00, 0x07, 0x00, 0x03, 0x00, 0x01, 0x0D};
constexpr size_t kGetStateReplyBytes = 9;

// Code 13 answered by the command processor (the benchmarks run no composition root).
inline void serve_get_state()
{
    rybus_unregister_handler(13);
    (void)rybus_register_handler(13, [](Rybus_proc& p, rybus_t* f, task_t*) { return p.reply_get_state(f); });
}

// The TCP port a listening socket was bound to.
inline int bound_port(int listen_fd)
{
    struct sockaddr_in sa{};
    socklen_t sl = sizeof(sa);
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    return ntohs(sa.sin_port);
}
