#pragma once
// A RingQue that carries one record type. Every push, pop and read takes that
// type, so handing a queue a record of another type does not compile, and the
// record's size is fixed where the queue type is named (RecordBytes) instead
// of being compared with the queue's element size at run time.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "runtime/ring_que.h"

template <class T, size_t RecordBytes = sizeof(T)>
class TypedRing : public RingQue {
    static_assert(std::is_trivially_copyable_v<T>, "queue records are copied byte for byte");
    static_assert(sizeof(T) == RecordBytes, "the record type does not have the queue's record size");

public:
    using Record = T;

    // limit: most records held at once; spare: slots that keep popped records readable.
    explicit TypedRing(int64_t limit, int64_t spare = 0) : RingQue(limit, sizeof(T), spare) {}

    uint8_t push(const T* src) { return RingQue::push_bytes(src); }
    uint8_t pop(T* dst, int32_t* slot = nullptr) { return RingQue::pop_bytes(dst, slot); }
    uint8_t peek(T* dst) { return RingQue::peek_bytes(dst); }
    uint8_t keep_oldest(T* dst) { return RingQue::keep_oldest_bytes(dst); }
    uint8_t peek_at(int32_t n, T* dst) { return RingQue::peek_at_bytes(n, dst); }
    uint8_t read_slot(T* dst, int32_t slot) { return RingQue::read_slot_bytes(dst, slot); }
};

// The typed ring behind a queue found through an untyped lookup (the
// component table's que_get): null unless the queue is one of T records.
template <class T>
TypedRing<T>* ring_cast(RingQue* q)
{
    return q != nullptr && q->element_size() == sizeof(T) ? static_cast<TypedRing<T>*>(q) : nullptr;
}
