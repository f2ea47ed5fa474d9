/*
 * Computes log mel bands from audio and smooths them into a spectral envelope whose width follows
 * the pitch. For the spectrum, mirrored and windowed frames go through the transform in pairs,
 * become magnitudes and are summed through a triangular filter bank. The envelope step then blurs
 * each frame across bands, using the bank's spacing to turn a width in Hz into a width in bands.
 * The window and the bank are built once and shared, and both results are stored band by band,
 * with a band's frames side by side.
 */
#include "studio/MelSpectrum.h"

#include "studio/SpectrumFft.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>

namespace quillmora::studio {

namespace {

constexpr double kTwoPiFloat = 6.2831854820251465; // 2 pi rounded to float
constexpr double kSlaneyMelOfNyquist = 59.99247463746737;
constexpr double kLogStep = 1.8562979903656263; // ln 6.4
constexpr double kMagnitudeFloor = 1e-9;
constexpr double kBandFloor = 1e-5;
constexpr float kDefaultWidth = 1.5f;
constexpr int kStepsPerOctave = 48;
// Pitches beyond 55 Hz x 2^10 all reach the widest smoothing; limiting the step keeps the key finite.
constexpr double kHighestStep = 10.0 * kStepsPerOctave;

// Linear below mel 15 and exponential above, meeting at 1000 Hz. A further 27 mel multiply by 6.4,
// so mel 42 is 6400 Hz and the top value, 59.99, is 22050 Hz.
double slaneyHz(double mel) {
    return mel < 15.0 ? mel * 200.0 / 3.0 : 1000.0 * std::exp((mel - 15.0) * kLogStep / 27.0);
}

MelBank buildMelBank() {
    MelBank bank;
    bank.edges.resize(kMelBands + 2);
    // The bands need two more edges than their count, and the divisor 129 is the band count plus
    // one, so edge 0 is 0 Hz and the last edge is the Nyquist frequency.
    for (int i = 0; i < kMelBands + 2; ++i)
        bank.edges[static_cast<std::size_t>(i)] = slaneyHz(i * kSlaneyMelOfNyquist / 129.0);
    bank.weights.assign(static_cast<std::size_t>(kMelBands) * kMelBins, 0.0f);
    // Starting with first above last marks a band as empty, so a band without any positive weight
    // is summed over no bins.
    bank.firstBin.assign(kMelBands, kMelBins);
    bank.lastBin.assign(kMelBands, -1);
    bank.spacing.resize(kMelBands);
    for (int b = 0; b < kMelBands; ++b) {
        const double lo = bank.edges[static_cast<std::size_t>(b)];
        const double mid = bank.edges[static_cast<std::size_t>(b) + 1];
        const double hi = bank.edges[static_cast<std::size_t>(b) + 2];
        for (int j = 0; j < kMelBins; ++j) {
            const double f = j * kMelRate / kMelFftSize;
            // Rises from lo to mid, falls to hi and is scaled to an area of 1 in Hz. Band 0
            // reaches from 0 to about 62 Hz, peaks near 31 Hz and has the height 2 / 62.
            const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid))) * 2.0 / (hi - lo);
            const auto weight = static_cast<float>(w);
            bank.weights[static_cast<std::size_t>(b) * kMelBins + static_cast<std::size_t>(j)] = weight;
            if (weight > 0.0f) {
                bank.firstBin[static_cast<std::size_t>(b)] = std::min(bank.firstBin[static_cast<std::size_t>(b)], j);
                bank.lastBin[static_cast<std::size_t>(b)] = std::max(bank.lastBin[static_cast<std::size_t>(b)], j);
            }
        }
        // Kept at 1 Hz or more because the envelope divides by it.
        bank.spacing[static_cast<std::size_t>(b)] = static_cast<float>(std::max(hi - mid, 1.0));
    }
    return bank;
}

// Periodic form: dividing by the full size rather than size - 1 makes it start at 0 and peak at
// exactly half the length.
std::vector<float> buildHann() {
    std::vector<float> w(kMelFftSize);
    for (int i = 0; i < kMelFftSize; ++i)
        w[static_cast<std::size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(i * kTwoPiFloat / kMelFftSize));
    return w;
}

// 128 x 128 row-normalised Gaussian smoothing across bands, width sigma(b) per row.
template <class Width>
std::vector<float> smoothingMatrix(Width sigma) {
    std::vector<float> m(static_cast<std::size_t>(kMelBands) * kMelBands);
    double g[kMelBands];
    for (int b = 0; b < kMelBands; ++b) {
        const double s = sigma(b);
        double sum = 0.0;
        for (int k = 0; k < kMelBands; ++k) {
            const double z = (k - b) / s;
            g[k] = std::exp(-0.5 * z * z);
            sum += g[k];
        }
        // Dividing by the row's sum keeps a flat spectrum flat, also at the outer bands, where
        // part of the Gaussian falls off the edge. The width must be above 0.
        for (int k = 0; k < kMelBands; ++k)
            m[static_cast<std::size_t>(b) * kMelBands + static_cast<std::size_t>(k)] = static_cast<float>(g[k] / sum);
    }
    return m;
}

} // namespace

// Built at the first call. Initialising a local static is thread-safe, and the reference stays
// valid while the program runs; the same holds for melBank.
const std::vector<float>& hann2048() {
    static const std::vector<float> table = buildHann();
    return table;
}

const MelBank& melBank() {
    static const MelBank bank = buildMelBank();
    return bank;
}

// Returns log band values, element b * frames + i for band b and frame i. Less than one hop of
// audio gives an empty result and 0 frames, and a remainder shorter than a hop adds no frame.
std::vector<float> melSpectrum(const std::vector<float>& x, int& frames) {
    frames = 0;
    const auto n = static_cast<std::int64_t>(x.size());
    if (n < kMelHop)
        return {};
    // Above about 1.1e12 samples the frame count would not fit an int; no real take comes near.
    if (n / kMelHop > static_cast<std::int64_t>(0x7fffffff))
        return {};
    const int count = static_cast<int>(n / kMelHop);
    const MelBank& bank = melBank();
    const std::vector<float>& hann = hann2048();
    const SpectrumFft fft(kMelFftOrder);
    std::vector<float> re(kMelFftSize), im(kMelFftSize), magnitude(kMelBins), second(kMelBins);
    std::vector<float> out(static_cast<std::size_t>(kMelBands) * static_cast<std::size_t>(count));
    // Frame i's windowed samples, the signal mirrored at both ends.
    const auto windowed = [&](int i, float* to) {
        for (int k = 0; k < kMelFftSize; ++k) {
            // Frame i begins 768 samples before its hop position, so the first frame starts in the
            // mirrored part.
            std::int64_t q = static_cast<std::int64_t>(i) * kMelHop - 768 + k;
            if (q < 0)
                q = -q;
            // Mirrors without repeating the edge sample: -1 reads 1, and n reads n - 2. A very
            // short take can be overshot by the reflection, as with n = 600, where 1279 maps to
            // -81; the clamp below then reads sample 0.
            if (q >= n)
                q = 2 * n - 2 - q;
            q = std::clamp<std::int64_t>(q, 0, n - 1);
            const float v = x[static_cast<std::size_t>(q)];
            to[k] = (std::isfinite(v) ? v : 0.0f) * hann[static_cast<std::size_t>(k)];
        }
    };
    const auto bands = [&](int i, const std::vector<float>& m) {
        for (int b = 0; b < kMelBands; ++b) {
            const float* w = bank.weights.data() + static_cast<std::size_t>(b) * kMelBins;
            double s = 0.0;
            const auto u = static_cast<std::size_t>(b);
            for (int j = bank.firstBin[u]; j <= bank.lastBin[u]; ++j)
                s += static_cast<double>(m[static_cast<std::size_t>(j)]) * w[j];
            // The floor keeps the logarithm finite: a band of silence gives ln 1e-5, about -11.51.
            out[static_cast<std::size_t>(b) * static_cast<std::size_t>(count) + static_cast<std::size_t>(i)] =
                static_cast<float>(std::log(std::max(s, kBandFloor)));
        }
    };
    // Two real frames share one complex transform (the first as the real part, the second as the imaginary
    // part); their spectra are the even and odd parts of the result.
    for (int i = 0; i < count; i += 2) {
        const bool pair = i + 1 < count;
        windowed(i, re.data());
        // The transform works in place, so for an odd last frame the imaginary part still holds
        // the previous pair's output and must be cleared.
        if (pair)
            windowed(i + 1, im.data());
        else
            std::fill(im.begin(), im.end(), 0.0f);
        fft.forward(re.data(), im.data());
        for (int j = 0; j < kMelBins; ++j) {
            // Index of the negative frequency. The mask, which needs a power-of-two size, maps j =
            // 0 to itself instead of one past the end.
            const int mirror = (kMelFftSize - j) & (kMelFftSize - 1);
            const float zr = re[static_cast<std::size_t>(j)], zi = im[static_cast<std::size_t>(j)];
            const float mr = re[static_cast<std::size_t>(mirror)], mi = im[static_cast<std::size_t>(mirror)];
            // The spectrum of a real frame is conjugate-symmetric, so half the sum of a bin and
            // its conjugated mirror is the first frame, and half their difference divided by i is
            // the second. At bin 0 this leaves zr for the first and zi for the second.
            const float ar = 0.5f * (zr + mr), ai = 0.5f * (zi - mi);
            const float br = 0.5f * (zi + mi), bi = 0.5f * (mr - zr);
            magnitude[static_cast<std::size_t>(j)] = std::sqrt(ar * ar + ai * ai + static_cast<float>(kMagnitudeFloor));
            second[static_cast<std::size_t>(j)] = std::sqrt(br * br + bi * bi + static_cast<float>(kMagnitudeFloor));
        }
        bands(i, magnitude);
        if (pair)
            bands(i + 1, second);
    }
    frames = count;
    return out;
}

// Smooths each frame over the bands with a matrix chosen by its pitch. The input rows may be
// longer than frames and the surplus is ignored, while the output rows hold exactly frames values.
// Too short an input gives an empty result.
std::vector<float> spectralEnvelope(const std::vector<float>& mel, const std::vector<float>& f0, int frames) {
    if (frames < 1 || mel.size() / kMelBands < static_cast<std::size_t>(frames))
        return {};
    const auto count = static_cast<std::size_t>(frames);
    const std::size_t rowLength = mel.size() / kMelBands;
    const MelBank& bank = melBank();
    // Each matrix is kept transposed (column k's weights for every band side by side), so that a frame's bands
    // are summed all at once, each band still adding its terms in the order k = 0, 1, ... (the same bits).
    const auto transposed = [](const std::vector<float>& m) {
        std::vector<float> t(m.size());
        for (int b = 0; b < kMelBands; ++b)
            for (int k = 0; k < kMelBands; ++k)
                t[static_cast<std::size_t>(k) * kMelBands + static_cast<std::size_t>(b)] =
                    m[static_cast<std::size_t>(b) * kMelBands + static_cast<std::size_t>(k)];
        return t;
    };
    const std::vector<float> plain =
        transposed(smoothingMatrix([](int) { return static_cast<double>(kDefaultWidth); }));
    std::map<int, std::vector<float>> byPitch;
    std::array<double, kMelBands> sums{};
    std::vector<float> out(static_cast<std::size_t>(kMelBands) * count);
    for (std::size_t i = 0; i < count; ++i) {
        // Frames beyond the end of f0 count as unvoiced and get the fixed width of 1.5 bands.
        const float hz = i < f0.size() ? f0[i] : 0.0f;
        const std::vector<float>* m = &plain;
        if (std::isfinite(hz) && hz > kEnvelopeVoicedHz) {
            // Rounds the pitch to a quarter of a semitone, so close pitches share one matrix: 220
            // Hz and 221 Hz both give step 96. The limit is applied before the conversion to int.
            const double step = std::min(std::rint(std::log2(hz / 55.0) * kStepsPerOctave), kHighestStep);
            const int u = static_cast<int>(step);
            auto it = byPitch.find(u);
            if (it == byPitch.end()) {
                const double pitch = 55.0 * std::exp2(static_cast<double>(u) / kStepsPerOctave);
                it = byPitch
                         .emplace(u, transposed(smoothingMatrix([&](int b) {
                             // Width of 0.55 times the pitch, expressed in bands. At 220 Hz band 0
                             // gets 121 / 31, about 3.9 bands, while the widely spaced top bands
                             // fall to the minimum of 0.25, where neighbours weigh almost nothing.
                             return std::clamp(0.55 * pitch / bank.spacing[static_cast<std::size_t>(b)], 0.25, 8.0);
                         })))
                         .first;
            }
            // A map does not move its entries when others are added, so this pointer stays valid.
            m = &it->second;
        }
        sums.fill(0.0);
        for (int k = 0; k < kMelBands; ++k) {
            const float* column = m->data() + static_cast<std::size_t>(k) * kMelBands;
            // Input rows are rowLength apart and output rows count apart, so the two strides must
            // not be swapped.
            const double v = mel[static_cast<std::size_t>(k) * rowLength + i];
            for (std::size_t b = 0; b < kMelBands; ++b)
                sums[b] += static_cast<double>(column[b]) * v;
        }
        for (std::size_t b = 0; b < kMelBands; ++b)
            out[b * count + i] = static_cast<float>(sums[b]);
    }
    return out;
}

} // namespace quillmora::studio
