#include "engine/PrerenderedSinger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace quillmora {
namespace {

// A cache whose singer 3 holds `length` samples, sample i = i + 1 (never 0, so silence is unambiguous).
std::unique_ptr<PhraseCache> rampCache(std::size_t length) {
    auto cache = std::make_unique<PhraseCache>();
    std::vector<float> t(length);
    for (std::size_t i = 0; i < length; ++i)
        t[i] = static_cast<float>(i + 1);
    cache->setTrack(3, std::move(t));
    return cache;
}

// Renders the whole range [from, to) of track indexes in 64-sample calls, as the engine's sub-blocks would.
std::vector<float> renderRange(PrerenderedSingerRenderer& r, std::int64_t from, std::int64_t to) {
    std::vector<float> out(static_cast<std::size_t>(to - from), -1.0f);
    r.position = from;
    const VoiceFrame frame{};
    for (std::size_t k = 0; k < out.size(); k += 64) {
        const int n = static_cast<int>(std::min<std::size_t>(64, out.size() - k));
        r.render(out.data() + k, n, frame);
    }
    return out;
}

// Which indexes of [from, to) played their track sample (and the rest were exactly silent).
std::vector<bool> playedMask(const std::vector<float>& out, std::int64_t from) {
    std::vector<bool> played(out.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
        const float expected = static_cast<float>(from + static_cast<std::int64_t>(k) + 1);
        played[k] = out[k] != 0.0f; // track samples are never 0
        EXPECT_TRUE(!played[k] || out[k] == expected) << "index " << from + static_cast<std::int64_t>(k);
    }
    return played;
}

TEST(PrerenderedSingerTest, NamesItselfAndIgnoresVoiceControls) {
    PrerenderedSingerRenderer r;
    EXPECT_STREQ(r.backendName(), "prerendered");
    r.prepare(44100.0);
    r.setIdentity(nullptr);
    r.triggerNoise(NoiseUnit{}, 1.0f, 1.0f, -1.0f, 7u);
    r.releaseNoise();
    r.wake();
    EXPECT_TRUE(r.isIdle());
}

TEST(PrerenderedSingerTest, DefaultCachePlaysTheWholeTrackAndIsSilentOutsideIt) {
    const auto cache = rampCache(1000);
    PrerenderedSingerRenderer r;
    r.bind(cache.get(), 3, 0);
    const auto out = renderRange(r, -200, 1300);
    const auto played = playedMask(out, -200);
    for (std::int64_t i = -200; i < 1300; ++i)
        EXPECT_EQ(played[static_cast<std::size_t>(i + 200)], i >= 0 && i < 1000) << i;
    EXPECT_TRUE(r.isIdle()); // past the end
}

struct GapCase {
    std::int64_t gapStart, gapEnd, readyCount;
    std::vector<std::pair<std::int64_t, std::int64_t>> playing; // ranges that play; the rest is silent
};

TEST(PrerenderedSingerTest, PlaysOnlyTheReadyStretches) {
    const std::vector<GapCase> cases = {
        // A streamed track: the start is ready up to the gap, a later stretch from gapEnd up to readyCount.
        {1000, 5000, 6000, {{0, 1000}, {5000, 6000}}},
        // The early stretch has caught up past the later one: everything below the larger bound plays.
        {7000, 5000, 6000, {{0, 7000}}},
        {5500, 5000, 8000, {{0, 8000}}},
        // Counters beyond the track are held to its length.
        {20000, 5000, 30000, {{0, 10000}}},
        {1000, 5000, 30000, {{0, 1000}, {5000, 10000}}},
        // Nothing ready yet.
        {0, 10000, 10000, {}},
        // The first stretch does not depend on readyCount.
        {3000, 5000, 0, {{0, 3000}}},
    };
    for (const GapCase& c : cases) {
        const auto cache = rampCache(10000);
        cache->gapStart.store(c.gapStart);
        cache->gapEnd.store(c.gapEnd);
        cache->readyCount.store(c.readyCount);
        PrerenderedSingerRenderer r;
        r.bind(cache.get(), 3, 0);
        const auto out = renderRange(r, 0, 10000);
        const auto played = playedMask(out, 0);
        for (std::int64_t i = 0; i < 10000; ++i) {
            bool expected = false;
            for (const auto& [from, to] : c.playing)
                expected = expected || (i >= from && i < to);
            ASSERT_EQ(played[static_cast<std::size_t>(i)], expected)
                << "gapStart " << c.gapStart << " gapEnd " << c.gapEnd << " ready " << c.readyCount << " index " << i;
        }
    }
}

TEST(PrerenderedSingerTest, FollowsCountersAdvancedAfterBinding) {
    const auto cache = rampCache(4000);
    cache->gapStart.store(0);
    cache->gapEnd.store(2000);
    cache->readyCount.store(2000);
    PrerenderedSingerRenderer r;
    r.bind(cache.get(), 3, 0);
    EXPECT_EQ(renderRange(r, 0, 4000), std::vector<float>(4000, 0.0f));
    cache->gapStart.store(500);
    cache->readyCount.store(2500);
    const auto played = playedMask(renderRange(r, 0, 4000), 0);
    for (std::int64_t i = 0; i < 4000; ++i)
        EXPECT_EQ(played[static_cast<std::size_t>(i)], i < 500 || (i >= 2000 && i < 2500)) << i;
}

TEST(PrerenderedSingerTest, WithoutATrackItIsSilentAndIdle) {
    const auto cache = rampCache(100);
    PrerenderedSingerRenderer r;
    r.bind(cache.get(), 4, 0); // singer 4 has no audio
    EXPECT_EQ(r.track, nullptr);
    EXPECT_NE(r.gapStart, nullptr);
    EXPECT_TRUE(r.isIdle());
    EXPECT_EQ(renderRange(r, 0, 128), std::vector<float>(128, 0.0f));
    PrerenderedSingerRenderer unbound;
    EXPECT_EQ(renderRange(unbound, 0, 64), std::vector<float>(64, 0.0f));
}

TEST(PrerenderedSingerTest, BindingPlacesTheTrackAndResetRewindsOnlyThePosition) {
    const auto cache = rampCache(100);
    cache->startOffset = 7000;
    PrerenderedSingerRenderer r;
    r.bind(cache.get(), 3, 500);
    EXPECT_EQ(r.offset, 7500);
    r.position = 60;
    EXPECT_FALSE(r.isIdle());
    r.reset(123);
    EXPECT_EQ(r.position, 0);
    EXPECT_EQ(r.offset, 7500);
    EXPECT_NE(r.track, nullptr);
    r.bind(nullptr, 3, 0);
    EXPECT_EQ(r.track, nullptr);
    EXPECT_EQ(r.gapStart, nullptr);
    EXPECT_EQ(r.offset, 0);
}

} // namespace
} // namespace quillmora
