// The wide grid of leaps through the whole-buffer track at 44.1 kHz. Each path and rate has a program of
// its own, so the grids run side by side.

#include "tests/analysis/PitchLeaps.h"

#include <gtest/gtest.h>

using namespace quillmora::test::leaps;

TEST(PitchLeapGrid, LeapsAcrossTheRangeAreFollowedByTheWholeBufferTrackAt44kHz) {
    expectLeapsFollowed(kWholeBuffer, 44100.0);
}
