// The whole engine in MIDI mode at 48 kHz in host blocks of 512 samples: a held chord voiced onto the
// sections, every seated singer singing it, through the stage, room, reverberation, air shelf and mix.
// "core_fraction" is the share of one core that a second of audio takes (lower is better); "x_realtime" its
// inverse. Variants seat 96 singers (24 a section) and 24 (6 a section); a variant in which fewer singers
// sound, before or after the timed loop, fails with an error.

#include "SoundingSingers.h"
#include "engine/ChoirEngine.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using namespace quillmora;

constexpr double kRate = 48000.0;
constexpr int kSecondSamples = 48000;
constexpr int kHost = 512;

void runMidiChoir(benchmark::State& state, int perSection) {
    auto e = std::make_unique<ChoirEngine>();
    e->prepare(kRate, kHost);
    EngineParams p;
    p.mode = 2;
    p.source = 1; // no live lead whose level the singers would follow
    p.voicesource = 1;
    for (SectionParams& s : p.sections)
        s.people = perSection;

    std::vector<float> in(kSecondSamples, 0.0f);
    std::vector<std::vector<float>> out(ChoirEngine::kChannels, std::vector<float>(kHost));
    std::vector<float*> ptrs;
    for (auto& c : out)
        ptrs.push_back(c.data());
    const TransportInfo t;

    // Strike and hold a chord, let it settle and every singer enter, then give them all an open vowel.
    std::vector<MidiEvent> chord;
    for (int n : {43, 50, 55, 59, 62, 67, 71, 74})
        chord.push_back(MidiEvent{0, MidiEvent::NoteOn, static_cast<std::uint8_t>(n), 100});
    e->process(in.data(), nullptr, ptrs.data(), kHost, p, chord.data(), static_cast<int>(chord.size()), t);
    for (int pos = kHost; pos < kSecondSamples / 4; pos += kHost)
        e->process(in.data(), nullptr, ptrs.data(), kHost, p, nullptr, 0, t);
    for (SingerPerformer& singer : e->performers) {
        PerformanceEvent vowel;
        vowel.type = PerformanceEvent::Type::Phoneme;
        vowel.phoneme = Phoneme::AA;
        vowel.strength = 0.8f;
        vowel.time = e->blockStart;
        singer.pushEvent(vowel);
    }
    for (int pos = 0; pos < kSecondSamples / 2; pos += kHost)
        e->process(in.data(), nullptr, ptrs.data(), kHost, p, nullptr, 0, t);

    const auto second = [&] {
        for (int pos = 0; pos + kHost <= kSecondSamples; pos += kHost)
            e->process(in.data() + pos, nullptr, ptrs.data(), kHost, p, nullptr, 0, t);
    };
    const int claimed = 4 * perSection;
    if (!bench::claimSounding(state, bench::soundingSingers(*e, second), claimed))
        return;
    for (auto _ : state) {
        second();
        benchmark::DoNotOptimize(out[0].data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["core_fraction"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    bench::claimSounding(state, bench::soundingSingers(*e, second), claimed);
}

void BM_MidiChordSecond96Singers(benchmark::State& state) { runMidiChoir(state, 24); }
BENCHMARK(BM_MidiChordSecond96Singers)->Unit(benchmark::kMillisecond);

void BM_MidiChordSecond24Singers(benchmark::State& state) { runMidiChoir(state, 6); }
BENCHMARK(BM_MidiChordSecond24Singers)->Unit(benchmark::kMillisecond);

} // namespace
