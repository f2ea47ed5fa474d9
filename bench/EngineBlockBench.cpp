// The whole engine per second of audio at 48 kHz, with all 96 singers seated (24 a section) and singing the
// harmony that the engine arranges from a live lead sung into it: lead analysis, arrangement, configuration,
// every performer, the stage, room and reverberation, the air shelf, echo and mix. The counter "x_realtime" is
// how many seconds of audio one second of computing renders and "core_fraction" its inverse, the share of one
// core the engine takes; "worst_block_of_deadline" is the slowest host block of the timed loop as a share of
// its own length in time (the audio thread's deadline) and "p99_block_of_deadline" the 99th percentile (on a
// loaded machine the slowest block mostly tells how long the thread waited for a core). Host blocks of 128 samples, and variants of 512 samples, of 32 samples (the singers'
// work spread over the latency) and with the lead staged and the echo on. A benchmark whose choir falls silent,
// before or after the timed loop, fails with an error rather than report the lead passing through.

#include "SoundingSingers.h"
#include "engine/ChoirEngine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace quillmora;

constexpr double kRate = 48000.0;
constexpr int kSecondSamples = 48000;

EngineParams fullChoir(bool stagedLead) {
    EngineParams p;
    p.mode = 1;        // ARRANGE: the harmony is arranged from the lead as it is sung
    p.source = 0;      // LIVE INPUT
    p.voicesource = 1; // the singers sing, not the lead's own voice re-pitched
    for (SectionParams& s : p.sections)
        s.people = 24;
    if (stagedLead) {
        p.leadx = 1.0f;
        p.echo = 0.4f;
    }
    return p;
}

// A second of sung lead: 220 Hz with two partials and a 5 Hz vibrato that closes on itself, so the second
// can be played round and round.
std::vector<float> sungLead() {
    std::vector<float> lead(kSecondSamples);
    double phase = 0.0;
    for (int i = 0; i < kSecondSamples; ++i) {
        const double t = static_cast<double>(i) / kRate;
        phase += 2.0 * 3.14159265358979 * 220.0 * (1.0 + 0.01 * std::sin(2.0 * 3.14159265358979 * 5.0 * t)) / kRate;
        lead[static_cast<std::size_t>(i)] =
            static_cast<float>(0.2 * std::sin(phase) + 0.1 * std::sin(2.0 * phase) + 0.05 * std::sin(3.0 * phase));
    }
    return lead;
}

void runEngine(benchmark::State& state, int host, bool stagedLead) {
    auto e = std::make_unique<ChoirEngine>();
    e->prepare(kRate, host);
    const EngineParams params = fullChoir(stagedLead);
    const std::vector<float> lead = sungLead();
    std::vector<std::vector<float>> out(ChoirEngine::kChannels, std::vector<float>(static_cast<std::size_t>(host)));
    std::vector<float*> ptrs;
    for (auto& c : out)
        ptrs.push_back(c.data());
    TransportInfo t;
    const auto second = [&] {
        for (int pos = 0; pos + host <= kSecondSamples; pos += host)
            e->process(lead.data() + pos, nullptr, ptrs.data(), host, params, nullptr, 0, t);
    };
    // Settle: the lead heard, the harmony arranged, the choir seated, placed and sounding.
    second();
    if (!bench::claimSounding(state, bench::soundingSingers(*e, second), ChoirEngine::kSingers))
        return;
    using Clock = std::chrono::steady_clock;
    std::vector<double> blocks; // seconds per host block, the last second's worth kept per iteration
    const auto perSecond = static_cast<std::size_t>(kSecondSamples / host);
    blocks.reserve(perSecond * 64);
    for (auto _ : state) {
        for (int pos = 0; pos + host <= kSecondSamples; pos += host) {
            const Clock::time_point t0 = Clock::now();
            e->process(lead.data() + pos, nullptr, ptrs.data(), host, params, nullptr, 0, t);
            if (blocks.size() < blocks.capacity())
                blocks.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
        benchmark::DoNotOptimize(out[0].data());
    }
    if (!blocks.empty()) {
        const double deadline = static_cast<double>(host) / kRate;
        std::sort(blocks.begin(), blocks.end());
        state.counters["worst_block_of_deadline"] = blocks.back() / deadline;
        state.counters["p99_block_of_deadline"] = blocks[blocks.size() * 99 / 100] / deadline;
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["core_fraction"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    bench::claimSounding(state, bench::soundingSingers(*e, second), ChoirEngine::kSingers);
}

void BM_EngineSecond96Singers(benchmark::State& state) { runEngine(state, 128, false); }
BENCHMARK(BM_EngineSecond96Singers)->Unit(benchmark::kMillisecond);

void BM_EngineSecond96SingersHost512(benchmark::State& state) { runEngine(state, 512, false); }
BENCHMARK(BM_EngineSecond96SingersHost512)->Unit(benchmark::kMillisecond);

void BM_EngineSecond96SingersStagedLeadAndEcho(benchmark::State& state) { runEngine(state, 128, true); }
BENCHMARK(BM_EngineSecond96SingersStagedLeadAndEcho)->Unit(benchmark::kMillisecond);

void BM_EngineSecond96SingersHost32(benchmark::State& state) { runEngine(state, 32, false); }
BENCHMARK(BM_EngineSecond96SingersHost32)->Unit(benchmark::kMillisecond);

} // namespace
