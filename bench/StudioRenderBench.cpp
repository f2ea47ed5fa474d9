// A whole studio render with the STUDIO voice (no AI singer), from the captured performance to the finished
// cache: the demo take (the built-in lead sung and analysed, 24 singers), and a 60 s typed-lyrics performance
// with 48 singers, with the render's automatic worker count and with six workers. The voices are generated
// files (a full-size content encoder and small timbre profiles). The "x_realtime" counter is seconds of
// performance rendered per second of computing.

#include "studio/StudioRender.h"

#include "harmony/CapturedPerformance.h"
#include "tests/support/StudioTestVoices.h"
#include "voices/DemoVocal.h"
#include "voices/SingerSourceBank.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace quillmora;
using namespace quillmora::studio;

constexpr double kRate = 48000.0;

const StudioVoices& voices() {
    static const std::unique_ptr<StudioVoices> v = [] {
        std::string err;
        auto loaded = test::generatedStudioVoices({{"alto", "woman", 62.0f, "Studio A"},
                                                   {"soprano", "woman", 70.0f, "Tarnwell"},
                                                   {"bass", "man", 45.0f, "Studio B"},
                                                   {"tenor", "man", 55.0f, "Studio B"}},
                                                  err);
        return loaded != nullptr ? std::move(loaded) : std::make_unique<StudioVoices>();
    }();
    return *v;
}

struct Take {
    StudioJob job;
    std::unique_ptr<CapturedPerformance> performance;
    double seconds = 0.0;
};

const Take& demo() {
    static const Take t = [] {
        Take d;
        const DemoVocal vocal = renderDemoVocal(demoWeWillRiseAgain(), kRate);
        d.performance = buildPerformance(vocal.audio.data(), static_cast<int>(vocal.audio.size()), kRate, {});
        d.job.lead = vocal.audio;
        d.job.params.people = 24;
        d.seconds = static_cast<double>(vocal.audio.size()) / kRate;
        return d;
    }();
    return t;
}

const Take& minute() {
    static const Take t = [] {
        Take m;
        PerformanceBuildOptions options;
        options.chordText = "C Am F G C F G C";
        options.secondsPerChord = 2.0;
        std::string words;
        for (int i = 0; i < 14; ++i)
            words += "we will rise again and sing the morning light\n";
        m.performance = buildPerformanceFromLyrics(words, kRate, options);
        // The lead is the demo voice again and again, so the content and the lag search have a voice to read.
        const std::vector<float> voice = renderDemoVocal(demoWeWillRiseAgain(), kRate).audio;
        m.job.lead.resize(static_cast<std::size_t>(59.0 * kRate));
        for (std::size_t i = 0; i < m.job.lead.size(); ++i)
            m.job.lead[i] = voice[i % voice.size()];
        m.job.params.people = 48;
        m.seconds = 60.0;
        return m;
    }();
    return t;
}

void render(benchmark::State& state, const Take& take) {
    setenv("QUILLMORA_STUDIO_NO_AI", "1", 1);
    const auto bank = std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(12, 0x71e0b5c3));
    StudioJob job = take.job;
    job.params.source = 1; // CAPTURED
    job.params.mode = 1;   // ARRANGE
    job.leadRate = kRate;
    job.threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        StudioResult r = renderStudio(voices(), job, std::make_unique<CapturedPerformance>(*take.performance), bank,
                                      nullptr);
        if (!r.message.empty())
            state.SkipWithError(r.message.c_str());
        benchmark::DoNotOptimize(r.cache.get());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(take.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_StudioRenderDemo(benchmark::State& state) { render(state, demo()); }
BENCHMARK(BM_StudioRenderDemo)->Arg(0)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StudioRenderMinute48Singers(benchmark::State& state) { render(state, minute()); }
BENCHMARK(BM_StudioRenderMinute48Singers)->Arg(0)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
