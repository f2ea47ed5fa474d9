// The wide grid of leaps through the whole-buffer track at the two common recording rates.

#include "tests/analysis/PitchLeaps.h"

#include <gtest/gtest.h>

using namespace quillmora::test::leaps;

TEST(PitchLeapGrid, LeapsAcrossTheRangeAreFollowedByTheWholeBufferTrackAt48kHz) {
    expectLeapsFollowed(kWholeBuffer, 48000.0);
}

TEST(PitchLeapGrid, LeapsAcrossTheRangeAreFollowedByTheWholeBufferTrackAt44kHz) {
    expectLeapsFollowed(kWholeBuffer, 44100.0);
}
