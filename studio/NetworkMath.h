#pragma once

// The dense arithmetic of the studio's own networks (the content encoder and the AI singer's identity blend),
// on single-precision row-major matrices with the weights of a voice-weight file. Activations are
// frame-major: T frames of n channels are T rows of n floats. Fully connected weights are [out, in],
// convolution weights [out, in per group, kernel], biases [out]. Means, variances and softmax sums are
// accumulated in double; everything else is single precision.
//
// The functions keep no state and write only their outputs, so any number of threads may run them at once on
// different data. Only `gelu` is free of heap allocation; the others allocate their own scratch. Shapes are
// the caller's to check: the kernels read the weight data as the shapes they are told.

#include "studio/WeightFile.h"

#include <cstddef>
#include <functional>
#include <vector>

namespace quillmora::studio {

// Y (M x N) = alpha * A (M x K) * op(B) + beta * Y. op(B) is B stored K x N, or with transB the transpose of
// B stored N x K. With beta 0 the former contents of Y are ignored.
void matmul(const float* A, const float* B, float* Y, int M, int N, int K, bool transB, float alpha, float beta);

// out (rows x O, O = W.shape[0]) = x (rows x in) * W^T, plus bias[o] on column o when a bias is given.
void linear(const float* x, int rows, int in, const Tensor& W, const Tensor* bias, float* out);

// Each of `rows` rows of `dim` values normalised in place to zero mean and unit variance, then scaled by gamma
// and shifted by beta column by column.
void layerNorm(float* x, int rows, int dim, const Tensor& gamma, const Tensor& beta, float eps);

// The erf form of GELU in place over n values (erf by Abramowitz and Stegun 7.1.26).
void gelu(float* x, std::size_t n) noexcept;

// Runs f(begin, end) over `count` items split into up to `threads` contiguous ranges, through `parallelFor`
// (so with its threads, its urgency and its way with exceptions), and returns when all are done; one range on
// the calling thread when `threads` is below 2.
void forRanges(int count, int threads, const std::function<void(int begin, int end)>& f);

// One-dimensional convolution over T frames (input channel c of frame t at x[t * rowStride + c]) with `pad`
// zero frames on both sides, in `groups` groups. Returns outT x Cout frame-major values; outT is
// (T + 2 pad - k) / stride + 1, or 0 (with an empty result) when the padded input is shorter than the kernel.
// With `threads` the output frames are shared out over that many threads; the values do not depend on it.
std::vector<float> conv1d(const float* x, int T, int rowStride, const Tensor& W, const Tensor* bias, int stride,
                          int pad, int groups, int& outT, int threads = 1);

// Multi-head scaled dot-product attention without mask over T x D matrices, H heads of D / H columns each.
// out is overwritten whole; T = 0 does nothing. With `threads` the heads are shared out over that many threads.
void attention(const float* Q, const float* K, const float* V, float* out, int T, int D, int H, int threads = 1);

} // namespace quillmora::studio
