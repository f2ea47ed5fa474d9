// Phrase pre-rendering of a 60 s typed-lyrics performance with 48 singers (12 a section) on one thread, as one
// of the studio render's workers runs it: a private engine sings the performance offline in blocks of 256
// samples with capture only, and every singer's track, curves, captured pieces and phonemes are recorded. The
// counter "x_realtime" is how many seconds of performance one second of computing pre-renders. It fails with
// an error unless all 48 singers' tracks sound.

#include "SoundingSingers.h"
#include "engine/PhrasePrerender.h"

#include "harmony/CapturedPerformance.h"
#include "voices/SingerSourceBank.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace quillmora;

constexpr double kRate = 48000.0;
constexpr double kSeconds = 60.0;

std::unique_ptr<CapturedPerformance> minuteOfLyrics() {
    PerformanceBuildOptions options;
    options.chordText = "C Am F G C F G C";
    options.secondsPerChord = 2.0;
    std::string words;
    for (int i = 0; i < 14; ++i)
        words += "we will rise again and sing the morning light\n";
    return buildPerformanceFromLyrics(words, kRate, options);
}

void BM_PrerenderMinute48Singers(benchmark::State& state) {
    const auto bank = std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(12, 0x71e0b5c3));
    const auto performance = minuteOfLyrics();
    OfflineJob job;
    job.params.source = 1; // CAPTURED
    job.params.mode = 1;   // ARRANGE
    job.params.people = 48;
    job.duration = kSeconds;
    job.blockLength = 256;
    job.transportPlaying = 1;
    int sounding = 0;
    for (auto _ : state) {
        PrerenderResult result =
            prerenderPhrases(job, kRate, bank, std::make_unique<CapturedPerformance>(*performance), true, nullptr);
        benchmark::DoNotOptimize(result.cache.get());
        state.PauseTiming();
        sounding = result.cache ? bench::soundingTracks(*result.cache) : 0;
        state.ResumeTiming();
    }
    bench::claimSounding(state, sounding, 48);
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PrerenderMinute48Singers)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
