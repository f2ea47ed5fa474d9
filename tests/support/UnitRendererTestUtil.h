#pragma once

// Listening aids for the unit renderer tests and benchmark: rendering a held frame, measuring the sung
// fundamental and the harmonic spectrum, and synthetic sampled singers built from generated pulse trains
// whose pitch marks are computed the way a bank loader computes them.

#include "analysis/Biquad.h"
#include "analysis/Fft.h"
#include "analysis/FormantTracker.h"
#include "analysis/PitchTracker.h"
#include "tests/support/TrackerSignals.h"
#include "voices/PitchMarks.h"
#include "voices/SingerSourceBank.h"
#include "voices/UnitRenderer.h"
#include "voices/VocalUnit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>
#include <vector>

namespace quillmora::test {

inline constexpr double kRenderRate = 48000.0;

inline const SingerSourceBank& developmentBank() {
    static const auto bank = SingerSourceBank::createDevelopmentBank(12, kDevelopmentBankSeed);
    return *bank;
}

// A prepared renderer bound to the identity and reseeded, as a performer sets one up.
inline std::unique_ptr<UnitRenderer> boundRenderer(const SourceIdentity* id, std::uint64_t seed = 7) {
    auto r = std::make_unique<UnitRenderer>();
    r->prepare(kRenderRate);
    r->setIdentity(id);
    r->reset(seed);
    return r;
}

inline VoiceFrame sungFrame(float f0, int tract, float amplitude = 0.8f, float effort = 0.6f) {
    VoiceFrame f;
    f.f0 = f0;
    f.amplitude = amplitude;
    f.effort = effort;
    f.breathiness = 0.2f;
    f.vowels[0] = f.vowels[1] = f.vowels[2] = static_cast<std::uint8_t>(tract);
    f.vowelWeights[0] = 1.0f;
    f.vowelWeights[1] = f.vowelWeights[2] = 0.0f;
    f.glideMs = 20.0f;
    return f;
}

// Appends `seconds` of the renderer holding one frame, in 64-sample calls.
inline void renderInto(std::vector<float>& out, UnitRenderer& r, const VoiceFrame& frame, double seconds,
                       double rate = kRenderRate) {
    const auto n = static_cast<std::size_t>(std::llround(seconds * rate));
    const std::size_t start = out.size();
    out.resize(start + n);
    for (std::size_t i = 0; i < n; i += UnitRenderer::kMaxBlock) {
        const int count = static_cast<int>(std::min<std::size_t>(UnitRenderer::kMaxBlock, n - i));
        r.render(out.data() + start + i, count, frame);
    }
}

inline std::vector<float> renderHeld(UnitRenderer& r, const VoiceFrame& frame, double seconds,
                                     double rate = kRenderRate) {
    std::vector<float> out;
    renderInto(out, r, frame, seconds, rate);
    return out;
}

inline double rms(const std::vector<float>& x, std::size_t from = 0, std::size_t to = 0) {
    if (to == 0 || to > x.size())
        to = x.size();
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

inline bool allFinite(const std::vector<float>& x) {
    return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
}

// Normalised square difference of x[i..i+w) with itself `lag` samples later (1 = identical periods).
inline double nsdfAt(const std::vector<float>& x, std::size_t i, std::size_t w, std::size_t lag) {
    double r = 0.0, m = 0.0;
    for (std::size_t j = 0; j < w; ++j) {
        const double a = x[i + j], b = x[i + j + lag];
        r += a * b;
        m += a * a + b * b;
    }
    return m > 0.0 ? 2.0 * r / m : 0.0;
}

struct PeriodMeasure {
    double hz = 0.0;      // median over the windows
    double clarity = 0.0; // median self-similarity at the found period
};

// The sung fundamental near `expectedHz` (searched within a major third either way), measured every 20 ms
// over 40 ms windows from `from` on and refined between lags by a parabola.
inline PeriodMeasure measurePeriod(const std::vector<float>& x, std::size_t from, double expectedHz,
                                   double rate = kRenderRate) {
    const auto w = static_cast<std::size_t>(0.04 * rate);
    const auto hop = static_cast<std::size_t>(0.02 * rate);
    const double period = rate / expectedHz;
    const auto lo = static_cast<std::size_t>(std::max(2.0, std::floor(period / 1.26)));
    const auto hi = static_cast<std::size_t>(std::ceil(period * 1.26));
    std::vector<double> hz, clarity;
    for (std::size_t i = from; i + w + hi + 1 <= x.size(); i += hop) {
        std::size_t best = lo;
        double bestValue = -2.0;
        for (std::size_t lag = lo; lag <= hi; ++lag) {
            const double v = nsdfAt(x, i, w, lag);
            if (v > bestValue) {
                bestValue = v;
                best = lag;
            }
        }
        const double a = nsdfAt(x, i, w, best - 1), c = nsdfAt(x, i, w, best + 1);
        const double d = a - 2.0 * bestValue + c;
        const double offset = d < 0.0 ? std::clamp(0.5 * (a - c) / d, -0.5, 0.5) : 0.0;
        hz.push_back(rate / (static_cast<double>(best) + offset));
        clarity.push_back(bestValue);
    }
    auto median = [](std::vector<double> v) {
        if (v.empty())
            return 0.0;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    return {median(hz), median(clarity)};
}

// Mean clarity of the 40 ms windows from `from` on.
inline double meanClarity(const std::vector<float>& x, std::size_t from = 0, double rate = kRenderRate) {
    PitchTracker tracker;
    tracker.prepare(rate, 60.0f, 1100.0f, 40.0f);
    const auto window = static_cast<std::size_t>(tracker.window());
    double sum = 0.0;
    int count = 0;
    for (std::size_t i = from; i + window <= x.size(); i += window) {
        sum += tracker.estimate(x.data() + i).clarity;
        ++count;
    }
    return count > 0 ? sum / count : 0.0;
}

// Power spectrum of 2^bits samples from `from` (Hann window), bin k at k x rate / 2^bits Hz.
inline std::vector<double> powerSpectrum(const std::vector<float>& x, std::size_t from, int bits) {
    const FFT fft(bits);
    const auto n = static_cast<std::size_t>(fft.size());
    std::vector<float> re(n, 0.0f), im(n, 0.0f);
    for (std::size_t i = 0; i < n && from + i < x.size(); ++i)
        re[i] = x[from + i] *
                static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / n));
    fft.forward(re.data(), im.data());
    std::vector<double> power(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k)
        power[k] = static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k];
    return power;
}

// Level (dB) of the strongest bin within a quarter of hz around hz, relative to the strongest bin of all.
inline double relativeLevelDb(const std::vector<float>& x, std::size_t from, double hz, double rate = kRenderRate) {
    constexpr int kBits = 14;
    const auto power = powerSpectrum(x, from, kBits);
    const double binHz = rate / static_cast<double>(1 << kBits);
    double all = 1e-30, near = 1e-30;
    for (std::size_t k = 1; k < power.size(); ++k) {
        all = std::max(all, power[k]);
        if (std::fabs(static_cast<double>(k) * binHz - hz) <= 0.25 * hz)
            near = std::max(near, power[k]);
    }
    return 10.0 * std::log10(near / all);
}

struct FormantMeasure {
    double f1 = 0.0, f2 = 0.0; // medians over the valid frames
    int frames = 0;
};

// F1 and F2 by linear prediction, as the lead analyser hears a voice: the signal is low-passed and taken
// down to 16 kHz, then analysed in 40 ms frames (hop 20 ms) from `from` on.
inline FormantMeasure measureFormants(const std::vector<float>& x, std::size_t from) {
    Biquad aa[3];
    for (auto& b : aa)
        b.c = BiquadCoefs::lowPass(static_cast<float>(kRenderRate), 6500.0f, 0.707f);
    std::vector<float> down;
    for (std::size_t i = from; i < x.size(); ++i) {
        float v = x[i];
        for (auto& b : aa)
            v = b.process(v);
        if ((i - from) % 3 == 0)
            down.push_back(v);
    }
    FormantTracker tracker;
    tracker.prepare(16000.0, 40.0f);
    const auto w = static_cast<std::size_t>(tracker.window());
    std::vector<double> f1, f2;
    for (std::size_t i = 0; i + w <= down.size(); i += w / 2) {
        const FormantEstimate e = tracker.estimate(down.data() + i);
        if (e.valid) {
            f1.push_back(e.f1);
            f2.push_back(e.f2);
        }
    }
    FormantMeasure m;
    m.frames = static_cast<int>(f1.size());
    if (!f1.empty()) {
        std::sort(f1.begin(), f1.end());
        std::sort(f2.begin(), f2.end());
        m.f1 = f1[f1.size() / 2];
        m.f2 = f2[f2.size() / 2];
    }
    return m;
}

// A sung vowel of constant pitch: harmonics shaped by resonances at f1 and f2, a short fade-in, marks
// found by computePitchMarks, then the loop, level and mark gains as a bank loader finishes a unit.
inline std::shared_ptr<SampleData> pulseTrainSample(double rate, double hz, double seconds, float f1, float f2) {
    std::vector<float> amplitudes;
    for (int h = 1; h * hz < 0.45 * rate; ++h) {
        const double f = h * hz;
        auto peak = [f](double centre, double width) {
            return 1.0 / (1.0 + ((f - centre) / width) * ((f - centre) / width));
        };
        amplitudes.push_back(static_cast<float>((peak(f1, 90.0) + 0.6 * peak(f2, 120.0) + 0.03) / std::sqrt(h)));
    }
    auto data = std::make_shared<SampleData>();
    data->samples = harmonicTone(rate, seconds, [hz](double) { return hz; }, amplitudes, 0.3f);
    const auto fade = static_cast<std::size_t>(0.03 * rate);
    for (std::size_t i = 0; i < fade && i < data->samples.size(); ++i)
        data->samples[i] *= static_cast<float>(i) / static_cast<float>(fade);
    data->sampleRate = rate;
    data->pitchHz = static_cast<float>(hz);
    data->marks = computePitchMarks(data->samples.data(), static_cast<int>(data->samples.size()), rate,
                                    static_cast<float>(hz));
    const std::size_t m = data->marks.size();
    if (m >= 8) {
        data->loopStart = static_cast<std::int32_t>(data->marks[m / 4]);
        data->loopEnd = static_cast<std::int32_t>(data->marks[17 * m / 20]);
    }
    double sum = 0.0;
    for (std::int32_t i = data->loopStart; i < data->loopEnd; ++i)
        sum += static_cast<double>(data->samples[static_cast<std::size_t>(i)]) *
               data->samples[static_cast<std::size_t>(i)];
    data->rms = static_cast<float>(std::max(1e-5, std::sqrt(sum / std::max(1, data->loopEnd - data->loopStart))));
    computeMarkGains(*data);
    return data;
}

inline VocalUnit voicedUnit(int tract, float hz, std::shared_ptr<const SampleData> data, int dynamic = 1) {
    VocalUnit u;
    u.kind = UnitKind::Voiced;
    u.phoneme = tractTargetPhoneme(tract);
    u.vowel = tract;
    u.pitchHz = hz;
    u.dynamic = dynamic;
    u.data = std::move(data);
    return u;
}

// The recipe of `base` singing from one generated unit per listed tract, all recorded at `hz`.
inline SourceIdentity sampledSinger(const SourceIdentity& base, const std::vector<int>& tracts, float hz,
                                    double seconds = 1.2) {
    SourceIdentity id = base;
    id.units = VocalUnitIndex{};
    id.sampled = true;
    for (const int t : tracts) {
        const ReferenceTract& ref = referenceTract(t);
        id.units.add(voicedUnit(t, hz, pulseTrainSample(kRenderRate, hz, seconds, ref.f1, ref.f2)));
    }
    return id;
}

} // namespace quillmora::test
