// Cost of the stage's audio-thread work: the late reverberation for one second of stereo audio at 48 kHz in
// engine blocks, and one full stage layout of the largest choir (96 singers) per formation. The "x_realtime"
// counter is seconds of audio per second of processing.

#include "params/EngineParams.h"
#include "spatial/LateReverb.h"
#include "spatial/RoomGeometry.h"
#include "spatial/StageModel.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using namespace quillmora;

constexpr double kRate = 48000.0;

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
    std::vector<float> v(n);
    std::uint32_t s = seed;
    for (float& x : v) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        x = 0.25f * (static_cast<float>(s) / 2147483648.0f - 1.0f);
    }
    return v;
}

// Arguments: engine block size, reverb time in seconds.
void BM_LateReverbSecond(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    RoomSettings room;
    room.reverbtime = static_cast<float>(state.range(1));
    LateReverb reverb;
    reverb.prepare(kRate);
    reverb.configure(room, RoomGeometry::fromSettings(room, 8.0f, 6.0f));

    const auto n = static_cast<std::size_t>(kRate);
    const std::vector<float> inL = noise(n, 1);
    const std::vector<float> inR = noise(n, 2);
    std::vector<float> aL(static_cast<std::size_t>(block)), aR(aL.size()), bL(aL.size()), bR(aL.size());
    for (auto _ : state) {
        for (std::size_t start = 0; start + static_cast<std::size_t>(block) <= n; start += static_cast<std::size_t>(block)) {
            reverb.process(inL.data() + start, inR.data() + start, aL.data(), aR.data(), bL.data(), bR.data(), block);
            benchmark::DoNotOptimize(aL.data());
            benchmark::DoNotOptimize(bR.data());
        }
        benchmark::ClobberMemory();
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LateReverbSecond)->Args({128, 2})->Args({256, 2})->Args({128, 8})->Unit(benchmark::kMillisecond);

// Argument: formation.
void BM_StageLayoutFullChoir(benchmark::State& state) {
    StageSettings settings;
    settings.formation = static_cast<Formation>(state.range(0));
    settings.stagesize = 0.7f; // exercise the stage-size scaling too
    const int counts[4] = {kMaxSingersPerSection, kMaxSingersPerSection, kMaxSingersPerSection,
                           kMaxSingersPerSection};
    StageModel stage;
    for (int i = 0; i < 96; i += 7)
        stage.offsets[i] = {0.3f, -0.2f};
    for (auto _ : state) {
        stage.layout(counts, settings);
        benchmark::DoNotOptimize(stage.positions);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StageLayoutFullChoir)->DenseRange(0, 8)->Unit(benchmark::kMicrosecond);

} // namespace
