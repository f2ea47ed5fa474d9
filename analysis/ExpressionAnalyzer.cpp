/*
 * Follows a voice's level frame by frame so that the gate and loudness adapt to the singer.
 * `prepare` fixes the per-frame rates, each `update` moves the peak and then the floor, and the
 * two const readers derive their answers from that pair.
 */
#include "analysis/ExpressionAnalyzer.h"

#include <algorithm>
#include <cmath>

namespace quillmora {

namespace {
constexpr float kLevelLimit = 300.0f;
} // namespace

void ExpressionAnalyzer::prepare(float frameRate) noexcept {
    const float rate = std::isfinite(frameRate) && frameRate >= 1.0f ? frameRate : 1.0f;
    peakFall = 3.0f / rate;
    floorRise = 1.5f / rate;
    reset();
}

void ExpressionAnalyzer::reset() noexcept {
    peakDb = -30.0f;
    floorDb = -80.0f;
}

void ExpressionAnalyzer::update(float levelDb) noexcept {
    const float level = std::isnan(levelDb) ? -kLevelLimit : std::clamp(levelDb, -kLevelLimit, kLevelLimit);
    if (level > peakDb)
        peakDb += 0.5f * (level - peakDb);
    else
        peakDb = std::max(peakDb - peakFall, -50.0f);
    if (floorDb > level)
        floorDb = std::max(level, -90.0f);
    else
        floorDb = std::min(floorDb + floorRise, peakDb - 50.0f);
}

float ExpressionAnalyzer::gateDb() const noexcept { return std::max({-66.0f, floorDb + 6.0f, peakDb - 45.0f}); }

float ExpressionAnalyzer::loudness(float levelDb) const noexcept {
    // With the peak at -20, a level of -35 gives 0.5.
    const float v = (levelDb - (peakDb - 30.0f)) / 30.0f;
    return v > 0.0f ? std::min(v, 1.0f) : 0.0f;
}

} // namespace quillmora
