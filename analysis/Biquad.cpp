/*
 * Turns a filter's frequency, Q and gain into the five coefficients a `Biquad` runs with. Each
 * public designer passes its inputs through `design`, forms its own numerator and denominator from
 * the result, and hands both to `normalised`. The designers keep no state, so they may be called
 * in any order. The Hann table at the end is separate from them.
 */
#include "analysis/Biquad.h"

#include <numbers>

namespace quillmora {

namespace {

struct Design {
    float cosw, sinw, alpha;
};

// The limits on frequency and Q keep the sine and alpha usable at ordinary rates; a Q that is
// zero, negative or NaN becomes 1e-6 instead of dividing by zero. At 48000 Hz, 12000 Hz and Q 0.5,
// w is pi/2, so cosw is about 0 and alpha about 1.
Design design(float sampleRate, float hz, float q) noexcept {
    const float f = designFrequency(hz, sampleRate);
    const float w = 2.0f * std::numbers::pi_v<float> * f / sampleRate;
    const float qq = q > 1e-6f ? q : 1e-6f;
    return {std::cos(w), std::sin(w), std::sin(w) / (2.0f * qq)};
}

// `Biquad::process` has no a0 term, so all the others are divided by it here.
BiquadCoefs normalised(float b0, float b1, float b2, float a0, float a1, float a2) noexcept {
    BiquadCoefs c;
    c.b0 = b0 / a0;
    c.b1 = b1 / a0;
    c.b2 = b2 / a0;
    c.a1 = a1 / a0;
    c.a2 = a2 / a0;
    return c;
}

} // namespace

BiquadCoefs BiquadCoefs::lowPass(float sampleRate, float hz, float q) noexcept {
    const auto d = design(sampleRate, hz, q);
    const float a0 = 1.0f + d.alpha;
    // The numerator sums to the same value as the denominator, which gives unity gain at 0 Hz.
    // With cosw 0 and alpha 1 the result is b = 0.25, 0.5, 0.25 and a1 = a2 = 0.
    return normalised((1.0f - d.cosw) / 2.0f, 1.0f - d.cosw, (1.0f - d.cosw) / 2.0f, a0, -2.0f * d.cosw,
                      1.0f - d.alpha);
}

BiquadCoefs BiquadCoefs::highPass(float sampleRate, float hz, float q) noexcept {
    const auto d = design(sampleRate, hz, q);
    const float a0 = 1.0f + d.alpha;
    return normalised((1.0f + d.cosw) / 2.0f, -(1.0f + d.cosw), (1.0f + d.cosw) / 2.0f, a0, -2.0f * d.cosw,
                      1.0f - d.alpha);
}

BiquadCoefs BiquadCoefs::bandPass(float sampleRate, float hz, float q) noexcept {
    const auto d = design(sampleRate, hz, q);
    const float a0 = 1.0f + d.alpha;
    return normalised(d.alpha, 0.0f, -d.alpha, a0, -2.0f * d.cosw, 1.0f - d.alpha);
}

BiquadCoefs BiquadCoefs::notch(float sampleRate, float hz, float q) noexcept {
    const auto d = design(sampleRate, hz, q);
    const float a0 = 1.0f + d.alpha;
    // Alpha is absent from the numerator, which puts its zeros on the unit circle at the design
    // frequency; Q only sets the width.
    return normalised(1.0f, -2.0f * d.cosw, 1.0f, a0, -2.0f * d.cosw, 1.0f - d.alpha);
}

BiquadCoefs BiquadCoefs::peaking(float sampleRate, float hz, float q, float gainDb) noexcept {
    const auto d = design(sampleRate, hz, q);
    // A is the square root of the linear gain because the centre gain is (alpha x A) / (alpha / A)
    // = A squared: 20 dB gives A = 3.162 and a gain of 10. At 0 dB both polynomials match and the
    // signal passes unchanged.
    const float A = std::pow(10.0f, gainDb / 40.0f);
    const float a0 = 1.0f + d.alpha / A;
    return normalised(1.0f + d.alpha * A, -2.0f * d.cosw, 1.0f - d.alpha * A, a0, -2.0f * d.cosw,
                      1.0f - d.alpha / A);
}

BiquadCoefs BiquadCoefs::lowShelf(float sampleRate, float hz, float q, float gainDb) noexcept {
    const auto d = design(sampleRate, hz, q);
    const float A = std::pow(10.0f, gainDb / 40.0f);
    const float k = 2.0f * std::sqrt(A) * d.alpha;
    const float a0 = (A + 1.0f) + (A - 1.0f) * d.cosw + k;
    // Gain is A squared at 0 Hz and 1 at half the sample rate; `highShelf` swaps these ends by
    // flipping the sign of each cosw term.
    return normalised(A * ((A + 1.0f) - (A - 1.0f) * d.cosw + k), 2.0f * A * ((A - 1.0f) - (A + 1.0f) * d.cosw),
                      A * ((A + 1.0f) - (A - 1.0f) * d.cosw - k), a0, -2.0f * ((A - 1.0f) + (A + 1.0f) * d.cosw),
                      (A + 1.0f) + (A - 1.0f) * d.cosw - k);
}

BiquadCoefs BiquadCoefs::highShelf(float sampleRate, float hz, float q, float gainDb) noexcept {
    const auto d = design(sampleRate, hz, q);
    const float A = std::pow(10.0f, gainDb / 40.0f);
    const float k = 2.0f * std::sqrt(A) * d.alpha;
    const float a0 = (A + 1.0f) - (A - 1.0f) * d.cosw + k;
    return normalised(A * ((A + 1.0f) + (A - 1.0f) * d.cosw + k), -2.0f * A * ((A - 1.0f) + (A + 1.0f) * d.cosw),
                      A * ((A + 1.0f) + (A - 1.0f) * d.cosw - k), a0, 2.0f * ((A - 1.0f) - (A + 1.0f) * d.cosw),
                      (A + 1.0f) - (A - 1.0f) * d.cosw - k);
}

const std::array<float, kHannSize + 2>& hannTable() noexcept {
    static const std::array<float, kHannSize + 2> table = [] {
        std::array<float, kHannSize + 2> t{};
        // Dividing by kHannSize, not kHannSize - 1, makes the window periodic, with its peak of 1
        // at entry 512. Entry 1024 stays zero, and `hannAt` reads it as the right neighbour of
        // entry 1023.
        for (int i = 0; i < kHannSize; ++i)
            t[static_cast<std::size_t>(i)] =
                static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kHannSize));
        return t;
    }();
    return table;
}

} // namespace quillmora
