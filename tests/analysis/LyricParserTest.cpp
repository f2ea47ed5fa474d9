/*
 * Pins down how lyric text turns into phonemes and then into syllables, using tables of input and
 * expected output written as plain strings. wordToPhonemes is checked on single words, syllabify
 * on a ready phoneme list, and parse on whole texts, where words, bracket groups and punctuation
 * meet. Two helpers print phoneme and syllable lists, so a table row stays short and a mismatch
 * can be read at once. The last test feeds random and very long input and checks only rules that
 * must hold for whatever syllables come back.
 */
#include "analysis/LyricParser.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace quillmora;

namespace {

// Puts single spaces between names and none at the ends, so an empty list gives "", which is how
// the tables write a word without sound.
std::string names(const std::vector<Phoneme>& ps) {
    std::string out;
    for (Phoneme p : ps) {
        if (!out.empty())
            out += ' ';
        out += phonemeInfo(p).name;
    }
    return out;
}

// "onset [nucleus] coda" per syllable, " | " between syllables.
std::string shape(const std::vector<LyricSyllable>& syllables) {
    std::string out;
    for (const LyricSyllable& s : syllables) {
        if (!out.empty())
            out += " | ";
        std::string one = names(s.onset);
        // The space before the bracket depends on the onset: "K [AA]" with one, "[AA]" without.
        // The brackets matter most when the nucleus is a consonant, as in "HH [M]".
        one += (one.empty() ? "[" : " [") + std::string(phonemeInfo(s.nucleus).name) + "]";
        if (!s.coda.empty())
            one += " " + names(s.coda);
        out += one;
    }
    return out;
}

struct WordCase {
    const char* word;
    const char* phonemes;
};

// Each row sends one bare word through wordToPhonemes, before any syllable split. Where a
// dictionary word takes a plural s, the added sound follows the one before it: loves has V and
// gains Z, lights has T and gains S.
TEST(LyricParser, WordPronunciations) {
    const WordCase cases[] = {
        // Dictionary words, whatever the case and apostrophes.
        {"world", "W ER L D"},
        {"Hallelujah", "HH AA L EH L UW Y AH"},
        {"hmm", "HH M"},
        {"in", "IH N"},
        {"I", "AY"},
        {"o'er", "AA ER"}, // letters only: "oer" is no dictionary word
        // Spelling rules.
        {"make", "M EY K"},
        {"happy", "HH AE P IY"},
        {"cry", "K R AY"},
        {"station", "S T AE SH AH N"},
        {"vision", "V IH ZH AH N"},
        {"queen", "K W IY N"},
        {"bright", "B R AY T"},
        {"stars", "S T AA R Z"},
        {"extra", "EH K S T R AH"},
        {"mister", "M IH S T ER"},
        {"after", "AE F T ER"},
        {"don't", "D AA N T"},
        {"shh", "SH HH"},
        {"knight", "N AY T"},
        {"write", "R AY T"},
        {"phone", "F OW N"},
        {"judge", "JH AH JH"},
        {"page", "P EY JH"},
        {"city", "S IH T IY"},
        {"box", "B AA K S"},
        {"boy", "B OY"},
        {"rain", "R EY N"},
        {"bird", "B ER D"},
        {"story", "S T AO R IY"},
        {"area", "AE R IY"},
        {"tie", "T AY"},
        {"piece", "P IY S"},
        {"blue", "B L UW"},
        {"new", "N UW"},
        {"snow", "S N OW"},
        {"brown", "B R AW N"},
        {"school", "S K UW L"},
        {"watch", "W AE CH"},
        {"laugh", "L AO"},
        {"weigh", "W EY"},
        {"thought", "TH AO T"},
        {"yes", "Y EH Z"},
        {"style", "S T IH L"},
        {"e", "IY"},
        // Magic e, and the silent final e.
        {"cute", "K UW T"},
        {"hope", "HH OW P"},
        {"bike", "B AY K"},
        {"theme", "TH IY M"},
        {"cake", "K EY K"},
        {"hat", "HH AE T"},
        // Plurals of dictionary words; other words ending in s fall through to the spelling rules.
        {"loves", "L AH V Z"},
        {"voices", "V OY S S"},
        {"songs", "S AO NG Z"},
        {"lights", "L AY T S"},
        {"Kings", "K IH NG Z"},
        {"cats", "K AE T S"},
        {"miss", "M IH Z"},
        // Nothing to pronounce.
        {"", ""},
        {"'", ""},
        {"123", ""},
    };
    for (const WordCase& c : cases)
        EXPECT_EQ(names(LyricParser::wordToPhonemes(c.word)), c.phonemes) << c.word;
}

struct ShapeCase {
    const char* text;
    const char* syllables;
};

// These rows fix where a run of consonants is cut between two nuclei. In extra the run K S T R
// breaks before T R, so S stays in the coda, although S T opens a syllable in mister. A word
// without a vowel still needs a nucleus: M takes that place in hmm, while S T gets an added AH
// after it.
TEST(LyricParser, Syllabification) {
    const ShapeCase cases[] = {
        {"Hello, world", "HH [EH] | L [OW] | W [ER] L D"},
        {"extra", "[EH] K S | T R [AH]"},
        {"mister", "M [IH] | S T [ER]"},
        {"after", "[AE] F | T [ER]"},
        {"hallelujah", "HH [AA] | L [EH] | L [UW] | Y [AH]"},
        {"hmm", "HH [M]"},
        {"shh", "SH HH [AH]"},
        {"[HH AH L OW]", "HH [AH] | L [OW]"},
        {"[aa iy]", "[AA] | [IY]"},                   // vowels in hiatus
        {"[AA S M AA]", "[AA] | S M [AA]"},           // s plus nasal opens together
        {"[AA S F AA]", "[AA] S | F [AA]"},           // s plus fricative does not
        {"[AA SH R AA]", "[AA] | SH R [AA]"},         // SH before a liquid
        {"[AA V R AA]", "[AA] V | R [AA]"},           // a voiced fricative is not a natural onset
        {"[AA N D AA]", "[AA] N | D [AA]"},
        {"[AA N T R AA]", "[AA] N | T R [AA]"},
        {"[M N]", "[M] N"},
        {"[S T]", "S T [AH]"},
        {"[BREATH]", "BREATH [AH]"},
        {"la[AA]la", "L [AA] | [AA] | L [AA]"},
    };
    for (const ShapeCase& c : cases)
        EXPECT_EQ(shape(LyricParser::parse(c.text)), c.syllables) << c.text;
}

// A word's typed text sits on its first syllable alone, and later ones carry "-". A mark sets
// phraseEnd on the syllable just before it, so the comma after Hello flags the second syllable,
// not the one holding the text.
TEST(LyricParser, TextsAndFlags) {
    const auto s = LyricParser::parse("Hello, world");
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].text, "Hello");
    EXPECT_EQ(s[0].wordStart, 1);
    EXPECT_EQ(s[0].phraseEnd, 0);
    EXPECT_EQ(s[1].text, "-");
    EXPECT_EQ(s[1].wordStart, 0);
    EXPECT_EQ(s[1].phraseEnd, 1);
    EXPECT_EQ(s[2].text, "world");
    EXPECT_EQ(s[2].wordStart, 1);
    EXPECT_EQ(s[2].phraseEnd, 0);

    const auto dont = LyricParser::parse("Don't");
    ASSERT_EQ(dont.size(), 1u);
    EXPECT_EQ(dont[0].text, "Don't");

    // Marks before any syllable set nothing; a run of marks sets the same flag again.
    const auto runs = LyricParser::parse(",la\n\nla!?");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].phraseEnd, 1);
    EXPECT_EQ(runs[1].phraseEnd, 1);

    for (const char* mark : {"!", ",", ".", "/", ";", "?", "\n"}) {
        const auto m = LyricParser::parse(std::string("la") + mark + "la");
        ASSERT_EQ(m.size(), 2u) << mark;
        EXPECT_EQ(m[0].phraseEnd, 1) << mark;
    }
    // These separate words without ending a phrase. Carriage return is among them, so in a CR LF
    // line ending it is the newline that sets the flag.
    for (const char* other : {" ", "-", ":", "\"", "1", "\t", "\r"}) {
        const auto m = LyricParser::parse(std::string("la") + other + "la");
        ASSERT_EQ(m.size(), 2u) << other;
        EXPECT_EQ(m[0].phraseEnd, 0) << other;
    }

    EXPECT_TRUE(LyricParser::parse("").empty());
    EXPECT_TRUE(LyricParser::parse(",.;!? 123 -- : \"42\"\n\n/").empty());
}

// A bracket group is read as phoneme names and acts as one word: its first syllable keeps the
// inner text, without brackets but with the typed case and tabs.
TEST(LyricParser, BracketInput) {
    const auto s = LyricParser::parse("[HH AH L OW]");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].text, "HH AH L OW");
    EXPECT_EQ(s[0].wordStart, 1);
    EXPECT_EQ(s[1].text, "-");

    const auto lower = LyricParser::parse("[hh Ah l\tow]");
    ASSERT_EQ(lower.size(), 2u);
    EXPECT_EQ(shape(lower), "HH [AH] | L [OW]");
    EXPECT_EQ(lower[0].text, "hh Ah l\tow");

    // An unknown name is dropped, not spelled out as letters. SIL is dropped too, since no
    // syllable may contain silence, and a group left with nothing gives no syllable.
    EXPECT_TRUE(LyricParser::parse("[foo]").empty());
    EXPECT_TRUE(LyricParser::parse("[SIL]").empty());
    EXPECT_TRUE(LyricParser::parse("[]").empty());
    EXPECT_EQ(shape(LyricParser::parse("[SIL  foo AA]")), "[AA]");

    // An unclosed group runs to the end; marks inside a group are not phrase ends.
    EXPECT_EQ(shape(LyricParser::parse("la [M AA OW")), "L [AA] | M [AA] | [OW]");
    const auto inner = LyricParser::parse("[AA ; OW\n]");
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner[1].phraseEnd, 0);
    // A stray closing bracket is just skipped.
    EXPECT_EQ(shape(LyricParser::parse("la]la")), "L [AA] | L [AA]");
}

TEST(LyricParser, BytesAboveAsciiAreNotLetters) {
    // "caf\xC3\xA9" reads as the word "caf"; the UTF-8 bytes split "na\xC3\xAFve" into "na" and "ve".
    const auto cafe = LyricParser::parse("caf\xC3\xA9");
    ASSERT_EQ(cafe.size(), 1u);
    EXPECT_EQ(cafe[0].text, "caf");
    EXPECT_EQ(shape(cafe), "K [AE] F");
    const auto naive = LyricParser::parse("na\xC3\xAFve");
    ASSERT_EQ(naive.size(), 2u);
    EXPECT_EQ(naive[0].text, "na");
    EXPECT_EQ(naive[1].text, "ve");
    // Called directly, with no parse to split the text first, wordToPhonemes has to skip the two
    // high bytes itself.
    EXPECT_EQ(names(LyricParser::wordToPhonemes("l\xC3\xA0")), "L");
    EXPECT_TRUE(LyricParser::parse("\x80\xFF\xC3\xA9 \xE2\x80\x94").empty());
}

TEST(LyricParser, SyllabifyDirect) {
    EXPECT_TRUE(LyricParser::syllabify({}, "x").empty());
    const auto s = LyricParser::syllabify({Phoneme::K, Phoneme::AA, Phoneme::T}, "cot");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].text, "cot");
    EXPECT_EQ(s[0].wordStart, 1);
    EXPECT_EQ(shape(s), "K [AA] T");
}

TEST(LyricParser, DictionaryIsWellFormed) {
    // The count is exact, so adding or removing an entry means changing it here.
    ASSERT_EQ(kDictionary.size(), 191u);
    int inCount = 0;
    for (const PronunciationEntry& e : kDictionary) {
        const std::string word = e.word;
        ASSERT_FALSE(word.empty());
        for (char c : word)
            EXPECT_TRUE(c >= 'a' && c <= 'z') << word;
        // Every listed name is a phoneme: the pronunciation loses nothing in parsing.
        std::istringstream in(e.pronunciation);
        std::string token;
        // Rebuilding with one space between tokens also catches double, leading or trailing spaces
        // in an entry.
        std::string rebuilt;
        while (in >> token) {
            EXPECT_NE(phonemeFromName(token), Phoneme::SIL) << word << ": " << token;
            rebuilt += (rebuilt.empty() ? "" : " ") + token;
        }
        EXPECT_EQ(rebuilt, e.pronunciation) << word;
        // For a word listed twice, this passes only if both entries give the same pronunciation.
        EXPECT_EQ(names(LyricParser::wordToPhonemes(word)), e.pronunciation) << word;
        if (word == "in")
            ++inCount;
    }
    EXPECT_EQ(inCount, 2);
}

// Every syllable the parser can produce, whatever the input.
void expectWellFormed(const std::vector<LyricSyllable>& syllables) {
    for (std::size_t k = 0; k < syllables.size(); ++k) {
        const LyricSyllable& s = syllables[k];
        // A nucleus must have class 2 to 5, while onsets and codas may not hold classes 2 and 3.
        // Classes 4 and 5 can therefore stand in either place, which leaves room for a consonant
        // as nucleus.
        const int cls = static_cast<int>(phonemeInfo(s.nucleus).phonemeClass);
        ASSERT_TRUE(cls >= 2 && cls <= 5) << k;
        for (const auto* list : {&s.onset, &s.coda})
            for (Phoneme p : *list) {
                ASSERT_LT(static_cast<int>(p), kPhonemeCount);
                ASSERT_NE(p, Phoneme::SIL);
                const int c = static_cast<int>(phonemeInfo(p).phonemeClass);
                ASSERT_TRUE(c != 2 && c != 3) << k;
            }
        if (s.wordStart) {
            ASSERT_FALSE(s.text.empty());
        } else {
            ASSERT_EQ(s.text, "-");
        }
    }
    // A "-" continues a word begun earlier, so the first syllable of a result has to be a word
    // start.
    if (!syllables.empty()) {
        ASSERT_EQ(syllables.front().wordStart, 1);
    }
}

TEST(LyricParser, ArbitraryBytesNeverBreakIt) {
    // The fixed seed produces the same texts on each run, so a failing round can be repeated.
    std::mt19937_64 rng(0x4c595249u);
    const std::string alphabet = "aeiouybcdfghjklmnpqrstvwxzAEIOUTSH'[] ,.\n-";
    for (int round = 0; round < 300; ++round) {
        const std::size_t len = rng() % 200;
        std::string text(len, '\0');
        const bool raw = round % 2 == 0;
        for (char& c : text)
            c = raw ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()];
        const auto syllables = LyricParser::parse(text);
        expectWellFormed(syllables);
        EXPECT_EQ(syllables, LyricParser::parse(text));
    }

    // Long inputs: one enormous word, a long bracket group without its closing bracket, many short words.
    std::string word(200000, 'a');
    // Every third letter becomes a consonant, and since 3 and 8 share no factor all eight get
    // used: positions 1, 4, 7 and 10 receive t, g, w and r. The result is a single word of 200000
    // letters.
    for (std::size_t i = 1; i < word.size(); i += 3)
        word[i] = "strngthw"[i % 8];
    expectWellFormed(LyricParser::parse(word));
    EXPECT_FALSE(LyricParser::wordToPhonemes(word).empty());

    std::string group = "[";
    for (int i = 0; i < 20000; ++i)
        group += i % 3 == 0 ? "AA " : "S T ";
    const auto grouped = LyricParser::parse(group);
    expectWellFormed(grouped);
    // AA is added for each i divisible by 3, which is 6667 times in 20000, and each AA is a
    // nucleus of its own.
    EXPECT_GT(grouped.size(), 6000u);

    std::string words;
    for (int i = 0; i < 20000; ++i)
        words += i % 7 == 0 ? "\xC3\xA9, " : "hallelujah ";
    expectWellFormed(LyricParser::parse(words));
}

} // namespace
