#pragma once

// Second-order sections designed from the audio EQ cookbook in single precision, run in transposed direct
// form II, plus the one-pole smoothing coefficient and the shared interpolated Hann table.

#include <algorithm>
#include <array>
#include <cmath>

namespace quillmora {

inline constexpr float kDenormalFloor = 1e-20f;

// Design frequency: 5 Hz floor, 0.49 x rate ceiling.
inline float designFrequency(float hz, float sampleRate) noexcept {
    if (!(hz >= 5.0f))
        return 5.0f;
    return std::min(hz, 0.49f * sampleRate);
}

struct BiquadCoefs {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;

    static BiquadCoefs identity() noexcept { return {}; }
    static BiquadCoefs lowPass(float sampleRate, float hz, float q) noexcept;
    static BiquadCoefs highPass(float sampleRate, float hz, float q) noexcept;
    // Band-pass with 0 dB gain at the centre.
    static BiquadCoefs bandPass(float sampleRate, float hz, float q) noexcept;
    static BiquadCoefs notch(float sampleRate, float hz, float q) noexcept;
    // Peaking and shelving sections use A = 10^(gainDb / 40).
    static BiquadCoefs peaking(float sampleRate, float hz, float q, float gainDb) noexcept;
    static BiquadCoefs lowShelf(float sampleRate, float hz, float q, float gainDb) noexcept;
    static BiquadCoefs highShelf(float sampleRate, float hz, float q, float gainDb) noexcept;
};

struct Biquad {
    BiquadCoefs c;
    float s1 = 0.0f, s2 = 0.0f;

    float process(float x) noexcept {
        const float y = c.b0 * x + s1;
        s1 = c.b1 * x - c.a1 * y + s2;
        s2 = c.b2 * x - c.a2 * y;
        return y;
    }

    void processInPlace(float* data, int n) noexcept {
        for (int i = 0; i < n; ++i)
            data[i] = process(data[i]);
    }

    void reset() noexcept { s1 = s2 = 0.0f; }

    // Called after every processed block so that decaying states never turn denormal.
    void flush() noexcept {
        if (std::fabs(s1) < kDenormalFloor)
            s1 = 0.0f;
        if (std::fabs(s2) < kDenormalFloor)
            s2 = 0.0f;
    }
};

// One-pole smoothing coefficient 1 - exp(-1 / (seconds x rate)); an instant (1) for non-positive times.
inline float onePoleCoef(double seconds, double sampleRate) noexcept {
    const double n = seconds * sampleRate;
    if (!(n > 0.0))
        return 1.0f;
    return static_cast<float>(1.0 - std::exp(-1.0 / n));
}

inline constexpr int kHannSize = 1024;

// 1024-point periodic Hann window followed by two zeros, built once (thread-safe) on first use.
const std::array<float, kHannSize + 2>& hannTable() noexcept;

// Window value at t in [0, 1], read at t x 1024 with linear interpolation.
inline float hannAt(const std::array<float, kHannSize + 2>& table, float t) noexcept {
    float p = t * static_cast<float>(kHannSize);
    if (!(p > 0.0f))
        return table[0];
    if (p >= static_cast<float>(kHannSize))
        return table[kHannSize];
    const int i = static_cast<int>(p);
    const float f = p - static_cast<float>(i);
    return table[i] + (table[i + 1] - table[i]) * f;
}

} // namespace quillmora
