#include "engine/ChoirEngine.h"
#include "engine/PerformanceKeys.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quillmora {
namespace {

std::unique_ptr<ChoirEngine> makeEngine() { return std::make_unique<ChoirEngine>(); }

TEST(EngineHandOverTest, ANullPerformanceBecomesAnEmptyStampedOne) {
    auto e = makeEngine();
    e->setPerformance(nullptr);
    e->performanceSwap.adopt();
    const CapturedPerformance* p = e->performanceSwap.current();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sampleRate, 48000.0);
    EXPECT_EQ(p->digest, 0x1d1e78cc89871dfaull);
    EXPECT_EQ(ChoirEngine::performanceDigest(*p), p->digest);
    EXPECT_FLOAT_EQ(p->level, 0.05f);
    EXPECT_FALSE(p->sibilanceMeasured);
}

TEST(EngineHandOverTest, AHandedOverPerformanceCarriesItsDigestAndLeadLevel) {
    auto e = makeEngine();
    auto perf = std::make_unique<CapturedPerformance>();
    for (int i = 0; i < 11; ++i) {
        ArticFrame f;
        f.clarity = 0.8f;
        f.rms = 0.01f * static_cast<float>(i + 1); // 0.01 .. 0.11: sorted index 9 is 0.10
        f.sBand = 0.1f;
        f.shBand = i < 6 ? 0.1f : 0.0f; // 6 of 11 voiced frames carry both bands
        perf->timeline.frames.push_back(f);
    }
    perf->origin = 480;
    e->setPerformance(std::move(perf));
    e->performanceSwap.adopt();
    const CapturedPerformance* p = e->performanceSwap.current();
    ASSERT_NE(p, nullptr);
    EXPECT_FLOAT_EQ(p->level, 0.10f);
    EXPECT_TRUE(p->sibilanceMeasured);
    EXPECT_EQ(p->digest, ChoirEngine::performanceDigest(*p));
    EXPECT_NE(p->digest, 0x1d1e78cc89871dfaull);
    // The key starts from that stored digest.
    const EngineParams params;
    EXPECT_EQ(ChoirEngine::phraseCacheKey(*p, params, nullptr), phraseCacheKey(*p, params, nullptr));
}

TEST(EngineHandOverTest, ANewBankRecastsTheChoirWithItsSeedKept) {
    auto e = makeEngine();
    e->prepare(48000.0, 512);
    const std::uint64_t seed = e->choir.seed;
    e->active[5] = e->active[50] = true;
    EXPECT_FALSE(e->adoptBank()) << "nothing new";

    auto small = std::make_unique<SingerSourceBank>();
    small->name = "small";
    SourceIdentity one;
    one.name = "only tenor";
    one.section = 2;
    small->addIdentity(std::move(one));
    const auto shared = std::shared_ptr<const SingerSourceBank>(std::move(small));
    e->setSharedBank(shared);
    EXPECT_TRUE(e->adoptBank());
    EXPECT_EQ(e->bank, shared.get());
    EXPECT_EQ(e->choir.seed, seed);
    EXPECT_TRUE(e->joinPending[5]);
    EXPECT_TRUE(e->joinPending[50]);
    EXPECT_FALSE(e->joinPending[6]);
    // Every list but the tenors' is empty, so every singer wraps onto the one source.
    for (const auto& p : e->performers)
        EXPECT_EQ(p.renderer.identity->name, "only tenor");
    // The same bank again is no change.
    e->setSharedBank(shared);
    EXPECT_FALSE(e->adoptBank());
    e->collectGarbage();
}

TEST(EngineHandOverTest, CachesAreSealedWhenHandedOverAndANullCacheNeverMatches) {
    auto e = makeEngine();
    auto cache = std::make_unique<PhraseCache>();
    cache->key = 77;
    ASSERT_TRUE(cache->allocateTrack(3, 480));
    const PhraseCache* raw = cache.get();
    e->setPhraseCache(std::move(cache));
    e->cacheSwap.adopt();
    const ChoirEngine::CacheRef* ref = e->cacheSwap.current();
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->cache.get(), raw);
    EXPECT_EQ(ref->startShift, 0);
    EXPECT_TRUE(raw->isSealed());

    auto streamed = std::make_shared<PhraseCache>();
    ASSERT_TRUE(streamed->allocateTrack(0, 1000));
    e->setSharedPhraseCache(streamed, -4800);
    // The producer keeps its pointer, but can no longer resize what the audio thread may be reading.
    EXPECT_FALSE(streamed->allocateTrack(0, 2000));
    EXPECT_EQ(streamed->track(0).size(), 1000u);
    e->cacheSwap.adopt();
    EXPECT_EQ(e->cacheSwap.current()->startShift, -4800);

    e->setSharedPhraseCache(nullptr, 0);
    e->cacheSwap.adopt();
    ref = e->cacheSwap.current();
    ASSERT_NE(ref, nullptr);
    ASSERT_NE(ref->cache, nullptr);
    EXPECT_EQ(ref->cache->key, 0u);
    e->collectGarbage();
}

// A prepared engine with an adopted performance and a cache rendered for it at `cacheRate`.
struct CacheFixture {
    std::unique_ptr<ChoirEngine> engine = std::make_unique<ChoirEngine>();
    std::shared_ptr<PhraseCache> cache = std::make_shared<PhraseCache>();

    CacheFixture(double engineRate, double cacheRate) {
        engine->prepare(engineRate, 512);
        auto perf = std::make_unique<CapturedPerformance>();
        perf->origin = 96000;
        perf->timeline.totalSamples = 48000;
        engine->setPerformance(std::move(perf));
        engine->performanceSwap.adopt();
        engine->performance = engine->performanceSwap.current();
        cache->key = ChoirEngine::phraseCacheKey(*engine->performance, engine->params, engine->bank);
        cache->sampleRate = cacheRate;
        engine->params.source = 1; // CAPTURED
        engine->transport.positionValid = true;
        engine->transport.playing = true;
    }
    void handOver(std::int64_t shift = 0) {
        engine->setSharedPhraseCache(cache, shift);
        EXPECT_TRUE(engine->adoptCache());
    }
};

TEST(EngineHandOverTest, AdoptedCacheIsKeptWithItsStartShift) {
    CacheFixture f(48000.0, 48000.0);
    EXPECT_FALSE(f.engine->adoptCache());
    EXPECT_EQ(f.engine->cache, nullptr);
    f.handOver(-480);
    EXPECT_EQ(f.engine->cache, f.cache.get());
    EXPECT_EQ(f.engine->cacheStart, -480);
    EXPECT_EQ(f.engine->cacheRef, f.engine->cacheSwap.current());
    EXPECT_FALSE(f.engine->adoptCache()) << "nothing new";
    f.engine->collectGarbage();
}

TEST(EngineHandOverTest, ACacheMatchesItsKeyAtTheEnginesRate) {
    {
        CacheFixture f(48000.0, 48000.0);
        EXPECT_FALSE(f.engine->decideCachePlayback()) << "no cache adopted";
        EXPECT_FALSE(f.engine->cacheMatches.load());
        f.handOver();
        EXPECT_TRUE(f.engine->decideCachePlayback());
        EXPECT_TRUE(f.engine->cacheMatches.load());
        EXPECT_TRUE(f.engine->playFromCache);
        // A hashed parameter moves the key away; a staging one does not.
        f.engine->params.sections[2].width = 2.5f;
        EXPECT_TRUE(f.engine->decideCachePlayback());
        f.engine->params.conductor = 0.9f;
        EXPECT_FALSE(f.engine->decideCachePlayback());
        EXPECT_FALSE(f.engine->cacheMatches.load());
        EXPECT_FALSE(f.engine->playFromCache);
    }
    {
        // Rendered at 48 kHz, the engine at 44.1 kHz: never, whatever the key.
        CacheFixture f(44100.0, 48000.0);
        f.handOver();
        EXPECT_FALSE(f.engine->decideCachePlayback());
    }
    {
        CacheFixture f(48000.0, 48000.4); // within half a hertz
        f.handOver();
        EXPECT_TRUE(f.engine->decideCachePlayback());
    }
    {
        CacheFixture f(48000.0, 48000.0);
        f.cache->key = 0;
        f.handOver();
        EXPECT_FALSE(f.engine->decideCachePlayback()) << "key 0 never matches";
    }
}

TEST(EngineHandOverTest, CachePlaybackNeedsCapturedLyricsAPlayingTransportAndStudioQualityForStudioCaches) {
    struct Case {
        const char* what;
        std::uint8_t lyricSource;
        bool positionValid, playing;
        const char* cacheSource;
        std::uint8_t quality;
        bool plays;
    } cases[] = {
        {"captured, playing", 1, true, true, "engine", 0, true},
        {"live input", 0, true, true, "engine", 0, false},
        {"step lyrics", 2, true, true, "engine", 0, false},
        {"stopped", 1, true, false, "engine", 0, false},
        {"no position", 1, false, true, "engine", 0, false},
        {"studio cache at live quality", 1, true, true, "studio", 0, false},
        {"studio cache at studio quality", 1, true, true, "studio", 1, true},
    };
    for (const Case& c : cases) {
        CacheFixture f(48000.0, 48000.0);
        f.cache->source = c.cacheSource;
        f.handOver();
        f.engine->params.source = c.lyricSource;
        f.engine->params.quality = c.quality;
        f.engine->transport.positionValid = c.positionValid;
        f.engine->transport.playing = c.playing;
        EXPECT_TRUE(f.engine->decideCachePlayback()) << c.what;
        EXPECT_EQ(f.engine->playFromCache, c.plays) << c.what;
    }
}

// An export's engine also plays a cache that starts where the performance starts on the host timeline, but
// does not report that as a match to the control threads.
TEST(EngineHandOverTest, CacheOnlyEnginesMatchACacheByItsPlace) {
    CacheFixture f(48000.0, 48000.0);
    f.engine->cacheOnly = true;
    f.cache->key = 12345; // rendered for other parameters
    f.cache->startOffset = 96000 + 480;
    f.handOver(-480); // shift + offset = the performance's start
    EXPECT_TRUE(f.engine->decideCachePlayback());
    EXPECT_FALSE(f.engine->cacheMatches.load());
    EXPECT_TRUE(f.engine->playFromCache);

    CacheFixture g(48000.0, 48000.0);
    g.engine->cacheOnly = true;
    g.cache->key = 12345;
    g.handOver(1); // one sample off
    EXPECT_FALSE(g.engine->decideCachePlayback());
}

TEST(EngineHandOverTest, OffsetCommandsApplyInOrderAndOverflowIsDropped) {
    auto e = makeEngine();
    // 4097 commands between two blocks: the first 4096 apply in order, the last one is lost.
    for (int i = 0; i < 4097; ++i)
        e->setSingerOffset(i % 96, static_cast<float>(i), -static_cast<float>(i));
    e->stageLaidOut = true;
    EXPECT_EQ(e->applySingerCommands(), 4096);
    EXPECT_FALSE(e->stageLaidOut);
    // Singer 64 got commands 64, 160, ..., 4000 in order; the lost one (number 4096) was for singer 64 too.
    EXPECT_EQ(e->stage.offsets[64].x, 4000.0f);
    EXPECT_EQ(e->stage.offsets[64].y, -4000.0f);
    EXPECT_EQ(e->stage.offsets[63].x, 4095.0f);
    EXPECT_EQ(e->stage.offsets[0].x, 4032.0f);

    // Singers outside 0..95 and unknown kinds are skipped, but still mark the layout stale.
    e->stageLaidOut = true;
    e->setSingerOffset(96, 1.0f, 1.0f);
    e->setSingerOffset(-1, 1.0f, 1.0f);
    e->commands.push({7, 5, 9.0f, 9.0f});
    const auto before = e->stage.offsets;
    EXPECT_EQ(e->applySingerCommands(), 3);
    EXPECT_FALSE(e->stageLaidOut);
    for (int i = 0; i < 96; ++i) {
        EXPECT_EQ(e->stage.offsets[i].x, before[static_cast<std::size_t>(i)].x);
        EXPECT_EQ(e->stage.offsets[i].y, before[static_cast<std::size_t>(i)].y);
    }

    // Nothing queued: nothing applied and the layout stays valid.
    e->stageLaidOut = true;
    EXPECT_EQ(e->applySingerCommands(), 0);
    EXPECT_TRUE(e->stageLaidOut);
}

TEST(EngineHandOverTest, ClearingAllOffsetsSurvivesAFullRing) {
    auto e = makeEngine();
    for (int i = 0; i < 4096; ++i)
        e->setSingerOffset(i % 96, 1.0f, 2.0f);
    ASSERT_EQ(e->commands.queued(), 4096u);
    e->clearSingerOffsets(); // finds the ring full
    EXPECT_TRUE(e->commands.clearPending());
    e->setSingerOffset(5, 3.0f, 4.0f); // still full: a single offset is dropped

    EXPECT_EQ(e->applySingerCommands(), 4097);
    EXPECT_FALSE(e->commands.clearPending());
    for (const auto& o : e->stage.offsets) {
        EXPECT_EQ(o.x, 0.0f);
        EXPECT_EQ(o.y, 0.0f);
    }
}

// The pending clear keeps its place: commands queued before it are wiped, commands queued after it stand,
// even when the audio thread drains in between.
TEST(EngineHandOverTest, APendingClearKeepsItsPlaceInTheStream) {
    auto e = makeEngine();
    for (int i = 0; i < 4096; ++i)
        e->setSingerOffset(7, 1.0f, 1.0f);
    e->clearSingerOffsets();
    ASSERT_TRUE(e->commands.clearPending());
    e->applySingerCommands();
    EXPECT_EQ(e->stage.offsets[7].x, 0.0f);

    // The ring is full again and a clear is pending when the next drain starts; a command queued after the
    // clear (once there is room) must survive it.
    for (int i = 0; i < 4096; ++i)
        e->setSingerOffset(8, 2.0f, 2.0f);
    e->clearSingerOffsets();
    std::vector<SingerCommand> seen;
    const int applied = e->commands.drain([&](const SingerCommand& c) {
        seen.push_back(c);
        if (seen.size() == 10) // room has appeared while the drain runs
            e->setSingerOffset(9, 5.0f, 6.0f);
    });
    EXPECT_EQ(applied, 4097);
    ASSERT_EQ(seen.size(), 4097u);
    EXPECT_EQ(seen.back().kind, SingerCommand::ClearOffsets);
    // The command queued after the clear comes with the next block, after the clear.
    e->stage.offsets[9] = {};
    EXPECT_EQ(e->applySingerCommands(), 1);
    EXPECT_EQ(e->stage.offsets[9].x, 5.0f);
    EXPECT_EQ(e->stage.offsets[9].y, 6.0f);
}

TEST(EngineHandOverTest, AClearWithRoomGoesThroughTheRing) {
    auto e = makeEngine();
    e->setSingerOffset(1, 1.0f, 1.0f);
    e->clearSingerOffsets();
    e->setSingerOffset(2, 2.0f, 2.0f);
    EXPECT_FALSE(e->commands.clearPending());
    EXPECT_EQ(e->applySingerCommands(), 3);
    EXPECT_EQ(e->stage.offsets[1].x, 0.0f);
    EXPECT_EQ(e->stage.offsets[2].x, 2.0f);
}

TEST(EngineHandOverTest, TheAudioThreadSideAllocatesNothing) {
    auto e = makeEngine();
    e->prepare(48000.0, 512);
    e->setSharedBank(std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(2, 8)));
    e->setPerformance(nullptr);
    e->setSharedPhraseCache(nullptr, 0);
    for (int i = 0; i < 4096; ++i)
        e->setSingerOffset(i % 96, 0.5f, 0.5f);
    e->clearSingerOffsets();
    {
        test::AllocationCounter allocations;
        EXPECT_TRUE(e->adoptBank());
        e->performanceSwap.adopt();
        e->performance = e->performanceSwap.current();
        EXPECT_TRUE(e->adoptCache());
        e->decideCachePlayback();
        e->applySingerCommands();
        e->assignIdentities();
        e->fillDebug();
        EXPECT_EQ(allocations.count(), 0u);
    }
}

} // namespace
} // namespace quillmora
