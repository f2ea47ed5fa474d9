// The wide grid of leaps through the live analyser at the two common recording rates, which it decimates to
// 16 and 14.7 kHz.

#include "tests/analysis/PitchLeaps.h"

#include <gtest/gtest.h>

using namespace quillmora::test::leaps;

TEST(PitchLeapGrid, LeapsAcrossTheRangeAreFollowedByTheLiveAnalyserAt48kHz) {
    expectLeapsFollowed(kLive, 48000.0);
}

TEST(PitchLeapGrid, LeapsAcrossTheRangeAreFollowedByTheLiveAnalyserAt44kHz) {
    expectLeapsFollowed(kLive, 44100.0);
}
