// The guides as they wait compactly between the render's stages: every sample back within a hair of its
// block's peak, silence exactly silent, any length, and the cache they came from left empty but described.

#include "studio/CompactGuides.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace quillmora::studio {
namespace {

// A tone whose level swells over 60 dB, so that quiet and loud blocks sit in one track.
std::vector<float> swell(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double level = std::pow(10.0, -3.0 + 3.0 * static_cast<double>(i) / static_cast<double>(n));
        x[i] = static_cast<float>(0.8 * level * std::sin(2.0 * std::numbers::pi * 330.0 * t));
    }
    return x;
}

TEST(CompactGuidesTest, EverySampleComesBackWithinItsBlocksPrecision) {
    for (const std::size_t n : {1u, 1023u, 1024u, 1025u, 48000u, 100001u}) {
        const std::vector<float> x = swell(n);
        CompactGuides g;
        g.store(7, x);
        ASSERT_TRUE(g.has(7));
        ASSERT_EQ(g.length(7), n);
        const std::vector<float> y = g.decode(7);
        ASSERT_EQ(y.size(), n);
        for (std::size_t b = 0; b < n; b += CompactGuides::kBlock) {
            const std::size_t end = std::min(n, b + CompactGuides::kBlock);
            float peak = 0.0f;
            for (std::size_t i = b; i < end; ++i)
                peak = std::max(peak, std::abs(x[i]));
            for (std::size_t i = b; i < end; ++i)
                ASSERT_LE(std::abs(y[i] - x[i]), peak / 65534.0f * 1.01f + 1e-12f) << n << " samples, at " << i;
        }
    }
}

TEST(CompactGuidesTest, SilenceAndBadSamplesComeBackAsZeros) {
    std::vector<float> x(3000, 0.0f);
    x[2500] = 0.5f; // the third block is not silent; the first two are
    x[2600] = std::numeric_limits<float>::quiet_NaN();
    x[2700] = std::numeric_limits<float>::infinity();
    CompactGuides g;
    g.store(0, x);
    const std::vector<float> y = g.decode(0);
    for (std::size_t i = 0; i < 2048; ++i)
        ASSERT_EQ(y[i], 0.0f) << i;
    EXPECT_NEAR(y[2500], 0.5f, 1e-5f);
    EXPECT_EQ(y[2600], 0.0f);
    EXPECT_EQ(y[2700], 0.0f);

    // Slots that hold nothing, or that do not exist, decode to nothing and can be dropped.
    EXPECT_FALSE(g.has(1));
    EXPECT_TRUE(g.decode(1).empty());
    EXPECT_TRUE(g.decode(-1).empty());
    EXPECT_TRUE(g.decode(PhraseCache::kTracks).empty());
    g.store(PhraseCache::kTracks, x); // ignored
    g.drop(-1);
    g.drop(0);
    EXPECT_FALSE(g.has(0));
}

TEST(CompactGuidesTest, TakingACacheEmptiesItsTracksAndKeepsWhatDescribesIt) {
    PhraseCache cache;
    cache.key = 1234;
    cache.sampleRate = 44100.0;
    cache.startOffset = 960;
    for (const int s : {0, 31, 95})
        cache.setTrack(s, swell(5000 + static_cast<std::size_t>(s)));
    CompactGuides g;
    g.take(cache);
    for (int s = 0; s < PhraseCache::kTracks; ++s) {
        EXPECT_TRUE(cache.track(s).empty()) << s;
        const bool sung = s == 0 || s == 31 || s == 95;
        EXPECT_EQ(g.has(s), sung) << s;
        EXPECT_EQ(g.length(s), sung ? 5000u + static_cast<std::size_t>(s) : 0u) << s;
    }
    EXPECT_EQ(cache.key, 1234u);
    EXPECT_EQ(cache.sampleRate, 44100.0);
    EXPECT_EQ(cache.startOffset, 960);
}

} // namespace
} // namespace quillmora::studio
