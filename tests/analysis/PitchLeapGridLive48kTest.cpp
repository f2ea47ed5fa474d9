// The wide grid of leaps through the live analyser at 48 kHz, which it decimates to 16 kHz. Each path and
// rate has a program of its own, so the grids run side by side.

#include "tests/analysis/PitchLeaps.h"

#include <gtest/gtest.h>

using namespace quillmora::test::leaps;

TEST(PitchLeapGrid, LeapsAcrossTheRangeAreFollowedByTheLiveAnalyserAt48kHz) {
    expectLeapsFollowed(kLive, 48000.0);
}
