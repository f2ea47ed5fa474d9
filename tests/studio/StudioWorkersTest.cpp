// The studio's worker counts, the pool that every parallel stage runs on, and how the caller's urgency byte
// reaches every worker between tasks.

#include "studio/StudioWorkers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillmora::studio {
namespace {

// The byte is a plain uint8_t that the pool reads between tasks, so the write goes through
// atomic_ref. Relaxed order is enough because no other data is published with it.
void setByte(std::uint8_t& byte, std::uint8_t value) {
    std::atomic_ref<std::uint8_t>(byte).store(value, std::memory_order_relaxed);
}

// One row: the hardware thread count put in, and the two worker counts expected from it.
struct CountCase {
    int hardware;
    int byDefault;
    int waiting;
};

TEST(StudioWorkersTest, WorkerCountsFollowTheHardware) {
    // The rows fit half the threads less one, held to 1..3, for the default, and the threads less
    // two, held to 1..6, for waiting: 7 threads give 2 and 5.
    const CountCase cases[] = {
        {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 2}, {5, 1, 3}, {6, 2, 4},
        {7, 2, 5}, {8, 3, 6}, {12, 3, 6}, {64, 3, 6},
    };
    for (const CountCase& c : cases) {
        EXPECT_EQ(defaultWorkerCount(c.hardware), c.byDefault) << c.hardware;
        EXPECT_EQ(waitingWorkerCount(c.hardware), c.waiting) << c.hardware;
    }
}

TEST(StudioWorkersTest, RenderWorkerCountTakesThreadsThenUrgencyThenDefault) {
    std::uint8_t calm = 0, urgent = 1;
    EXPECT_EQ(renderWorkerCount(5, &urgent, 8), 5); // an explicit count wins
    EXPECT_EQ(renderWorkerCount(1, &urgent, 8), 1);
    // Zero and negative counts mean that none was given. The nonzero byte then selects the waiting
    // count, 6 for 8 threads.
    EXPECT_EQ(renderWorkerCount(0, &urgent, 8), 6);
    EXPECT_EQ(renderWorkerCount(-3, &urgent, 8), 6);
    // A zero byte and a null pointer both lead to the default count, 3 for 8 threads.
    EXPECT_EQ(renderWorkerCount(0, &calm, 8), 3);
    EXPECT_EQ(renderWorkerCount(0, nullptr, 8), 3);
    for (const std::uint8_t* u : {static_cast<const std::uint8_t*>(&calm), static_cast<const std::uint8_t*>(&urgent)})
        EXPECT_EQ(renderWorkerCount(0, u, 2), 1); // two hardware threads: one worker unless told otherwise
    // An explicit count is not cut down to the hardware: 4 workers on 2 threads stay 4.
    EXPECT_EQ(renderWorkerCount(4, nullptr, 2), 4);
    // The value depends on the machine, so only its lower bound can be checked.
    EXPECT_GE(hardwareThreads(), 1);
}

TEST(StudioWorkersTest, UrgencyClasses) {
    EXPECT_EQ(urgencyClass(0), 17);
    EXPECT_EQ(urgencyClass(1), 25);
    EXPECT_EQ(urgencyClass(2), 33);
}

TEST(StudioWorkersTest, ScopeAppliesTheByteAndEndsAtUtility) {
    std::uint8_t byte = 2;
    EXPECT_EQ(currentUrgency(), nullptr);
    applyThreadClass(33); // whatever the thread ran at before, it ends at utility
    {
        const UrgencyScope outer(&byte);
        EXPECT_EQ(currentUrgency(), &outer);
        EXPECT_EQ(outer.applied, 2);
        EXPECT_EQ(threadClass(), 33);
        {
            // A null pointer counts as byte 0, so the thread drops to 17 even inside a scope that
            // runs at 33.
            const UrgencyScope inner(nullptr);
            EXPECT_EQ(inner.applied, 0);
            EXPECT_EQ(threadClass(), 17);
            EXPECT_EQ(currentUrgency(), &inner);
        }
        // Scopes nest: the end of the inner one makes the outer current again instead of clearing
        // the pointer.
        EXPECT_EQ(currentUrgency(), &outer);
    }
    EXPECT_EQ(currentUrgency(), nullptr);
    EXPECT_EQ(threadClass(), 17);
}

TEST(StudioWorkersTest, EveryIndexRunsOnceOnTheGivenNumberOfThreads) {
    for (const int workers : {0, 1, 2, 4, 7}) {
        for (const int n : {0, 1, 3, 100}) {
            std::vector<std::atomic<int>> runs(static_cast<std::size_t>(n));
            std::mutex lock;
            std::set<std::thread::id> ids;
            parallelFor(n, workers, [&](int i) {
                runs[static_cast<std::size_t>(i)].fetch_add(1);
                // The pause gives other workers time to take an index before the first one has run
                // them all.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                const std::lock_guard<std::mutex> guard(lock);
                ids.insert(std::this_thread::get_id());
            });
            for (int i = 0; i < n; ++i)
                EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << workers << " " << n << " " << i;
            // This is an upper bound only: with n = 1 and 7 workers a single thread does
            // everything. A count of 0 still runs the tasks, on one thread.
            EXPECT_LE(static_cast<int>(ids.size()), std::max(workers, 1));
        }
    }
}

TEST(StudioWorkersTest, OneWorkerRunsOnTheCallerInIndexOrder) {
    std::vector<int> order;
    const auto caller = std::this_thread::get_id();
    parallelFor(5, 1, [&](int i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        // The push needs no lock because each task runs on this thread.
        order.push_back(i);
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(StudioWorkersTest, WorkersTakeTheClassOfTheCallersScope) {
    std::uint8_t byte = 1;
    const UrgencyScope scope(&byte);
    std::vector<int> seen(12, 0);
    // Each task writes its own element, so the vector needs no lock.
    parallelFor(12, 3, [&](int i) { seen[static_cast<std::size_t>(i)] = threadClass(); });
    for (const int c : seen)
        EXPECT_EQ(c, 25);

    // Without a scope the pool runs at utility, whatever byte the caller may hold.
    std::thread([&] {
        // The scope above is still alive on the test thread, yet this new thread does not see it:
        // the current scope belongs to a thread.
        std::vector<int> plain(6, 0);
        parallelFor(6, 2, [&](int i) { plain[static_cast<std::size_t>(i)] = threadClass(); });
        for (const int c : plain)
            EXPECT_EQ(c, 17);
    }).join();
}

TEST(StudioWorkersTest, AChangedByteReachesEachWorkerAtItsNextTask) {
    std::uint8_t byte = 1;
    const UrgencyScope scope(&byte);
    // One worker: the task that changes the byte keeps its class; the next task runs at the new one.
    std::vector<int> seen;
    parallelFor(5, 1, [&](int i) {
        if (i == 2)
            setByte(byte, 0);
        // Reading after the store shows when the change takes hold: task 2 has written 0 but still
        // records 25, and tasks 3 and 4 record 17.
        seen.push_back(threadClass());
    });
    EXPECT_EQ(seen, (std::vector<int>{25, 25, 25, 17, 17}));

}

TEST(StudioWorkersTest, AThrowingTaskStopsThePoolAndIsRaisedOnTheCaller) {
    for (const int workers : {1, 4}) {
        std::atomic<int> ran{0};
        const auto run = [&] {
            // With one worker the indices run in order, so four tasks have started when index 3
            // throws. With four, the others may still finish what they hold.
            parallelFor(1000, workers, [&](int i) {
                ran.fetch_add(1);
                if (i == 3)
                    throw std::runtime_error("missing weight table");
                // The pause keeps the other workers from getting through all 1000 indices before
                // the failure is noticed.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            });
        };
        EXPECT_THROW(run(), std::runtime_error) << workers;
        EXPECT_LT(ran.load(), 1000) << workers; // no further index after the failure
        // The pool is usable again at once: every thread of the failed call was joined.
        std::atomic<int> again{0};
        parallelFor(8, workers, [&](int) { again.fetch_add(1); });
        EXPECT_EQ(again.load(), 8);
    }
}

TEST(StudioWorkersTest, MemoryExhaustionInAWorkerIsRaisedAsSuch) {
    const auto run = [] {
        parallelFor(16, 4, [](int i) {
            if (i == 9)
                throw std::bad_alloc();
        });
    };
    // The exception must arrive with its own type; a pool that wrapped it or turned it into a
    // runtime_error would fail here.
    EXPECT_THROW(run(), std::bad_alloc);
}

} // namespace
} // namespace quillmora::studio
