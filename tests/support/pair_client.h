#pragma once
// A command connection backed by a socket pair: replies and feedback sent on
// the slot are read from `peer`.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "interface/tcp_client.h"
#include "records/rybus_t.h"

// A connection slot backed by a socket pair: replies sent on the slot are
// read from `peer`.
struct PairClient {
    TcpClient slot;
    int peer = -1;
    PairClient()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        slot.open(sv[0], TCP_CMD_UDS, 0);
        peer = sv[1];
    }
    ~PairClient()
    {
        slot.reset();
        close(peer);
    }
    rybus_t request(int code, int len, uint32_t tid = 7, uint32_t prot = 3)
    {
        rybus_t r = rybus_make(INTF_SOCKET);
        r.frame.bus_flag = tid;
        r.frame.prot_flag = prot;
        r.frame.function = code;
        r.frame.len = len;
        r.sockfd = slot.sockfd;
        r.client = &slot;
        r.client_gen = slot.generation;
        return r;
    }
    // What arrived within `ms` milliseconds.
    std::vector<uint8_t> read_all(int ms = 50)
    {
        std::vector<uint8_t> got;
        struct pollfd p = {peer, POLLIN, 0};
        while (poll(&p, 1, ms) == 1) {
            uint8_t buf[512];
            long n = read(peer, buf, sizeof(buf));
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
};
