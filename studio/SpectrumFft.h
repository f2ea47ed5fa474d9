#pragma once

// The complex transform of the studio's spectra (mel spectra, voice shaping), on the studio's worker threads
// only: the same call as `FFT::forward` (n = 2^bits complex values, real and imaginary parts in two arrays,
// transformed in place, no scaling), computed by FFTW. Plans are made once per size for the whole process
// under a lock, in FFTW's estimating mode so that every run transforms alike; after that, transforms on any
// number of threads at once share them without locking. Never for the audio thread: FFTW may allocate, and
// each thread keeps its own working buffer. Where FFTW cannot be had (no plan, no buffer) the project's own
// transform stands in.

#include "analysis/Fft.h"

namespace quillmora::studio {

class SpectrumFft {
public:
    // bits 1..20 (clamped).
    explicit SpectrumFft(int bits);

    int size() const noexcept { return n_; }
    void forward(float* re, float* im) const noexcept;

private:
    int n_ = 2;
    void* plan_ = nullptr; // the process-wide plan of this size
    FFT fallback_;
};

} // namespace quillmora::studio
