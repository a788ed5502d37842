#pragma once
// A published immutable object (a model snapshot) that real-time threads read
// on every cycle and command threads replace now and then.
//
// std::atomic<std::shared_ptr> takes an internal spin lock for a load and for
// a store, so a real-time reader could spin on a lock held by a preempted
// writer; and whichever thread drops the last copy of a replaced object frees
// it, which may be the real-time thread. Here a reader takes no lock: it
// counts itself in for the moment of one copy (an atomic increment on its
// epoch's counter), copies the current shared_ptr and counts itself out. A
// writer publishes a new holder, turns the epoch and waits until the readers
// of the old epoch are out; replaced objects stay on the writer's retire list
// until the list holds the only reference, and are freed there, on the
// writer's thread, so a reader's copy is never the last one.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <sched.h>

template <class T>
class SnapshotSlot {
public:
    explicit SnapshotSlot(std::shared_ptr<const T> first = nullptr)
    {
        auto* h = new Holder{std::move(first)};
        current_.store(h);
        all_.push_back(std::unique_ptr<Holder>(h));
    }
    SnapshotSlot(const SnapshotSlot&) = delete;
    SnapshotSlot& operator=(const SnapshotSlot&) = delete;

    // The object of the moment (null if none was ever stored). Lock-free.
    std::shared_ptr<const T> load() const
    {
        // Counted under a stale epoch's parity, a reader would not be waited
        // for by the next store, which could then free the holder it copies
        // from: the count holds only once the epoch is seen unchanged after it.
        uint64_t e = epoch_.load();
        for (;;) {
            readers_[e & 1].fetch_add(1);
            const uint64_t now = epoch_.load();
            if (now == e)
                break;
            readers_[e & 1].fetch_sub(1);
            e = now;
        }
        std::shared_ptr<const T> copy = current_.load()->obj;
        readers_[e & 1].fetch_sub(1);
        return copy;
    }

    // Publishes `next`; frees replaced objects no reader holds any more.
    // Writers are serialised among themselves; a writer may wait here for
    // readers that are in the middle of one copy.
    void store(std::shared_ptr<const T> next)
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        auto h = std::make_unique<Holder>(Holder{std::move(next)});
        current_.store(h.get());
        all_.push_back(std::move(h));
        // Readers that started under the old epoch may still be copying the
        // old holder; those that start from now on see the new one.
        const uint64_t old = epoch_.fetch_add(1);
        while (readers_[old & 1].load() != 0)
            sched_yield();
        reclaim_locked();
    }

    // Frees replaced objects whose last reader has let go (writers and the
    // housekeeping of a non-real-time thread call it).
    void reclaim()
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        reclaim_locked();
    }

private:
    struct Holder {
        std::shared_ptr<const T> obj;  // the published object
    };
    // Every holder but the current one is out of reach of new readers (the
    // epoch wait of the store that replaced it); one whose object nobody else
    // holds goes. use_count() == 1: only this list's copy is left.
    void reclaim_locked()
    {
        const Holder* cur = current_.load();
        for (size_t i = 0; i < all_.size();) {
            Holder* h = all_[i].get();
            if (h != cur && (h->obj == nullptr || h->obj.use_count() == 1)) {
                all_[i] = std::move(all_.back());
                all_.pop_back();
            } else {
                ++i;
            }
        }
    }

    std::atomic<Holder*> current_{nullptr};            // holder of the object of the moment
    mutable std::atomic<uint64_t> epoch_{0};           // turned by each store
    mutable std::atomic<int64_t> readers_[2] = {};     // readers copying, by epoch parity
    std::mutex write_mutex_;                           // one writer at a time (never a real-time thread)
    std::vector<std::unique_ptr<Holder>> all_;         // current and replaced holders
};
