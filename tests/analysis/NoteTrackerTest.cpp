#include "analysis/NoteTracker.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace quillmora;

namespace {

float hzOf(float midi) { return 440.0f * std::exp2((midi - 69.0f) / 12.0f); }

// Drives a tracker prepared at 250 frames per second (changes hold 11 hops, weak onsets wait 15).
struct Driver {
    NoteTracker tracker;
    int hop = 0;
    std::vector<NoteDecision> decisions; // only the ones with a note on or off, in order
    std::vector<int> at;                 // the hop each of them was returned at

    Driver() { tracker.prepare(250.0f); }

    NoteDecision sing(float midi, float clarity = 0.95f) { return step(hzOf(midi), true, clarity); }
    NoteDecision rest() { return step(0.0f, false, 0.0f); }
    NoteDecision step(float hz, bool voiced, float clarity) {
        const NoteDecision d = tracker.process(hop, hz, voiced, clarity);
        if (d.noteOn || d.noteOff) {
            decisions.push_back(d);
            at.push_back(hop);
        }
        ++hop;
        return d;
    }
    void sing(float midi, int hops, float clarity = 0.95f) {
        for (int i = 0; i < hops; ++i)
            sing(midi, clarity);
    }
    void rest(int hops) {
        for (int i = 0; i < hops; ++i)
            rest();
    }
};

} // namespace

TEST(NoteTracker, PrepareDerivesHopCounts) {
    struct Case {
        float rate;
        int change, weak;
    };
    for (const Case& c : {Case{250, 11, 15}, Case{100, 4, 6}, Case{1000, 45, 60}, Case{0, 4, 6},
                          Case{std::numeric_limits<float>::quiet_NaN(), 4, 6}}) {
        NoteTracker t;
        t.prepare(c.rate);
        EXPECT_EQ(t.changeHops, c.change) << c.rate;
        EXPECT_EQ(t.maxWeakHops, c.weak) << c.rate;
        EXPECT_FALSE(t.active);
        EXPECT_EQ(t.candidate, -1);
        EXPECT_EQ(t.voicedStart, -1);
    }
}

TEST(NoteTracker, ThreeSteadyPitchesStartANoteDatedToTheVoicing) {
    Driver d;
    d.rest(10);
    EXPECT_FALSE(d.sing(69.1f).noteOn);
    EXPECT_FALSE(d.sing(69.2f).noteOn);
    const NoteDecision on = d.sing(69.15f);
    EXPECT_TRUE(on.noteOn);
    EXPECT_FALSE(on.continuation);
    EXPECT_EQ(on.note, 69);
    EXPECT_EQ(on.hop, 10);
    EXPECT_NEAR(on.cents, 15.0f, 0.01f);
    EXPECT_EQ(d.tracker.soundingNote(), 69);

    // Pitches more than 0.9 semitone apart keep collecting; the start is then dated to the voicing.
    Driver u;
    u.rest(5);
    u.sing(60.0f);
    u.sing(61.0f);
    u.sing(62.0f);
    EXPECT_TRUE(u.decisions.empty());
    u.sing(62.0f);
    const NoteDecision late = u.sing(62.1f);
    ASSERT_TRUE(late.noteOn);
    EXPECT_EQ(late.note, 62);
    EXPECT_EQ(late.hop, 5);
}

TEST(NoteTracker, WeakClarityIsSkippedForALimitedTime) {
    Driver d;
    d.sing(64.0f, 15, 0.5f); // fifteen unclear hops are skipped
    EXPECT_TRUE(d.decisions.empty());
    d.sing(64.0f, 3, 0.5f); // from then on they count
    ASSERT_EQ(d.decisions.size(), 1u);
    EXPECT_EQ(d.at[0], 17);
    EXPECT_EQ(d.decisions[0].hop, 0); // within 2 x 15 hops of the voicing: dated back to it

    // An onset found more than 30 hops after the voicing began keeps its own start.
    Driver late;
    late.sing(64.0f, 15, 0.5f);
    for (int i = 0; i < 20; ++i)
        late.sing(i % 2 == 0 ? 62.0f : 64.0f); // unstable: no three pitches within 0.9 semitone
    EXPECT_TRUE(late.decisions.empty());
    late.sing(64.0f, 3);
    ASSERT_EQ(late.decisions.size(), 1u);
    EXPECT_EQ(late.decisions[0].hop, 34);
}

TEST(NoteTracker, HeldNewPitchChangesTheNoteDatedToWhereItBegan) {
    Driver d;
    d.sing(60.0f, 50);
    ASSERT_EQ(d.decisions.size(), 1u);
    // Within 0.62 semitone of the note nothing changes, however long.
    for (int i = 0; i < 100; ++i)
        d.sing(60.0f + 0.55f * std::sin(0.2f * static_cast<float>(i)));
    EXPECT_EQ(d.decisions.size(), 1u);

    // The jump itself is not steady (it moved more than 0.22 semitone); the eleven hops after it are.
    const int jump = d.hop;
    d.sing(62.0f, 11);
    EXPECT_EQ(d.decisions.size(), 1u);
    d.sing(62.0f);
    ASSERT_EQ(d.decisions.size(), 2u);
    const NoteDecision& change = d.decisions[1];
    EXPECT_TRUE(change.noteOn);
    EXPECT_TRUE(change.continuation);
    EXPECT_EQ(change.note, 62);
    EXPECT_EQ(change.hop, jump);
    EXPECT_EQ(d.at[1], jump + 11);
    EXPECT_EQ(change.cents, 0.0f);
}

TEST(NoteTracker, GlideThatNeverHoldsStillDoesNotChangeUntilItSettles) {
    Driver d;
    d.sing(60.0f, 20);
    int firstOn66 = -1;
    for (float m = 60.3f; m <= 66.0f; m += 0.3f) { // 0.3 semitone per hop
        if (firstOn66 < 0 && std::lround(m) == 66)
            firstOn66 = d.hop;
        d.sing(m);
    }
    EXPECT_EQ(d.decisions.size(), 1u);
    d.sing(66.0f, 12);
    ASSERT_EQ(d.decisions.size(), 2u);
    EXPECT_EQ(d.decisions[1].note, 66);
    EXPECT_EQ(d.decisions[1].hop, firstOn66);
}

TEST(NoteTracker, ExcursionThatReturnsDoesNotDateALaterChange) {
    Driver d;
    d.sing(60.0f, 30);
    d.sing(61.0f, 5); // too short to change the note
    d.sing(60.0f, 20);
    const int second = d.hop;
    d.sing(61.0f, 12);
    ASSERT_EQ(d.decisions.size(), 2u);
    EXPECT_EQ(d.decisions[1].note, 61);
    EXPECT_EQ(d.decisions[1].hop, second);
}

TEST(NoteTracker, ThirdUnvoicedHopEndsTheNoteDatedTwoHopsBack) {
    Driver d;
    d.sing(67.0f, 20);
    d.rest(2);
    d.sing(67.0f, 5); // two unvoiced hops keep the note
    EXPECT_EQ(d.decisions.size(), 1u);
    const int gap = d.hop;
    d.rest(2);
    EXPECT_EQ(d.decisions.size(), 1u);
    const NoteDecision off = d.rest();
    EXPECT_TRUE(off.noteOff);
    EXPECT_FALSE(off.noteOn);
    EXPECT_EQ(off.note, -1);
    EXPECT_EQ(off.hop, gap);
    EXPECT_EQ(d.tracker.soundingNote(), -1);
    d.rest(10);
    EXPECT_EQ(d.decisions.size(), 2u);

    // Pitches that are not positive finite numbers count as unvoiced.
    Driver n;
    n.sing(67.0f, 20);
    n.step(std::numeric_limits<float>::quiet_NaN(), true, 0.95f);
    n.step(std::numeric_limits<float>::infinity(), true, 0.95f);
    n.step(-5.0f, true, 0.95f);
    ASSERT_EQ(n.decisions.size(), 2u);
    EXPECT_TRUE(n.decisions[1].noteOff);

    // A new note after the break starts afresh.
    d.sing(55.0f, 3);
    ASSERT_EQ(d.decisions.size(), 3u);
    EXPECT_EQ(d.decisions[2].note, 55);
    EXPECT_FALSE(d.decisions[2].continuation);
}

TEST(NoteTracker, CentsAreClampedAndTrackingAllocatesNothing) {
    NoteTracker t;
    t.prepare(250.0f);
    test::AllocationCounter counter;
    int hop = 0;
    for (; hop < 10; ++hop)
        t.process(hop, hzOf(60.0f), true, 0.95f);
    ASSERT_TRUE(t.active);
    EXPECT_NEAR(t.process(hop++, hzOf(60.4f), true, 0.95f).cents, 40.0f, 0.01f);
    EXPECT_NEAR(t.process(hop++, hzOf(59.5f), true, 0.95f).cents, -50.0f, 0.01f);
    EXPECT_EQ(t.process(hop++, hzOf(64.0f), true, 0.95f).cents, 200.0f);
    EXPECT_EQ(t.process(hop++, hzOf(55.0f), true, 0.95f).cents, -200.0f);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(t.process(hop++, 0.0f, false, 0.0f).cents, 0.0f);
    EXPECT_FALSE(t.active);
    EXPECT_EQ(counter.count(), 0u);
}
