#pragma once

// Power-of-two complex FFT on separate real and imaginary arrays.

#include <vector>

namespace quillmora {

// In-place, unscaled forward transform X[k] = sum over m of x[m] e^(-2 pi i k m / n).
// The twiddle and bit-reversal tables are built by the constructor; afterwards the object is immutable, so
// one instance may serve several threads at once, and `forward` allocates nothing (audio-thread safe).
// The inverse is the forward transform of the conjugated data, conjugated again and divided by n.
class FFT {
public:
    static constexpr int kMaxBits = 30;

    // n = 2^bits; bits outside 0..30 are clamped to that range. bits 0 gives n = 1 (empty twiddle tables).
    explicit FFT(int bits);

    int size() const noexcept { return n_; }

    // Entry j = cos(2 pi j / n) and sin(2 pi j / n), j < n / 2; computed in double, stored as float.
    const std::vector<float>& cosTable() const noexcept { return cosTable_; }
    const std::vector<float>& sinTable() const noexcept { return sinTable_; }
    // Entry i = i with its lowest `bits` bits reversed.
    const std::vector<int>& bitReverse() const noexcept { return bitReverse_; }

    // Transforms the n complex values (re[i], im[i]) in place.
    void forward(float* re, float* im) const noexcept;

private:
    int n_ = 1;
    std::vector<float> cosTable_;
    std::vector<float> sinTable_;
    std::vector<int> bitReverse_;
};

} // namespace quillmora
