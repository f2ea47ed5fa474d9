/*
 * Drives a ChoirEngine in step mode and checks which phonemes, notes and breaths come out. Three
 * of the tests act as the key handler themselves: they raise a trigger or release flag on the
 * engine, stamp it with the current block start, run one block and read the engine's fields. The
 * remaining one sends MIDI notes through an offline render and measures the section buses instead.
 */
#include "engine/ChoirEngine.h"

#include "harmony/CapturedPerformance.h"

#include "tests/support/EngineBlockTestUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quillmora {
namespace {
using namespace test;

EngineParams stepParams() {
    EngineParams p = choirOnlyParams();
    p.source = 2; // STEP
    p.mode = 2;   // MIDI
    return p;
}

// Feeds silence, no output buffers and a default transport, so a block's effect is read from the
// engine's fields rather than from audio.
void runBlock(ChoirEngine& e, const EngineParams& p) {
    std::vector<float> silence(static_cast<std::size_t>(e.blockSize), 0.0f);
    e.process(silence.data(), nullptr, nullptr, e.blockSize, p, nullptr, 0, TransportInfo{});
}

// Looks only at the first stepPhoneCount entries; anything further on in stepPhones is not part of
// the schedule.
bool scheduled(const ChoirEngine& e, Phoneme ph) {
    for (int k = 0; k < e.stepPhoneCount; ++k)
        if (e.stepPhones[static_cast<std::size_t>(k)].phoneme == ph)
            return true;
    return false;
}

TEST(StepLyricsTest, WithoutAPerformanceAChordSingsAhAndReleasingTheKeysReleasesTheChoir) {
    auto e = preparedEngine(48000.0, 128);
    const EngineParams p = stepParams();
    runBlock(*e, p);
    e->stepTrigger = true;
    e->stepTriggerTime = e->blockStart;
    runBlock(*e, p);
    EXPECT_EQ(e->stepSyllable, -1);
    EXPECT_TRUE(e->stepSounding);
    EXPECT_TRUE(scheduled(*e, Phoneme::AH));
    // The frames of the block carry the vowel.
    EXPECT_EQ(e->frameHistory[static_cast<std::size_t>(e->lastFrameIndex % ChoirEngine::kFrameHistory)].phoneme,
              Phoneme::AH);

    // Gives each section one note by hand, so the zero counts expected after the release show that
    // it cleared them and not that they were empty all along.
    for (int s = 0; s < 4; ++s) {
        e->sectionNotes.notes[static_cast<std::size_t>(s)] = {60, -1, -1};
        e->sectionNotes.count[static_cast<std::size_t>(s)] = 1;
    }
    e->stepRelease = true;
    e->stepReleaseTime = e->blockStart;
    runBlock(*e, p);
    EXPECT_FALSE(e->stepSounding);
    EXPECT_TRUE(scheduled(*e, Phoneme::SIL));
    EXPECT_EQ(e->stepReleaseAt, -1); // applied within the block: no key is held
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(e->sectionNotes.count[static_cast<std::size_t>(s)], 0) << s;
}

TEST(StepLyricsTest, WithoutAPerformanceHeldKeysAreSungOnAhAndReleasingThemSilencesTheChoir) {
    // The whole road through MIDI input: four keys held from 0.1 s to 1.2 s, no performance at all.
    auto e = preparedEngine(48000.0, 256);
    OfflineJob job;
    job.params = stepParams();
    job.params.divisi = 0;
    job.duration = 2.2;
    job.blockLength = 256;
    job.stems = true;
    for (const int n : {48, 55, 64, 72}) {
        job.midi.push_back({0.1, MidiEvent::NoteOn, n, 100});
        job.midi.push_back({1.2, MidiEvent::NoteOff, n, 0});
    }
    struct Seen {
        double t;
        int notes;
        Phoneme sung;
    };
    std::vector<Seen> seen;
    ChoirEngine* engine = e.get();
    // Records the notes summed over the sections and the first performer's phoneme. The captured
    // pointer stays valid because e outlives the render.
    job.blockHook = [&seen, engine](double t, EngineParams&) {
        int notes = 0;
        for (const auto c : engine->sectionNotes.count)
            notes += c;
        seen.push_back({t, notes, engine->performers[0].phoneme});
    };
    const OfflineResult out = renderOffline(*e, job);
    EXPECT_EQ(e->performance, nullptr);

    for (const Seen& s : seen) {
        // The windows keep clear of the key changes at 0.1 s and 1.2 s; nothing is checked while
        // the choir starts or lets go.
        if (s.t > 0.5 && s.t < 1.15) {
            EXPECT_GT(s.notes, 0) << s.t;
            EXPECT_EQ(s.sung, Phoneme::AH) << s.t;
        }
        if (s.t > 1.3) {
            EXPECT_EQ(s.notes, 0) << s.t;
            EXPECT_EQ(s.sung, Phoneme::SIL) << s.t;
        }
    }
    const auto at = [](double seconds) { return static_cast<std::size_t>(seconds * 48000.0); };
    for (int s = 0; s < 4; ++s) {
        // Each section has a pair of channels starting at 2, so s = 3 reads channel 8.
        const auto& bus = out.channels[static_cast<std::size_t>(2 + 2 * s)];
        EXPECT_TRUE(allFinite(bus)) << s;
        // The held level is the yardstick for the release: what remains must be below 1% of it, 40
        // dB down, however loud the section is.
        const double held = rms(bus, at(0.5), at(1.1));
        EXPECT_GT(held, 1e-4) << "section " << s << " sings while the keys are held";
        // Released: the section has let go well before the end (at most a faint room tail is left on the bus).
        EXPECT_LT(rms(bus, at(1.8), at(2.2)), 0.01 * held) << "section " << s;
    }
}

TEST(StepLyricsTest, EachChordSingsTheNextSyllableOfTheLyrics) {
    auto e = preparedEngine(48000.0, 128);
    PerformanceBuildOptions options;
    auto perf = buildPerformanceFromLyrics("sing to me", 48000.0, options);
    // A copy, because perf is moved into the engine below.
    const auto syllables = perf->timeline.syllables;
    ASSERT_GE(syllables.size(), 3u);
    e->setPerformance(std::move(perf));
    const EngineParams p = stepParams();
    runBlock(*e, p);
    // Four chords: with exactly three syllables the last one wraps, 3 % 3 = 0, back to the first.
    for (int k = 0; k < 4; ++k) {
        e->stepTrigger = true;
        e->stepTriggerTime = e->blockStart;
        runBlock(*e, p);
        EXPECT_EQ(e->stepSyllable, k % static_cast<int>(syllables.size()));
        const Syllable& syl = syllables[static_cast<std::size_t>(e->stepSyllable)];
        EXPECT_TRUE(scheduled(*e, tractTargetPhoneme(syl.nucleus.tract))) << k;
        for (const ConsonantSegment& c : syl.onset)
            EXPECT_TRUE(scheduled(*e, c.phoneme)) << k;
        e->stepRelease = true;
        e->stepReleaseTime = e->blockStart;
        runBlock(*e, p);
    }
}

TEST(StepLyricsTest, HoldingASyllableLongerThan1200MsBreathesAtTheRelease) {
    // One hold on either side of the limit, each on a fresh engine so no breath or syllable state
    // carries over.
    for (const double held : {0.5, 1.3}) {
        auto e = preparedEngine(48000.0, 128);
        const EngineParams p = stepParams();
        runBlock(*e, p);
        e->stepTrigger = true;
        e->stepTriggerTime = e->blockStart;
        runBlock(*e, p);
        // The cast rounds down: in 128-sample blocks 1.3 s is 487.5, so 487 blocks, about 1.299 s
        // and still past 1.2 s.
        const auto blocks = static_cast<int>(held * 48000.0 / e->blockSize);
        for (int b = 0; b < blocks; ++b)
            runBlock(*e, p);
        // Read after the hold, so only a breath taken in the release block counts.
        const std::int32_t before = e->breathCount;
        e->stepRelease = true;
        e->stepReleaseTime = e->blockStart;
        runBlock(*e, p);
        EXPECT_EQ(e->breathCount > before, held > 1.2) << held;
    }
}

} // namespace
} // namespace quillmora
