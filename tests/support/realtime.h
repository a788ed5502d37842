#pragma once
// Real-time scheduling of a test's own thread, for a test that stands in for
// one of the controller's real-time threads or its real-time clients.
#include <pthread.h>
#include <sched.h>

namespace test_support {

// Best effort: the calling thread at SCHED_FIFO `priority`.
inline void try_realtime(int priority)
{
    sched_param p{};
    p.sched_priority = priority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

// The calling thread at SCHED_FIFO `priority` for the scope's life (best
// effort), then back to what it was: a loaded machine then never wakes it
// long past a moment it means to judge.
class RealtimeScope {
public:
    explicit RealtimeScope(int priority)
    {
        pthread_getschedparam(pthread_self(), &policy_, &param_);
        try_realtime(priority);
    }
    ~RealtimeScope() { pthread_setschedparam(pthread_self(), policy_, &param_); }
    RealtimeScope(const RealtimeScope&) = delete;
    RealtimeScope& operator=(const RealtimeScope&) = delete;

private:
    int policy_ = SCHED_OTHER;
    sched_param param_{};
};

}  // namespace test_support
