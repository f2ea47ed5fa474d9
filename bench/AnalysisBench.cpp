// Speed of the vocal analysis: the offline analysis of a 180-second take (the longest capture), the part of
// it left once the take was fed while recording, and the live analyser per second of input. The
// "x_realtime" counter is seconds of audio per second of processing.

#include "analysis/TimelineAnalysis.h"
#include "analysis/VocalAnalyzer.h"
#include "tests/support/SungPhrase.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace quillmora;

namespace {

constexpr double kTakeSeconds = 180.0;

// A 20-second sung line (phrases of attacked and legato notes, hiss, closures, vibrato, rests) repeated to
// the length of the longest take.
std::vector<float> sungTake(double rate, double seconds) {
    std::vector<test::SungSegment> line;
    const Phoneme vowels[] = {Phoneme::AA, Phoneme::IY, Phoneme::UW, Phoneme::EH, Phoneme::OW};
    for (int phrase = 0; phrase < 5; ++phrase) {
        line.push_back(test::silence(0.5));
        for (int n = 0; n < 5; ++n) {
            auto s = test::sung(vowels[(phrase + n) % 5], 50 + (phrase * 3 + n * 2) % 12, 0.5, n == 2);
            if (n == 4) {
                s.vibratoHz = 5.5;
                s.vibratoCents = 50.0;
            }
            line.push_back(s);
            if (n == 0)
                line.push_back(test::hiss(0.08));
            if (n == 3)
                line.push_back(test::silence(0.06));
        }
        line.push_back(test::silence(0.86));
    }
    const std::vector<float> once = test::renderPhrase(line, rate);
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = once[i % once.size()];
    return out;
}

const std::vector<float>& take48k() {
    static const std::vector<float> audio = sungTake(48000.0, kTakeSeconds);
    return audio;
}

class NullSink final : public AnalyzerSink {
public:
    std::int64_t frames = 0;
    void onFrame(std::int64_t, const ArticFrame&) override { ++frames; }
    void onPhoneme(const PhonemeEvent&) override {}
    void onNote(std::int64_t, int, bool, float) override {}
    void onPhrase(std::int64_t, bool) override {}
};

void setRealtime(benchmark::State& state, double secondsPerIteration) {
    state.counters["x_realtime"] = benchmark::Counter(secondsPerIteration * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void BM_OfflineTake180s(benchmark::State& state) {
    const auto& audio = take48k();
    std::size_t events = 0;
    for (auto _ : state) {
        const PhonemeTimeline t = analyzeToTimeline(audio.data(), static_cast<int>(audio.size()), 48000.0);
        events = t.events.size();
        benchmark::DoNotOptimize(events);
    }
    state.counters["events"] = static_cast<double>(events);
    setRealtime(state, kTakeSeconds);
}
BENCHMARK(BM_OfflineTake180s)->Unit(benchmark::kMillisecond)->Iterations(3);

// What remains when the capture was fed during recording: the second pass and the clean-up.
void BM_FinishAfterLiveFeed180s(benchmark::State& state) {
    const auto& audio = take48k();
    const int length = static_cast<int>(audio.size());
    for (auto _ : state) {
        state.PauseTiming();
        TimelineAnalysis analysis(48000.0);
        analysis.feed(audio.data(), length);
        state.ResumeTiming();
        const PhonemeTimeline t = analysis.finish(audio.data(), length);
        benchmark::DoNotOptimize(t.frames.data());
    }
    setRealtime(state, kTakeSeconds);
}
BENCHMARK(BM_FinishAfterLiveFeed180s)->Unit(benchmark::kMillisecond)->Iterations(3);

// The live analyser in engine-sized blocks; the time per iteration is the cost of one second of input.
void BM_LiveAnalyzerPerSecond(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    static const std::vector<float> audio48 = sungTake(48000.0, 20.0);
    static const std::vector<float> audio44 = sungTake(44100.0, 20.0);
    const auto& audio = rate == 48000.0 ? audio48 : audio44;
    const auto second = static_cast<std::size_t>(rate);
    VocalAnalyzer analyzer;
    analyzer.prepare(rate);
    NullSink sink;
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + second > audio.size())
            at = 0;
        for (std::size_t pos = 0; pos < second; pos += static_cast<std::size_t>(block))
            analyzer.process(audio.data() + at + pos, static_cast<int>(std::min<std::size_t>(block, second - pos)),
                             sink);
        at += second;
    }
    benchmark::DoNotOptimize(sink.frames);
    setRealtime(state, 1.0);
}
BENCHMARK(BM_LiveAnalyzerPerSecond)
    ->Args({48000, 128})
    ->Args({48000, 256})
    ->Args({44100, 256})
    ->Unit(benchmark::kMillisecond);

} // namespace
