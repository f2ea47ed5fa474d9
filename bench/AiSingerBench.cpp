// The AI singer's chunk loop around its model: content blocks pulled toward the singer, the model's inputs
// (pitch bins, noise, sine excitation), the cross-fades, and the chunk cache's key and read. The stand-in
// model only scales its excitation, so the figures are the loop's own cost that every real model call adds
// to. "x_realtime" is seconds of part sung per second of work.

#include "studio/AiSinger.h"

#include "tests/support/AiSingerPackage.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>

namespace {

namespace fs = std::filesystem;
using quillmora::studio::AiSinger;

struct Bench {
    fs::path root;
    AiSinger singer;
    AiSinger::Part part;

    Bench(int chunkFrames, bool cache) {
        std::random_device rd;
        root = fs::temp_directory_path() / ("quillmora-ai-bench-" + std::to_string(rd()));
        quillmora::test::AiSingerFixture f;
        f.chunkFrames = chunkFrames;
        f.write(root / "ai");
        std::string err;
        if (!singer.load((root / "ai").string(), (root / "cache").string(), err))
            std::abort();
        if (cache) {
            singer.useChunkCache((root / "chunks").string(), AiSinger::kChunkCacheLimit);
            singer.setChunkCacheFreeSpaceFloorForTesting(0);
        }
        const int frames = 1000; // 10 s
        part.pitch.resize(frames);
        for (int t = 0; t < frames; ++t)
            part.pitch[static_cast<std::size_t>(t)] = static_cast<float>(220.0 * std::pow(2.0, std::sin(t * 0.01) / 6.0));
        part.content.resize(static_cast<std::size_t>(frames / 2) * 768);
        for (std::size_t i = 0; i < part.content.size(); ++i)
            part.content[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i)));
        part.speaker = 1;
    }
    ~Bench() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_AiSingPart(benchmark::State& state) {
    Bench b(static_cast<int>(state.range(0)), false);
    std::string err;
    for (auto _ : state) {
        const std::vector<float> audio = b.singer.sing(b.part, err);
        benchmark::DoNotOptimize(audio.data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(b.part.pitch.size()) / 100.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AiSingPart)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_AiSingPartFromCache(benchmark::State& state) {
    Bench b(static_cast<int>(state.range(0)), true);
    std::string err;
    b.singer.sing(b.part, err); // fills the cache
    for (auto _ : state) {
        const std::vector<float> audio = b.singer.sing(b.part, err);
        benchmark::DoNotOptimize(audio.data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(b.part.pitch.size()) / 100.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AiSingPartFromCache)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
