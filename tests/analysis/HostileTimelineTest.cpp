// Timelines from damaged or absurd input: restored text naming starts and notes at the integer limits, lyrics
// laid onto takes at those limits, lyric layouts at sample rates no device has, and unsorted events in bulk.
// Each must be read and structured without undefined behaviour and in n log n, while every value a real take
// can have reads back exactly.

#include "analysis/PhonemeTimeline.h"
#include "tests/support/TimelineTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace quillmora;
using quillmora::testing::ev;
using quillmora::testing::noteAt;

namespace {

using P = Phoneme;
using i64 = std::int64_t;
using i32 = std::int32_t;
constexpr i64 kI64Max = std::numeric_limits<i64>::max();
constexpr i64 kI64Min = std::numeric_limits<i64>::min();
constexpr i64 kBound = PhonemeTimeline::kMaxPosition;

void expectBounded(const PhonemeTimeline& t, const std::string& label) {
    for (const PhonemeEvent& e : t.events) {
        EXPECT_GE(e.start, -kBound) << label;
        EXPECT_LE(e.start, kBound) << label;
    }
    for (const LeadNote& n : t.notes) {
        EXPECT_GE(n.start, -kBound) << label;
        EXPECT_LE(n.start, kBound) << label;
        EXPECT_GE(n.note, PhonemeTimeline::kLowestNote) << label;
        EXPECT_LE(n.note, PhonemeTimeline::kHighestNote) << label;
    }
}

// The nearest syllable of a note start as the structure pass defines it, tried against every syllable.
i32 nearestByRule(i64 s, const std::vector<Syllable>& syllables) {
    i32 best = -1;
    i64 bestDistance = 0;
    for (std::size_t j = 0; j < syllables.size(); ++j) {
        const i64 start = syllables[j].start;
        const i64 nucleusEnd = syllables[j].nucleus.start + syllables[j].nucleus.length;
        const i64 d = s < start ? start - s : (s < nucleusEnd ? 0 : s - nucleusEnd + 1);
        if (best < 0 || d < bestDistance) {
            best = static_cast<i32>(j);
            bestDistance = d;
        }
    }
    return best;
}

void expectNotesOnNearestSyllables(const PhonemeTimeline& t, const std::string& label) {
    for (std::size_t i = 0; i < t.notes.size(); ++i)
        ASSERT_EQ(t.notes[i].syllable, nearestByRule(t.notes[i].start, t.syllables)) << label << " note " << i;
}

const char* const kLyricsToLay[] = {"s", "la", "strengths", "a, b c d e", "sing it to me, sing along", ""};

} // namespace

TEST(HostileTimeline, StartsAndNotesAtTheIntegerLimitsAreReadWithinBounds) {
    // The smallest text that once overflowed when lyrics were laid on it.
    const std::string smallest = "QTL1\nL s\nE 10 9223372036854775807 210\n";
    ASSERT_EQ(smallest.size(), 38u);
    PhonemeTimeline t;
    ASSERT_TRUE(t.fromText(smallest));
    ASSERT_EQ(t.events.size(), 1u);
    EXPECT_EQ(t.events[0].start, kBound);
    EXPECT_EQ(t.events[0].length, 210);
    expectBounded(t, smallest);
    EXPECT_EQ(t.applyLyrics(t.lyrics), 1);
    EXPECT_EQ(t.describe(), "S-AH"); // typed as an S before a neutral vowel; the S takes the vowel's start

    struct Case {
        const char* text;
        i64 firstStart; // as read
    };
    const Case cases[] = {
        {"QTL1 48000 192 96000\nE 2 -9223372036854775808 5\nE 2 9223372036854775807 5\n"
         "N -9223372036854775808 2147483647 -2147483648\nN 9223372036854775807 -2147483648 2147483647\n",
         -kBound},
        {"QTL1 48000 192 96000\nE 2 99999999999999999999\nN -99999999999999999999 1 99999999999\n", kBound},
        {"QTL1 48000 192 96000\nE 2 5529600001 0\nE 2 -5529600001 0\nN 5529600001 0 32768\nN 0 0 -32769\n",
         kBound},
        {"QTL1 48000 192 96000\nE 2 0 0\nN 0 100 2000\nN 4800 100 32767\nN 9600 100 -32768\n", 0},
    };
    for (const Case& c : cases) {
        const char* text = c.text;
        PhonemeTimeline r;
        ASSERT_TRUE(r.fromText(text)) << text;
        expectBounded(r, text);
        EXPECT_EQ(r.events.front().start, c.firstStart) << text;
        for (const char* lyrics : kLyricsToLay) {
            PhonemeTimeline laid = r;
            laid.applyLyrics(lyrics);
            laid.synthesizeFramesFromEvents();
            for (const ArticFrame& f : laid.frames) {
                EXPECT_GE(f.f0, 0.0f) << text; // also no NaN
                EXPECT_LE(f.f0, std::numeric_limits<float>::max()) << text;
            }
            (void)laid.describe();
        }
        // The bounded text reads back as itself.
        PhonemeTimeline again;
        ASSERT_TRUE(again.fromText(r.toText()));
        EXPECT_EQ(again.toText(), r.toText()) << text;
    }
}

TEST(HostileTimeline, EveryValueARealTakeCanHaveReadsBackExactly) {
    // Two hours at 768 kHz, notes below and above the MIDI range, negative and open lengths, pickups before 0.
    PhonemeTimeline t;
    t.sampleRate = 768000.0;
    t.hop = 3072;
    t.totalSamples = kBound;
    t.events = {ev(P::SIL, -kBound), ev(P::AA, 0), ev(P::S, kBound - 5000), ev(P::IY, kBound - 1)};
    t.notes = {noteAt(-kBound, 100, -1), noteAt(0, 0, 0), noteAt(768000, -5, 127),
               noteAt(kBound - 1, 1, PhonemeTimeline::kHighestNote), noteAt(kBound, 0, PhonemeTimeline::kLowestNote)};
    t.rebuildStructure();
    PhonemeTimeline back;
    ASSERT_TRUE(back.fromText(t.toText()));
    EXPECT_EQ(back.events, t.events);
    EXPECT_EQ(back.notes, t.notes);
    EXPECT_EQ(back.totalSamples, kBound);
}

TEST(HostileTimeline, LyricsLaidOnTakesAtThePositionLimitsStayInRange) {
    // Timelines made in code are not bounded by the reader; laying lyrics on them must still not overflow when
    // a consonant takes its time from a neighbour or a coda is borrowed from the next onset.
    const std::vector<std::vector<PhonemeEvent>> takes = {
        {ev(P::AA, kI64Max - 100), ev(P::S, kI64Max - 50)},
        {ev(P::SIL, kI64Max - 10000), ev(P::AA, kI64Max - 9000), ev(P::T, kI64Max - 10), ev(P::AA, kI64Max)},
        {ev(P::AA, kI64Min), ev(P::K, kI64Min + 5), ev(P::AA, kI64Max)},
        {ev(P::AA, kI64Max), ev(P::AA, kI64Max), ev(P::N, kI64Max)},
    };
    for (const auto& events : takes) {
        for (const char* lyrics : kLyricsToLay) {
            PhonemeTimeline t = quillmora::testing::timelineOf(events, kI64Max);
            // A last event the end of the take cannot shorten keeps any length it has.
            t.events.back().length = std::numeric_limits<i32>::max();
            t.applyLyrics(lyrics);
            for (const PhonemeEvent& e : t.events)
                EXPECT_GE(e.length, 0) << lyrics;
            (void)t.describe();
        }
    }
}

TEST(HostileTimeline, LyricsLaidAtRatesNoDeviceHasStayInOrder) {
    for (double rate : {2e10, 1e12, 1e300, std::numeric_limits<double>::infinity(), 5e-324, 0.0, -1.0,
                        std::numeric_limits<double>::quiet_NaN()}) {
        for (double perSyllable : {0.5, 1e300, 1e-300}) {
            const PhonemeTimeline t = PhonemeTimeline::fromLyrics("strengths of the sea, sing", rate, perSyllable, 60);
            EXPECT_LE(t.frames.size(), static_cast<std::size_t>(PhonemeTimeline::kMaxFrames));
            for (std::size_t i = 0; i + 1 < t.events.size(); ++i)
                EXPECT_LE(t.events[i].start, t.events[i + 1].start) << rate;
            for (const PhonemeEvent& e : t.events)
                EXPECT_GE(e.length, 0) << rate;
            EXPECT_GE(t.totalSamples, 0) << rate;
        }
    }
}

TEST(HostileTimeline, NotesFindTheirNearestSyllableInAnyEventOrder) {
    // Random takes, sorted as analysis makes them and shuffled as damaged text may hold them; every note must
    // land where the rule puts it, exactly as when every syllable is tried.
    std::mt19937_64 rng(4321);
    const P pool[] = {P::AA, P::IY, P::OW, P::AY, P::S, P::T, P::N, P::L, P::SIL, P::BREATH, P::M};
    for (int round = 0; round < 400; ++round) {
        const bool sorted = round % 2 == 0;
        const int count = 1 + static_cast<int>(rng() % 40);
        const i64 span = round % 5 == 0 ? 40 : 200000; // small spans give many equal starts and ends
        std::vector<PhonemeEvent> events;
        for (int k = 0; k < count; ++k) {
            const i64 start = static_cast<i64>(rng() % static_cast<std::uint64_t>(span)) - span / 8;
            events.push_back(ev(pool[rng() % std::size(pool)], start, rng() % 4 == 0, SyllableRole::Nucleus));
        }
        if (sorted)
            std::sort(events.begin(), events.end(),
                      [](const PhonemeEvent& a, const PhonemeEvent& b) { return a.start < b.start; });
        std::vector<LeadNote> notes;
        for (int k = 0, n = static_cast<int>(rng() % 30); k < n; ++k)
            notes.push_back(noteAt(static_cast<i64>(rng() % static_cast<std::uint64_t>(span + span / 2)) - span / 4,
                                   100, 60));
        if (sorted)
            std::sort(notes.begin(), notes.end(),
                      [](const LeadNote& a, const LeadNote& b) { return a.start < b.start; });
        const PhonemeTimeline t = quillmora::testing::timelineOf(events, span, notes);
        expectNotesOnNearestSyllables(t, "round " + std::to_string(round));
    }

    // Distances beyond 64 bits still compare exactly. The first syllable's nucleus ends 2^31 - 1 samples after
    // the lowest sample; the second starts 10 before the highest.
    const i64 twoTo31 = i64{1} << 31;
    const std::vector<LeadNote> farNotes = {noteAt(twoTo31 + 10, 10, 60), noteAt(-twoTo31, 10, 60)};
    const PhonemeTimeline far =
        quillmora::testing::timelineOf({ev(P::AA, kI64Min), ev(P::AA, kI64Max - 10)}, kI64Max, farNotes);
    EXPECT_EQ(far.notes[0].syllable, 1); // 2^63 - 2^31 - 21 ahead against 2^63 + 12 behind
    EXPECT_EQ(far.notes[1].syllable, 0); // 2^63 - 2^32 + 2 behind against 2^63 + 2^31 - 11 ahead
}

TEST(HostileTimeline, BulkUnsortedEventsAreStructuredInNLogN) {
    // About 1.6 MB of text with every event in reverse order: each vowel is its own syllable and no two are in
    // time order. Trying every syllable for every note took seconds here; the sweep is as quick as for sorted
    // events. Results are checked on a sample of the notes against the rule.
    constexpr int kEvents = 50000;
    std::string text = "QTL1 48000 192 5000000\nL\n";
    for (int k = kEvents; k > 0; --k)
        text += "E 2 " + std::to_string(k * 100) + " 50\n";
    for (int k = 0; k < kEvents; ++k)
        text += "N " + std::to_string((k * 7919) % (kEvents * 100)) + " 50 60\n";
    EXPECT_GT(text.size(), 1500000u);
    PhonemeTimeline t;
    ASSERT_TRUE(t.fromText(text));
    ASSERT_EQ(t.syllables.size(), static_cast<std::size_t>(kEvents));
    for (std::size_t i = 0; i < t.notes.size(); i += 997)
        EXPECT_EQ(t.notes[i].syllable, nearestByRule(t.notes[i].start, t.syllables)) << i;
}

TEST(HostileTimeline, LyricsLaidOnABulkTakeInsertConsonantsInLinearTime) {
    // Fourteen thousand analysed vowels half a second apart (nearly two hours), and a word for each whose
    // consonants are all missing. Inserting them one by one moved every later event each time (seconds for this
    // take); laid in one pass, every syllable comes out as it does in a take of three.
    constexpr int kVowels = 14000;
    constexpr i64 kApart = 24000;
    std::string text = "QTL1 48000 192 " + std::to_string(kVowels * kApart) + "\nL\n";
    std::string lyrics;
    for (int k = 0; k < kVowels; ++k) {
        text += "E 2 " + std::to_string(k * kApart) + " 0\n";
        lyrics += "strength ";
    }
    PhonemeTimeline bulk;
    ASSERT_TRUE(bulk.fromText(text));
    EXPECT_EQ(bulk.applyLyrics(lyrics), kVowels);
    ASSERT_EQ(bulk.syllables.size(), static_cast<std::size_t>(kVowels));

    PhonemeTimeline three;
    ASSERT_TRUE(three.fromText("QTL1 48000 192 72000\nL\nE 2 0 0\nE 2 24000 0\nE 2 48000 0\n"));
    three.applyLyrics("strength strength strength");
    EXPECT_EQ(three.describe(), "S-T-R-EH-NG | TH-S-T-R-EH-NG | TH-S-T-R-EH-NG-TH");
    const Syllable& middle = three.syllables[1];

    // Every syllable between the first and the last is the middle one of three, moved by whole slots.
    for (std::size_t k = 1; k + 1 < bulk.syllables.size(); k += 1234) {
        const Syllable& s = bulk.syllables[k];
        const i64 shift = static_cast<i64>(k - 1) * kApart;
        ASSERT_EQ(s.onset.size(), middle.onset.size()) << k;
        for (std::size_t c = 0; c < s.onset.size(); ++c) {
            EXPECT_EQ(s.onset[c].phoneme, middle.onset[c].phoneme) << k;
            EXPECT_EQ(s.onset[c].start, middle.onset[c].start + shift) << k;
            EXPECT_EQ(s.onset[c].length, middle.onset[c].length) << k;
        }
        EXPECT_EQ(s.nucleus.start, middle.nucleus.start + shift) << k;
        EXPECT_EQ(s.nucleus.length, middle.nucleus.length) << k;
        ASSERT_EQ(s.coda.size(), middle.coda.size()) << k;
        EXPECT_EQ(s.coda[0].start, middle.coda[0].start + shift) << k;
    }
}
