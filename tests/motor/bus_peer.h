#pragma once
// A scripted device on the other end of a packet socketpair: every request the
// bus master writes arrives as one packet, is recorded, and the responder's
// chunks go back one packet each (so a test can split or garble answers).
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "device_sim/sim_harness.h"
#include "support/realtime.h"

namespace bustest {

using simtest::Bytes;

// Answers must come within 5 ms per try; on a loaded machine only real-time
// threads are sure to make it. Where real-time rights are missing the tests
// still run, at normal priority (set_rt_priority then only logs).
constexpr int kTestRxPriority = 45;
// This virtual machine can stall a thread for several milliseconds, longer than
// the 5 ms answer wait; tests that are not about the wait itself give answers
// this long per try.
constexpr int kTestTryTimeoutUs = 50000;
constexpr int kTestPeerPriority = 40;

inline int test_rx_priority()
{
    setenv("KELO_RT_OPTIONAL", "1", 1);
    return kTestRxPriority;
}

// A test that calls the bus as the motor loop does runs at real-time
// priority too, so that a loaded machine never wakes it long past an answer
// deadline it means to judge.
using test_support::RealtimeScope;
using test_support::try_realtime;

class BusPeer {
public:
    using Responder = std::function<std::vector<Bytes>(const Bytes& request)>;

    explicit BusPeer(Responder responder) : responder_(std::move(responder))
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
            return;
        master_fd_ = sv[0];
        peer_fd_ = sv[1];
        thread_ = std::thread([this] {
            try_realtime(kTestPeerPriority);
            serve();
        });
    }
    ~BusPeer()
    {
        hang_up();
        if (thread_.joinable())
            thread_.join();
        if (peer_fd_ >= 0)
            close(peer_fd_);
    }
    // The master's end; the bus object takes it over.
    int master_fd() const { return master_fd_; }
    std::vector<Bytes> requests()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    // Writes bytes to the master unasked.
    void send(const Bytes& b) { (void)!write(peer_fd_, b.data(), b.size()); }
    // Closes the device end: the master's reads see end of file.
    void hang_up()
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (peer_fd_ >= 0 && !hung_up_)
            shutdown(peer_fd_, SHUT_RDWR);
        hung_up_ = true;
    }

private:
    void serve()
    {
        uint8_t buf[512];
        for (;;) {
            ssize_t n = read(peer_fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            Bytes req(buf, buf + n);
            std::vector<Bytes> answers;
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(req);
            }
            for (const Bytes& a : responder_(req))
                if (!a.empty())
                    (void)!write(peer_fd_, a.data(), a.size());
        }
    }

    Responder responder_;
    int master_fd_ = -1;
    int peer_fd_ = -1;
    std::mutex mu_;
    std::vector<Bytes> requests_;
    bool hung_up_ = false;
    std::thread thread_;
};

// The answer frame a register device gives: AA id fc aH aL data CRC.
inline Bytes answer(uint8_t id, uint8_t fc, uint16_t reg, const Bytes& data)
{
    Bytes b = {0xAA, id, fc, uint8_t(reg >> 8), uint8_t(reg)};
    b.insert(b.end(), data.begin(), data.end());
    return simtest::frame(b);
}

inline uint16_t req_reg(const Bytes& req)
{
    return req.size() >= 5 ? uint16_t(req[3] << 8 | req[4]) : 0;
}

}  // namespace bustest
