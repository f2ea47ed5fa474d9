// Performances built from damaged or absurd input: a restored timeline with positions and notes at the 64-bit
// and 32-bit limits, a first note far before the take, chord lengths of a sample or less, sample rates no
// device has. Each case must build without undefined behaviour, in bounded time and memory, and give a
// performance whose chords still cover the take.

#include "harmony/CapturedPerformance.h"

#include "harmony/ChordInference.h"
#include "harmony/KeyEstimation.h"
#include "tests/support/ArrangementTestUtil.h"
#include "tests/support/TimelineTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace quillmora;
using quillmora::testing::ev;
using quillmora::testing::noteAt;

namespace {

using i64 = std::int64_t;
using i32 = std::int32_t;
constexpr i64 kI64Max = std::numeric_limits<i64>::max();
constexpr i64 kI64Min = std::numeric_limits<i64>::min();
constexpr i32 kI32Max = std::numeric_limits<i32>::max();
constexpr i32 kI32Min = std::numeric_limits<i32>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Chord spans run without gaps from sample 0 to at least the end of the take.
void expectContiguousChords(const CapturedPerformance& p, const std::string& label) {
    if (p.chords.empty())
        return;
    EXPECT_EQ(p.chords.front().start, 0) << label;
    for (std::size_t i = 0; i + 1 < p.chords.size(); ++i)
        EXPECT_EQ(p.chords[i].end, p.chords[i + 1].start) << label << " span " << i;
}

// Every way a stored timeline reaches the harmony: lyrics applied or not, typed chords or the melody's own,
// estimated or forced keys (also forced keys at the 32-bit limit).
std::vector<PerformanceBuildOptions> optionsToTry(const std::string& lyrics) {
    std::vector<PerformanceBuildOptions> out;
    for (const char* chords : {"", "C G Am F"}) {
        for (i32 key : {-1, 2, kI32Max, kI32Max - 5, kI32Min}) {
            PerformanceBuildOptions o;
            o.lyrics = lyrics;
            o.chordText = chords;
            o.key = key;
            o.scale = ScaleType::Minor;
            out.push_back(o);
        }
    }
    PerformanceBuildOptions runs;
    runs.copyRuns = true;
    runs.lyrics = lyrics;
    out.push_back(runs);
    return out;
}

void buildEveryWay(const PhonemeTimeline& t, const std::string& label) {
    for (const PerformanceBuildOptions& o : optionsToTry(t.lyrics)) {
        for (bool lyricsApplied : {false, true}) {
            const auto p = buildPerformanceFromTimeline(t, o, lyricsApplied);
            ASSERT_NE(p, nullptr) << label;
            EXPECT_GE(p->key.tonic, 0) << label;
            EXPECT_LT(p->key.tonic, 12) << label;
            expectContiguousChords(*p, label);
            EXPECT_FALSE(p->summary().empty()) << label;
        }
    }
}

// Restored texts with starts at the 64-bit limits and notes at the 32-bit limits; the first is the smallest
// text that reached undefined behaviour through typed lyrics.
const char* const kExtremeTexts[] = {
    "QTL1\nL s\nE 10 9223372036854775807 210\n",
    "QTL1\nL la la\nE 10 -9223372036854775808 210\nE 17 9223372036854775807 5\nE 2 9223372036854775806 5\n",
    "QTL1 48000 192 96000\nL sing\n"
    "E 0 0 0\nE 29 9223372036854775000 0\nE 8 9223372036854775800 0\nE 22 -9223372036854775000 0\n"
    "N 9223372036854775807 2147483647 2147483647\nN -9223372036854775808 -2147483648 -2147483648\n"
    "N 9223372036854775807 100 60\n",
    "QTL1 48000 192 96000\nL a, b c\n"
    "E 2 100 0\nE 36 -9223372036854775808 0\nE 4 9223372036854775807 0\nE 1 5000 0\nE 6 -5 0\n"
    "N 100 2147483647 2147483647\nN 99 -2147483648 -2147483648\nN -9223372036854775807 2147483647 64\n",
    ("QTL1 48000 192 96000\nL la\nE 2 4800 0\nN 4800 24000 2147483647\nN 28800 24000 -2147483648\n"
     "N 52800 24000 2147483600\n"),
};

} // namespace

TEST(HostilePerformance, RestoredTimelinesAtTheIntegerLimitsBuildSafely) {
    for (const char* text : kExtremeTexts) {
        PhonemeTimeline t;
        ASSERT_TRUE(t.fromText(text)) << text;
        buildEveryWay(t, text);
    }
}

TEST(HostilePerformance, TimelinesMadeInCodeAtTheIntegerLimitsBuildSafely) {
    // Not every timeline comes through the text: the builders accept any timeline a caller makes.
    PhonemeTimeline t;
    t.totalSamples = kI64Max;
    t.lyrics = "la la la";
    t.events = {ev(Phoneme::L, kI64Min), ev(Phoneme::AA, kI64Min + 10), ev(Phoneme::SIL, -5),
                ev(Phoneme::AA, 0),      ev(Phoneme::K, kI64Max - 100),  ev(Phoneme::AA, kI64Max - 10)};
    t.notes = {noteAt(kI64Min, kI32Max, kI32Min), noteAt(kI64Min + 1, kI32Min, kI32Max), noteAt(0, 4800, 60),
               noteAt(kI64Max - 1000, kI32Max, kI32Max), noteAt(kI64Max, kI32Max, 62)};
    t.notes[1].continuation = 1;
    t.notes[4].continuation = 1;
    t.rebuildStructure();
    buildEveryWay(t, "made in code");

    // The same notes unsorted and on a take of no length.
    PhonemeTimeline u = t;
    u.totalSamples = 0;
    std::swap(u.notes[0], u.notes[4]);
    buildEveryWay(u, "unsorted");
}

TEST(HostilePerformance, NoteNumbersAtTheLimitsKeepTheHarmonyInRange) {
    // Voicing, following and key estimation take any note number a caller passes.
    ChoirHarmonyEngine engine;
    for (int melody : {kI32Max, kI32Min, kI32Max - 11, kI32Min + 11, -1, 0, 127}) {
        for (int previous : {kI32Max, kI32Min, -1, 60}) {
            HarmonyContext ctx;
            ctx.melody = melody;
            ctx.previousMelody = previous;
            ctx.hasPrevious = true;
            ctx.key = KeyScale{kI32Max, ScaleType::Minor};
            ctx.chord = Chord::diatonic(ctx.key, 4, true);
            const Voicing first = engine.nextVoicing(ctx, ArrangementStyle::Church, nullptr);
            const Voicing second = engine.nextVoicing(ctx, ArrangementStyle::Gang, &first);
            for (int s = 0; s < 4; ++s) {
                EXPECT_GE(second[s], -1);
                EXPECT_LE(second[s], 127);
            }
            for (int iv = 0; iv <= static_cast<int>(FollowInterval::Custom); ++iv) {
                for (bool diatonic : {false, true}) {
                    for (bool free : {false, true}) {
                        const int f = ChoirHarmonyEngine::followNote(melody, static_cast<FollowInterval>(iv),
                                                                     kI32Max, ctx.key, diatonic, 1, free);
                        EXPECT_GE(f, -1);
                        EXPECT_LE(f, 127);
                    }
                }
            }
        }
    }
    const KeyEstimate e = estimateKey({noteAt(0, kI32Max, kI32Max), noteAt(kI64Max, kI32Max, kI32Min),
                                       noteAt(kI64Min, kI32Min, 60)},
                                      48000.0, nullptr);
    EXPECT_GE(e.key.tonic, 0);
    EXPECT_LT(e.key.tonic, 12);
}

TEST(HostilePerformance, AFirstNoteFarBeforeTheTakeLaysFewChords) {
    // A typed chord list is laid from the first note; one restored far before 0 once built a span for every
    // chord length back to it.
    for (i64 first : {i64{-1000000000000}, i64{-1000000000000000}, kI64Min, kI64Min + 1}) {
        PhonemeTimeline t = quillmora::testing::sungLine({{0.5, 0.5, 60}, {1.0, 0.5, 64}, {1.5, 0.5, 67}});
        t.notes.front().start = first;
        PerformanceBuildOptions o;
        o.chordText = "C G Am F";
        const auto p = buildPerformanceFromTimeline(t, o, false);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->chordSource, ChordSource::TypedList);
        expectContiguousChords(*p, std::to_string(first));
        // A take of a few seconds at two seconds a chord.
        EXPECT_LE(p->chords.size(), 4u) << first;
        ASSERT_FALSE(p->chords.empty());
        EXPECT_EQ(p->chords.back().end, p->timeline.totalSamples);
    }
}

TEST(HostilePerformance, ChordListsKeepAFirmChordLength) {
    const std::vector<Chord> list = {quillmora::testing::chordOf("C"), quillmora::testing::chordOf("G")};
    const i64 fiveSeconds = 5 * 48000;
    struct Case {
        double secondsPerChord;
        i64 total;
        double rate;
        i64 start;
        std::size_t maxSpans;
    };
    const Case cases[] = {
        {1e-4, fiveSeconds, 48000.0, 12000, 60},     // once a span every five samples
        {1e-7, fiveSeconds, 48000.0, 12000, 60},     // once a span every sample
        {1e-300, fiveSeconds, 48000.0, 0, 60},
        {1e-4, fiveSeconds, 48000.0, -1000000000000000, 60},
        {1e-4, kI64Max, 48000.0, 0, 100000},         // a take of absurd length stays bounded
        {2.0, kI64Max, 1e-300, 0, 100000},           // a rate that makes every chord one sample
        {2.0, kI64Max, kInf, kI64Min, 100000},
        {kInf, fiveSeconds, 48000.0, 0, 1},
        {1e300, fiveSeconds, 48000.0, 0, 1},
        {2.0, 1, 48000.0, kI64Min, 1},
    };
    for (const Case& c : cases) {
        const std::vector<ChordSpan> spans = chordTimelineFromList(list, c.secondsPerChord, c.total, c.rate, c.start);
        const std::string label = std::to_string(c.secondsPerChord) + " s, start " + std::to_string(c.start);
        ASSERT_FALSE(spans.empty()) << label;
        EXPECT_LE(spans.size(), c.maxSpans) << label;
        EXPECT_EQ(spans.front().start, 0) << label;
        EXPECT_EQ(spans.back().end, c.total) << label;
        for (std::size_t i = 0; i + 1 < spans.size(); ++i) {
            EXPECT_EQ(spans[i].end, spans[i + 1].start) << label << " span " << i;
            EXPECT_LT(spans[i].start, spans[i].end) << label << " span " << i;
        }
    }

    // No chord length, or none that can be told: no chords, as before.
    for (double bad : {0.0, -2.0, kNaN, -kInf})
        EXPECT_TRUE(chordTimelineFromList(list, bad, fiveSeconds, 48000.0, 0).empty()) << bad;
}

TEST(HostilePerformance, ChordListsOverRealTakesAreLaidAsBefore) {
    using quillmora::testing::chordOf;
    using quillmora::testing::sec;
    // Two seconds a chord over five seconds from a pickup at 0.25 s.
    const std::vector<ChordSpan> spans =
        chordTimelineFromList({chordOf("C"), chordOf("G")}, 2.0, sec(5.0), 48000.0, sec(0.25));
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[0].start, 0);
    EXPECT_EQ(spans[0].end, sec(2.25));
    EXPECT_EQ(spans[1].end, sec(4.25));
    EXPECT_EQ(spans[2].end, sec(5.0));
    EXPECT_EQ(spans[2].chord.name(), "C");

    // A short chord length that music can have stays as asked: a quarter second over two hours at 768 kHz.
    const i64 twoHours = 7200 * i64{768000};
    const std::vector<ChordSpan> fast = chordTimelineFromList({chordOf("C"), chordOf("G")}, 0.25, twoHours,
                                                              768000.0, 0);
    ASSERT_EQ(fast.size(), 28800u);
    EXPECT_EQ(fast[1].start, 192000);
    EXPECT_EQ(fast.back().end, twoHours);
}

TEST(HostilePerformance, LyricsAtRatesNoDeviceHasBuildSafely) {
    for (double rate : {2e10, 1e12, 9.3e18, 1e300, kInf, 5e-324, 1e-3, 0.0, -48000.0, -kInf, kNaN}) {
        PerformanceBuildOptions o;
        for (const char* chords : {"", "Am F C G"}) {
            o.chordText = chords;
            const auto p = buildPerformanceFromLyrics("la la la, sing to me", rate, o);
            ASSERT_NE(p, nullptr) << rate;
            EXPECT_TRUE(p->typed);
            expectContiguousChords(*p, std::to_string(rate));
            EXPECT_LE(p->timeline.frames.size(), static_cast<std::size_t>(PhonemeTimeline::kMaxFrames));
            EXPECT_FALSE(p->summary().empty());
        }
    }
}

TEST(HostilePerformance, NotesOutOfOrderCannotMultiplyArrangementSteps) {
    using quillmora::testing::chordOf;
    using quillmora::testing::sec;
    // Ten seconds of chords at a tenth of a second each.
    const std::vector<ChordSpan> chords =
        chordTimelineFromList({chordOf("C"), chordOf("G"), chordOf("Am"), chordOf("F")}, 0.1, sec(10.0), 48000.0, 0);
    ASSERT_EQ(chords.size(), 100u);
    ChoirHarmonyEngine engine;
    const KeyScale cMajor{0, ScaleType::Major};

    // A note held through every chord is cut at every change, as in any take in time order.
    PhonemeTimeline held = quillmora::testing::timelineOf({ev(Phoneme::AA, 0)}, sec(10.0), {noteAt(0, sec(10.0), 64)});
    const ChoirArrangement drone =
        engine.arrange(held, chords, cMajor, ArrangementStyle::Church, 0, 1, 0.5f, DivisiMode::Auto, 1.0f, -2);
    EXPECT_EQ(drone.voicings.size(), 100u);

    // Damaged text can list such notes out of order, each crossing all the chords again. Without a bound every
    // one was cut a hundred times; now the steps stay within the notes and chords together, plus one a note.
    PhonemeTimeline shuffled = held;
    shuffled.notes.clear();
    for (int k = 0; k < 10; ++k) {
        shuffled.notes.push_back(noteAt(0, static_cast<i32>(sec(10.0)), 64));
        shuffled.notes.push_back(noteAt(sec(10.0) + sec(1.0), 100, 67));
    }
    const ChoirArrangement bounded =
        engine.arrange(shuffled, chords, cMajor, ArrangementStyle::Church, 0, 1, 0.5f, DivisiMode::Auto, 1.0f, -2);
    EXPECT_LE(bounded.voicings.size(), 2 * shuffled.notes.size() + chords.size());
    EXPECT_GE(bounded.voicings.size(), shuffled.notes.size());
}
