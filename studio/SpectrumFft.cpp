#include "studio/SpectrumFft.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace quillmora::studio {

namespace {

constexpr int kMinBits = 1;
constexpr int kMaxBits = 20;

// One in-place plan on interleaved values per size, made on first use and kept for the life of the process.
// The planner is not thread-safe; executing a plan on new arrays is, when they are in place and aligned as the
// planned ones were (both come from fftwf_malloc).
fftwf_plan planOf(int bits) {
    static std::mutex lock;
    static std::array<fftwf_plan, kMaxBits + 1> plans{};
    const std::lock_guard<std::mutex> hold(lock);
    fftwf_plan& plan = plans[static_cast<std::size_t>(bits)];
    if (plan == nullptr) {
        const int n = 1 << bits;
        auto* buffer = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * static_cast<std::size_t>(n)));
        if (buffer != nullptr) {
            plan = fftwf_plan_dft_1d(n, buffer, buffer, FFTW_FORWARD, FFTW_ESTIMATE);
            fftwf_free(buffer);
        }
    }
    return plan;
}

// Each thread's interleaved working values, as large as the largest transform it has run.
struct Scratch {
    fftwf_complex* values = nullptr;
    int size = 0;
    ~Scratch() { fftwf_free(values); }
    fftwf_complex* of(int n) {
        if (n > size) {
            fftwf_free(values);
            values = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * static_cast<std::size_t>(n)));
            size = values != nullptr ? n : 0;
        }
        return values;
    }
};

} // namespace

SpectrumFft::SpectrumFft(int bits) : fallback_(std::clamp(bits, kMinBits, kMaxBits)) {
    bits = std::clamp(bits, kMinBits, kMaxBits);
    n_ = 1 << bits;
    plan_ = planOf(bits);
}

void SpectrumFft::forward(float* re, float* im) const noexcept {
    thread_local Scratch scratch;
    fftwf_complex* z = plan_ != nullptr ? scratch.of(n_) : nullptr;
    if (z == nullptr) {
        fallback_.forward(re, im);
        return;
    }
    for (int i = 0; i < n_; ++i) {
        z[i][0] = re[i];
        z[i][1] = im[i];
    }
    fftwf_execute_dft(static_cast<fftwf_plan>(plan_), z, z);
    for (int i = 0; i < n_; ++i) {
        re[i] = z[i][0];
        im[i] = z[i][1];
    }
}

} // namespace quillmora::studio
