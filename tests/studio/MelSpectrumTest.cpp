#include "studio/MelSpectrum.h"

#include "analysis/Fft.h"

#include "tests/support/TrackerSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

using namespace quillmora;
using namespace quillmora::studio;

namespace {

constexpr double kRate = 44100.0;
const float kSilence = std::log(1e-5f);

float melAt(const std::vector<float>& m, int frames, int band, int frame) {
    return m[static_cast<std::size_t>(band) * static_cast<std::size_t>(frames) + static_cast<std::size_t>(frame)];
}

// The band-smoothing weight of band k in row b for width sigma, as the envelope's row normalisation gives it.
double smoothingWeight(int b, int k, double sigma) {
    double sum = 0.0;
    for (int j = 0; j < kMelBands; ++j)
        sum += std::exp(-0.5 * ((j - b) / sigma) * ((j - b) / sigma));
    return std::exp(-0.5 * ((k - b) / sigma) * ((k - b) / sigma)) / sum;
}

} // namespace

TEST(MelSpectrum, HannAndBankTables) {
    const auto& w = hann2048();
    ASSERT_EQ(w.size(), 2048u);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_FLOAT_EQ(w[1024], 1.0f);
    EXPECT_FLOAT_EQ(w[512], 0.5f);
    EXPECT_NEAR(w[1], w[2047], 1e-7f); // periodic: symmetric about 1024

    const MelBank& bank = melBank();
    ASSERT_EQ(bank.edges.size(), 130u);
    ASSERT_EQ(bank.weights.size(), 128u * 1025u);
    EXPECT_DOUBLE_EQ(bank.edges[0], 0.0);
    EXPECT_NEAR(bank.edges[129], 22050.0, 1e-6);
    // Linear below 1 kHz (mel 15), logarithmic above.
    for (int i = 0; i < 129; ++i)
        EXPECT_LT(bank.edges[static_cast<std::size_t>(i)], bank.edges[static_cast<std::size_t>(i) + 1]);
    EXPECT_NEAR(bank.edges[1] - bank.edges[0], bank.edges[2] - bank.edges[1], 1e-9);
    for (int b = 0; b < kMelBands; ++b) {
        const auto u = static_cast<std::size_t>(b);
        ASSERT_LE(bank.firstBin[u], bank.lastBin[u]) << b;
        // Slaney normalisation: every triangle has unit area over frequency (seen through the bins where
        // they sample it finely enough).
        const double binHz = kRate / 2048.0;
        if (bank.edges[u + 2] - bank.edges[u] > 20.0 * binHz) {
            double area = 0.0;
            for (int j = 0; j < kMelBins; ++j)
                area += bank.weights[u * kMelBins + static_cast<std::size_t>(j)] * binHz;
            EXPECT_NEAR(area, 1.0, 0.01) << b;
        }
        EXPECT_FLOAT_EQ(bank.spacing[u], static_cast<float>(std::max(bank.edges[u + 2] - bank.edges[u + 1], 1.0)));
        EXPECT_GT(bank.weights[u * kMelBins + static_cast<std::size_t>(bank.firstBin[u])], 0.0f);
        if (bank.firstBin[u] > 0) {
            EXPECT_EQ(bank.weights[u * kMelBins + static_cast<std::size_t>(bank.firstBin[u]) - 1], 0.0f);
        }
    }
}

TEST(MelSpectrum, FrameCountsForShortInputs) {
    struct Case {
        std::size_t samples;
        int frames;
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{511, 0}, Case{512, 1}, Case{1023, 1}, Case{1024, 2},
                         Case{44100, 86}}) {
        int frames = -1;
        const auto mel = melSpectrum(std::vector<float>(c.samples, 0.1f), frames);
        EXPECT_EQ(frames, c.frames) << c.samples;
        EXPECT_EQ(mel.size(), static_cast<std::size_t>(c.frames) * 128u) << c.samples;
        for (float v : mel)
            ASSERT_TRUE(std::isfinite(v)) << c.samples;
    }
}

TEST(MelSpectrum, SilenceSitsOnTheFloorNeverMinusInfinity) {
    for (std::size_t n : {512u, 2000u, 44100u}) {
        int frames = 0;
        const auto mel = melSpectrum(std::vector<float>(n, 0.0f), frames);
        ASSERT_GT(frames, 0);
        for (float v : mel)
            ASSERT_FLOAT_EQ(v, kSilence) << n;
    }
    EXPECT_NEAR(kSilence, -11.513f, 1e-3f);
}

TEST(MelSpectrum, SineLightsTheBandAtItsFrequencyAndScalesByLevel) {
    const MelBank& bank = melBank();
    for (double hz : {440.0, 1000.0, 3000.0, 9000.0}) {
        const auto x = test::sineTone(kRate, 0.5, hz, 0.25f);
        int frames = 0;
        const auto mel = melSpectrum(x, frames);
        const int frame = frames / 2;
        int loudest = 0;
        for (int b = 1; b < kMelBands; ++b)
            if (melAt(mel, frames, b, frame) > melAt(mel, frames, loudest, frame))
                loudest = b;
        // The loudest band is one whose triangle covers the tone, and the nearer-centred of the two.
        EXPECT_LE(bank.edges[static_cast<std::size_t>(loudest)], hz) << hz;
        EXPECT_GE(bank.edges[static_cast<std::size_t>(loudest) + 2], hz) << hz;

        std::vector<float> louder = x;
        for (auto& v : louder)
            v *= 2.0f;
        int f2 = 0;
        const auto mel2 = melSpectrum(louder, f2);
        EXPECT_NEAR(melAt(mel2, f2, loudest, frame) - melAt(mel, frames, loudest, frame), std::log(2.0f), 1e-4f)
            << hz;
    }
}

// Every frame, whether it shares a transform with its neighbour or (the last of an odd count) has one alone,
// is the log-mel of its own windowed samples' spectrum.
TEST(MelSpectrum, EveryFrameIsItsOwnSpectrum) {
    const FFT fft(11);
    const std::vector<float>& hann = hann2048();
    const MelBank& bank = melBank();
    for (const std::size_t length : {std::size_t{512 * 9}, std::size_t{512 * 10 + 100}}) {
        const std::vector<float> x = test::whiteNoise(length, 0.3f, 31);
        int frames = 0;
        const std::vector<float> mel = melSpectrum(x, frames);
        ASSERT_EQ(frames, static_cast<int>(length / 512));
        const auto n = static_cast<long>(length);
        for (int i = 0; i < frames; ++i) {
            std::vector<float> re(2048), im(2048, 0.0f);
            for (int k = 0; k < 2048; ++k) {
                long q = static_cast<long>(i) * 512 - 768 + k;
                q = q < 0 ? -q : q;
                q = q >= n ? 2 * n - 2 - q : q;
                re[static_cast<std::size_t>(k)] = x[static_cast<std::size_t>(std::clamp(q, 0L, n - 1))] * hann[static_cast<std::size_t>(k)];
            }
            fft.forward(re.data(), im.data());
            for (int b = 0; b < kMelBands; b += 9) {
                double sum = 0.0;
                for (int j = bank.firstBin[static_cast<std::size_t>(b)]; j <= bank.lastBin[static_cast<std::size_t>(b)]; ++j) {
                    const auto u = static_cast<std::size_t>(j);
                    sum += std::sqrt(static_cast<double>(re[u]) * re[u] + static_cast<double>(im[u]) * im[u] + 1e-9) *
                           bank.weights[static_cast<std::size_t>(b) * 1025 + u];
                }
                EXPECT_NEAR(melAt(mel, frames, b, i), std::log(std::max(sum, 1e-5)), 1e-3)
                    << "frame " << i << " of " << frames << ", band " << b;
            }
        }
    }
}

TEST(MelSpectrum, FramesAreCentredEvery512Samples) {
    // A click at sample 512 i + 256 is loudest in frame i.
    for (int target : {0, 3, 10}) {
        std::vector<float> x(44100, 0.0f);
        x[static_cast<std::size_t>(512 * target + 256)] = 1.0f;
        int frames = 0;
        const auto mel = melSpectrum(x, frames);
        int best = 0;
        for (int i = 1; i < frames; ++i)
            if (melAt(mel, frames, 40, i) > melAt(mel, frames, 40, best))
                best = i;
        EXPECT_EQ(best, target);
    }
}

TEST(MelSpectrum, NonFiniteSamplesCountAsSilence) {
    auto x = test::sineTone(kRate, 0.2, 500.0);
    auto clean = x;
    x[1000] = std::numeric_limits<float>::quiet_NaN();
    x[3000] = -std::numeric_limits<float>::infinity();
    clean[1000] = clean[3000] = 0.0f;
    int a = 0, b = 0;
    EXPECT_EQ(melSpectrum(x, a), melSpectrum(clean, b));
    EXPECT_EQ(a, b);
}

TEST(MelSpectrum, EnvelopeSmoothsAcrossBandsByThePitch) {
    // A mel matrix of one lit band shows the smoothing row by row.
    constexpr int kFrames = 3;
    std::vector<float> mel(128 * kFrames, 0.0f);
    for (int i = 0; i < kFrames; ++i)
        mel[64 * kFrames + i] = 1.0f;
    const MelBank& bank = melBank();

    const auto plain = spectralEnvelope(mel, std::vector<float>(kFrames, 0.0f), kFrames);
    ASSERT_EQ(plain.size(), mel.size());
    for (int b : {60, 63, 64, 66, 70})
        EXPECT_NEAR(melAt(plain, kFrames, b, 1), smoothingWeight(b, 64, 1.5), 1e-6) << b;

    // 220 Hz is 96 quarter-semitone steps above 55 Hz: sigma = 0.55 x 220 / spacing, limited to 0.25 .. 8.
    const auto voiced = spectralEnvelope(mel, std::vector<float>(kFrames, 220.0f), kFrames);
    for (int b : {0, 20, 60, 64, 66, 100, 127}) {
        const double sigma = std::clamp(0.55 * 220.0 / bank.spacing[static_cast<std::size_t>(b)], 0.25, 8.0);
        EXPECT_NEAR(melAt(voiced, kFrames, b, 0), smoothingWeight(b, 64, sigma), 1e-6) << b;
    }
    // 60 Hz and below count as unvoiced.
    EXPECT_EQ(spectralEnvelope(mel, std::vector<float>(kFrames, 60.0f), kFrames), plain);

    // A level spectrum stays level: every row sums to one.
    const std::vector<float> flat(128 * kFrames, -3.0f);
    for (float v : spectralEnvelope(flat, std::vector<float>(kFrames, 330.0f), kFrames))
        EXPECT_NEAR(v, -3.0f, 1e-5f);
}

TEST(MelSpectrum, EnvelopeHidesSingleHarmonics) {
    // A 220 Hz tone has harmonics standing apart in the low bands; its envelope is smooth there.
    const auto x = test::harmonicTone(kRate, 0.5, [](double) { return 220.0; }, test::sawtoothAmplitudes(40), 0.2f);
    int frames = 0;
    const auto mel = melSpectrum(x, frames);
    const auto env = spectralEnvelope(mel, std::vector<float>(static_cast<std::size_t>(frames), 220.0f), frames);
    auto roughness = [&](const std::vector<float>& m) {
        double r = 0.0;
        for (int b = 5; b < 40; ++b)
            r += std::fabs(melAt(m, frames, b + 1, frames / 2) - melAt(m, frames, b, frames / 2));
        return r;
    };
    EXPECT_LT(roughness(env), 0.4 * roughness(mel));
}

TEST(MelSpectrum, EnvelopeOfBadInputIsDefined) {
    constexpr int kFrames = 4;
    std::vector<float> mel(128 * kFrames);
    for (std::size_t i = 0; i < mel.size(); ++i)
        mel[i] = -5.0f + 0.01f * static_cast<float>(i % 97);
    const auto plain = spectralEnvelope(mel, std::vector<float>(kFrames, 0.0f), kFrames);
    // Non-finite pitches are unvoiced; missing frames of a short track too.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(spectralEnvelope(mel, {nan, inf, -inf, nan}, kFrames), plain);
    EXPECT_EQ(spectralEnvelope(mel, {}, kFrames), plain);
    // Absurdly high pitches take the widest smoothing, as a merely high one does.
    EXPECT_EQ(spectralEnvelope(mel, std::vector<float>(kFrames, 3e38f), kFrames),
              spectralEnvelope(mel, std::vector<float>(kFrames, 20000.0f), kFrames));
    // A matrix of more frames is read as 128 equal rows of which the first frames count.
    std::vector<float> wider(128 * (kFrames + 3), 100.0f);
    for (int b = 0; b < 128; ++b)
        for (int i = 0; i < kFrames; ++i)
            wider[static_cast<std::size_t>(b * (kFrames + 3) + i)] = mel[static_cast<std::size_t>(b * kFrames + i)];
    EXPECT_EQ(spectralEnvelope(wider, {}, kFrames), plain);
    // Too few values for the frames asked, or no frames: empty.
    EXPECT_TRUE(spectralEnvelope(mel, {}, kFrames + 1).empty());
    EXPECT_TRUE(spectralEnvelope(mel, {}, 0).empty());
    EXPECT_TRUE(spectralEnvelope(mel, {}, -3).empty());
    EXPECT_TRUE(spectralEnvelope({}, {}, 1).empty());
}
