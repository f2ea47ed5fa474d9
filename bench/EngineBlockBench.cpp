// The whole engine per second of audio at 48 kHz in host blocks of 128 samples, with all 96 singers seated
// and singing (24 a section), the lead sung into it: lead analysis, configuration, every performer, the
// stage, room and reverberation, the air shelf, echo and mix. The counter "x_realtime" is how many seconds
// of audio one second of computing renders. Variants stage the lead with the echo on, and feed host blocks
// of 32 samples, where the singers' work is spread over the latency.

#include "engine/ChoirEngine.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace quillmora;

constexpr double kRate = 48000.0;
constexpr int kSecondSamples = 48000;

EngineParams fullChoir(bool stagedLead) {
    EngineParams p;
    p.source = 1; // the singers sing the notes given below, not the lead's live phrases
    p.voicesource = 1;
    for (SectionParams& s : p.sections)
        s.people = 24;
    if (stagedLead) {
        p.leadx = 1.0f;
        p.echo = 0.4f;
    }
    return p;
}

void singEverySeat(ChoirEngine& e) {
    constexpr float kNotes[4] = {67.0f, 60.0f, 55.0f, 48.0f};
    for (int i = 0; i < ChoirEngine::kSingers; ++i) {
        SingerPerformer& p = e.performers[static_cast<std::size_t>(i)];
        PerformanceEvent note;
        note.type = PerformanceEvent::Type::Note;
        note.note = kNotes[i / ChoirEngine::kSeats];
        p.pushEvent(note);
        PerformanceEvent vowel;
        vowel.type = PerformanceEvent::Type::Phoneme;
        vowel.phoneme = Phoneme::AA;
        vowel.strength = 0.8f;
        p.pushEvent(vowel);
    }
}

void runEngine(benchmark::State& state, int host, bool stagedLead) {
    auto e = std::make_unique<ChoirEngine>();
    e->prepare(kRate, host);
    singEverySeat(*e);
    const EngineParams params = fullChoir(stagedLead);
    std::vector<float> lead(kSecondSamples);
    for (int i = 0; i < kSecondSamples; ++i)
        lead[static_cast<std::size_t>(i)] = 0.2f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 48000.0f);
    std::vector<std::vector<float>> out(ChoirEngine::kChannels, std::vector<float>(static_cast<std::size_t>(host)));
    std::vector<float*> ptrs;
    for (auto& c : out)
        ptrs.push_back(c.data());
    TransportInfo t;
    // Settle: the choir seated, placed and sounding.
    for (int pos = 0; pos < kSecondSamples / 4; pos += host)
        e->process(lead.data() + pos, nullptr, ptrs.data(), host, params, nullptr, 0, t);
    for (auto _ : state) {
        for (int pos = 0; pos + host <= kSecondSamples; pos += host)
            e->process(lead.data() + pos, nullptr, ptrs.data(), host, params, nullptr, 0, t);
        benchmark::DoNotOptimize(out[0].data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["audible"] = static_cast<double>(e->debugWork.audibleSingers);
}

void BM_EngineSecond96Singers(benchmark::State& state) { runEngine(state, 128, false); }
BENCHMARK(BM_EngineSecond96Singers)->Unit(benchmark::kMillisecond);

void BM_EngineSecond96SingersStagedLeadAndEcho(benchmark::State& state) { runEngine(state, 128, true); }
BENCHMARK(BM_EngineSecond96SingersStagedLeadAndEcho)->Unit(benchmark::kMillisecond);

void BM_EngineSecond96SingersHost32(benchmark::State& state) { runEngine(state, 32, false); }
BENCHMARK(BM_EngineSecond96SingersHost32)->Unit(benchmark::kMillisecond);

} // namespace
