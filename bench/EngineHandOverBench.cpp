// The audio thread's share of the engine's hand-overs and debug snapshot, per engine block of 128 samples at
// 48 kHz: adopting the three swaps, draining the offset commands and filling and publishing the snapshot
// with every singer sounding. The counter "x_realtime" is how many times faster than real time that work
// runs. Also the editor's snapshot read, and a publication plus collection on a control thread, and whole
// engine blocks playing a studio cache for all 96 singers, steadily and while a finished cache fades in over
// the streamed one (hand-over, the blocks of the fade and the collections that release the old cache). The
// cache benchmarks fail with an error unless every one of the 96 singers sounds from the cache.

#include "SoundingSingers.h"
#include "engine/ChoirEngine.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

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

// An export engine (singers only from the cache) playing studio caches of all 96 singers, one host block of
// 128 samples per process call.
struct CachedPlayback {
    std::unique_ptr<ChoirEngine> engine = std::make_unique<ChoirEngine>();
    EngineParams params;
    std::array<std::vector<float>, ChoirEngine::kChannels> channels;
    std::array<float*, ChoirEngine::kChannels> outputs{};
    std::int64_t host = 0;

    CachedPlayback() {
        engine->prepare(48000.0, 128);
        engine->cacheOnly = true;
        engine->setPerformance(std::make_unique<CapturedPerformance>());
        params.source = 1;
        params.voicesource = 1;
        params.quality = 1;
        for (SectionParams& s : params.sections)
            s.people = ChoirEngine::kSeats; // every one of the 96 seats plays its track
        for (std::size_t c = 0; c < channels.size(); ++c) {
            channels[c].assign(128, 0.0f);
            outputs[c] = channels[c].data();
        }
    }
    static std::shared_ptr<const PhraseCache> take(double phase) {
        auto cache = std::make_shared<PhraseCache>();
        cache->key = 0x5eed;
        cache->source = "studio";
        std::vector<float> t(480000); // 10 s, played round and round
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = 0.1f * static_cast<float>(std::sin(0.0288 * static_cast<double>(i) + phase));
        for (int s = 0; s < PhraseCache::kTracks; ++s)
            cache->setTrack(s, t);
        return cache;
    }
    void block() {
        if (host >= 480000 - 128)
            host = 0;
        TransportInfo t;
        t.positionValid = t.playing = true;
        t.samplePosition = host;
        engine->process(nullptr, nullptr, outputs.data(), 128, params, nullptr, 0, t);
        host += 128;
    }
    // Every singer must sound from the cache over a second of blocks, before and after the timed loop.
    bool allSound(benchmark::State& state) {
        const int sounding = bench::soundingSingers(*engine, [this] {
            for (int b = 0; b < 375; ++b)
                block();
        });
        return bench::claimSounding(state, sounding, ChoirEngine::kSingers);
    }
};

void BM_CachedBlock(benchmark::State& state) {
    CachedPlayback play;
    play.engine->setSharedPhraseCache(CachedPlayback::take(0.0), 0);
    if (!play.allSound(state))
        return;
    for (auto _ : state) {
        play.block();
        benchmark::ClobberMemory();
    }
    play.allSound(state);
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBlockSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CachedBlock);

// One iteration: a finished cache handed over in place of the one playing, the blocks of its 30 ms fade, and
// the collections that hand it over again and free the reference to the old one.
void BM_CachedBlocksWhileFading(benchmark::State& state) {
    CachedPlayback play;
    const std::shared_ptr<const PhraseCache> takes[2] = {CachedPlayback::take(0.0), CachedPlayback::take(2.0)};
    play.engine->setSharedPhraseCache(takes[0], 0);
    if (!play.allSound(state))
        return;
    const int fadeBlocks = static_cast<int>((play.engine->cacheFadeLength + 127) / 128);
    int playing = 0;
    for (auto _ : state) {
        play.engine->setSharedPhraseCache(takes[1 - playing], 0, takes[playing]);
        playing = 1 - playing;
        for (int b = 0; b < fadeBlocks; ++b)
            play.block();
        play.block(); // the fade ends
        play.engine->collectGarbage();
        play.block(); // adopts the cache again without its fade source
        play.engine->collectGarbage();
        benchmark::ClobberMemory();
    }
    play.allSound(state);
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * (fadeBlocks + 2) * kBlockSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CachedBlocksWhileFading);

} // namespace
