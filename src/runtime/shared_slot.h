#pragma once
// One published object that readers in any thread take a reference to while
// a writer replaces it whole (the robot model's snapshot, the dynamics model).
//
// In place of std::atomic<std::shared_ptr<T>>: the GCC 12 library lets go of
// the inner lock of its load with relaxed order, so a reader's read of the
// pointer is not ordered before the next writer's store (ThreadSanitizer
// reports it, and a weakly ordered CPU may act on it). Here a
// priority-inheriting mutex guards only the copy of the pointer; the object a
// replacement drops is released outside the lock.
#include <pthread.h>

#include <memory>
#include <utility>

#include "runtime/scoped_lock.h"

template <class T>
class SharedSlot {
public:
    SharedSlot() { init_pi_mutex(&m_); }
    explicit SharedSlot(std::shared_ptr<T> v) : v_(std::move(v)) { init_pi_mutex(&m_); }
    ~SharedSlot() { pthread_mutex_destroy(&m_); }
    SharedSlot(const SharedSlot&) = delete;
    SharedSlot& operator=(const SharedSlot&) = delete;

    std::shared_ptr<T> load() const
    {
        ScopedLock l(m_);
        return v_;
    }
    void store(std::shared_ptr<T> v)
    {
        {
            ScopedLock l(m_);
            v_.swap(v);
        }
        // v now holds the previous object: released here, outside the lock.
    }

private:
    mutable pthread_mutex_t m_;
    std::shared_ptr<T> v_;
};
