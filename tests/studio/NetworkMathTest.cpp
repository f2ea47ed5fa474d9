// Every kernel against a plain double-precision reference written from the definitions.

#include "studio/NetworkMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace quillmora::studio {
namespace {

// Tests matrix product, linear layer, layer norm, GELU, 1-D convolution, attention and range
// splitting. The reference comparisons draw repeatable inputs from a seeded generator, work out
// the expected values with plain double loops, call the float kernel, and compare under a
// tolerance. Because matmul, layerNorm and gelu write over a buffer they also read, those tests
// compute the reference or take a copy before the call. Other tests need no reference and demand
// exact equality: between thread counts, between block and single-value calls, or for inputs whose
// result is known in advance.
struct Rng {
    // Must be seeded with a non-zero value: the shifts and xors map zero to zero, so the sequence
    // would stay there.
    std::uint64_t s;
    float uniform() { // in [-1, 1)
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        // The shift keeps the top 53 bits of the product, and dividing by 2^52 maps them to [0, 2)
        // before 1 is taken off. The upper bits are used because they are the better mixed ones in
        // this kind of generator.
        return static_cast<float>(static_cast<double>((s * 2685821657736338717ull) >> 11) / 4503599627370496.0 - 1.0);
    }
    // Draws advance the shared state, so adding or reordering calls in a test changes the data
    // that follows, including the weights of later cases.
    std::vector<float> values(std::size_t n, float scale = 1.0f) {
        std::vector<float> v(n);
        for (float& x : v)
            x = scale * uniform();
        return v;
    }
};

Tensor tensor(std::vector<std::int32_t> shape, Rng& rng, float scale = 1.0f) {
    std::size_t n = 1;
    for (int d : shape)
        n *= static_cast<std::size_t>(d);
    // The shape is moved only after the loop has read it. A shape of {6, 4, 3} gets 72 values.
    return Tensor{std::move(shape), rng.values(n, scale)};
}

// Float results of sums of products: tolerance scaled by the sum of the absolute terms.
void expectNear(const std::vector<float>& got, const std::vector<double>& want, const std::vector<double>& mag,
                const char* what) {
    // A failed ASSERT returns from this helper only, and the calling test goes on. The size check
    // has to come first because the loop indexes the reference vectors by the size of got.
    ASSERT_EQ(got.size(), want.size()) << what;
    // Terms that cancel leave a small sum with the rounding error of large ones, hence the scaling
    // by mag. The added 1 keeps a floor of 2e-6 when mag is 0; a mag of 31 allows 6.4e-5. A NaN
    // result fails, since its difference is not within any tolerance.
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 2e-6 * (mag[i] + 1.0)) << what << " at " << i;
}

TEST(NetworkMath, MatmulMatchesReference) {
    struct Case {
        int M, N, K;
        bool transB;
        float alpha, beta;
    };
    // Covers the scalar case, both layouts of B with the same sizes, alpha and beta other than 1
    // and 0, and one larger product.
    const Case cases[] = {{1, 1, 1, false, 1, 0}, {7, 5, 3, false, 1, 0}, {7, 5, 3, true, 1, 0},
                          {33, 17, 64, true, 0.5f, 1}, {16, 40, 9, false, -2, 0.25f}, {300, 64, 96, true, 1, 0}};
    Rng rng{11};
    for (const Case& c : cases) {
        const std::vector<float> A = rng.values(static_cast<std::size_t>(c.M) * c.K);
        const std::vector<float> B = rng.values(static_cast<std::size_t>(c.K) * c.N);
        std::vector<float> Y = rng.values(static_cast<std::size_t>(c.M) * c.N);
        std::vector<double> want(Y.size()), mag(Y.size());
        for (int i = 0; i < c.M; ++i)
            for (int j = 0; j < c.N; ++j) {
                double s = 0, m = 0;
                for (int k = 0; k < c.K; ++k) {
                    // With transB, B is stored as N rows of K, otherwise as K rows of N. For N =
                    // 5, K = 3, j = 1, k = 2 the index is 1 * 3 + 2 = 5 transposed and 2 * 5 + 1 =
                    // 11 plain.
                    const double b = c.transB ? B[static_cast<std::size_t>(j) * c.K + k] : B[static_cast<std::size_t>(k) * c.N + j];
                    s += static_cast<double>(A[static_cast<std::size_t>(i) * c.K + k]) * b;
                    m += std::fabs(A[static_cast<std::size_t>(i) * c.K + k] * b);
                }
                const std::size_t at = static_cast<std::size_t>(i) * c.N + j;
                // Reads Y as it was before the kernel runs, so this loop must stay ahead of the
                // matmul call that overwrites it.
                want[at] = c.alpha * s + c.beta * Y[at];
                mag[at] = std::fabs(c.alpha) * m + std::fabs(c.beta * Y[at]);
            }
        matmul(A.data(), B.data(), Y.data(), c.M, c.N, c.K, c.transB, c.alpha, c.beta);
        expectNear(Y, want, mag, "matmul");
    }
}

// NaN times zero is still NaN, so a kernel that multiplied the old Y by beta would fail here. B is
// the identity, which makes the expected result A itself, exactly.
TEST(NetworkMath, MatmulWithBetaZeroIgnoresFormerContents) {
    const std::vector<float> A = {1, 2, 3, 4}, B = {1, 0, 0, 1};
    std::vector<float> Y(4, std::numeric_limits<float>::quiet_NaN());
    matmul(A.data(), B.data(), Y.data(), 2, 2, 2, true, 1, 0);
    EXPECT_EQ(Y, A);
}

TEST(NetworkMath, LinearMatchesReferenceWithAndWithoutBias) {
    Rng rng{12};
    for (const bool withBias : {false, true}) {
        const int rows = 13, in = 40, O = 24;
        const std::vector<float> x = rng.values(static_cast<std::size_t>(rows) * in);
        const Tensor W = tensor({O, in}, rng), b = tensor({O}, rng);
        // Filled with 99 so that an element left unwritten, or added to instead of assigned, shows
        // up as a mismatch.
        std::vector<float> out(static_cast<std::size_t>(rows) * O, 99.0f);
        linear(x.data(), rows, in, W, withBias ? &b : nullptr, out.data());
        std::vector<double> want(out.size()), mag(out.size());
        for (int r = 0; r < rows; ++r)
            for (int o = 0; o < O; ++o) {
                // The bias counts towards the magnitude too, as it is one more term of the sum. W
                // holds one row of input weights per output.
                double s = withBias ? b.data[o] : 0.0, m = std::fabs(s);
                for (int i = 0; i < in; ++i) {
                    const double p = static_cast<double>(x[static_cast<std::size_t>(r) * in + i]) * W.data[static_cast<std::size_t>(o) * in + i];
                    s += p;
                    m += std::fabs(p);
                }
                want[static_cast<std::size_t>(r) * O + o] = s;
                mag[static_cast<std::size_t>(r) * O + o] = m;
            }
        expectNear(out, want, mag, withBias ? "linear with bias" : "linear");
    }
    // No rows: nothing written, bias or not.
    const Tensor W = tensor({3, 2}, rng), b = tensor({3}, rng);
    float sentinel = 5.0f;
    // The input pointer is null, so the kernel must not read it when there are no rows, and the
    // bias must not be written either.
    linear(nullptr, 0, 2, W, &b, &sentinel);
    EXPECT_EQ(sentinel, 5.0f);
}

TEST(NetworkMath, LayerNormMatchesReference) {
    Rng rng{13};
    const int rows = 9, dim = 768;
    std::vector<float> x = rng.values(static_cast<std::size_t>(rows) * dim, 3.0f);
    // Only row 0 is shifted. Its mean is then near 40 while its variance stays near 3, so a
    // variance taken as the difference of two large float sums would lose accuracy.
    for (int i = 0; i < dim; ++i)
        x[static_cast<std::size_t>(i)] += 40.0f; // a row with a large mean
    const Tensor g = tensor({dim}, rng), b = tensor({dim}, rng);
    std::vector<double> want(x.size()), mag(x.size(), 1.0);
    for (int r = 0; r < rows; ++r) {
        double mean = 0, var = 0;
        for (int i = 0; i < dim; ++i)
            mean += x[static_cast<std::size_t>(r) * dim + i];
        mean /= dim;
        for (int i = 0; i < dim; ++i)
            var += std::pow(x[static_cast<std::size_t>(r) * dim + i] - mean, 2);
        // Divides by dim, not dim - 1, and epsilon is added to the variance inside the square
        // root. Both choices have to match the kernel.
        var /= dim;
        for (int i = 0; i < dim; ++i)
            want[static_cast<std::size_t>(r) * dim + i] =
                (x[static_cast<std::size_t>(r) * dim + i] - mean) / std::sqrt(var + 1e-5) * g.data[i] + b.data[i];
    }
    // Normalises x in place, which is why the reference was finished above.
    layerNorm(x.data(), rows, dim, g, b, 1e-5f);
    expectNear(x, want, mag, "layerNorm");
}

// With equal inputs the deviations from the mean are zero, and epsilon keeps the divisor at
// sqrt(1e-5) instead of 0. The gain then has no effect and the shift b remains, repeated for both
// rows through i % 16.
TEST(NetworkMath, LayerNormOfEqualValuesIsBeta) {
    Rng rng{14};
    const Tensor g = tensor({16}, rng), b = tensor({16}, rng);
    std::vector<float> x(32, 3.25f);
    layerNorm(x.data(), 2, 16, g, b, 1e-5f);
    for (int i = 0; i < 32; ++i)
        EXPECT_NEAR(x[static_cast<std::size_t>(i)], b.data[static_cast<std::size_t>(i % 16)], 1e-6);
    std::vector<float> untouched(4, 2.0f);
    layerNorm(untouched.data(), 0, 4, g, b, 1e-5f);
    layerNorm(untouched.data(), 1, 0, g, b, 1e-5f);
    EXPECT_EQ(untouched, std::vector<float>(4, 2.0f));
}

TEST(NetworkMath, GeluMatchesTheErfForm) {
    std::vector<float> x;
    // Steps of 0.001 from -12 to 12, followed by huge and tiny magnitudes that the even grid does
    // not reach.
    for (int i = -12000; i <= 12000; ++i)
        x.push_back(static_cast<float>(i) * 0.001f);
    for (float v : {30.0f, -30.0f, 1e6f, -1e6f, 1e-30f, -1e-30f})
        x.push_back(v);
    std::vector<float> y = x;
    gelu(y.data(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // For x = 2 this gives about 1.9545, and the tolerance below comes to roughly 7.9e-7. For
        // |x| = 1e-30 the constant 1e-12 is what remains of the tolerance.
        const double want = 0.5 * x[i] * (1.0 + std::erf(x[i] / std::sqrt(2.0)));
        // 7.1.26 is good to 1.5e-7 in erf, so half of that times |x|, plus float rounding.
        ASSERT_NEAR(y[i], want, 1e-7 * std::fabs(x[i]) + 3e-7 * std::fabs(want) + 1e-12) << "x = " << x[i];
    }
    float zero = 0.0f, big = 20.0f, negative = -20.0f;
    gelu(&zero, 1);
    gelu(&big, 1);
    gelu(&negative, 1);
    EXPECT_EQ(zero, 0.0f);
    EXPECT_EQ(big, 20.0f);
    // Negative zero compares equal to 0.0f, so either sign of zero passes.
    EXPECT_EQ(negative, 0.0f);
    float untouched = 1.0f;
    gelu(&untouched, 0);
    EXPECT_EQ(untouched, 1.0f);
}

TEST(NetworkMath, GeluAcrossItsBlockEdge) {
    Rng rng{15};
    // 1025 is one more than 1024, which leaves a single value over after a power-of-two block.
    // Exact equality with the one-at-a-time results means a value's position in the array must not
    // influence its result.
    std::vector<float> x = rng.values(1025, 4.0f), one = x;
    gelu(x.data(), x.size());
    for (float& v : one)
        gelu(&v, 1);
    EXPECT_EQ(x, one);
}

// Input is stored frame by frame with Cin channels per frame. groups must divide both Cin and
// Cout, because the reference uses the integer quotients as channel counts per group.
struct ConvCase {
    int T, Cin, Cout, k, stride, pad, groups;
    bool bias;
};

// Sums the taps directly, without flipping the kernel, and fills mag with the sums of absolute
// terms for expectNear. A null b means no bias.
std::vector<double> convReference(const std::vector<float>& x, const ConvCase& c, const Tensor& W, const Tensor* b,
                                  int outT, std::vector<double>& mag) {
    const int cinG = c.Cin / c.groups, coutG = c.Cout / c.groups;
    std::vector<double> out(static_cast<std::size_t>(outT) * c.Cout);
    mag.assign(out.size(), 0.0);
    for (int t = 0; t < outT; ++t)
        for (int g = 0; g < c.groups; ++g)
            for (int o = 0; o < coutG; ++o) {
                // With 32 channels in and out and 16 groups, group 5 has two outputs, 10 and 11,
                // which read input channels 10 and 11 only.
                const int oc = g * coutG + o;
                double s = b ? b->data[static_cast<std::size_t>(oc)] : 0.0, m = std::fabs(s);
                for (int ci = 0; ci < cinG; ++ci)
                    for (int j = 0; j < c.k; ++j) {
                        // Padding shifts the window to the left. With T = 9, k = 4 and pad = 3,
                        // output 0 covers frames -3 to 0 and output 11 covers 8 to 11, so a single
                        // tap falls inside at either end. Frames outside count as zero and are
                        // skipped.
                        const int f = t * c.stride + j - c.pad;
                        if (f < 0 || f >= c.T)
                            continue;
                        const double p = static_cast<double>(W.data[(static_cast<std::size_t>(oc) * cinG + ci) * c.k + j]) *
                                         x[static_cast<std::size_t>(f) * c.Cin + g * cinG + ci];
                        s += p;
                        m += std::fabs(p);
                    }
                out[static_cast<std::size_t>(t) * c.Cout + oc] = s;
                mag[static_cast<std::size_t>(t) * c.Cout + oc] = m;
            }
    return out;
}

TEST(NetworkMath, Conv1dMatchesReference) {
    const ConvCase cases[] = {
        {50, 6, 8, 1, 1, 0, 1, false},    // a per-frame matrix product
        {101, 1, 16, 10, 5, 0, 1, false}, // the first feature layer's geometry
        {40, 8, 8, 3, 2, 0, 1, true},
        {60, 32, 32, 7, 1, 3, 16, true},  // grouped, with padding
        {9, 4, 6, 4, 1, 3, 2, true},      // taps reach outside the input at both ends
        {5, 2, 3, 9, 1, 2, 1, true},      // T + 2 pad = k: one output frame
        {2500, 3, 4, 1, 1, 0, 1, true},   // more than one chunk of output frames
    };
    Rng rng{16};
    for (const ConvCase& c : cases) {
        const std::vector<float> x = rng.values(static_cast<std::size_t>(c.T) * c.Cin);
        const Tensor W = tensor({c.Cout, c.Cin / c.groups, c.k}, rng), b = tensor({c.Cout}, rng);
        // Starts at a length that cannot occur, so the check below also proves that conv1d sets
        // it.
        int outT = -1;
        const std::vector<float> y = conv1d(x.data(), c.T, c.Cin, W, c.bias ? &b : nullptr, c.stride, c.pad, c.groups, outT);
        // For 101 frames, k = 10 and stride 5 this is 91 / 5 + 1 = 19; the integer division drops
        // a last partial step.
        ASSERT_EQ(outT, (c.T + 2 * c.pad - c.k) / c.stride + 1);
        std::vector<double> mag;
        // mag is passed by reference, so expectNear sees it filled whichever argument is evaluated
        // first. Passing it by value would make that depend on evaluation order.
        expectNear(y, convReference(x, c, W, c.bias ? &b : nullptr, outT, mag), mag, "conv1d");
    }
}

TEST(NetworkMath, Conv1dGroupsSeeOnlyTheirOwnChannels) {
    Rng rng{17};
    const int T = 20, C = 32, groups = 16;
    std::vector<float> x = rng.values(static_cast<std::size_t>(T) * C);
    const Tensor W = tensor({C, C / groups, 5}, rng);
    int outT = 0;
    const std::vector<float> before = conv1d(x.data(), T, C, W, nullptr, 1, 2, groups, outT);
    for (int t = 0; t < T; ++t)
        x[static_cast<std::size_t>(t) * C + 5] += 100.0f; // channel 5 belongs to group 2
    const std::vector<float> after = conv1d(x.data(), T, C, W, nullptr, 1, 2, groups, outT);
    for (int t = 0; t < outT; ++t)
        for (int oc = 0; oc < C; ++oc) {
            const std::size_t at = static_cast<std::size_t>(t) * C + oc;
            // Two channels per group, so input channel 5 may reach outputs 4 and 5 only. The
            // others must be identical to the last bit, not merely close.
            if (oc / 2 == 2)
                EXPECT_NE(after[at], before[at]);
            else
                EXPECT_EQ(after[at], before[at]) << "channel " << oc;
        }
}

// 3 frames plus 2 of padding on both sides make 7, one short of the kernel's 8. The result must be
// empty and outT must be set to 0 rather than left at -1.
TEST(NetworkMath, Conv1dShorterThanItsKernelGivesNothing) {
    Rng rng{18};
    const Tensor W = tensor({2, 1, 8}, rng);
    const std::vector<float> x(3, 1.0f);
    int outT = -1;
    EXPECT_TRUE(conv1d(x.data(), 3, 1, W, nullptr, 1, 2, 1, outT).empty());
    EXPECT_EQ(outT, 0);
}

// Scaled dot-product attention with D split into H slices of dh values. A head takes its scores
// and its output from its own slice of Q, K and V.
std::vector<double> attentionReference(const std::vector<float>& Q, const std::vector<float>& K,
                                       const std::vector<float>& V, int T, int D, int H) {
    const int dh = D / H;
    std::vector<double> out(static_cast<std::size_t>(T) * D);
    for (int h = 0; h < H; ++h)
        for (int i = 0; i < T; ++i) {
            std::vector<double> s(static_cast<std::size_t>(T));
            double m = -1e300;
            for (int j = 0; j < T; ++j) {
                double d = 0;
                for (int c = 0; c < dh; ++c)
                    d += static_cast<double>(Q[static_cast<std::size_t>(i) * D + h * dh + c]) * K[static_cast<std::size_t>(j) * D + h * dh + c];
                s[static_cast<std::size_t>(j)] = d / std::sqrt(static_cast<double>(dh));
                m = std::max(m, s[static_cast<std::size_t>(j)]);
            }
            double sum = 0;
            // Subtracting the maximum makes the largest exponential exactly 1, so nothing
            // overflows and sum is at least 1. The common factor cancels in the division, leaving
            // the weights unchanged. The scores are overwritten by their exponentials here.
            for (double& v : s)
                sum += (v = std::exp(v - m));
            for (int c = 0; c < dh; ++c) {
                double r = 0;
                for (int j = 0; j < T; ++j)
                    r += s[static_cast<std::size_t>(j)] / sum * V[static_cast<std::size_t>(j) * D + h * dh + c];
                out[static_cast<std::size_t>(i) * D + h * dh + c] = r;
            }
        }
    return out;
}

TEST(NetworkMath, AttentionMatchesReference) {
    struct Case {
        int T, D, H;
    };
    // 300 frames run as query blocks of 256 and 44.
    for (const Case c : {Case{5, 8, 2}, Case{37, 96, 12}, Case{300, 64, 4}}) {
        Rng rng{static_cast<std::uint64_t>(19 + c.T)};
        const auto n = static_cast<std::size_t>(c.T) * c.D;
        const std::vector<float> Q = rng.values(n, 2.0f), K = rng.values(n, 2.0f), V = rng.values(n);
        // Any element the kernel leaves unwritten stays NaN and fails the comparison.
        std::vector<float> out(n, std::numeric_limits<float>::quiet_NaN());
        attention(Q.data(), K.data(), V.data(), out.data(), c.T, c.D, c.H);
        const std::vector<double> want = attentionReference(Q, K, V, c.T, c.D, c.H);
        // Softmax weights sum to one, so the error is bounded by the largest |V|.
        expectNear(out, want, std::vector<double>(n, 1.0), "attention");
        // Heads shared out over threads (more threads than heads too) give the very same values.
        for (const int threads : {3, 16}) {
            // NaN is unequal even to itself, so a head that no thread handled cannot pass the
            // exact comparison with out.
            std::vector<float> shared(n, std::numeric_limits<float>::quiet_NaN());
            attention(Q.data(), K.data(), V.data(), shared.data(), c.T, c.D, c.H, threads);
            EXPECT_EQ(shared, out) << c.T << " frames on " << threads << " threads";
        }
    }
}

// Output frames shared out over threads, in whole chunks of 2048, give the very same values.
TEST(NetworkMath, Conv1dOnSeveralThreadsMatchesOne) {
    Rng rng{21};
    const int T = 9000, C = 4;
    const std::vector<float> x = rng.values(static_cast<std::size_t>(T) * C);
    const Tensor W = tensor({6, C, 3}, rng), b = tensor({6}, rng);
    int outT = 0;
    const std::vector<float> one = conv1d(x.data(), T, C, W, &b, 2, 1, 1, outT);
    // (9000 + 2 - 3) / 2 + 1 = 4500 frames, which is two chunks of 2048 and one of 404. The 40
    // threads below therefore outnumber the chunks.
    ASSERT_EQ(outT, 4500);
    for (const int threads : {2, 3, 40}) {
        int sharedT = 0;
        EXPECT_EQ(conv1d(x.data(), T, C, W, &b, 2, 1, 1, sharedT, threads), one) << threads;
        EXPECT_EQ(sharedT, outT);
    }
}

// Ranges cover every item once, in order, and an exception from any range reaches the caller.
TEST(NetworkMath, RangesCoverEveryItemAndPassOnAFailure) {
    // Includes a thread count of zero, which must still do the work, and 50 threads for only 7
    // items.
    for (const int threads : {0, 1, 3, 7, 50}) {
        std::vector<int> seen(7, 0);
        // Ranges are half-open, from a up to but not including b. The increments need no lock as
        // long as ranges do not overlap, since they touch different elements; a skipped item would
        // leave 0 and a repeated one 2.
        forRanges(7, threads, [&](int a, int b) {
            for (int i = a; i < b; ++i)
                ++seen[static_cast<std::size_t>(i)];
        });
        EXPECT_EQ(seen, std::vector<int>(7, 1)) << threads;
    }
    // The range starting at 0 succeeds, so the exception has to come from a later one. This also
    // fails if the 6 items are run as a single range.
    EXPECT_THROW(forRanges(6, 3, [](int a, int) {
                     if (a > 0)
                         throw std::runtime_error("range failed");
                 }),
                 std::runtime_error);
}

// Softmax over a single score gives a weight of exactly 1 whatever Q and K hold, so the output
// must equal V without any tolerance.
TEST(NetworkMath, AttentionOfOneFrameIsItsValues) {
    Rng rng{20};
    const std::vector<float> Q = rng.values(768, 5.0f), K = rng.values(768, 5.0f), V = rng.values(768);
    std::vector<float> out(768, 0.0f);
    attention(Q.data(), K.data(), V.data(), out.data(), 1, 768, 12);
    EXPECT_EQ(out, V);
    attention(Q.data(), K.data(), V.data(), nullptr, 0, 768, 12); // no frames: nothing touched
}

} // namespace
} // namespace quillmora::studio
