/*
 * Runs the simulator program as a child process under a temporary root directory and talks to it
 * over its buses and a Unix control socket. The constructor makes the directory and starts the
 * child, which counts as ready once its ready file exists and the control socket connects.
 * Stopping closes the control socket and the bus descriptors handed out so far, so a test has to
 * open its buses again after a restart. Bus reads share one deadline loop, which ends at a byte
 * count or at a time limit.
 */
#include "sim_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "runtime/crc16.h"
#include "support/proc_helpers.h"
#include "support/tied_child.h"

namespace simtest {

Bytes frame(Bytes body)
{
    uint16_t crc = crc16_modbus(body.data(), static_cast<int>(body.size()));
    // The CRC was taken before these bytes are appended, so it covers the body alone. For the
    // bytes "123456789" it is 0x4B37, which goes out as 0x37, then 0x4B.
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

bool crc_ok(const Bytes& f)
{
    // Two CRC bytes need at least one byte before them, and the check also keeps size() - 2 from
    // wrapping around on a shorter frame.
    if (f.size() < 3)
        return false;
    uint16_t crc = crc16_modbus(f.data(), static_cast<int>(f.size() - 2));
    return f[f.size() - 2] == (crc & 0xFF) && f[f.size() - 1] == (crc >> 8);
}

std::string hex(const Bytes& b)
{
    std::string s;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02x ", x);
        s += buf;
    }
    return s;
}

SimProcess::SimProcess(const std::vector<std::string>& extra_args) : extra_args_(extra_args)
{
    char tmpl[] = "/tmp/kelo_sim_XXXXXX";
    // Without a directory root_ stays empty: nothing is started, ready() stays false and the
    // destructor has no tree to remove.
    if (!mkdtemp(tmpl))
        return;
    root_ = tmpl;
    start();
}

void SimProcess::start()
{
    ready_ = false;
    std::string exe = std::string(KELO_BINARY_DIR) + "/standins/device_sim/kelo_device_sim";
    std::vector<std::string> args = {exe, "--root", root_, "--control", root_ + "/control.sock"};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    std::string ready = root_ + "/run/kelo_device_sim.ready";
    // A restart uses the same root, where the ready file of the killed process may still lie. Left
    // there, it would end the wait below before the new process is up.
    unlink(ready.c_str());
    pid_ = test_support::spawn_tied(args);
    if (pid_ < 0)
        return;
    ready_ = test_support::wait_until([&] { return access(ready.c_str(), F_OK) == 0; }, 5000000, 10000);
    if (!ready_)
        return;
    control_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/control.sock", root_.c_str());
    if (connect(control_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        ready_ = false;
}

void SimProcess::stop(int sig)
{
    // The descriptors from open_bus belong to this object, so callers must not close them
    // themselves or use them after a stop.
    for (int fd : fds_)
        close(fd);
    fds_.clear();
    if (control_fd_ >= 0)
        close(control_fd_);
    control_fd_ = -1;
    test_support::end_tied(pid_, sig);
    pid_ = -1;
    ready_ = false;
}

bool SimProcess::restart_after_kill(int down_ms)
{
    stop(SIGKILL);
    // The time the buses stay silent is the fault a test injects, not a wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(down_ms));
    start();
    return ready_;
}

SimProcess::~SimProcess()
{
    stop(SIGTERM);
    if (!root_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
}

int SimProcess::open_bus(const char* device)
{
    int fd = open((root_ + device).c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0)
        fds_.push_back(fd);
    return fd;
}

std::string SimProcess::cmd(const std::string& line)
{
    std::string msg = line + "\n";
    if (write(control_fd_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()))
        return "error write";
    std::string reply;
    char buf[4096];
    for (;;) {
        // A reply ends with a line "ok" or a line starting "error".
        size_t last = reply.rfind('\n', reply.size() >= 2 ? reply.size() - 2 : 0);
        // The search for the last line starts two characters before the end to step over the
        // closing newline. With "a=1\nok\n" it finds the newline at index 3, the tail is "ok\n"
        // and the caller gets "a=1\n". A bare "ok\n" has no earlier newline, so the whole reply is
        // the tail and the result is empty.
        std::string tail = reply.empty() ? "" : reply.substr(last == std::string::npos ? 0 : last + 1);
        if (tail == "ok\n")
            return reply.substr(0, reply.size() - 3);
        if (tail.rfind("error", 0) == 0 && tail.back() == '\n')
            return tail.substr(0, tail.size() - 1);
        pollfd pfd{control_fd_, POLLIN, 0};
        // The two seconds apply to each wait for more data, not to the whole reply.
        if (poll(&pfd, 1, 2000) <= 0)
            return "error timeout";
        ssize_t got = read(control_fd_, buf, sizeof buf);
        if (got <= 0)
            return "error closed";
        reply.append(buf, static_cast<size_t>(got));
    }
}

namespace {

// Reads until `expect` bytes arrived or `ms` passed.
Bytes read_for(int fd, size_t expect, int ms)
{
    Bytes out;
    // The end is fixed once, so an answer that trickles in does not extend the time. The result
    // can be longer than `expect`, since one read takes whatever has arrived, up to 512 bytes.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < expect) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            break;
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, left) > 0) {
            uint8_t buf[512];
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0)
                out.insert(out.end(), buf, buf + got);
        }
    }
    return out;
}

}  // namespace

Bytes collect(int fd, int ms)
{
    // No answer reaches SIZE_MAX bytes, so the time alone ends the read.
    return read_for(fd, SIZE_MAX, ms);
}

Bytes transact(int fd, const Bytes& request, size_t expect, int timeout_ms)
{
    // A failed or short write gives the same empty result as a device that does not answer.
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return {};
    return read_for(fd, expect, timeout_ms);
}

}  // namespace simtest
