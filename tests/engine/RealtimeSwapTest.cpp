#include "engine/RealtimeSwap.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace quillmora {
namespace {

// Counts how often each numbered object is built and destroyed, and whether any was destroyed on a thread
// that marked itself as the consumer.
struct Tracked {
    static constexpr int kIds = 40000;
    static inline std::array<std::atomic<int>, kIds> built{};
    static inline std::array<std::atomic<int>, kIds> destroyed{};
    static inline std::atomic<int> destroyedOnConsumer{0};
    static inline thread_local bool onConsumer = false;
    // When set, destroying object `blockId` signals `blocking` and waits until `release` is set.
    static inline std::atomic<int> blockId{-1};
    static inline std::atomic<bool> blocking{false};
    static inline std::atomic<bool> release{false};

    explicit Tracked(int number) : id(number) { built[static_cast<std::size_t>(id)].fetch_add(1); }
    ~Tracked() {
        destroyed[static_cast<std::size_t>(id)].fetch_add(1);
        if (onConsumer)
            destroyedOnConsumer.fetch_add(1);
        if (id == blockId.load()) {
            blocking.store(true);
            while (!release.load())
                std::this_thread::yield();
        }
    }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

    static void clear() {
        for (auto& b : built)
            b.store(0);
        for (auto& d : destroyed)
            d.store(0);
        destroyedOnConsumer.store(0);
        blockId.store(-1);
        blocking.store(false);
        release.store(false);
    }
    static int builtCount(int id) { return built[static_cast<std::size_t>(id)].load(); }
    static int destroyedCount(int id) { return destroyed[static_cast<std::size_t>(id)].load(); }
    int id;
};

std::unique_ptr<Tracked> make(int id) { return std::make_unique<Tracked>(id); }

class RealtimeSwapTest : public ::testing::Test {
protected:
    void SetUp() override { Tracked::clear(); }
    void TearDown() override { Tracked::onConsumer = false; }
};

// The consumer's side of one block: adopts with the consumer mark set, so any free there is counted.
Tracked* adoptOnConsumer(RealtimeSwap<Tracked>& swap) {
    Tracked::onConsumer = true;
    swap.adopt();
    Tracked::onConsumer = false;
    return swap.current();
}

TEST_F(RealtimeSwapTest, FirstAdoptionRetiresNothing) {
    RealtimeSwap<Tracked> swap;
    EXPECT_EQ(swap.current(), nullptr);
    swap.adopt();
    EXPECT_EQ(swap.current(), nullptr);
    swap.publish(make(1));
    EXPECT_EQ(adoptOnConsumer(swap)->id, 1);
    EXPECT_EQ(swap.retiredWaiting(), 0u);
    EXPECT_EQ(Tracked::destroyedCount(1), 0);
    // Nothing new: the current object stays.
    EXPECT_EQ(adoptOnConsumer(swap)->id, 1);
}

TEST_F(RealtimeSwapTest, SupersededPendingObjectIsFreedByThePublisher) {
    RealtimeSwap<Tracked> swap;
    swap.publish(make(1));
    swap.publish(make(2));
    // The second publication freed the first at once, on this (the publishing) thread.
    EXPECT_EQ(Tracked::destroyedCount(1), 1);
    EXPECT_EQ(Tracked::destroyedCount(2), 0);
    EXPECT_EQ(adoptOnConsumer(swap)->id, 2);
    EXPECT_EQ(Tracked::destroyedOnConsumer.load(), 0);
}

TEST_F(RealtimeSwapTest, ReplacedCurrentObjectIsRetiredAndFreedByTheNextCollect) {
    RealtimeSwap<Tracked> swap;
    swap.publish(make(1));
    adoptOnConsumer(swap);
    swap.publish(make(2));
    EXPECT_EQ(adoptOnConsumer(swap)->id, 2);
    // Object 1 waits in the ring: the consumer does not free it.
    EXPECT_EQ(swap.retiredWaiting(), 1u);
    EXPECT_EQ(Tracked::destroyedCount(1), 0);
    swap.collect();
    EXPECT_EQ(swap.retiredWaiting(), 0u);
    EXPECT_EQ(Tracked::destroyedCount(1), 1);
    // The next publication collects too.
    swap.publish(make(3));
    adoptOnConsumer(swap);
    swap.publish(make(4));
    EXPECT_EQ(Tracked::destroyedCount(2), 1);
    EXPECT_EQ(Tracked::destroyedCount(3), 0);
    EXPECT_EQ(Tracked::destroyedOnConsumer.load(), 0);
}

TEST_F(RealtimeSwapTest, NullPublicationWithdrawsThePendingObjectAndKeepsTheCurrentOne) {
    RealtimeSwap<Tracked> swap;
    swap.publish(make(1));
    adoptOnConsumer(swap);
    swap.publish(make(2));
    swap.publish(nullptr);
    EXPECT_EQ(Tracked::destroyedCount(2), 1);
    EXPECT_FALSE(swap.hasPending());
    EXPECT_EQ(adoptOnConsumer(swap)->id, 1);
    EXPECT_EQ(swap.retiredWaiting(), 0u);
    // A null publication with nothing pending changes nothing.
    swap.publish(nullptr);
    EXPECT_EQ(adoptOnConsumer(swap)->id, 1);
    EXPECT_EQ(Tracked::destroyedCount(1), 0);
}

TEST_F(RealtimeSwapTest, DestructionFreesPendingCurrentAndRetiredObjectsOnce) {
    {
        // Retired and current.
        RealtimeSwap<Tracked> swap;
        swap.publish(make(1));
        adoptOnConsumer(swap);
        swap.publish(make(2));
        adoptOnConsumer(swap);
        ASSERT_EQ(swap.retiredWaiting(), 1u);
    }
    {
        // Pending and current.
        RealtimeSwap<Tracked> swap;
        swap.publish(make(3));
        adoptOnConsumer(swap);
        swap.publish(make(4));
    }
    {
        // Pending only.
        RealtimeSwap<Tracked> swap;
        swap.publish(make(5));
    }
    for (int id = 1; id <= 5; ++id) {
        EXPECT_EQ(Tracked::builtCount(id), 1) << id;
        EXPECT_EQ(Tracked::destroyedCount(id), 1) << id;
    }
    EXPECT_EQ(Tracked::destroyedOnConsumer.load(), 0);
}

// Thirty retired objects can pile up only while a collect is held up on another thread. Here the free of the
// first retired object blocks inside `collect` (holding the retire lock), and each later publisher is stuck
// behind it after placing its object; the consumer keeps adopting until the ring holds 30.
TEST_F(RealtimeSwapTest, AdoptionWaitsWhileThirtyRetiredObjectsAwaitFreeing) {
    auto swap = std::make_unique<RealtimeSwap<Tracked>>();
    swap->publish(make(1));
    adoptOnConsumer(*swap);
    swap->publish(make(2));
    adoptOnConsumer(*swap); // object 1 retired

    Tracked::blockId.store(1);
    std::vector<std::thread> publishers;
    publishers.emplace_back([&] { swap->publish(make(3)); }); // collects object 1 and blocks freeing it
    while (!Tracked::blocking.load())
        std::this_thread::yield();
    ASSERT_TRUE(swap->hasPending());
    adoptOnConsumer(*swap); // object 2 retired, 3 current
    ASSERT_EQ(swap->retiredWaiting(), 1u);

    for (int id = 4; id < 33; ++id) {
        publishers.emplace_back([&swap, id] { swap->publish(make(id)); });
        while (!swap->hasPending())
            std::this_thread::yield();
        adoptOnConsumer(*swap);
        ASSERT_EQ(swap->current()->id, id);
    }
    ASSERT_EQ(swap->retiredWaiting(), 30u);

    publishers.emplace_back([&] { swap->publish(make(33)); });
    while (!swap->hasPending())
        std::this_thread::yield();
    EXPECT_EQ(adoptOnConsumer(*swap)->id, 32) << "adopted past the guard";
    EXPECT_TRUE(swap->hasPending());
    EXPECT_EQ(swap->retiredWaiting(), 30u);

    Tracked::release.store(true);
    for (auto& t : publishers)
        t.join();
    EXPECT_EQ(swap->retiredWaiting(), 0u);
    EXPECT_EQ(adoptOnConsumer(*swap)->id, 33);

    swap.reset();
    for (int id = 1; id <= 33; ++id) {
        EXPECT_EQ(Tracked::builtCount(id), 1) << id;
        EXPECT_EQ(Tracked::destroyedCount(id), 1) << id;
    }
    EXPECT_EQ(Tracked::destroyedOnConsumer.load(), 0);
}

// A publisher, a collector (the timer) and a consumer run at once. The consumer sees objects only in the order
// they were published, frees nothing and allocates nothing; at the end every object was freed exactly once.
TEST_F(RealtimeSwapTest, ConcurrentPublisherCollectorAndConsumer) {
    constexpr int kObjects = 20000;
    auto swap = std::make_unique<RealtimeSwap<Tracked>>();
    std::atomic<bool> publishing{true};
    std::atomic<int> consumerAllocations{-1};
    std::atomic<int> outOfOrder{0};
    std::atomic<int> adopted{0};

    std::thread consumer([&] {
        Tracked::onConsumer = true;
        test::AllocationCounter allocations;
        int last = -1;
        int changes = 0;
        auto step = [&] {
            swap->adopt();
            if (const Tracked* c = swap->current(); c != nullptr && c->id != last) {
                if (c->id < last)
                    outOfOrder.fetch_add(1, std::memory_order_relaxed);
                last = c->id;
                ++changes;
            }
        };
        while (publishing.load(std::memory_order_acquire))
            step();
        step();
        consumerAllocations.store(static_cast<int>(allocations.count()));
        adopted.store(changes);
        Tracked::onConsumer = false;
    });
    std::thread collector([&] {
        while (publishing.load(std::memory_order_acquire)) {
            swap->collect();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::thread publisher([&] {
        for (int id = 0; id < kObjects; ++id) {
            swap->publish(make(id));
            if (id % 64 == 0)
                std::this_thread::yield();
        }
        publishing.store(false, std::memory_order_release);
    });
    publisher.join();
    collector.join();
    consumer.join();

    EXPECT_EQ(consumerAllocations.load(), 0);
    EXPECT_EQ(Tracked::destroyedOnConsumer.load(), 0);
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_GT(adopted.load(), 0);
    EXPECT_EQ(swap->current()->id, kObjects - 1) << "the last publication is adopted once publishing stops";

    swap.reset();
    int wrong = 0;
    for (int id = 0; id < kObjects; ++id)
        if (Tracked::builtCount(id) != 1 || Tracked::destroyedCount(id) != 1)
            ++wrong;
    EXPECT_EQ(wrong, 0);
}

} // namespace
} // namespace quillmora
