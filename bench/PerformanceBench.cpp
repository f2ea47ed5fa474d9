// Building a captured performance from a 180-second sung take: analysis, key, chords and the four scored
// rehearsal takes. The "x_realtime" counter is seconds of take per second of building.

#include "analysis/TimelineAnalysis.h"
#include "harmony/CapturedPerformance.h"
#include "tests/support/SungPhrase.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

using namespace quillmora;

namespace {

constexpr double kRate = 48000.0;
constexpr double kTakeSeconds = 180.0;

// Phrases of eight sung notes (0.45 s with 0.06 s between them) and a 0.9 s breath, wandering through G major,
// until the take lasts 180 s.
const std::vector<float>& take() {
    static const std::vector<float> audio = [] {
        using namespace quillmora::test;
        const int tune[] = {67, 69, 71, 72, 74, 72, 71, 69, 67, 66, 64, 66, 67, 71, 74, 79, 76, 74, 72, 71};
        const Phoneme vowels[] = {Phoneme::AA, Phoneme::IY, Phoneme::OW, Phoneme::EH, Phoneme::UW};
        std::vector<SungSegment> segments{silence(0.3)};
        double seconds = 0.3;
        for (int i = 0; seconds < kTakeSeconds - 1.0; ++i) {
            segments.push_back(sung(vowels[i % 5], tune[i % 20], 0.45));
            const double rest = i % 8 == 7 ? 0.9 : 0.06;
            segments.push_back(silence(rest));
            seconds += 0.45 + rest;
        }
        segments.push_back(silence(kTakeSeconds - seconds));
        return renderPhrase(segments, kRate);
    }();
    return audio;
}

int takeLength() { return static_cast<int>(take().size()); }

void reportRealtime(benchmark::State& state) {
    state.counters["x_realtime"] = benchmark::Counter(kTakeSeconds * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

// The whole take analysed in one go, then arranged.
void BM_BuildFromTake(benchmark::State& state) {
    for (auto _ : state) {
        auto p = buildPerformance(take().data(), takeLength(), kRate, PerformanceBuildOptions{});
        benchmark::DoNotOptimize(p);
    }
    reportRealtime(state);
}
BENCHMARK(BM_BuildFromTake)->Unit(benchmark::kMillisecond)->Iterations(3);

// What remains when LEARN VOCAL ends: the first pass was fed during the recording.
void BM_BuildAfterLiveFeed(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        TimelineAnalysis live(kRate);
        live.feed(take().data(), takeLength());
        state.ResumeTiming();
        auto p = buildPerformance(take().data(), takeLength(), kRate, PerformanceBuildOptions{}, live);
        benchmark::DoNotOptimize(p);
    }
    reportRealtime(state);
}
BENCHMARK(BM_BuildAfterLiveFeed)->Unit(benchmark::kMillisecond)->Iterations(3);

// A rebuild from the stored timeline (changed style or chords): key, chords and four takes only.
void BM_BuildFromTimeline(benchmark::State& state) {
    static const PhonemeTimeline timeline = analyzeToTimeline(take().data(), takeLength(), kRate);
    PerformanceBuildOptions options;
    options.style = static_cast<ArrangementStyle>(state.range(0));
    for (auto _ : state) {
        auto p = buildPerformanceFromTimeline(timeline, options, false);
        benchmark::DoNotOptimize(p);
    }
    state.SetLabel(styleProfile(options.style).name);
    reportRealtime(state);
}
BENCHMARK(BM_BuildFromTimeline)
    ->Arg(static_cast<int>(ArrangementStyle::Church))
    ->Arg(static_cast<int>(ArrangementStyle::Gospel))
    ->Arg(static_cast<int>(ArrangementStyle::Cinematic))
    ->Unit(benchmark::kMillisecond);

} // namespace
