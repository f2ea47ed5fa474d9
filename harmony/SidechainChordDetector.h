#pragma once

// Names the chord a band or keyboard plays into the side-chain input: every hop the last 8192 samples are
// windowed and transformed, folded into a pitch-class chroma and a bass chroma, smoothed, and matched
// against chord templates; the held chord changes only once a new chord is confirmed or the old one fades.
// prepare() sizes everything; process() and analyse() allocate nothing and take no lock.

#include "analysis/Fft.h"
#include "harmony/KeyScale.h"

#include <array>
#include <vector>

namespace quillmora {

struct ChromaChordDetector {
    static constexpr int kOrder = 13;
    static constexpr int kSize = 1 << kOrder; // 8192
    static constexpr int kMask = kSize - 1;

    FFT fft{kOrder};
    double sampleRate = 48000.0;
    std::vector<float> ring; // the last kSize input samples
    std::vector<float> re;
    std::vector<float> im;
    std::vector<float> window; // symmetric Hann
    int writePos = 0;
    int sinceAnalysis = 0;
    int hop = kSize / 2;
    std::array<float, 12> chroma{};     // smoothed, 0..1 per bin
    std::array<float, 12> bassChroma{}; // smoothed chroma below 260 Hz
    Chord chord;                        // held chord; its confidence mirrors `confidence`; bass always -1
    Chord candidate;                    // a different chord waiting for confirmation
    float confidence = 0.0f;
    float level = 0.0f; // RMS of the last analysed frame
    int candidateCount = 0;

    void prepare(double rate);
    void reset() noexcept;
    void process(const float* samples, int count) noexcept;
    void analyse() noexcept;

private:
    void clearState() noexcept;
};

} // namespace quillmora
