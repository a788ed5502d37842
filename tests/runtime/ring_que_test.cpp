#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/typed_ring.h"

namespace {

int pop_int(TypedRing<int>& q, int32_t* slot = nullptr)
{
    int v = -1;
    EXPECT_EQ(q.pop(&v, slot), 0);
    return v;
}

int read_int(TypedRing<int>& q, int32_t slot)
{
    int v = -1;
    EXPECT_EQ(q.read_slot(&v, slot), 0);
    return v;
}

// A record of another type, and any record through the untyped view, does not compile.
template <class Q, class R>
concept CanPush = requires(Q& q, R* r) { q.push(r); };
template <class Q, class R>
concept CanPop = requires(Q& q, R* r) { q.pop(r); };
static_assert(CanPush<TypedRing<int>, int> && CanPop<TypedRing<int>, int>);
static_assert(!CanPush<TypedRing<int>, double> && !CanPop<TypedRing<int>, double>);
static_assert(!CanPush<TypedRing<int>, void> && !CanPop<TypedRing<int>, void>);
static_assert(!CanPush<RingQue, int> && !CanPop<RingQue, int>);

// The untyped lookup gives back the typed ring only for records of its size.
TEST(RingQue, RingCastChecksTheRecordSize)
{
    TypedRing<int> q(2, 0);
    RingQue* view = &q;
    EXPECT_EQ(ring_cast<int>(view), &q);
    EXPECT_EQ(ring_cast<double>(view), nullptr);
    EXPECT_EQ(ring_cast<int>(nullptr), nullptr);
}

TEST(RingQue, SpareSlotKeepsPoppedRecordReadableForOneMorePush)
{
    TypedRing<int> q(2, 1);
    int a = 'A', b = 'B', c = 'C', d = 'D';
    int32_t slot = -1;
    ASSERT_EQ(q.push(&a), 0);
    ASSERT_EQ(q.push(&b), 0);
    EXPECT_EQ(pop_int(q, &slot), 'A');
    EXPECT_EQ(slot, 0);
    ASSERT_EQ(q.push(&c), 0);  // fills slot 2: A survives
    EXPECT_EQ(read_int(q, 0), 'A');
    EXPECT_EQ(pop_int(q, &slot), 'B');
    EXPECT_EQ(slot, 1);
    ASSERT_EQ(q.push(&d), 0);  // wraps onto slot 0
    EXPECT_EQ(read_int(q, 0), 'D');
    EXPECT_EQ(pop_int(q, &slot), 'C');
    EXPECT_EQ(slot, 2);
}

// With the task-queue geometry (limit 2048, 52 spare), a popped task survives
// 52 further pushes and is overwritten by the 53rd, even on a full queue.
TEST(RingQue, TaskQueueGeometrySlotSurvival)
{
    struct Rec {
        uint32_t tag;
        uint8_t rest[860];
    };
    TypedRing<Rec, 864> q(2048, 52);
    Rec rec{}, out{};
    auto fill = [&](uint32_t tag) {
        rec.tag = tag;
        return q.push(&rec);
    };
    for (uint32_t i = 0; i < 2048; ++i)
        ASSERT_EQ(fill(i), 0);
    EXPECT_EQ(fill(9999), 0xFF);  // full at the limit
    int32_t slot = -1;
    ASSERT_EQ(q.pop(&out, &slot), 0);
    ASSERT_EQ(slot, 0);
    for (uint32_t k = 1; k <= 52; ++k) {
        ASSERT_EQ(fill(100000 + k), 0);
        ASSERT_EQ(q.pop(&out), 0);  // keep the queue at its limit minus one
        ASSERT_EQ(q.read_slot(&out, 0), 0);
        ASSERT_EQ(out.tag, 0u) << "overwritten after " << k << " pushes";
    }
    ASSERT_EQ(fill(200000), 0);  // the 53rd push reaches slot 0
    ASSERT_EQ(q.read_slot(&out, 0), 0);
    EXPECT_EQ(out.tag, 200000u);
}

TEST(RingQue, EmptyQueueFailsAndLeavesDestination)
{
    TypedRing<int> q(3, 0);
    int v = 42;
    EXPECT_EQ(q.pop(&v), 0xFF);
    EXPECT_EQ(q.peek(&v), 0xFF);
    EXPECT_EQ(v, 42);
}

TEST(RingQue, RangeChecksOfPeekAtSetSizeSetLimitReadSlot)
{
    TypedRing<int> q(4, 2);
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(q.push(&i), 0);
    int v = 0;
    struct Case { const char* what; uint8_t got; uint8_t want; };
    const Case cases[] = {
        {"peek_at(count)", q.peek_at(3, &v), 0xFF},
        {"peek_at(-1)", q.peek_at(-1, &v), 0xFF},
        {"set_size(count+1)", q.set_size(4), 0xFF},
        {"set_size(-1)", q.set_size(-1), 0xFF},
        {"set_limit(below count)", q.set_limit(2), 0xFF},
        {"set_limit(above capacity)", q.set_limit(7), 0xFF},
        {"set_limit(-1)", q.set_limit(-1), 0xFF},
        {"read_slot(-1)", q.read_slot(&v, -1), 0xFF},
        {"set_size(count)", q.set_size(3), 0},
        {"set_limit(capacity)", q.set_limit(6), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(q.size(), 3);
    ASSERT_EQ(q.peek_at(2, &v), 0);
    EXPECT_EQ(v, 3);
}

TEST(RingQue, SetSizeDropsNewestAndZeroKeepsSlots)
{
    TypedRing<int> q(4, 0);
    for (int i = 1; i <= 4; ++i)
        ASSERT_EQ(q.push(&i), 0);
    ASSERT_EQ(q.set_size(2), 0);
    int five = 5;
    ASSERT_EQ(q.push(&five), 0);  // lands where 3 was
    EXPECT_EQ(pop_int(q), 1);
    EXPECT_EQ(pop_int(q), 2);
    EXPECT_EQ(pop_int(q), 5);
    ASSERT_EQ(q.set_size(0), 0);
    EXPECT_EQ(q.size(), 0);
    EXPECT_EQ(read_int(q, 1), 2);  // emptied, not zeroed
}

// The step process's stop: drop the queued records but the oldest and go on
// from it while the motor loop pops. The popped sequence never skips one.
TEST(RingQue, KeepOldestAgainstAConcurrentPopperNeverSkipsARecord)
{
    TypedRing<int> q(8, 2);
    int kept = -1;
    EXPECT_EQ(q.keep_oldest(&kept), 0xFF);  // empty: nothing kept, destination left
    EXPECT_EQ(kept, -1);

    constexpr int kCount = 20000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        int last = -1;  // the newest record the consumer will see
        for (int next = 0, tries = 1; next < kCount; ++tries) {
            if (tries % 64 == 0) {
                int oldest;
                // Empty: the consumer took everything up to `last`.
                last = q.keep_oldest(&oldest) == 0 ? oldest : last;
                next = last + 1;
            }
            if (q.push(&next) == 0)
                last = next++;
        }
        done.store(true);
    });
    int expected = 0;
    for (int v; !done.load() || q.size() > 0;) {
        if (q.pop(&v) == 0) {
            ASSERT_EQ(v, expected);
            ++expected;
        }
    }
    producer.join();
    EXPECT_GT(expected, 0);
}

TEST(RingQue, SetLimitOneBlocksPushUntilPop)
{
    TypedRing<int> q(4, 0);
    int x = 7;
    ASSERT_EQ(q.push(&x), 0);
    ASSERT_EQ(q.set_limit(1), 0);
    EXPECT_TRUE(q.is_full());
    EXPECT_EQ(q.push(&x), 0xFF);
    EXPECT_EQ(pop_int(q), 7);
    EXPECT_EQ(q.push(&x), 0);
}

TEST(RingQue, ReadSlotAtCapacityReadsSlotZeroAndFlushZeroes)
{
    TypedRing<int> q(2, 1);
    for (int i = 11; i <= 12; ++i)
        ASSERT_EQ(q.push(&i), 0);
    EXPECT_EQ(read_int(q, 3), 11);
    EXPECT_EQ(read_int(q, 1000), 11);
    ASSERT_EQ(q.flush(), 0);
    for (int32_t s = 0; s < 3; ++s)
        EXPECT_EQ(read_int(q, s), 0);
    int v = 13;
    int32_t slot = -1;
    ASSERT_EQ(q.push(&v), 0);
    EXPECT_EQ(pop_int(q, &slot), 13);
    EXPECT_EQ(slot, 0);
}

TEST(RingQue, CapacityBelowOneIsRefused)
{
    for (int64_t limit : {0, -3}) {
        TypedRing<int> q(limit, 4);
        int v = 1;
        EXPECT_FALSE(q.valid());
        EXPECT_EQ(q.push(&v), 0xFF);
        EXPECT_EQ(q.pop(&v), 0xFF);
        EXPECT_EQ(q.read_slot(&v, 0), 0xFF);
        EXPECT_EQ(q.flush(), 0);
    }
    struct Unsized : RingQue {
        Unsized() : RingQue(4, 0, 0) {}
    } zero_size;
    EXPECT_FALSE(zero_size.valid());
}

// One producer and one consumer: every record arrives once and in order.
TEST(RingQue, ProducerConsumerKeepsOrder)
{
    TypedRing<int> q(8, 2);
    constexpr int kCount = 20000;
    std::thread producer([&] {
        for (int i = 0; i < kCount;) {
            if (q.push(&i) == 0)
                ++i;
        }
    });
    int expected = 0;
    while (expected < kCount) {
        int v;
        if (q.pop(&v) == 0) {
            ASSERT_EQ(v, expected);
            ++expected;
        }
    }
    producer.join();
    EXPECT_EQ(q.size(), 0);
}

}  // namespace
