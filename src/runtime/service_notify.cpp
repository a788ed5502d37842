/*
 * Sends one state text as a single datagram to the Unix socket named in the environment, on a
 * socket opened and closed within the call. The name is checked before a socket is made, and a
 * failure to name, create or send is logged and returned as kUnreachable. state must not be null,
 * since its length is taken with strlen.
 */
#include "runtime/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/log_write_buf.h"

NotifyResult service_notify(const char* state)
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0')
        return NotifyResult::kNoManager;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const size_t n = std::strlen(name);
    if ((name[0] != '/' && name[0] != '@') || n >= sizeof(sa.sun_path)) {
        stdout_printf("service notify: NOTIFY_SOCKET %s is no socket path\n", name);
        return NotifyResult::kUnreachable;
    }
    std::memcpy(sa.sun_path, name, n);
    if (name[0] == '@')
        sa.sun_path[0] = '\0';  // abstract address: no file, no terminating zero
    // Counts only the bytes of the name: in an abstract address further zeros would become part of
    // it.
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        stdout_printf("service notify: socket: %s\n", strerror(errno));
        return NotifyResult::kUnreachable;
    }
    const ssize_t sent =
        sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), len);
    // Saved at once, since close may overwrite errno before the message is printed.
    const int err = errno;
    close(fd);
    if (sent < 0) {
        stdout_printf("service notify: %s not sent to %s: %s\n", state, name, strerror(err));
        return NotifyResult::kUnreachable;
    }
    return NotifyResult::kSent;
}
