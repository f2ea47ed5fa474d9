#pragma once

// Formant frequencies of a voice by linear prediction, and the vowel tracts an (F1, F2) pair is closest to.

#include <cstdint>
#include <vector>

namespace quillmora {

struct LevinsonResult {
    float error = 0.0f; // prediction error after the last step taken
    int order = 0;      // steps taken
    bool valid = false; // false when r[0] is not positive or a step drove the error to zero or below
};

// Levinson-Durbin recursion: from the autocorrelation r[0..order], the prediction polynomial a[0..order]
// (a[0] = 1) of A(z) = sum a[i] z^-i, and optionally the reflection coefficients k1..k_order in
// reflection[0..order-1] (0 beyond the last step taken). Each step divides by max(error, errorFloor).
// With stopError > 0 the recursion stops early once the error has fallen to stopError or below. A step that
// leaves the error at or below zero (or not finite) ends it with `valid` false; a and reflection then hold
// that step's values. Allocates nothing.
LevinsonResult levinsonDurbin(const float* r, int order, float* a, float* reflection = nullptr,
                              float stopError = 0.0f, float errorFloor = 1e-12f) noexcept;

struct FormantEstimate {
    float f1 = 0.0f, f2 = 0.0f, f3 = 0.0f; // Hz; meaningless when not valid
    bool valid = false;                    // the frame gave F1 and F2
    bool measuredF3 = false;               // F3 is a measured peak rather than max(F2 + 700, 2500)
};

// F1..F3 of one window: an all-pole model of the pre-emphasised, Hamming-windowed frame, its envelope on a
// fixed grid of 128 points from 150 Hz to 5 kHz, and its peaks assigned under fixed frequency rules.
// One tracker is used by one thread at a time.
class FormantTracker {
public:
    static constexpr int kGridPoints = 128;
    static constexpr int kMaxPeaks = 8;
    static constexpr float kGridLowHz = 150.0f;
    static constexpr float kGridStepHz = 38.188976f; // 4850 / 127
    // Longest window `prepare` accepts (samples).
    static constexpr int kMaxWindow = 1 << 16;

    // window = lround(windowMs x rate / 1000); prediction order 10 below 7.5 kHz, else min(rate in kHz, 16)
    // + 2. Sizes and fills every buffer and table. An unusable rate, a non-positive or non-finite length, or
    // a window longer than kMaxWindow leave the tracker disabled: window 0, every estimate invalid.
    void prepare(double sampleRate, float windowMs);

    // Reads exactly window() samples. Invalid for silence (windowed energy below 1e-9), non-finite samples,
    // a collapsed prediction, no F1 in 220..1150 Hz or no F2 up to 3200 Hz. Allocates nothing.
    FormantEstimate estimate(const float* samples) noexcept;

    // Pitches at and above this (Hz) are measured from their harmonics rather than by linear prediction:
    // on sung and spoken vowels the fit hears more vowels right from about here up.
    static constexpr float kHarmonicFitHz = 300.0f;

    // The same for a voice at pitch f0 (Hz; 0 or less when unknown). From kHarmonicFitHz on, the harmonics
    // lie so far apart that the prediction locks onto single harmonics, so the formants are fitted to the
    // spectrum read at the harmonics up to 3.8 kHz instead: three cascade resonances of fixed bandwidths, a
    // gain and a tilt, F1 not below the pitch. F3 is then the fallback max(F2 + 700, 2500) with `measuredF3`
    // false, as two or three harmonics cannot place it. A frame with strong partials half-way between the
    // harmonics (a pitch read an octave high), or with fewer than three harmonics below 3.8 kHz, is measured
    // by prediction as estimate(samples) does. Allocates nothing.
    FormantEstimate estimate(const float* samples, float f0) noexcept;

    double sampleRate() const noexcept { return sampleRate_; }
    int window() const noexcept { return window_; }
    int order() const noexcept { return order_; }
    // Log envelope of the last analysed frame on the grid f_g = 150 + g x 4850 / 127 Hz.
    const std::vector<float>& envelope() const noexcept { return envelope_; }

private:
    // The pre-emphasised, windowed frame into weightedFrame_; false when it is silent or not finite.
    bool weigh(const float* samples) noexcept;
    // F1..F3 named from resonance frequencies in increasing order.
    static FormantEstimate assign(const float* peaks, int count) noexcept;
    // Formants of weightedFrame_ by linear prediction.
    FormantEstimate fromPrediction() noexcept;
    // Formants of weightedFrame_ fitted to its harmonics of f0; false when the frame does not suit the fit.
    bool fromHarmonics(float f0, FormantEstimate& out) noexcept;

    double sampleRate_ = 16000.0;
    int window_ = 400;
    int order_ = 16;
    std::vector<float> hamming_;
    std::vector<float> weightedFrame_;
    std::vector<float> autocorrelation_;
    std::vector<float> lpc_;
    std::vector<float> envelope_;
    std::vector<float> cosTable_; // [g x (order + 1) + l] = cos(l u_g), u_g = 2 pi f_g / rate
    std::vector<float> sinTable_;
};

// Number of vowel tracts (reference tracts 0..10, the monophthongs AA..UW).
inline constexpr int kVowelTracts = 11;

// The three vowel tracts most likely for (f1, f2) sung at pitch f0, in decreasing order, with weights
// summing to 1. A sung first formant never lies below the pitch, so a tract whose F1 would is compared as
// if its F1 sat at f0 (f0 of 0 or less, or not a number, means no pitch). F1 below 100 Hz and F2 below
// 300 Hz (or not a number) weigh as 100 and 300 Hz. When the three best scores sum to less than 1e-6, all
// three ids name the best-held tract (2 when nothing scored) with weights (1, 0, 0). Pure; allocates nothing.
void computeVowelWeights(float f1, float f2, float f0, std::uint8_t ids[3], float weights[3]) noexcept;

// The same without a pitch.
inline void computeVowelWeights(float f1, float f2, std::uint8_t ids[3], float weights[3]) noexcept {
    computeVowelWeights(f1, f2, 0.0f, ids, weights);
}

} // namespace quillmora
