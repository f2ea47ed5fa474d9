#pragma once

// The two numeric primitives under the studio's network arithmetic: a single-precision row-major matrix
// product and a vector exponential. The product runs on the calling thread only (the BLAS is held to one
// thread), because the studio already runs one network per worker thread; any number of threads may call
// these at once. Neither allocates.

namespace quillmora::studio::blas {

// C (M x N, row stride ldc) = alpha * op(A) * op(B) + beta * C, all matrices row-major. op(A) is M x K: A
// stored M x K (row stride lda) or, with transA, stored K x M. op(B) is K x N: B stored K x N (row stride ldb)
// or, with transB, stored N x K. Empty products are handled here (M or N below 1 leaves C alone; K below 1
// scales C by beta, a beta of 0 clearing it), so the BLAS only ever sees valid arguments.
void sgemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B,
           int ldb, float beta, float* C, int ldc) noexcept;

// y[i] = exp(x[i]) for i < n; y may be x.
void expf(float* y, const float* x, int n) noexcept;

// The name of the processor kernel the BLAS chose at start-up, for benchmark reports.
const char* kernelName() noexcept;

} // namespace quillmora::studio::blas
