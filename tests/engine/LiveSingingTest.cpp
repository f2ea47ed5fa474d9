// The live lead's callbacks and what the choir makes of them: phonemes scheduled for every singer, frame
// gaps, the live key, sub-octave seats, following stacks, a held chord voiced around the lead, and the drone.

#include "tests/support/EngineBlockTestUtil.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmora {
namespace {

using test::preparedEngine;

EngineParams liveParams() {
    EngineParams p;
    p.source = 0;
    p.voicesource = 1;
    return p;
}

// Seats the choir for the parameters with a few silent blocks.
void seat(ChoirEngine& e, const EngineParams& p, int blocks = 2) {
    std::vector<float> in(128, 0.0f);
    for (int b = 0; b < blocks; ++b)
        e.process(in.data(), nullptr, nullptr, 128, p, nullptr, 0, TransportInfo{});
}

std::vector<std::int64_t> phonemeTimes(const SingerPerformer& p) {
    std::vector<std::int64_t> t;
    for (int k = 0; k < p.queued; ++k)
        if (p.queue[static_cast<std::size_t>(k)].type == PerformanceEvent::Type::Phoneme)
            t.push_back(p.queue[static_cast<std::size_t>(k)].time);
    return t;
}

int pc(int note) { return ((note % 12) + 12) % 12; }

// Two phonemes closer than 2 ms are pushed 2 ms apart; none is ever scheduled before the engine clock.
TEST(LiveSinging, PhonemesKeepTwoMillisecondsApartAndNeverStartBeforeTheBlock) {
    auto e = preparedEngine(48000.0, 128);
    const EngineParams p = liveParams();
    seat(*e, p);
    ASSERT_TRUE(e->active[0]);
    e->performers[0].queued = 0;
    e->lastEventTime[0] = 0;
    const std::int64_t start = e->blockStart + 1000;
    PhonemeEvent a;
    a.phoneme = Phoneme::AA;
    a.start = start;
    a.confidence = 0.8f;
    PhonemeEvent b = a;
    b.phoneme = Phoneme::M;
    b.start = start + 10;
    e->onPhoneme(a);
    e->onPhoneme(b);
    const std::vector<std::int64_t> t = phonemeTimes(e->performers[0]);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_GE(t[1] - t[0], 96);

    PhonemeEvent late = a;
    late.start = -1000000;
    e->performers[0].queued = 0;
    e->lastEventTime[0] = 0;
    e->onPhoneme(late);
    const std::vector<std::int64_t> clamped = phonemeTimes(e->performers[0]);
    ASSERT_EQ(clamped.size(), 1u);
    EXPECT_EQ(clamped[0], e->blockStart);
}

// A frame 2 to 16 indices after the previous one fills the skipped ones with its copy; 17 or more fills none.
TEST(LiveSinging, ShortFrameGapsAreBridgedAndLongOnesAreNot) {
    auto e = preparedEngine(48000.0, 128);
    seat(*e, liveParams());
    ArticFrame first;
    first.f0 = 220.0f;
    ArticFrame second;
    second.f0 = 330.0f;
    ArticFrame third;
    third.f0 = 440.0f;
    const std::int64_t base = e->lastFrameIndex + 100;
    e->onFrame(base, first);
    e->onFrame(base + 16, second);
    for (std::int64_t k = base + 1; k <= base + 16; ++k)
        EXPECT_EQ(e->frameHistory[static_cast<std::size_t>(k % ChoirEngine::kFrameHistory)].f0, 330.0f) << k;
    e->onFrame(base + 33, third);
    for (std::int64_t k = base + 17; k < base + 33; ++k)
        EXPECT_NE(e->frameHistory[static_cast<std::size_t>(k % ChoirEngine::kFrameHistory)].f0, 440.0f) << k;
    EXPECT_EQ(e->frameHistory[static_cast<std::size_t>((base + 33) % ChoirEngine::kFrameHistory)].f0, 440.0f);
    EXPECT_EQ(e->lastFrameIndex, base + 33);
}

// While few voiced frames have been seen the key follows the estimate of every 8th frame.
TEST(LiveSinging, TheLiveKeyFollowsEveryEighthFrameAtFirst) {
    auto e = preparedEngine(48000.0, 128);
    seat(*e, liveParams());
    const int scale[] = {64, 67, 72, 64, 67, 60, 62, 67}; // E G C E G C D G: C major
    const std::int64_t base = e->lastFrameIndex + 1;
    const int counted = e->keyFrameCount;
    ASSERT_EQ(counted % 8, 0);
    for (int k = 0; k < 7; ++k) {
        ArticFrame f;
        f.note = static_cast<std::int16_t>(scale[k]);
        e->onFrame(base + k, f);
    }
    EXPECT_FLOAT_EQ(e->liveKeyConfidence, 0.0f) << "no estimate before the eighth frame";
    ArticFrame f;
    f.note = static_cast<std::int16_t>(scale[7]);
    e->onFrame(base + 7, f);
    EXPECT_GT(e->liveKeyConfidence, 0.0f);
    EXPECT_EQ(e->liveKey.tonic % 12, 0);
}

// Once 600 voiced frames are in, a different key has to win three times in a row; a relative key is taken
// at once.
TEST(LiveSinging, AnEstablishedKeyChangesOnlyOnTheThirdVote) {
    auto e = preparedEngine(48000.0, 128);
    seat(*e, liveParams());
    std::int64_t index = e->lastFrameIndex + 1;
    const auto feed = [&](std::initializer_list<int> notes, int frames) {
        for (int k = 0; k < frames; ++k) {
            ArticFrame f;
            f.note = static_cast<std::int16_t>(*(notes.begin() + k % static_cast<int>(notes.size())));
            e->onFrame(index++, f);
        }
    };
    while (e->keyFrameCount % 64 != 0)
        feed({60}, 1);
    feed({60, 64, 67, 62, 65, 69, 71, 72}, 640);
    ASSERT_GE(e->keyVoicedFrames, 600);
    ASSERT_EQ(e->liveKey.tonic % 12, 0);
    // Now sing only F# major, one estimate every 64 frames.
    int changedAfter = 0;
    for (int estimate = 1; estimate <= 60 && changedAfter == 0; ++estimate) {
        const int votesBefore = e->keyChangeVotes;
        feed({66, 70, 73, 68, 71, 75, 77, 78}, 64);
        if (e->liveKey.tonic % 12 != 0) {
            changedAfter = estimate;
            EXPECT_EQ(votesBefore, 2) << "the change comes with the third vote";
            EXPECT_EQ(e->keyChangeVotes, 0);
        }
    }
    EXPECT_GT(changedAfter, 0) << "the new key wins in the end";
}

// Sub-octave basses: with 8 basses A FEW gives two seats (3 and 7), HALF THE BASSES four; a lone bass never.
TEST(LiveSinging, SubOctaveSeatsAreSpreadEvenly) {
    auto e = preparedEngine(48000.0, 128);
    EngineParams p = liveParams();
    p.sections[3].people = 8;
    seat(*e, p);
    const std::int8_t notes[] = {43, 47};
    struct Case {
        std::uint8_t mode;
        int count;
        std::vector<int> seats;
    } cases[] = {{1, 8, {3, 7}}, {2, 8, {1, 3, 5, 7}}, {1, 1, {}}, {1, 5, {4}}, {2, 3, {2}}};
    for (const Case& c : cases) {
        e->params.suboctave = c.mode;
        std::vector<int> sub;
        for (int j = 0; j < c.count; ++j)
            if (e->singerTarget(3, j, c.count, notes, 2, 0) == 31)
                sub.push_back(j);
        EXPECT_EQ(sub, c.seats) << int(c.mode) << " " << c.count;
    }
    // A lowest note below 36 gives 24; another section never takes the sub-octave.
    e->params.suboctave = 1;
    const std::int8_t low[] = {33};
    EXPECT_EQ(e->singerTarget(3, 3, 8, low, 1, 0), 24);
    EXPECT_EQ(e->singerTarget(2, 3, 8, notes, 2, 0), 43);
    e->params.suboctave = 0;
    EXPECT_EQ(e->singerTarget(3, 3, 8, notes, 2, 1), 47);
}

// FOLLOW with POWER (5ths) in C major: a fifth above, the lead's note, a fourth below and an octave below.
TEST(LiveSinging, ThePowerStackMovesEachSectionByItsScaleSteps) {
    auto e = preparedEngine(48000.0, 128);
    EngineParams p = liveParams();
    p.mode = 0;
    p.followstack = 6;
    p.key = 0;
    p.scale = 0;
    p.register_ = 2; // neither around the lead nor folded into the choir's ranges: the section ranges only
    seat(*e, p);
    e->onNote(e->blockStart, 60, false, 0.8f);
    const int expected[4] = {67, 60, 55, 48};
    for (int s = 0; s < 4; ++s) {
        ASSERT_EQ(e->sectionNotes.count[static_cast<std::size_t>(s)], 1) << s;
        EXPECT_EQ(e->sectionNotes.notes[static_cast<std::size_t>(s)][0], expected[s]) << s;
    }
    // With the choir's ranges the octave may change, the scale step may not.
    e->params.register_ = 1;
    e->onNote(e->blockStart, 62, false, 0.8f);
    const int steps[4] = {69, 62, 57, 50};
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(pc(e->sectionNotes.notes[static_cast<std::size_t>(s)][0]), pc(steps[s])) << s;
}

// ARRANGE: two or more held keys are the chord the live voicing is built on.
TEST(LiveSinging, AHeldChordIsVoicedAroundTheLead) {
    auto e = preparedEngine(48000.0, 128);
    EngineParams p = liveParams();
    p.mode = 1;
    p.key = 0;
    std::vector<float> in(128, 0.0f);
    const MidiEvent chord[] = {{0, MidiEvent::NoteOn, 57, 100}, {0, MidiEvent::NoteOn, 60, 100},
                               {0, MidiEvent::NoteOn, 64, 100}}; // A minor
    e->process(in.data(), nullptr, nullptr, 128, p, chord, 3, TransportInfo{});
    seat(*e, p, 8);
    e->onNote(e->blockStart, 64, false, 0.8f);
    EXPECT_EQ(e->chordSource, 1);
    EXPECT_EQ(e->currentChord.root, 9);
    int sung = 0;
    for (int s = 0; s < 4; ++s)
        for (int k = 0; k < e->sectionNotes.count[static_cast<std::size_t>(s)]; ++k) {
            const int n = pc(e->sectionNotes.notes[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)]);
            EXPECT_TRUE(n == 9 || n == 0 || n == 4 || n == 7 || n == 2 || n == 11) << "section " << s << " pc " << n;
            ++sung;
        }
    EXPECT_GE(sung, 4);
}

// HOME NOTE: the lowest section holds the home note, keeps it when the others rest, and is released r
// seconds later, r = clamp(524288 / rate - 1.2, 0.5, 3).
TEST(LiveSinging, TheDroneRingsOnAfterThePhraseForItsReleaseDelay) {
    struct Case {
        double rate;
        std::int64_t delay;
    } cases[] = {{44100.0, 132300}, {48000.0, 144000}, {96000.0, 288000}, {192000.0, 293888}};
    for (const Case& c : cases) {
        auto e = preparedEngine(c.rate, 128);
        EngineParams p = liveParams();
        p.mode = 0;
        p.followstack = 5;
        p.key = 2; // D major
        p.drone = 1;
        const int block = e->blockSize;
        std::vector<float> in(static_cast<std::size_t>(block), 0.0f);
        for (int b = 0; b < 2; ++b)
            e->process(in.data(), nullptr, nullptr, block, p, nullptr, 0, TransportInfo{});
        e->onNote(e->blockStart, 62, false, 0.8f);
        ASSERT_EQ(e->droneSection, 3) << c.rate;
        ASSERT_EQ(e->sectionNotes.count[3], 1);
        EXPECT_EQ(pc(e->sectionNotes.notes[3][0]), 2);
        const std::int64_t end = e->blockStart + 500;
        e->onPhrase(end, false);
        EXPECT_EQ(e->sectionNotes.count[0], 0);
        EXPECT_EQ(e->sectionNotes.count[3], 1) << "the drone keeps sounding";
        EXPECT_EQ(e->droneReleaseAt - end, c.delay) << c.rate;
        // The engine block releases it once that time has come.
        while (e->blockStart <= e->droneReleaseAt + block && e->droneSection >= 0)
            e->process(in.data(), nullptr, nullptr, block, p, nullptr, 0, TransportInfo{});
        EXPECT_EQ(e->droneSection, -1);
        EXPECT_EQ(e->sectionNotes.count[3], 0);
    }
}

// HOME & FIFTH near the top of the range turns the fifth into a fourth below.
TEST(LiveSinging, TheDronesFifthFallsBelowNearTheTopOfTheRange) {
    auto e = preparedEngine(48000.0, 128);
    EngineParams p = liveParams();
    p.drone = 2;
    p.key = 0;
    seat(*e, p);
    std::int8_t out[3] = {-1, -1, -1};
    e->params.sections[3].octave = 0;
    ASSERT_EQ(e->droneNotes(3, out), 2);
    EXPECT_EQ(pc(out[0]), 0);
    EXPECT_TRUE(out[1] == out[0] + 7 || out[1] == out[0] - 5);
    // An octave up puts the home note high in the section: the second note goes a fourth below.
    e->params.sections[3].octave = 1;
    const int hi = choirTypeProfile(static_cast<ChoirType>(e->params.choir)).sections[3].high;
    ASSERT_EQ(e->droneNotes(3, out), 2);
    if (out[0] + 7 > hi + 12 + 2)
        EXPECT_EQ(out[1], out[0] - 5);
    else
        EXPECT_EQ(out[1], out[0] + 7);
}

} // namespace
} // namespace quillmora
