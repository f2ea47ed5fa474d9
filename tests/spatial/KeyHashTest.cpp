// The key hash family against worked values, and against the analysis helpers that share its names: the two
// must give different numbers, so neither can silently stand in for the other in a digest or a draw.

#include "analysis/Random.h"
#include "spatial/KeyHash.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using namespace quillmora;

TEST(KeyHash, Splitmix64MatchesTheReferenceStream) {
    // 0 gives the first output of a SplitMix64 stream seeded with 0.
    EXPECT_EQ(keyhash::splitmix64(0), 0xe220a8397b1dcdafull);
    EXPECT_EQ(keyhash::splitmix64(1), 0x910a2dec89025cc1ull);
    EXPECT_EQ(keyhash::splitmix64(0x5b9f3e26), 0x0305ef68ca479f53ull);
    static_assert(keyhash::splitmix64(0) == 0xe220a8397b1dcdafull, "usable in constant expressions");
}

TEST(KeyHash, CombineEndsInAFullMix) {
    struct Case {
        std::uint64_t h, v, keyed, analysis;
    };
    constexpr Case kCases[] = {
        {0, 0, 0xb382a305f4414f5eull, 0x805821f2fa6849c4ull},
        {1, 2, 0xd0b725e93839f8bdull, 0x358faf979be1d322ull},
        {0x5b9f3e26, 1, 0x173728d8aafb1297ull, 0x2f41a7bd5c9b0ff9ull},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(keyhash::combine(c.h, c.v), c.keyed) << c.h << ", " << c.v;
        EXPECT_EQ(quillmora::combine(c.h, c.v), c.analysis) << c.h << ", " << c.v;
        EXPECT_NE(keyhash::combine(c.h, c.v), quillmora::combine(c.h, c.v));
    }
}

TEST(KeyHash, CombineFoldsASequenceInOrder) {
    std::uint64_t h = 0;
    for (std::uint64_t v : {1u, 2u, 3u})
        h = keyhash::combine(h, v);
    EXPECT_EQ(h, 0x16ff71b66a265743ull);
    EXPECT_NE(keyhash::combine(keyhash::combine(0, 2), 1), keyhash::combine(keyhash::combine(0, 1), 2));
    // A signed -1 folds in as its 64-bit two's complement pattern.
    EXPECT_EQ(keyhash::combine(0, static_cast<std::uint64_t>(std::int64_t{-1})), 0xbda5668a01d7049cull);
}

TEST(KeyHash, UnitMixesBeforeTakingTheTopBits) {
    struct Case {
        std::uint64_t h;
        std::uint32_t keyedTop; // top 24 bits of splitmix64(h)
        float analysis;
    };
    constexpr Case kCases[] = {
        {0, 14819496u, 0.0f},
        {1, 9505325u, 0.0f},
        {0x5b9f3e26, 198127u, 0.0f},
        {0xffffffffffffffffull, 14997873u, 16777215.0f / 16777216.0f},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(keyhash::unit(c.h), static_cast<float>(c.keyedTop) / 16777216.0f) << c.h;
        EXPECT_EQ(quillmora::unit(c.h), c.analysis) << c.h;
    }
    EXPECT_FLOAT_EQ(keyhash::unit(0), 0.8833108f);
    EXPECT_FLOAT_EQ(keyhash::unit(1), 0.5665615f);
}

TEST(KeyHash, UnitStaysBelowOne) {
    std::uint64_t h = 0x5b9f3e26;
    for (int i = 0; i < 10000; ++i) {
        h = keyhash::combine(h, static_cast<std::uint64_t>(i));
        const float u = keyhash::unit(h);
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
    }
}

} // namespace
