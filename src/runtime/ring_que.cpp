/*
 * Implements the record queue as a circular buffer whose calls each hold the mutex while they
 * touch indexes or bytes. Pushes copy in at wr_, pops copy out at rd_, and cnt_ alone tells full
 * from empty, since the two indexes can be equal in both cases. Either index may rest at capacity_
 * after a step and is wrapped by the next call that uses it. A pop leaves the bytes in place,
 * which is what makes reading by slot number possible.
 */
#include "runtime/ring_que.h"

#include <cstdlib>
#include <cstring>

#include "runtime/scoped_lock.h"

RingQue::RingQue(int64_t limit, size_t size, int64_t spare)
{
    init_pi_mutex(&mutex_);
    if (spare < 0)
        spare = 0;
    if (limit < 1 || size < 1)
        return;  // refused: buf_ stays null and every operation fails
    // limit_ bounds the records held while capacity_ sets where the indexes wrap: limit 4 with
    // spare 2 cycles through 6 slots.
    capacity_ = limit + spare;
    limit_ = limit;
    size_ = size;
    buf_ = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(capacity_), size_));
    if (buf_ == nullptr) {
        capacity_ = 0;
        limit_ = 0;
        return;
    }
    dirty_lo_ = dirty_hi_ = 0;  // calloc already zeroed everything
    cnt_ = 0;
    wr_ = rd_ = 0;
}

RingQue::~RingQue()
{
    std::free(buf_);
    pthread_mutex_destroy(&mutex_);
}

uint8_t RingQue::flush()
{
    ScopedLock lock(mutex_);
    cnt_ = 0;
    wr_ = rd_ = 0;
    // Only slots written since the last flush can be non-zero; zeroing just
    // that range keeps flush cheap on the 78750-slot trajectory queue.
    if (buf_ != nullptr && dirty_hi_ > dirty_lo_)
        std::memset(buf_ + dirty_lo_ * size_, 0, static_cast<size_t>(dirty_hi_ - dirty_lo_) * size_);
    dirty_lo_ = dirty_hi_ = 0;
    return 0;
}

uint8_t RingQue::push_bytes(const void* src)
{
    ScopedLock lock(mutex_);
    if (buf_ == nullptr || cnt_ >= limit_)
        return 0xFF;
    if (wr_ >= capacity_)
        wr_ = 0;
    std::memcpy(buf_ + wr_ * size_, src, size_);
    // Equal bounds mean nothing was written since the last flush. Otherwise the range only widens,
    // so after a wrap it can span the whole buffer.
    if (dirty_hi_ == dirty_lo_) {
        dirty_lo_ = wr_;
        dirty_hi_ = wr_ + 1;
    } else {
        if (wr_ < dirty_lo_) dirty_lo_ = wr_;
        if (wr_ + 1 > dirty_hi_) dirty_hi_ = wr_ + 1;
    }
    wr_ += 1;
    // The release store pairs with the acquire load in size(), which runs without the mutex.
    cnt_.store(cnt_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return 0;
}

uint8_t RingQue::pop_bytes(void* dst, int32_t* slot)
{
    ScopedLock lock(mutex_);
    if (buf_ == nullptr || cnt_ <= 0)
        return 0xFF;
    if (rd_ >= capacity_)
        rd_ = 0;
    std::memcpy(dst, buf_ + rd_ * size_, size_);
    if (slot != nullptr)
        *slot = static_cast<int32_t>(rd_);
    rd_ += 1;
    cnt_.store(cnt_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    return 0;
}

uint8_t RingQue::copy_oldest_locked(void* dst)
{
    if (buf_ == nullptr || cnt_ <= 0)
        return 0xFF;
    if (rd_ >= capacity_)
        rd_ = 0;
    std::memcpy(dst, buf_ + rd_ * size_, size_);
    return 0;
}

uint8_t RingQue::peek_bytes(void* dst)
{
    ScopedLock lock(mutex_);
    return copy_oldest_locked(dst);
}

uint8_t RingQue::keep_oldest_bytes(void* dst)
{
    ScopedLock lock(mutex_);
    if (copy_oldest_locked(dst) != 0)
        return 0xFF;
    // The kept record stays in its slot; only the count and write index move, so the next push
    // lands right behind it.
    cnt_ = 1;
    wr_ = rd_ + 1;
    if (wr_ >= capacity_)
        wr_ -= capacity_;
    return 0;
}

uint8_t RingQue::peek_at_bytes(int32_t n, void* dst)
{
    ScopedLock lock(mutex_);
    if (buf_ == nullptr || n < 0 || n >= cnt_)
        return 0xFF;
    if (rd_ >= capacity_)
        rd_ = 0;
    // With rd_ 4, n 3 and capacity 5, this reads slot 2.
    std::memcpy(dst, buf_ + ((rd_ + n) % capacity_) * size_, size_);
    return 0;
}

uint8_t RingQue::read_slot_bytes(void* dst, int32_t slot)
{
    ScopedLock lock(mutex_);
    if (buf_ == nullptr || slot < 0)
        return 0xFF;
    // No check that the slot holds a queued record: popped ones are readable by design, and a
    // flushed slot reads as zeros.
    int64_t s = slot >= capacity_ ? 0 : slot;
    std::memcpy(dst, buf_ + s * size_, size_);
    return 0;
}

uint8_t RingQue::set_size(int64_t n)
{
    ScopedLock lock(mutex_);
    if (buf_ == nullptr || n < 0 || n > cnt_)
        return 0xFF;
    // Only shrinks, dropping the newest records: rd_ stays and wr_ moves back to just behind the n
    // oldest.
    cnt_ = n;
    wr_ = rd_ + n;
    if (wr_ >= capacity_)
        wr_ -= capacity_;
    return 0;
}

uint8_t RingQue::set_limit(int64_t n)
{
    ScopedLock lock(mutex_);
    // The limit may grow into the spare slots, up to capacity_, but not drop below the records
    // already held.
    if (buf_ == nullptr || n < 0 || n < cnt_ || n > capacity_)
        return 0xFF;
    limit_ = n;
    return 0;
}
