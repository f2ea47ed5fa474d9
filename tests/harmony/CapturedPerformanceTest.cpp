/*
 * Builds performances from rendered singing, typed lyrics and stored timelines, and checks the
 * key, chords, answers, choir melody and four takes that come out. One synthetic take and the
 * performance built from it are made on first use and shared by most tests, which must leave them
 * unchanged. Three helpers carry the common rules: exact equality of two performances, chords
 * without gaps, and four sound takes ranked by score. Other tests use hand-made note lines where
 * exact times matter, and the last fills a performance by hand to pin its printed summary.
 */
#include "harmony/CapturedPerformance.h"

#include "harmony/ChordInference.h"
#include "harmony/KeyEstimation.h"
#include "tests/support/ArrangementTestUtil.h"
#include "tests/support/SungPhrase.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace quillmora;
using namespace quillmora::testing;

namespace {

// The comma splits the line into the two phrases the typed test counts.
const char* kLyrics = "Amazing grace how sweet the sound, that saved a wretch like me";

// A tune in G major sung on vowels: two phrases with a 0.9 s breath between them.
const std::vector<int>& sungTune() {
    // The tune has both C (72) and F sharp (66), which rules out C major and D major and leaves G
    // major among the keys that hold every note.
    static const std::vector<int> tune = {67, 69, 71, 72, 74, 72, 71, 69, 66, 67};
    return tune;
}

const std::vector<float>& sungTake() {
    static const std::vector<float> audio = [] {
        using namespace quillmora::test;
        const Phoneme vowels[] = {Phoneme::AA, Phoneme::IY, Phoneme::OW, Phoneme::AA, Phoneme::EH};
        std::vector<SungSegment> segments{silence(0.3)};
        for (std::size_t i = 0; i < sungTune().size(); ++i) {
            // Notes last 0.45 s with 0.06 s between them, so they start 0.51 s apart, the spacing
            // a later test expects. The fifth note is followed by the long breath, giving two
            // phrases of five.
            segments.push_back(sung(vowels[i % 5], sungTune()[i], i + 1 == sungTune().size() ? 0.9 : 0.45));
            segments.push_back(silence(i == 4 ? 0.9 : 0.06));
        }
        // Together with the 0.06 s after the last note, this leaves a pause long enough for the
        // second phrase to be answered too.
        segments.push_back(silence(0.8));
        return renderPhrase(segments, kRate);
    }();
    return audio;
}

const CapturedPerformance& sungPerformance() {
    // Built with default options, so a test that wants to match it has to pass default options as
    // well.
    static const std::unique_ptr<CapturedPerformance> p =
        buildPerformance(sungTake().data(), static_cast<int>(sungTake().size()), kRate, PerformanceBuildOptions{});
    return *p;
}

void expectSameChords(const std::vector<ChordSpan>& a, const std::vector<ChordSpan>& b) {
    // A failed assertion leaves only this helper, which keeps the indexing below in range; the
    // calling test goes on.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].start, b[i].start) << i;
        EXPECT_EQ(a[i].end, b[i].end) << i;
        EXPECT_TRUE(a[i].chord.sameAs(b[i].chord)) << i;
        // Compared exactly, because the same input has to give the same bits, not merely a close
        // value.
        EXPECT_EQ(a[i].chord.confidence, b[i].chord.confidence) << i;
    }
}

void expectSamePerformance(const CapturedPerformance& a, const CapturedPerformance& b) {
    // The digest, level, sibilance flag and options are not compared, so a match here says nothing
    // about them.
    EXPECT_EQ(a.sampleRate, b.sampleRate);
    EXPECT_EQ(a.timeline, b.timeline);
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.keyConfidence, b.keyConfidence);
    EXPECT_EQ(a.estimatedKey, b.estimatedKey);
    EXPECT_EQ(a.estimatedConfidence, b.estimatedConfidence);
    EXPECT_EQ(a.ambiguous, b.ambiguous);
    EXPECT_EQ(a.answers, b.answers);
    EXPECT_EQ(a.barAnswers, b.barAnswers);
    EXPECT_EQ(a.echoAnswers, b.echoAnswers);
    EXPECT_EQ(a.noteSpacing, b.noteSpacing);
    EXPECT_EQ(a.choirMelody, b.choirMelody);
    expectSameChords(a.chords, b.chords);
    EXPECT_EQ(a.chordConfidence, b.chordConfidence);
    EXPECT_EQ(a.chordSource, b.chordSource);
    EXPECT_EQ(a.takes, b.takes);
    EXPECT_EQ(a.typed, b.typed);
    EXPECT_EQ(a.summary(), b.summary());
}

// Chords run without gaps from sample 0 and every lead note starts inside one.
void expectChordsCoverTheTake(const CapturedPerformance& p) {
    ASSERT_FALSE(p.chords.empty());
    EXPECT_EQ(p.chords.front().start, 0);
    for (std::size_t i = 0; i + 1 < p.chords.size(); ++i)
        EXPECT_EQ(p.chords[i].end, p.chords[i + 1].start) << i;
    // The spans join up from sample 0, so a note that starts before the last end must lie inside
    // one of them.
    for (const LeadNote& n : p.timeline.notes)
        EXPECT_LT(n.start, p.chords.back().end);
}

// Four takes in score order, each musically sound.
void expectGoodTakes(const CapturedPerformance& p, const std::string& label) {
    const int melody = resolvedMelodySection(p.options.style, p.options.melodyVoice);
    // The set drops duplicates, so a size of four means the ranking names four different takes.
    std::set<int> listed(p.takes.order.begin(), p.takes.order.end());
    EXPECT_EQ(listed.size(), 4u) << label;
    for (int k = 0; k < RehearsalTakes::kTakes; ++k) {
        const ChoirArrangement& t = p.takes.takes[static_cast<std::size_t>(k)];
        // Takes stay stored by variant number; the ranking lives only in order, so an index into
        // one must not be used for the other.
        EXPECT_EQ(t.variant, k) << label;
        EXPECT_EQ(t.key, p.key) << label;
        EXPECT_EQ(t.style, p.options.style) << label;
        if (!p.timeline.notes.empty()) {
            // Measured against the choir melody and not the lead's notes, because folded runs
            // leave the choir fewer notes to sing.
            EXPECT_GE(t.steps.size(), p.choirMelody.size()) << label;
        }
        expectMusicalTake(t, melody, label + " take " + std::to_string(k));
        if (k + 1 < RehearsalTakes::kTakes) {
            // Compares neighbours in the ranking, looked up through order; equal scores are
            // allowed.
            const float better = p.takes.takes[static_cast<std::size_t>(p.takes.order[static_cast<std::size_t>(k)])]
                                     .score.overall;
            const float worse = p.takes.takes[static_cast<std::size_t>(p.takes.order[static_cast<std::size_t>(k + 1)])]
                                    .score.overall;
            EXPECT_GE(better, worse) << label;
        }
    }
}

TEST(CapturedPerformance, TypedLyricsWithAChordList) {
    PerformanceBuildOptions o;
    o.chordText = "C Am F G";
    // The four chords repeat every 6 s until the lyrics end, as the modulo check below follows.
    o.secondsPerChord = 1.5;
    const auto p = buildPerformanceFromLyrics(kLyrics, kRate, o);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->typed);
    EXPECT_EQ(p->sampleRate, kRate);
    EXPECT_EQ(p->options.lyrics, kLyrics);
    EXPECT_EQ(p->timeline.phrases.size(), 2u);
    EXPECT_TRUE(p->key.contains(60)) << p->key.name(); // every typed syllable sits on middle C

    EXPECT_EQ(p->chordSource, ChordSource::TypedList);
    EXPECT_EQ(p->chordConfidence, 1.0f);
    expectChordsCoverTheTake(*p);
    EXPECT_EQ(p->chords.back().end, p->timeline.totalSamples);
    const char* cycle[] = {"C", "Am", "F", "G"};
    for (std::size_t i = 0; i < p->chords.size(); ++i)
        EXPECT_EQ(p->chords[i].chord.name(), cycle[i % 4]);
    // The first chord reaches back to sample 0 but its 1.5 s are counted from the first note, so
    // it lasts longer than the chords after it by the lead-in.
    EXPECT_EQ(p->chords[1].start, p->timeline.notes.front().start + sec(1.5));

    expectGoodTakes(*p, "typed");
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix.
    EXPECT_EQ(p->summary().rfind("Typed lyrics: ", 0), 0u);
    // Typed lyrics bring no audio to measure, so these three fields hold fixed values.
    EXPECT_EQ(p->digest, 0u);
    EXPECT_FALSE(p->sibilanceMeasured);
    EXPECT_EQ(p->level, 0.05f);
}

TEST(CapturedPerformance, LyricsOnlyAreHarmonisedFromTheMelody) {
    const auto p = buildPerformanceFromLyrics("la la la, la la la la", kRate, PerformanceBuildOptions{});
    EXPECT_TRUE(p->typed);
    EXPECT_EQ(p->chordSource, ChordSource::ImpliedByMelody);
    expectChordsCoverTheTake(*p);
    for (const ChordSpan& s : p->chords)
        EXPECT_EQ(s.chord.confidence, p->chordConfidence);
    expectGoodTakes(*p, "lyrics only");
    // The first phrase is followed by less than 0.74 s, so only the last one is answered.
    EXPECT_EQ(p->answers.size(), 1u);
    // Bar and echo answers come one for each phrase, whatever pause follows it.
    EXPECT_EQ(p->barAnswers.size(), 2u);
    EXPECT_EQ(p->echoAnswers.size(), 2u);
    EXPECT_NEAR(p->noteSpacing, 0.5, 0.02);
}

TEST(CapturedPerformance, SungTakeIsAnalysedAndArranged) {
    const CapturedPerformance& p = sungPerformance();
    EXPECT_FALSE(p.typed);
    // The analysis may miss or join up to two of the ten sung notes without failing the test.
    ASSERT_GE(p.timeline.notes.size(), sungTune().size() - 2);
    EXPECT_EQ(p.timeline.phrases.size(), 2u);
    for (int midi : sungTune())
        EXPECT_TRUE(p.key.contains(midi)) << p.key.name() << " lacks " << midi;
    EXPECT_GT(p.keyConfidence, 0.0f);
    // No key was forced, so the key in use is the estimated one.
    EXPECT_EQ(p.key, p.estimatedKey);

    EXPECT_EQ(p.chordSource, ChordSource::ImpliedByMelody);
    EXPECT_GT(p.chordConfidence, 0.0f);
    expectChordsCoverTheTake(p);
    expectGoodTakes(p, "sung");

    // Both phrases are followed by a pause of 0.74 s or more.
    ASSERT_EQ(p.answers.size(), 2u);
    EXPECT_EQ(p.barAnswers.size(), 2u);
    EXPECT_EQ(p.echoAnswers.size(), 2u);
    for (const CapturedPerformance::Answer& a : p.answers) {
        EXPECT_LT(a.start, a.end);
        // The delay counts from the start of the answered passage, so the answer enters at start +
        // delay = end + 0.12 s, just after the singer stops.
        EXPECT_EQ(a.delay, a.end - a.start + sec(0.12));
    }
    EXPECT_EQ(p.echoAnswers[0].start, p.timeline.notes.front().start);
    EXPECT_NEAR(p.noteSpacing, 0.51, 0.05);
    EXPECT_EQ(p.summary().rfind("Captured vocal: ", 0), 0u);
}

TEST(CapturedPerformance, BuildingTwiceGivesIdenticalPerformances) {
    const std::vector<float>& take = sungTake();
    const int n = static_cast<int>(take.size());
    const auto again = buildPerformance(take.data(), n, kRate, PerformanceBuildOptions{});
    expectSamePerformance(sungPerformance(), *again);

    // Finishing an analysis fed while recording gives the same; one at another rate is set aside.
    TimelineAnalysis live(kRate);
    // Each call passes the take from its first sample with the length reached so far, not just the
    // new part, so the second call hands over the first half again.
    live.feed(take.data(), n / 2);
    live.feed(take.data(), n);
    expectSamePerformance(sungPerformance(), *buildPerformance(take.data(), n, kRate, {}, live));
    TimelineAnalysis wrongRate(44100.0);
    wrongRate.feed(take.data(), n);
    expectSamePerformance(sungPerformance(), *buildPerformance(take.data(), n, kRate, {}, wrongRate));
    // This one gets the whole take in a single call, exactly n samples, and has to end up the same
    // as the one fed in two calls.
    TimelineAnalysis overfed(kRate);
    overfed.feed(take.data(), n);
    expectSamePerformance(sungPerformance(), *buildPerformance(take.data(), n, kRate, {}, overfed));

    PerformanceBuildOptions o;
    o.style = ArrangementStyle::Gospel;
    o.chordText = "G D Em C";
    // Each side is built separately, so the comparison covers the full path from lyrics or
    // timeline to takes, with a typed chord list and a style other than the default.
    expectSamePerformance(*buildPerformanceFromLyrics(kLyrics, kRate, o), *buildPerformanceFromLyrics(kLyrics, kRate, o));
    expectSamePerformance(*buildPerformanceFromTimeline(sungPerformance().timeline, o, false),
                          *buildPerformanceFromTimeline(sungPerformance().timeline, o, false));

    // A rebuild from the stored timeline arranges the same take the same way.
    expectSamePerformance(sungPerformance(), *buildPerformanceFromTimeline(sungPerformance().timeline, {}, false));
}

TEST(CapturedPerformance, PartialAnalysisMustNotOutrunTheTake) {
    const std::vector<float>& take = sungTake();
    const int n = static_cast<int>(take.size());
    // Fed the whole take but handed a shorter one: analysed afresh from what is handed.
    TimelineAnalysis live(kRate);
    live.feed(take.data(), n);
    const int shorter = n / 2;
    // Keeping the longer analysis would bring in notes from beyond the last sample handed over.
    expectSamePerformance(*buildPerformance(take.data(), shorter, kRate, {}),
                          *buildPerformance(take.data(), shorter, kRate, {}, live));
}

TEST(CapturedPerformance, EmptyTake) {
    // The performances are bound by reference because their owning pointers cannot be copied out
    // of the list. A null pointer with a count of 1000 must be treated like no audio at all.
    for (const auto& p : {buildPerformance(nullptr, 0, kRate, {}), buildPerformance(nullptr, 1000, kRate, {}),
                          buildPerformanceFromTimeline(PhonemeTimeline{}, {}, true)}) {
        EXPECT_TRUE(p->timeline.notes.empty());
        // Without notes the estimate falls back to C major with zero confidence, and the key in
        // use follows it.
        EXPECT_EQ(p->estimatedKey, (KeyScale{0, ScaleType::Major}));
        EXPECT_EQ(p->estimatedConfidence, 0.0f);
        EXPECT_EQ(p->key, (KeyScale{0, ScaleType::Major}));
        EXPECT_EQ(p->chordSource, ChordSource::ImpliedByMelody);
        EXPECT_TRUE(p->chords.empty());
        EXPECT_TRUE(p->answers.empty() && p->barAnswers.empty() && p->echoAnswers.empty());
        // With no two notes to measure between, the spacing takes this fixed value.
        EXPECT_EQ(p->noteSpacing, 0.45);
        EXPECT_TRUE(p->choirMelody.empty());
        for (const ChoirArrangement& t : p->takes.takes)
            EXPECT_TRUE(t.steps.empty());
        // Takes without steps have nothing to rank them by, so the order stays that of the
        // variants.
        EXPECT_EQ(p->takes.order, (std::array<std::int32_t, 4>{0, 1, 2, 3}));
    }

    PerformanceBuildOptions typed;
    typed.chordText = "Dm G";
    typed.key = 2;
    typed.scale = ScaleType::Minor;
    const auto p = buildPerformance(nullptr, 0, kRate, typed);
    // A forced key and a typed chord list do not depend on notes, so both still apply to an empty
    // take.
    EXPECT_EQ(p->key, (KeyScale{2, ScaleType::Minor}));
    EXPECT_EQ(p->keyConfidence, 1.0f);
    EXPECT_EQ(p->chordSource, ChordSource::TypedList);
    ASSERT_FALSE(p->chords.empty());
    EXPECT_EQ(p->chords.front().start, 0);
    // The total may be zero samples; the last chord then still ends at 1, so the list never closes
    // on an empty span.
    EXPECT_EQ(p->chords.back().end, std::max<std::int64_t>(p->timeline.totalSamples, 1));
}

TEST(CapturedPerformance, ForcedKey) {
    PerformanceBuildOptions o;
    o.key = 2;
    // D Dorian has F natural where the tune sings F sharp, so this key can only come from the
    // options and not from the melody.
    o.scale = ScaleType::Dorian;
    const auto p = buildPerformanceFromTimeline(sungPerformance().timeline, o, false);
    EXPECT_EQ(p->key, (KeyScale{2, ScaleType::Dorian}));
    EXPECT_EQ(p->keyConfidence, 1.0f);
    EXPECT_EQ(p->ambiguous, 0);
    // Forcing a key replaces the one in use but not the estimate, which is still worked out and
    // kept beside it.
    EXPECT_EQ(p->estimatedKey, sungPerformance().estimatedKey);
    EXPECT_EQ(p->estimatedConfidence, sungPerformance().estimatedConfidence);
    for (const ChoirArrangement& t : p->takes.takes)
        EXPECT_EQ(t.key, p->key);
    expectGoodTakes(*p, "forced key");
}

TEST(CapturedPerformance, ChordSourcesInOrderOfPrecedence) {
    const PhonemeTimeline& tl = sungPerformance().timeline;
    PerformanceBuildOptions o;
    // Text that yields no chords is not an error: the build falls through to harmonising the
    // melody.
    o.chordText = "nothing here parses !!";
    const auto implied = buildPerformanceFromTimeline(tl, o, false);
    EXPECT_EQ(implied->chordSource, ChordSource::ImpliedByMelody);

    o.chordText = "Em C G D";
    const auto typed = buildPerformanceFromTimeline(tl, o, false);
    EXPECT_EQ(typed->chordSource, ChordSource::TypedList);
    EXPECT_EQ(typed->chords.front().chord.name(), "Em");
    expectGoodTakes(*typed, "typed chords");

    // The typed list is still set, so this shows that recorded chords win over it. The order is
    // recorded, then typed, then implied.
    o.recordedChords = {{0, sec(2.0), chordOf("A")}, {sec(2.0), tl.totalSamples, chordOf("D/F#")}};
    const auto recorded = buildPerformanceFromTimeline(tl, o, false);
    EXPECT_EQ(recorded->chordSource, ChordSource::RecordedMidi);
    EXPECT_EQ(recorded->chordConfidence, 1.0f);
    expectSameChords(recorded->chords, o.recordedChords);
    expectGoodTakes(*recorded, "recorded chords");
}

// The confidence harmonising the choir melody of a performance gives on its own.
float harmonyConfidence(const CapturedPerformance& p) {
    // Works on a copy with its notes swapped for the choir melody, since the build harmonises that
    // and not the lead's full runs.
    PhonemeTimeline working = p.timeline;
    working.notes = p.choirMelody;
    return harmonizeMelody(working, p.key, 1.1, p.ambiguous).confidence;
}

TEST(CapturedPerformance, KeyConfidenceScalesTheImpliedChordConfidence) {
    // A fifth sung back and forth fits many keys equally: the estimate has no confidence at all.
    std::vector<SungNote> fifths;
    for (int i = 0; i < 6; ++i)
        fifths.push_back({0.2 + 0.5 * i, 0.5, i % 2 == 0 ? 60 : 67});
    const auto unsure = buildPerformanceFromTimeline(sungLine(fifths), {}, false);
    // The expected factor of one half below holds only when the key confidence is exactly zero, so
    // the test stops here otherwise.
    ASSERT_EQ(unsure->keyConfidence, 0.0f);
    const float h = harmonyConfidence(*unsure);
    // If this were zero, the comparison below would hold for any factor.
    ASSERT_GT(h, 0.0f);
    EXPECT_FLOAT_EQ(unsure->chordConfidence, 0.5f * h);
    for (const ChordSpan& s : unsure->chords)
        EXPECT_EQ(s.chord.confidence, unsure->chordConfidence);

    const CapturedPerformance& p = sungPerformance();
    // The factor runs from 0.5 with no key confidence to 1 with full confidence; a key confidence
    // of 0.6 would give 0.8 of the harmony's own figure.
    EXPECT_FLOAT_EQ(p.chordConfidence, (p.keyConfidence * 0.5f + 0.5f) * harmonyConfidence(p));
    PerformanceBuildOptions forced;
    forced.key = p.key.tonic;
    forced.scale = p.key.scale;
    const auto pinned = buildPerformanceFromTimeline(p.timeline, forced, false);
    // A forced key has confidence 1, so the factor is 1. The reference is taken from the pinned
    // performance because it may be less ambiguous than the original and harmonise differently.
    EXPECT_FLOAT_EQ(pinned->chordConfidence, harmonyConfidence(*pinned));
}

TEST(CapturedPerformance, AnswersFollowThePauses) {
    struct Case {
        double pause; // silence between the two phrases
        bool answered;
    };
    // The two pauses lie on either side of the 0.74 s an answer needs, so only the second case
    // answers the first phrase.
    for (const Case c : {Case{0.7, false}, Case{0.8, true}}) {
        // Phrase 1: notes at 0.5 s and 1.0 s, ending at 1.5 s. Phrase 2: six contiguous notes over 3 s.
        std::vector<SungNote> line = {{0.5, 0.5, 67}, {1.0, 0.5, 69}};
        const double second = 1.5 + c.pause;
        for (int i = 0; i < 6; ++i)
            line.push_back({second + 0.5 * i, 0.5, 71 - i});
        const auto p = buildPerformanceFromTimeline(sungLine(line), {}, false);
        ASSERT_EQ(p->timeline.phrases.size(), 2u) << c.pause;
        // The last phrase is answered in both cases, so the count is one or two, never zero.
        ASSERT_EQ(p->answers.size(), c.answered ? 2u : 1u) << c.pause;
        if (c.answered) {
            // Window [1.5 - gap, 1.5) with gap = 0.8 - 0.24 s: the note at 1.0 s opens the answer.
            EXPECT_EQ(p->answers[0], (CapturedPerformance::Answer{sec(1.0), sec(1.5), sec(0.5) + sec(0.12)}));
        }
        // The last phrase always has a 2.5 s window.
        const CapturedPerformance::Answer& last = p->answers.back();
        // The phrase lasts 3 s, so a 2.5 s window opens 0.5 s into it, right where its second note
        // starts.
        EXPECT_EQ(last.start, sec(second + 0.5));
        EXPECT_EQ(last.end, sec(second + 3.0));
        EXPECT_EQ(last.delay, last.end - last.start + sec(0.12));

        ASSERT_EQ(p->barAnswers.size(), 2u);
        // The first phrase lasts only 1 s and is taken whole. The second loses its first 0.5 s, so
        // bar answers are limited in length too, and their delay is left at 0.
        EXPECT_EQ(p->barAnswers[0], (CapturedPerformance::Answer{sec(0.5), sec(1.5), 0}));
        EXPECT_EQ(p->barAnswers[1].start, sec(second + 0.5));
        ASSERT_EQ(p->echoAnswers.size(), 2u);
        EXPECT_EQ(p->echoAnswers[0], (CapturedPerformance::Answer{sec(0.5), sec(1.5), 0}));
        // An echo keeps the full 3 s of the phrase, where the bar answer above drops the first
        // note.
        EXPECT_EQ(p->echoAnswers[1], (CapturedPerformance::Answer{sec(second), sec(second + 3.0), 0}));
        // The wider step across the pause, 1.2 s from note start to note start in the first case,
        // does not pull the spacing away from 0.5 s.
        EXPECT_DOUBLE_EQ(p->noteSpacing, 0.5);
    }
}

TEST(CapturedPerformance, ChoirMelodyFoldsRuns) {
    const auto note = [](double start, double length, int midi, bool continuation) {
        LeadNote n;
        n.start = sec(start);
        n.length = static_cast<std::int32_t>(sec(length));
        n.note = midi;
        n.continuation = continuation ? 1 : 0;
        return n;
    };
    // Each entry tries one rule of the folding; the notes must be in time order with their
    // continuation flags set, since both decide what is folded.
    const std::vector<LeadNote> lead = {
        note(0.0, 0.4, 60, false),
        note(0.4, 0.08, 62, true),  // quick run notes fold into the note before
        note(0.48, 0.08, 64, true),
        note(0.56, 0.5, 65, true),  // long and on another note: kept
        note(1.06, 0.2, 65, true),  // same note straight after: folded
        note(1.5, 0.05, 67, true),  // after a gap: kept
        note(1.6, 0.5, 69, false),
    };
    const std::vector<LeadNote> m = choirMelody(lead, kRate);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].start, 0);
    // The first note takes in both quick run notes: 0.4 + 0.08 + 0.08 = 0.56 s, while its pitch
    // stays 60.
    EXPECT_EQ(m[0].length, sec(0.56));
    EXPECT_EQ(m[0].note, 60);
    EXPECT_EQ(m[1].start, sec(0.56));
    // The repeated 65 extends the one before it to 1.06 + 0.2 = 1.26 s. Subtracting two sample
    // positions gives the length in whole samples.
    EXPECT_EQ(m[1].length, sec(1.26) - sec(0.56));
    // At 0.05 s this note is as short as a run note, but it starts 0.24 s after the previous one
    // ends, so it comes through unchanged.
    EXPECT_EQ(m[2], lead[5]);
    EXPECT_EQ(m[3], lead[6]);
    EXPECT_TRUE(choirMelody({}, kRate).empty());

    const PhonemeTimeline& tl = sungPerformance().timeline;
    PerformanceBuildOptions o;
    o.copyRuns = true;
    // Copying runs turns the folding off, and the choir gets every lead note.
    EXPECT_EQ(buildPerformanceFromTimeline(tl, o, false)->choirMelody, tl.notes);
    EXPECT_EQ(sungPerformance().choirMelody, choirMelody(tl.notes, kRate));
}

TEST(CapturedPerformance, LyricsAreLaidOnlyWhenAsked) {
    PerformanceBuildOptions o;
    // Ten syllables in two groups of five, matching the ten notes and two phrases of the tune.
    o.lyrics = "la la la la la, la la la la la";
    const PhonemeTimeline& tl = sungPerformance().timeline;
    const auto kept = buildPerformanceFromTimeline(tl, o, false);
    // With the last argument false, lyrics in the options are ignored and the timeline keeps its
    // own words.
    EXPECT_EQ(kept->timeline.lyrics, tl.lyrics);
    const auto laid = buildPerformanceFromTimeline(tl, o, true);
    EXPECT_EQ(laid->timeline.lyrics, o.lyrics);
    EXPECT_NE(laid->timeline.describe(), kept->timeline.describe());
    // Laying words on a sung timeline does not make it a typed performance.
    EXPECT_FALSE(laid->typed);

    const std::vector<float>& take = sungTake();
    const auto sung = buildPerformance(take.data(), static_cast<int>(take.size()), kRate, o);
    EXPECT_EQ(sung->timeline.lyrics, o.lyrics);
    // Building from audio lays the lyrics without being asked, and must reach the same words as
    // laying them on the stored timeline.
    EXPECT_EQ(sung->timeline.describe(), laid->timeline.describe());
}

TEST(CapturedPerformance, EveryStyleAndMelodySettingArrangesSoundly) {
    const PhonemeTimeline& tl = sungPerformance().timeline;
    for (int s = 0; s < kNumArrangementStyles; ++s) {
        for (int melody : {-2, -1, 0, 2}) {
            PerformanceBuildOptions o;
            o.style = static_cast<ArrangementStyle>(s);
            o.melodyVoice = melody;
            o.divisi = DivisiMode::On;
            // Gives each style its own seed, so the styles are not all tried with one pattern of
            // jitter.
            o.seed = 1000 + static_cast<std::uint64_t>(s);
            const auto p = buildPerformanceFromTimeline(tl, o, false);
            expectGoodTakes(*p, std::string(styleProfile(o.style).name) + " melody " + std::to_string(melody));
        }
    }
}

TEST(CapturedPerformance, SummaryLines) {
    // Filled by hand and never built, so every figure in the expected text can be traced to a line
    // here.
    CapturedPerformance p;
    p.timeline.totalSamples = sec(1.5);
    p.key = KeyScale{2, ScaleType::Minor};
    p.keyConfidence = 0.75f;
    p.chordSource = ChordSource::TypedList;
    p.chordConfidence = 1.0f;
    const Chord c = chordOf("C");
    p.chords = {{0, sec(1.0), c}, {sec(1.0), sec(1.5), chordOf("Am/E")}};
    // The value 0.999 must print as 99%, which shows that percentages are cut off and not rounded.
    // The takes are listed by index, numbered from 1, and not by score.
    const float scores[] = {0.5f, 0.999f, 0.0f, 0.25f};
    for (int k = 0; k < 4; ++k)
        p.takes.takes[static_cast<std::size_t>(k)].score.overall = scores[k];
    EXPECT_EQ(p.summary(), "Captured vocal: 1.5 s, 0 notes, 0 syllables, 0 phrases\n"
                           "Key D Minor (confidence 75%), chords: typed chord list (confidence 100%)\n"
                           "Chords: C Am/E\n"
                           "Takes:  1: 50%  2: 99%  3: 0%  4: 25%\n"
                           "Words: ");

    // More chords than the line shows: the first 24 are printed and the other six become the three
    // dots.
    p.chords.assign(30, ChordSpan{0, 1, c});
    // A source value of 9 must still print readable text, here the side-chain wording.
    p.chordSource = static_cast<ChordSource>(9);
    const std::string s = p.summary();
    std::string chordLine = "Chords:";
    for (int i = 0; i < 24; ++i)
        chordLine += " C";
    EXPECT_NE(s.find("\n" + chordLine + " ...\n"), std::string::npos) << s;
    EXPECT_NE(s.find("chords: side-chain detection"), std::string::npos);

    const auto typed = buildPerformanceFromLyrics("la la", kRate, {});
    const std::string t = typed->summary();
    // Only the whole seconds are pinned, so the tenths may change without breaking the test.
    EXPECT_EQ(t.rfind("Typed lyrics: 1.", 0), 0u) << t;
    EXPECT_NE(t.find("\nWords: " + typed->timeline.describe()), std::string::npos);
}

} // namespace
