/*
 * Measures how fast and how deep a pitch deviation swings, one frame per process call. Each call
 * moves the slow mean, and a sign change of what is left closes a half cycle whose length gives
 * the rate and whose peak gives the depth. prepare comes first, since times are counted in frames.
 */
#include "analysis/VibratoAnalyzer.h"

#include <algorithm>
#include <cmath>

namespace quillmora {

void VibratoAnalyzer::prepare(float rateOfFrames) noexcept {
    frameRate = std::isfinite(rateOfFrames) && rateOfFrames >= 1.0f ? rateOfFrames : 1.0f;
    centreCoef = onePoleCoef(0.25, frameRate);
    reset();
}

void VibratoAnalyzer::reset() noexcept {
    centre = 0.0f;
    rate = 0.0f;
    depth = 0.0f;
    previous = 0.0f;
    halfPeak = 0.0f;
    hopsSinceCrossing = 0;
    goodHalves = 0;
}

void VibratoAnalyzer::process(float cents, bool voiced) noexcept {
    if (!voiced || !std::isfinite(cents)) {
        goodHalves = 0;
        depth *= 0.9f;
        halfPeak = 0.0f;
        hopsSinceCrossing = 0;
        return;
    }

    centre += (cents - centre) * centreCoef;
    const float v = cents - centre;
    halfPeak = std::max(halfPeak, std::fabs(v));
    const std::int32_t n = ++hopsSinceCrossing;

    if ((previous > 0.0f) == (v > 0.0f)) {
        if (static_cast<float>(n) > 0.3f * frameRate) {
            // A steady tone: no crossing for 0.3 s.
            goodHalves = 0;
            depth *= 0.98f;
        }
        previous = v;
        return;
    }

    // At 250 frames per second, 25 hops between crossings give 0.5 x 250 / 25 = 5 Hz.
    const float halfCycleRate = 0.5f * frameRate / static_cast<float>(std::max<std::int32_t>(1, n));
    if (halfCycleRate >= 3.5f && halfCycleRate <= 9.0f && halfPeak > 6.0f) {
        // The first two plausible halves in a row only count; rate and depth move from the third
        // on.
        if (goodHalves++ >= 2) {
            rate = rate <= 0.0f ? halfCycleRate : rate + 0.3f * (halfCycleRate - rate);
            depth += 0.3f * (halfPeak - depth);
        }
    } else {
        goodHalves = 0;
        depth *= 0.7f;
    }
    halfPeak = 0.0f;
    hopsSinceCrossing = 0;
    previous = v;
}

} // namespace quillmora
