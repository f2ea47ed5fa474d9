#include "engine/OfflineRender.h"
#include "tests/support/EngineBlockTestUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quillmora {
namespace {

using test::choirOnlyParams;
using test::preparedEngine;

// A cache with a constant track for every singer, laid on the host timeline where the performance starts;
// its key fits no parameters, so only an export engine's start-position match plays it.
std::unique_ptr<PhraseCache> placedCache(std::int64_t start, std::size_t length, float value) {
    auto cache = std::make_unique<PhraseCache>();
    cache->key = 0x5eed;
    cache->startOffset = start;
    for (int i = 0; i < PhraseCache::kTracks; ++i)
        cache->setTrack(i, std::vector<float>(length, value));
    return cache;
}

OfflineJob exportJob(double seconds) {
    OfflineJob job;
    job.params = choirOnlyParams();
    job.duration = seconds;
    job.transportPlaying = 1;
    job.stems = true;
    return job;
}

TEST(EngineBlockPlayback, AnExportEnginePlaysTheCacheLaidAtThePerformancesStart) {
    auto e = preparedEngine();
    e->cacheOnly = true;
    auto performance = std::make_unique<CapturedPerformance>();
    performance->origin = 0;
    e->setPerformance(std::move(performance));
    e->setPhraseCache(placedCache(0, 24000, 0.05f));
    const OfflineResult r = renderOffline(*e, exportJob(1.0));
    EXPECT_FALSE(e->cacheMatches.load()) << "the start-position match is not reported";
    EXPECT_GT(test::rms(r.channels[2], 2000, 20000), 1e-3) << "the cached sopranos are heard";
    EXPECT_LT(test::rms(r.channels[2], 40000, 48000), 1e-6) << "past the tracks' end the singers are silent";

    // Not playing, or not captured lyrics: nothing from the cache, and the export engine stays silent.
    OfflineJob stopped = exportJob(0.5);
    stopped.transportPlaying = 0;
    EXPECT_TRUE(test::allZero(renderOffline(*e, stopped).channels[2]));
    OfflineJob live = exportJob(0.5);
    live.params.source = 0;
    EXPECT_TRUE(test::allZero(renderOffline(*e, live).channels[2]));
}

// Only the ready stretches of a streamed track play: [0, gapStart) and [gapEnd, readyCount).
TEST(EngineBlockPlayback, AStreamedCachePlaysOnlyItsReadyStretches) {
    auto e = preparedEngine();
    e->cacheOnly = true;
    e->setPerformance(std::make_unique<CapturedPerformance>());
    auto cache = placedCache(0, 48000, 0.05f);
    cache->gapStart.store(6000);
    cache->gapEnd.store(24000);
    cache->readyCount.store(30000);
    e->setPhraseCache(std::move(cache));
    std::vector<std::int64_t> heard;
    e->singerTap = [&](int singer, const float* samples, int count, std::int64_t hostSample) {
        if (singer != 0)
            return;
        for (int k = 0; k < count; ++k)
            if (samples[k] != 0.0f)
                heard.push_back(hostSample + k);
    };
    renderOffline(*e, exportJob(1.0));
    ASSERT_FALSE(heard.empty());
    std::vector<std::int64_t> expected;
    for (std::int64_t i = 0; i < 6000; ++i)
        expected.push_back(i);
    for (std::int64_t i = 24000; i < 30000; ++i)
        expected.push_back(i);
    EXPECT_EQ(heard, expected);
}

// The singer tap sees every rendered singer's block before the section gain, stamped with its host sample.
TEST(EngineBlockPlayback, TheSingerTapSeesEverySingersBlockAtItsHostTime) {
    auto e = preparedEngine();
    OfflineJob job = test::singingJob(*e, 0.1);
    job.startSample = 5000;
    job.transportPlaying = 1;
    job.params.sections[0].level = -60.0f; // the sopranos' gain does not reach the tap
    std::vector<int> blocksPerSinger(ChoirEngine::kSingers, 0);
    std::int64_t firstHost = -1;
    double sopranoEnergy = 0.0;
    e->singerTap = [&](int singer, const float* samples, int count, std::int64_t hostSample) {
        EXPECT_EQ(count, 128);
        ++blocksPerSinger[static_cast<std::size_t>(singer)];
        if (firstHost < 0)
            firstHost = hostSample;
        if (singer < 24)
            for (int k = 0; k < count; ++k)
                sopranoEnergy += static_cast<double>(samples[k]) * samples[k];
    };
    const OfflineResult r = renderOffline(*e, job);
    EXPECT_EQ(firstHost, 5000);
    for (int i = 0; i < ChoirEngine::kSingers; ++i)
        EXPECT_EQ(blocksPerSinger[static_cast<std::size_t>(i)] > 0, e->active[static_cast<std::size_t>(i)]) << i;
    EXPECT_GT(sopranoEnergy, 1e-3);
    EXPECT_TRUE(test::allZero(r.channels[2])) << "a section level of -60 dB is silence";
}

// Rendering singers only: no stage, room or air, the sections silent, the lead as always.
TEST(EngineBlockPlayback, CaptureOnlyRendersTheSingersWithoutStagingThem) {
    auto e = preparedEngine();
    e->captureOnly = true;
    int taps = 0;
    e->singerTap = [&](int, const float*, int, std::int64_t) { ++taps; };
    OfflineJob job = test::singingJob(*e, 0.2);
    job.leadAudio.assign(9600, 0.1f);
    const OfflineResult r = renderOffline(*e, job);
    EXPECT_GT(taps, 0);
    for (int ch = 2; ch <= 11; ++ch)
        EXPECT_TRUE(test::allZero(r.channels[static_cast<std::size_t>(ch)])) << ch;
    EXPECT_EQ(r.channels[12][100], 0.1f);
    EXPECT_FALSE(e->leadPlaced);
}

// A change of mode, lyric source or voice source stops whatever sounds.
TEST(EngineBlockPlayback, ChangingTheModeSilencesTheSingingChoir) {
    for (int change = 0; change < 3; ++change) {
        auto e = preparedEngine();
        OfflineJob job = test::singingJob(*e, 1.0);
        job.blockHook = [&, change](double at, EngineParams& p) {
            if (at == 0.0)
                test::singEverySeat(*e);
            if (at >= 0.5) {
                if (change == 0)
                    p.mode = 0;
                else if (change == 1)
                    p.source = 2;
                else
                    p.voicesource = 0;
            }
        };
        const OfflineResult r = renderOffline(*e, job);
        EXPECT_GT(test::rms(r.channels[2], 12000, 20000), 1e-4) << change;
        EXPECT_LT(test::rms(r.channels[2], 40000, 48000), 1e-3 * test::rms(r.channels[2], 12000, 20000)) << change;
        EXPECT_EQ(e->lastMode, e->params.mode);
        EXPECT_EQ(e->lastSource, e->params.source);
        EXPECT_EQ(e->lastVoiceSource, e->params.voicesource);
    }
}

} // namespace
} // namespace quillmora
