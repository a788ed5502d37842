#pragma once
// Small TCP server with one thread per client: an accept thread listens on one
// port and starts the client function in a detached thread for every accepted
// connection, up to a maximum number of clients. Used by the torque-data streams.
#include <atomic>
#include <cstdint>
#include <string>

// Client function: runs in its own detached thread, receives the accepted
// socket as (void*)(intptr_t)fd, owns and closes it, and calls
// TcpServer::remove_client on its server before it ends.
using TcpClientFn = void* (*)(void*);

class TcpServer {
public:
    // Stores the arguments and starts the accept thread (detached).
    // ifname is stored only; the socket listens on every address.
    TcpServer(int port, int max_client, const char* ifname, const char* name, TcpClientFn client_fn);
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // One client fewer, never below 0.
    void remove_client();
    int client_count() const { return client_currnum_.load(); }
    int port() const { return port_; }

private:
    static void* tcp_server_proc(void* arg);
    void accept_loop();

    int32_t port_;                      // TCP port
    int32_t max_client_;                // most clients served at once
    std::string ifname_;                // network interface name (stored, not used for the socket)
    char name_[80];                     // accept thread's name, at most 79 characters
    TcpClientFn client_fn_;             // run per client; may be null
    std::atomic<int32_t> client_currnum_{0};  // clients being served
};
