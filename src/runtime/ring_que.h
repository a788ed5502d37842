#pragma once
// Bounded FIFO of fixed-size records in one buffer of (limit + spare) slots.
// A popped record stays intact in its slot until the write index comes round
// to it again, so consumers can read it back by slot number (read_slot) for at
// least `spare` further pushes. Results: 0 success, 0xFF failure.
//
// Records go in and out through TypedRing<T> (typed_ring.h), which fixes the
// record type; a plain RingQue is the untyped view (fill, limit, flush) that
// lookups hand out, and it cannot move bytes of an unknown type.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

class RingQue {
protected:
    // limit: the most records held at once (>= 1); size: bytes per record (>= 1);
    // spare: extra slots that keep popped records readable. A capacity or size
    // below 1 is refused: the queue is then unusable (valid() is false, every
    // operation fails) instead of dividing by zero later.
    RingQue(int64_t limit, size_t size, int64_t spare = 0);
    ~RingQue();  // freed as the TypedRing it was made as

public:
    RingQue(const RingQue&) = delete;
    RingQue& operator=(const RingQue&) = delete;

    bool valid() const { return buf_ != nullptr; }
    uint8_t flush();
    // Snapshots without the lock: both counts are atomics, written under it.
    int64_t size() const { return cnt_.load(std::memory_order_acquire); }
    bool is_full() const { return size() >= limit(); }
    uint8_t set_size(int64_t n);
    uint8_t set_limit(int64_t n);

    int64_t capacity() const { return capacity_; }
    int64_t limit() const { return limit_.load(std::memory_order_acquire); }
    size_t element_size() const { return size_; }

protected:
    // Byte copies of one record of element_size() bytes; TypedRing names the type.
    uint8_t push_bytes(const void* src);
    uint8_t pop_bytes(void* dst, int32_t* slot);
    uint8_t peek_bytes(void* dst);
    // Drops every record but the oldest and copies that one, in one hold of
    // the lock: a consumer popping meanwhile sees either all or just it.
    uint8_t keep_oldest_bytes(void* dst);
    uint8_t peek_at_bytes(int32_t n, void* dst);
    uint8_t read_slot_bytes(void* dst, int32_t slot);

private:
    uint8_t copy_oldest_locked(void* dst);  // the oldest record, mutex held; 0xFF when empty

    int64_t capacity_ = 0;        // slots = limit + spare
    std::atomic<int64_t> limit_{0};  // most records held at once, <= capacity (read without the lock by is_full)
    size_t size_ = 0;             // bytes per record
    // Written under the mutex only; atomic because size() and is_full() read it
    // without the lock from other threads (reply counts, queue fill checks).
    std::atomic<int64_t> cnt_{0};  // records held now
    int64_t wr_ = 0;              // slot the next push fills (may rest at capacity)
    int64_t rd_ = 0;              // slot of the oldest record (may rest at capacity)
    int64_t dirty_lo_ = 0;        // first slot written since the last flush
    int64_t dirty_hi_ = 0;        // one past the last slot written since the last flush
    uint8_t* buf_ = nullptr;      // capacity * size bytes
    pthread_mutex_t mutex_;       // priority-inheriting: real-time threads push and pop
};
