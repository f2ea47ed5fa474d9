#pragma once

// Sample-rate conversion for the studio render, which moves audio between the capture rate, 16 kHz (content
// features), 44.1 kHz (guides and analysis) and 48 kHz (the neural singers' output). A Kaiser-windowed sinc of
// 32 zero crossings either side is read from one shared table, so no sine or Bessel function is evaluated per
// tap. Offline code: the calls allocate their results; any number of threads may call them at once.

#include <cstdint>
#include <vector>

namespace quillmora::studio {

// Rates the resampler accepts (Hz). Outside this range, or not finite, a rate gives an empty result, so a
// corrupt rate can neither divide by zero nor ask for an output of unbounded size.
inline constexpr double kMinResampleRate = 1000.0;
inline constexpr double kMaxResampleRate = 1000000.0;

inline bool usableResampleRate(double rate) noexcept {
    return rate >= kMinResampleRate && rate <= kMaxResampleRate; // false for NaN
}

// Kernel table: 16386 floats, entry i = the windowed sinc at i / 512 zero crossings (0 from 32 on).
inline constexpr int kSincZeroCrossings = 32;
inline constexpr int kSincPointsPerCrossing = 512;
inline constexpr int kSincTableSize = kSincZeroCrossings * kSincPointsPerCrossing + 2;
const std::vector<float>& sincTable();

// x resampled from fromRate to toRate: ceil(n x toRate / fromRate) samples, band-limited to 0.97 of the lower
// rate's Nyquist frequency. Rates closer than 1e-6 Hz return x unchanged. Otherwise non-finite samples count
// as 0. Empty input, or an unusable rate, gives an empty result.
std::vector<float> resample(const std::vector<float>& x, double fromRate, double toRate);

// Output samples first .. first + count - 1 of resample(src[0..n), fromRate, toRate), computing only those
// (beyond the end of the resampled signal they are 0). With equal rates it is src[first + i], 0 outside the
// input. count below 1 or an unusable rate gives an empty result; a null src or n below 1 counts as no input.
std::vector<float> resampleRange(const float* src, std::int64_t n, double fromRate, double toRate,
                                 std::int64_t first, std::int64_t count);

} // namespace quillmora::studio
