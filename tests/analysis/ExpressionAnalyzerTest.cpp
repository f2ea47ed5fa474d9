/*
 * Checks how an ExpressionAnalyzer follows a voice's level in dB. prepare turns a frame rate into
 * steps per frame and resets the peak and floor, update moves both with each level, and gateDb and
 * loudness are read from them. Some tests set the peak and floor directly to reach a state without
 * a run of updates.
 */
#include "analysis/ExpressionAnalyzer.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quillmora;

TEST(ExpressionAnalyzer, PrepareSetsPerFrameRatesAndStartLevels) {
    ExpressionAnalyzer e;
    e.peakDb = 0.0f;
    e.floorDb = 0.0f;
    // At 250 frames a second, 3 dB and 1.5 dB per second become 0.012 and 0.006 per frame.
    e.prepare(250.0f);
    EXPECT_FLOAT_EQ(e.peakFall, 0.012f);
    EXPECT_FLOAT_EQ(e.floorRise, 0.006f);
    EXPECT_EQ(e.peakDb, -30.0f);
    EXPECT_EQ(e.floorDb, -80.0f);
    // An unusable rate gives the steps of one frame per second.
    for (float bad : {0.0f, -250.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        e.prepare(bad);
        EXPECT_FLOAT_EQ(e.peakFall, 3.0f) << bad;
        EXPECT_FLOAT_EQ(e.floorRise, 1.5f) << bad;
    }
}

TEST(ExpressionAnalyzer, PeakRisesHalfWayAndFallsSlowlyToItsLimit) {
    ExpressionAnalyzer e;
    e.prepare(250.0f);
    e.update(-10.0f);
    EXPECT_FLOAT_EQ(e.peakDb, -20.0f);
    e.update(-10.0f);
    EXPECT_FLOAT_EQ(e.peakDb, -15.0f);
    e.update(-40.0f); // below the peak: falls by 3 dB per second
    EXPECT_FLOAT_EQ(e.peakDb, -15.012f);
    // 5000 frames could fall 60 dB, more than the 35 down to the limit of -50.
    for (int i = 0; i < 250 * 20; ++i)
        e.update(-120.0f);
    EXPECT_EQ(e.peakDb, -50.0f);
}

TEST(ExpressionAnalyzer, FloorDropsAtOnceAndRisesUnderThePeak) {
    ExpressionAnalyzer e;
    e.prepare(250.0f);
    e.update(-85.0f); // under the floor: it drops to the level at once
    EXPECT_FLOAT_EQ(e.floorDb, -85.0f);
    e.update(-200.0f);
    EXPECT_EQ(e.floorDb, -90.0f); // never below -90
    e.update(-89.0f);
    EXPECT_FLOAT_EQ(e.floorDb, -89.994f); // rises 1.5 dB per second

    // A steady loud voice: the peak settles on it and the floor climbs to 50 dB under it, no further.
    for (int i = 0; i < 250 * 60; ++i) {
        e.update(-6.0f);
        ASSERT_LE(e.floorDb, e.peakDb - 50.0f + 1e-4f);
    }
    EXPECT_NEAR(e.peakDb, -6.0f, 1e-3f);
    EXPECT_NEAR(e.floorDb, -56.0f, 1e-3f);
}

TEST(ExpressionAnalyzer, GateAndLoudness) {
    ExpressionAnalyzer e;
    struct Case {
        float peak, floor, gate;
    };
    // The expected gates fit the largest of floor + 6, peak - 45 and -66: the first case offers
    // -74, -75 and -66.
    for (const Case& c : {Case{-30, -80, -66}, Case{-10, -80, -55}, Case{-30, -60, -54}, Case{-50, -90, -66}}) {
        e.peakDb = c.peak;
        e.floorDb = c.floor;
        EXPECT_FLOAT_EQ(e.gateDb(), c.gate) << c.peak << " / " << c.floor;
    }
    e.peakDb = -10.0f;
    // With the peak at -10, loudness runs from 0 at 30 dB below it to 1 at the peak, so -25 gives
    // 0.5.
    EXPECT_EQ(e.loudness(-40.0f), 0.0f);
    EXPECT_EQ(e.loudness(-60.0f), 0.0f);
    EXPECT_FLOAT_EQ(e.loudness(-25.0f), 0.5f);
    EXPECT_EQ(e.loudness(-10.0f), 1.0f);
    EXPECT_EQ(e.loudness(20.0f), 1.0f);
    EXPECT_EQ(e.loudness(std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

TEST(ExpressionAnalyzer, NonFiniteLevelsKeepTheRecordFiniteWithoutAllocating) {
    ExpressionAnalyzer e;
    e.prepare(250.0f);
    // Created after prepare, so only what follows is counted.
    test::AllocationCounter counter;
    e.update(std::numeric_limits<float>::quiet_NaN()); // counts as silence
    EXPECT_EQ(e.floorDb, -90.0f);
    EXPECT_FLOAT_EQ(e.peakDb, -30.012f);
    e.update(std::numeric_limits<float>::infinity());
    e.update(-std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isfinite(e.peakDb));
    EXPECT_TRUE(std::isfinite(e.floorDb));
    EXPECT_TRUE(std::isfinite(e.gateDb()));
    EXPECT_EQ(counter.count(), 0u);
}
