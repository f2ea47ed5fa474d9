/*
 * Computes a radix-2 FFT in place. The constructor fills the twiddle and bit-reversal tables for
 * one size, and `forward` uses them first to reorder the input and then to merge ever longer
 * transforms, from pairs up to all n values.
 */
#include "analysis/Fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace quillmora {

FFT::FFT(int bits) {
    bits = std::clamp(bits, 0, kMaxBits);
    n_ = 1 << bits;
    const int half = n_ / 2;
    cosTable_.resize(static_cast<std::size_t>(half));
    sinTable_.resize(static_cast<std::size_t>(half));
    for (int j = 0; j < half; ++j) {
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n_);
        cosTable_[static_cast<std::size_t>(j)] = static_cast<float>(std::cos(angle));
        sinTable_[static_cast<std::size_t>(j)] = static_cast<float>(std::sin(angle));
    }
    bitReverse_.assign(static_cast<std::size_t>(n_), 0);
    for (int i = 1; i < n_; ++i) {
        const auto u = static_cast<std::size_t>(i);
        // Takes the reversal of i / 2, already stored, shifts it down and puts the lowest bit of i
        // on top. With 3 bits, i = 3 gives (4 >> 1) | 4 = 6. For bits = 0 the loop never runs, so
        // the shift count is never negative.
        bitReverse_[u] = (bitReverse_[u >> 1] >> 1) | ((i & 1) << (bits - 1));
    }
}

void FFT::forward(float* re, float* im) const noexcept {
    const int n = n_;
    const int* rev = bitReverse_.data();
    for (int i = 0; i < n; ++i) {
        const int r = rev[i];
        // Swaps each pair once; without this test the second visit would undo the first.
        if (i < r) {
            std::swap(re[i], re[r]);
            std::swap(im[i], im[r]);
        }
    }
    const float* cs = cosTable_.data();
    const float* sn = sinTable_.data();
    for (int a = 2; a <= n; a <<= 1) {
        const int half = a >> 1;
        // One table serves every stage: a transform of length a uses each stride-th entry. For n =
        // 8 and a = 4, j = 1 reads entry 2, a quarter turn.
        const int stride = n / a;
        for (int k = 0; k < n; k += a) {
            float* yr = re + k;
            float* yi = im + k;
            float* xr = yr + half;
            float* xi = yi + half;
            for (int j = 0; j < half; ++j) {
                const float c = cs[j * stride];
                const float d = sn[j * stride];
                // x times (cos - i sin)
                const float tr = xr[j] * c + xi[j] * d;
                const float ti = xi[j] * c - xr[j] * d;
                // The x half is written first because both results need the old y values.
                xr[j] = yr[j] - tr;
                xi[j] = yi[j] - ti;
                yr[j] = yr[j] + tr;
                yi[j] = yi[j] + ti;
            }
        }
    }
}

} // namespace quillmora
