// The built-in demo vocal as the live lead, sung around by the development choir: in the power stack (fifths) in
// a fixed key each section's bus sings the lead's notes moved by its stack's scale steps; in ARRANGE a held
// chord is what the sections sing; a HOME NOTE drone holds after the last phrase, then lets go.

#include "analysis/PitchTracker.h"
#include "engine/OfflineRender.h"
#include "voices/DemoVocal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// The section's stereo bus summed to mono, from sample `from` up to (not including) `to`.
std::vector<float> sectionBus(const OfflineResult& r, std::size_t section, std::size_t from = 0,
                              std::size_t to = SIZE_MAX) {
    const std::vector<float>& left = r.channels[2 + 2 * section];
    const std::vector<float>& right = r.channels[3 + 2 * section];
    to = std::min(to, left.size());
    std::vector<float> bus;
    for (std::size_t i = from; i < to; ++i)
        bus.push_back(left[i] + right[i]);
    return bus;
}

double rms(const std::vector<float>& x) {
    double sum = 0.0;
    for (float v : x)
        sum += static_cast<double>(v) * v;
    return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

OfflineJob liveJob(const DemoVocal& demo) {
    OfflineJob job;
    job.leadAudio = demo.audio;
    job.params.source = 0; // LIVE INPUT
    job.params.voicesource = 1;
    job.params.key = 0; // C major, fixed
    job.params.scale = 0;
    job.params.divisi = 0;
    job.tail = 0.5;
    job.stems = true;
    return job;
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

TEST(LiveFollowRender, AHeldChordInArrangeIsWhatTheSectionsSing) {
    const double rate = 48000.0;
    const DemoVocal demo = renderDemoVocal(DemoVocalSpec{}, rate);
    auto e = std::make_unique<ChoirEngine>();
    e->prepare(rate, 512);
    OfflineJob job = liveJob(demo);
    job.params.mode = 1; // ARRANGE
    for (int note : {57, 60, 64}) // A minor, held throughout
        job.midi.push_back(OfflineMidi{0.0, MidiEvent::NoteOn, note, 100});
    const OfflineResult r = renderOffline(*e, job);

    // Chord tones, with the scale's steps the voicing may pass through on the lead's own notes.
    const std::set<int> chord = {9, 0, 4};
    double chordShare = 0.0;
    for (std::size_t s = 0; s < 4; ++s) {
        const std::vector<double> classes = pitchClasses(sectionBus(r, s), rate);
        ASSERT_GT(classes.size(), 50u) << "section " << s << " sings";
        EXPECT_GT(shareNear(classes, {0, 2, 4, 5, 7, 9, 11}), 0.9) << "section " << s << " stays in C major";
        chordShare += shareNear(classes, chord) / 4.0;
    }
    EXPECT_GT(chordShare, 0.7) << "the choir sings the held A minor chord";
}

TEST(LiveFollowRender, AHomeNoteDroneHoldsAfterTheLastPhraseThenLetsGo) {
    const double rate = 48000.0;
    const DemoVocal demo = renderDemoVocal(DemoVocalSpec{}, rate);
    auto e = std::make_unique<ChoirEngine>();
    e->prepare(rate, 512);
    OfflineJob job = liveJob(demo);
    job.params.mode = 0;       // FOLLOW
    job.params.followstack = 6; // POWER
    job.params.drone = 1;      // HOME NOTE
    job.tail = 5.0;
    const OfflineResult r = renderOffline(*e, job);

    // Where the lead last sounds: its final 10 ms window above a whisper.
    const std::size_t window = 480;
    std::size_t leadEnd = 0;
    for (std::size_t i = 0; i + window <= demo.audio.size(); i += window) {
        const std::vector<float> w(demo.audio.begin() + static_cast<std::ptrdiff_t>(i),
                                   demo.audio.begin() + static_cast<std::ptrdiff_t>(i + window));
        if (rms(w) > 1e-3)
            leadEnd = i + window;
    }
    ASSERT_GT(leadEnd, 0u);
    const auto at = [&](double seconds) { return leadEnd + static_cast<std::size_t>(seconds * rate); };

    // The release delay at 48 kHz is 3 s: the basses hold C through it; the upper sections have gone to rest.
    const std::vector<float> held = sectionBus(r, 3, at(0.6), at(2.4));
    const std::vector<double> classes = pitchClasses(held, rate);
    ASSERT_GT(classes.size(), 50u) << "the drone sounds after the last phrase";
    EXPECT_GT(shareNear(classes, {0}), 0.8) << "the drone holds the home note";
    EXPECT_LT(rms(sectionBus(r, 0, at(1.5), at(2.4))), 0.1 * rms(held)) << "the sopranos rest";

    // Once released, the drone dies away.
    EXPECT_LT(rms(sectionBus(r, 3, at(4.2), at(4.9))), 0.1 * rms(held)) << "the drone lets go";
}

} // namespace
} // namespace quillmora
