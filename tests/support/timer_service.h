#pragma once
// Stand-in of the local timer service: one listening TCP socket on the
// loopback address that records what each connection sends and answers one
// byte once it has `expect` bytes (or never answers, when silent).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class TimerServiceStandin {
public:
    // port 0: an ephemeral port (see port()).
    TimerServiceStandin(int port, int expect, uint8_t answer, bool silent = false)
        : expect_(expect), answer_(answer), silent_(silent)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && listen(fd_, 4) == 0;
        socklen_t len = sizeof(sa);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TimerServiceStandin()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    // The bytes of each connection, in order.
    std::vector<std::vector<uint8_t>> received()
    {
        std::lock_guard<std::mutex> l(m_);
        return received_;
    }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            ++connections_;
            std::vector<uint8_t> got;
            // Bounded: the controller's own time-out ends a silent exchange.
            for (int i = 0; i < 100 && static_cast<int>(got.size()) < expect_ && !stop_; ++i) {
                pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 50) != 1)
                    continue;
                uint8_t buf[64];
                long n = read(c, buf, sizeof(buf));
                if (n <= 0)
                    break;
                got.insert(got.end(), buf, buf + n);
            }
            {
                std::lock_guard<std::mutex> l(m_);
                received_.push_back(got);
            }
            if (!silent_)
                (void)!write(c, &answer_, 1);
            else
                for (int i = 0; i < 60 && !stop_; ++i)  // hold the connection open, unanswered
                    usleep(50000);
            close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
    int expect_;
    uint8_t answer_;
    bool silent_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex m_;
    std::vector<std::vector<uint8_t>> received_;
    std::thread thread_;
};
