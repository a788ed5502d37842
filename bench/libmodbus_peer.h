#pragma once
// The Modbus TCP benchmarks' two sides: libmodbus's own server, run as its
// multi-client examples do (one thread, select, modbus_receive,
// modbus_reply), and the plug-in that gives our command servers their Modbus
// TCP protocol, as the composition root binds it.
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "interface/epoll_server.h"
#include "modbusrtu/modbus_tcp.h"

class LibmodbusServer {
public:
    // Listens on addr:port (0: an ephemeral port) and serves `map` in a
    // thread named "libmodbus_srv", at SCHED_FIFO `fifo_priority` when above 0.
    LibmodbusServer(const char* addr, int port, modbus_mapping_t* map, int backlog, int fifo_priority = 0)
        : map_(map), priority_(fifo_priority)
    {
        ctx_ = modbus_new_tcp(addr, port);
        listen_fd_ = modbus_tcp_listen(ctx_, backlog);
        sockaddr_in sa{};
        socklen_t sl = sizeof(sa);
        if (listen_fd_ >= 0 && getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &sl) == 0)
            port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LibmodbusServer()
    {
        stop_ = true;
        thread_.join();
        for (int fd = 0; fd <= fdmax_; ++fd)
            if (FD_ISSET(fd, &all_))
                close(fd);
        modbus_free(ctx_);
    }
    LibmodbusServer(const LibmodbusServer&) = delete;
    LibmodbusServer& operator=(const LibmodbusServer&) = delete;
    bool ok() const { return listen_fd_ >= 0; }
    int port() const { return port_; }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "libmodbus_srv");
        if (priority_ > 0) {
            sched_param sp{};
            sp.sched_priority = priority_;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        }
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        FD_ZERO(&all_);
        FD_SET(listen_fd_, &all_);
        fdmax_ = listen_fd_;
        while (!stop_) {
            fd_set rd = all_;
            timeval tv = {0, 5000};  // only to see the stop request
            if (select(fdmax_ + 1, &rd, nullptr, nullptr, &tv) <= 0)
                continue;
            for (int fd = 0; fd <= fdmax_; ++fd) {
                if (!FD_ISSET(fd, &rd))
                    continue;
                if (fd == listen_fd_) {
                    int c = accept(listen_fd_, nullptr, nullptr);
                    if (c >= 0) {
                        FD_SET(c, &all_);
                        fdmax_ = std::max(c, fdmax_);
                    }
                    continue;
                }
                modbus_set_socket(ctx_, fd);
                int rc = modbus_receive(ctx_, query);
                if (rc > 0) {
                    modbus_reply(ctx_, query, rc, map_);
                } else if (rc == -1) {
                    close(fd);
                    FD_CLR(fd, &all_);
                }
            }
        }
    }
    modbus_mapping_t* map_;
    int priority_;
    modbus_t* ctx_ = nullptr;
    int listen_fd_ = -1;
    int port_ = 0;
    fd_set all_;
    int fdmax_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Protocol-0 frames of our command servers answered from the register store.
struct ModbusPlugins final : ServerPlugins {
    int modbus_tcp(const uint8_t* req, int n, uint8_t* resp, int cap) override
    {
        return modbus_tcp_serve(req, n, resp, cap);
    }
};
