/*
 * Accepts connections on a thread started by the constructor and hands each admitted socket to a
 * client function on another thread. The accept thread raises an atomic count that remove_client
 * lowers. The loop ends only on a socket failure, so the object must outlive it.
 */
#include "interface/tcp_server.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "debug/log_write_buf.h"
#include "runtime/rt_helpers.h"
#include "runtime/socket_helpers.h"

TcpServer::TcpServer(int port, int max_client, const char* ifname, const char* name, TcpClientFn client_fn)
    : port_(port), max_client_(max_client), ifname_(ifname ? ifname : ""), client_fn_(client_fn)
{
    snprintf(name_, sizeof(name_), "%s", name ? name : "");
    // Last, because the new thread reads name_ and the other members at once.
    create_thread(tcp_server_proc, this);
}

void TcpServer::remove_client()
{
    int32_t cur = client_currnum_.load();
    // A failed exchange reloads cur, so two calls racing at 1 leave 0, not -1.
    while (cur > 0 && !client_currnum_.compare_exchange_weak(cur, cur - 1)) {
    }
}

void* TcpServer::tcp_server_proc(void* arg)
{
    log_printf("tcp_server proc start\n");
    static_cast<TcpServer*>(arg)->accept_loop();
    return nullptr;
}

void TcpServer::accept_loop()
{
    prctl(PR_SET_NAME, name_);
    int listen_fd = socket_init("0.0.0.0", port_, true);
    if (listen_fd < 0) {
        log_printf("src/interface/tcp_server Error: socket_init\n");
        return;
    }
    for (;;) {
        log_printf("waiting for client\n");
        int fd = socket_wait_forclient(listen_fd);
        if (fd < 0) {
            log_printf("src/interface/tcp_server Error: socket_wait_forclient\n");
            close(listen_fd);
            return;
        }
        log_printf("connect to client\n");
        // Counted before the test: with a maximum of 2, a third connection makes 3, is closed and
        // leaves 2.
        int32_t now = ++client_currnum_;
        if (now > max_client_) {
            remove_client();
            log_printf("src/interface/tcp_server Error: client_currnum_ over, num = %d\n", client_currnum_.load());
            close(fd);
            continue;
        }
        // The descriptor travels in the pointer value itself, so the next accept cannot overwrite
        // it.
        if (client_fn_ != nullptr &&
            create_thread(client_fn_, reinterpret_cast<void*>(static_cast<intptr_t>(fd))) == 0) {
            // No thread owns the socket: give the place back.
            close(fd);
            remove_client();
        }
    }
}
