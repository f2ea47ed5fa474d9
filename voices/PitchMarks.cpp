/*
 * Places one mark per pitch period along a recorded sample, then derives a level correction for
 * each mark. The marks come from a smoothed copy of the audio: the strongest peak near the middle
 * becomes the anchor, and the search steps outward from it, first towards the start and then
 * towards the end, so the list is in time order. The gains are a separate pass over a SampleData
 * whose samples, marks, rms and loop bounds must already be filled in. Both passes answer unusable
 * input with an empty list.
 */
#include "voices/PitchMarks.h"

#include "analysis/Biquad.h"
#include "analysis/PitchTracker.h"
#include "voices/VocalUnit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quillmora {

namespace {

// Position of the largest s x y[i] in [lo, hi] (the first on a tie); lo itself when the range is empty.
int peakIn(const std::vector<float>& y, float s, int lo, int hi) {
    int best = lo;
    float bestValue = -1e9f;
    for (int i = lo; i <= hi; ++i) {
        const float v = s * y[static_cast<std::size_t>(i)];
        if (v > bestValue) {
            bestValue = v;
            best = i;
        }
    }
    return best;
}

// Ties the running period to the starting one, so a run of misplaced peaks cannot drift the search
// to half or double the pitch.
float clampPeriod(float t, float t0) { return std::clamp(t, 0.7f * t0, 1.4f * t0); }

// A fraction of a period in whole samples, wide enough that window arithmetic cannot overflow.
std::int64_t part(float fraction, float period) { return static_cast<std::int64_t>(fraction * period); }

int limited(std::int64_t v, int lo, int hi) { return static_cast<int>(std::clamp<std::int64_t>(v, lo, hi)); }

} // namespace

std::vector<float> computePitchMarks(const float* samples, int count, double sampleRate, float pitchHz) {
    std::vector<float> marks;
    if (samples == nullptr || count < 64 || !usableAnalysisRate(sampleRate))
        return marks;

    float pitch = pitchHz;
    // Zero, negative and NaN pitches all land here and are measured from a window in the middle of
    // the sample. A sample shorter than that window keeps pitch 0 and gets no marks.
    if (!(pitch > 0.0f)) {
        PitchTracker tracker;
        tracker.prepare(sampleRate, 60.0f, 1100.0f, 40.0f);
        const int window = tracker.window();
        pitch = window > 0 && count >= window ? tracker.estimate(samples + (count - window) / 2).hz : 0.0f;
    }
    if (!(pitch > 0.0f) || !std::isfinite(pitch))
        return marks;
    const auto t0 = static_cast<float>(sampleRate / pitch);
    if (!(t0 >= 2.0f) || !(t0 <= static_cast<float>(count)))
        return marks;

    // Zero-phase smoothing leaves about one partial, so the peaks sit on one phase of every period.
    const auto rate = static_cast<float>(sampleRate);
    Biquad lowPass;
    lowPass.c = BiquadCoefs::lowPass(rate, std::min(1.6f * pitch, 0.4f * rate), 0.707f);
    std::vector<float> y(samples, samples + count);
    lowPass.processInPlace(y.data(), count);
    // The backward pass cancels the delay of the forward one, and must not start from the state
    // that pass left behind.
    lowPass.reset();
    for (int i = count - 1; i >= 0; --i)
        y[static_cast<std::size_t>(i)] = lowPass.process(y[static_cast<std::size_t>(i)]);

    float highest = 0.0f, deepest = 0.0f;
    for (const float v : y) {
        highest = std::max(highest, v);
        deepest = std::max(deepest, -v);
    }
    // One polarity, that of the larger swing, serves every search, so marks cannot alternate
    // between crests and troughs.
    const float s = deepest > highest ? -1.0f : 1.0f;

    const int end = count - 1;
    const std::int64_t centre = count / 2;
    const int anchor = peakIn(y, s, limited(centre - part(1.0f, t0), 0, end), limited(centre + part(1.0f, t0), 0, end));

    std::vector<float> backward;
    if (anchor > part(0.6f, t0)) {
        int last = anchor;
        float t = t0;
        for (;;) {
            const std::int64_t lo = std::max<std::int64_t>(last - part(1.3f, t), 0);
            const std::int64_t hi = std::min<std::int64_t>(last - part(0.7f, t), end);
            // Close to the start the range can be empty: with last = 65 and t = 100, hi is -5, so
            // the mark goes to sample 0 and the walk ends.
            const int o = lo > hi ? static_cast<int>(lo) : peakIn(y, s, static_cast<int>(lo), static_cast<int>(hi));
            if (o >= last)
                break;
            // Follows gradual pitch changes: with t = 100, a peak 110 samples away moves the
            // period only to 102.
            t = clampPeriod(0.8f * t + 0.2f * static_cast<float>(last - o), t0);
            backward.push_back(static_cast<float>(o));
            if (o <= part(0.6f, t))
                break;
            last = o;
        }
    }
    marks.assign(backward.rbegin(), backward.rend());
    marks.push_back(static_cast<float>(anchor));

    if (anchor + part(0.6f, t0) < end) {
        int last = anchor;
        float t = t0;
        for (;;) {
            const std::int64_t lo = last + part(0.7f, t);
            const std::int64_t hi = std::min<std::int64_t>(last + part(1.3f, t), end);
            if (lo > hi)
                break; // the next period would start past the end
            const int o = peakIn(y, s, static_cast<int>(lo), static_cast<int>(hi));
            // With very short periods the range can begin at `last` itself; without this exit the
            // loop might never advance.
            if (o <= last)
                break;
            t = clampPeriod(0.8f * t + 0.2f * static_cast<float>(o - last), t0);
            marks.push_back(static_cast<float>(o));
            if (o + part(0.6f, t) >= end)
                break;
            last = o;
        }
    }

    // Sub-sample position from the parabola through the peak and its neighbours.
    for (float& mark : marks) {
        const int m = static_cast<int>(mark);
        if (m <= 0 || m >= count - 1)
            continue;
        // Multiplying by s turns troughs into crests. For p = 0.8, q = 1.0, r = 0.9, d is -0.3 and
        // the mark moves about 0.17 samples towards the higher neighbour.
        const float p = s * y[static_cast<std::size_t>(m - 1)];
        const float q = s * y[static_cast<std::size_t>(m)];
        const float r = s * y[static_cast<std::size_t>(m + 1)];
        const float d = p - 2.0f * q + r;
        if (std::fabs(d) > 1e-12f)
            mark += std::clamp(0.5f * (p - r) / d, -0.5f, 0.5f);
    }
    return marks;
}

void computeMarkGains(SampleData& data) {
    data.markGains.clear();
    const auto& marks = data.marks;
    const std::size_t m = marks.size();
    if (m < 8 || data.loopStart >= data.loopEnd)
        return;
    // Marks out of order come from a broken file; their windows could span the unit once per mark.
    for (std::size_t i = 1; i < m; ++i)
        if (!(marks[i] >= marks[i - 1]))
            return;

    const std::size_t n = data.samples.size();
    auto samplePosition = [n](float mark) {
        const double v = std::floor(static_cast<double>(mark));
        return static_cast<std::size_t>(v > 0.0 ? std::min(v, static_cast<double>(n)) : 0.0);
    };
    const float half = 0.5f * static_cast<float>(data.loopStart);
    std::vector<float> gains(m, 1.0f);
    for (std::size_t i = 0; i < m; ++i) {
        // Measures from two marks before to two after, about four periods, and fewer at either end
        // of the list.
        const std::size_t a = samplePosition(marks[i >= 2 ? i - 2 : 0]);
        const std::size_t b = samplePosition(marks[std::min(i + 2, m - 1)]);
        if (a >= b)
            continue;
        double sum = 0.0;
        for (std::size_t j = a; j < b; ++j)
            sum += static_cast<double>(data.samples[j]) * data.samples[j];
        const auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(b - a)));
        if (!(rms > 1e-6f))
            continue;
        // Corrects only part of the difference: a stretch at half the unit's rms gets 2^0.75,
        // about 1.68, rather than 2.
        const float g = std::clamp(std::pow(data.rms / rms, 0.75f), 0.5f, 2.0f);
        // The attack keeps its shape; from the loop start on the unit plays at its own level.
        const float w = std::clamp((marks[i] - half) / std::max(half, 1.0f), 0.0f, 1.0f);
        // Smoothstep blend: with loopStart = 1000, marks up to 500 keep gain 1, one at 750 gets
        // half the correction, and those from 1000 on get all of it.
        gains[i] = 1.0f + w * w * (3.0f - 2.0f * w) * (g - 1.0f);
    }
    data.markGains = std::move(gains);
}

} // namespace quillmora
