/*
 * Pins down how chords are read from text, written back as names, broken into tones, and derived
 * from pitch-class sets or scale degrees. Pitch classes run from 0 for C to 11 for B, and a bass
 * of -1 stands for no slash bass. The tests share no state: each builds its chords on the spot and
 * compares root, quality and bass, with confidence checked separately where it matters.
 * Table-driven checks come first, followed by sweeps over whole input ranges and a seeded random
 * run that tests only ranges, not exact results.
 */
#include "harmony/KeyScale.h"

#include "analysis/Random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quillmora {
namespace {

using Q = ChordQuality;

// One spelling with the chord it must give; a bass of -1 means the result carries no slash bass.
struct ParseCase {
    const char* text;
    int root;
    Q quality;
    int bass;
};

TEST(Chord, ParseAcceptsSpellingsAndAliases) {
    // Whitespace may stand anywhere, even between the letter and its accidental. Accidentals add
    // up on both sides of the slash: in "Am7/g#b#junk" the bass is 7 + 1 - 1 + 1 = 8 and the
    // trailing text is ignored. A bass that can't be read, as in "C/x" or "C/", is dropped without
    // failing the chord.
    const ParseCase cases[] = {
        {" c# m7 ", 1, Q::Min7, -1},
        {"\tC #\nm 7\r", 1, Q::Min7, -1},
        {"C", 0, Q::Major, -1},
        {"CM", 0, Q::Major, -1},
        {"Cmaj", 0, Q::Major, -1},
        {"CM7", 0, Q::Maj7, -1},
        {"Cmaj7", 0, Q::Maj7, -1},
        {"CMAJ7", 0, Q::Maj7, -1},
        {"CM9", 0, Q::Min9, -1}, // capital M means major only as "M" and "M7"
        {"Cm", 0, Q::Minor, -1},
        {"Cmin", 0, Q::Minor, -1},
        {"Cmin7", 0, Q::Min7, -1},
        {"C+", 0, Q::Aug, -1},
        {"Caug", 0, Q::Aug, -1},
        {"Co", 0, Q::Dim, -1},
        {"C\xC2\xB0", 0, Q::Dim, -1},
        {"C\xC3\xB8", 0, Q::HalfDim7, -1},
        {"Cm7-5", 0, Q::HalfDim7, -1},
        {"Cm7b5", 0, Q::HalfDim7, -1},
        {"Csus", 0, Q::Sus4, -1},
        {"Csus2", 0, Q::Sus2, -1},
        {"Cdom7", 0, Q::Dom7, -1},
        {"C2", 0, Q::Add9, -1},
        {"Cadd9", 0, Q::Add9, -1},
        {"Cdim7", 0, Q::Dim7, -1},
        {"C6", 0, Q::Six, -1},
        {"Cm6", 0, Q::Min6, -1},
        {"Cmaj9", 0, Q::Maj9, -1},
        {"C9", 0, Q::Dom9, -1},
        {"C5", 0, Q::Power, -1},
        {"C/E", 0, Q::Major, 4},
        {"C/x", 0, Q::Major, -1},
        {"F/F", 5, Q::Major, -1},          // the bass names the root: no slash chord
        {"Am7/A", 9, Q::Min7, -1},
        {"Cb/B", 11, Q::Major, -1},        // the same pitch class by another spelling
        {"E#/F", 5, Q::Major, -1},
        {"F/E", 5, Q::Major, 4},
        {"C/", 0, Q::Major, -1},
        {"Am7/g#b#junk", 9, Q::Min7, 8},
        {"Cb", 11, Q::Major, -1},
        {"Bbb", 9, Q::Major, -1},
        {"bbm", 10, Q::Minor, -1},
        {"F##", 7, Q::Major, -1},
        {"Ebm7/Db", 3, Q::Min7, 1},
        {"G7/B", 7, Q::Dom7, 11},
    };
    for (const ParseCase& c : cases) {
        // Starts from values that no case expects as a set: bass 3 and confidence 0.25 occur
        // nowhere in the table, so a parse that leaves either field unwritten shows up.
        Chord out{5, Q::Power, 3, 0.25f};
        ASSERT_TRUE(Chord::parse(c.text, out)) << c.text;
        EXPECT_EQ(out.root, c.root) << c.text;
        EXPECT_EQ(out.quality, c.quality) << c.text;
        EXPECT_EQ(out.bass, c.bass) << c.text;
        EXPECT_EQ(out.confidence, 1.0f) << c.text;
    }
}

TEST(Chord, ParseRejectsAndLeavesOutputAlone) {
    // Near misses of accepted spellings: "Co" parses but "Co7" does not, a flat must be a
    // lower-case b so "CB" fails, and "C\xC3" holds just the first byte of the two-byte sign
    // accepted after C in the table above.
    const char* rejected[] = {"", " \t\r\n", "H7", "Cmaj13", "Cm11", "Xm", "#C", "Cmm", "Co7", "CØ", "C\xC3",
                              "\xC3\xB8", "CB", "Cdominant"};
    for (const char* text : rejected) {
        Chord out{5, Q::Power, 3, 0.25f};
        EXPECT_FALSE(Chord::parse(text, out)) << text;
        // A failed parse must leave all four fields as they were, so a caller can keep its
        // previous chord.
        EXPECT_EQ(out.root, 5);
        EXPECT_EQ(out.quality, Q::Power);
        EXPECT_EQ(out.bass, 3);
        EXPECT_EQ(out.confidence, 0.25f);
    }
}

TEST(Chord, ParseChordListSplitsAndDrops) {
    const auto list = parseChordList("Am | F, C-G  Hm");
    // Bars, commas, dashes and spaces separate chords. "Hm" is dropped because H is no root
    // letter, leaving four; the assertion also guards the indexing below.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_TRUE(list[0].sameAs(Chord{9, Q::Minor, -1}));
    EXPECT_TRUE(list[1].sameAs(Chord{5, Q::Major, -1}));
    EXPECT_TRUE(list[2].sameAs(Chord{0, Q::Major, -1}));
    EXPECT_TRUE(list[3].sameAs(Chord{7, Q::Major, -1}));

    const auto slash = parseChordList("C/E,,Dm7b5|G7/B\n\nCm7-5");
    ASSERT_EQ(slash.size(), 4u); // the dash splits "Cm7-5" into "Cm7" and the dropped "5"
    EXPECT_EQ(slash[0].bass, 4);
    EXPECT_EQ(slash[1].quality, Q::HalfDim7);
    EXPECT_EQ(slash[2].bass, 11);
    EXPECT_TRUE(slash[3].sameAs(Chord{0, Q::Min7, -1}));

    EXPECT_TRUE(parseChordList("").empty());
    EXPECT_TRUE(parseChordList(" ,-| ").empty());
}

TEST(Chord, NamesAndNameToTruncation) {
    EXPECT_EQ((Chord{10, Q::Min7, -1}.name()), "Bbm7");
    EXPECT_EQ((Chord{0, Q::Major, 4}.name()), "C/E");
    EXPECT_EQ((Chord{0, Q::Major, 0}.name()), "C");
    // Root and bass are wrapped into one octave before naming: -1 becomes 11 (B) and 14 becomes 2
    // (D).
    EXPECT_EQ((Chord{-1, Q::HalfDim7, 14}.name()), "Bm7b5/D");

    char buf[16];
    // Filling the buffer first means the terminator seen below must have been written by nameTo.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ((Chord{0, Q::Major, 0}.nameTo(buf, sizeof buf)), 1);
    EXPECT_STREQ(buf, "C");

    const Chord longest{3, Q::HalfDim7, 8}; // "Ebm7b5/Ab", 9 characters
    EXPECT_EQ(longest.nameTo(buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "Ebm7b5/Ab");

    // Truncated: the result counts only what is in the buffer.
    std::memset(buf, 'x', sizeof buf);
    // Size 5 leaves room for four characters and the terminator at index 4, so the byte at index 5
    // must keep its fill.
    EXPECT_EQ(longest.nameTo(buf, 5), 4);
    EXPECT_STREQ(buf, "Ebm7");
    EXPECT_EQ(buf[5], 'x');
    EXPECT_EQ(longest.nameTo(buf, 1), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(longest.nameTo(buf, 0), 0);
    EXPECT_EQ(longest.nameTo(nullptr, 16), 0);

    // Every chord name fits the 16-byte display field.
    for (int q = 0; q < kNumChordQualities; ++q)
        for (int r = 0; r < 12; ++r)
            for (int b = -1; b < 12; ++b)
                EXPECT_LT((Chord{r, static_cast<Q>(q), b}.nameTo(buf, sizeof buf)), 16);
}

TEST(Chord, TonesAndRoles) {
    const Chord add9{2, Q::Add9, -1}; // D F# A E
    EXPECT_EQ(add9.numTones(), 4);
    EXPECT_EQ(add9.tonePc(0), 2);
    EXPECT_EQ(add9.tonePc(3), 4);
    // Tone indices are clamped: 99 reads the last tone (E) and -5 the first (D).
    EXPECT_EQ(add9.tonePc(99), 4);
    EXPECT_EQ(add9.tonePc(-5), 2);
    EXPECT_EQ(add9.toneRole(3), kRoleNinth);
    // Roles go by pitch class, so a MIDI note in any octave works: 76 % 12 = 4, the ninth of D.
    EXPECT_EQ(add9.roleOf(64 + 12), kRoleNinth);
    EXPECT_EQ(add9.roleOf(66), kRoleThird);
    EXPECT_EQ(add9.roleOf(69), kRoleFifth);
    EXPECT_EQ(add9.roleOf(62), kRoleRoot);
    EXPECT_EQ(add9.roleOf(60), -1);
    EXPECT_EQ(add9.pitchClassMask(), (1u << 2) | (1u << 6) | (1u << 9) | (1u << 4));

    const Chord sus4{0, Q::Sus4, -1};
    // Chords without a third or seventh reuse those roles: the fourth of a sus chord counts as the
    // third, and the sixth below counts as the seventh.
    EXPECT_EQ(sus4.roleOf(5), kRoleThird);
    const Chord six{0, Q::Six, -1};
    EXPECT_EQ(six.roleOf(9), kRoleSeventh);
    const Chord power{7, Q::Power, -1};
    EXPECT_EQ(power.numTones(), 2);
    EXPECT_EQ(power.roleOf(2), kRoleFifth);
    EXPECT_EQ(power.roleOf(11), -1);
}

// Sets bit p for each pitch class, so {0, 4, 7} gives 1 + 16 + 128 = 145. Duplicates change
// nothing. Values must lie in 0..15 to fit the 16 bits.
std::uint16_t maskOf(std::initializer_list<int> pcs) {
    std::uint16_t m = 0;
    for (int p : pcs)
        m = static_cast<std::uint16_t>(m | (1u << p));
    return m;
}

TEST(Chord, FromPitchClasses) {
    // Starts outside the valid range 0..1, so an unwritten fit can't pass for a result.
    float fit = -1.0f;
    Chord c = Chord::fromPitchClasses(maskOf({0, 4, 7}), -1, &fit);
    EXPECT_TRUE(c.sameAs(Chord{0, Q::Major, -1}));
    EXPECT_FLOAT_EQ(fit, 1.0f);
    EXPECT_FLOAT_EQ(c.confidence, 1.0f);

    c = Chord::fromPitchClasses(maskOf({0, 4}), -1, &fit); // missing fifth forgiven: (2 - 0.6 + 0.3) / 3
    EXPECT_TRUE(c.sameAs(Chord{0, Q::Major, -1}));
    EXPECT_NEAR(fit, 1.7f / 3.0f, 1e-6f);

    c = Chord::fromPitchClasses(maskOf({0, 4, 7, 11}), -1, &fit);
    EXPECT_TRUE(c.sameAs(Chord{0, Q::Maj7, -1}));
    EXPECT_NEAR(fit, 3.88f / 4.0f, 1e-6f);

    // An empty set yields plain C major and drops the bass. The fit of 0 is what marks it as no
    // match, since confidence stays at 1.
    c = Chord::fromPitchClasses(0, 3, &fit);
    EXPECT_TRUE(c.sameAs(Chord{0, Q::Major, -1}));
    EXPECT_EQ(fit, 0.0f);
    EXPECT_EQ(c.confidence, 1.0f);

    c = Chord::fromPitchClasses(maskOf({9, 0, 4}), 0, &fit);
    EXPECT_TRUE(c.sameAs(Chord{9, Q::Minor, 0}));

    // A bass that is not a chord tone is dropped; one equal to the root is not kept either.
    c = Chord::fromPitchClasses(maskOf({7, 11, 2, 5}), 2);
    EXPECT_TRUE(c.sameAs(Chord{7, Q::Dom7, 2}));
    // The bass may come from any octave: 31 % 12 = 7, the fifth of C, which is kept.
    c = Chord::fromPitchClasses(maskOf({0, 4, 7}), 7 + 24);
    EXPECT_EQ(c.bass, 7);
    c = Chord::fromPitchClasses(maskOf({0, 4, 7}), 0);
    EXPECT_EQ(c.bass, -1);
    c = Chord::fromPitchClasses(maskOf({0, 4, 7}), 0, nullptr);
    EXPECT_EQ(c.bass, -1);

    // Bits above the twelve pitch classes are ignored.
    c = Chord::fromPitchClasses(static_cast<std::uint16_t>(maskOf({2, 5, 9}) | 0xf000), -1, &fit);
    EXPECT_TRUE(c.sameAs(Chord{2, Q::Minor, -1}));

    // Fits stay in 0..1 for every set.
    for (unsigned m = 0; m < 4096; ++m) {
        // m % 13 - 1 runs through -1..11, so the sweep mixes sets with no bass and with each bass
        // pitch class.
        Chord::fromPitchClasses(static_cast<std::uint16_t>(m), static_cast<int>(m % 13) - 1, &fit);
        ASSERT_GE(fit, 0.0f);
        ASSERT_LE(fit, 1.0f);
    }
}

TEST(Chord, Diatonic) {
    const KeyScale cMajor{0, ScaleType::Major};
    // Degrees count from 0, so 4 is the dominant; the last argument asks for a seventh chord.
    EXPECT_TRUE(Chord::diatonic(cMajor, 4, true).sameAs(Chord{7, Q::Dom7, -1}));
    EXPECT_TRUE(Chord::diatonic(cMajor, 6, false).sameAs(Chord{11, Q::Dim, -1}));
    EXPECT_TRUE(Chord::diatonic(cMajor, 6, true).sameAs(Chord{11, Q::HalfDim7, -1}));
    EXPECT_TRUE(Chord::diatonic(cMajor, 0, true).sameAs(Chord{0, Q::Maj7, -1}));
    EXPECT_TRUE(Chord::diatonic(cMajor, 1, true).sameAs(Chord{2, Q::Min7, -1}));
    // Degrees wrap modulo seven in both directions: -1 becomes 6 (B) and 10 becomes 3 (F).
    EXPECT_TRUE(Chord::diatonic(cMajor, -1, false).sameAs(Chord{11, Q::Dim, -1}));
    EXPECT_TRUE(Chord::diatonic(cMajor, 10, false).sameAs(Chord{5, Q::Major, -1}));

    const KeyScale aHarmonic{9, ScaleType::HarmonicMinor};
    EXPECT_TRUE(Chord::diatonic(aHarmonic, 2, false).sameAs(Chord{0, Q::Aug, -1}));
    // Asking for a seventh here still returns the plain augmented triad.
    EXPECT_TRUE(Chord::diatonic(aHarmonic, 2, true).sameAs(Chord{0, Q::Aug, -1}));
    EXPECT_TRUE(Chord::diatonic(aHarmonic, 6, true).sameAs(Chord{8, Q::Dim7, -1}));
    EXPECT_TRUE(Chord::diatonic(aHarmonic, 4, false).sameAs(Chord{4, Q::Major, -1}));

    const KeyScale aMinorPenta{9, ScaleType::MinorPentatonic};
    // Degrees aren't counted along the five scale notes A C D E G, where index 4 would be G; the
    // result is E minor, the fifth degree of natural minor. The chromatic scale below likewise
    // answers as D major would.
    EXPECT_TRUE(Chord::diatonic(aMinorPenta, 4, false).sameAs(Chord{4, Q::Minor, -1}));
    const KeyScale dChromatic{2, ScaleType::Chromatic};
    EXPECT_TRUE(Chord::diatonic(dChromatic, 4, true).sameAs(Chord{9, Q::Dom7, -1}));
    const KeyScale cLydian{0, ScaleType::Lydian};
    EXPECT_TRUE(Chord::diatonic(cLydian, 3, false).sameAs(Chord{6, Q::Dim, -1}));
    EXPECT_EQ(Chord::diatonic(cLydian, 3, false).confidence, 1.0f);
}

// Random bytes, and random strings over the characters chord text is made of, must parse or fail cleanly.
TEST(Chord, ParsingSurvivesRandomInput) {
    static const char kAlphabet[] = "ABCDEFGHabcdefghmMijnosu#b/+-|, \t\n0123456789\xC2\xB0\xC3\xB8\x80\xff";
    // The fixed seed makes every run feed the same strings, so a failure can be repeated.
    Xorshift64Star rng(0x5eed1234abcdull);
    std::string text;
    for (int iteration = 0; iteration < 20000; ++iteration) {
        // Lengths run from 0 to 23, so empty text is covered too.
        const int len = static_cast<int>(rng.nextRaw() % 24);
        text.clear();
        const bool bytes = (iteration & 1) != 0;
        for (int i = 0; i < len; ++i) {
            const std::uint64_t r = rng.nextRaw();
            // Odd iterations use raw bytes, even ones the chord alphabet, which gets past the root
            // letter far more often. The - 1 keeps the literal's terminating zero out of the draw.
            text.push_back(bytes ? static_cast<char>(r & 0xff)
                                 : kAlphabet[r % (sizeof kAlphabet - 1)]);
        }
        Chord c;
        // Rejection is a valid outcome; only accepted text has its fields range-checked.
        if (Chord::parse(text, c)) {
            ASSERT_GE(c.root, 0);
            ASSERT_LT(c.root, 12);
            ASSERT_GE(c.bass, -1);
            ASSERT_LT(c.bass, 12);
            ASSERT_LT(static_cast<int>(c.quality), kNumChordQualities);
        }
        for (const Chord& listed : parseChordList(text)) {
            ASSERT_GE(listed.root, 0);
            ASSERT_LT(listed.root, 12);
            ASSERT_LT(static_cast<int>(listed.quality), kNumChordQualities);
        }
    }
    // A long run of accidentals wraps instead of overflowing.
    Chord c;
    ASSERT_TRUE(Chord::parse("C" + std::string(100000, '#') + "m", c));
    // 100000 = 12 * 8333 + 4, so the sharps carry C up to pitch class 4 (E).
    EXPECT_EQ(c.root, 100000 % 12);
}

} // namespace
} // namespace quillmora
