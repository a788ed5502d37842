#pragma once
// The terminal (feature flag termi): a thread that reads the controller's
// standard input in lines of at most 127 characters and hands each to the
// line translator, which accepts none, so every line is dropped: nothing is
// queued, executed, answered or logged per line. At the end of the input it
// stops reading and waits, without spinning, for its owner to stop it.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "records/rybus_t.h"

constexpr int kTerminalLineBytes = 128;  // line buffer: 127 characters and the NUL
constexpr int kTerminalPriority = 5;     // SCHED_FIFO priority of "terminal_proc"

class Terminal {
public:
    // Starts "terminal_proc" reading fd (standard input on the controller);
    // rt_priority 0 keeps the creator's scheduling (tests).
    explicit Terminal(RybusRing* queue, int rt_priority = kTerminalPriority, int fd = 0);
    // Asks the thread to stop and joins it; fd is not closed.
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // The read loop; returns once a stop was asked.
    void run();

    uint64_t pieces_read() const { return pieces_.load(); }   // line pieces taken and dropped
    bool input_ended() const { return ended_.load(); }          // the input has reached its end

    RybusRing* queue;        // the command queue; the terminal never pushes into it
    pthread_t thread = 0;    // "terminal_proc"

private:
    static void* terminal_proc(void* arg);
    // The next piece (up to 127 characters, up to and including a newline)
    // into line; false at the end of the input or on a stop.
    bool next_piece(char* line);

    int fd_;                         // the input read
    int wake_[2] = {-1, -1};         // pipe that wakes the thread for a stop
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<uint64_t> pieces_{0};
    char pending_[kTerminalLineBytes] = {};  // bytes read but not yet handed on
    int pending_len_ = 0;
};
