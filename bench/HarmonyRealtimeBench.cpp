// Audio-thread harmony work: the side-chain chord detector, the live chord follower and the running key
// estimate. Detector throughput is reported as items (samples) per second; divide by the sample rate for
// the multiple of real time.

#include "harmony/ChordInference.h"
#include "harmony/KeyEstimation.h"
#include "harmony/SidechainChordDetector.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using namespace quillmora;

void BM_SidechainDetector48k(benchmark::State& state) {
    ChromaChordDetector d;
    d.prepare(48000.0);
    // Samples handed over per call, 256 or 4096 as registered below.
    const int block = static_cast<int>(state.range(0));
    std::vector<float> signal(48000);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        double v = 0.0;
        // A C major triad with its root doubled an octave lower; four sines at 0.1 keep the sum
        // within 0.4.
        for (double f : {261.63, 329.63, 392.0, 130.81})
            v += 0.1 * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / 48000.0);
        signal[i] = static_cast<float>(v);
    }
    std::size_t pos = 0;
    for (auto _ : state) {
        // Only whole blocks are played, so the tail of the second is skipped: at 4096 samples, 11
        // blocks reach 45056 and the next starts again from 0.
        if (pos + static_cast<std::size_t>(block) > signal.size())
            pos = 0;
        d.process(signal.data() + pos, block);
        pos += static_cast<std::size_t>(block);
        benchmark::DoNotOptimize(d.confidence);
    }
    state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_SidechainDetector48k)->Arg(256)->Arg(4096);

void BM_LiveChordFollower(benchmark::State& state) {
    LiveChordFollower f;
    f.setKey(KeyScale{9, ScaleType::Minor});
    f.majorDominant = true;
    int i = 0;
    for (auto _ : state) {
        // As 5 and 17 share no factor, 17 calls visit each note from 57 to 73 once, in leaps: 57,
        // 62, 67, 72, 60. The flag is set on every eighth call.
        benchmark::DoNotOptimize(f.onLeadNote(57 + (i * 5) % 17, i % 8 == 0));
        ++i;
    }
}
BENCHMARK(BM_LiveChordFollower);

void BM_RunningKeyEstimate(benchmark::State& state) {
    float h[12] = {5, 0.1f, 3, 0.2f, 4, 2, 0.1f, 4.5f, 0.3f, 2.5f, 0.2f, 1.5f};
    for (auto _ : state) {
        // The estimated key feeds two of the calls below, so one iteration times the estimate and
        // its follow-up queries together.
        const KeyEstimate e = estimateKeyFromHistogram(h);
        benchmark::DoNotOptimize(keyScore(h, e.key));
        benchmark::DoNotOptimize(ambiguousNotes(h, 0.35f));
        benchmark::DoNotOptimize(singsLeadingTone(h, e.key));
    }
}
BENCHMARK(BM_RunningKeyEstimate);

} // namespace
