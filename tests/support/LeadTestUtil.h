#pragma once

// A synthetic sung lead, the engine-like feeding of a LeadSource (audio, then frames four hops late, then the
// marks), and the listener's measures of a re-sung voice: its pitch and its largest sample-to-sample jump.

#include "analysis/PitchTracker.h"
#include "analysis/VocalAnalyzer.h"
#include "voices/LeadSource.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace quillmora::test {

// Harmonics of hzAt(t) (0 = silence) shaped by three vowel-like resonances (an open "ah"), with 8 ms fades
// where the voice starts and stops.
template <class PitchCurve>
std::vector<float> sungVowel(double rate, double seconds, PitchCurve hzAt, float gain = 0.3f) {
    const auto n = static_cast<std::size_t>(std::llround(seconds * rate));
    std::vector<float> out(n);
    constexpr int kHarmonics = 48;
    constexpr double kFormant[3] = {700.0, 1200.0, 2600.0}, kWidth[3] = {110.0, 140.0, 220.0},
                     kLevel[3] = {1.0, 0.6, 0.25};
    double phase = 0.0, envelope = 0.0, hz = 0.0;
    const double fade = 1.0 / (0.008 * rate);
    for (std::size_t i = 0; i < n; ++i) {
        const double want = hzAt(static_cast<double>(i) / rate);
        if (want > 0.0)
            hz = want;
        envelope = std::clamp(envelope + (want > 0.0 ? fade : -fade), 0.0, 1.0);
        double v = 0.0;
        if (envelope > 0.0)
            for (int k = 1; k <= kHarmonics && k * hz < 0.45 * rate; ++k) {
                const double f = k * hz;
                double a = 0.08 / k;
                for (int r = 0; r < 3; ++r) {
                    const double d = (f - kFormant[r]) / kWidth[r];
                    a += kLevel[r] / (1.0 + d * d);
                }
                v += a * std::sin(2.0 * std::numbers::pi * k * phase + 0.3 * k);
            }
        out[i] = static_cast<float>(gain * envelope * v);
        phase += hz / rate;
        phase -= std::floor(phase);
    }
    return out;
}

struct LeadFrame {
    float f0 = 0.0f, clarity = 0.0f, level = 0.0f;
    bool breath = false;
};

// The frame an analyser would report for a lead of known pitch: f0 and a high clarity where voiced (including
// the 8 ms release of sungVowel), and the RMS over the four hops around the frame.
template <class PitchCurve>
LeadFrame knownFrame(const std::vector<float>& audio, double rate, int hop, PitchCurve hzAt, std::int64_t k) {
    const std::int64_t centre = k * hop;
    double sum = 0.0;
    int count = 0;
    for (std::int64_t j = centre - 2 * hop; j < centre + 2 * hop; ++j)
        if (j >= 0 && j < static_cast<std::int64_t>(audio.size())) {
            sum += static_cast<double>(audio[static_cast<std::size_t>(j)]) * audio[static_cast<std::size_t>(j)];
            ++count;
        }
    LeadFrame f;
    f.level = count > 0 ? static_cast<float>(std::sqrt(sum / count)) : 0.0f;
    const double t = static_cast<double>(centre) / rate;
    double hz = hzAt(t);
    if (!(hz > 0.0))
        hz = hzAt(t - 0.01);
    if (hz > 0.0 && f.level > 1e-3f) {
        f.f0 = static_cast<float>(hz);
        f.clarity = 0.95f;
    }
    return f;
}

// Feeds `audio` in blocks as the engine does: the block's audio, every frame whose hop ended four hops ago
// (frameOf(k) gives it), then the marks; afterBlock(start, count) follows each block.
template <class FrameOf, class AfterBlock>
void feedLead(LeadSource& lead, const std::vector<float>& audio, int block, FrameOf frameOf, AfterBlock afterBlock,
              std::int64_t extraSamples = 0) {
    const auto length = static_cast<std::int64_t>(audio.size()) + extraSamples;
    static constexpr float kSilence[256] = {};
    std::int64_t next = 0;
    for (std::int64_t start = 0; start < length; start += block) {
        const int count = static_cast<int>(std::min<std::int64_t>(block, length - start));
        const std::int64_t have = std::clamp<std::int64_t>(static_cast<std::int64_t>(audio.size()) - start, 0, count);
        if (have > 0)
            lead.pushAudio(audio.data() + start, static_cast<int>(have));
        for (std::int64_t pad = have; pad < count; pad += 256)
            lead.pushAudio(kSilence, static_cast<int>(std::min<std::int64_t>(256, count - pad)));
        while ((next + 5) * lead.hop() <= lead.total()) {
            const LeadFrame f = frameOf(next);
            lead.pushFrame(next, f.f0, f.clarity, f.level, f.breath);
            ++next;
        }
        lead.update();
        afterBlock(start, count);
    }
}

// The analyser's hop at a rate (about 4 ms).
inline int leadHop(double rate) { return static_cast<int>(std::lround(0.004 * rate)); }

// Feeds a lead of known pitch, with nothing else to do between blocks.
template <class PitchCurve>
void feedKnownLead(LeadSource& lead, const std::vector<float>& audio, PitchCurve hzAt, int block = 128) {
    const double rate = lead.sampleRate();
    const int hop = lead.hop();
    feedLead(
        lead, audio, block, [&](std::int64_t k) { return knownFrame(audio, rate, hop, hzAt, k); },
        [](std::int64_t, int) {});
}

// Forwards the analyser's frames to a lead source as the engine does.
class LeadFrameSink : public AnalyzerSink {
public:
    explicit LeadFrameSink(LeadSource& lead) : lead_(lead) {}
    void onFrame(std::int64_t index, const ArticFrame& frame) override {
        lead_.pushFrame(index, frame.f0, frame.clarity, frame.rms, frame.phoneme == Phoneme::BREATH);
    }
    void onPhoneme(const PhonemeEvent&) override {}
    void onNote(std::int64_t, int, bool, float) override {}
    void onPhrase(std::int64_t, bool) override {}

private:
    LeadSource& lead_;
};

// Median pitch (Hz) of the voiced 10 ms frames of the whole-buffer track between two times; 0 when none.
inline double medianPitch(const std::vector<float>& audio, double rate, double fromSeconds, double toSeconds,
                          float minClarity = 0.8f) {
    std::vector<float> hz, clarity;
    trackPitch(audio, rate, hz, clarity);
    std::vector<float> voiced;
    for (std::size_t i = 0; i < hz.size(); ++i) {
        const double t = 0.01 * static_cast<double>(i);
        if (t >= fromSeconds && t <= toSeconds && hz[i] > 0.0f && clarity[i] >= minClarity)
            voiced.push_back(hz[i]);
    }
    if (voiced.empty())
        return 0.0;
    std::nth_element(voiced.begin(), voiced.begin() + static_cast<std::ptrdiff_t>(voiced.size() / 2), voiced.end());
    return voiced[voiced.size() / 2];
}

// Largest sample-to-sample step between two sample indices, divided by the 99th percentile of the steps: a
// smooth voice stays near 1-2, a click stands far above it. 0 for silence.
inline double largestJumpRatio(const std::vector<float>& audio, std::size_t from, std::size_t to) {
    to = std::min(to, audio.size());
    std::vector<float> steps;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < to; ++i)
        steps.push_back(std::fabs(audio[i] - audio[i - 1]));
    if (steps.empty())
        return 0.0;
    const float largest = *std::max_element(steps.begin(), steps.end());
    const auto at = static_cast<std::ptrdiff_t>(0.99 * static_cast<double>(steps.size() - 1));
    std::nth_element(steps.begin(), steps.begin() + at, steps.end());
    const float typical = steps[static_cast<std::size_t>(at)];
    return typical > 0.0f ? largest / typical : 0.0;
}

inline bool allFinite(const std::vector<float>& audio) {
    return std::all_of(audio.begin(), audio.end(), [](float v) { return std::isfinite(v); });
}

inline double rms(const std::vector<float>& audio, std::size_t from, std::size_t to) {
    to = std::min(to, audio.size());
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(audio[i]) * audio[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

} // namespace quillmora::test
