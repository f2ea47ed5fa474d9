// The wide grid of leaps through the whole-buffer track at 48 kHz. Each path and rate has a program of its
// own, so the grids run side by side.

#include "tests/analysis/PitchLeaps.h"

#include <gtest/gtest.h>

using namespace quillmora::test::leaps;

TEST(PitchLeapGrid, LeapsAcrossTheRangeAreFollowedByTheWholeBufferTrackAt48kHz) {
    expectLeapsFollowed(kWholeBuffer, 48000.0);
}
