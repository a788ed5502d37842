#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/snapshot_slot.h"

namespace {

// An object that remembers which thread freed it.
std::atomic<int> g_freed_by_reader{0};
std::atomic<int> g_freed{0};
thread_local bool t_reader = false;

struct Model {
    int version;  // which store published it
    explicit Model(int v) : version(v) {}
    ~Model()
    {
        g_freed.fetch_add(1);
        if (t_reader)
            g_freed_by_reader.fetch_add(1);
    }
};

// Readers copy the snapshot as fast as they can and hold each copy a
// moment while a writer replaces it many times: every copy is a whole,
// published object, versions never go back, and no replaced object is freed
// on a reader's thread, even when the reader held its last outside copy.
TEST(SnapshotSlot, ReadersNeverFreeAndNeverSeeATornOrOlderObject)
{
    SnapshotSlot<Model> slot(std::make_shared<Model>(0));
    constexpr int kStores = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            t_reader = true;
            int last = 0;
            while (!done.load()) {
                std::shared_ptr<const Model> m = slot.load();
                if (m == nullptr || m->version < last)
                    bad.fetch_add(1);
                else
                    last = m->version;
                std::this_thread::yield();
            }
        });
    }
    for (int v = 1; v <= kStores; ++v)
        slot.store(std::make_shared<Model>(v));
    done = true;
    for (auto& t : readers)
        t.join();
    slot.reclaim();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(g_freed_by_reader.load(), 0);
    // Everything replaced is gone once no reader holds it; the current one stays.
    EXPECT_EQ(g_freed.load(), kStores);
    EXPECT_EQ(slot.load()->version, kStores);
}

}  // namespace
