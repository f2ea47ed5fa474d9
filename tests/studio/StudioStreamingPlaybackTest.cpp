// The choir engine playing a studio cache while the render still fills it: the cache is handed to the engine as
// streaming starts, another thread drives the engine block by block (as the audio thread would, never ahead of
// what is playable), and the rounds go on writing. Run under ThreadSanitizer in CI: the render's writes and the
// engine's reads must not race. On the rendered output, the places where one round's audio meets the next must
// not click: the signal's second difference there stays within what the voice itself shows around it.

#include "engine/ChoirEngine.h"
#include "engine/OfflineRender.h"
#include "studio/GuideRender.h"
#include "studio/StudioStreaming.h"

#include "tests/support/StudioStreamingFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmora::studio {
namespace {

using test::kStreamRate;

// Largest |second difference| of x over [from, to), clamped to the signal.
double peakCurvature(const std::vector<float>& x, std::int64_t from, std::int64_t to) {
    double peak = 0.0;
    for (std::int64_t k = std::max<std::int64_t>(from, 1); k < std::min<std::int64_t>(to, static_cast<std::int64_t>(x.size()) - 1); ++k) {
        const auto u = static_cast<std::size_t>(k);
        peak = std::max(peak, std::abs(static_cast<double>(x[u + 1]) - 2.0 * x[u] + x[u - 1]));
    }
    return peak;
}

// How much a boundary at sample b stands out: the curvature within 2 ms of it against the largest the signal
// shows from 5 to 60 ms either side.
double clickRatio(const std::vector<float>& x, std::int64_t b) {
    const auto ms = [](double m) { return static_cast<std::int64_t>(m * kStreamRate / 1000.0); };
    const double at = peakCurvature(x, b - ms(2), b + ms(2));
    const double around = std::max(peakCurvature(x, b - ms(60), b - ms(5)), peakCurvature(x, b + ms(5), b + ms(60)));
    return at / std::max(around, 1e-9);
}

TEST(StudioStreamingPlaybackTest, TheEnginePlaysTheCacheWhileItFillsWithoutClicksBetweenRounds) {
    ASSERT_TRUE(test::streamingVoices().aiSinger.isLoaded());
    StudioJob job = test::streamingJob(4);

    ChoirEngine engine;
    engine.setSharedBank(test::streamingBank());
    engine.setPerformance(test::streamingPerformance());
    engine.cacheOnly = true;
    OfflineJob play = guideJob(job);
    play.stems = true;
    play.params.quality = 1; // studio quality: the engine plays a studio cache only then
    play.blockLength = 512;
    engine.prepare(kStreamRate, play.blockLength);

    std::shared_ptr<const PhraseCache> cache;
    std::atomic<bool> renderDone{false};
    std::atomic<int> blocksWhileRendering{0};
    std::mutex boundaryLock;
    std::vector<std::int64_t> boundaries; // the cache's ready end after each round
    OfflineResult played;
    std::thread driver;

    // Never ahead of what is playable: each block waits until the cache is ready a little past its end.
    play.blockHook = [&](double seconds, EngineParams&) {
        const auto need = static_cast<std::int64_t>(std::ceil((seconds + 0.3) * kStreamRate)) + play.blockLength +
                          play.startSample - cache->startOffset;
        while (!renderDone.load() && cache->gapStart.load(std::memory_order_acquire) < need)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!renderDone.load())
            blocksWhileRendering.fetch_add(1);
    };
    // Each sung singer as the engine renders it from the cache, before the stage: the most exposed place for a
    // step between rounds.
    std::vector<std::vector<float>> dry(PhraseCache::kTracks);
    engine.singerTap = [&](int singer, const float* samples, int count, std::int64_t hostSample) {
        const std::vector<float>& track = cache->track(singer);
        if (track.empty())
            return;
        std::vector<float>& x = dry[static_cast<std::size_t>(singer)];
        const std::int64_t at = hostSample - play.startSample;
        if (at < 0)
            return;
        if (x.size() < static_cast<std::size_t>(at + count))
            x.resize(static_cast<std::size_t>(at + count), 0.0f);
        std::copy_n(samples, count, x.begin() + at);
    };
    job.onStreamStart = [&](std::shared_ptr<PhraseCache> partial) {
        cache = partial;
        engine.setSharedPhraseCache(std::move(partial), 0);
        driver = std::thread([&] { played = renderOffline(engine, play); });
    };
    job.onReady = [&](double ready, double total) {
        if (ready < total) {
            const std::lock_guard<std::mutex> hold(boundaryLock);
            boundaries.push_back(std::llround(ready * kStreamRate));
        }
    };
    const StudioResult result =
        renderStudio(test::streamingVoices(), job, test::streamingPerformance(), test::streamingBank(), nullptr);
    renderDone.store(true);
    ASSERT_TRUE(driver.joinable());
    driver.join();
    ASSERT_EQ(result.message, "");
    EXPECT_TRUE(engine.cacheMatches.load());
    EXPECT_GT(blocksWhileRendering.load(), 10) << "the engine did not play while the render streamed";
    ASSERT_GE(boundaries.size(), 2u);

    // The output index of cache sample i.
    const std::int64_t shift = cache->startOffset - play.startSample;
    int measured = 0;
    const auto check = [&](const std::vector<float>& x, const std::string& what) {
        for (const std::int64_t b : boundaries) {
            const std::int64_t at = b + shift;
            if (at < 0 || at + static_cast<std::int64_t>(0.1 * kStreamRate) >= static_cast<std::int64_t>(x.size()))
                continue;
            // Only where the voice sounds: a silent stretch has nothing to click against.
            if (peakCurvature(x, at - 2880, at + 2880) < 1e-5)
                continue;
            ++measured;
            EXPECT_LT(clickRatio(x, at), 1.5) << what << " at " << static_cast<double>(b) / kStreamRate << " s";
        }
    };
    for (int c = 2; c < 10; c += 2) // the four section stems (left)
        check(played.channels[static_cast<std::size_t>(c)], "stem " + std::to_string(c));
    for (const auto& v : result.voices)
        check(dry[static_cast<std::size_t>(v.slot)], "singer " + std::to_string(v.slot));
    EXPECT_GE(measured, 2);
}

} // namespace
} // namespace quillmora::studio
