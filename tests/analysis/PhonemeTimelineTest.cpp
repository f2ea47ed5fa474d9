/*
 * Checks how a flat list of phoneme events becomes syllables and phrases, how notes are linked to
 * those syllables, and how articulation frames are stored as bytes. Most tests get a timeline from
 * timelineOf with its structure already built, while the ones that need stale or preset fields
 * call rebuildStructure themselves. Events, syllables, phrases and notes refer to each other by
 * index, and expectConsistent follows the links between the first three in both directions.
 * Positions and lengths are in samples, so limits given in seconds are converted at the default 48
 * kHz.
 */
#include "analysis/PhonemeTimeline.h"
#include "tests/support/TimelineTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace quillmora;
using quillmora::testing::ev;
using quillmora::testing::noteAt;
using quillmora::testing::timelineOf;

namespace {

using P = Phoneme;
using Role = SyllableRole;

// Keeps the list order, so comparing the result also checks the order of consonants within a
// cluster.
std::vector<P> phonemesOf(const std::vector<ConsonantSegment>& segs) {
    std::vector<P> out;
    for (const ConsonantSegment& s : segs)
        out.push_back(s.phoneme);
    return out;
}

// Every structural invariant the rest of the system relies on.
void expectConsistent(const PhonemeTimeline& t) {
    for (std::size_t i = 0; i < t.events.size(); ++i) {
        const PhonemeEvent& e = t.events[i];
        EXPECT_EQ(e.index, static_cast<int>(i));
        EXPECT_EQ(e.phonemeClass, phonemeInfo(e.phoneme).phonemeClass);
        if (e.syllable < 0) {
            EXPECT_EQ(e.phrase, -1);
            continue;
        }
        // Fatal because the next line indexes with this value. A fatal failure leaves only this
        // helper; the calling test carries on.
        ASSERT_LT(e.syllable, static_cast<int>(t.syllables.size()));
        const Syllable& s = t.syllables[static_cast<std::size_t>(e.syllable)];
        EXPECT_EQ(e.phrase, s.phrase);
        int listed = 0;
        // Counts how often the syllable points back at this event. Zero would mean a one-sided
        // link, and two that the event was listed twice, for example as both onset and coda.
        if (e.role == Role::Nucleus)
            listed = s.nucleus.event == e.index;
        for (const auto* list : {&s.onset, &s.coda})
            for (const ConsonantSegment& c : *list)
                if (c.event == e.index) {
                    EXPECT_EQ(e.role, list == &s.onset ? Role::Onset : Role::Coda);
                    ++listed;
                }
        EXPECT_EQ(listed, 1) << "event " << i;
    }
    // Phrases must cover the syllable list without gaps or overlaps. This is the running total of
    // syllables so far: counts of 1, 2 and 1 require first syllables 0, 1 and 3.
    int next = 0;
    for (std::size_t p = 0; p < t.phrases.size(); ++p) {
        const LyricPhrase& ph = t.phrases[p];
        EXPECT_EQ(ph.index, static_cast<int>(p));
        EXPECT_EQ(ph.firstSyllable, next);
        // An empty phrase would make next - 1 point at the previous phrase's last syllable, or at
        // -1 in the first phrase.
        ASSERT_GT(ph.syllableCount, 0);
        next += ph.syllableCount;
        const Syllable& last = t.syllables[static_cast<std::size_t>(next - 1)];
        EXPECT_EQ(ph.start, t.syllables[static_cast<std::size_t>(ph.firstSyllable)].start);
        EXPECT_EQ(ph.end, last.end);
        for (int j = ph.firstSyllable; j < next; ++j)
            EXPECT_EQ(t.syllables[static_cast<std::size_t>(j)].phrase, ph.index);
    }
    // Catches syllables left over after the last phrase.
    EXPECT_EQ(next, static_cast<int>(t.syllables.size()));
    for (std::size_t j = 0; j < t.syllables.size(); ++j)
        EXPECT_EQ(t.syllables[j].index, static_cast<int>(j));
}

} // namespace

TEST(PhonemeTimeline, DefaultsAreAnEmptyTakeAt48k) {
    const PhonemeTimeline t;
    EXPECT_EQ(t.sampleRate, 48000.0);
    EXPECT_EQ(t.hop, 192);
    EXPECT_EQ(t.totalSamples, 0);
    const ArticFrame f;
    EXPECT_EQ(f.f1, 600.0f);
    EXPECT_EQ(f.f2, 1200.0f);
    EXPECT_EQ(f.f3, 2500.0f);
    EXPECT_EQ(f.vowelWeight, (std::array<float, 3>{1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(f.vowelTract, (std::array<std::uint8_t, 3>{2, 2, 2}));
    EXPECT_EQ(f.note, -1);
    EXPECT_EQ(f.event, -1);
    EXPECT_EQ(f.phoneme, P::SIL);
    // The default nucleus agrees with the default frame above: AH has tract 2, the tract that
    // carries the frame's whole vowel weight.
    const SyllableNucleus n;
    EXPECT_EQ(n.phoneme, P::AH);
    EXPECT_EQ(n.tract, 2);
    EXPECT_EQ(n.tract2, -1);
}

TEST(PhonemeTimeline, EmptyEventsGiveNoStructureAndUnlinkedNotes) {
    PhonemeTimeline t;
    t.notes = {noteAt(0, 100), noteAt(500, 100)};
    // A leftover link from an earlier structure; the pass must reset it even though there is no
    // syllable to link to.
    t.notes[0].syllable = 4;
    t.notes[1].continuation = 1;
    t.rebuildStructure();
    EXPECT_TRUE(t.syllables.empty());
    EXPECT_TRUE(t.phrases.empty());
    EXPECT_EQ(t.notes[0].syllable, -1);
    EXPECT_EQ(t.notes[1].syllable, -1);
    EXPECT_EQ(t.notes[1].continuation, 1); // unlinked notes keep their flag
}

TEST(PhonemeTimeline, LengthsFollowTheNextStartAndTheTake) {
    PhonemeTimeline t = timelineOf({ev(P::AA, 0), ev(P::S, 1000), ev(P::T, 1000), ev(P::AA, 900)}, 5000);
    EXPECT_EQ(t.events[0].length, 1000);
    EXPECT_EQ(t.events[1].length, 0); // next starts at the same sample
    EXPECT_EQ(t.events[2].length, 0); // next starts earlier
    // With no next event, the end of the take closes it: 5000 - 900.
    EXPECT_EQ(t.events[3].length, 4100);

    // A take that does not reach beyond the last start leaves that event's length alone.
    PhonemeTimeline u;
    u.totalSamples = 800;
    u.events = {ev(P::AA, 0), ev(P::IY, 800)};
    // A marker value: recomputing the length from the take would give 800 - 800 = 0 instead.
    u.events[1].length = 321;
    u.rebuildStructure();
    EXPECT_EQ(u.events[1].length, 321);
    u.totalSamples = 100;
    u.rebuildStructure();
    EXPECT_EQ(u.events[1].length, 321);
}

TEST(PhonemeTimeline, ShortSilenceBeforeAStopIsAClosure) {
    // AA, SIL 0.05 s, K, AA: one phrase, K opens the second syllable.
    PhonemeTimeline t = timelineOf({ev(P::AA, 0), ev(P::SIL, 10000), ev(P::K, 12400), ev(P::AA, 14400)}, 30000);
    ASSERT_EQ(t.syllables.size(), 2u);
    EXPECT_EQ(t.phrases.size(), 1u);
    EXPECT_EQ(phonemesOf(t.syllables[1].onset), std::vector<P>{P::K});
    EXPECT_TRUE(t.syllables[0].coda.empty());
    // The closure silence itself stays outside both syllables, although it lies between them.
    EXPECT_EQ(t.events[1].role, Role::None);
    EXPECT_EQ(t.events[1].syllable, -1);
    EXPECT_EQ(t.events[2].role, Role::Onset);
    expectConsistent(t);

    // 0.3 s of silence is a pause: two phrases, K still opens the second syllable.
    PhonemeTimeline u = timelineOf({ev(P::AA, 0), ev(P::SIL, 10000), ev(P::K, 24400), ev(P::AA, 26400)}, 40000);
    ASSERT_EQ(u.syllables.size(), 2u);
    ASSERT_EQ(u.phrases.size(), 2u);
    EXPECT_EQ(phonemesOf(u.syllables[1].onset), std::vector<P>{P::K});
    EXPECT_EQ(u.phrases[1].firstSyllable, 1);
    // A pause opened this phrase, not a breath.
    EXPECT_EQ(u.phrases[1].afterBreath, 0);
    EXPECT_EQ(u.events[2].phrase, 1);
    expectConsistent(u);
}

// These takes have two consonants after the silence because one cannot tell the cases apart: a
// lone K opens the next syllable whether the silence counts as a closure or a pause.
TEST(PhonemeTimeline, ClosureRuleNeedsAStopAfterTheSilence) {
    // Before a stop the short silence is skipped, so K R split across the syllables (VC.CV) ...
    PhonemeTimeline stop =
        timelineOf({ev(P::AA, 0), ev(P::SIL, 10000), ev(P::K, 11000), ev(P::R, 12000), ev(P::AA, 13000)}, 20000);
    ASSERT_EQ(stop.syllables.size(), 2u);
    EXPECT_EQ(phonemesOf(stop.syllables[0].coda), std::vector<P>{P::K});
    EXPECT_EQ(phonemesOf(stop.syllables[1].onset), std::vector<P>{P::R});
    // ... before a sibilant it ends the syllable, and S R both open the next one.
    PhonemeTimeline sib =
        timelineOf({ev(P::AA, 0), ev(P::SIL, 10000), ev(P::S, 11000), ev(P::R, 12000), ev(P::AA, 13000)}, 20000);
    ASSERT_EQ(sib.syllables.size(), 2u);
    EXPECT_TRUE(sib.syllables[0].coda.empty());
    EXPECT_EQ(phonemesOf(sib.syllables[1].onset), (std::vector<P>{P::S, P::R}));
    // The silence lasts 1000 samples, enough to end a syllable before S but far below the 0.25 s
    // that starts a phrase.
    EXPECT_EQ(sib.phrases.size(), 1u);
    // The closure length limit is 0.12 s (5760 samples at 48 kHz): exactly that long is a silence.
    PhonemeTimeline edge =
        timelineOf({ev(P::AA, 0), ev(P::SIL, 10000), ev(P::K, 15760), ev(P::R, 16000), ev(P::AA, 17000)}, 20000);
    // 15760 - 10000 is 5760, which is not below the limit, so both consonants land after the
    // silence. One sample less, in the next take, makes it a closure and K moves to the first
    // syllable's coda.
    EXPECT_EQ(phonemesOf(edge.syllables[1].onset), (std::vector<P>{P::K, P::R}));
    PhonemeTimeline justUnder =
        timelineOf({ev(P::AA, 0), ev(P::SIL, 10000), ev(P::K, 15759), ev(P::R, 16000), ev(P::AA, 17000)}, 20000);
    EXPECT_EQ(phonemesOf(justUnder.syllables[1].onset), std::vector<P>{P::R});
}

TEST(PhonemeTimeline, ConsonantsBetweenVowelsSplitByCount) {
    // Entry j of onsets and codas belongs to syllable j. Between two vowels a single consonant
    // goes to the later syllable; of two or more, the first closes the earlier one and the rest
    // open the later.
    struct Case {
        std::vector<P> phonemes;
        std::vector<std::vector<P>> onsets, codas;
    };
    const Case cases[] = {
        // HH AH L OW: one consonant between vowels starts the second syllable.
        {{P::HH, P::AH, P::L, P::OW}, {{P::HH}, {P::L}}, {{}, {}}},
        // AA N D AA: the first of two closes the earlier syllable.
        {{P::AA, P::N, P::D, P::AA}, {{}, {P::D}}, {{P::N}, {}}},
        // VC.CCV
        {{P::AA, P::N, P::S, P::T, P::R, P::IY}, {{}, {P::S, P::T, P::R}}, {{P::N}, {}}},
        // Consonants before the first vowel all open it; trailing ones all close the last.
        {{P::S, P::T, P::R, P::EY, P::N, P::JH}, {{P::S, P::T, P::R}}, {{P::N, P::JH}}},
    };
    for (const Case& c : cases) {
        std::vector<PhonemeEvent> events;
        for (std::size_t i = 0; i < c.phonemes.size(); ++i)
            events.push_back(ev(c.phonemes[i], static_cast<std::int64_t>(i) * 1000));
        // Starts are 1000 samples apart and the longest case has six phonemes, so the last one
        // starts at 5000, well inside the take.
        const PhonemeTimeline t = timelineOf(events, 10000);
        SCOPED_TRACE(t.describe());
        ASSERT_EQ(t.syllables.size(), c.onsets.size());
        for (std::size_t j = 0; j < c.onsets.size(); ++j) {
            EXPECT_EQ(phonemesOf(t.syllables[j].onset), c.onsets[j]);
            EXPECT_EQ(phonemesOf(t.syllables[j].coda), c.codas[j]);
        }
        EXPECT_EQ(t.phrases.size(), 1u);
        expectConsistent(t);
    }
}

TEST(PhonemeTimeline, SyllableRecordsCarryTimesAndTracts) {
    // S AY (long) L: onset from S, diphthong nucleus, coda L ending at the take's end.
    const PhonemeTimeline t = timelineOf({ev(P::S, 100), ev(P::AY, 2000), ev(P::L, 9000)}, 12000);
    ASSERT_EQ(t.syllables.size(), 1u);
    const Syllable& s = t.syllables[0];
    // The syllable runs from its first onset consonant to the end of its last coda consonant, here
    // 9000 + 3000, not just over the nucleus.
    EXPECT_EQ(s.start, 100);
    EXPECT_EQ(s.end, 12000);
    EXPECT_EQ(s.nucleus.event, 1);
    EXPECT_EQ(s.nucleus.phoneme, P::AY);
    EXPECT_EQ(s.nucleus.start, 2000);
    EXPECT_EQ(s.nucleus.length, 7000);
    EXPECT_EQ(s.nucleus.tract, 0);
    EXPECT_EQ(s.nucleus.tract2, 6);
    ASSERT_EQ(s.onset.size(), 1u);
    EXPECT_EQ(s.onset[0], (ConsonantSegment{0, P::S, 100, 1900, 0}));
    ASSERT_EQ(s.coda.size(), 1u);
    EXPECT_EQ(s.coda[0], (ConsonantSegment{2, P::L, 9000, 3000, 1}));
    EXPECT_TRUE(s.text.empty());
    EXPECT_EQ(t.phrases[0].start, 100);
    EXPECT_EQ(t.phrases[0].end, 12000);
}

TEST(PhonemeTimeline, TrailingConsonantsAfterASilenceCloseTheLastSyllable) {
    const PhonemeTimeline t = timelineOf({ev(P::AA, 0), ev(P::SIL, 5000), ev(P::S, 30000)}, 35000);
    ASSERT_EQ(t.syllables.size(), 1u);
    // The silence lasts 25000 samples, far beyond a closure, but no later vowel exists for S to
    // open, so it goes back to the syllable before.
    EXPECT_EQ(phonemesOf(t.syllables[0].coda), std::vector<P>{P::S});
    EXPECT_EQ(t.events[2].role, Role::Coda);
    // The syllable's end therefore stretches across the silence to the end of S.
    EXPECT_EQ(t.syllables[0].end, 35000);
    expectConsistent(t);

    // Without a nucleus no syllable forms, so the consonants stay unassigned.
    const PhonemeTimeline none = timelineOf({ev(P::S, 0), ev(P::T, 1000)}, 2000);
    EXPECT_TRUE(none.syllables.empty());
    EXPECT_TRUE(none.phrases.empty());
    for (const PhonemeEvent& e : none.events) {
        EXPECT_EQ(e.role, Role::None);
        EXPECT_EQ(e.syllable, -1);
    }
}

TEST(PhonemeTimeline, LockedNucleusNeedsATract) {
    // A locked M marked nucleus is a syllable of its own; an unlocked one is just a consonant.
    const PhonemeTimeline hum = timelineOf({ev(P::M, 0, true, Role::Nucleus), ev(P::AA, 5000)}, 10000);
    // The lock makes the stored role count, and M can carry it because it has a tract of its own
    // (15).
    ASSERT_EQ(hum.syllables.size(), 2u);
    EXPECT_EQ(hum.syllables[0].nucleus.phoneme, P::M);
    EXPECT_EQ(hum.syllables[0].nucleus.tract, 15);
    const PhonemeTimeline plain = timelineOf({ev(P::M, 0, false, Role::Nucleus), ev(P::AA, 5000)}, 10000);
    ASSERT_EQ(plain.syllables.size(), 1u);
    EXPECT_EQ(plain.events[0].role, Role::Onset);

    // S has no tract: locked as nucleus it joins the syllable next to it as a consonant ...
    const PhonemeTimeline joined = timelineOf({ev(P::S, 0, true, Role::Nucleus), ev(P::AA, 5000)}, 10000);
    ASSERT_EQ(joined.syllables.size(), 1u);
    EXPECT_EQ(joined.events[0].role, Role::Onset);
    EXPECT_EQ(joined.events[0].syllable, 0);
    // ... and keeps its nucleus role, unassigned, only when no syllable takes it.
    const PhonemeTimeline alone = timelineOf({ev(P::S, 0, true, Role::Nucleus)}, 10000);
    EXPECT_TRUE(alone.syllables.empty());
    // A nucleus role therefore does not prove that a syllable exists; the syllable index has to be
    // checked too.
    EXPECT_EQ(alone.events[0].role, Role::Nucleus);
    EXPECT_EQ(alone.events[0].syllable, -1);

    // Roles other than a locked nucleus are always recomputed.
    const PhonemeTimeline stale = timelineOf({ev(P::AA, 0, true, Role::Coda), ev(P::SIL, 5000, true, Role::Onset)}, 9000);
    // The lock does not protect these roles: AA is a vowel and becomes a nucleus again, and the
    // silence loses its onset role.
    EXPECT_EQ(stale.events[0].role, Role::Nucleus);
    EXPECT_EQ(stale.events[1].role, Role::None);
}

TEST(PhonemeTimeline, PhrasesStartAfterBreathsAndLongSilences) {
    const PhonemeTimeline t = timelineOf(
        {
            ev(P::BREATH, 0),      // before the first syllable
            ev(P::L, 10000),  ev(P::AA, 11000), //
            ev(P::BREATH, 20000), // short breath still starts a phrase
            ev(P::N, 21000),  ev(P::OW, 22000), //
            ev(P::SIL, 30000),    // 0.2 s: no new phrase
            ev(P::M, 39600),  ev(P::IY, 40000), //
            ev(P::SIL, 50000),    // 0.25 s exactly: new phrase
            ev(P::AA, 62000),
        },
        70000);
    ASSERT_EQ(t.syllables.size(), 4u);
    ASSERT_EQ(t.phrases.size(), 3u);
    // The breath at 0 counts for the first phrase even though no syllable comes before it.
    EXPECT_EQ(t.phrases[0].afterBreath, 1);
    EXPECT_EQ(t.phrases[0].syllableCount, 1);
    EXPECT_EQ(t.phrases[1].afterBreath, 1);
    EXPECT_EQ(t.phrases[1].firstSyllable, 1);
    // The silence inside this phrase lasts 9600 samples, which lies between the two limits: too
    // long for a closure (5760), too short for a new phrase (12000).
    EXPECT_EQ(t.phrases[1].syllableCount, 2);
    EXPECT_EQ(t.phrases[2].afterBreath, 0);
    EXPECT_EQ(t.phrases[2].firstSyllable, 3);
    // Breaths and pauses belong to no syllable.
    EXPECT_EQ(t.events[0].syllable, -1);
    EXPECT_EQ(t.events[3].syllable, -1);
    EXPECT_EQ(phonemesOf(t.syllables[2].onset), std::vector<P>{P::M});
    expectConsistent(t);
}

TEST(PhonemeTimeline, NotesLinkToTheNearestSyllable) {
    // Syllables: AA 0..10000 (nucleus end 10000), then K at 20000 with AA 21000..30000.
    std::vector<LeadNote> notes = {
        noteAt(0, 4000),     // inside the first nucleus
        noteAt(5000, 4000),  // second note of the same syllable
        noteAt(14000, 100),  // 4001 after the first nucleus, 6000 before the second syllable
        noteAt(15000, 100),  // 5001 after vs 5000 before: the second is nearer
        noteAt(15000, 100),  // same again
        noteAt(25000, 1000), // inside the second nucleus
    };
    notes[0].continuation = 1; // cleared: first note of its syllable
    PhonemeTimeline t = timelineOf({ev(P::AA, 0), ev(P::SIL, 10000), ev(P::K, 20000), ev(P::AA, 21000)}, 30000, notes);
    ASSERT_EQ(t.syllables.size(), 2u);
    // The third note shows the distance rule: it is 14000 - 10000 + 1 = 4001 from the first
    // syllable and 20000 - 14000 = 6000 from the second.
    const int expected[] = {0, 0, 0, 1, 1, 1};
    for (std::size_t i = 0; i < t.notes.size(); ++i)
        EXPECT_EQ(t.notes[i].syllable, expected[i]) << i;
    EXPECT_EQ(t.notes[0].continuation, 0);
    EXPECT_EQ(t.notes[1].continuation, 1);
    EXPECT_EQ(t.notes[3].continuation, 0);
    EXPECT_EQ(t.notes[4].continuation, 1);
    // A syllable refers to its notes as a run, first index and count, so notes 0 to 2 belong here
    // and 3 to 5 to the next one.
    EXPECT_EQ(t.syllables[0].firstNote, 0);
    EXPECT_EQ(t.syllables[0].noteCount, 3);
    EXPECT_EQ(t.syllables[1].firstNote, 3);
    EXPECT_EQ(t.syllables[1].noteCount, 3);

    // At equal distance the earlier syllable wins: 15000 is 5001 after (10000 - 1) and 5001 before 20001.
    PhonemeTimeline tie =
        timelineOf({ev(P::AA, 0), ev(P::SIL, 10000), ev(P::K, 20001), ev(P::AA, 21000)}, 30000, {noteAt(15000, 10)});
    EXPECT_EQ(tie.notes[0].syllable, 0);
}

TEST(PhonemeTimeline, NoteLinkingMatchesTheDistanceRuleOnRandomTakes) {
    // The fixed seed repeats the same takes on every run of a build, so a failing round can be
    // reproduced.
    std::mt19937 rng(1234);
    // A plain search over the syllables that serves as the reference. With no syllables it returns
    // -1, the value of an unlinked note.
    auto brute = [](const PhonemeTimeline& t, std::int64_t s) {
        int best = -1;
        std::int64_t bestD = 0;
        for (const Syllable& y : t.syllables) {
            const std::int64_t nucEnd = y.nucleus.start + y.nucleus.length;
            // Before a syllable the distance runs to its start, onset included. After it, the
            // distance is counted from the nucleus's last sample, so a coda does not bring a note
            // closer: with a nucleus ending at 10000, a note at 10000 is 1 away.
            const std::int64_t d = s < y.start ? y.start - s : (s < nucEnd ? 0 : s - nucEnd + 1);
            // The strict comparison keeps the earlier syllable on a tie.
            if (best < 0 || d < bestD) {
                best = y.index;
                bestD = d;
            }
        }
        return best;
    };
    const P pool[] = {P::AA, P::IY, P::S, P::T, P::N, P::SIL, P::BREATH, P::L, P::AY, P::K};
    for (int round = 0; round < 200; ++round) {
        std::vector<PhonemeEvent> events;
        std::int64_t t0 = 0;
        const int n = 1 + static_cast<int>(rng() % 30);
        const bool shuffled = round % 4 == 3; // unsorted input must still follow the rule
        for (int i = 0; i < n; ++i) {
            // The step can be 0, so events may share a start and get length 0.
            t0 += static_cast<std::int64_t>(rng() % 4000);
            const std::int64_t start = shuffled ? static_cast<std::int64_t>(rng() % 60000) : t0;
            // About one event in five is locked as nucleus, including phonemes without a tract
            // such as S and T.
            events.push_back(ev(pool[rng() % 10], start, rng() % 5 == 0, Role::Nucleus));
        }
        std::vector<LeadNote> notes;
        // Notes are left unsorted and start anywhere from -2000 to 67999, so some fall before the
        // first event or after the last.
        for (int i = 0; i < 12; ++i)
            notes.push_back(noteAt(static_cast<std::int64_t>(rng() % 70000) - 2000, 100));
        // Every third round passes a take length of 0, so the last event's length is not derived
        // from the take's end.
        const PhonemeTimeline t = timelineOf(events, round % 3 == 0 ? 0 : t0 + 5000, notes);
        for (const LeadNote& note : t.notes)
            EXPECT_EQ(note.syllable, brute(t, note.start)) << "round " << round << " note at " << note.start;
        // The structural checks run for ordered starts only; the linking rule above is held to in
        // both cases.
        if (!shuffled)
            expectConsistent(t);
    }
}

TEST(PhonemeTimeline, ExtremeStartsDoNotOverflow) {
    const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    // Plain 64-bit subtraction would overflow here: 0 - lo is already one more than hi, and hi -
    // lo is about twice as much. Both the event lengths and the note distances meet such gaps.
    PhonemeTimeline t = timelineOf({ev(P::AA, lo), ev(P::S, 0), ev(P::IY, hi)}, hi, {noteAt(lo, 1), noteAt(hi, 1)});
    // The gap to the next start is far larger than the 32-bit length can hold, so it is capped.
    EXPECT_EQ(t.events[0].length, std::numeric_limits<std::int32_t>::max());
    ASSERT_EQ(t.syllables.size(), 2u);
    EXPECT_EQ(t.notes[0].syllable, 0);
    EXPECT_EQ(t.notes[1].syllable, 1);
}

TEST(PhonemeTimeline, StructurePassIsRepeatable) {
    PhonemeTimeline t = timelineOf({ev(P::HH, 0), ev(P::EH, 1000), ev(P::L, 8000), ev(P::OW, 9000),
                                    ev(P::BREATH, 20000), ev(P::W, 30000), ev(P::ER, 31000), ev(P::L, 40000),
                                    ev(P::D, 41000)},
                                   50000, {noteAt(1000, 5000), noteAt(31000, 4000), noteAt(35000, 4000)});
    t.syllables[0].text = "hel";
    // The copy includes the text, which is why the text has to be set again before comparing.
    const PhonemeTimeline once = t;
    t.rebuildStructure();
    EXPECT_TRUE(t.syllables[0].text.empty()); // texts are the builders' to set again
    t.syllables[0].text = "hel";
    // Compares the whole timeline, so note counts that added up instead of starting afresh, or
    // roles and flags that drifted on a second pass, would show here.
    EXPECT_EQ(t, once);
}

TEST(ArticFrameImage, FieldsSitAtTheirOffsetsLittleEndian) {
    // The fields get differing values so that two of them swapped in the image would be noticed.
    ArticFrame f;
    f.f0 = 1.0f;
    f.clarity = 2.0f;
    f.rms = -0.5f;
    f.loudness = 0.25f;
    f.cents = -12.5f;
    f.f1 = 700.0f;
    f.f2 = 1100.0f;
    f.f3 = 2450.0f;
    f.vowelWeight = {0.5f, 0.25f, 0.125f};
    f.vowelTract = {3, 17, 9};
    f.phoneme = P::JH;
    f.sBand = 0.1f;
    f.shBand = 0.2f;
    f.vibratoRate = 5.5f;
    f.vibratoDepth = 30.0f;
    f.note = -1;
    f.tuning = -1234;
    f.event = 0x01020304;

    std::uint8_t bytes[kArticFrameBytes];
    // The filler keeps a byte the writer skipped from passing as a zero. The fields leave no gaps:
    // eleven floats up to 43, four single bytes, four floats from 48, two 16-bit values at 64 and
    // 66, and the event at 68 to 71.
    std::memset(bytes, 0xee, sizeof bytes);
    writeArticFrame(f, bytes);
    // Puts the value together byte by byte, so the check does not depend on the byte order of the
    // machine running it. The casts come before the shifts because a byte would otherwise be
    // promoted to a signed int, and a top byte such as 0xbf would reach its sign bit.
    auto u32 = [&](int at) {
        return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
               static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    };
    EXPECT_EQ(u32(0), 0x3f800000u);  // 1.0f
    EXPECT_EQ(u32(4), 0x40000000u);  // 2.0f
    EXPECT_EQ(u32(8), 0xbf000000u);  // -0.5f
    EXPECT_EQ(u32(20), 0x442f0000u); // 700.0f
    EXPECT_EQ(u32(40), 0x3e000000u); // 0.125f
    EXPECT_EQ(bytes[44], 3);
    EXPECT_EQ(bytes[45], 17);
    EXPECT_EQ(bytes[46], 9);
    EXPECT_EQ(bytes[47], 40);
    EXPECT_EQ(u32(56), 0x40b00000u); // 5.5f
    // The note is stored in two bytes, so -1 becomes 0xffff.
    EXPECT_EQ(bytes[64], 0xff);
    EXPECT_EQ(bytes[65], 0xff);
    // As a 16-bit value -1234 is 0xfb2e: the low byte 0x2e comes first, then 0xfb.
    EXPECT_EQ(bytes[66], static_cast<std::uint8_t>(-1234 & 0xff));
    EXPECT_EQ(bytes[67], static_cast<std::uint8_t>((-1234 >> 8) & 0xff));
    EXPECT_EQ(u32(68), 0x01020304u);
    EXPECT_EQ(readArticFrame(bytes), f);
}

TEST(ArticFrameImage, TimelineFramesRoundTripAndBadImagesAreRefused) {
    PhonemeTimeline t;
    for (int k = 0; k < 5; ++k) {
        ArticFrame f;
        f.f0 = 100.0f + static_cast<float>(k);
        f.event = k;
        // Gives 0, 7, 14, 21 and 28, all inside the inventory.
        f.phoneme = static_cast<Phoneme>(k * 7);
        t.frames.push_back(f);
    }
    const std::vector<std::uint8_t> image = t.frameImage();
    ASSERT_EQ(image.size(), 5 * kArticFrameBytes);

    PhonemeTimeline back;
    EXPECT_TRUE(back.setFrameImage(image.data(), image.size()));
    EXPECT_EQ(back.frames, t.frames);

    // A refused image must leave the frames already held untouched, which the comparison after the
    // four attempts checks.
    const std::vector<ArticFrame> kept = back.frames;
    EXPECT_FALSE(back.setFrameImage(image.data(), 0));
    EXPECT_FALSE(back.setFrameImage(image.data(), image.size() - 1));
    // 64 bytes is less than one frame of 72; the size before it, 359, is one byte short of five
    // frames.
    EXPECT_FALSE(back.setFrameImage(image.data(), 64));
    // The size alone would fit one frame, so the null pointer is what gets this refused.
    EXPECT_FALSE(back.setFrameImage(nullptr, 72));
    EXPECT_EQ(back.frames, kept);
    // No frames give an empty image, but an image of size 0 is refused above, so an empty timeline
    // does not round trip through these two calls.
    EXPECT_TRUE(PhonemeTimeline{}.frameImage().empty());
}
