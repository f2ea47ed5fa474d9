#pragma once

// Fundamental-frequency estimation: one window at a time with continuity between windows (`PitchTracker`),
// and a whole buffer at 100 frames per second (`trackPitch`).

#include <vector>

namespace quillmora {

// Sample rates the analysis accepts. Outside this range (or not finite) a tracker reports no pitch and a
// whole-buffer track is empty, so a corrupt rate can neither divide by zero nor size a huge buffer.
inline constexpr double kMinAnalysisRate = 1000.0;
inline constexpr double kMaxAnalysisRate = 1000000.0;

inline bool usableAnalysisRate(double sampleRate) noexcept {
    return sampleRate >= kMinAnalysisRate && sampleRate <= kMaxAnalysisRate; // false for NaN
}

// `hz` is 0 when there is no pitch; `clarity` (0..1) is the normalised self-similarity at the chosen period.
struct PitchEstimate {
    float hz = 0.0f;
    float clarity = 0.0f;
};

// Normalised square difference function with peak picking that guards against octave errors and keeps a
// voice on its previous period. One tracker serves one stream of consecutive windows on one thread.
class PitchTracker {
public:
    static constexpr int kMaxPeaks = 24;
    // Longest window `prepare` accepts (samples).
    static constexpr int kMaxWindow = 1 << 16;

    // window = lround(windowMs x rate / 1000); periods from rate / maxHz (at least 2 samples) to rate / minHz
    // (at most half the window). Clears the continuity. An unusable rate, non-positive or non-finite
    // frequencies or length, or a window longer than kMaxWindow leave the tracker disabled: window 0, and
    // every estimate is (0, 0).
    void prepare(double sampleRate, float minHz, float maxHz, float windowMs);

    // Reads exactly window() samples. Returns (0, 0) and forgets the previous period for silence (energy
    // below 1e-7), non-finite samples, no periodicity within the searched lags, or an unprepared tracker.
    // The frequency is returned whatever its clarity; callers apply their own thresholds. Allocates nothing.
    PitchEstimate estimate(const float* samples) noexcept;

    // Forgets the previous period (the start of a new stream).
    void reset() noexcept { lastLag_ = 0.0f; }

    double sampleRate() const noexcept { return sampleRate_; }
    int window() const noexcept { return window_; }
    int minLag() const noexcept { return minLag_; }
    int maxLag() const noexcept { return maxLag_; }
    // Refined period of the last estimate with clarity above 0.5, in samples; 0 when there is none.
    float lastLag() const noexcept { return lastLag_; }
    // The function of the last window, index = lag in samples (maxLag() + 2 entries).
    const std::vector<float>& nsdf() const noexcept { return nsdf_; }

private:
    PitchEstimate fail() noexcept {
        lastLag_ = 0.0f;
        return {};
    }

    double sampleRate_ = 16000.0;
    int window_ = 640;
    int minLag_ = 14;
    int maxLag_ = 258;
    std::vector<float> nsdf_;
    float lastLag_ = 0.0f;
};

// Pitch track of a whole buffer: low-passed, resampled to 16 kHz and analysed every 160 samples (10 ms)
// with a 40 ms window, 60 to 1100 Hz. Both outputs are cleared and get one value per frame: the pitch in Hz
// (0 for unvoiced or too quiet frames) and the clarity (in every frame). Non-finite samples count as 0 and
// samples are limited to +-8. An empty buffer or an unusable sample rate gives empty tracks. Keeps no
// state, so several threads may call it at once.
void trackPitch(const std::vector<float>& audio, double sampleRate, std::vector<float>& hzOut,
                std::vector<float>& clarityOut);

} // namespace quillmora
