/*
 * Checks two ways of putting lyrics on a timeline, with positions counted in samples. fromLyrics
 * lays the parsed syllables on a grid of equal slots, and the tests compare the exact events,
 * notes and frames. applyLyrics writes typed phonemes over an analysed take, rewriting events in
 * place, inserting missing consonants and leaving the rest as measured. Analysed takes are built
 * by a helper that fills in the events and then rebuilds the structure, which has to happen before
 * lyrics are applied. Odd arguments and random texts are checked only for order, bounds and
 * syllable counts.
 */
#include "analysis/LyricParser.h"
#include "analysis/PhonemeTimeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace quillmora;

namespace {

using P = Phoneme;
using Role = SyllableRole;

// The part of an event that layout tests care about. The defaulted comparison lets whole vectors
// of spans be compared in one step.
struct Span {
    P phoneme;
    std::int64_t start;
    std::int32_t length;
    bool operator==(const Span&) const = default;
};

// GoogleTest finds this operator because it shares Span's namespace, and a failure then prints
// "AA@5220+21660" in place of raw bytes.
std::ostream& operator<<(std::ostream& os, const Span& s) {
    return os << phonemeInfo(s.phoneme).name << "@" << s.start << "+" << s.length;
}

// Leaves out lock, level and confidence, so those need checks of their own in each test.
std::vector<Span> spans(const PhonemeTimeline& t) {
    std::vector<Span> out;
    for (const PhonemeEvent& e : t.events)
        out.push_back({e.phoneme, e.start, e.length});
    return out;
}

std::vector<P> phonemesOf(const std::vector<ConsonantSegment>& segs) {
    std::vector<P> out;
    for (const ConsonantSegment& s : segs)
        out.push_back(s.phoneme);
    return out;
}

// Equal starts are allowed on purpose: a consonant inserted with no length shares its start with
// the event after it, as S and T both do at sample 30 in one insertion case.
void expectSorted(const PhonemeTimeline& t) {
    for (std::size_t i = 1; i < t.events.size(); ++i)
        ASSERT_LE(t.events[i - 1].start, t.events[i].start) << i;
    for (const PhonemeEvent& e : t.events)
        ASSERT_GE(e.length, 0);
}

// ---- fixed-grid layout ----

struct GridCase {
    const char* text;
    double rate;
    double secondsPerSyllable;
    // The full list in order, with the lead and tail silences and the short closures before stops.
    std::vector<Span> events;
    // A note covers the vowel only, so it starts after the onset: at 5220 for "la", not at 2880
    // where L begins.
    std::vector<std::pair<std::int64_t, std::int32_t>> notes; // start and length of each note
    std::int64_t totalSamples;
    // About 4 ms per frame: 192 samples at 48 kHz, and 176.4 cut to 176 at 44.1 kHz.
    std::int32_t hop;
};

// At 48 kHz the lead silence is 0.06 s (2880 samples), the tail 0.3 s (14400) and a 0.5 s slot
// 24000. The vowel gets what the consonants leave: in take, T and K need 2340 and 2700 and their
// closures 1440 each, so EY has 16080. The comma then adds 0.35 s (16800) between the slots,
// without shortening either of them.
TEST(LyricTimeline, FixedGridAtBothRates) {
    // In strengths at 48 kHz the vowel keeps 40 % of 24000, which is 9600, and the consonants
    // share 14400. Each scaled length is cut to whole samples, so they add up to 14396 and the
    // tail starts at 26876, not 26880. With a 0.1 s slot, 40 % would be 1920, below the floor of
    // 2880, so the syllable runs for 5756 samples and overshoots its slot of 4800.
    const GridCase cases[] = {
        {"", 48000, 0.5, {{P::SIL, 0, 2880}, {P::SIL, 2880, 14400}}, {}, 17280, 192},
        {"", 44100, 0.5, {{P::SIL, 0, 2646}, {P::SIL, 2646, 13230}}, {}, 15876, 176},
        {"la",
         48000,
         0.5,
         {{P::SIL, 0, 2880}, {P::L, 2880, 2340}, {P::AA, 5220, 21660}, {P::SIL, 26880, 14400}},
         {{5220, 21660}},
         41280,
         192},
        {"la",
         44100,
         0.5,
         {{P::SIL, 0, 2646}, {P::L, 2646, 2149}, {P::AA, 4795, 19901}, {P::SIL, 24696, 13230}},
         {{4795, 19901}},
         37926,
         176},
        // Closures before stops, a comma pause, a coda nasal.
        {"take, home",
         48000,
         0.5,
         {{P::SIL, 0, 2880},
          {P::SIL, 2880, 1440},
          {P::T, 4320, 2340},
          {P::EY, 6660, 16080},
          {P::SIL, 22740, 1440},
          {P::K, 24180, 2700},
          {P::SIL, 26880, 16800},
          {P::HH, 43680, 2340},
          {P::OW, 46020, 18960},
          {P::M, 64980, 2700},
          {P::SIL, 67680, 14400}},
         {{6660, 16080}, {46020, 18960}},
         82080,
         192},
        {"take, home",
         44100,
         0.5,
         {{P::SIL, 0, 2646},
          {P::SIL, 2646, 1323},
          {P::T, 3969, 2149},
          {P::EY, 6118, 14775},
          {P::SIL, 20893, 1323},
          {P::K, 22216, 2480},
          {P::SIL, 24696, 15434}, // 0.35 s truncates to 15434 samples at this rate
          {P::HH, 40130, 2149},
          {P::OW, 42279, 17421},
          {P::M, 59700, 2480},
          {P::SIL, 62180, 13230}},
         {{6118, 14775}, {42279, 17421}},
         75410,
         176},
        // Consonants beyond 60 % of the slot are scaled down together.
        {"strengths",
         48000,
         0.5,
         {{P::SIL, 0, 2880},
          {P::S, 2880, 2742},
          {P::SIL, 5622, 1097},
          {P::T, 6719, 1782},
          {P::R, 8501, 1782},
          {P::EH, 10283, 9600},
          {P::NG, 19883, 2194},
          {P::TH, 22077, 2057},
          {P::S, 24134, 2742},
          {P::SIL, 26876, 14400}},
         {{10283, 9600}},
         41276,
         192},
        {"strengths",
         44100,
         0.5,
         {{P::SIL, 0, 2646},
          {P::S, 2646, 2520},
          {P::SIL, 5166, 1008},
          {P::T, 6174, 1637},
          {P::R, 7811, 1637},
          {P::EH, 9448, 8820},
          {P::NG, 18268, 2016},
          {P::TH, 20284, 1889},
          {P::S, 22173, 2520},
          {P::SIL, 24693, 13230}},
         {{9448, 8820}},
         37923,
         176},
        // A short slot: the vowel keeps the 0.06 s floor.
        {"strengths",
         48000,
         0.1,
         {{P::SIL, 0, 2880},
          {P::S, 2880, 548},
          {P::SIL, 3428, 219},
          {P::T, 3647, 356},
          {P::R, 4003, 356},
          {P::EH, 4359, 2880},
          {P::NG, 7239, 438},
          {P::TH, 7677, 411},
          {P::S, 8088, 548},
          {P::SIL, 8636, 14400}},
         {{4359, 2880}},
         23036,
         192},
        {"strengths",
         44100,
         0.1,
         {{P::SIL, 0, 2646},
          {P::S, 2646, 504},
          {P::SIL, 3150, 201},
          {P::T, 3351, 327},
          {P::R, 3678, 327},
          {P::EH, 4005, 2646},
          {P::NG, 6651, 403},
          {P::TH, 7054, 377},
          {P::S, 7431, 504},
          {P::SIL, 7935, 13230}},
         {{4005, 2646}},
         21165,
         176},
    };

    for (const GridCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(static_cast<int>(c.rate)));
        const PhonemeTimeline t = PhonemeTimeline::fromLyrics(c.text, c.rate, c.secondsPerSyllable, 64);
        EXPECT_EQ(t.sampleRate, c.rate);
        EXPECT_EQ(t.hop, c.hop);
        EXPECT_EQ(t.lyrics, c.text);
        EXPECT_EQ(spans(t), c.events);
        EXPECT_EQ(t.totalSamples, c.totalSamples);
        // One frame per full hop plus the one at sample 0: 41280 / 192 is 215, so "la" has 216
        // frames.
        EXPECT_EQ(t.frames.size(), static_cast<std::size_t>(c.totalSamples / c.hop + 1));
        ASSERT_EQ(t.notes.size(), c.notes.size());
        for (std::size_t i = 0; i < c.notes.size(); ++i) {
            EXPECT_EQ(t.notes[i].start, c.notes[i].first);
            EXPECT_EQ(t.notes[i].length, c.notes[i].second);
            EXPECT_EQ(t.notes[i].note, 64);
            EXPECT_FLOAT_EQ(t.notes[i].velocity, 0.8f);
            EXPECT_EQ(t.notes[i].cents, 0.0f);
            EXPECT_EQ(t.notes[i].syllable, static_cast<int>(i));
        }
        // The timeline's syllables have to match the parser's count, so the inserted closures and
        // pauses must not split or merge any.
        EXPECT_EQ(t.syllables.size(), LyricParser::parse(c.text).size());
        // Every event, lead and tail silences included, is typed: locked, level 0.8, certain.
        for (const PhonemeEvent& e : t.events) {
            EXPECT_EQ(e.locked, 1);
            EXPECT_FLOAT_EQ(e.strength, 0.8f);
            EXPECT_FLOAT_EQ(e.confidence, 1.0f);
            // Zero formants mean that nothing was measured. The frames still get a vowel's own
            // values, such as the 730 expected for AA in the next test.
            EXPECT_EQ(e.f1, 0.0f);
            EXPECT_EQ(e.f2, 0.0f);
            EXPECT_EQ(e.f3, 0.0f);
        }
    }
}

TEST(LyricTimeline, GridStructureAndTexts) {
    const PhonemeTimeline t = PhonemeTimeline::fromLyrics("take, home", 48000, 0.5, 60);
    ASSERT_EQ(t.syllables.size(), 2u);
    // The closures are ignored by the structure pass: T opens the first syllable and K closes it.
    EXPECT_EQ(phonemesOf(t.syllables[0].onset), std::vector<P>{P::T});
    EXPECT_EQ(t.syllables[0].nucleus.phoneme, P::EY);
    EXPECT_EQ(phonemesOf(t.syllables[0].coda), std::vector<P>{P::K});
    EXPECT_EQ(phonemesOf(t.syllables[1].onset), std::vector<P>{P::HH});
    EXPECT_EQ(phonemesOf(t.syllables[1].coda), std::vector<P>{P::M});
    EXPECT_EQ(t.syllables[0].text, "take");
    EXPECT_EQ(t.syllables[1].text, "home");
    // The comma's pause starts a new phrase.
    ASSERT_EQ(t.phrases.size(), 2u);
    EXPECT_EQ(t.phrases[1].firstSyllable, 1);

    const PhonemeTimeline solo = PhonemeTimeline::fromLyrics("take home", 48000, 0.5, 60);
    // With no mark between the words there is no pause, so both syllables stay in one phrase.
    EXPECT_EQ(solo.phrases.size(), 1u);

    const PhonemeTimeline word = PhonemeTimeline::fromLyrics("hallelujah", 48000, 0.5, 60);
    ASSERT_EQ(word.syllables.size(), 4u);
    EXPECT_EQ(word.syllables[0].text, "hallelujah");
    for (std::size_t k = 1; k < 4; ++k)
        EXPECT_EQ(word.syllables[k].text, "-");

    // Frames follow the typed note and vowel.
    const PhonemeTimeline la = PhonemeTimeline::fromLyrics("la", 48000, 0.5, 69);
    // A frame's index is its sample divided by the hop: 10000 / 192 gives frame 52, at sample
    // 9984, well inside the AA that runs from 5220 to 26880. Note 69 is the A at 440 Hz.
    const ArticFrame& mid = la.frames[10000 / 192];
    EXPECT_EQ(mid.phoneme, P::AA);
    EXPECT_NEAR(mid.f0, 440.0f, 1e-3f);
    EXPECT_EQ(mid.f1, 730.0f);
    EXPECT_EQ(la.frames.front().phoneme, P::SIL);
}

// NaN compares false with any bound, so a simple range check can let it through, which is why it
// is tried for both arguments. At a rate of 1.0 a 4 ms hop would round to zero samples, and
// positions are divided by the hop, so it may not fall below 16. The three syllables have to
// survive all sixteen combinations.
TEST(LyricTimeline, NonsenseArgumentsStayBounded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double rate : {0.0, -48000.0, nan, 1.0})
        for (double seconds : {-1.0, 0.0, nan, 1e4}) {
            const PhonemeTimeline t = PhonemeTimeline::fromLyrics("la la, strengths", rate, seconds, 60);
            expectSorted(t);
            EXPECT_GE(t.hop, 16);
            EXPECT_EQ(t.syllables.size(), 3u);
        }
}

// ---- lyrics on an analysed take ----

struct At {
    // Only the start is given, since an event lasts until the next one starts or the take ends.
    P phoneme;
    std::int64_t start;
};

// An analysed take: unlocked events with a measured look.
PhonemeTimeline take(const std::vector<At>& events, std::int64_t total, double rate = 48000.0) {
    PhonemeTimeline t;
    t.sampleRate = rate;
    t.totalSamples = total;
    for (const At& a : events) {
        PhonemeEvent e;
        e.phoneme = a.phoneme;
        e.start = a.start;
        // These values mark an event as analysed. Typed events get confidence 1.0, so a later 0.6
        // shows that lyrics left the event alone, and 0.5 shows that the measured level was kept.
        e.strength = 0.5f;
        e.confidence = 0.6f;
        e.f1 = 500.0f;
        t.events.push_back(e);
    }
    // Has to come after the events and the total are in place, because lengths come from the next
    // start or, for the last event, from the total. No frames are made here, so a test that needs
    // them adds its own.
    t.rebuildStructure();
    return t;
}

// Works out the lengths separately from the timeline code, so the starting state of a take can be
// checked before lyrics change it.
std::vector<Span> spansOf(const std::vector<At>& at, std::int64_t total) {
    std::vector<Span> out;
    for (std::size_t i = 0; i < at.size(); ++i) {
        const std::int64_t end = i + 1 < at.size() ? at[i + 1].start : total;
        out.push_back({at[i].phoneme, at[i].start, static_cast<std::int32_t>(end - at[i].start)});
    }
    return out;
}

// Two sung syllables between silences. Indexes 1 to 4 are the sung events and 0 and 5 the
// silences, which the tests below rely on.
const std::vector<At> kHello = {{P::SIL, 0},     {P::HH, 4800},  {P::AH, 7200},
                                {P::L, 16800},   {P::OW, 19200}, {P::SIL, 28800}};

TEST(LyricTimeline, ApplyRewritesEqualCounts) {
    PhonemeTimeline t = take(kHello, 40000);
    // The return value is the number of syllables written, not the number of events.
    EXPECT_EQ(t.applyLyrics("hello"), 2);
    EXPECT_EQ(t.lyrics, "hello");
    // Only AH changes, to EH. Starts and lengths stay as sung, because with equal consonants on
    // both sides nothing has to be inserted.
    const std::vector<Span> expected = {{P::SIL, 0, 4800},   {P::HH, 4800, 2400},  {P::EH, 7200, 9600},
                                        {P::L, 16800, 2400}, {P::OW, 19200, 9600}, {P::SIL, 28800, 11200}};
    EXPECT_EQ(spans(t), expected);
    for (int i : {1, 2, 3, 4}) {
        const PhonemeEvent& e = t.events[static_cast<std::size_t>(i)];
        EXPECT_EQ(e.locked, 1) << i;
        EXPECT_EQ(e.confidence, 1.0f) << i;
        EXPECT_EQ(e.strength, 0.5f) << i; // the measured level stays
        // The class is stored in the event next to the phoneme, so a rewrite has to update both.
        EXPECT_EQ(e.phonemeClass, phonemeInfo(e.phoneme).phonemeClass);
    }
    EXPECT_EQ(t.events[2].role, Role::Nucleus);
    EXPECT_EQ(t.events[0].locked, 0);
    EXPECT_EQ(t.events[5].locked, 0);
    ASSERT_EQ(t.syllables.size(), 2u);
    EXPECT_EQ(t.syllables[0].text, "hello");
    EXPECT_EQ(t.syllables[1].text, "-");
}

TEST(LyricTimeline, ApplyFewerTypedSyllables) {
    PhonemeTimeline t = take(kHello, 40000);
    EXPECT_EQ(t.applyLyrics("Oh"), 1);
    EXPECT_EQ(t.events[2].phoneme, P::OW);
    EXPECT_EQ(t.events[2].locked, 1);
    // The typed syllable has no onset, so the analysed HH is neither paired nor removed.
    EXPECT_EQ(t.events[1].phoneme, P::HH);
    EXPECT_EQ(t.events[1].locked, 0);
    // The second syllable is left as analysed.
    EXPECT_EQ(t.events[3].locked, 0);
    EXPECT_EQ(t.events[4].locked, 0);
    EXPECT_EQ(t.events[4].confidence, 0.6f);
    EXPECT_EQ(t.events.size(), kHello.size());
    EXPECT_EQ(t.syllables[0].text, "Oh");
    // An empty text marks a syllable that got no lyrics, unlike "-", which continues a typed word.
    EXPECT_EQ(t.syllables[1].text, "");
}

TEST(LyricTimeline, ApplyMoreTypedSyllables) {
    PhonemeTimeline t = take(kHello, 40000);
    // Two of the four typed syllables find a sung one and the others are dropped, yet the lyrics
    // string is kept whole.
    EXPECT_EQ(t.applyLyrics("la la la, la"), 2);
    EXPECT_EQ(t.lyrics, "la la la, la");
    ASSERT_EQ(t.syllables.size(), 2u);
    EXPECT_EQ(t.events[1].phoneme, P::L);
    EXPECT_EQ(t.events[2].phoneme, P::AA);
    EXPECT_EQ(t.events[3].phoneme, P::L);
    EXPECT_EQ(t.events[4].phoneme, P::AA);
    EXPECT_EQ(t.syllables[0].text, "la");
    EXPECT_EQ(t.syllables[1].text, "la");
}

TEST(LyricTimeline, ApplyEmptyLyricsKeepsEvents) {
    PhonemeTimeline t = take(kHello, 40000);
    const PhonemeTimeline before = t;
    // Marks alone parse to no syllables, so no event is touched, but the text is still stored.
    EXPECT_EQ(t.applyLyrics(",.!"), 0);
    EXPECT_EQ(t.events, before.events);
    EXPECT_EQ(t.syllables, before.syllables);
    EXPECT_EQ(t.lyrics, ",.!");
}

struct InsertCase {
    const char* name;
    std::vector<At> analysed;
    std::int64_t total;
    const char* lyrics;
    // An insert takes its time from a neighbour, so the last event still ends at total.
    std::vector<Span> expected;
};

TEST(LyricTimeline, ApplyInsertsMissingConsonants) {
    // In these rows no insert moves the start of a nucleus. A silence may lend the full wish, as
    // in hum, where HH takes 2496 of 4800 samples, more than half. Vowels and the event itself
    // give at most 35 %: 1400 of 4000 from the vowel, 1680 of 4800 from the T. Where there is
    // nothing to take, the silence has 30 samples and 35 % of the 60-sample event is 21, both
    // under 32, so S keeps its place in the order with length 0.
    const InsertCase cases[] = {
        // K becomes T; S wants 80 ms (3840 samples) and takes it from the end of the silence before.
        {"onset from silence",
         {{P::SIL, 0}, {P::K, 9600}, {P::AA, 14400}, {P::SIL, 33600}},
         48000,
         "[S T AA]",
         {{P::SIL, 0, 5760}, {P::S, 5760, 3840}, {P::T, 9600, 4800}, {P::AA, 14400, 19200}, {P::SIL, 33600, 14400}}},
        // At most 35 % of a preceding vowel.
        {"onset from vowel",
         {{P::SIL, 0}, {P::AA, 4800}, {P::K, 8800}, {P::AA, 12000}, {P::SIL, 30000}},
         40000,
         "[AA] [S T AA]",
         {{P::SIL, 0, 4800},
          {P::AA, 4800, 2600},
          {P::S, 7400, 1400},
          {P::T, 8800, 3200},
          {P::AA, 12000, 18000},
          {P::SIL, 30000, 10000}}},
        // A preceding consonant lends nothing: the first 35 % of the T event goes.
        {"onset from the event itself",
         {{P::SIL, 0}, {P::AA, 4800}, {P::N, 14400}, {P::K, 16800}, {P::AA, 21600}, {P::SIL, 36000}},
         48000,
         "[AA N] [S T AA]",
         {{P::SIL, 0, 4800},
          {P::AA, 4800, 9600},
          {P::N, 14400, 2400},
          {P::S, 16800, 1680},
          {P::T, 18480, 3120},
          {P::AA, 21600, 14400},
          {P::SIL, 36000, 12000}}},
        // Neither neighbour can give 32 samples: the insert has no length.
        {"nothing to take",
         {{P::SIL, 0}, {P::K, 30}, {P::AA, 90}, {P::SIL, 24000}},
         48000,
         "[S T AA]",
         {{P::SIL, 0, 30}, {P::S, 30, 0}, {P::T, 30, 60}, {P::AA, 90, 23910}, {P::SIL, 24000, 24000}}},
        // Coda: N from the vowel's end, D from the start of the following silence, in typed order.
        {"coda",
         {{P::SIL, 0}, {P::AA, 4800}, {P::SIL, 24000}},
         48000,
         "[AA N D]",
         {{P::SIL, 0, 4800}, {P::AA, 4800, 16512}, {P::N, 21312, 2688}, {P::D, 24000, 1920}, {P::SIL, 25920, 22080}}},
        // A hummed word: the vowel becomes a locked M nucleus and HH is inserted before it.
        {"hum",
         {{P::SIL, 0}, {P::AA, 4800}, {P::SIL, 24000}},
         48000,
         "hmm",
         {{P::SIL, 0, 2304}, {P::HH, 2304, 2496}, {P::M, 4800, 19200}, {P::SIL, 24000, 24000}}},
        // The typed coda borrows the next syllable's surplus onset N (right at the nucleus end): no insert.
        {"borrowed coda",
         {{P::SIL, 0}, {P::AA, 4800}, {P::N, 14400}, {P::AA, 16800}, {P::SIL, 36000}},
         48000,
         "[AA M] [AA]",
         {{P::SIL, 0, 4800}, {P::AA, 4800, 9600}, {P::M, 14400, 2400}, {P::AA, 16800, 19200}, {P::SIL, 36000, 12000}}},
        // 20 ms after the nucleus end is still close enough...
        {"borrowed at the limit",
         {{P::SIL, 0}, {P::AA, 4800}, {P::SIL, 14400}, {P::N, 15360}, {P::AA, 17760}, {P::SIL, 36000}},
         48000,
         "[AA M] [AA]",
         {{P::SIL, 0, 4800},
          {P::AA, 4800, 9600},
          {P::SIL, 14400, 960},
          {P::M, 15360, 2400},
          {P::AA, 17760, 18240},
          {P::SIL, 36000, 12000}}},
        // ...one sample later it is not: M is inserted after the vowel and N stays as sung.
        {"too far to borrow",
         {{P::SIL, 0}, {P::AA, 4800}, {P::SIL, 14400}, {P::N, 15361}, {P::AA, 17760}, {P::SIL, 36000}},
         48000,
         "[AA M] [AA]",
         {{P::SIL, 0, 4800},
          {P::AA, 4800, 6720},
          {P::M, 11520, 2880},
          {P::SIL, 14400, 961},
          {P::N, 15361, 2399},
          {P::AA, 17760, 18240},
          {P::SIL, 36000, 12000}}},
    };

    for (const InsertCase& c : cases) {
        SCOPED_TRACE(c.name);
        PhonemeTimeline t = take(c.analysed, c.total);
        // Checks the starting point first, so a wrong result further down can only come from
        // applyLyrics.
        ASSERT_EQ(spans(t), spansOf(c.analysed, c.total));
        const std::size_t typedCount = LyricParser::parse(c.lyrics).size();
        EXPECT_EQ(t.applyLyrics(c.lyrics), static_cast<int>(std::min(typedCount, t.syllables.size())));
        EXPECT_EQ(spans(t), c.expected);
        expectSorted(t);
        for (const PhonemeEvent& e : t.events) {
            // Comparing floats exactly works here because take() stored the same literal. Whatever
            // no longer has it was rewritten or inserted, and must be locked and certain.
            const bool original = e.confidence == 0.6f;
            if (original)
                continue;
            EXPECT_EQ(e.locked, 1) << phonemeInfo(e.phoneme).name;
            EXPECT_EQ(e.confidence, 1.0f);
        }
    }
}

TEST(LyricTimeline, InsertedEventsAreTypedConsonants) {
    PhonemeTimeline t = take({{P::SIL, 0}, {P::K, 9600}, {P::AA, 14400}, {P::SIL, 33600}}, 48000);
    t.applyLyrics("[S T AA]");
    // The insert shifts later events: S takes index 1 and the former K, now T, moves to index 2.
    const PhonemeEvent& s = t.events[1];
    EXPECT_EQ(s.phoneme, P::S);
    EXPECT_EQ(s.phonemeClass, PhonemeClass::Sibilant);
    EXPECT_EQ(s.locked, 1);
    // No level was measured for an inserted consonant, so it gets 0.7, while rewritten events keep
    // the level of the take.
    EXPECT_EQ(s.strength, 0.7f);
    EXPECT_EQ(s.confidence, 1.0f);
    EXPECT_EQ(s.f1, 0.0f);
    ASSERT_EQ(t.syllables.size(), 1u);
    // S shows up in the onset only if the structure is rebuilt after the insertion.
    EXPECT_EQ(phonemesOf(t.syllables[0].onset), (std::vector<P>{P::S, P::T}));
    EXPECT_EQ(t.syllables[0].text, "S T AA");
}

TEST(LyricTimeline, InsertionUsesTheTakesRate) {
    // At 44.1 kHz a millisecond is 44 samples: S wants 80 x 44 = 3520 of the preceding silence.
    PhonemeTimeline t = take({{P::SIL, 0}, {P::K, 8820}, {P::AA, 13230}, {P::SIL, 30870}}, 44100, 44100.0);
    t.applyLyrics("[S T AA]");
    // S starts at 8820 - 3520 = 5300. With 44.1 samples per millisecond it would want 3528 and
    // start at 5292, so the whole-number step shows in the result.
    const std::vector<Span> expected = {
        {P::SIL, 0, 5300}, {P::S, 5300, 3520}, {P::T, 8820, 4410}, {P::AA, 13230, 17640}, {P::SIL, 30870, 13230}};
    EXPECT_EQ(spans(t), expected);
}

TEST(LyricTimeline, ApplyRefreshesFramesOfTypedVowels) {
    PhonemeTimeline t = take({{P::SIL, 0}, {P::IY, 4800}, {P::SIL, 24000}}, 48000);
    // One frame per 192 samples plus the first, 251 in all. take() leaves the hop at its default,
    // which has to be 192 for the indexes below to hit the right events.
    t.frames.assign(48000 / 192 + 1, ArticFrame{});
    for (ArticFrame& f : t.frames)
        f.f1 = 111.0f; // measured
    t.applyLyrics("ah");
    const ArticFrame& inVowel = t.frames[10000 / 192];
    EXPECT_EQ(inVowel.phoneme, P::AA);
    EXPECT_EQ(inVowel.event, 1);
    EXPECT_EQ(inVowel.f1, 730.0f);
    EXPECT_EQ(inVowel.vowelTract[0], 0);
    // Frame 156 lies at sample 29952, in the silence after the vowel. Its phoneme and event index
    // are filled in, but the measured formant stays because that silence was not typed.
    const ArticFrame& inSilence = t.frames[30000 / 192];
    EXPECT_EQ(inSilence.phoneme, P::SIL);
    EXPECT_EQ(inSilence.event, 2);
    EXPECT_EQ(inSilence.f1, 111.0f);
}

TEST(LyricTimeline, RandomLyricsKeepTimelinesConsistent) {
    std::mt19937_64 rng(0x51554c4cu);
    const std::string alphabet = "aeiouystrnlmkdhpbgfwSTR[] ,.\n'";
    for (int round = 0; round < 60; ++round) {
        std::string text(rng() % 120, '\0');
        // Every third round uses raw bytes and the others letters, brackets and marks. As the rate
        // changes every second round, both kinds of text meet both rates.
        for (char& c : text)
            c = round % 3 == 0 ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()];
        const double rate = round % 2 ? 44100.0 : 48000.0;

        const PhonemeTimeline grid = PhonemeTimeline::fromLyrics(text, rate, 0.25 + 0.05 * (round % 5), 60);
        expectSorted(grid);
        EXPECT_EQ(grid.syllables.size(), LyricParser::parse(text).size());
        // The last event has to reach the end exactly. back() is valid even for an empty text,
        // which still yields the lead and tail silences.
        EXPECT_EQ(grid.events.back().start + grid.events.back().length, grid.totalSamples);

        PhonemeTimeline sung = take(kHello, 40000);
        const std::size_t typed = LyricParser::parse(text).size();
        EXPECT_EQ(sung.applyLyrics(text), static_cast<int>(std::min<std::size_t>(typed, 2)));
        expectSorted(sung);
        // Lyrics may add consonants but never a nucleus, so the two sung syllables stay two
        // however many were typed.
        EXPECT_EQ(sung.syllables.size(), 2u);

        // Lyrics over lyrics: a typed grid takes another text.
        PhonemeTimeline again = grid;
        // Cutting the text in half can split a word or lose an opening bracket, so the second half
        // often parses differently. Here the events are already locked from the first typing, and
        // they must still end up in order.
        again.applyLyrics(text.substr(text.size() / 2));
        expectSorted(again);
    }
}

} // namespace
