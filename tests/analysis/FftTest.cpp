/*
 * Checks the FFT against known values, against a double-precision DFT summed straight from the
 * definition, and by transforming back to the input. Signals are separate real and imaginary float
 * arrays that forward overwrites in place, so a test that still needs its input transforms a copy.
 * An FFT object is built from the base-2 logarithm of its size and is const in every test, which
 * the last one relies on when four threads share it.
 */
#include "analysis/Fft.h"

#include "analysis/Random.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <thread>
#include <vector>

using namespace quillmora;

namespace {

std::vector<std::complex<double>> directDft(const std::vector<float>& re, const std::vector<float>& im) {
    const std::size_t n = re.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t m = 0; m < n; ++m) {
            // The factor repeats every n steps, so reducing k * m first keeps the angle within one
            // turn and its rounding small. With n = 8, k = 3 and m = 5, 15 becomes 7.
            const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * m) % n) / static_cast<double>(n);
            sum += std::complex<double>(re[m], im[m]) * std::polar(1.0, angle);
        }
        out[k] = sum;
    }
    return out;
}

void randomSignal(std::size_t n, std::uint64_t seed, std::vector<float>& re, std::vector<float>& im) {
    Xorshift64Star rng(seed);
    re.resize(n);
    im.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A draw of 0.25 becomes -0.5. Real and imaginary parts take alternate draws, so a seed
        // fixes the whole signal.
        re[i] = 2.0f * rng.next() - 1.0f;
        im[i] = 2.0f * rng.next() - 1.0f;
    }
}

} // namespace

TEST(Fft, TablesHoldTwiddlesAndBitReversal) {
    const FFT fft(3);
    EXPECT_EQ(fft.size(), 8);
    // Entry i is i with its three bits reversed: 1 (001) gives 4 (100), and 3 (011) gives 6 (110).
    EXPECT_EQ(fft.bitReverse(), (std::vector<int>{0, 4, 2, 6, 1, 5, 3, 7}));
    // Half a turn of factors is enough, since the other half is the same values negated.
    ASSERT_EQ(fft.cosTable().size(), 4u);
    ASSERT_EQ(fft.sinTable().size(), 4u);
    for (int j = 0; j < 4; ++j) {
        EXPECT_FLOAT_EQ(fft.cosTable()[j], static_cast<float>(std::cos(2.0 * std::numbers::pi * j / 8.0)));
        // The sine is stored with a positive sign although forward uses a negative exponent, so
        // the table's sign and its use must change together.
        EXPECT_FLOAT_EQ(fft.sinTable()[j], static_cast<float>(std::sin(2.0 * std::numbers::pi * j / 8.0)));
    }

    const FFT one(0);
    EXPECT_EQ(one.size(), 1);
    EXPECT_TRUE(one.cosTable().empty());
    EXPECT_TRUE(one.sinTable().empty());
    EXPECT_EQ(one.bitReverse(), std::vector<int>{0});
    // Sizes outside the supported range are clamped.
    EXPECT_EQ(FFT(-4).size(), 1);
}

TEST(Fft, SmallKnownTransforms) {
    float re1[1] = {0.75f}, im1[1] = {-0.25f};
    FFT(0).forward(re1, im1);
    EXPECT_EQ(re1[0], 0.75f);
    EXPECT_EQ(im1[0], -0.25f);

    const FFT fft8(3);
    // Only the sample at index 0 is nonzero and its factor is 1 in every bin, so the spectrum is
    // flat.
    float re[8] = {1, 0, 0, 0, 0, 0, 0, 0}, im[8] = {};
    fft8.forward(re, im);
    for (int k = 0; k < 8; ++k) {
        EXPECT_FLOAT_EQ(re[k], 1.0f);
        EXPECT_FLOAT_EQ(im[k], 0.0f);
    }

    const int n = 64;
    const FFT fft64(6);
    std::vector<float> cre(n), cim(n, 0.0f);
    for (int i = 0; i < n; ++i)
        cre[i] = static_cast<float>(std::cos(2.0 * std::numbers::pi * i / n));
    fft64.forward(cre.data(), cim.data());
    for (int k = 0; k < n; ++k) {
        // A cosine of one cycle is two opposite rotations of half amplitude, giving 64 / 2 = 32 in
        // bins 1 and 63.
        const float expected = (k == 1 || k == n - 1) ? n / 2.0f : 0.0f;
        EXPECT_NEAR(cre[k], expected, 1e-4f) << "bin " << k;
        EXPECT_NEAR(cim[k], 0.0f, 1e-4f) << "bin " << k;
    }
}

TEST(Fft, MatchesDirectDftAndInvertsOnRandomData) {
    for (int bits = 1; bits <= 11; ++bits) {
        const FFT fft(bits);
        const auto n = static_cast<std::size_t>(fft.size());
        std::vector<float> re, im;
        randomSignal(n, 0x1234u + static_cast<std::uint64_t>(bits), re, im);
        const auto reference = directDft(re, im);

        std::vector<float> xr = re, xi = im;
        fft.forward(xr.data(), xi.data());
        // Rounding grows with sqrt(n) x log2(n) on unit-variance data.
        const double tolerance = 2e-6 * std::sqrt(static_cast<double>(n)) * bits;
        double worst = 0.0;
        for (std::size_t k = 0; k < n; ++k)
            worst = std::max(worst, std::abs(std::complex<double>(xr[k], xi[k]) - reference[k]));
        // At n = 2048 the limit is about 2e-6 * 45.25 * 11, or 0.001.
        EXPECT_LT(worst, tolerance) << "n = " << n;

        // Inverse: forward transform of the conjugate, conjugated and scaled by 1 / n.
        for (auto& v : xi)
            v = -v;
        fft.forward(xr.data(), xi.data());
        double back = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            back = std::max(back, std::fabs(xr[i] / static_cast<double>(n) - re[i]));
            back = std::max(back, std::fabs(-xi[i] / static_cast<double>(n) - im[i]));
        }
        EXPECT_LT(back, 1e-5) << "n = " << n;
    }
}

TEST(Fft, LargeTransformAgreesWithDirectDftOnSomeBins) {
    // An 8192-point transform (the chord detector's size) checked on a spread of bins.
    const FFT fft(13);
    const auto n = static_cast<std::size_t>(fft.size());
    std::vector<float> re, im;
    randomSignal(n, 99, re, im);
    std::vector<float> xr = re, xi = im;
    fft.forward(xr.data(), xi.data());
    // Each direct bin costs n terms, so six bins stand in for the full 8192 * 8192 sum.
    for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{17}, n / 3, n / 2, n - 1}) {
        std::complex<double> sum = 0.0;
        for (std::size_t m = 0; m < n; ++m)
            sum += std::complex<double>(re[m], im[m]) *
                   std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>((k * m) % n) / n);
        EXPECT_LT(std::abs(std::complex<double>(xr[k], xi[k]) - sum), 2e-3) << "bin " << k;
    }
}

TEST(Fft, SharedInstanceServesThreadsWithoutAllocating) {
    const FFT fft(10);
    std::vector<float> re, im;
    randomSignal(1024, 7, re, im);
    std::vector<float> expectRe = re, expectIm = im;
    // This single-threaded result is the reference. The same input must later give identical bits,
    // hence the exact comparisons.
    fft.forward(expectRe.data(), expectIm.data());

    const FFT copy = fft;
    std::vector<float> cr = re, ci = im;
    copy.forward(cr.data(), ci.data());
    EXPECT_EQ(cr, expectRe);
    EXPECT_EQ(ci, expectIm);

    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed.
    std::vector<int> mismatches(4, 0), allocations(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads run; everything else
        // outlives the joins.
        threads.emplace_back([&, t] {
            std::vector<float> r = re, i = im;
            for (int round = 0; round < 50; ++round) {
                r = re;
                i = im;
                // Counting starts after the input copies, so only forward is measured.
                test::AllocationCounter counter;
                fft.forward(r.data(), i.data());
                allocations[t] += static_cast<int>(counter.count());
                if (r != expectRe || i != expectIm)
                    ++mismatches[t];
            }
        });
    }
    // The tallies may be read only once every thread has finished.
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(mismatches[t], 0);
        EXPECT_EQ(allocations[t], 0);
    }
}
