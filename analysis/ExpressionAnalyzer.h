#pragma once

// Level tracking of a voice: a peak that rises fast and falls 3 dB per second, and a noise floor that
// drops at once and rises 1.5 dB per second. Together they give the voice gate and the loudness of frames.

namespace quillmora {

struct ExpressionAnalyzer {
    float peakDb = -30.0f;
    float floorDb = -80.0f;
    float peakFall = 3.0f / 250.0f;  // dB per frame
    float floorRise = 1.5f / 250.0f; // dB per frame

    // Sets the per-frame rates and resets. Frame rates below 1 per second (or not finite) count as 1.
    void prepare(float frameRate) noexcept;
    void reset() noexcept;

    // One frame with the frame's level in dB. A level that is not a number counts as silence; levels are
    // limited to +-300 dB so the record always stays finite.
    void update(float levelDb) noexcept;

    // Level below which nobody is singing.
    float gateDb() const noexcept;
    // 0..1 loudness of a level, 0 at 30 dB under the peak and below (and for a level that is not a number).
    float loudness(float levelDb) const noexcept;
};

} // namespace quillmora
