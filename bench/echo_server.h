/*
 * Echoes bytes over loopback TCP from one background thread, and supplies the blocking client
 * calls used to time it. The constructor sets up the listening socket before it starts the thread,
 * so port() can be passed straight to connect_to. From then on the thread alone accepts, reads and
 * answers, until the destructor stops it and closes the descriptors.
 */
#pragma once
// The yardstick of the socket benchmarks: the smallest epoll server that
// answers (it writes back whatever arrives), and a blocking loopback client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

class EchoServer {
public:
    EchoServer()
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        listen(listen_fd_, 16);
        socklen_t sl = sizeof(sa);
        // sin_port was left at 0, so bind let the kernel pick a free port; it is read back here in
        // network byte order.
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &sl);
        port_ = ntohs(sa.sin_port);
        ep_ = epoll_create1(0);
        add(listen_fd_);
        // Started last, because run() uses listen_fd_ and ep_ at once.
        thread_ = std::thread([this] { run(); });
    }
    ~EchoServer()
    {
        stop_ = true;
        // Join before closing: run() uses the descriptors and clients_ without a lock. An idle
        // thread sees stop_ within the 5 ms epoll timeout.
        thread_.join();
        close(ep_);
        close(listen_fd_);
        for (int fd : clients_)
            close(fd);
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    int port() const { return port_; }

private:
    void add(int fd)
    {
        struct epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }
    void run()
    {
        struct epoll_event evs[16];
        while (!stop_) {
            int n = epoll_wait(ep_, evs, 16, 5);
            for (int i = 0; i < n; ++i) {
                int fd = evs[i].data.fd;
                if (fd == listen_fd_) {
                    int c = accept(listen_fd_, nullptr, nullptr);
                    if (c >= 0) {
                        clients_.push_back(c);
                        add(c);
                    }
                    continue;
                }
                uint8_t buf[512];
                long k = recv(fd, buf, sizeof(buf), 0);
                // Level-triggered epoll would report an ended connection again on every wait, so
                // it leaves the set here; its descriptor stays in clients_ for the destructor to
                // close.
                if (k <= 0) {
                    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
                    continue;
                }
                send(fd, buf, static_cast<size_t>(k), MSG_NOSIGNAL);
            }
        }
    }
    int listen_fd_ = -1;
    int ep_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A loopback TCP connection to `port` with Nagle off, or -1.
inline int connect_to(int port)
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

// Reads exactly n bytes; false when the connection ends first.
inline bool read_exact(int fd, uint8_t* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        // TCP may deliver a reply in pieces: with n = 9, a first recv of 4 bytes makes the next
        // ask for 5 at buf + 4.
        long k = recv(fd, buf + got, n - got, 0);
        if (k <= 0)
            return false;
        got += static_cast<size_t>(k);
    }
    return true;
}
