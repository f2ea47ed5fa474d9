// One singer performer per second of audio at 48 kHz: singing words from its unit renderer, re-singing a
// lead through its lead voice, and idling. Each iteration renders one second; the counter "x_realtime" is
// how many times faster than real time one performer runs (the choir engine runs up to 96 of them).

#include "voices/DemoVocal.h"
#include "voices/LeadSource.h"
#include "voices/SingerPerformer.h"
#include "voices/SingerSourceBank.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using namespace quillmora;

constexpr double kRate = 48000.0;
constexpr int kSecond = 48000;

PerformanceEvent phonemeAt(std::int64_t time, Phoneme p) {
    PerformanceEvent e;
    e.type = PerformanceEvent::Type::Phoneme;
    e.time = time;
    e.phoneme = p;
    e.strength = 0.8f;
    return e;
}

PerformanceEvent noteAt(std::int64_t time, float note) {
    PerformanceEvent e;
    e.type = PerformanceEvent::Type::Note;
    e.time = time;
    e.note = note;
    e.deviations.scoopCents = 25.0f;
    return e;
}

struct Singer {
    std::unique_ptr<SingerSourceBank> bank = SingerSourceBank::createDevelopmentBank(12, kDevelopmentBankSeed);
    std::unique_ptr<SingerPerformer> performer = std::make_unique<SingerPerformer>();
    PerformerContext ctx;
    std::vector<float> out = std::vector<float>(64);

    Singer() {
        performer->prepare(kRate);
        performer->setIdentity(SingerIdentity::generate(5, 1, 3, 12), bank->identity(1, 3));
        ctx.active = true;
        ctx.staggerAllowed = true;
    }

    // One second in sub-blocks of `block` samples.
    void second(int block) {
        for (int at = 0; at + block <= kSecond; at += block) {
            performer->process(out.data(), block, ctx);
            ctx.blockStart += block;
        }
        benchmark::DoNotOptimize(out.data());
    }
};

void realtime(benchmark::State& state) {
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

// Two syllables a second, each with a consonant, a vowel on a new note and a release of the level.
void BM_PerformerSingsWords(benchmark::State& state) {
    Singer s;
    const int block = static_cast<int>(state.range(0));
    const std::array<Phoneme, 4> onsets{Phoneme::S, Phoneme::L, Phoneme::T, Phoneme::M};
    const std::array<Phoneme, 4> vowels{Phoneme::AA, Phoneme::IY, Phoneme::AY, Phoneme::OW};
    int syllable = 0;
    for (auto _ : state) {
        for (int half = 0; half < 2; ++half, ++syllable) {
            const std::int64_t t = s.ctx.blockStart + half * kSecond / 2;
            const auto k = static_cast<std::size_t>(syllable % 4);
            s.performer->pushEvent(phonemeAt(t, onsets[k]));
            s.performer->pushEvent(phonemeAt(t + 3000, vowels[k]));
            s.performer->pushEvent(noteAt(t + 3000, 55.0f + static_cast<float>(syllable % 7)));
            s.performer->pushEvent(phonemeAt(t + 21000, Phoneme::SIL));
        }
        s.second(block);
    }
    realtime(state);
}
BENCHMARK(BM_PerformerSingsWords)->Arg(32)->Arg(64);

// Re-singing a buzzy 220 Hz lead a fourth lower; the lead source is filled beforehand, so only the
// performer's own work is timed.
void BM_PerformerResingsTheLead(benchmark::State& state) {
    auto lead = std::make_unique<LeadSource>();
    lead->prepare(kRate, 192);
    constexpr int kLeadSeconds = 9;
    std::vector<ArticFrame> frames(static_cast<std::size_t>(kLeadSeconds * kSecond / 192 + 1));
    double phase = 0.0;
    std::array<float, 192> hop{};
    for (std::size_t k = 0; k + 1 < frames.size(); ++k) {
        for (float& x : hop) {
            phase += 220.0 / kRate;
            phase -= std::floor(phase);
            float v = 0.0f;
            for (int h = 1; h <= 8; ++h)
                v += std::sin(2.0f * std::numbers::pi_v<float> * h * static_cast<float>(phase)) / h;
            x = 0.2f * v;
        }
        lead->pushAudio(hop.data(), static_cast<int>(hop.size()));
        lead->pushFrame(static_cast<std::int64_t>(k), 220.0f, 0.9f, 0.2f, false);
        lead->update();
        frames[k].f0 = 220.0f;
        frames[k].clarity = 0.9f;
        frames[k].rms = 0.2f;
        frames[k].loudness = 0.7f;
        frames[k].phoneme = Phoneme::AA;
    }
    const LeadFrameView view{frames.data(), static_cast<std::int32_t>(frames.size()), 192,
                             static_cast<std::int64_t>(frames.size()) - 2};

    Singer s;
    s.ctx.lead = &view;
    s.ctx.leadVoiceSource = lead.get();
    s.ctx.leadReference = 0.2f;
    s.ctx.voiceKind = VoiceKind::Men;
    const int block = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Sing the second to seventh second of the lead over and over.
        if (s.ctx.blockStart < kSecond || s.ctx.blockStart >= 7 * kSecond) {
            s.ctx.blockStart = kSecond;
            s.performer->pushEvent(phonemeAt(kSecond, Phoneme::AA));
            s.performer->pushEvent(noteAt(kSecond, 52.0f));
        }
        s.second(block);
    }
    realtime(state);
}
BENCHMARK(BM_PerformerResingsTheLead)->Arg(64);

// A singer with nothing to do: the cost of a sleeping slot that is still called.
void BM_PerformerIdles(benchmark::State& state) {
    Singer s;
    for (auto _ : state)
        s.second(64);
    realtime(state);
}
BENCHMARK(BM_PerformerIdles);

// The built-in demo vocal, whole (about 6.7 s of audio per iteration).
void BM_DemoVocal(benchmark::State& state) {
    const DemoVocalSpec spec = demoWeWillRiseAgain();
    double seconds = 0.0;
    for (auto _ : state) {
        const DemoVocal demo = renderDemoVocal(spec, kRate);
        seconds += static_cast<double>(demo.audio.size()) / kRate;
        benchmark::DoNotOptimize(demo.audio.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DemoVocal)->Unit(benchmark::kMillisecond);

} // namespace
