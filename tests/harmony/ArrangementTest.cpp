/*
 * Feeds short sung lines and chord spans to the harmony engine and checks the steps and voicings
 * that come back. Small builders turn seconds and chord names into a timeline and chord spans, and
 * a wrapper fixes the arguments most tests do not vary. The first tests pin exact step borders and
 * flags. Later ones predict the engine's choice from its own candidate list, compare repeated
 * runs, and walk whole arrangements looking for passing pieces and divisi. Nothing is shared
 * between tests: each makes its own engine and timeline.
 */
#include "harmony/ChoirArrangement.h"

#include "tests/support/ArrangementTestUtil.h"

#include <gtest/gtest.h>

#include <vector>

using namespace quillmora;
using namespace quillmora::testing;

namespace {

// Each chord lasts until the next one starts and the final one until end, so {0.0 C}, {1.5 G7}
// with end 5.0 gives C over 0 to 1.5 s and G7 over 1.5 to 5.0 s. The list has to be in time order,
// since nothing sorts it; an empty list gives no spans.
std::vector<ChordSpan> spans(const std::vector<std::pair<double, const char*>>& list, double end) {
    std::vector<ChordSpan> out;
    for (std::size_t i = 0; i < list.size(); ++i)
        out.push_back(ChordSpan{sec(list[i].first), i + 1 < list.size() ? sec(list[i + 1].first) : sec(end),
                                chordOf(list[i].second)});
    return out;
}

// Holds the key at C major, divisi on Auto and both amounts fixed, so a difference between two
// calls comes from the arguments left open here. A melody of -2 is resolved together with the
// style, which is why the checks ask resolvedMelodySection for the section.
ChoirArrangement arrangeDefault(ChoirHarmonyEngine& engine, const PhonemeTimeline& t,
                                const std::vector<ChordSpan>& chords, ArrangementStyle style = ArrangementStyle::Church,
                                int variant = 0, std::uint64_t seed = 7, int melody = -2,
                                const std::vector<const ChoirArrangement*>& earlier = {}) {
    return engine.arrange(t, chords, KeyScale{0, ScaleType::Major}, style, variant, seed, 0.5f, DivisiMode::Auto,
                   1.0f, melody, earlier);
}

// A hymn-like line in C major: long contiguous notes, two phrases, a chord per bar.
PhonemeTimeline hymnLine() {
    std::vector<SungNote> line;
    const int tune[] = {64, 67, 72, 71, 69, 67, 65, 64, 62, 64, 67, 69, 72, 71, 72};
    double t = 0.2;
    // Eight notes of 0.6 s run from 0.2 to 5.0 s; the breath moves the ninth to 5.5 s, and the
    // last ends at 9.7 s.
    for (int i = 0; i < 15; ++i) {
        line.push_back({t, 0.6, tune[i]});
        t += 0.6;
        if (i == 7)
            t += 0.5; // a breath between the phrases
    }
    return sungLine(line);
}

std::vector<ChordSpan> hymnChords() {
    // Up to 9.1 s the changes fall on the start of every second note (1.4 = 0.2 + 2 x 0.6, and 5.5
    // opens the second phrase), so they are not meant to cut a held note.
    return spans({{0.0, "C"}, {1.4, "G"}, {2.6, "Am"}, {3.8, "F"}, {5.5, "G"}, {6.7, "C"}, {7.9, "F"}, {9.1, "G"},
                  {9.7, "C"}},
                 11.0);
}

TEST(Arrangement, TimelineWithoutNotesGivesEmptyArrangement) {
    ChoirHarmonyEngine engine;
    PhonemeTimeline t;
    t.totalSamples = sec(2.0);
    // Key, style, variant and seed are all unlike those the other tests use, so the fields checked
    // below must have been copied from the arguments even though there was nothing to arrange.
    const ChoirArrangement a = engine.arrange(t, hymnChords(), KeyScale{2, ScaleType::Minor}, ArrangementStyle::Pop,
                                       3, 99, 0.5f, DivisiMode::On, 1.0f, -2);
    EXPECT_TRUE(a.steps.empty());
    EXPECT_TRUE(a.voicings.empty());
    EXPECT_EQ(a.style, ArrangementStyle::Pop);
    EXPECT_EQ(a.key, (KeyScale{2, ScaleType::Minor}));
    EXPECT_EQ(a.variant, 3);
    EXPECT_EQ(a.seed, 99u);
    EXPECT_EQ(a.score, ArrangementScore{});
}

TEST(Arrangement, NotesBecomeStepsCutAtChordChanges) {
    ChoirHarmonyEngine engine;
    // Note 0 ends 0.05 s before note 1 starts (joined); note 1 holds across a change at 1.5 s; note 2 starts
    // 0.75 s after note 1 ends (a rest) and meets a change 0.05 s before its end.
    const PhonemeTimeline t = sungLine({{0.5, 0.45, 64}, {1.0, 1.0, 67}, {2.75, 0.8, 65}});
    // The change at 1.5 s lies inside note 1, the one at 2.4 s in the rest, and the one at 3.5 s
    // just before note 2 ends at 3.55 s. Only the first cuts a note, so three notes give four
    // steps.
    const std::vector<ChordSpan> chords = spans({{0.0, "C"}, {1.5, "G7"}, {2.4, "F"}, {3.5, "C"}}, 5.0);
    const ChoirArrangement a = arrangeDefault(engine, t, chords, ArrangementStyle::Pop); // no passing tones

    ASSERT_EQ(a.steps.size(), 4u);
    ASSERT_EQ(a.voicings.size(), 4u);
    const ArrangementStep& s0 = a.steps[0];
    EXPECT_EQ(s0.start, sec(0.5));
    EXPECT_EQ(s0.end, sec(1.0)); // stretched over the short gap
    EXPECT_EQ(s0.chord.name(), "C");
    EXPECT_EQ(s0.noteStart, 1);
    // With nothing before it, the first step still counts as a phrase start, as coming after a
    // rest and as a chord change.
    EXPECT_EQ(s0.phraseStart, 1);
    EXPECT_EQ(s0.afterRest, 1);
    EXPECT_EQ(s0.chordChange, 1);
    EXPECT_EQ(s0.phraseEnd, 0);

    const ArrangementStep& s1 = a.steps[1];
    EXPECT_EQ(s1.start, sec(1.0));
    EXPECT_EQ(s1.end, sec(1.5));
    // The 0.05 s gap was closed by stretching step 0, so this note continues the phrase, still on
    // C.
    EXPECT_EQ(s1.afterRest, 0);
    EXPECT_EQ(s1.phraseStart, 0);
    EXPECT_EQ(s1.chordChange, 0);
    EXPECT_EQ(s1.noteStart, 1);
    EXPECT_EQ(s1.melody, 67);

    const ArrangementStep& s2 = a.steps[2];
    EXPECT_EQ(s2.start, sec(1.5));
    EXPECT_EQ(s2.end, sec(2.0));
    EXPECT_EQ(s2.chord.name(), "G7");
    EXPECT_EQ(s2.noteStart, 0); // second piece of the same note
    EXPECT_EQ(s2.chordChange, 1);
    EXPECT_EQ(s2.phraseEnd, 1); // a rest follows

    const ArrangementStep& s3 = a.steps[3];
    EXPECT_EQ(s3.start, sec(2.75));
    // The F that began during the rest governs the note from its first sample to its last.
    EXPECT_EQ(s3.end, sec(3.55)); // the change at 3.5 s is too close to the end to cut
    EXPECT_EQ(s3.chord.name(), "F");
    EXPECT_EQ(s3.afterRest, 1);
    EXPECT_EQ(s3.phraseStart, 1);
    EXPECT_EQ(s3.phraseEnd, 1);

    for (std::size_t i = 0; i < a.steps.size(); ++i) {
        // With no passing pieces in this style, the voicings run parallel to the steps.
        EXPECT_EQ(a.steps[i].voicing, a.voicings[i]);
        // Steps 1 and 2 are both cut from note 1, so from step 2 on the note index is one less
        // than the step index.
        EXPECT_EQ(a.steps[i].syllable, t.notes[i < 2 ? i : i - 1].syllable);
    }
}

// The change at 1.05 s comes only 0.05 s into the note. Cutting there would leave a sliver on C,
// so G takes the piece from 1.0 s; the change at 1.5 s is far enough from both ends to cut, giving
// G to 1.5 s and Em after it.
TEST(Arrangement, ChangeJustAfterAPieceStartsTakesTheWholePiece) {
    ChoirHarmonyEngine engine;
    const PhonemeTimeline t = sungLine({{1.0, 1.0, 67}});
    const ChoirArrangement a =
        arrangeDefault(engine, t, spans({{0.0, "C"}, {1.05, "G"}, {1.5, "Em"}}, 3.0), ArrangementStyle::Pop);
    ASSERT_EQ(a.steps.size(), 2u);
    EXPECT_EQ(a.steps[0].chord.name(), "G");
    EXPECT_EQ(a.steps[0].start, sec(1.0));
    EXPECT_EQ(a.steps[0].end, sec(1.5));
    EXPECT_EQ(a.steps[1].chord.name(), "Em");
}

TEST(Arrangement, NoteBeforeFirstChordTakesTheTonicTriad) {
    ChoirHarmonyEngine engine;
    const PhonemeTimeline t = sungLine({{0.2, 0.5, 69}, {1.0, 0.5, 72}});
    // Tonic 9 is A, so the fallback must be Am and not the C that arrangeDefault's key would give.
    // The first note ends at 0.7 s, before the F at 0.9 s, and so never meets a chord from the
    // list.
    const ChoirArrangement a = engine.arrange(t, spans({{0.9, "F"}}, 2.0), KeyScale{9, ScaleType::Minor},
                                       ArrangementStyle::Church, 0, 7, 0.5f, DivisiMode::Auto, 1.0f, -2);
    ASSERT_EQ(a.steps.size(), 2u);
    EXPECT_EQ(a.steps[0].chord.name(), "Am");
    EXPECT_EQ(a.steps[1].chord.name(), "F");
}

// The context the search gives a lone step, for predicting its choice from the engine's own candidates.
HarmonyContext loneStepContext(const ArrangementStep& s, KeyScale key, std::uint64_t seed) {
    HarmonyContext c;
    c.key = key;
    c.chord = s.chord;
    c.chordChanged = true;
    // A lone note is the whole of its phrase, so it opens and closes it at once.
    c.phraseStart = c.phraseEnd = c.afterRest = true;
    c.melody = s.melody;
    c.seed = seed;
    return c;
}

// With one step there is no movement between voicings to weigh, so the engine's choice should be
// the cheapest candidate. That lets the test work out the answer by itself, first without a
// penalty and then with one added to the voicing already used.
TEST(Arrangement, EarlierTakesMakeTheirVoicingsDearer) {
    ChoirHarmonyEngine engine;
    const PhonemeTimeline t = sungLine({{0.5, 1.0, 67}});
    const std::vector<ChordSpan> chords = spans({{0.0, "C"}}, 3.0);
    const ChoirArrangement first = arrangeDefault(engine, t, chords);
    ASSERT_EQ(first.voicings.size(), 1u);

    // Seed 7 is arrangeDefault's default; the costs carry a jitter that follows the seed, so
    // another value here could predict another voicing.
    const HarmonyContext ctx = loneStepContext(first.steps[0], first.key, 7);
    const int n = engine.enumerate(ctx, styleProfile(ArrangementStyle::Church));
    // With a single candidate no penalty could change the choice, and the test would prove
    // nothing.
    ASSERT_GT(n, 1);
    const auto cheapest = [&](float penaltyOnFirst) {
        int best = -1;
        float bestCost = 0.0f;
        for (int i = 0; i < n; ++i) {
            const ChoirHarmonyEngine::Candidate& c = engine.candidates()[i];
            const float cost = c.cost + (c.voicing == first.voicings[0] ? penaltyOnFirst : 0.0f);
            // The strict comparison gives a tie to the candidate listed first.
            if (best < 0 || cost < bestCost) {
                best = i;
                bestCost = cost;
            }
        }
        return engine.candidates()[best].voicing;
    };
    EXPECT_EQ(first.voicings[0], cheapest(0.0f));
    // Both predictions are returned by value before the engine arranges again, so they do not
    // depend on what it then does with its candidate list.
    const Voicing expectedSecond = cheapest(kRepeatedVoicingCost);
    const Voicing expectedThird = cheapest(2.0f * kRepeatedVoicingCost);

    const ChoirArrangement second = arrangeDefault(engine, t, chords, ArrangementStyle::Church, 0, 7, -2, {&first});
    EXPECT_EQ(second.voicings[0], expectedSecond);
    // The penalty adds up over earlier takes: the same take listed twice costs double, and the
    // null entry between them is skipped.
    const ChoirArrangement third =
        arrangeDefault(engine, t, chords, ArrangementStyle::Church, 0, 7, -2, {&first, nullptr, &first});
    EXPECT_EQ(third.voicings[0], expectedThird);
}

TEST(Arrangement, SameInputsGiveIdenticalArrangements) {
    ChoirHarmonyEngine engine;
    const PhonemeTimeline t = hymnLine();
    for (int variant = 0; variant < 4; ++variant) {
        const ChoirArrangement a = arrangeDefault(engine, t, hymnChords(), ArrangementStyle::Gospel, variant, 11);
        // The first engine is reused for every variant while this one is new each time, so equal
        // results also show that earlier calls leave no trace in an engine.
        ChoirHarmonyEngine other;
        const ChoirArrangement b = arrangeDefault(other, t, hymnChords(), ArrangementStyle::Gospel, variant, 11);
        EXPECT_EQ(a, b) << variant;
    }
    const ChoirArrangement a = arrangeDefault(engine, t, hymnChords(), ArrangementStyle::Gospel, 1, 11);
    const ChoirArrangement c = arrangeDefault(engine, t, hymnChords(), ArrangementStyle::Gospel, 1, 12);
    EXPECT_NE(a.voicings, c.voicings); // the jitter follows the seed
}

// Every passing piece follows its head directly, carries a diatonic note between the inner voice's notes of
// the two steps around it, and lasts min(0.18 s, a quarter of the original step).
int checkPassingPieces(const ChoirArrangement& a, int melodySection) {
    int found = 0;
    for (std::size_t i = 0; i < a.steps.size(); ++i) {
        const ArrangementStep& p = a.steps[i];
        if (p.passing == 0)
            continue;
        ++found;
        // The checks below read the steps on both sides; recording the failure and moving on keeps
        // those indexes in range.
        if (i == 0 || i + 1 == a.steps.size()) {
            ADD_FAILURE() << "a passing piece needs a step before and after it";
            continue;
        }
        const ArrangementStep& head = a.steps[i - 1];
        const ArrangementStep& next = a.steps[i + 1];
        EXPECT_EQ(head.passing, 0);
        EXPECT_EQ(head.end, p.start);
        EXPECT_EQ(next.start, p.end);
        EXPECT_EQ(next.afterRest, 0);
        EXPECT_EQ(next.phraseStart, 0) << "no passing tone at a phrase end";
        // Head and passing piece together make up the step as it was before the split, which is
        // the length the limits apply to.
        const std::int64_t whole = p.end - head.start;
        EXPECT_GE(whole, sec(0.35));
        // A 0.6 s step gives 0.15 s, a quarter; from 0.72 s upwards the 0.18 s cap decides. The
        // quarter is an integer division in samples.
        EXPECT_EQ(p.end - p.start, std::min(sec(0.18), whole / 4));
        EXPECT_TRUE(p.chord.sameAs(head.chord));
        EXPECT_EQ(p.melody, head.melody);
        // The piece belongs to the note already sounding, so it must not be marked as starting or
        // ending anything.
        EXPECT_EQ(p.noteStart + p.phraseStart + p.phraseEnd + p.chordChange + p.afterRest, 0);
        EXPECT_EQ(p.voicing.soprano, head.voicing.soprano);
        EXPECT_EQ(p.voicing.bass, head.voicing.bass);
        int moved = 0;
        for (int s : {kAlto, kTenor}) {
            if (p.voicing[s] == head.voicing[s])
                continue;
            ++moved;
            EXPECT_NE(s, melodySection) << "the melody section keeps the lead's note";
            const int from = head.voicing[s], to = next.voicing[s], via = p.voicing[s];
            // Only a minor or major third leaves room for a single scale step in between.
            EXPECT_TRUE(std::abs(to - from) == 3 || std::abs(to - from) == 4);
            // The product is positive only when via lies strictly between the two: 60, 62, 64
            // gives 2 x 2 = 4, while 60, 59, 64 gives -1 x 5 = -5.
            EXPECT_TRUE((via - from) * (to - via) > 0) << from << " " << via << " " << to;
            EXPECT_TRUE(a.key.contains(via));
            // Pitch classes 1 and 11 are a semitone above and below the lead in any octave, a
            // clash the passing note has to avoid.
            const int againstLead = pitchClass(via - p.melody);
            EXPECT_TRUE(againstLead != 1 && againstLead != 11);
        }
        EXPECT_GE(moved, 1);
    }
    return found;
}

TEST(Arrangement, PassingTonesOnlyWhereTheyFit) {
    ChoirHarmonyEngine engine;
    // Contiguous notes, a chord on each, so the inner voices move often; one short note and a phrase break.
    std::vector<SungNote> line;
    std::vector<std::pair<double, const char*>> changes;
    const int tune[] = {64, 65, 67, 69, 67, 65, 64, 62, 60, 64, 67, 65, 64, 62, 64, 60};
    const char* harmony[] = {"C", "F", "C", "F", "Em", "Dm", "C", "G", "C", "Am", "C", "Dm", "Am", "G", "C", "C"};
    double t = 0.2;
    for (int i = 0; i < 16; ++i) {
        // At 0.3 s the sixth note is shorter than the 0.35 s a split needs, so it has to stay
        // whole.
        const double len = i == 5 ? 0.3 : 0.7;
        line.push_back({t, len, tune[i]});
        changes.push_back({i == 0 ? 0.0 : t, harmony[i]});
        t += len;
        if (i == 9)
            t += 0.6;
    }
    const PhonemeTimeline tl = sungLine(line);
    const std::vector<ChordSpan> chords = spans(changes, t + 1.0);

    int found = 0;
    for (ArrangementStyle style : {ArrangementStyle::Gospel, ArrangementStyle::Soul, ArrangementStyle::JazzClose}) {
        for (int variant = 0; variant < 4; ++variant) {
            for (std::uint64_t seed = 1; seed <= 4; ++seed) {
                const ChoirArrangement a = arrangeDefault(engine, tl, chords, style, variant, seed);
                const int m = resolvedMelodySection(style, -2);
                // A single take may draw no passing tone, so the count is summed over 3 styles, 4
                // variants and 4 seeds, 48 takes in all.
                found += checkPassingPieces(a, m);
                expectMusicalTake(a, m, styleProfile(style).name);
            }
        }
    }
    EXPECT_GT(found, 0) << "the line should draw some passing tones";

    // A style without passing chance never splits a step.
    const ChoirArrangement plain = arrangeDefault(engine, tl, chords, ArrangementStyle::Pop, 3, 5);
    EXPECT_EQ(plain.steps.size(), plain.voicings.size());
}

TEST(Arrangement, EveryStyleGivesAMusicalTake) {
    ChoirHarmonyEngine engine;
    const PhonemeTimeline t = hymnLine();
    for (int s = 0; s < kNumArrangementStyles; ++s) {
        const auto style = static_cast<ArrangementStyle>(s);
        for (int melody : {-2, -1, 0, 1, 2}) {
            // Taking the variant from the low two bits of the style index covers variants 0 to 3
            // across the styles without another loop.
            const ChoirArrangement a = arrangeDefault(engine, t, hymnChords(), style, s & 3, 3, melody);
            // Cuts at chord changes and passing pieces can only add steps, so fewer steps than
            // notes would mean a lost note.
            ASSERT_GE(a.steps.size(), t.notes.size());
            expectMusicalTake(a, resolvedMelodySection(style, melody),
                              std::string(styleProfile(style).name) + " melody " + std::to_string(melody));
        }
    }
}

TEST(Arrangement, DivisiFollowsTheSettings) {
    ChoirHarmonyEngine engine;
    const PhonemeTimeline t = hymnLine();
    const KeyScale key{0, ScaleType::Major};
    const auto widest = [](const ChoirArrangement& a) {
        int most = 0;
        // Inside this loop sec is a section index and hides the helper that turns seconds into
        // samples.
        for (const ArrangementStep& s : a.steps)
            for (int sec = 0; sec < kNumSections; ++sec)
                most = std::max<int>(most, s.sectionNotes.count[static_cast<std::size_t>(sec)]);
        return most;
    };
    const ChoirArrangement off =
        engine.arrange(t, hymnChords(), key, ArrangementStyle::Gospel, 0, 7, 1.0f, DivisiMode::Off, 1.0f, -2);
    const ChoirArrangement low =
        engine.arrange(t, hymnChords(), key, ArrangementStyle::Gospel, 0, 7, 1.0f, DivisiMode::On, 0.33f, -2);
    const ChoirArrangement full =
        engine.arrange(t, hymnChords(), key, ArrangementStyle::Gospel, 0, 7, 1.0f, DivisiMode::On, 1.0f, -2);
    EXPECT_EQ(widest(off), 1);
    // Divisi is on here, but at 0.33 no section splits; the same call at 1.0 reaches two notes in
    // a section.
    EXPECT_EQ(widest(low), 1);
    EXPECT_EQ(widest(full), 2);
    EXPECT_EQ(off.voicings, full.voicings); // divisi never changes the search
    expectMusicalTake(full, 0, "GOSPEL divisi on");
}

} // namespace
