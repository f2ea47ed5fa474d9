/*
 * Network building blocks over row-major float matrices with one frame or token per row, most of
 * the work being handed to matrix products. linear, layerNorm and gelu run on the calling thread,
 * the last two in place. conv1d and attention cut their work into ranges through forRanges, where
 * each range has its own scratch buffers and writes a part of the result that no other range
 * touches, so no locks are needed. Sizes come from the arguments and tensor shapes, and the
 * callers must see that the buffers match them.
 */
#include "studio/NetworkMath.h"

#include "studio/Blas.h"
#include "studio/StudioWorkers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillmora::studio {

namespace {

constexpr int kConvChunk = 2048;     // output frames gathered per convolution product
constexpr int kQueryBlock = 256;     // query rows per attention score block
constexpr std::size_t kGeluBlock = 1024;

} // namespace

// Y = alpha A B + beta Y, with A of M x K and Y of M x N. B is K x N, or N x K when `transB` is
// set, which is why its row length switches between N and K.
void matmul(const float* A, const float* B, float* Y, int M, int N, int K, bool transB, float alpha, float beta) {
    blas::sgemm(false, transB, M, N, K, alpha, A, K, B, transB ? K : N, beta, Y, N);
}

// Weights are stored as outputs x inputs, so the product takes them transposed: each output is the
// dot product of an input row with one weight row. `out` needs rows x O floats and must not
// overlap `x`.
void linear(const float* x, int rows, int in, const Tensor& W, const Tensor* bias, float* out) {
    const int O = W.shape.empty() ? 0 : W.shape[0];
    blas::sgemm(false, true, rows, O, in, 1.0f, x, in, W.data.data(), in, 0.0f, out, O);
    if (bias == nullptr || rows <= 0 || O <= 0)
        return;
    const float* b = bias->data.data();
    for (int r = 0; r < rows; ++r) {
        float* row = out + static_cast<std::size_t>(r) * O;
        for (int o = 0; o < O; ++o)
            row[o] += b[o];
    }
}

// Normalises each row by itself, then scales and shifts it per column. The variance divides by
// `dim`, not `dim` - 1: a row 1, 3 has mean 2 and variance 1 and becomes about -1, 1 before gamma
// and beta. Sums run in double so long rows do not lose precision, and a positive `eps` keeps a
// constant row from dividing by zero.
void layerNorm(float* x, int rows, int dim, const Tensor& gamma, const Tensor& beta, float eps) {
    if (rows <= 0 || dim <= 0)
        return;
    const float* g = gamma.data.data();
    const float* b = beta.data.data();
    for (int r = 0; r < rows; ++r) {
        float* row = x + static_cast<std::size_t>(r) * dim;
        double sum = 0.0;
        for (int i = 0; i < dim; ++i)
            sum += row[i];
        const double mean = sum / dim;
        double sq = 0.0;
        for (int i = 0; i < dim; ++i) {
            const double d = row[i] - mean;
            sq += d * d;
        }
        const double var = sq / dim;
        const auto inv = static_cast<float>(1.0 / std::sqrt(var + static_cast<double>(eps)));
        for (int i = 0; i < dim; ++i)
            row[i] = static_cast<float>(row[i] - mean) * inv * g[i] + b[i];
    }
}

// Computes x / 2 (1 + erf(x / sqrt 2)) with a polynomial for erf. Work goes in blocks so that the
// exponentials can be taken many at a time from two fixed stack buffers, without allocating.
void gelu(float* x, std::size_t n) noexcept {
    float negSquares[kGeluBlock];
    float exps[kGeluBlock];
    for (std::size_t start = 0; start < n; start += kGeluBlock) {
        const std::size_t m = std::min(kGeluBlock, n - start);
        float* v = x + start;
        for (std::size_t i = 0; i < m; ++i) {
            const float z = std::fabs(v[i]) * 0.70710677f;
            negSquares[i] = -(z * z);
        }
        blas::expf(exps, negSquares, static_cast<int>(m));
        for (std::size_t i = 0; i < m; ++i) {
            const float z = std::fabs(v[i]) * 0.70710677f;
            // The polynomial holds for z of 0 and above, so it is fed the absolute value and the
            // sign is put back below, erf being odd. For x = 1, erf is about 0.6827 and the result
            // 0.8413; for x = -1 it is (1 - 0.6827) x -0.5 = -0.1587.
            const float t = 1.0f / (1.0f + 0.3275911f * z);
            const float poly = ((((1.0614054f * t - 1.4531521f) * t + 1.4214138f) * t - 0.28449672f) * t +
                                0.2548296f);
            const float e = 1.0f - poly * t * exps[i];
            v[i] = ((v[i] < 0.0f ? -e : e) + 1.0f) * (0.5f * v[i]);
        }
    }
}

void forRanges(int count, int threads, const std::function<void(int begin, int end)>& f) {
    if (count <= 0)
        return;
    // No more ranges than items, so none is empty. Ten items on four threads give 0-2, 2-5, 5-7
    // and 7-10: each end is computed like the next begin, which leaves neither gap nor overlap.
    const int n = std::clamp(threads, 1, count);
    if (n == 1) {
        f(0, count);
        return;
    }
    parallelFor(n, n, [&](int i) {
        f(static_cast<int>(static_cast<long>(count) * i / n), static_cast<int>(static_cast<long>(count) * (i + 1) / n));
    });
}

// Turns the convolution into matrix products: the input samples under the kernel are gathered into
// one row per output frame and multiplied by the filters. `W` is output channels x input channels
// per group x kernel length, and the result is outT x output channels. Unusable sizes, or an input
// shorter than the kernel after padding, give an empty result with `outT` 0.
std::vector<float> conv1d(const float* x, int T, int rowStride, const Tensor& W, const Tensor* bias, int stride,
                          int pad, int groups, int& outT, int threads) {
    outT = 0;
    if (W.shape.size() < 3 || groups <= 0 || stride <= 0 || T < 0)
        return {};
    const int Cout = W.shape[0];
    const int CinG = W.shape[1];
    const int k = W.shape[2];
    const int CoutG = Cout / groups;
    const long padded = static_cast<long>(T) + 2L * pad;
    if (Cout <= 0 || CinG <= 0 || k <= 0 || padded < k)
        return {};
    // Counts the kernel positions that fit whole. For T = 10, pad 1, kernel 3 and stride 2 it is
    // (12 - 3) / 2 + 1 = 5.
    outT = static_cast<int>((padded - k) / stride + 1);
    std::vector<float> result(static_cast<std::size_t>(outT) * Cout, 0.0f);

    const int cols = CinG * k;
    const float* b = bias != nullptr ? bias->data.data() : nullptr;
    // Whole chunks go to each thread, so every output frame is made by the same products whatever the count.
    const int chunks = (outT + kConvChunk - 1) / kConvChunk;
    forRanges(chunks, threads, [&](int firstChunk, int endChunk) {
        const int from = firstChunk * kConvChunk;
        const int to = std::min(outT, endChunk * kConvChunk);
        const int chunkMax = std::min(to - from, kConvChunk);
        std::vector<float> gather(static_cast<std::size_t>(chunkMax) * cols);
        std::vector<float> product(static_cast<std::size_t>(chunkMax) * CoutG);
        for (int g = 0; g < groups; ++g) {
            // Each group has its own block of filters, `CoutG` rows of `cols` values, and reads
            // and writes its own run of channels.
            const float* weights = W.data.data() + static_cast<std::size_t>(g) * CoutG * cols;
            for (int t0 = from; t0 < to; t0 += kConvChunk) {
                const int rows = std::min(kConvChunk, to - t0);
                for (int r = 0; r < rows; ++r) {
                    float* dst = gather.data() + static_cast<std::size_t>(r) * cols;
                    // Input frame under the first tap. It is negative where the kernel starts in
                    // the left padding.
                    const long first = static_cast<long>(t0 + r) * stride - pad;
                    // Tap by tap, so each input frame's channels are read in a run.
                    for (int j = 0; j < k; ++j) {
                        const long frame = first + j;
                        // Padding has to be written as zeros, since the gather buffer still holds
                        // values from the previous chunk or group.
                        if (frame < 0 || frame >= T) {
                            for (int c = 0; c < CinG; ++c)
                                dst[static_cast<std::size_t>(c) * k + j] = 0.0f;
                            continue;
                        }
                        const float* src =
                            x + static_cast<std::size_t>(frame) * rowStride + static_cast<std::size_t>(g) * CinG;
                        for (int c = 0; c < CinG; ++c)
                            dst[static_cast<std::size_t>(c) * k + j] = src[c];
                    }
                }
                blas::sgemm(false, true, rows, CoutG, cols, 1.0f, gather.data(), cols, weights, cols, 0.0f,
                            product.data(), CoutG);
                for (int r = 0; r < rows; ++r) {
                    float* dst = result.data() + static_cast<std::size_t>(t0 + r) * Cout +
                                 static_cast<std::size_t>(g) * CoutG;
                    const float* src = product.data() + static_cast<std::size_t>(r) * CoutG;
                    if (b != nullptr) {
                        const float* bg = b + static_cast<std::size_t>(g) * CoutG;
                        for (int o = 0; o < CoutG; ++o)
                            dst[o] = src[o] + bg[o];
                    } else {
                        std::memcpy(dst, src, sizeof(float) * static_cast<std::size_t>(CoutG));
                    }
                }
            }
        }
    });
    return result;
}

// Scaled dot-product attention without a mask, so every row attends to all T rows. Q, K and V are
// T x D, and head h owns the D / H columns from h x (D / H). Sizes of 0 or below leave `out`
// untouched.
void attention(const float* Q, const float* K, const float* V, float* out, int T, int D, int H, int threads) {
    if (T <= 0 || H <= 0 || D <= 0)
        return;
    const int dh = D / H;
    const auto head = static_cast<std::size_t>(T) * dh;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    // Columns that no head owns (D not a multiple of H) are still overwritten, with zeros.
    if (dh * H < D)
        for (int t = 0; t < T; ++t)
            std::fill(out + static_cast<std::size_t>(t) * D + static_cast<std::size_t>(dh) * H,
                      out + static_cast<std::size_t>(t + 1) * D, 0.0f);
    // With fewer columns than heads no head owns any, and the fill above has already zeroed the
    // whole output.
    if (dh <= 0)
        return;

    forRanges(H, threads, [&](int firstHead, int endHead) {
        std::vector<float> q(head, 0.0f), k(head, 0.0f), v(head, 0.0f), r(head, 0.0f);
        // Scores are held for 256 query rows at a time rather than for all T: at T = 1500 that is
        // 384000 floats instead of 2250000.
        std::vector<float> scores(static_cast<std::size_t>(T) * kQueryBlock, 0.0f);
        for (int h = firstHead; h < endHead; ++h) {
            const std::size_t col = static_cast<std::size_t>(h) * dh;
            for (int t = 0; t < T; ++t) {
                const std::size_t src = static_cast<std::size_t>(t) * D + col;
                const std::size_t dst = static_cast<std::size_t>(t) * dh;
                std::memcpy(&q[dst], Q + src, sizeof(float) * static_cast<std::size_t>(dh));
                std::memcpy(&k[dst], K + src, sizeof(float) * static_cast<std::size_t>(dh));
                std::memcpy(&v[dst], V + src, sizeof(float) * static_cast<std::size_t>(dh));
            }
            for (int q0 = 0; q0 < T; q0 += kQueryBlock) {
                const int rows = std::min(kQueryBlock, T - q0);
                blas::sgemm(false, true, rows, T, dh, scale, &q[static_cast<std::size_t>(q0) * dh], dh, k.data(), dh,
                            0.0f, scores.data(), T);
                for (int i = 0; i < rows; ++i) {
                    float* s = scores.data() + static_cast<std::size_t>(i) * T;
                    // Taking off the row's maximum makes the largest exponent 0, so exp cannot
                    // overflow and the sum is at least 1. The weights do not change: scores 1000
                    // and 1001 become exp(-1) and 1, or about 0.27 and 0.73.
                    float m = s[0];
                    for (int j = 1; j < T; ++j)
                        m = std::max(m, s[j]);
                    double sum = 0.0;
                    for (int j = 0; j < T; ++j) {
                        s[j] = std::exp(s[j] - m);
                        sum += s[j];
                    }
                    const auto inv = static_cast<float>(1.0 / sum);
                    for (int j = 0; j < T; ++j)
                        s[j] *= inv;
                }
                // Each result row is the average of the value rows under its weights, stored at
                // the place of its query row.
                blas::sgemm(false, false, rows, dh, T, 1.0f, scores.data(), T, v.data(), dh, 0.0f,
                            &r[static_cast<std::size_t>(q0) * dh], dh);
            }
            for (int t = 0; t < T; ++t)
                std::memcpy(out + static_cast<std::size_t>(t) * D + col, &r[static_cast<std::size_t>(t) * dh],
                            sizeof(float) * static_cast<std::size_t>(dh));
        }
    });
}

} // namespace quillmora::studio
