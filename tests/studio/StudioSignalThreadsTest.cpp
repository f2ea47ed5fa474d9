// The studio's signal tools share process-wide tables (kernel, window, mel bank) built on first use. The
// render calls them from many worker threads at once, so the first use here is from several threads together,
// and every thread must get what a lone caller gets.

#include "studio/MelSpectrum.h"
#include "studio/Resample.h"
#include "studio/VoiceShaping.h"
#include "tests/support/TrackerSignals.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace quillmora;
using namespace quillmora::studio;

namespace {

struct Outputs {
    std::vector<float> resampled, mel, shaped;
};

Outputs runAll(const std::vector<float>& audio) {
    Outputs o;
    o.resampled = resample(audio, 44100.0, 16000.0);
    int frames = 0;
    o.mel = melSpectrum(audio, frames);
    const std::vector<float> f0(static_cast<std::size_t>(frames), 440.0f);
    const auto correction = profileCorrection(std::vector<float>(o.mel.size(), -2.0f), o.mel, f0, frames);
    VoiceShaping shaping;
    shaping.f0 = &f0;
    shaping.guard = true;
    shaping.phaseSeed = 77;
    o.shaped = applyEnvelope(audio, 44100.0, correction, frames, shaping);
    return o;
}

} // namespace

TEST(StudioSignalThreads, ThreadsSharingTheTablesAgreeWithALoneCaller) {
    const auto audio = test::harmonicTone(44100.0, 0.5, [](double) { return 440.0; }, test::sawtoothAmplitudes(20));
    constexpr int kThreads = 6;
    std::vector<Outputs> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { results[static_cast<std::size_t>(t)] = runAll(audio); });
    for (auto& t : threads)
        t.join();
    const Outputs alone = runAll(audio);
    for (const Outputs& r : results) {
        EXPECT_EQ(r.resampled, alone.resampled);
        EXPECT_EQ(r.mel, alone.mel);
        EXPECT_EQ(r.shaped, alone.shaped);
    }
    EXPECT_FALSE(alone.shaped.empty());
}
