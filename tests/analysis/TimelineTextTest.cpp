#include "analysis/PhonemeTimeline.h"
#include "tests/support/TimelineTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

using namespace quillmora;
using quillmora::testing::ev;
using quillmora::testing::noteAt;
using quillmora::testing::timelineOf;

namespace {

using P = Phoneme;
using Role = SyllableRole;

// A hand-made take with awkward values in every carried field.
PhonemeTimeline handMade() {
    PhonemeTimeline t;
    t.sampleRate = 44100.0;
    t.hop = 176;
    t.totalSamples = 99999;
    t.lyrics = "Hello there,\nworld\\ of\tsong \xc3\xa9";
    PhonemeEvent a = ev(P::HH, 0);
    a.strength = 0.8f;
    a.confidence = 1.0f / 3.0f;
    a.f1 = 123.456f;
    a.f2 = 1e-7f;
    a.f3 = std::numeric_limits<float>::max();
    PhonemeEvent b = ev(P::EH, 1234, true, Role::Nucleus);
    b.strength = std::numeric_limits<float>::denorm_min();
    b.confidence = -0.0f;
    b.f1 = 5e9f;
    b.f2 = std::numeric_limits<float>::min();
    b.f3 = 0.1f;
    PhonemeEvent c = ev(P::L, 20000, true);
    c.strength = 0.7f;
    PhonemeEvent d = ev(P::OW, 21000);
    d.f1 = 449.999969f;
    t.events = {a, b, c, d, ev(P::BREATH, 50000), ev(P::W, 60000), ev(P::ER, 61000, true, Role::Nucleus),
                ev(P::L, 80000), ev(P::D, 81000)};
    LeadNote n1 = noteAt(1234, 18000, 64);
    n1.cents = -12.3456789f;
    n1.vibratoRate = 5.5f;
    n1.vibratoDepth = 33.3333321f;
    LeadNote n2 = noteAt(61000, 9000, 67);
    n2.velocity = 0.123456791f;
    LeadNote n3 = noteAt(70000, 10000, -1);
    n3.length = -5;
    t.notes = {n1, n2, n3};
    t.rebuildStructure();
    return t;
}

PhonemeTimeline parsed(const std::string& text, bool expectHeader) {
    PhonemeTimeline t;
    EXPECT_EQ(t.fromText(text), expectHeader) << text;
    return t;
}

} // namespace

TEST(TimelineText, EmptyTimelineWritesHeaderAndLyricsLine) {
    EXPECT_EQ(PhonemeTimeline{}.toText(), "QTL1 48000 192 0\nL \n");
}

TEST(TimelineText, LinesUseNineSignificantDigits) {
    PhonemeTimeline t;
    t.sampleRate = 44100.5;
    t.totalSamples = -3;
    t.lyrics = "a\nb";
    PhonemeEvent e = ev(P::JH, -20, true, Role::Coda);
    e.length = 7;
    e.strength = 0.8f;
    e.confidence = 1.0f;
    e.f1 = 0.00001f;
    e.f2 = 1e9f;
    e.f3 = 123456.789f;
    e.locked = 2; // any non-zero value is written as 1
    t.events = {e};
    LeadNote n = noteAt(100, 0, 59);
    n.cents = -0.5f;
    t.notes = {n};
    EXPECT_EQ(t.toText(), "QTL1 44100.5 192 -3\n"
                          "L a\\nb\n"
                          "E 40 -20 7 0.800000012 1 9.99999975e-06 1e+09 123456.789 1 3\n"
                          "N 100 0 59 -0.5 0.800000012 0 0\n");
}

TEST(TimelineText, RoundTripRestoresTheTimelineExactly) {
    const PhonemeTimeline original = handMade();
    ASSERT_EQ(original.syllables.size(), 3u);
    ASSERT_EQ(original.phrases.size(), 2u);

    PhonemeTimeline back;
    back.frames.assign(2, ArticFrame{}); // frames are not carried and stay as they were
    ASSERT_TRUE(back.fromText(original.toText()));
    EXPECT_EQ(back.frames.size(), 2u);
    back.frames.clear();
    EXPECT_EQ(back, original);
    EXPECT_EQ(back.toText(), original.toText());

    // Reading replaces everything the text carries, also over a filled timeline.
    PhonemeTimeline over = timelineOf({ev(P::AA, 0), ev(P::S, 10)}, 400, {noteAt(3, 4)});
    over.lyrics = "old";
    ASSERT_TRUE(over.fromText(original.toText()));
    EXPECT_EQ(over, original);
}

TEST(TimelineText, ReaderRebuildsStructureOnlyWithAHeader) {
    PhonemeTimeline t = timelineOf({ev(P::AA, 0)}, 1000);
    t.lyrics = "old";
    EXPECT_FALSE(t.fromText("L la\nE 17 0\nE 2 500\nN 500 100 62\n"));
    EXPECT_EQ(t.lyrics, "la");
    ASSERT_EQ(t.events.size(), 2u);
    EXPECT_EQ(t.events[0].index, -1); // not renumbered
    EXPECT_EQ(t.events[1].length, 0);
    ASSERT_EQ(t.notes.size(), 1u);
    EXPECT_EQ(t.syllables.size(), 1u); // the old structure is left untouched
    EXPECT_EQ(t.syllables[0].nucleus.phoneme, P::AA);
    EXPECT_EQ(t.totalSamples, 1000);

    ASSERT_TRUE(t.fromText("QTL1 48000 192 2000\nL la\nE 17 0\nE 2 500\nN 500 100 62\n"));
    ASSERT_EQ(t.syllables.size(), 1u);
    EXPECT_EQ(t.syllables[0].onset.size(), 1u);
    EXPECT_EQ(t.events[1].length, 1500);
    EXPECT_EQ(t.notes[0].syllable, 0);
    EXPECT_EQ(t.describe(), "L-AA");
}

TEST(TimelineText, EventAndNoteLinesKeepDefaultsForMissingValues) {
    PhonemeTimeline t = parsed("E 99 0 10 0 0 0 0 0 0 7\n"
                               "E 5\n"
                               "E x 100\n"
                               "E12 0 10\n"
                               "E -4 7 8 0.5 junk 9\n"
                               "E 2 12abc 5\n"
                               "N 100\n"
                               "N 5 6 61 0.25 0.5 1.5 2.5 extra 9\n"
                               "N 7 -\n",
                               false);
    ASSERT_EQ(t.events.size(), 6u);
    EXPECT_EQ(t.events[0].phoneme, P::JH);
    EXPECT_EQ(t.events[0].role, Role::Coda);
    EXPECT_EQ(t.events[0].locked, 0);
    EXPECT_EQ(t.events[0].length, 10);
    EXPECT_EQ(t.events[0].phonemeClass, PhonemeClass::Affricate);

    PhonemeEvent expectAO;
    expectAO.phoneme = P::AO;
    expectAO.phonemeClass = PhonemeClass::Vowel;
    EXPECT_EQ(t.events[1], expectAO);
    EXPECT_EQ(t.events[2], PhonemeEvent{}); // malformed phoneme reads as SIL, the rest stays default

    // The second character is not examined: values start at the third.
    EXPECT_EQ(t.events[3].phoneme, P::AA);
    EXPECT_EQ(t.events[3].start, 0);
    EXPECT_EQ(t.events[3].length, 10);

    // Negative phoneme clamps to SIL; reading stops at the malformed confidence, which reads as 0.
    EXPECT_EQ(t.events[4].phoneme, P::SIL);
    EXPECT_EQ(t.events[4].start, 7);
    EXPECT_EQ(t.events[4].length, 8);
    EXPECT_EQ(t.events[4].strength, 0.5f);
    EXPECT_EQ(t.events[4].confidence, 0.0f);
    EXPECT_EQ(t.events[4].f1, 0.0f);

    EXPECT_EQ(t.events[5].start, 12);
    EXPECT_EQ(t.events[5].length, 0);

    ASSERT_EQ(t.notes.size(), 3u);
    EXPECT_EQ(t.notes[0].start, 100);
    EXPECT_EQ(t.notes[0].note, 60);
    EXPECT_EQ(t.notes[0].length, 0);
    EXPECT_EQ(t.notes[0].velocity, 0.0f);
    EXPECT_EQ(t.notes[0].syllable, -1);
    EXPECT_EQ(t.notes[1].note, 61);
    EXPECT_EQ(t.notes[1].cents, 0.25f);
    EXPECT_EQ(t.notes[1].velocity, 0.5f);
    EXPECT_EQ(t.notes[1].vibratoRate, 1.5f);
    EXPECT_EQ(t.notes[1].vibratoDepth, 2.5f);
    EXPECT_EQ(t.notes[2].start, 7);
    EXPECT_EQ(t.notes[2].length, 0);
    EXPECT_EQ(t.notes[2].note, 60);
}

TEST(TimelineText, LyricsLinesAndIgnoredLines) {
    const PhonemeTimeline t = parsed("L AB\nLXCD\nE\nN\nQ\n\nX 1 2 3\n# comment\nL a\\nb\\\\n\\x\r\n", false);
    EXPECT_EQ(t.lyrics, "ABCDa\nb\\\n\\x\r"); // carriage returns stay part of the line
    EXPECT_TRUE(t.events.empty());
    EXPECT_TRUE(t.notes.empty());
    // A backslash-n typed in the lyrics comes back as a line feed: part of the format.
    PhonemeTimeline typed;
    typed.lyrics = "x\\ny";
    EXPECT_EQ(parsed(typed.toText(), true).lyrics, "x\ny");
}

TEST(TimelineText, HeaderLines) {
    // Several headers: the last one wins; missing header values keep what was there.
    PhonemeTimeline t = parsed("QTL1 22050 99 7\nQTL1 44100\n", true);
    EXPECT_EQ(t.sampleRate, 44100.0);
    EXPECT_EQ(t.hop, 99);
    EXPECT_EQ(t.totalSamples, 7);

    // A bare tag (also with a carriage return) is a header that changes nothing; it never crashes.
    for (const char* bare : {"QTL1", "QTL1\n", "QTL1\r\n", "QTL1 ", "QTL1x"}) {
        PhonemeTimeline b;
        b.hop = 160;
        EXPECT_TRUE(b.fromText(bare)) << bare;
        EXPECT_EQ(b.sampleRate, 48000.0);
        EXPECT_EQ(b.hop, 160);
        EXPECT_EQ(b.totalSamples, 0);
    }
    // "QTL" alone is no header; the last line needs no line feed.
    EXPECT_FALSE(PhonemeTimeline{}.fromText("QTL\nL x"));
    EXPECT_TRUE(PhonemeTimeline{}.fromText("L x\nQTL1 48000 192 5"));
    EXPECT_FALSE(PhonemeTimeline{}.fromText(""));
}

// The header's rate is a 64-bit value: one that nine digits do not carry is written with as many as it needs,
// so that writing what was read gives the same text and the same rate again.
TEST(TimelineText, HeaderRatesSurviveARoundTripExactly) {
    const struct {
        const char* read;
        const char* written;
    } cases[] = {
        {"QTL1 80.80000001 192 0", "QTL1 80.80000001 192 0\n"},
        {"QTL1 44100.123456789012 192 0", "QTL1 44100.12345678901 192 0\n"},
        {"QTL1 48000.000000000007 192 0", "QTL1 48000.00000000001 192 0\n"},
        {"QTL1 48000 192 0", "QTL1 48000 192 0\n"},
        {"QTL1 44100.5 192 0", "QTL1 44100.5 192 0\n"},
    };
    for (const auto& c : cases) {
        PhonemeTimeline t;
        ASSERT_TRUE(t.fromText(c.read)) << c.read;
        const std::string text = t.toText();
        EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.written) << c.read;
        PhonemeTimeline back;
        ASSERT_TRUE(back.fromText(text)) << text;
        EXPECT_EQ(back.sampleRate, t.sampleRate) << c.read;
        EXPECT_EQ(back.toText(), text) << c.read;
    }
}

TEST(TimelineText, UnservableHeadersAreRefused) {
    const char* bad[] = {
        "QTL1 48000 0 1000",                  // hop 0
        "QTL1 48000 -192 1000",               // negative hop
        "QTL1 48000 192 -1",                  // negative length
        "QTL1 48000 192 9223372036854775807", // absurd length
        "QTL1 48000 192 99999999999999999999",
        "QTL1 48000 192 400000000",           // 2.3 hours
        "QTL1 48000 1 3000000",               // a million frames past the bound
        "QTL1 0 192 1000",
        "QTL1 -48000 192 1000",
        "QTL1 nan 192 1000",
        "QTL1 1e300 192 1000",
        "QTL1 48000 192 1000\nQTL1 48000 0",  // any refused header refuses the text
    };
    for (const char* text : bad) {
        PhonemeTimeline t = timelineOf({ev(P::AA, 0)}, 500);
        const std::string body = std::string(text) + "\nE 2 0\nN 0 100\n";
        EXPECT_FALSE(t.fromText(body)) << text;
        // The header is left as it was, so frame synthesis stays small.
        EXPECT_EQ(t.sampleRate, 48000.0);
        EXPECT_EQ(t.hop, 192);
        EXPECT_EQ(t.totalSamples, 500);
        t.synthesizeFramesFromEvents();
        EXPECT_EQ(t.frames.size(), 3u);
    }

    // Real takes pass: minutes at 384 kHz, an hour at 48 kHz, a tiny hop on a short clip.
    for (const char* text : {"QTL1 384000 1536 230400000", "QTL1 48000 192 172800000", "QTL1 8000 1 16000",
                             "QTL1 44100 176 0"}) {
        PhonemeTimeline t;
        EXPECT_TRUE(t.fromText(text)) << text;
    }
}

TEST(TimelineText, DamagedTextNeverCrashes) {
    const std::string good = handMade().toText();
    // Every truncation of a good text.
    for (std::size_t cut = 0; cut <= good.size(); ++cut) {
        PhonemeTimeline t;
        const bool ok = t.fromText(good.substr(0, cut));
        EXPECT_EQ(ok, cut >= 4) << cut;
        t.synthesizeFramesFromEvents();
        EXPECT_LE(t.frames.size(), static_cast<std::size_t>(PhonemeTimeline::kMaxFrames));
        (void)t.describe();
    }
    // Random byte damage.
    std::mt19937 rng(77);
    const char alphabet[] = "QTL1ENL \n\r-+.e0123456789x\\";
    for (int round = 0; round < 300; ++round) {
        std::string text = good;
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < edits; ++i)
            text[rng() % text.size()] = alphabet[rng() % (sizeof alphabet - 1)];
        PhonemeTimeline t;
        if (t.fromText(text)) {
            EXPECT_TRUE(PhonemeTimeline::isServableHeader(t.sampleRate, t.hop, t.totalSamples));
            t.synthesizeFramesFromEvents();
        }
        (void)t.toText();
    }
    // Extreme numbers in every field.
    PhonemeTimeline t;
    EXPECT_TRUE(t.fromText("QTL1 48000 192 1000\n"
                           "E 2 -9223372036854775808 2147483647 1e39 -1e39 1e-50 nan inf 1 2\n"
                           "E 2 9223372036854775807 -2147483648 1 1 1 1 1 99999999999 -99999999999\n"
                           "N -9223372036854775808 99999999999 -2147483648 3.4e38\n"
                           "N 9223372036854775807 1 2147483647\n"));
    ASSERT_EQ(t.events.size(), 2u);
    EXPECT_EQ(t.events[0].start, -PhonemeTimeline::kMaxPosition); // beyond any servable take: held at the bound
    EXPECT_EQ(t.events[0].strength, 0.0f); // out of float range reads as malformed
    EXPECT_EQ(t.events[1].length, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(t.events[1].locked, 1); // an overflowing value clamps (non-zero) and ends the line
    EXPECT_EQ(t.notes[0].length, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(t.notes[0].note, 60);
    t.synthesizeFramesFromEvents();
    EXPECT_EQ(t.frames.size(), 6u);
}

TEST(TimelineText, DescribeShowsSyllablesAndPhrases) {
    EXPECT_EQ(PhonemeTimeline{}.describe(), "");
    const PhonemeTimeline t =
        timelineOf({ev(P::HH, 0), ev(P::EH, 1000), ev(P::L, 8000), ev(P::OW, 9000), ev(P::SIL, 20000),
                    ev(P::W, 40000), ev(P::ER, 41000), ev(P::L, 50000), ev(P::D, 51000)},
                   60000, {noteAt(41000, 4000), noteAt(45000, 4000)});
    EXPECT_EQ(t.describe(), "HH-EH | L-OW  //  W-ER~2-L-D");
    EXPECT_EQ(handMade().describe(), "HH-EH | L-OW  //  W-ER~2-L-D");
}
