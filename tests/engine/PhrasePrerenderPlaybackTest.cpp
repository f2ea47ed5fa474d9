/*
 * Renders a short choir job through prerenderPhrases, hands the resulting cache to a second,
 * cache-only engine and compares the output channels of the two runs. One test replays the same
 * job and expects a key match and nearly equal audio; the other changes a parameter and expects no
 * match and hardly any sound. The cache is moved out of the pre-render result, whose offline
 * channels stay behind as the reference.
 */
#include "engine/PhrasePrerender.h"

#include "harmony/CapturedPerformance.h"
#include "voices/SingerSourceBank.h"

#include "tests/support/EngineBlockTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace quillmora {
namespace {
using namespace test;

constexpr double kRate = 48000.0;

std::unique_ptr<CapturedPerformance> fourChords() {
    // Four chords of 0.75 s make 3.0 s, the duration singingJob asks for, so the two values belong
    // together.
    PerformanceBuildOptions options;
    options.chordText = "C F G C";
    options.secondsPerChord = 0.75;
    return buildPerformanceFromLyrics("we will rise again", kRate, options);
}

OfflineJob singingJob() {
    OfflineJob job;
    job.params.source = 1; // CAPTURED
    job.params.mode = 1;   // ARRANGE
    job.duration = 3.0;
    job.blockLength = 256;
    job.transportPlaying = 1;
    job.stems = true;
    return job;
}

// RMS of a - b relative to the RMS of a.
double relativeError(const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0.0, r = 0.0;
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
        d += (static_cast<double>(a[k]) - b[k]) * (static_cast<double>(a[k]) - b[k]);
        r += static_cast<double>(a[k]) * a[k];
    }
    // Both sums run over the same samples, so the count cancels out and no mean is needed. The
    // floor keeps the division finite when a is silent.
    return std::sqrt(d / std::max(r, 1e-30));
}

struct Playback {
    std::unique_ptr<ChoirEngine> engine;
    OfflineResult out;
};

// Bank, performance and cache are all set before prepare. The engine takes ownership of its
// performance, so it gets a copy of the borrowed one. It is returned beside the output because the
// tests read cacheMatches after the render.
Playback playCache(const std::shared_ptr<const SingerSourceBank>& bank, const CapturedPerformance& perf,
                   std::unique_ptr<PhraseCache> cache, const OfflineJob& job) {
    Playback p;
    p.engine = std::make_unique<ChoirEngine>();
    p.engine->setSharedBank(bank);
    p.engine->setPerformance(std::make_unique<CapturedPerformance>(perf));
    p.engine->setPhraseCache(std::move(cache));
    p.engine->cacheOnly = true;
    p.engine->prepare(kRate, job.blockLength);
    p.out = renderOffline(*p.engine, job);
    return p;
}

TEST(PhrasePrerenderPlaybackTest, CacheOnlyEnginePlaysThePreRenderedChoir) {
    const auto bank = std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(6, 0x77));
    const auto perf = fourChords();
    const OfflineJob job = singingJob();
    PrerenderResult pre = prerenderPhrases(job, kRate, bank, std::make_unique<CapturedPerformance>(*perf), false, nullptr);
    ASSERT_NE(pre.cache, nullptr);
    ASSERT_FALSE(pre.requests.empty());
    for (const auto& r : pre.requests) {
        EXPECT_FALSE(r.f0.empty());
        EXPECT_FALSE(r.events.empty()) << r.singer;
    }

    const Playback played = playCache(bank, *perf, std::move(pre.cache), job);
    EXPECT_TRUE(played.engine->cacheMatches.load());
    for (int c = 2; c < 10; ++c) {
        const auto& live = pre.offline.channels[static_cast<std::size_t>(c)];
        const auto& cached = played.out.channels[static_cast<std::size_t>(c)];
        // Two silent channels would have a relative error of 0 and pass the next check, so the
        // cached level is tested as well.
        EXPECT_GT(rms(cached), 1e-4) << c;
        EXPECT_LT(relativeError(live, cached), 0.05) << c;
    }
}

TEST(PhrasePrerenderPlaybackTest, ChangedHashedParameterStopsTheMatch) {
    const auto bank = std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(6, 0x77));
    const auto perf = fourChords();
    OfflineJob job = singingJob();
    // Rendered away from the performance's own place on the host timeline, so that only the key can match.
    job.startSample = 4800;
    PrerenderResult pre = prerenderPhrases(job, kRate, bank, std::make_unique<CapturedPerformance>(*perf), false, nullptr);
    OfflineJob changed = job;
    // Moves tightness by about 0.3 or more whatever its default: 0.5 becomes 0.8, 0.6 becomes 0.2.
    changed.params.tightness = job.params.tightness > 0.5f ? 0.2f : 0.8f;
    const Playback played = playCache(bank, *perf, std::move(pre.cache), changed);
    EXPECT_FALSE(played.engine->cacheMatches.load());
    for (int c = 2; c < 10; ++c) {
        const auto& live = pre.offline.channels[static_cast<std::size_t>(c)];
        const auto& cached = played.out.channels[static_cast<std::size_t>(c)];
        // No singer sounds: what is left on the bus is far below the pre-rendered choir.
        EXPECT_LT(rms(cached), 0.1 * rms(live)) << c;
    }
}

} // namespace
} // namespace quillmora
