/*
 * Turns typed lyrics into sung syllables. Text is cut into words and bracket groups, each becomes
 * a flat list of phonemes, and that list is split around its vowels into onset, nucleus and coda.
 * A plain word tries the dictionary first, then the dictionary without a final s, then the ordered
 * spelling rules with a letter-by-letter fallback; a bracket group skips all of this and is read
 * as phoneme names. Phrase ends are marked afterwards, on the last syllable collected so far. The
 * only shared data are constant tables, so calls do not affect one another.
 */
#include "analysis/LyricParser.h"

#include <cstring>
#include <initializer_list>
#include <utility>

namespace quillmora {

// Keys must be lower-case letters only, because words are stripped to that form before the search;
// a key with an apostrophe could never match. The number of entries must equal kDictionarySize: a
// shorter list would leave null word pointers for lookUp to compare against. A repeated key such
// as "in" is harmless, as the first entry answers.
const std::array<PronunciationEntry, kDictionarySize> kDictionary = {{
    {"a", "AH"}, {"ah", "AA"}, {"aah", "AA"}, {"oh", "OW"}, {"ooh", "UW"}, {"oo", "UW"}, {"ee", "IY"}, {"eh", "EH"},
    {"mm", "M"}, {"mmm", "M"}, {"hmm", "HH M"}, {"la", "L AA"}, {"na", "N AA"}, {"da", "D AA"}, {"doo", "D UW"},
    {"ba", "B AA"}, {"yeah", "Y EH"}, {"hey", "HH EY"}, {"whoa", "W OW"}, {"woah", "W OW"}, {"i", "AY"},
    {"me", "M IY"}, {"my", "M AY"}, {"we", "W IY"}, {"you", "Y UW"}, {"your", "Y AO R"}, {"he", "HH IY"},
    {"she", "SH IY"}, {"they", "DH EY"}, {"us", "AH S"}, {"our", "AW ER"}, {"it", "IH T"}, {"the", "DH AH"},
    {"to", "T UW"}, {"of", "AH V"}, {"in", "IH N"}, {"on", "AA N"}, {"and", "AE N D"}, {"is", "IH Z"},
    {"are", "AA R"}, {"be", "B IY"}, {"was", "W AH Z"}, {"will", "W IH L"}, {"shall", "SH AE L"}, {"can", "K AE N"},
    {"do", "D UW"}, {"for", "F AO R"}, {"from", "F R AH M"}, {"with", "W IH TH"}, {"all", "AO L"},
    {"one", "W AH N"}, {"no", "N OW"}, {"so", "S OW"}, {"go", "G OW"}, {"up", "AH P"}, {"rise", "R AY Z"},
    {"again", "AH G EH N"}, {"take", "T EY K"}, {"home", "HH OW M"}, {"love", "L AH V"}, {"light", "L AY T"},
    {"night", "N AY T"}, {"day", "D EY"}, {"way", "W EY"}, {"say", "S EY"}, {"stay", "S T EY"}, {"sing", "S IH NG"},
    {"song", "S AO NG"}, {"soul", "S OW L"}, {"heart", "HH AA R T"}, {"fire", "F AY ER"}, {"free", "F R IY"},
    {"heaven", "HH EH V AH N"}, {"holy", "HH OW L IY"}, {"glory", "G L AO R IY"}, {"lord", "L AO R D"},
    {"god", "G AA D"}, {"king", "K IH NG"}, {"amen", "AA M EH N"}, {"hallelujah", "HH AA L EH L UW Y AH"},
    {"alleluia", "AA L EH L UW Y AH"}, {"hosanna", "HH OW Z AA N AH"}, {"gloria", "G L AO R IY AA"},
    {"sanctus", "S AA NG K T UH S"}, {"kyrie", "K IY R IY EH"}, {"eleison", "EH L EY IY S AO N"},
    {"dona", "D OW N AA"}, {"nobis", "N OW B IY S"}, {"pacem", "P AA CH EH M"}, {"ave", "AA V EY"},
    {"maria", "M AA R IY AA"}, {"in", "IH N"}, {"excelsis", "EH K SH EH L S IY S"}, {"deo", "D EY OW"},
    {"agnus", "AA N Y UH S"}, {"dei", "D EY IY"}, {"time", "T AY M"}, {"life", "L AY F"}, {"world", "W ER L D"},
    {"down", "D AW N"}, {"now", "N AW"}, {"know", "N OW"}, {"come", "K AH M"}, {"give", "G IH V"},
    {"live", "L IH V"}, {"feel", "F IY L"}, {"dream", "D R IY M"}, {"believe", "B IH L IY V"},
    {"forever", "F ER EH V ER"}, {"never", "N EH V ER"}, {"together", "T AH G EH DH ER"},
    {"tonight", "T AH N AY T"}, {"away", "AH W EY"}, {"alive", "AH L AY V"}, {"high", "HH AY"}, {"sky", "S K AY"},
    {"fly", "F L AY"}, {"eyes", "AY Z"}, {"run", "R AH N"}, {"sun", "S AH N"}, {"there", "DH EH R"},
    {"here", "HH IY R"}, {"where", "W EH R"}, {"when", "W EH N"}, {"what", "W AH T"}, {"have", "HH AE V"},
    {"that", "DH AE T"}, {"this", "DH IH S"}, {"not", "N AA T"}, {"but", "B AH T"}, {"like", "L AY K"},
    {"just", "JH AH S T"}, {"out", "AW T"}, {"through", "TH R UW"}, {"though", "DH OW"}, {"people", "P IY P AH L"},
    {"voice", "V OY S"}, {"choir", "K W AY ER"}, {"angel", "EY N JH AH L"}, {"angels", "EY N JH AH L Z"},
    {"water", "W AO T ER"}, {"river", "R IH V ER"}, {"mountain", "M AW N T AH N"}, {"power", "P AW ER"},
    {"tomorrow", "T AH M AA R OW"}, {"today", "T AH D EY"}, {"ever", "EH V ER"}, {"every", "EH V R IY"},
    {"over", "OW V ER"}, {"into", "IH N T UW"}, {"only", "OW N L IY"}, {"body", "B AA D IY"}, {"baby", "B EY B IY"},
    {"lonely", "L OW N L IY"}, {"remember", "R IH M EH M B ER"}, {"beautiful", "B Y UW T IH F AH L"},
    {"stand", "S T AE N D"}, {"strong", "S T R AO NG"}, {"hold", "HH OW L D"}, {"hand", "HH AE N D"},
    {"hands", "HH AE N D Z"}, {"peace", "P IY S"}, {"grace", "G R EY S"}, {"praise", "P R EY Z"},
    {"name", "N EY M"}, {"earth", "ER TH"}, {"walk", "W AO K"}, {"talk", "T AO K"}, {"who", "HH UW"},
    {"their", "DH EH R"}, {"would", "W UH D"}, {"could", "K UH D"}, {"should", "SH UH D"}, {"good", "G UH D"},
    {"look", "L UH K"}, {"more", "M AO R"}, {"were", "W ER"}, {"been", "B IH N"}, {"once", "W AH N S"},
    {"two", "T UW"}, {"by", "B AY"}, {"if", "IH F"}, {"an", "AE N"}, {"at", "AE T"}, {"as", "AE Z"},
    {"them", "DH EH M"}, {"then", "DH EH N"}, {"than", "DH AE N"}, {"her", "HH ER"}, {"his", "HH IH Z"},
    {"him", "HH IH M"},
}};

namespace {

using P = Phoneme;

// Plain ASCII tests: bytes of multi-byte characters (0x80 and up) are never letters or blanks, whatever
// the signedness of char or the locale.
bool isLetter(unsigned char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The range from '\t' to '\r' covers tab, newline, vertical tab, form feed and carriage return, so
// a bracket group may run over several lines.
bool isBlank(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
char lower(unsigned char c) noexcept { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }
char upper(unsigned char c) noexcept { return static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c); }

// Newline is both a blank and a phrase mark: inside brackets it only separates names, while
// between words it ends the phrase.
bool isPhraseMark(unsigned char c) noexcept {
    return c == '!' || c == ',' || c == '.' || c == '/' || c == ';' || c == '?' || c == '\n';
}

// a e i o u; y is a vowel letter only when counting a word's vowels.
bool isVowelLetter(char c) noexcept { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// The test pos <= s.size() must come first: the unsigned subtraction would wrap past the end, and
// compare would throw out of a noexcept function.
bool startsWith(const std::string& s, std::size_t pos, const char* literal) noexcept {
    const std::size_t n = std::strlen(literal);
    return pos <= s.size() && s.size() - pos >= n && s.compare(pos, n, literal) == 0;
}

int classOf(P p) noexcept { return static_cast<int>(phonemeInfo(p).phonemeClass); }
// Classes 2 and 3 are the sounds that make a syllable of their own; syllabify turns to classes 4
// and 5 only when a word has none of these.
bool isNucleusPhoneme(P p) noexcept { return classOf(p) == 2 || classOf(p) == 3; }
bool isVoiced(P p) noexcept { return phonemeInfo(p).voiced != 0; }
bool isOneOf(P p, std::initializer_list<P> set) noexcept {
    for (P q : set)
        if (p == q)
            return true;
    return false;
}

// Splits at blanks and upper-cases each name, so dictionary strings and hand-typed groups such as
// "[hh ah]" take the same path. The result may be empty.
std::vector<P> parsePhonemeString(const std::string& names) {
    std::vector<P> out;
    std::size_t i = 0;
    while (i < names.size()) {
        while (i < names.size() && isBlank(static_cast<unsigned char>(names[i])))
            ++i;
        std::string token;
        while (i < names.size() && !isBlank(static_cast<unsigned char>(names[i])))
            token += upper(static_cast<unsigned char>(names[i++]));
        // Trailing blanks leave an empty token on the last pass; it must not be looked up as a
        // name.
        if (token.empty())
            continue;
        const P p = phonemeFromName(token);
        // A name that comes back as SIL is dropped, so silence never ends up inside a syllable;
        // pauses between phrases are carried by phraseEnd instead.
        if (p != P::SIL)
            out.push_back(p);
    }
    return out;
}

// Linear search for an exact match. The returned pointer refers to the constant table, so it needs
// no ownership and stays valid; null means not listed.
const PronunciationEntry* lookUp(const std::string& word) noexcept {
    for (const PronunciationEntry& e : kDictionary)
        if (word == e.word)
            return &e;
    return nullptr;
}

// Where in the word a rule may apply, and for the two choices, which single sound it gives.
// WordStart and RColoured can refuse a match, while the choices accept once the letters match.
enum class When : std::uint8_t {
    Always,
    WordStart,      // only at the first letter
    RColoured,      // at the end or before a letter other than a, e, i, o, u
    EndChoice,      // sounds[0] at the end of the word, else sounds[1]
    ShortEndChoice, // sounds[0] at the end of a word of at most 3 letters, else sounds[1]
};

// The order of the table matters: longer spellings must stand before the shorter ones they
// contain, or "ough" would be taken by "ou" and "tch" would sound its t before "ch". Entries of
// sounds beyond count are filler and must not be emitted.
struct SpellingRule {
    const char* letters;
    When when;
    std::uint8_t count; // phonemes emitted (1 for the choices)
    std::array<P, 3> sounds;
};

// Tried in this order at every position; the first match wins.
constexpr SpellingRule kSpellingRules[] = {
    {"tion", When::Always, 3, {P::SH, P::AH, P::N}},
    {"sion", When::Always, 3, {P::ZH, P::AH, P::N}},
    {"eigh", When::Always, 1, {P::EY}},
    {"ough", When::Always, 1, {P::AO}},
    {"augh", When::Always, 1, {P::AO}},
    {"igh", When::Always, 1, {P::AY}},
    {"tch", When::Always, 1, {P::CH}},
    {"sch", When::Always, 2, {P::S, P::K}},
    {"ch", When::Always, 1, {P::CH}},
    {"sh", When::Always, 1, {P::SH}},
    {"th", When::Always, 1, {P::TH}},
    {"ph", When::Always, 1, {P::F}},
    {"wh", When::Always, 1, {P::W}},
    {"ck", When::Always, 1, {P::K}},
    {"ng", When::Always, 1, {P::NG}},
    {"qu", When::Always, 2, {P::K, P::W}},
    {"dg", When::Always, 1, {P::JH}},
    {"gh", When::Always, 0, {}},
    {"kn", When::WordStart, 1, {P::N}},
    {"wr", When::WordStart, 1, {P::R}},
    {"ee", When::Always, 1, {P::IY}},
    {"ea", When::Always, 1, {P::IY}},
    {"oo", When::Always, 1, {P::UW}},
    {"ou", When::Always, 1, {P::AW}},
    {"ow", When::EndChoice, 1, {P::OW, P::AW}},
    {"oa", When::Always, 1, {P::OW}},
    {"oi", When::Always, 1, {P::OY}},
    {"oy", When::Always, 1, {P::OY}},
    {"ai", When::Always, 1, {P::EY}},
    {"ay", When::Always, 1, {P::EY}},
    {"au", When::Always, 1, {P::AO}},
    {"aw", When::Always, 1, {P::AO}},
    {"ei", When::Always, 1, {P::EY}},
    {"ey", When::Always, 1, {P::EY}},
    {"ie", When::ShortEndChoice, 1, {P::AY, P::IY}},
    {"ue", When::Always, 1, {P::UW}},
    {"ui", When::Always, 1, {P::UW}},
    {"eu", When::Always, 1, {P::UW}},
    {"ew", When::Always, 1, {P::UW}},
    {"er", When::RColoured, 1, {P::ER}},
    {"ir", When::RColoured, 1, {P::ER}},
    {"ur", When::RColoured, 1, {P::ER}},
    {"ar", When::RColoured, 2, {P::AA, P::R}},
    {"or", When::RColoured, 2, {P::AO, P::R}},
};

// Applies one multi-letter rule at i; returns the letters consumed, 0 when it does not match.
std::size_t applyRule(const SpellingRule& rule, const std::string& w, std::size_t i, std::vector<P>& out) {
    // Every refusal returns before anything is added to out, because the caller goes on to the
    // next rule with the same list. The return value counts letters, not phonemes: "gh" adds no
    // sound but still returns 2, which keeps it from being read as g and h.
    if (!startsWith(w, i, rule.letters))
        return 0;
    const std::size_t len = std::strlen(rule.letters);
    const bool atEnd = i + len == w.size();
    switch (rule.when) {
    case When::Always:
        break;
    case When::WordStart:
        if (i != 0)
            return 0;
        break;
    case When::RColoured:
        // The letter y does not block the match, so "very" gives V ER IY. In "care" the e after
        // "ar" does block it, and the a is then read as a single letter with a final e, giving K
        // EY R.
        if (!atEnd && isVowelLetter(w[i + len]))
            return 0;
        break;
    case When::EndChoice:
        // "snow" ends in the pair and gets OW, while "crown" gets AW.
        out.push_back(atEnd ? rule.sounds[0] : rule.sounds[1]);
        return len;
    case When::ShortEndChoice:
        // "pie" has three letters and gets AY; "field" does not end in the pair and gets IY.
        out.push_back(atEnd && w.size() <= 3 ? rule.sounds[0] : rule.sounds[1]);
        return len;
    }
    out.insert(out.end(), rule.sounds.begin(), rule.sounds.begin() + rule.count);
    return len;
}

// Fallback for a letter that no rule took. It may add no sound, one or two, but the caller steps
// on by one letter whatever happens. vowelLetters is counted over the whole word, including
// letters already consumed, and out is read to see whether anything has sounded yet.
void singleLetter(const std::string& w, std::size_t i, int vowelLetters, std::vector<P>& out) {
    const std::size_t len = w.size();
    const char c = w[i];
    const char next = i + 1 < len ? w[i + 1] : '\0';
    const bool final = i + 1 == len;

    // In "hello" the first l is skipped here and the second one sounds. Vowels are exempt, since
    // pairs such as "ee" and "oo" have rules of their own.
    if (!isVowelLetter(c) && next == c)
        return; // of a doubled consonant only the second letter sounds

    if (isVowelLetter(c)) {
        // True for a vowel, one consonant and a final e, as the a in "make" (i = 1, length 4). The
        // length test comes first and keeps the two look-ahead reads inside the word.
        const bool magicE = i + 3 == len && !isVowelLetter(w[i + 1]) && w[i + 2] == 'e';
        switch (c) {
        case 'a':
            out.push_back(magicE ? P::EY : final ? P::AH : P::AE);
            return;
        case 'e':
            // The e of "make" is silent because the word has two vowel letters and M EY K has
            // already sounded. With a single vowel letter, as in "re", the e must sound or the
            // word would have no vowel.
            if (final && vowelLetters > 1 && !out.empty())
                return; // silent final e
            out.push_back(final || magicE ? P::IY : P::EH);
            return;
        case 'i':
            out.push_back(magicE ? P::AY : P::IH);
            return;
        case 'o':
            out.push_back(final || magicE ? P::OW : P::AA);
            return;
        default: // u
            out.push_back(magicE ? P::UW : P::AH);
            return;
        }
    }

    switch (c) {
    case 'b': out.push_back(P::B); return;
    // C is soft before e, i and y: the c of "dance" gives S, that of "cat" gives K.
    case 'c': out.push_back(next == 'e' || next == 'i' || next == 'y' ? P::S : P::K); return;
    case 'd': out.push_back(P::D); return;
    case 'f': out.push_back(P::F); return;
    // G softens only before an e that ends the word: "page" gives JH, "get" gives G.
    case 'g': out.push_back(i + 2 == len && next == 'e' ? P::JH : P::G); return;
    case 'h': out.push_back(P::HH); return;
    case 'j': out.push_back(P::JH); return;
    case 'k': out.push_back(P::K); return;
    case 'l': out.push_back(P::L); return;
    case 'm': out.push_back(P::M); return;
    case 'n': out.push_back(P::N); return;
    case 'p': out.push_back(P::P); return;
    case 'q': out.push_back(P::K); return;
    case 'r': out.push_back(P::R); return;
    case 's': out.push_back(final && !out.empty() && isVoiced(out.back()) ? P::Z : P::S); return;
    case 't': out.push_back(P::T); return;
    case 'v': out.push_back(P::V); return;
    case 'w': out.push_back(P::W); return;
    case 'x':
        out.push_back(P::K);
        out.push_back(P::S);
        return;
    case 'y':
        // Four readings, tested in this order: Y at the start ("yes"), AY at the end when y is the
        // only vowel letter ("cry"), IY at the end of a word with more ("happy"), and IH inside a
        // word ("hymn").
        out.push_back(i == 0 ? P::Y : final ? (vowelLetters < 2 ? P::AY : P::IY) : P::IH);
        return;
    case 'z': out.push_back(P::Z); return;
    default: return; // not a letter: normalised words hold none
    }
}

// w is lower-case letters only.
std::vector<P> letterToSound(const std::string& w) {
    // Counts letters rather than sounds, with y included, so "happy" counts 2 and "cry" counts 1.
    // Only the final e and the final y depend on it.
    int vowelLetters = 0;
    for (char c : w)
        if (isVowelLetter(c) || c == 'y')
            ++vowelLetters;

    std::vector<P> out;
    std::size_t i = 0;
    while (i < w.size()) {
        std::size_t advance = 0;
        // A rule that matches returns at least 2, so 0 can only mean that none applied. The
        // single-letter step then moves on by 1, and the loop always ends.
        for (const SpellingRule& rule : kSpellingRules)
            if ((advance = applyRule(rule, w, i, out)) != 0)
                break;
        if (advance == 0) {
            singleLetter(w, i, vowelLetters, out);
            advance = 1;
        }
        i += advance;
    }
    return out;
}

// Moves the syllables over, so their phoneme lists and text are not copied; from must not be read
// afterwards.
void append(std::vector<LyricSyllable>& to, std::vector<LyricSyllable>&& from) {
    for (LyricSyllable& s : from)
        to.push_back(std::move(s));
}

} // namespace

// Apostrophes and other non-letters vanish first, so "it's" is looked up as "its". A word without
// letters gives an empty list, which syllabify turns into no syllables.
std::vector<Phoneme> LyricParser::wordToPhonemes(const std::string& word) {
    std::string w;
    for (char c : word)
        if (isLetter(static_cast<unsigned char>(c)))
            w += lower(static_cast<unsigned char>(c));
    if (w.empty())
        return {};

    if (const PronunciationEntry* e = lookUp(w))
        return parsePhonemeString(e->pronunciation);

    // Runs after the whole-word search, so listed words that end in s, such as "this" or "peace"
    // with its own s sounds, keep their entries. Two-letter words are left out, as a single letter
    // is too little to count as a stem.
    if (w.size() >= 3 && w.back() == 's') {
        if (const PronunciationEntry* e = lookUp(w.substr(0, w.size() - 1))) {
            std::vector<P> out = parsePhonemeString(e->pronunciation);
            // The ending follows the voicing of the stem's last sound: "suns" ends in Z after N,
            // "lights" in S after T.
            out.push_back(!out.empty() && isVoiced(out.back()) ? P::Z : P::S);
            return out;
        }
    }
    return letterToSound(w);
}

// Every phoneme lands in exactly one syllable and keeps its order, so joining onset, nucleus and
// coda over the result gives back the input. The one addition is the implied AH of a word with
// nothing to carry it.
std::vector<LyricSyllable> LyricParser::syllabify(const std::vector<Phoneme>& ph, const std::string& text) {
    std::vector<LyricSyllable> out;
    if (ph.empty())
        return out;

    std::vector<std::size_t> nuclei;
    for (std::size_t i = 0; i < ph.size(); ++i)
        if (isNucleusPhoneme(ph[i]))
            nuclei.push_back(i);

    if (nuclei.empty()) {
        // A hummed or whispered word: the first nasal, liquid or glide carries it, else an implied AH.
        LyricSyllable s;
        // ph.size() stands for "none found". In that case the whole word becomes the onset, the
        // nucleus keeps its default AH and the coda stays empty. For HH M the search stops at M,
        // which leaves HH as the onset.
        std::size_t nucleus = ph.size();
        for (std::size_t i = 0; i < ph.size() && nucleus == ph.size(); ++i)
            if (classOf(ph[i]) == 4 || classOf(ph[i]) == 5)
                nucleus = i;
        s.onset.assign(ph.begin(), ph.begin() + static_cast<std::ptrdiff_t>(nucleus));
        if (nucleus < ph.size()) {
            s.nucleus = ph[nucleus];
            s.coda.assign(ph.begin() + static_cast<std::ptrdiff_t>(nucleus) + 1, ph.end());
        }
        out.push_back(std::move(s));
    } else {
        // Where each syllable starts: one consonant between vowels opens the next syllable; of a cluster,
        // the last consonant does, together with the one before it when the pair is a natural onset.
        std::vector<std::size_t> starts(nuclei.size(), 0);
        // starts[0] stays 0, so all consonants before the first vowel belong to the first
        // syllable. Each later start lies after the previous nucleus and no later than its own,
        // which keeps the onset and coda ranges below from running backwards.
        for (std::size_t k = 1; k < nuclei.size(); ++k) {
            const std::size_t v = nuclei[k];
            const std::size_t gap = v - nuclei[k - 1] - 1;
            // Two vowels in a row, as IY AA at the end of "gloria": the second syllable has no
            // onset and the first no coda.
            if (gap == 0) {
                starts[k] = v;
            } else if (gap == 1) {
                starts[k] = v - 1;
            } else {
                // At least two consonants lie between the vowels here, so both reads stay behind
                // the previous nucleus. AH G R IY splits as AH / G R IY because G R is a pair; S
                // AA NG K T UH S splits as S AA NG K / T UH S because K T is not.
                const P a = ph[v - 2];
                const P b = ph[v - 1];
                const bool pair =
                    a == P::S ? isOneOf(b, {P::L, P::R, P::W, P::Y, P::M, P::N, P::P, P::T, P::K})
                              : isOneOf(b, {P::L, P::R, P::W, P::Y}) &&
                                    isOneOf(a, {P::F, P::TH, P::HH, P::B, P::D, P::G, P::P, P::T, P::K, P::SH});
                starts[k] = v - (pair ? 2 : 1);
            }
        }
        for (std::size_t k = 0; k < nuclei.size(); ++k) {
            const auto at = [&](std::size_t i) { return ph.begin() + static_cast<std::ptrdiff_t>(i); };
            // The coda runs up to where the next syllable starts, or to the end of the word for
            // the last one. In HH EH V AH N the second syllable starts at index 2, so the first
            // has an empty coda and V opens the second.
            const std::size_t end = k + 1 < nuclei.size() ? starts[k + 1] : ph.size();
            LyricSyllable s;
            s.onset.assign(at(starts[k]), at(nuclei[k]));
            s.nucleus = ph[nuclei[k]];
            s.coda.assign(at(nuclei[k] + 1), at(end));
            out.push_back(std::move(s));
        }
    }

    // Both branches meet here, so hummed words are labelled too. phraseEnd is only cleared: a
    // single word cannot tell whether a phrase mark follows it.
    for (std::size_t k = 0; k < out.size(); ++k) {
        out[k].text = k == 0 ? text : "-";
        out[k].wordStart = k == 0 ? 1 : 0;
        out[k].phraseEnd = 0;
    }
    return out;
}

// One pass over the text in which every branch moves i forward. Words and groups that give no
// phonemes add nothing, so the result can hold fewer words than were typed.
std::vector<LyricSyllable> LyricParser::parse(const std::string& text) {
    std::vector<LyricSyllable> out;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (isPhraseMark(c)) {
            // A mark before the first syllable has nothing to end and is ignored. Repeated marks,
            // as in "...", set the same flag again and do not add pauses.
            if (!out.empty())
                out.back().phraseEnd = 1;
            ++i;
        } else if (c == '[') {
            // Without a closing bracket the rest of the text is taken as phoneme names. The whole
            // group is treated as one word, so its first syllable carries the text between the
            // brackets and is the only one with wordStart set.
            const std::size_t close = text.find(']', i + 1);
            const std::size_t innerEnd = close == std::string::npos ? n : close;
            const std::string inner = text.substr(i + 1, innerEnd - i - 1);
            append(out, syllabify(parsePhonemeString(inner), inner));
            i = close == std::string::npos ? n : close + 1;
        } else if (isLetter(c) || c == '\'') {
            // Apostrophes stay in the run so that "it's" is one word and its text keeps the typed
            // form. A lone apostrophe has no letters and adds no syllable.
            std::size_t j = i;
            while (j < n && (isLetter(static_cast<unsigned char>(text[j])) || text[j] == '\''))
                ++j;
            const std::string word = text.substr(i, j - i);
            append(out, syllabify(wordToPhonemes(word), word));
            i = j;
        } else {
            // Blanks, digits, hyphens and bytes of multi-byte characters are skipped; they
            // separate words but do not end the phrase.
            ++i;
        }
    }
    return out;
}

} // namespace quillmora
