#pragma once
// The one scoped hold of a pthread mutex: taken by the constructor, released
// by the destructor on every path out of the scope, so an early return never
// leaves a lock held.
#include <pthread.h>

class ScopedLock {
public:
    explicit ScopedLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    explicit ScopedLock(pthread_mutex_t& m) : ScopedLock(&m) {}
    explicit ScopedLock(class PiMutex& m);
    ~ScopedLock()
    {
        if (held_)
            pthread_mutex_unlock(m_);
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    // Lets go inside the scope (around a sleep that must not hold the lock)
    // and takes the mutex again; the destructor releases only what is held.
    void unlock()
    {
        if (held_) {
            pthread_mutex_unlock(m_);
            held_ = false;
        }
    }
    void lock()
    {
        if (!held_) {
            pthread_mutex_lock(m_);
            held_ = true;
        }
    }

private:
    pthread_mutex_t* m_;  // the mutex held
    bool held_ = true;    // whether this scope holds it now
};

// Initialises *m as a priority-inheriting mutex: a real-time thread that
// waits on it lends its priority to the holder, so a lower-priority holder
// cannot be starved by threads in between. 0, or the pthread error code.
// recursive: the holder may take it again (and lets go as often).
inline int init_pi_mutex(pthread_mutex_t* m, bool recursive = false)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (rc == 0 && recursive)
        rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

// Makes a process-lifetime mutex defined with PTHREAD_MUTEX_INITIALIZER
// priority-inheriting during static initialisation, before any thread runs:
//     pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
//     const PiInit g_lock_pi(&g_lock);
struct PiInit {
    explicit PiInit(pthread_mutex_t* m) { init_pi_mutex(m); }
};

// A priority-inheriting mutex object for locks a real-time thread shares with
// other threads. It meets the standard Lockable requirements, so
// std::lock_guard, std::unique_lock and std::condition_variable_any take it
// where a std::mutex (which never inherits priority) was used before.
class PiMutex {
public:
    enum Kind { kNormal, kRecursive };  // kRecursive: the holder may lock it again
    explicit PiMutex(Kind kind = kNormal) { init_pi_mutex(&m_, kind == kRecursive); }
    ~PiMutex() { pthread_mutex_destroy(&m_); }
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;

    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
    pthread_mutex_t* native_handle() { return &m_; }

private:
    pthread_mutex_t m_;  // initialised with PTHREAD_PRIO_INHERIT
};

inline ScopedLock::ScopedLock(PiMutex& m) : ScopedLock(m.native_handle()) {}
