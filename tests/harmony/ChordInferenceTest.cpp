#include "harmony/ChordInference.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quillmora {
namespace {

using Q = ChordQuality;
constexpr double kRate = 48000.0;

std::int64_t sec(double s) { return static_cast<std::int64_t>(std::llround(s * kRate)); }

// A timeline of notes, each on its own syllable in the given phrase.
struct MelodyBuilder {
    PhonemeTimeline t;
    double at = 0.0;

    MelodyBuilder& note(int midi, double seconds, int phrase, bool continuation = false) {
        Syllable s;
        s.index = static_cast<std::int32_t>(t.syllables.size());
        s.phrase = phrase;
        t.syllables.push_back(s);
        LeadNote n;
        n.start = sec(at);
        n.length = static_cast<std::int32_t>(sec(seconds));
        n.note = midi;
        n.syllable = s.index;
        n.continuation = continuation ? 1 : 0;
        t.notes.push_back(n);
        at += seconds;
        t.totalSamples = sec(at);
        return *this;
    }
    MelodyBuilder& phraseOf(std::initializer_list<int> midi, double seconds, int phrase) {
        for (int m : midi)
            note(m, seconds, phrase);
        return *this;
    }
};

void expectSpan(const ChordSpan& s, std::int64_t start, std::int64_t end, Chord c) {
    EXPECT_EQ(s.start, start);
    EXPECT_EQ(s.end, end);
    EXPECT_TRUE(s.chord.sameAs(c)) << s.chord.name() << " instead of " << c.name();
}

TEST(ChordInference, NoNotesNoChords) {
    PhonemeTimeline t;
    t.totalSamples = sec(3.0);
    const MelodyHarmony h = harmonizeMelody(t, KeyScale{}, 1.1, 0);
    EXPECT_TRUE(h.spans.empty());
    EXPECT_EQ(h.confidence, 0.0f);
    EXPECT_FALSE(h.fallback);
}

TEST(ChordInference, TwelveNoteMelodyInCMajor) {
    MelodyBuilder b;
    b.phraseOf({60, 64, 67, 65, 69, 72}, 0.5, 0).phraseOf({67, 71, 74, 72, 76, 79}, 0.5, 1);
    const MelodyHarmony h = harmonizeMelody(b.t, KeyScale{0, ScaleType::Major}, 1.1, 0);
    ASSERT_EQ(h.spans.size(), 4u);
    expectSpan(h.spans[0], 0, sec(1.5), Chord{0, Q::Major, -1});
    expectSpan(h.spans[1], sec(1.5), sec(3.0), Chord{5, Q::Major, -1});
    expectSpan(h.spans[2], sec(3.0), sec(4.5), Chord{7, Q::Major, -1});
    expectSpan(h.spans[3], sec(4.5), sec(6.0), Chord{0, Q::Major, -1});
    EXPECT_FLOAT_EQ(h.confidence, 1.0f);
    EXPECT_FALSE(h.fallback);
    for (const ChordSpan& s : h.spans)
        EXPECT_FLOAT_EQ(s.chord.confidence, 1.0f);
}

TEST(ChordInference, SingleNoteCoversTheTake) {
    MelodyBuilder b;
    b.at = 1.0;
    b.note(64, 0.5, 0);
    b.t.totalSamples = sec(4.0);
    MelodyHarmony h = harmonizeMelody(b.t, KeyScale{}, 1.1, 0);
    ASSERT_EQ(h.spans.size(), 1u);
    expectSpan(h.spans[0], 0, sec(4.0), Chord{0, Q::Major, -1});

    b.t.totalSamples = 0; // the note's end wins over a shorter total
    h = harmonizeMelody(b.t, KeyScale{}, 1.1, 0);
    ASSERT_EQ(h.spans.size(), 1u);
    EXPECT_EQ(h.spans[0].end, sec(1.5));
}

TEST(ChordInference, SpansFollowPhrasesAndContinuations) {
    const KeyScale cMajor{0, ScaleType::Major};
    // C then G in a new phrase: the G opens its own span although the first is young.
    MelodyBuilder split;
    split.note(60, 0.3, 0).note(67, 0.3, 1).note(71, 0.3, 1).note(74, 0.3, 1);
    MelodyHarmony h = harmonizeMelody(split.t, cMajor, 1.1, 0);
    ASSERT_EQ(h.spans.size(), 2u);
    expectSpan(h.spans[0], 0, sec(0.3), Chord{0, Q::Major, -1});
    expectSpan(h.spans[1], sec(0.3), sec(1.2), Chord{7, Q::Major, -1});

    // The same G as a continuation note stays in the open span: one span, and C (with its first-note weight)
    // against G, B, D.
    MelodyBuilder joined;
    joined.note(60, 0.3, 0).note(67, 0.3, 1, true).note(71, 0.3, 1).note(74, 0.3, 1);
    h = harmonizeMelody(joined.t, cMajor, 1.1, 0);
    ASSERT_EQ(h.spans.size(), 1u);
    EXPECT_EQ(h.spans[0].end, sec(1.2));

    // A continuation joins only while the span is younger than the minimum length.
    MelodyBuilder old;
    old.note(60, 1.2, 0).note(67, 0.3, 1, true);
    h = harmonizeMelody(old.t, cMajor, 1.1, 0);
    ASSERT_EQ(h.spans.size(), 2u);
    EXPECT_EQ(h.spans[1].start, sec(1.2));

    // Notes without a syllable share phrase -1 and so stay together.
    MelodyBuilder loose;
    loose.phraseOf({60, 64, 67}, 0.3, 0);
    for (LeadNote& n : loose.t.notes)
        n.syllable = -1;
    h = harmonizeMelody(loose.t, cMajor, 1.1, 0);
    ASSERT_EQ(h.spans.size(), 1u);
}

TEST(ChordInference, SameDegreeSpansMerge) {
    MelodyBuilder b;
    b.phraseOf({60, 64, 67}, 0.5, 0).phraseOf({64, 67, 72}, 0.5, 1).phraseOf({67, 71, 74}, 0.5, 2);
    const MelodyHarmony h = harmonizeMelody(b.t, KeyScale{0, ScaleType::Major}, 1.1, 0);
    ASSERT_EQ(h.spans.size(), 2u);
    expectSpan(h.spans[0], 0, sec(3.0), Chord{0, Q::Major, -1});
    expectSpan(h.spans[1], sec(3.0), sec(4.5), Chord{7, Q::Major, -1});
}

TEST(ChordInference, PoorFitFallsBackToPrimaryChords) {
    // C D E F in one span: the best triad explains it with a mean fit of about 0.384.
    MelodyBuilder b;
    b.phraseOf({60, 62, 64, 65}, 0.25, 0);
    MelodyHarmony h = harmonizeMelody(b.t, KeyScale{0, ScaleType::Major}, 1.1, 0);
    EXPECT_TRUE(h.fallback);
    ASSERT_EQ(h.spans.size(), 1u);
    expectSpan(h.spans[0], 0, sec(1.0), Chord{0, Q::Major, -1});
    const float q = (1.3f - 0.25f + 0.85f - 0.25f) / 4.3f;
    EXPECT_NEAR(h.confidence, (q - 0.25f) / 0.45f * 0.8f, 1e-5f);
    EXPECT_FLOAT_EQ(h.spans[0].chord.confidence, h.confidence);

    // Nothing in the key at all: confidence 0.
    MelodyBuilder chromatic;
    chromatic.phraseOf({61, 63, 66}, 0.5, 0);
    h = harmonizeMelody(chromatic.t, KeyScale{0, ScaleType::Major}, 1.1, 0);
    EXPECT_TRUE(h.fallback);
    EXPECT_EQ(h.confidence, 0.0f);
    EXPECT_LE(h.confidence, 0.8f);
}

TEST(ChordInference, LeadingToneGivesMinorKeysAMajorDominant) {
    const KeyScale aMinor{9, ScaleType::Minor};
    MelodyBuilder raised;
    raised.phraseOf({69, 72, 76}, 0.4, 0).phraseOf({76, 68, 71}, 0.4, 1).phraseOf({69, 72, 76}, 0.4, 2);
    MelodyHarmony h = harmonizeMelody(raised.t, aMinor, 1.1, 0);
    ASSERT_EQ(h.spans.size(), 3u);
    EXPECT_TRUE(h.spans[1].chord.sameAs(Chord{4, Q::Major, -1})) << h.spans[1].chord.name();

    MelodyBuilder natural;
    natural.phraseOf({69, 72, 76}, 0.4, 0).phraseOf({76, 67, 71}, 0.4, 1).phraseOf({69, 72, 76}, 0.4, 2);
    h = harmonizeMelody(natural.t, aMinor, 1.1, 0);
    ASSERT_EQ(h.spans.size(), 3u);
    EXPECT_TRUE(h.spans[1].chord.sameAs(Chord{4, Q::Minor, -1})) << h.spans[1].chord.name();
}

TEST(ChordInference, AmbiguousNotesSteerAwayFromChordsHoldingThem) {
    // A held D prefers D minor (root), but with F in doubt G major (D as fifth) takes over.
    const KeyScale cMajor{0, ScaleType::Major};
    MelodyBuilder b;
    b.phraseOf({62, 62}, 0.6, 0);
    MelodyHarmony h = harmonizeMelody(b.t, cMajor, 1.1, 0);
    ASSERT_EQ(h.spans.size(), 1u);
    EXPECT_TRUE(h.spans[0].chord.sameAs(Chord{2, Q::Minor, -1})) << h.spans[0].chord.name();
    h = harmonizeMelody(b.t, cMajor, 1.1, 1u << 5);
    ASSERT_EQ(h.spans.size(), 1u);
    EXPECT_TRUE(h.spans[0].chord.sameAs(Chord{7, Q::Major, -1})) << h.spans[0].chord.name();
}

TEST(ChordInference, ChordTimelineFromList) {
    const std::vector<Chord> cg = parseChordList("C G");
    auto spans = chordTimelineFromList(cg, 2.0, sec(5.0), kRate, sec(0.25));
    ASSERT_EQ(spans.size(), 3u);
    expectSpan(spans[0], 0, sec(2.25), Chord{0, Q::Major, -1});
    expectSpan(spans[1], sec(2.25), sec(4.25), Chord{7, Q::Major, -1});
    expectSpan(spans[2], sec(4.25), sec(5.0), Chord{0, Q::Major, -1});
    EXPECT_EQ(spans[0].chord.confidence, 1.0f);

    EXPECT_TRUE(chordTimelineFromList({}, 2.0, sec(5.0), kRate, 0).empty());
    EXPECT_TRUE(chordTimelineFromList(cg, 0.0, sec(5.0), kRate, 0).empty());
    EXPECT_TRUE(chordTimelineFromList(cg, -1.0, sec(5.0), kRate, 0).empty());
    EXPECT_TRUE(chordTimelineFromList(cg, std::nan(""), sec(5.0), kRate, 0).empty());
    EXPECT_TRUE(chordTimelineFromList(cg, 2.0, sec(5.0), kRate, sec(5.0)).empty());

    // An enormous chord length gives one span without overflowing the position.
    spans = chordTimelineFromList(cg, 1e300, sec(5.0), kRate, sec(1.0));
    ASSERT_EQ(spans.size(), 1u);
    expectSpan(spans[0], 0, sec(5.0), Chord{0, Q::Major, -1});
    // A chord length under a tenth of a second (here under one sample) is laid at a tenth of a second, still
    // cycling the list.
    spans = chordTimelineFromList(cg, 1e-9, sec(1.0), kRate, 0);
    ASSERT_EQ(spans.size(), 10u);
    EXPECT_EQ(spans[3].start, 3 * sec(0.1));
    EXPECT_TRUE(spans[3].chord.sameAs(Chord{7, Q::Major, -1}));
}

TEST(LiveChordFollower, ChoosesKeepsAndResets) {
    LiveChordFollower f;
    f.setKey(KeyScale{0, ScaleType::Major});
    // First note E: the tonic triad wins with its tonic weight.
    Chord c = f.onLeadNote(64, true);
    EXPECT_TRUE(c.sameAs(Chord{0, Q::Major, -1}));
    EXPECT_EQ(c.confidence, 0.5f);
    EXPECT_TRUE(f.hasChord);
    EXPECT_EQ(f.degree, 0);

    EXPECT_TRUE(f.onLeadNote(76, false).sameAs(Chord{0, Q::Major, -1})); // chord tone keeps it
    EXPECT_TRUE(f.onLeadNote(66, false).sameAs(Chord{0, Q::Major, -1})); // F# is outside the key
    EXPECT_TRUE(f.onLeadNote(66, true).sameAs(Chord{0, Q::Major, -1}));  // also at a phrase start
    // F: Dm (third) 0.97, F (root) 1.22, Bdim (fifth) 0.55 with transitions from I.
    EXPECT_TRUE(f.onLeadNote(65, false).sameAs(Chord{5, Q::Major, -1}));
    EXPECT_EQ(f.degree, 3);
    // C is a tone of F: kept inside the phrase, re-chosen at a phrase start (tonic root 1.3 beats F's fifth).
    EXPECT_TRUE(f.onLeadNote(72, false).sameAs(Chord{5, Q::Major, -1}));
    EXPECT_TRUE(f.onLeadNote(72, true).sameAs(Chord{0, Q::Major, -1}));
    // B from I: G major (third 0.85 + 0.1 + 0.12) beats Em (fifth) and Bdim (root).
    EXPECT_TRUE(f.onLeadNote(71, false).sameAs(Chord{7, Q::Major, -1}));
    EXPECT_EQ(f.degree, 4);

    // A key change forgets the chord but not the degree; the same key changes nothing.
    f.setKey(KeyScale{0, ScaleType::Major});
    EXPECT_TRUE(f.hasChord);
    f.setKey(KeyScale{2, ScaleType::Major});
    EXPECT_FALSE(f.hasChord);
    EXPECT_EQ(f.degree, 4);
    // An out-of-key note with no chord takes the chord of the current degree (V of D is A).
    EXPECT_TRUE(f.onLeadNote(65, false).sameAs(Chord{9, Q::Major, -1}));
    EXPECT_EQ(f.degree, 4);
}

TEST(LiveChordFollower, HintsShapeTheChoice) {
    LiveChordFollower f;
    f.setKey(KeyScale{9, ScaleType::Minor});
    f.majorDominant = true;
    // A fresh G# (outside A natural minor) finds the major dominant.
    EXPECT_TRUE(f.onLeadNote(68, true).sameAs(Chord{4, Q::Major, -1}));
    EXPECT_EQ(f.degree, 4);
    // Without the hint no triad holds G#, so the chord of the current degree is taken, now minor.
    f.hasChord = false;
    f.majorDominant = false;
    EXPECT_TRUE(f.onLeadNote(68, true).sameAs(Chord{4, Q::Minor, -1}));

    // Fresh A in C major: Am (root) beats F (third) and Dm (fifth).
    LiveChordFollower g;
    EXPECT_TRUE(g.onLeadNote(69, true).sameAs(Chord{9, Q::Minor, -1}));
    // Fresh D prefers Dm, but G major when F is in doubt.
    g.hasChord = false;
    EXPECT_TRUE(g.onLeadNote(62, true).sameAs(Chord{2, Q::Minor, -1}));
    g.hasChord = false;
    g.avoid = 1u << 5;
    EXPECT_TRUE(g.onLeadNote(62, true).sameAs(Chord{7, Q::Major, -1}));
}

TEST(LiveChordFollower, DoesNotAllocate) {
    LiveChordFollower f;
    f.majorDominant = true;
    f.avoid = 1u << 10;
    test::AllocationCounter counter;
    for (int i = 0; i < 2000; ++i) {
        if (i % 300 == 0)
            f.setKey(KeyScale{i % 12, static_cast<ScaleType>(i % kNumScales)});
        f.onLeadNote(40 + (i * 7) % 41, i % 5 == 0);
    }
    EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace quillmora
