/*
 * Counts frees and allocations while three threads share one prepared engine. Banks and caches
 * travel in shared pointers whose deleters count each free and check a thread-local flag to see
 * whether it fell on the adopting thread. The two publishing threads are joined first, the
 * adopting thread then gets a few more blocks, and only after that is it stopped, so the engine
 * ends up holding the last round's objects. The final totals are read once the engine is
 * destroyed, when its own shares are gone too.
 */
#include "engine/ChoirEngine.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace quillmora {
namespace {

// Each thread has its own copy and only the adopting thread sets it, so a deleter can tell which
// thread dropped the last share.
thread_local bool tOnAudioThread = false;
std::atomic<int> gBanksFreed{0};
std::atomic<int> gCachesFreed{0};
std::atomic<int> gFreedOnAudioThread{0};

std::shared_ptr<const SingerSourceBank> trackedBank(int n) {
    auto* b = new SingerSourceBank;
    b->name = "bank " + std::to_string(n);
    return std::shared_ptr<const SingerSourceBank>(b, [](const SingerSourceBank* p) {
        if (tOnAudioThread)
            gFreedOnAudioThread.fetch_add(1);
        gBanksFreed.fetch_add(1);
        delete p;
    });
}

std::shared_ptr<const PhraseCache> trackedCache(int n) {
    auto* c = new PhraseCache;
    // Keys run from 1 to 1500 because key 0 never matches; the last round's key therefore equals
    // kRounds.
    c->key = static_cast<std::uint64_t>(n) + 1;
    c->allocateTrack(n % 96, 64);
    return std::shared_ptr<const PhraseCache>(c, [](const PhraseCache* p) {
        if (tOnAudioThread)
            gFreedOnAudioThread.fetch_add(1);
        gCachesFreed.fetch_add(1);
        delete p;
    });
}

// Control threads hand banks, performances, caches and offsets to a prepared engine while a thread standing in
// for the audio thread adopts them block after block and publishes the snapshot, and the timer collects. The
// adopting thread allocates nothing and frees nothing; every bank and cache is freed once, on control threads.
TEST(EngineHandOverStressTest, TheAdoptingThreadNeitherAllocatesNorFrees) {
    constexpr int kRounds = 1500;
    int banksMade = 0;
    int cachesMade = 0;
    {
        auto e = std::make_unique<ChoirEngine>();
        // With no bank handed over yet, this adopts the development bank. It has no tracking
        // deleter, so it stays out of the free counts.
        e->prepare(48000.0, 128);
        std::atomic<bool> running{true};
        // Starts at -1 so that the check for 0 fails unless the adopting thread really stored its
        // count.
        std::atomic<int> audioAllocations{-1};
        std::atomic<int> blocks{0};

        std::thread audio([&] {
            tOnAudioThread = true;
            test::AllocationCounter allocations;
            while (running.load(std::memory_order_acquire)) {
                e->adoptBank();
                e->performanceSwap.adopt();
                // The raw pointer must be refreshed right after adopt(), because the performance
                // it pointed to before may now be retired and collected by another thread.
                e->performance = e->performanceSwap.current();
                e->adoptCache();
                e->decideCachePlayback();
                e->applySingerCommands();
                e->fillDebug();
                blocks.fetch_add(1, std::memory_order_relaxed);
            }
            audioAllocations.store(static_cast<int>(allocations.count()));
            tOnAudioThread = false;
        });
        std::thread worker([&] {
            for (int i = 0; i < kRounds; ++i) {
                e->setSharedBank(trackedBank(i));
                auto perf = std::make_unique<CapturedPerformance>();
                perf->origin = i;
                e->setPerformance(std::move(perf));
                if (i % 7 == 0)
                    std::this_thread::yield();
            }
        });
        std::thread message([&] {
            auto d = std::make_unique<EngineDebug>();
            for (int i = 0; i < kRounds; ++i) {
                e->setSharedPhraseCache(trackedCache(i), 0);
                e->setSingerOffset(i % 96, 0.1f, 0.2f);
                if (i % 100 == 0)
                    e->clearSingerOffsets();
                e->getDebug(*d);
                if (i % 50 == 0)
                    e->collectGarbage();
            }
        });
        worker.join();
        message.join();
        // Let the audio thread take the last publications.
        const int seen = blocks.load();
        // The block in progress when the count was read may already be past its adopt calls, so
        // one more block is not enough. With seen = 10, block 11 may miss the last publications,
        // but blocks 12 to 14 start after both joins.
        while (blocks.load() < seen + 4)
            std::this_thread::yield();
        running.store(false, std::memory_order_release);
        audio.join();
        banksMade = kRounds;
        cachesMade = kRounds;

        EXPECT_EQ(audioAllocations.load(), 0);
        EXPECT_EQ(gFreedOnAudioThread.load(), 0);
        // The engine's plain members can be read here because join() has ended the only thread
        // that was writing them.
        ASSERT_NE(e->performance, nullptr);
        EXPECT_EQ(e->performance->origin, kRounds - 1);
        ASSERT_NE(e->cache, nullptr);
        EXPECT_EQ(e->cache->key, static_cast<std::uint64_t>(kRounds));
        EXPECT_EQ(e->bank->name, "bank " + std::to_string(kRounds - 1));
        // The adopted bank and cache are still alive; everything superseded or retired may already be gone.
        EXPECT_LT(gBanksFreed.load(), banksMade);
        EXPECT_LT(gCachesFreed.load(), cachesMade);
        e->collectGarbage();
    }
    // Destroying the engine released the adopted bank and cache as well, so each total must now
    // reach 1500; a leak would leave it lower and a double count higher.
    EXPECT_EQ(gBanksFreed.load(), banksMade);
    EXPECT_EQ(gCachesFreed.load(), cachesMade);
    EXPECT_EQ(gFreedOnAudioThread.load(), 0);
}

} // namespace
} // namespace quillmora
