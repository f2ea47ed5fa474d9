// Speed of the signal trackers on a 60-second sung line. The "x_realtime" counter is seconds of audio
// analysed per second of processing. The per-hop pitch tracker is fed as the live analyser feeds it, from the
// 48 kHz input: the input high-pass and the anti-alias low-pass at 48 kHz and the decimation to 16 kHz are
// counted with its estimates, so it compares with trackers that work at 48 kHz.

#include "analysis/Biquad.h"
#include "analysis/ExpressionAnalyzer.h"
#include "analysis/Fft.h"
#include "analysis/FormantTracker.h"
#include "analysis/NoteTracker.h"
#include "analysis/PitchTracker.h"
#include "analysis/VibratoAnalyzer.h"
#include "tests/support/TrackerSignals.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

using namespace quillmora;

namespace {

constexpr double kSeconds = 60.0;
constexpr double kAnalysisRate = 16000.0;
constexpr int kHop = 64; // 4 ms at 16 kHz

// Phrases of 1.5 s notes with vibrato and 0.5 s rests, with a little breath noise throughout.
std::vector<float> sungLine(double rate) {
    auto pitch = [](double t) {
        const double inPhrase = std::fmod(t, 2.0);
        if (inPhrase >= 1.5)
            return 0.0;
        const int note = static_cast<int>(t / 2.0) % 5;
        const double base = 196.0 * std::exp2(note * 2.0 / 12.0);
        return base * std::exp2(40.0 / 1200.0 * std::sin(2.0 * std::numbers::pi * 5.5 * inPhrase));
    };
    auto audio = test::harmonicTone(rate, kSeconds, pitch, test::sawtoothAmplitudes(12));
    const auto noise = test::whiteNoise(audio.size(), 0.003f, 5);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] += noise[i];
    return audio;
}

const std::vector<float>& line48k() {
    static const std::vector<float> audio = sungLine(48000.0);
    return audio;
}

const std::vector<float>& line16k() {
    static const std::vector<float> audio = sungLine(kAnalysisRate);
    return audio;
}

// Calls visit(window start) for every 4 ms hop whose whole window lies in the audio.
template <class Visit>
void forEachHop(const std::vector<float>& audio, int window, Visit visit) {
    for (std::size_t at = 0; at + static_cast<std::size_t>(window) <= audio.size(); at += kHop)
        visit(audio.data() + at);
}

void reportRealtime(benchmark::State& state) {
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TrackPitch60s(benchmark::State& state) {
    const auto& audio = line48k();
    std::vector<float> hz, clarity;
    for (auto _ : state) {
        trackPitch(audio, 48000.0, hz, clarity);
        benchmark::DoNotOptimize(hz.data());
    }
    reportRealtime(state);
}
BENCHMARK(BM_TrackPitch60s)->Unit(benchmark::kMillisecond);

// The live analyser's path from 48 kHz to its 16 kHz pitch input, with the same filters: a 50 Hz high-pass,
// two low-pass sections at 0.4 of the decimated rate, and every third sample kept.
struct Decimator {
    Biquad highPass, antiAlias1, antiAlias2;
    int phase = 0;
    Decimator() {
        highPass.c = BiquadCoefs::highPass(48000.0f, 50.0f, 0.707f);
        antiAlias1.c = BiquadCoefs::lowPass(48000.0f, 0.4f * 16000.0f, 0.541f);
        antiAlias2.c = BiquadCoefs::lowPass(48000.0f, 0.4f * 16000.0f, 1.307f);
    }
    // Appends the 16 kHz samples of `count` input samples to `out`.
    void process(const float* x, int count, std::vector<float>& out) {
        for (int i = 0; i < count; ++i) {
            const float v = antiAlias2.process(antiAlias1.process(highPass.process(x[i])));
            if (++phase == 3) {
                phase = 0;
                out.push_back(v);
            }
        }
    }
};

// The live analyser's load: the 48 kHz input decimated to 16 kHz, and one 40 ms pitch estimate per 4 ms hop
// at 16 kHz, hop by hop as the input arrives.
void BM_PitchTrackerPerHop60s(benchmark::State& state) {
    const auto& audio = line48k();
    PitchTracker tracker;
    tracker.prepare(kAnalysisRate, 62.0f, 1100.0f, 40.0f);
    const auto window = static_cast<std::size_t>(tracker.window());
    std::vector<float> decimated;
    decimated.reserve(audio.size() / 3 + 1);
    constexpr int kInputHop = 3 * kHop;
    for (auto _ : state) {
        tracker.reset();
        Decimator decimator;
        decimated.clear();
        float sum = 0.0f;
        std::size_t next = 0; // start of the next window to estimate, in decimated samples
        for (std::size_t at = 0; at + kInputHop <= audio.size(); at += kInputHop) {
            decimator.process(audio.data() + at, kInputHop, decimated);
            for (; next + window <= decimated.size(); next += kHop)
                sum += tracker.estimate(decimated.data() + next).hz;
        }
        benchmark::DoNotOptimize(sum);
    }
    reportRealtime(state);
}
BENCHMARK(BM_PitchTrackerPerHop60s)->Unit(benchmark::kMillisecond);

// One 25 ms formant estimate and its vowel weights per hop (the analyser runs it on voiced hops only).
void BM_FormantTrackerPerHop60s(benchmark::State& state) {
    const auto& audio = line16k();
    FormantTracker tracker;
    tracker.prepare(kAnalysisRate, 25.0f);
    for (auto _ : state) {
        float sum = 0.0f;
        forEachHop(audio, tracker.window(), [&](const float* x) {
            const FormantEstimate e = tracker.estimate(x);
            std::uint8_t ids[3];
            float weights[3];
            computeVowelWeights(e.f1, e.f2, ids, weights);
            sum += e.f1 + weights[0];
        });
        benchmark::DoNotOptimize(sum);
    }
    reportRealtime(state);
}
BENCHMARK(BM_FormantTrackerPerHop60s)->Unit(benchmark::kMillisecond);

// Level, note and vibrato tracking per hop, fed from a precomputed pitch track.
void BM_ExpressionNoteVibratoPerHop60s(benchmark::State& state) {
    const auto& audio = line16k();
    PitchTracker pitch;
    pitch.prepare(kAnalysisRate, 62.0f, 1100.0f, 40.0f);
    std::vector<PitchEstimate> track;
    std::vector<float> levels;
    forEachHop(audio, pitch.window(), [&](const float* x) {
        track.push_back(pitch.estimate(x));
        double e = 0.0;
        for (int j = 0; j < kHop; ++j)
            e += static_cast<double>(x[j]) * x[j];
        levels.push_back(static_cast<float>(10.0 * std::log10(e / kHop + 1e-10)));
    });
    const float frameRate = static_cast<float>(kAnalysisRate / kHop);
    ExpressionAnalyzer expression;
    NoteTracker notes;
    VibratoAnalyzer vibrato;
    for (auto _ : state) {
        expression.prepare(frameRate);
        notes.prepare(frameRate);
        vibrato.prepare(frameRate);
        for (std::size_t k = 0; k < track.size(); ++k) {
            const bool voiced = levels[k] >= expression.gateDb() && track[k].hz > 0.0f && track[k].clarity > 0.62f;
            expression.update(levels[k]);
            const NoteDecision d = notes.process(static_cast<std::int32_t>(k), track[k].hz, voiced, track[k].clarity);
            vibrato.process(d.cents, voiced && notes.active);
        }
        benchmark::DoNotOptimize(vibrato.depth);
    }
    reportRealtime(state);
}
BENCHMARK(BM_ExpressionNoteVibratoPerHop60s)->Unit(benchmark::kMicrosecond);

void BM_FftForward(benchmark::State& state) {
    const FFT fft(static_cast<int>(state.range(0)));
    const auto n = static_cast<std::size_t>(fft.size());
    const auto source = test::whiteNoise(n, 1.0f, 9);
    std::vector<float> re(n), im(n);
    for (auto _ : state) {
        re = source;
        std::fill(im.begin(), im.end(), 0.0f);
        fft.forward(re.data(), im.data());
        benchmark::DoNotOptimize(re.data());
    }
}
BENCHMARK(BM_FftForward)->Arg(11)->Arg(13);

} // namespace
