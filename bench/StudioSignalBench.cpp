// Speed of the studio's signal tools on ten seconds of a sung vowel: resampling between the studio's rates,
// log-mel analysis with its envelope, and voice shaping (plain, with scrambled phases, and with the high-note
// guard). The "x_realtime" counter is seconds of audio processed per second of processing.

#include "studio/LeadSpan.h"
#include "studio/MelSpectrum.h"
#include "studio/Resample.h"
#include "studio/VoiceShaping.h"
#include "tests/support/TrackerSignals.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

using namespace quillmora;
using namespace quillmora::studio;

namespace {

// Each benchmark here builds its signals before the timed loop, so only the signal tools called
// inside the loop are measured. The inputs come from sungVowel and have the same nominal length,
// kSeconds, which setRealtime relies on when it turns the iteration count into a speed after the
// loop. Results go through DoNotOptimize so that the compiler can't drop the calls. Nothing
// mutable is shared between benchmarks, so they can run in any order or alone.
constexpr double kSeconds = 10.0;

// A vowel at 220 Hz (or the given pitch) with a gentle vibrato and formants near 700, 1200 and 2600 Hz.
std::vector<float> sungVowel(double rate, double hz = 220.0) {
    std::vector<float> amplitudes;
    // Harmonics stop below 0.45 of the rate, which leaves room under the Nyquist limit for the
    // vibrato. At 220 Hz, a 16000 Hz signal gets 32 harmonics (7040 Hz, below 7200) and a 48000 Hz
    // one gets 98.
    for (int k = 1; k * hz < 0.45 * rate && k <= 120; ++k) {
        const double f = k * hz;
        // A resonance curve that is 1 at its centre and about 0.71 one width away from it.
        auto peak = [f](double centre, double width) {
            return 1.0 / std::sqrt(1.0 + ((f - centre) / width) * ((f - centre) / width));
        };
        // The 0.02 floor keeps harmonics between formants from vanishing; the divisor darkens the
        // tone, halving the level at 300 Hz.
        amplitudes.push_back(static_cast<float>((peak(700, 90) + 0.7 * peak(1200, 110) + 0.3 * peak(2600, 160) + 0.02) /
                                                (1.0 + (f / 300.0) * (f / 300.0))));
    }
    // The pitch swings five times a second by 0.03 octave either way, about 215.5 to 224.6 Hz
    // around 220.
    return test::harmonicTone(
        rate, kSeconds, [hz](double t) { return hz * std::exp2(0.03 * std::sin(2.0 * std::numbers::pi * 5.0 * t)); },
        amplitudes, 0.5f);
}

void setRealtime(benchmark::State& state) {
    // Must run after the loop, when the iteration count is final. 100 iterations in 2 s of
    // measured time give 10 * 100 / 2 = 500.
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Resample(benchmark::State& state) {
    const double from = static_cast<double>(state.range(0)), to = static_cast<double>(state.range(1));
    // Made at the source rate, so every rate pair converts the same ten seconds.
    const auto audio = sungVowel(from);
    for (auto _ : state)
        benchmark::DoNotOptimize(resample(audio, from, to));
    setRealtime(state);
}
BENCHMARK(BM_Resample)
    ->Args({48000, 16000})
    ->Args({44100, 16000})
    ->Args({16000, 48000})
    ->Args({48000, 44100})
    ->Args({44100, 48000})
    ->Unit(benchmark::kMillisecond);

void BM_MelSpectrum(benchmark::State& state) {
    const auto audio = sungVowel(kMelRate);
    for (auto _ : state) {
        int frames = 0;
        benchmark::DoNotOptimize(melSpectrum(audio, frames));
    }
    setRealtime(state);
}
BENCHMARK(BM_MelSpectrum)->Unit(benchmark::kMillisecond);

void BM_MelAndEnvelope(benchmark::State& state) {
    const auto audio = sungVowel(kMelRate);
    int frames = 0;
    // Run once untimed, only to learn the frame count that sizes the pitch track.
    melSpectrum(audio, frames);
    const std::vector<float> f0(static_cast<std::size_t>(frames), 220.0f);
    for (auto _ : state) {
        int count = 0;
        const auto mel = melSpectrum(audio, count);
        benchmark::DoNotOptimize(spectralEnvelope(mel, f0, count));
    }
    setRealtime(state);
}
BENCHMARK(BM_MelAndEnvelope)->Unit(benchmark::kMillisecond);

// Shaping toward another vowel's envelope: the correction from the two spectra, then the re-synthesis.
// range(0): 0 plain, 1 with a phase seed, 2 with the high-note guard on a 587 Hz note.
void BM_Shaping(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const double hz = mode == 2 ? 587.33 : 220.0;
    const auto audio = sungVowel(kMelRate, hz);
    const auto other =
        test::harmonicTone(kMelRate, kSeconds, [hz](double) { return hz; }, test::sawtoothAmplitudes(30));
    int frames = 0;
    // Both signals share rate and length, so the frame count left by the second call serves both
    // spectra.
    const auto melA = melSpectrum(other, frames);
    const auto melB = melSpectrum(audio, frames);
    const std::vector<float> f0(static_cast<std::size_t>(frames), static_cast<float>(hz));
    VoiceShaping shaping;
    shaping.phaseSeed = mode == 1 ? 0x5eedull : 0;
    shaping.guard = mode == 2;
    // Holds a pointer, so f0 has to outlive the timed loop.
    shaping.f0 = &f0;
    for (auto _ : state) {
        const auto correction = envelopeCorrection(melA, melB, f0, frames);
        benchmark::DoNotOptimize(applyEnvelope(audio, kMelRate, correction, frames, shaping));
    }
    setRealtime(state);
}
BENCHMARK(BM_Shaping)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_ApplyEnvelopeOnly(benchmark::State& state) {
    const auto audio = sungVowel(kMelRate);
    const int frames = static_cast<int>(audio.size() / 512);
    // A flat correction of 128 values per 512-sample frame leaves the cost of deriving one out of
    // the timing.
    const std::vector<float> correction(static_cast<std::size_t>(frames) * 128, 0.3f);
    for (auto _ : state)
        benchmark::DoNotOptimize(applyEnvelope(audio, kMelRate, correction, frames));
    setRealtime(state);
}
BENCHMARK(BM_ApplyEnvelopeOnly)->Unit(benchmark::kMillisecond);

void BM_FormantShift(benchmark::State& state) {
    const auto audio = sungVowel(kMelRate);
    const int frames = static_cast<int>(audio.size() / 512);
    const std::vector<float> f0(static_cast<std::size_t>(frames), 220.0f);
    for (auto _ : state)
        benchmark::DoNotOptimize(formantShift(audio, f0, frames, 1.1f));
    setRealtime(state);
}
BENCHMARK(BM_FormantShift)->Unit(benchmark::kMillisecond);

void BM_SpanOfLead(benchmark::State& state) {
    // Not const, because the first quarter, 2.5 s, is silenced below; the speed still counts the
    // full ten seconds.
    auto audio = sungVowel(48000.0);
    for (std::size_t i = 0; i < audio.size() / 4; ++i)
        audio[i] = 0.0f; // a silent start
    for (auto _ : state) {
        std::int64_t offset = 0;
        benchmark::DoNotOptimize(spanOfLead(audio.data(), static_cast<std::int64_t>(audio.size()), 48000.0, offset));
    }
    setRealtime(state);
}
BENCHMARK(BM_SpanOfLead)->Unit(benchmark::kMillisecond);

} // namespace
