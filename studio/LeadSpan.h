#pragma once

// The sung span of a captured take: from half a second before the first sung sample to one second after the
// last, found by a 10 ms energy gate. `LeadSpan` finds it while the take grows and `growSpan` copies what is
// known of it into a growing buffer; `spanOfLead` cuts it from a finished take in one pass. All three apply the
// same gate, so the span found live and the final one start at the same sample. A `LeadSpan` and its buffer
// belong to one thread (the processor's worker); `spanOfLead` is a pure function.
//
// The samples come from the audio input, so non-finite ones count as silence in the gate (they would
// otherwise poison the running sum for the rest of the take); they are copied into the span as they are.

#include <cstdint>
#include <vector>

namespace quillmora::studio {

// Capture rates the gate accepts (Hz). At an unusable rate (not finite, not above 0, or above the limit) the
// gate never opens: a take then counts as having no sung sample and is kept whole.
inline constexpr double kMaxSpanRate = 1000000.0;

inline bool usableSpanRate(double rate) noexcept {
    return rate > 0.0 && rate <= kMaxSpanRate; // false for NaN
}

struct LeadSpan {
    int window = 1;             // gate window in samples (10 ms, at least 1)
    double threshold = 1e-5;    // sum of squares over the window above which it counts as sung
    std::int64_t pre = 0;       // samples kept before the first sung sample
    std::int64_t post = 0;      // samples kept after the last sung sample
    std::int64_t scanned = 0;   // take samples examined so far
    double sum = 0.0;           // running sum of squares of the last `window` samples
    std::int64_t first = -1;    // first sample at which the gate opened, -1 while none
    std::int64_t last = -1;     // latest sample at which the gate was open, -1 while none
    bool usable = true;         // false when built for an unusable rate: the gate stays closed

    explicit LeadSpan(double rate);

    // Examines take samples scanned .. end - 1 (samples = the whole take so far, end = its current length).
    // Nothing happens when end <= scanned or samples is null.
    void scan(const float* samples, std::int64_t end);
};

// Appends to buffer the span samples known by now and not yet appended: element k of the buffer is take
// sample first - pre + k (0 before the take's start); it stops at the samples captured (end).
void growSpan(std::vector<float>& buffer, const float* samples, std::int64_t end, const LeadSpan& span);

// The span of a finished take of n samples, zero-padded where it reaches beyond the take; offset = the span's
// start in the take (may be negative). With no sung sample: the whole take and offset 0.
std::vector<float> spanOfLead(const float* samples, std::int64_t n, double rate, std::int64_t& offset);

} // namespace quillmora::studio
