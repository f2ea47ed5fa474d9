// Every section's singers sing their vibrato: a long held note, with the deviations the human performance model
// gives the singer, is heard with the model's vibrato rate and about its depth once the vibrato has set in.

#include "voices/SingerPerformer.h"

#include "analysis/PitchTracker.h"
#include "tests/support/PerformerTestUtil.h"
#include "voices/HumanModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace quillmora {
namespace {

using namespace test;

struct Heard {
    double rateHz = 0.0;
    double depthCents = 0.0; // peak deviation of a sine of the same power
};

// The strongest pitch modulation between 3 and 9 Hz of the tracked pitch from `fromSeconds` on, after the
// slower movement (a 0.4 s running mean) is taken out.
Heard heardVibrato(const std::vector<float>& audio, double rate, double fromSeconds) {
    std::vector<float> hz, clarity;
    trackPitch(audio, rate, hz, clarity);
    const double frameRate = 100.0;
    std::vector<double> cents;
    for (auto k = static_cast<std::size_t>(fromSeconds * frameRate); k < hz.size(); ++k)
        if (hz[k] > 0.0f)
            cents.push_back(1200.0 * std::log2(hz[k] / 440.0));
    Heard h;
    const int n = static_cast<int>(cents.size());
    if (n < 100)
        return h;
    const int half = 20;
    std::vector<double> d;
    for (int k = half; k < n - half; ++k) {
        double mean = 0.0;
        for (int j = k - half; j <= k + half; ++j)
            mean += cents[static_cast<std::size_t>(j)];
        d.push_back(cents[static_cast<std::size_t>(k)] - mean / (2 * half + 1));
    }
    double best = 0.0;
    for (double f = 3.0; f <= 9.0; f += 0.02) {
        std::complex<double> s = 0.0;
        for (std::size_t k = 0; k < d.size(); ++k)
            s += d[k] * std::polar(1.0, -2.0 * std::numbers::pi * f * static_cast<double>(k) / frameRate);
        if (std::norm(s) > best) {
            best = std::norm(s);
            h.rateHz = f;
        }
    }
    double power = 0.0;
    for (double v : d)
        power += v * v;
    h.depthCents = std::sqrt(2.0 * power / static_cast<double>(d.size()));
    return h;
}

TEST(SingerVibrato, EverySectionSingsTheVibratoItsPerformanceModelGives) {
    constexpr double kRate = 48000.0;
    constexpr float kNotes[4] = {69.0f, 62.0f, 57.0f, 50.0f};
    int heard = 0;
    for (int section = 0; section < 4; ++section) {
        for (int index = 0; index < 4; ++index) {
            PerformerRig rig(kRate, section);
            rig.recast(SingerIdentity::generate(0x5ec7, section, index, 2));
            const PerformanceMacros macros = rig.ctx.macros;
            PerformanceEvent note = noteEvent(rig.ctx.blockStart, kNotes[section]);
            note.deviations = HumanPerformanceModel::note(rig.persona, macros, 40u + static_cast<std::uint32_t>(index),
                                                          0.8f, false);
            note.deviations.timingMs = 0.0f;
            note.deviations.pitchCents = 0.0f;
            rig.performer->pushEvent(phonemeEvent(rig.ctx.blockStart, Phoneme::AA));
            rig.performer->pushEvent(note);
            std::vector<float> audio;
            for (int c = 0; c < static_cast<int>(3.5 * kRate / 64); ++c) {
                const float* o = rig.step();
                audio.insert(audio.end(), o, o + 64);
            }
            const NoteDeviations& dev = note.deviations;
            // The singers' own rates lie where singers' vibratos do.
            EXPECT_GE(dev.vibratoRateHz, 4.0f) << "section " << section << " singer " << index;
            EXPECT_LE(dev.vibratoRateHz, 7.0f) << "section " << section << " singer " << index;
            if (dev.vibratoDepthCents < 10.0f)
                continue; // a note sung with reduced vibrato is too shallow to read off the pitch track
            ++heard;
            // Set in after its onset and a 0.3 s fade.
            const Heard h = heardVibrato(audio, kRate, (dev.vibratoOnsetMs + 300.0) / 1000.0 + 0.2);
            EXPECT_NEAR(h.rateHz, dev.vibratoRateHz, 0.12 * dev.vibratoRateHz + 0.2)
                << "section " << section << " singer " << index;
            EXPECT_GT(h.depthCents, 0.5 * dev.vibratoDepthCents) << "section " << section << " singer " << index;
            EXPECT_LT(h.depthCents, 1.6 * dev.vibratoDepthCents + 3.0) << "section " << section << " singer " << index;
        }
    }
    EXPECT_GE(heard, 8); // most notes get their full vibrato
}

} // namespace
} // namespace quillmora
