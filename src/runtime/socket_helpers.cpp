/*
 * Opens bound IPv4 TCP sockets, accepts or makes connections on them, sends data, and looks up the
 * address and MAC of a network interface. A server binds and listens through socket_init, then
 * passes that descriptor to socket_wait_forclient; a client binds without listening and passes it
 * to socket_connect. The functions keep no state between calls, so the caller owns a returned
 * descriptor and must close it.
 */
#include "runtime/socket_helpers.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"

namespace {
const char* kPrefix = "[net work] ";

int fail(int fd, const char* text)
{
    // Saved first, since printing may overwrite errno before strerror reads it.
    const int err = errno;
    stdout_printf("%s%s\n", kPrefix, text);
    // The reason beside the fixed text: "Address already in use" names
    // another program on the port, "Permission denied" a privileged one.
    stdout_printf("%s%s: %s\n", kPrefix, text, strerror(err));
    if (fd >= 0)
        close(fd);
    return -1;
}
}  // namespace

int socket_init(const char* addr, int port, bool listen_flag)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(-1, "error: socket");
    // An idle peer is probed after 1 s and then every second; with 3 probes unanswered, the
    // connection is dropped after about 4 s.
    int on = 1, idle = 1, intvl = 1, cnt = 3;
    // A send blocked by a full buffer gives up after 2 s, so a stalled peer cannot hold the
    // calling thread forever.
    struct timeval tv = {2, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0)
        return fail(fd, "error: setsockopt");
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = inet_addr(addr ? addr : "0.0.0.0");
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0)
        return fail(fd, "error: bind");
    if (listen_flag && listen(fd, kListenBacklog) != 0)
        return fail(fd, "error: listen");
    return fd;
}

int socket_init_ifname(int port, const char* ifname, bool listen_flag)
{
    char ip[16] = {0};
    if (get_local_ip(ifname, ip) != 0) {
        stdout_printf("%s%s\n", kPrefix, "error: get_local_ip");
        return -1;
    }
    return socket_init(ip, port, listen_flag);
}

int socket_wait_forclient(int listen_fd)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof(sa);
    // Close-on-exec is not inherited from the listening socket, so it is requested again here to
    // keep the connection out of programs run by exec.
    int fd = accept4(listen_fd, reinterpret_cast<struct sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        stdout_printf("%s%s\n", kPrefix, "error: accept");
        return -1;
    }
    return fd;
}

// Unlike socket_init, a failure here leaves fd open, and the caller still has to close it.
int socket_connect(int fd, const char* addr, int port)
{
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = inet_addr(addr);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) {
        stdout_printf("%s%s\n", kPrefix, "error: connect");
        return -1;
    }
    return 0;
}

// Makes a single send call, so the count may be below len, for example when the send timeout
// expires midway; the caller must compare the two.
long socket_send_data(int fd, const void* data, size_t len)
{
    // MSG_NOSIGNAL: a peer that went away must not kill the controller with SIGPIPE.
    long n = send(fd, data, len, MSG_NOSIGNAL);
    if (n == -1)
        stdout_printf("[net work] error: socket_send_data\n");
    return n;
}

// Asks the kernel for its TCP state and sends nothing. A peer that closed its side gives 0, but
// one that vanished silently still gives 1 until keepalive or a retransmission timeout ends the
// connection.
int socket_is_connect(int fd)
{
    if (fd <= 0)
        return 0;
    struct tcp_info info;
    socklen_t len = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return 0;
    return info.tcpi_state == TCP_ESTABLISHED ? 1 : 0;
}

int get_local_ip(const char* ifname, char* out_ip)
{
    // Only a handle for the ioctl; no datagram is sent.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        stdout_printf("[net work] error: socket return: %s\n", strerror(errno));
        return -1;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    // Cuts the name to IFNAMSIZ - 1 characters and keeps it NUL-terminated.
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", ifname ? ifname : "");
    if (ioctl(fd, SIOCGIFADDR, &ifr) != 0) {
        stdout_printf("[net work] error: ioctl return: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    close(fd);
    const struct sockaddr_in* sa = reinterpret_cast<const struct sockaddr_in*>(&ifr.ifr_addr);
    inet_ntop(AF_INET, &sa->sin_addr, out_ip, 16);
    return 0;
}

int get_mac_address(const char* ifname, char* out_mac)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        stdout_printf("[net work] error: get %s mac address socket creat\n", ifname);
        return -1;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", ifname ? ifname : "");
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) {
        stdout_printf("[net work] error: get %s mac address\n", ifname);
        close(fd);
        return -1;
    }
    close(fd);
    // Read as unsigned: where char is signed, byte 0xab would be sign-extended and print as
    // "ffffffab".
    const unsigned char* m = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    // Six pairs of digits and five colons make 17 characters, 18 with the NUL.
    std::snprintf(out_mac, 18, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return 0;
}
