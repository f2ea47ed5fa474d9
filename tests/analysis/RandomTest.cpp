/*
 * Checks the hash and random helpers, the biquad designs and the Hann table against exact values,
 * statistics and measured gains. Hashes are compared bit for bit, random streams by replaying one
 * seed and by their mean and spread, and filter responses by running sines through gainAt. Each
 * test builds its own generators and filters, so none depends on state left by another.
 */
#include "analysis/Biquad.h"
#include "analysis/Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace quillmora;

TEST(Random, HashHelpersMatchTheirDefinitions) {
    // SplitMix64's first output for seed 0 is a well-known constant.
    EXPECT_EQ(splitmix(0), 0xe220a8397b1dcdafull);
    EXPECT_EQ(mix(0), 0u);
    const std::uint64_t h = 12345;
    EXPECT_EQ(combine(h, std::uint64_t{7}), h ^ ((h << 6) + (h >> 2) + splitmix(7) + 0x9e3779b97f4a7c15ull));
    // Negative 32-bit values are sign-extended.
    EXPECT_EQ(combine(h, std::int32_t{-1}), combine(h, ~std::uint64_t{0}));
    // All ones gives (2^24 - 1) / 2^24, the largest float below 1, so a draw can reach 0 but not
    // 1.
    EXPECT_EQ(unit(~std::uint64_t{0}), 16777215.0f / 16777216.0f);
    EXPECT_EQ(unit(0), 0.0f);
}

TEST(Random, PurposeTagsAreBigEndianLetters) {
    EXPECT_EQ(tag::kNote, 0x4e4f5445u);
    EXPECT_EQ(tag::kConsonant, 0x434f4e53u);
    EXPECT_EQ(tag::kRelease, 0x52454cu);
    EXPECT_EQ(tag::kBreath, 0x425245415448u);
    EXPECT_EQ(tag::kStagger, 0x5354414747u);
}

TEST(Random, StreamsAreDeterministicAndSpreadAsStated) {
    Xorshift64Star a(42), b(42);
    double sum = 0, sumSq = 0;
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        const float g = a.normal();
        EXPECT_EQ(g, b.normal());
        sum += g;
        sumSq += double(g) * g;
    }
    // With 200000 draws the standard error of the mean is about 0.0022, so 0.01 leaves more than
    // four of them. The seed is fixed, so the result does not vary between runs.
    EXPECT_NEAR(sum / n, 0.0, 0.01);
    EXPECT_NEAR(sumSq / n, 1.0, 0.02);

    Xorshift64Star c(1);
    // One step by hand from seed 1: both right shifts give zero, so x becomes 0x2000001 before the
    // multiplication.
    std::uint64_t x = 1;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    EXPECT_EQ(c.next(), unit(x * 0x2545f4914f6cdd1dull));

    Noise32 noise;
    float lo = 1, hi = -1;
    for (int i = 0; i < 100000; ++i) {
        const float v = noise.next();
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    EXPECT_GE(lo, -1.0f);
    EXPECT_LT(hi, 1.0f);
    EXPECT_LT(lo, -0.99f);
    EXPECT_GT(hi, 0.99f);
}

namespace {
float gainAt(const BiquadCoefs& c, float rate, float hz) {
    Biquad f{c};
    const int n = int(rate);
    float peak = 0;
    for (int i = 0; i < n; ++i) {
        const float y = f.process(std::sin(2.0f * std::numbers::pi_v<float> * hz * float(i) / rate));
        // The input has amplitude 1, so the output peak is the gain, once the first half second
        // has let the start-up transient die away.
        if (i > n / 2)
            peak = std::max(peak, std::fabs(y));
    }
    return peak;
}
} // namespace

TEST(Biquad, CookbookSectionsShapeTheSpectrum) {
    const float rate = 48000;
    EXPECT_NEAR(gainAt(BiquadCoefs::lowPass(rate, 1000, 0.7071f), rate, 100), 1.0f, 0.02f);
    // Three octaves above the cutoff, a second-order slope leaves about 1/64, or 0.016.
    EXPECT_LT(gainAt(BiquadCoefs::lowPass(rate, 1000, 0.7071f), rate, 8000), 0.02f);
    EXPECT_LT(gainAt(BiquadCoefs::highPass(rate, 1000, 0.7071f), rate, 100), 0.02f);
    EXPECT_NEAR(gainAt(BiquadCoefs::bandPass(rate, 1000, 2.0f), rate, 1000), 1.0f, 0.02f);
    EXPECT_NEAR(gainAt(BiquadCoefs::peaking(rate, 1000, 1.0f, 6.0f), rate, 1000), std::pow(10.0f, 6.0f / 20.0f), 0.03f);
    EXPECT_NEAR(gainAt(BiquadCoefs::lowShelf(rate, 300, 0.7071f, -12.0f), rate, 30), std::pow(10.0f, -12.0f / 20.0f), 0.02f);
    // At 15000 Hz the samples hit only 16 phases of the sine, so the measured peak can fall up to
    // 2% short.
    EXPECT_NEAR(gainAt(BiquadCoefs::highShelf(rate, 3000, 0.7071f, 6.0f), rate, 15000), std::pow(10.0f, 6.0f / 20.0f), 0.05f);
}

TEST(Biquad, DesignFrequencyIsClampedAndStatesFlush) {
    EXPECT_EQ(designFrequency(1.0f, 48000), 5.0f);
    EXPECT_EQ(designFrequency(std::nanf(""), 48000), 5.0f);
    EXPECT_EQ(designFrequency(30000.0f, 48000), 0.49f * 48000);
    // A cutoff above Nyquist still gives a stable filter.
    Biquad f{BiquadCoefs::lowPass(8000, 20000, 0.7071f)};
    for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE(std::isfinite(f.process(i % 2 ? 1.0f : -1.0f)));
    // Both values are still normal floats, so flushing works by magnitude, for either sign, well
    // before denormals begin.
    f.s1 = 1e-25f;
    f.s2 = -1e-21f;
    f.flush();
    EXPECT_EQ(f.s1, 0.0f);
    EXPECT_EQ(f.s2, 0.0f);
    EXPECT_EQ(onePoleCoef(0.0, 48000), 1.0f);
    EXPECT_NEAR(onePoleCoef(0.01, 48000), 1.0 - std::exp(-1.0 / 480.0), 1e-7);
}

TEST(Hann, TableIsPeriodicWithTwoTrailingZeros) {
    const auto& t = hannTable();
    EXPECT_EQ(t[0], 0.0f);
    EXPECT_FLOAT_EQ(t[512], 1.0f);
    EXPECT_NEAR(t[256], 0.5f, 1e-6f);
    // Index 1024 repeats t[0], and 1025 gives interpolation a neighbour to read at the very end.
    EXPECT_EQ(t[1024], 0.0f);
    EXPECT_EQ(t[1025], 0.0f);
    EXPECT_NEAR(hannAt(t, 0.5f), 1.0f, 1e-6f);
    EXPECT_NEAR(hannAt(t, 0.25f + 0.5f / 1024.0f), 0.5f * (t[256] + t[257]), 1e-6f);
    EXPECT_EQ(&hannTable(), &t);
}
