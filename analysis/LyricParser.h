#pragma once

// Typed English lyrics to sung syllables. Pronunciation comes from a small dictionary of sung words, a plural
// rule over it and ordered spelling rules for everything else; "[HH AH L OW]" names phonemes directly.
// Pure, stateless text processing, safe on any thread.

#include "analysis/Phoneme.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmora {

struct LyricSyllable {
    std::vector<Phoneme> onset; // consonants before the nucleus
    Phoneme nucleus = Phoneme::AH;
    std::vector<Phoneme> coda; // consonants after the nucleus
    std::string text;          // the word (as typed) on its first syllable, "-" on the later ones
    std::uint8_t phraseEnd = 0;
    std::uint8_t wordStart = 0;

    bool operator==(const LyricSyllable&) const = default;
};

// A lower-case word and its phoneme names separated by single blanks.
struct PronunciationEntry {
    const char* word;
    const char* pronunciation;
};

inline constexpr std::size_t kDictionarySize = 191;
// Searched in order; the first exact match wins.
extern const std::array<PronunciationEntry, kDictionarySize> kDictionary;

class LyricParser {
public:
    // Every word and bracket group of the text, in order; ! , . / ; ? and newlines end phrases.
    static std::vector<LyricSyllable> parse(const std::string& text);
    // The phonemes of one word; only its letters count, case-insensitively.
    static std::vector<Phoneme> wordToPhonemes(const std::string& word);
    // Splits one word's phonemes into syllables; text goes on the first one.
    static std::vector<LyricSyllable> syllabify(const std::vector<Phoneme>& phonemes, const std::string& text);
};

} // namespace quillmora
