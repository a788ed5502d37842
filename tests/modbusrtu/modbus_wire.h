#pragma once
// Wire helpers of the Modbus tests: pseudo-terminals standing in for the
// RS-485 line (one pair, or two pairs linked by a relay thread so that an
// outside master can open its own end), RTU frames with their CRC, and
// running outside programs with their output.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/crc16.h"

using Bytes = std::vector<uint8_t>;

struct Pty {
    int master = -1;    // our end
    std::string slave;  // the path the other side opens

    bool open_pair()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        slave = ptsname(master);
        struct termios t;
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
        return true;
    }
    ~Pty()
    {
        if (master >= 0)
            close(master);
    }
    // Line speed as set by whoever holds the slave end.
    speed_t speed() const
    {
        struct termios t;
        tcgetattr(master, &t);
        return cfgetospeed(&t);
    }
    tcflag_t cflag() const
    {
        struct termios t;
        tcgetattr(master, &t);
        return t.c_cflag;
    }
};

// Two pseudo-terminals whose masters are relayed into each other: a slave
// opens a.slave, a master program opens b.slave.
class PtyLink {
public:
    bool start()
    {
        if (!a.open_pair() || !b.open_pair())
            return false;
        relay_ = std::thread([this] { run(); });
        return true;
    }
    ~PtyLink()
    {
        stop_ = true;
        if (relay_.joinable())
            relay_.join();
    }
    Pty a, b;

private:
    void run()
    {
        pollfd p[2] = {{a.master, POLLIN, 0}, {b.master, POLLIN, 0}};
        uint8_t buf[512];
        while (!stop_) {
            if (poll(p, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                // A slave end nobody holds reports POLLHUP: nothing to relay then.
                if ((p[i].revents & POLLIN) == 0)
                    continue;
                long n = read(p[i].fd, buf, sizeof(buf));
                if (n > 0 && write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n)
                    continue;
            }
            if ((p[0].revents | p[1].revents) & POLLHUP)
                usleep(10000);
        }
    }
    std::thread relay_;
    std::atomic<bool> stop_{false};
};

inline Bytes with_crc(Bytes f)
{
    uint16_t crc = crc16_modbus(f.data(), static_cast<int>(f.size()));
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

// Reads until `quiet_ms` pass without a byte (or `first_ms` without the first one).
inline Bytes read_quiet(int fd, int first_ms, int quiet_ms = 60)
{
    Bytes got;
    pollfd p = {fd, POLLIN, 0};
    int wait = first_ms;
    while (poll(&p, 1, wait) == 1) {
        uint8_t buf[300];
        long n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
        wait = quiet_ms;
    }
    return got;
}

// Runs a shell command line made only of our own words; returns its standard output.
inline std::string run_output(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    int st = pclose(f);
    if (status != nullptr)
        *status = st;
    return out;
}

// The values mbpoll printed, one per "[ref]: value" line.
inline std::vector<long> mbpoll_values(const std::string& out)
{
    std::vector<long> v;
    size_t pos = 0;
    while ((pos = out.find("]: ", pos)) != std::string::npos) {
        pos += 3;
        v.push_back(std::strtol(out.c_str() + pos, nullptr, 0));
    }
    return v;
}
