// Cost of one singer's voice: one second of a sung line (a new frame every 64 samples, with vibrato, vowel
// changes and consonant noises) from the parametric voice and from generated recorded units. The
// "x_realtime" counter is seconds of audio rendered per second of processing; the engine renders 96 singers
// at once, so 96 / x_realtime is the share of one core the choir's voices take.

#include "tests/support/UnitRendererTestUtil.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

using namespace quillmora;
using namespace quillmora::test;

namespace {

constexpr double kSeconds = 1.0;
constexpr int kVowels[] = {0, 7, 4, 8}; // AA, IY, EH, OW

// One second of singing, block by block: a note with 5.5 Hz vibrato, four vowels, an S and a T.
void singOneSecond(UnitRenderer& r, std::vector<float>& out) {
    const int blocks = static_cast<int>(kSeconds * kRenderRate) / UnitRenderer::kMaxBlock;
    for (int b = 0; b < blocks; ++b) {
        const double t = b * UnitRenderer::kMaxBlock / kRenderRate;
        VoiceFrame f =
            sungFrame(static_cast<float>(220.0 * std::exp2(0.3 / 12.0 * std::sin(2.0 * std::numbers::pi * 5.5 * t))),
                      kVowels[(b * 4) / blocks]);
        if (b == blocks / 3)
            r.triggerNoise(NoiseUnit::Hiss, 0.8f, 1.0f, 120.0f, static_cast<unsigned>(b));
        if (b == 2 * blocks / 3)
            r.triggerNoise(NoiseUnit::BurstTD, 0.8f, 1.0f, -1.0f, static_cast<unsigned>(b));
        r.render(out.data() + b * UnitRenderer::kMaxBlock, UnitRenderer::kMaxBlock, f);
    }
}

void runSinger(benchmark::State& state, const SourceIdentity& id) {
    UnitRenderer r;
    r.prepare(kRenderRate);
    r.setIdentity(&id);
    r.reset(1);
    std::vector<float> out(static_cast<std::size_t>(kSeconds * kRenderRate));
    for (auto _ : state) {
        singOneSecond(r, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ParametricSinger1s(benchmark::State& state) { runSinger(state, *developmentBank().identity(2, 0)); }
BENCHMARK(BM_ParametricSinger1s)->Unit(benchmark::kMicrosecond);

void BM_SampledSinger1s(benchmark::State& state) {
    static const SourceIdentity id = sampledSinger(*developmentBank().identity(2, 0), {0, 4, 7, 8}, 200.0f);
    runSinger(state, id);
}
BENCHMARK(BM_SampledSinger1s)->Unit(benchmark::kMicrosecond);

} // namespace
