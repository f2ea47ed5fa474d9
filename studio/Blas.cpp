#include "studio/Blas.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace quillmora::studio::blas {

namespace {

// Every product runs on its caller's thread: the library's own pool would only compete with the studio's
// workers. Set once, before the first product.
void oneThreadPerCall() noexcept {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

} // namespace

void sgemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B,
           int ldb, float beta, float* C, int ldc) noexcept {
    if (M <= 0 || N <= 0)
        return;
    if (K <= 0) {
        for (int i = 0; i < M; ++i) {
            float* row = C + static_cast<long>(i) * ldc;
            for (int j = 0; j < N; ++j)
                row[j] = beta == 0.0f ? 0.0f : beta * row[j];
        }
        return;
    }
    // The BLAS rejects leading dimensions below the stored row length, so an empty caller's stride of 0 is
    // raised to the least legal value; it is never used to step then.
    oneThreadPerCall();
    const int lda0 = std::max(lda, std::max(1, transA ? M : K));
    const int ldb0 = std::max(ldb, std::max(1, transB ? K : N));
    const int ldc0 = std::max(ldc, std::max(1, N));
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, M, N, K,
                alpha, A, lda0, B, ldb0, beta, C, ldc0);
}

void expf(float* y, const float* x, int n) noexcept {
    for (int i = 0; i < n; ++i)
        y[i] = std::exp(x[i]);
}

const char* kernelName() noexcept {
    return openblas_get_corename();
}

} // namespace quillmora::studio::blas
