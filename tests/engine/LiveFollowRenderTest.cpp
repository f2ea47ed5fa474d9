// The built-in demo vocal as the live lead, followed by the development choir in the power stack (fifths) in
// a fixed key: each section's bus sings the lead's notes moved by its stack's scale steps.

#include "analysis/PitchTracker.h"
#include "engine/OfflineRender.h"
#include "voices/DemoVocal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <vector>

namespace quillmora {
namespace {

// The pitch classes (cents above C, 0..1200) of the clearly voiced frames.
std::vector<double> pitchClasses(const std::vector<float>& audio, double rate) {
    std::vector<float> hz, clarity;
    trackPitch(audio, rate, hz, clarity);
    std::vector<double> out;
    for (std::size_t i = 0; i < hz.size(); ++i)
        if (hz[i] > 0.0f && clarity[i] >= 0.7f) {
            const double cents = 1200.0 * std::log2(hz[i] / 261.6256);
            out.push_back(std::fmod(std::fmod(cents, 1200.0) + 1200.0, 1200.0));
        }
    return out;
}

// Share of the frames within 50 cents of one of the pitch classes (0..11).
double shareNear(const std::vector<double>& classes, const std::set<int>& wanted) {
    if (classes.empty())
        return 0.0;
    int near = 0;
    for (double c : classes)
        for (int w : wanted) {
            const double d = std::fabs(std::remainder(c - 100.0 * w, 1200.0));
            if (d < 50.0) {
                ++near;
                break;
            }
        }
    return static_cast<double>(near) / static_cast<double>(classes.size());
}

TEST(LiveFollowRender, APowerStackSingsTheLeadMovedByFifths) {
    const double rate = 48000.0;
    const DemoVocal demo = renderDemoVocal(DemoVocalSpec{}, rate); // C, D, E, D, C
    auto e = std::make_unique<ChoirEngine>();
    e->prepare(rate, 512);
    OfflineJob job;
    job.leadAudio = demo.audio;
    job.params.mode = 0;       // FOLLOW
    job.params.source = 0;     // LIVE INPUT
    job.params.voicesource = 1;
    job.params.followstack = 6; // POWER (fifths)
    job.params.key = 0;        // C major, fixed
    job.params.scale = 0;
    job.params.divisi = 0;
    job.tail = 0.5;
    job.stems = true;
    const OfflineResult r = renderOffline(*e, job);

    const std::set<int> lead = {0, 2, 4};
    ASSERT_GT(shareNear(pitchClasses(demo.audio, rate), lead), 0.9) << "the lead sings C, D and E";
    // Four scale steps up for the sopranos (G, A, B), the lead's own notes for the altos, three steps down for
    // the tenors (a fourth below: G, A, B again) and an octave down for the basses.
    const std::set<int> wanted[4] = {{7, 9, 11}, {0, 2, 4}, {7, 9, 11}, {0, 2, 4}};
    for (std::size_t s = 0; s < 4; ++s) {
        std::vector<float> bus(r.channels[2 + 2 * s].size());
        for (std::size_t i = 0; i < bus.size(); ++i)
            bus[i] = r.channels[2 + 2 * s][i] + r.channels[3 + 2 * s][i];
        const std::vector<double> classes = pitchClasses(bus, rate);
        ASSERT_GT(classes.size(), 50u) << "section " << s << " sings";
        EXPECT_GT(shareNear(classes, wanted[s]), 0.8) << "section " << s;
    }
}

} // namespace
} // namespace quillmora
