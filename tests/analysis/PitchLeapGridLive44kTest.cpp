// The wide grid of leaps through the live analyser at 44.1 kHz, which it decimates to 14.7 kHz. Each path
// and rate has a program of its own, so the grids run side by side.

#include "tests/analysis/PitchLeaps.h"

#include <gtest/gtest.h>

using namespace quillmora::test::leaps;

TEST(PitchLeapGrid, LeapsAcrossTheRangeAreFollowedByTheLiveAnalyserAt44kHz) {
    expectLeapsFollowed(kLive, 44100.0);
}
