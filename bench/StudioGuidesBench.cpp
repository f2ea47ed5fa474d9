// The first stages of a studio render on a 60 s typed-lyrics performance with 48 singers (12 a section): the
// guides sung by the engine on one and on six guide threads, and the slot analysis of the 48 guides (resampling,
// mel spectrum, pitch, levels and lag) on one and on six workers. The "x_realtime" counter is seconds of
// performance handled per second of computing. Both fail with an error unless all 48 guides sound.

#include "SoundingSingers.h"
#include "studio/GuideRender.h"
#include "studio/Resample.h"
#include "studio/SlotAnalysis.h"
#include "studio/StudioRender.h"

#include "harmony/CapturedPerformance.h"
#include "voices/SingerSourceBank.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace quillmora;
using namespace quillmora::studio;

constexpr double kRate = 48000.0;
constexpr double kSeconds = 60.0;

struct Minute {
    std::shared_ptr<const SingerSourceBank> bank =
        std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(12, 0x71e0b5c3));
    std::unique_ptr<CapturedPerformance> performance;
    StudioJob job;

    Minute() {
        PerformanceBuildOptions options;
        options.chordText = "C Am F G C F G C";
        options.secondsPerChord = 2.0;
        std::string words;
        for (int i = 0; i < 14; ++i)
            words += "we will rise again and sing the morning light\n";
        performance = buildPerformanceFromLyrics(words, kRate, options);
        job.params.source = 1; // CAPTURED
        job.params.mode = 1;   // ARRANGE
        job.params.people = 48;
        job.lead.assign(static_cast<std::size_t>((kSeconds - kGuideTail) * kRate), 0.0f);
        job.leadRate = kRate;
    }

    GuideRender guides(int workers) const {
        return renderGuides(guideJob(job), workers, job, bank, performance.get(), nullptr, 0.35f);
    }
};

const Minute& minute() {
    static const Minute m;
    return m;
}

void BM_GuidesMinute48Singers(benchmark::State& state) {
    const Minute& m = minute();
    const int workers = static_cast<int>(state.range(0));
    int sounding = 0;
    for (auto _ : state) {
        const GuideRender g = m.guides(workers);
        benchmark::DoNotOptimize(g.result.cache.get());
        state.PauseTiming();
        sounding = g.result.cache ? bench::soundingTracks(*g.result.cache) : 0;
        state.ResumeTiming();
    }
    bench::claimSounding(state, sounding, 48);
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GuidesMinute48Singers)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SlotAnalysisMinute48Singers(benchmark::State& state) {
    const Minute& m = minute();
    static const GuideRender guides = m.guides(6);
    static const std::vector<float> lead =
        loudnessEnvelope(resample(m.job.lead, kRate, kAnalysisRate));
    const int workers = static_cast<int>(state.range(0));
    if (!bench::claimSounding(state, guides.result.cache ? bench::soundingTracks(*guides.result.cache) : 0, 48))
        return;
    for (auto _ : state) {
        std::vector<Part> parts = partsOf(*guides.result.cache, ChoirType::Mixed);
        analyseSlots(parts, *guides.result.cache, guides.requests, lead, workers, false, {});
        benchmark::DoNotOptimize(parts.data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["parts"] = static_cast<double>(partsOf(*guides.result.cache, ChoirType::Mixed).size());
}
BENCHMARK(BM_SlotAnalysisMinute48Singers)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
