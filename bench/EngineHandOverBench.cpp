// The audio thread's share of the engine's hand-overs and debug snapshot, per engine block of 128 samples at
// 48 kHz: adopting the three swaps, draining the offset commands and filling and publishing the snapshot
// with every singer sounding. The counter "x_realtime" is how many times faster than real time that work
// runs. Also the editor's snapshot read, and a publication plus collection on a control thread.

#include "engine/ChoirEngine.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace quillmora;

constexpr double kBlockSeconds = 128.0 / 48000.0;

std::unique_ptr<ChoirEngine> preparedEngine() {
    auto e = std::make_unique<ChoirEngine>();
    e->prepare(48000.0, 128);
    for (int i = 0; i < ChoirEngine::kSingers; ++i)
        e->active[static_cast<std::size_t>(i)] = e->wasActive[static_cast<std::size_t>(i)] = true;
    return e;
}

void BM_BlockHandOverAndSnapshot(benchmark::State& state) {
    auto e = preparedEngine();
    for (auto _ : state) {
        e->bankSwap.adopt();
        e->performanceSwap.adopt();
        e->cacheSwap.adopt();
        e->setSingerOffset(3, 0.5f, 0.25f); // one dragged singer per block
        e->applySingerCommands();
        e->fillDebug();
        benchmark::ClobberMemory();
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBlockSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlockHandOverAndSnapshot);

void BM_EditorReadsSnapshot(benchmark::State& state) {
    auto e = preparedEngine();
    e->fillDebug();
    auto d = std::make_unique<EngineDebug>();
    for (auto _ : state) {
        e->getDebug(*d);
        benchmark::DoNotOptimize(d->singers[95].x);
    }
}
BENCHMARK(BM_EditorReadsSnapshot);

void BM_PublishAdoptCollectBank(benchmark::State& state) {
    auto e = preparedEngine();
    const auto bank = std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(2, 1));
    for (auto _ : state) {
        e->setSharedBank(bank);
        e->bankSwap.adopt();
        e->collectGarbage();
    }
}
BENCHMARK(BM_PublishAdoptCollectBank);

void BM_PrepareEngine(benchmark::State& state) {
    auto e = std::make_unique<ChoirEngine>();
    for (auto _ : state)
        e->prepare(48000.0, 512);
}
BENCHMARK(BM_PrepareEngine)->Unit(benchmark::kMillisecond);

} // namespace
