#include "engine/PhraseCache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace quillmora {
namespace {

TEST(PhraseCacheTest, DefaultsPlayWholeTracksAndNeverMatch) {
    const auto cache = std::make_unique<PhraseCache>();
    EXPECT_EQ(cache->key, 0u);
    EXPECT_EQ(cache->gapStart.load(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(cache->gapEnd.load(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(cache->readyCount.load(), 0);
    EXPECT_EQ(cache->sampleRate, 48000.0);
    EXPECT_EQ(cache->startOffset, 0);
    EXPECT_EQ(cache->source, "engine");
    for (int i = 0; i < PhraseCache::kTracks; ++i) {
        EXPECT_TRUE(cache->track(i).empty());
        EXPECT_EQ(cache->trackData(i), nullptr);
    }
    EXPECT_FALSE(cache->isSealed());
    // The counters are real atomics, readable while a producer advances them.
    static_assert(decltype(cache->gapStart)::is_always_lock_free);
}

TEST(PhraseCacheTest, TracksAreSizedBeforeTheHandOverAndNeverAfter) {
    auto cache = std::make_unique<PhraseCache>();
    ASSERT_TRUE(cache->allocateTrack(0, 1000));
    ASSERT_TRUE(cache->setTrack(95, std::vector<float>(300, 0.5f)));
    EXPECT_EQ(cache->track(0).size(), 1000u);
    EXPECT_EQ(cache->track(95).size(), 300u);
    // Singers outside 0..95 have no track and accept none.
    EXPECT_FALSE(cache->allocateTrack(96, 10));
    EXPECT_FALSE(cache->setTrack(-1, std::vector<float>(10)));
    EXPECT_TRUE(cache->track(96).empty());
    EXPECT_EQ(cache->trackData(-1), nullptr);

    const float* before = cache->track(0).data();
    cache->seal();
    EXPECT_TRUE(cache->isSealed());
    EXPECT_FALSE(cache->allocateTrack(0, 5));
    EXPECT_FALSE(cache->setTrack(0, std::vector<float>(5)));
    EXPECT_FALSE(cache->allocateTrack(1, 5)); // not even an empty track may appear
    EXPECT_EQ(cache->track(0).size(), 1000u);
    EXPECT_EQ(cache->track(0).data(), before);
    EXPECT_TRUE(cache->track(1).empty());

    // Streaming still writes samples in place.
    float* data = cache->trackData(0);
    ASSERT_NE(data, nullptr);
    data[10] = 0.25f;
    cache->gapStart.store(11, std::memory_order_release);
    EXPECT_EQ(cache->track(0)[10], 0.25f);
}

// A producer empties a silent or merged track with a length of 0 to give its memory back while the rest of a
// long render runs: the track's storage must go, not only its size.
TEST(PhraseCacheTest, EmptyingATrackReturnsItsMemory) {
    auto cache = std::make_unique<PhraseCache>();
    ASSERT_TRUE(cache->allocateTrack(4, 480000));
    ASSERT_TRUE(cache->allocateTrack(4, 0));
    EXPECT_TRUE(cache->track(4).empty());
    EXPECT_EQ(cache->track(4).capacity(), 0u);
    EXPECT_EQ(cache->trackData(4), nullptr);
    // Sizing again gives zeros of the new length.
    ASSERT_TRUE(cache->allocateTrack(4, 100));
    EXPECT_EQ(cache->track(4), std::vector<float>(100, 0.0f));
}

} // namespace
} // namespace quillmora
