#pragma once

// Vibrato rate and depth of a voice, measured from its deviation from the sounding note by timing the zero
// crossings of that deviation around its slow mean.

#include "analysis/Biquad.h"

#include <cstdint>

namespace quillmora {

struct VibratoAnalyzer {
    float frameRate = 250.0f;
    float centre = 0.0f; // slow mean of the deviation, cents
    float centreCoef = onePoleCoef(0.25, 250.0);
    float rate = 0.0f;  // smoothed vibrato rate in Hz, 0 until measured; never decays
    float depth = 0.0f; // smoothed depth in cents (half-cycle peak)
    float previous = 0.0f;
    float halfPeak = 0.0f;
    std::int32_t hopsSinceCrossing = 0;
    std::int32_t goodHalves = 0;

    // Sets the frame rate and the 0.25 s mean, then resets. Frame rates below 1 per second (or not finite)
    // count as 1.
    void prepare(float frameRate) noexcept;
    void reset() noexcept;

    // One hop: the deviation in cents and whether a note is sounding. A deviation that is not finite counts
    // as an unvoiced hop.
    void process(float cents, bool voiced) noexcept;
};

} // namespace quillmora
