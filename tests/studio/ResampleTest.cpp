#include "studio/Resample.h"

#include "tests/support/TrackerSignals.h"
#include "tests/support/UnitRendererTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

using namespace quillmora;
using namespace quillmora::studio;

namespace {

// 4-term Blackman-Harris window: sidelobes near -92 dB, so spurs far below -80 dB can be seen.
std::vector<double> blackmanHarris(std::size_t n) {
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
        w[i] = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
    }
    return w;
}

// Amplitude spectrum of 8192 samples from `from`, scaled so that a full-bin sine of amplitude A reads A.
std::vector<double> amplitudeSpectrum(const std::vector<float>& x, std::size_t from) {
    constexpr int kBits = 13;
    const FFT fft(kBits);
    const auto n = static_cast<std::size_t>(fft.size());
    const auto w = blackmanHarris(n);
    double wsum = 0.0;
    for (double v : w)
        wsum += v;
    std::vector<float> re(n), im(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        re[i] = static_cast<float>(x[from + i] * w[i]);
    fft.forward(re.data(), im.data());
    std::vector<double> a(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k)
        a[k] = 2.0 * std::hypot(re[k], im[k]) / wsum;
    return a;
}

double db(double amplitude) { return 20.0 * std::log10(std::max(amplitude, 1e-20)); }

// Largest amplitude in bins lo..hi (clamped to the spectrum).
double peakIn(const std::vector<double>& a, long lo, long hi) {
    double best = 0.0;
    for (long k = std::max(lo, 1L); k <= std::min(hi, static_cast<long>(a.size()) - 1); ++k)
        best = std::max(best, a[static_cast<std::size_t>(k)]);
    return best;
}

} // namespace

TEST(Resample, KernelTableIsAWindowedSincOfThirtyTwoCrossings) {
    const auto& t = sincTable();
    ASSERT_EQ(t.size(), 16386u);
    EXPECT_FLOAT_EQ(t[0], 1.0f);
    for (int crossing = 1; crossing < 32; ++crossing)
        EXPECT_NEAR(t[static_cast<std::size_t>(crossing * 512)], 0.0f, 1e-6f) << crossing;
    EXPECT_EQ(t[16384], 0.0f);
    EXPECT_EQ(t[16385], 0.0f);
    // Half a crossing in: sinc(0.5) = 2 / pi under a window that has barely fallen.
    EXPECT_NEAR(t[256], 2.0 / std::numbers::pi, 1e-3);
    EXPECT_GT(t[256], 0.6f);
}

TEST(Resample, EqualRatesCopyExactly) {
    std::vector<float> x = test::whiteNoise(1000, 0.5f, 3);
    x[10] = std::numeric_limits<float>::quiet_NaN(); // a copy is a copy
    for (double to : {48000.0, 48000.0 + 5e-7, 48000.0 - 5e-7}) {
        const auto y = resample(x, 48000.0, to);
        ASSERT_EQ(y.size(), x.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            if (i != 10) {
                EXPECT_EQ(y[i], x[i]);
            }
        EXPECT_TRUE(std::isnan(y[10]));
    }
    // Past the end of the input the range is zeros; before its start too.
    const auto r = resampleRange(x.data(), 1000, 16000.0, 16000.0, 995, 10);
    ASSERT_EQ(r.size(), 10u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(r[static_cast<std::size_t>(i)], x[995 + static_cast<std::size_t>(i)]);
    for (int i = 5; i < 10; ++i)
        EXPECT_EQ(r[static_cast<std::size_t>(i)], 0.0f);
    const auto before = resampleRange(x.data(), 1000, 16000.0, 16000.0, -3, 5);
    EXPECT_EQ(before, (std::vector<float>{0.0f, 0.0f, 0.0f, x[0], x[1]}));
}

TEST(Resample, OutputLengthIsTheCeilingOfTheScaledLength) {
    struct Case {
        double from, to;
        std::int64_t n;
    };
    const Case cases[] = {
        {44100, 16000, 1},     {44100, 16000, 441}, {44100, 16000, 1000},  {44100, 16000, 44100},
        {44100, 16000, 44101}, {48000, 16000, 1},   {48000, 16000, 48000}, {48000, 16000, 48001},
        {16000, 48000, 1},     {16000, 48000, 777}, {48000, 44100, 48000}, {44100, 48000, 44100},
    };
    for (const Case& c : cases) {
        const std::vector<float> x(static_cast<std::size_t>(c.n), 0.1f);
        const auto from = static_cast<std::int64_t>(c.from), to = static_cast<std::int64_t>(c.to);
        const std::int64_t expected = (c.n * to + from - 1) / from;
        EXPECT_EQ(static_cast<std::int64_t>(resample(x, c.from, c.to).size()), expected)
            << c.from << " -> " << c.to << ", n " << c.n;
    }
    EXPECT_TRUE(resample({}, 48000.0, 16000.0).empty());
    EXPECT_TRUE(resampleRange(nullptr, 0, 48000.0, 16000.0, 0, 0).empty());
}

TEST(Resample, KernelReachFollowsTheLowerRate) {
    // An impulse shows which outputs its taps reach: 32 / e input samples either side of each output.
    {
        std::vector<float> x(1000, 0.0f);
        x[500] = 1.0f; // upsampling 16 -> 48 kHz: e = 0.97, reach 32.99 input samples, at most 66 taps
        const auto y = resample(x, 16000.0, 48000.0);
        for (std::size_t i = 0; i < y.size(); ++i) {
            const double distance = std::fabs(static_cast<double>(i) / 3.0 - 500.0);
            if (distance > 32.0 / 0.97) {
                EXPECT_EQ(y[i], 0.0f) << i;
            }
        }
        EXPECT_NE(y[3 * 500 - 97], 0.0f); // 32.33 input samples away: still inside
        EXPECT_NEAR(y[1500], 0.97f, 1e-6f); // the kernel's peak, scaled by e
    }
    {
        std::vector<float> x(6000, 0.0f);
        x[3000] = 1.0f; // downsampling 48 -> 16 kHz: e = 0.97 / 3, reach 98.97 input samples
        const auto y = resample(x, 48000.0, 16000.0);
        for (std::size_t i = 0; i < y.size(); ++i) {
            const double distance = std::fabs(3.0 * static_cast<double>(i) - 3000.0);
            if (distance > 32.0 / (0.97 / 3.0)) {
                EXPECT_EQ(y[i], 0.0f) << i;
            } else if (distance < 95.0) {
                EXPECT_NE(y[i], 0.0f) << i;
            }
        }
    }
}

TEST(Resample, RangeMatchesTheWholeConversion) {
    const std::vector<float> x = test::whiteNoise(9000, 0.5f, 11);
    struct Case {
        double from, to;
    };
    for (const Case c : {Case{48000, 16000}, Case{44100, 16000}, Case{16000, 48000}, Case{44100, 48000}}) {
        const auto whole = resample(x, c.from, c.to);
        const auto n = static_cast<std::int64_t>(whole.size());
        for (std::int64_t first : {std::int64_t{0}, std::int64_t{17}, n / 2, n - 5}) {
            const auto part = resampleRange(x.data(), 9000, c.from, c.to, first, 40);
            ASSERT_EQ(part.size(), 40u);
            for (std::int64_t i = 0; i < 40; ++i)
                if (first + i < n) {
                    EXPECT_EQ(part[static_cast<std::size_t>(i)], whole[static_cast<std::size_t>(first + i)])
                        << c.from << " -> " << c.to << " at " << first + i;
                }
        }
    }
}

// Every output is the kernel's sum at its exact position, whether the rates are whole (weights worked out once
// per phase) or not (weights at each output's own position).
TEST(Resample, EveryOutputIsTheKernelSumAtItsPosition) {
    const std::vector<float> x = test::whiteNoise(3000, 0.5f, 23);
    const std::vector<float>& table = sincTable();
    struct Case {
        double from, to;
    };
    for (const Case c : {Case{48000, 16000}, Case{44100, 16000}, Case{16000, 48000}, Case{48000, 44100},
                         Case{44100, 48000}, Case{96000, 44100}, Case{48000.5, 44100}}) {
        const auto y = resample(x, c.from, c.to);
        const double e = std::min(c.to / c.from, 1.0) * 0.97;
        const double reach = 32.0 / e;
        for (std::size_t i = 0; i < y.size(); i += 7) {
            const double p = static_cast<double>(i) * c.from / c.to;
            double sum = 0.0;
            for (auto j = static_cast<long>(std::ceil(p - reach)); j <= static_cast<long>(std::floor(p + reach)); ++j) {
                if (j < 0 || j >= static_cast<long>(x.size()))
                    continue;
                const double u = std::fabs(p - static_cast<double>(j)) * e * 512.0;
                const auto k = std::min(static_cast<std::size_t>(u), table.size() - 2);
                sum += (table[k] + (static_cast<double>(table[k + 1]) - table[k]) * (u - static_cast<double>(k))) *
                       x[static_cast<std::size_t>(j)];
            }
            ASSERT_NEAR(y[i], sum * e, 2e-6) << c.from << " -> " << c.to << " at " << i;
        }
    }
}

TEST(Resample, SineThereAndBackKeepsItsPitchAndLevel) {
    const auto x = test::sineTone(48000.0, 1.0, 1000.0, 0.5f);
    const auto down = resample(x, 48000.0, 16000.0);
    const auto back = resample(down, 16000.0, 48000.0);
    ASSERT_EQ(back.size(), x.size());
    // Away from the edges, where the kernel runs out of input.
    const std::size_t from = 4800, to = 43200;
    const auto heard = test::measurePeriod(back, from, 1000.0);
    EXPECT_NEAR(test::centsBetween(heard.hz, 1000.0), 0.0, 0.5);
    EXPECT_NEAR(20.0 * std::log10(test::rms(back, from, to) / test::rms(x, from, to)), 0.0, 0.01);
    double worst = 0.0;
    for (std::size_t i = from; i < to; ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(back[i]) - x[i]));
    EXPECT_LT(db(worst / 0.5), -70.0); // the same waveform, sample for sample
}

// A stepped sweep of sines from 48 kHz down to 16 kHz. A tone above the new Nyquist frequency (8 kHz)
// folds to 16 kHz - f; it must be gone. The filter's transition band lies around its cut-off at 0.97 of
// Nyquist (7.76 kHz): aliases that land in the passband (below 7 kHz) come from tones at least 9 kHz high, in
// the stopband, and must stay below -80 dB; tones between the cut-off and 9 kHz fold into the transition band
// above 7 kHz, where the filter is still falling. Tones in the passband must keep their level and gain no
// spurs.
TEST(Resample, SweepDownsampledLeavesNoAudibleAliases) {
    const double inRate = 48000.0, outRate = 16000.0;
    const double binHz = outRate / 8192.0;
    double worstPassbandAlias = -400.0, worstTransitionAlias = -400.0, worstSpur = -400.0, worstRipple = 0.0;
    for (double f = 125.0; f < 24000.0; f += 250.0) {
        const auto x = test::sineTone(inRate, 0.8, f, 0.5f);
        const auto y = resample(x, inRate, outRate);
        const auto a = amplitudeSpectrum(y, 2000);
        const double input = 0.5;
        if (f < 7000.0) {
            const long k = std::lround(f / binHz);
            const double level = peakIn(a, k - 3, k + 3);
            worstRipple = std::max(worstRipple, std::fabs(db(level / input)));
            double spur = std::max(peakIn(a, 1, k - 12), peakIn(a, k + 12, static_cast<long>(a.size())));
            worstSpur = std::max(worstSpur, db(spur / input));
        } else if (f > 8000.0) {
            double folded = std::fmod(f, outRate);
            if (folded > 0.5 * outRate)
                folded = outRate - folded;
            const double alias = db(peakIn(a, 1, static_cast<long>(a.size())) / input);
            if (folded < 7000.0) {
                EXPECT_LT(alias, -80.0) << f << " Hz folds to " << folded << " Hz";
                worstPassbandAlias = std::max(worstPassbandAlias, alias);
            } else {
                worstTransitionAlias = std::max(worstTransitionAlias, alias);
            }
        }
    }
    EXPECT_LT(worstRipple, 0.01);
    EXPECT_LT(worstSpur, -80.0);
    std::printf("sweep 48 -> 16 kHz: passband ripple %.4f dB, passband spurs %.1f dB, aliases into the passband "
                "%.1f dB, into 7..8 kHz %.1f dB\n",
                worstRipple, worstSpur, worstPassbandAlias, worstTransitionAlias);
}

// A continuous sweep through the stopband (9 to 23.9 kHz, where the filter has reached its floor) taken from
// 48 to 16 kHz leaves only aliases far below -80 dB; one through the passband (50 Hz to 7 kHz) keeps its level.
TEST(Resample, ContinuousSweepsThroughStopbandAndPassband) {
    auto chirp = [](double f0, double f1) {
        constexpr double kRate = 48000.0, kSeconds = 2.0;
        const auto n = static_cast<std::size_t>(kRate * kSeconds);
        std::vector<float> x(n);
        const auto fade = static_cast<std::size_t>(0.05 * kRate);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double phase = 2.0 * std::numbers::pi * (f0 * t + 0.5 * (f1 - f0) / kSeconds * t * t);
            double gain = 0.5;
            const std::size_t edge = std::min(i, n - 1 - i);
            if (edge < fade)
                gain *= 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(edge) / fade);
            x[i] = static_cast<float>(gain * std::sin(phase));
        }
        return x;
    };
    auto levelDb = [](const std::vector<float>& out, const std::vector<float>& in) {
        // Middle 80 %, away from the fades and the ends of the kernel.
        const double o = test::rms(out, out.size() / 10, out.size() * 9 / 10);
        const double i = test::rms(in, in.size() / 10, in.size() * 9 / 10);
        return 20.0 * std::log10(std::max(o, 1e-20) / i);
    };
    const auto high = chirp(9000.0, 23900.0);
    const double alias = levelDb(resample(high, 48000.0, 16000.0), high);
    EXPECT_LT(alias, -80.0);
    const auto low = chirp(50.0, 7000.0);
    EXPECT_NEAR(levelDb(resample(low, 48000.0, 16000.0), low), 0.0, 0.01);
    std::printf("continuous sweep 9 -> 23.9 kHz taken to 16 kHz: aliases at %.1f dB\n", alias);
}

// Upsampling 16 -> 48 kHz must leave no images of the input above its Nyquist frequency.
TEST(Resample, SweepUpsampledLeavesNoImages) {
    double worst = -400.0;
    for (double f = 125.0; f < 7000.0; f += 250.0) {
        const auto x = test::sineTone(16000.0, 0.8, f, 0.5f);
        const auto y = resample(x, 16000.0, 48000.0);
        const auto a = amplitudeSpectrum(y, 6000);
        const double binHz = 48000.0 / 8192.0;
        const double image = peakIn(a, std::lround(9000.0 / binHz), static_cast<long>(a.size()));
        worst = std::max(worst, db(image / 0.5));
    }
    EXPECT_LT(worst, -80.0);
    std::printf("sweep 16 -> 48 kHz: images above 9 kHz %.1f dB\n", worst);
}

TEST(Resample, BadInputGivesDefinedResults) {
    const std::vector<float> x = test::sineTone(48000.0, 0.1, 440.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {0.0, -48000.0, nan, inf, 1e12, 10.0}) {
        EXPECT_TRUE(resample(x, bad, 16000.0).empty()) << bad;
        EXPECT_TRUE(resample(x, 48000.0, bad).empty()) << bad;
        EXPECT_TRUE(resample(x, bad, bad).empty()) << bad;
        EXPECT_TRUE(resampleRange(x.data(), 4800, bad, 16000.0, 0, 10).empty()) << bad;
    }
    // Non-finite samples count as silence; the rest converts as usual.
    std::vector<float> dirty = x;
    dirty[100] = std::numeric_limits<float>::quiet_NaN();
    dirty[2000] = std::numeric_limits<float>::infinity();
    std::vector<float> clean = x;
    clean[100] = clean[2000] = 0.0f;
    EXPECT_EQ(resample(dirty, 48000.0, 16000.0), resample(clean, 48000.0, 16000.0));
    EXPECT_EQ(resampleRange(dirty.data(), 4800, 48000.0, 16000.0, 20, 50),
              resampleRange(clean.data(), 4800, 48000.0, 16000.0, 20, 50));
    // Ranges far outside the signal, a null source, a negative length, a count below 1.
    const std::int64_t big = std::numeric_limits<std::int64_t>::max() - 4;
    EXPECT_EQ(resampleRange(x.data(), 4800, 48000.0, 16000.0, big, 3), std::vector<float>(3, 0.0f));
    EXPECT_EQ(resampleRange(x.data(), 4800, 48000.0, 48000.0, big, 3), std::vector<float>(3, 0.0f));
    EXPECT_EQ(resampleRange(x.data(), 4800, 48000.0, 16000.0, -big, 3), std::vector<float>(3, 0.0f));
    EXPECT_EQ(resampleRange(nullptr, 4800, 48000.0, 16000.0, 0, 4), std::vector<float>(4, 0.0f));
    EXPECT_EQ(resampleRange(x.data(), -5, 48000.0, 16000.0, 0, 4), std::vector<float>(4, 0.0f));
    EXPECT_TRUE(resampleRange(x.data(), 4800, 48000.0, 16000.0, 0, -1).empty());
}
