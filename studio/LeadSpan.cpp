/*
 * Finds the sung part of a take with a sliding sum of squares that is updated by one sample
 * entering and one leaving. The live path keeps that sum, the scan position and the first and last
 * open samples in LeadSpan, so scan has to run before growSpan can copy what it found. The
 * one-pass path repeats the gate over the finished take, then lets the window run out past its end
 * and pads with zeros.
 */
#include "studio/LeadSpan.h"

#include <algorithm>
#include <cmath>

namespace quillmora::studio {

namespace {

constexpr double kMeanSquare = 1e-5;

// Squares in double. Samples enter and leave the running sum through this same function, so a
// non-finite one adds 0 and later removes 0.
double energy(float v) noexcept {
    const double d = v;
    return std::isfinite(v) ? d * d : 0.0;
}

// Exact sum of squares of samples from .. to - 1.
double exactSum(const float* samples, std::int64_t from, std::int64_t to) noexcept {
    double s = 0.0;
    for (std::int64_t i = from; i < to; ++i)
        s += energy(samples[i]);
    return s;
}

// The gate at one sample: the running sum decides unless it lies within a factor of two of the threshold,
// where its rounding drift could decide wrongly and the exact sum (from .. to - 1) decides instead.
bool gateOpen(double running, double threshold, const float* samples, std::int64_t from, std::int64_t to) noexcept {
    if (running > 2.0 * threshold)
        return true;
    if (running < 0.5 * threshold)
        return false;
    return exactSum(samples, from, to) > threshold;
}

struct Gate {
    int window;
    double threshold;
    std::int64_t pre, post;
    bool usable;
};

// At 48 kHz the window is 480 samples, the threshold 480 x 1e-5 = 0.0048, with 24000 samples kept
// before and 48000 after. Very low rates round to a window of 0 or 1 and use 1.
Gate gateFor(double rate) noexcept {
    if (!usableSpanRate(rate))
        return {1, kMeanSquare, 0, 0, false};
    auto window = static_cast<int>(std::lround(0.01 * rate));
    if (window < 2)
        window = 1;
    return {window, window * kMeanSquare, std::llround(0.5 * rate), std::llround(rate), true};
}

} // namespace

LeadSpan::LeadSpan(double rate) {
    const Gate g = gateFor(rate);
    window = g.window;
    threshold = g.threshold;
    pre = g.pre;
    post = g.post;
    usable = g.usable;
}

// Resumes at the first unexamined sample with the stored sum. It also reads back up to one window,
// so samples must still point at the start of the take.
void LeadSpan::scan(const float* samples, std::int64_t end) {
    if (samples == nullptr || end <= scanned)
        return;
    if (!usable) {
        scanned = end;
        return;
    }
    double e = sum;
    for (std::int64_t i = scanned; i < end; ++i) {
        e += energy(samples[i]);
        if (i >= window)
            e -= energy(samples[i - window]);
        if (gateOpen(e, threshold, samples, std::max<std::int64_t>(i - window + 1, 0), i + 1)) {
            if (first < 0)
                first = i;
            last = i;
        }
    }
    sum = e;
    scanned = end;
}

// The buffer's size is the write position, so it must start empty and be filled only here for the
// same span. With first = 10000 and pre = 24000, copying starts at -14000 and 14000 zeros come
// first.
void growSpan(std::vector<float>& buffer, const float* samples, std::int64_t end, const LeadSpan& span) {
    if (span.first < 0 || samples == nullptr)
        return;
    const std::int64_t stop = std::min(span.last + 1 + span.post, end);
    for (std::int64_t i = span.first - span.pre + static_cast<std::int64_t>(buffer.size()); i < stop; ++i)
        buffer.push_back(i < 0 ? 0.0f : samples[i]);
}

std::vector<float> spanOfLead(const float* samples, std::int64_t n, double rate, std::int64_t& offset) {
    offset = 0;
    if (samples == nullptr || n <= 0)
        return {};
    const Gate g = gateFor(rate);
    std::int64_t first = -1, last = -1;
    if (g.usable) {
        double e = 0.0;
        auto mark = [&](std::int64_t i) {
            if (first < 0)
                first = i;
            last = i;
        };
        for (std::int64_t i = 0; i < n; ++i) {
            e += energy(samples[i]);
            if (i >= g.window)
                e -= energy(samples[i - g.window]);
            if (gateOpen(e, g.threshold, samples, std::max<std::int64_t>(i - g.window + 1, 0), i + 1))
                mark(i);
        }
        // Drain: the window slides past the take's end, so the last sung stretch closes as a live gate would
        // see it close once silence follows.
        for (std::int64_t i = n; i < n + g.window - 1; ++i) {
            // In a take shorter than the window, the early drain steps have no sample to remove
            // yet.
            if (i - g.window >= 0 && i - g.window < n)
                e -= energy(samples[i - g.window]);
            if (gateOpen(e, g.threshold, samples, std::max<std::int64_t>(i - g.window + 1, 0), n))
                mark(i);
        }
    }
    if (first < 0)
        return std::vector<float>(samples, samples + n);
    const std::int64_t start = first - g.pre;
    const std::int64_t stop = last + 1 + g.post;
    offset = start;
    // Starts as zeros, so only the overlap with the take is copied. For n = 96000, first = 1000
    // and last = 95000 at 48 kHz, the span runs from -23000 to 143001 and holds 166001 samples.
    std::vector<float> out(static_cast<std::size_t>(stop - start), 0.0f);
    for (std::int64_t i = std::max<std::int64_t>(start, 0); i < std::min(stop, n); ++i)
        out[static_cast<std::size_t>(i - start)] = samples[i];
    return out;
}

} // namespace quillmora::studio
