// A studio render with the stand-in AI singer (a 20 s take, 8 singers), streamed into its cache round by round
// and without streaming, each run starting from an empty chunk cache. "x_realtime" is seconds of performance
// rendered per second of computing; "first_round_s" is how long after the render's start the first round was
// playable (streaming only). The stand-in singer costs almost nothing, so the figures show the render's own
// work: guides, analysis, shaping, and for streaming the rounds' reshaping and the final pass.

#include "studio/StudioRender.h"

#include "tests/support/StudioStreamingFixture.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace quillmora;
using namespace quillmora::studio;

struct Voices {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("studio_streaming_bench_" + std::to_string(getpid()));
    std::unique_ptr<StudioVoices> voices = test::makeStreamingVoices(root);
    ~Voices() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

Voices& voices() {
    static Voices v;
    return v;
}

void render(benchmark::State& state, bool stream) {
    Voices& v = voices();
    if (v.voices == nullptr) {
        state.SkipWithError("the stand-in voices could not be made");
        return;
    }
    if (stream)
        unsetenv("QUILLMORA_STUDIO_NO_STREAM");
    else
        setenv("QUILLMORA_STUDIO_NO_STREAM", "1", 1);
    StudioJob job = test::streamingJob(8);
    job.threads = static_cast<int>(state.range(0));
    using Clock = std::chrono::steady_clock;
    Clock::time_point start;
    double firstRound = -1.0, firstRounds = 0.0;
    job.onStreamStart = [](std::shared_ptr<PhraseCache>) {};
    job.onReady = [&](double, double) {
        if (firstRound < 0.0)
            firstRound = std::chrono::duration<double>(Clock::now() - start).count();
    };
    const double seconds = static_cast<double>(job.lead.size()) / test::kStreamRate;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::filesystem::path chunks = v.root / ("chunks_" + std::to_string(run++));
        v.voices->aiSinger.useChunkCache(chunks.string(), AiSinger::kChunkCacheLimit);
        std::unique_ptr<CapturedPerformance> performance = test::streamingPerformance();
        state.ResumeTiming();
        firstRound = -1.0;
        start = Clock::now();
        StudioResult r = renderStudio(*v.voices, job, std::move(performance), test::streamingBank(), nullptr);
        if (!r.message.empty())
            state.SkipWithError(r.message.c_str());
        benchmark::DoNotOptimize(r.cache.get());
        firstRounds += firstRound;
        state.PauseTiming();
        std::error_code ec;
        std::filesystem::remove_all(chunks, ec);
        state.ResumeTiming();
    }
    unsetenv("QUILLMORA_STUDIO_NO_STREAM");
    state.counters["x_realtime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (stream)
        state.counters["first_round_s"] = firstRounds / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_StudioRenderAiStreamed(benchmark::State& state) { render(state, true); }
BENCHMARK(BM_StudioRenderAiStreamed)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StudioRenderAiUnstreamed(benchmark::State& state) { render(state, false); }
BENCHMARK(BM_StudioRenderAiUnstreamed)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
