#include "interface/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "debug/log_write_buf.h"
#include "interface/gcode_rybus.h"
#include "runtime/rt_helpers.h"

Terminal::Terminal(RybusRing* que, int rt_priority, int fd)
    : queue(que), fd_(fd)
{
    if (pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
    thread = start_rt_thread({"terminal_proc", rt_priority, kNoCore}, &Terminal::terminal_proc, this);
}

Terminal::~Terminal()
{
    stop_.store(true);
    if (wake_[1] >= 0) {
        const char b = 1;
        (void)!write(wake_[1], &b, 1);
    }
    if (thread != 0)
        pthread_join(thread, nullptr);
    for (int fd : wake_)
        if (fd >= 0)
            close(fd);
}

void* Terminal::terminal_proc(void* arg)
{
    Terminal* t = static_cast<Terminal*>(arg);
    log_printf("termial proc start\n");
    while (!t->stop_.load())
        t->run();
    return nullptr;
}

bool Terminal::next_piece(char* line)
{
    for (;;) {
        // A whole piece already read: up to a newline, or 127 characters without one.
        const void* nl = std::memchr(pending_, '\n', static_cast<size_t>(pending_len_));
        int n = nl != nullptr ? static_cast<int>(static_cast<const char*>(nl) - pending_) + 1 : 0;
        if (n == 0 && (pending_len_ == kTerminalLineBytes - 1 || (ended_.load() && pending_len_ > 0)))
            n = pending_len_;
        if (n > 0) {
            std::memcpy(line, pending_, static_cast<size_t>(n));
            line[n] = '\0';
            pending_len_ -= n;
            std::memmove(pending_, pending_ + n, static_cast<size_t>(pending_len_));
            return true;
        }
        if (ended_.load() || stop_.load())
            return false;
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int r = poll(p, wake_[0] >= 0 ? 2 : 1, -1);
        if (r < 0 && errno != EINTR)
            ended_.store(true);  // nothing left to wait on
        if (r <= 0 || stop_.load())
            continue;
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0)
            continue;
        const long k = read(fd_, pending_ + pending_len_, static_cast<size_t>(kTerminalLineBytes - 1 - pending_len_));
        if (k > 0) {
            pending_len_ += static_cast<int>(k);
        } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
            // End of the input (or a terminal that hung up, EIO): read no more.
            ended_.store(true);
        }
    }
}

void Terminal::run()
{
    char line[kTerminalLineBytes];
    rybus_t record{};
    while (next_piece(line)) {
        gcode_to_rybus(line, &record);  // refuses every line: it is dropped
        pieces_.fetch_add(1);
    }
    // At the end of the input only a stop is left to wait for.
    while (!stop_.load()) {
        pollfd p = {wake_[0], POLLIN, 0};
        if (wake_[0] < 0 || (poll(&p, 1, -1) < 0 && errno != EINTR))
            sleep_us(100000);  // no wake pipe: look for the stop now and then
    }
}
