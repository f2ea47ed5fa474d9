#pragma once

// Synthetic voices for the signal-tracker tests and benchmarks: harmonic tones that follow any pitch curve,
// and seeded white noise.

#include "analysis/Random.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace quillmora::test {

// Harmonics k = 1..amplitudes.size() with amplitude amplitudes[k - 1], the phase integrated from hzAt(t)
// (t in seconds). Harmonics at or above Nyquist are left out.
template <class PitchCurve>
std::vector<float> harmonicTone(double sampleRate, double seconds, PitchCurve hzAt,
                                const std::vector<float>& amplitudes, float gain = 0.5f) {
    const auto n = static_cast<std::size_t>(std::llround(seconds * sampleRate));
    std::vector<float> out(n);
    double phase = 0.0; // cycles of the fundamental
    for (std::size_t i = 0; i < n; ++i) {
        const double hz = hzAt(static_cast<double>(i) / sampleRate);
        double v = 0.0;
        for (std::size_t k = 1; k <= amplitudes.size(); ++k)
            if (static_cast<double>(k) * hz < 0.5 * sampleRate)
                v += amplitudes[k - 1] * std::sin(2.0 * std::numbers::pi * static_cast<double>(k) * phase);
        out[i] = static_cast<float>(gain * v);
        phase += hz / sampleRate;
        phase -= std::floor(phase);
    }
    return out;
}

inline std::vector<float> sineTone(double sampleRate, double seconds, double hz, float gain = 0.5f) {
    return harmonicTone(sampleRate, seconds, [hz](double) { return hz; }, {1.0f}, gain);
}

// Amplitudes 1/k of a band-limited sawtooth.
inline std::vector<float> sawtoothAmplitudes(int harmonics) {
    std::vector<float> a(static_cast<std::size_t>(harmonics));
    for (int k = 1; k <= harmonics; ++k)
        a[static_cast<std::size_t>(k - 1)] = 1.0f / static_cast<float>(k);
    return a;
}

inline std::vector<float> whiteNoise(std::size_t n, float gain, std::uint64_t seed) {
    Xorshift64Star rng(seed | 1);
    std::vector<float> out(n);
    for (auto& v : out)
        v = gain * (2.0f * rng.next() - 1.0f);
    return out;
}

inline double centsBetween(double hz, double reference) { return 1200.0 * std::log2(hz / reference); }

} // namespace quillmora::test
