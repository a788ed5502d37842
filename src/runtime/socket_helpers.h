#pragma once
// IPv4 TCP socket helpers of the servers and torque streams. Messages go to
// standard output with the "[net work] " prefix; failures are results, never exits.
#include <cstddef>

// Listen backlog of every listening socket, TCP and Unix-domain alike.
constexpr int kListenBacklog = 10;
// These keep the convention of the calls they wrap: a descriptor, a byte
// count or 0 on success, -1 on failure; socket_is_connect answers 1 or 0.
int socket_init(const char* addr, int port, bool listen_flag);
int socket_init_ifname(int port, const char* ifname, bool listen_flag);
int socket_wait_forclient(int listen_fd);
int socket_connect(int fd, const char* addr, int port);
long socket_send_data(int fd, const void* data, size_t len);
int socket_is_connect(int fd);
int get_local_ip(const char* ifname, char* out_ip /* at least 16 bytes */);
int get_mac_address(const char* ifname, char* out_mac /* 18 bytes */);
