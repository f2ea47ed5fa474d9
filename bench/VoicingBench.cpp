// Cost of voicing one lead note live: nextVoicing runs once per note on the audio thread.

#include "harmony/ChoirHarmonyEngine.h"

#include <benchmark/benchmark.h>

#include <array>

namespace {

using namespace quillmora;

struct Step {
    const char* chord;
    int melody;
};

// A phrase of plain and coloured chords under a moving lead.
constexpr std::array<Step, 8> kPhrase = {{
    {"C", 76}, {"Am7", 72}, {"Dm9", 74}, {"G7", 71}, {"Em", 67}, {"Fmaj7", 69}, {"G/B", 74}, {"C", 72},
}};

std::array<HarmonyContext, kPhrase.size()> phraseContexts(int variant) {
    std::array<HarmonyContext, kPhrase.size()> out{};
    Chord previous;
    for (std::size_t i = 0; i < kPhrase.size(); ++i) {
        HarmonyContext& ctx = out[i];
        Chord::parse(kPhrase[i].chord, ctx.chord);
        ctx.previousChord = previous;
        ctx.hasPrevious = i > 0;
        ctx.melody = kPhrase[i].melody;
        ctx.previousMelody = i > 0 ? kPhrase[i - 1].melody : -1;
        ctx.chordIndex = static_cast<int>(i);
        ctx.step = static_cast<int>(i);
        ctx.phraseEnd = i + 1 == kPhrase.size();
        ctx.variant = variant;
        ctx.seed = 0x5eed;
        previous = ctx.chord;
    }
    return out;
}

// Arguments: style, take variant (above 0 adds jitter and a perturbed style).
void BM_NextVoicing(benchmark::State& state) {
    const auto style = static_cast<ArrangementStyle>(state.range(0));
    const auto contexts = phraseContexts(static_cast<int>(state.range(1)));
    ChoirHarmonyEngine engine;
    Voicing previous = engine.nextVoicing(contexts[0], style);
    std::size_t i = 1;
    std::int64_t candidates = 0;
    for (auto _ : state) {
        previous = engine.nextVoicing(contexts[i], style, &previous);
        candidates += engine.candidateCount();
        benchmark::DoNotOptimize(previous);
        i = (i + 1) % contexts.size();
    }
    state.SetLabel(styleProfile(style).name);
    state.counters["candidates"] =
        benchmark::Counter(static_cast<double>(candidates), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_NextVoicing)
    ->ArgsProduct({{0, 4, 5, 6, 9, 10, 12, 13}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The largest case: a five-tone chord that every section may leave, with no melody section to narrow it.
void BM_NextVoicingWidest(benchmark::State& state) {
    HarmonyContext ctx;
    Chord::parse("C9", ctx.chord);
    ctx.key = KeyScale{0, ScaleType::Chromatic};
    ctx.melodyVoice = -1;
    ctx.hasPrevious = true;
    ctx.previousChord = ctx.chord;
    ChoirHarmonyEngine engine;
    Voicing previous = engine.nextVoicing(ctx, ArrangementStyle::Angelic);
    for (auto _ : state) {
        previous = engine.nextVoicing(ctx, ArrangementStyle::Angelic, &previous);
        benchmark::DoNotOptimize(previous);
    }
    state.counters["candidates"] = engine.candidateCount();
}

BENCHMARK(BM_NextVoicingWidest)->Unit(benchmark::kMicrosecond);

} // namespace
