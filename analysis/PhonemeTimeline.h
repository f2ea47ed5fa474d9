#pragma once

// The phonetic picture of one sung take: timed phoneme events, lead notes, one articulation frame per hop,
// the syllables and phrases derived from the events, and the typed lyrics. A plain value: copies and moves
// are member-wise. Times and lengths are in samples at the timeline's own rate.

#include "analysis/Phoneme.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quillmora {

// Sample-position arithmetic that saturates at the 64-bit limits instead of overflowing. Restored timelines are
// bounded when they are read, but every builder also takes timelines that callers make themselves.
inline std::int64_t addSamples(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

inline std::int64_t subtractSamples(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

// trunc(seconds x rate) as a sample count, the way timelines, arrangement and performance building count
// durations; 0 for a rate that is not a positive number, and a huge product stays small enough to add to.
inline std::int64_t secondsToSamples(double seconds, double sampleRate) noexcept {
    const double v = seconds * sampleRate;
    if (!(v > 0.0))
        return 0;
    return v >= 9.0e18 ? std::numeric_limits<std::int64_t>::max() / 4 : static_cast<std::int64_t>(v);
}

enum class SyllableRole : std::uint8_t { None = 0, Onset = 1, Nucleus = 2, Coda = 3 };

struct PhonemeEvent {
    std::int32_t index = -1; // own position in events; rebuildStructure renumbers
    Phoneme phoneme = Phoneme::SIL;
    PhonemeClass phonemeClass = PhonemeClass::Silence;
    SyllableRole role = SyllableRole::None;
    std::uint8_t locked = 0; // 1 = from typed lyrics; a locked nucleus keeps its role
    std::int64_t start = 0;
    std::int32_t length = 0;
    float strength = 0.0f;
    float confidence = 0.0f;
    float f1 = 0.0f, f2 = 0.0f, f3 = 0.0f; // formants measured at detection, 0 when typed
    std::int32_t syllable = -1;
    std::int32_t phrase = -1;

    bool operator==(const PhonemeEvent&) const = default;
};

struct LeadNote {
    std::int64_t start = 0;
    std::int32_t length = 0; // 0 while still open
    std::int32_t note = 60;
    float cents = 0.0f;
    float velocity = 0.0f;
    float vibratoRate = 0.0f;  // Hz
    float vibratoDepth = 0.0f; // cents
    std::int32_t syllable = -1;
    std::uint8_t continuation = 0; // continues without a new attack

    bool operator==(const LeadNote&) const = default;
};

struct ArticFrame {
    float f0 = 0.0f; // Hz, 0 = unvoiced
    float clarity = 0.0f;
    float rms = 0.0f;
    float loudness = 0.0f;
    float cents = 0.0f;
    float f1 = 600.0f, f2 = 1200.0f, f3 = 2500.0f;
    std::array<float, 3> vowelWeight{1.0f, 0.0f, 0.0f};
    std::array<std::uint8_t, 3> vowelTract{2, 2, 2};
    Phoneme phoneme = Phoneme::SIL;
    float sBand = 0.0f;  // high sibilance band (S, Z)
    float shBand = 0.0f; // lower sibilance band (SH, ZH, CH)
    float vibratoRate = 0.0f;
    float vibratoDepth = 0.0f;
    std::int16_t note = -1;
    std::int16_t tuning = 0; // hundredths of a cent
    std::int32_t event = -1;

    bool operator==(const ArticFrame&) const = default;
};

// Stored image of one frame: 72 little-endian bytes, no padding, independent of the in-memory layout.
inline constexpr std::size_t kArticFrameBytes = 72;
void writeArticFrame(const ArticFrame& frame, std::uint8_t* out) noexcept;
ArticFrame readArticFrame(const std::uint8_t* in) noexcept;

struct ConsonantSegment {
    std::int32_t event = -1;
    Phoneme phoneme = Phoneme::SIL;
    std::int64_t start = 0;
    std::int32_t length = 0;
    std::uint8_t voiced = 0;

    bool operator==(const ConsonantSegment&) const = default;
};

struct SyllableNucleus {
    std::int32_t event = -1;
    Phoneme phoneme = Phoneme::AH;
    std::int64_t start = 0;
    std::int32_t length = 0;
    std::int32_t tract = 2;   // 2 when the phoneme has none
    std::int32_t tract2 = -1;

    bool operator==(const SyllableNucleus&) const = default;
};

struct Syllable {
    std::int32_t index = 0;
    std::int64_t start = 0; // first onset consonant, else nucleus
    std::int64_t end = 0;   // end of the last coda consonant, else of the nucleus
    std::vector<ConsonantSegment> onset;
    SyllableNucleus nucleus;
    std::vector<ConsonantSegment> coda;
    std::int32_t firstNote = -1;
    std::int32_t noteCount = 0;
    std::int32_t phrase = -1;
    std::string text; // the word on its first syllable, "-" on the others

    bool operator==(const Syllable&) const = default;
};

struct LyricPhrase {
    std::int32_t index = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int32_t firstSyllable = 0;
    std::int32_t syllableCount = 0;
    std::uint8_t afterBreath = 0; // a BREATH lies between the previous syllable and this phrase

    bool operator==(const LyricPhrase&) const = default;
};

struct PhonemeTimeline {
    double sampleRate = 48000.0;
    std::int32_t hop = 192;
    std::int64_t totalSamples = 0;
    std::vector<ArticFrame> frames; // frame k describes sample k x hop
    std::vector<PhonemeEvent> events;
    std::vector<LeadNote> notes;
    std::vector<Syllable> syllables;  // derived
    std::vector<LyricPhrase> phrases; // derived
    std::string lyrics;

    // Bounds of a timeline worth serving. Real takes (hours at rates up to 384 kHz, one frame per ~4 ms)
    // lie far inside; anything beyond comes from damaged data and is refused rather than allocated.
    static constexpr double kMaxSampleRate = 768000.0;
    static constexpr double kMaxSeconds = 7200.0;
    static constexpr std::int64_t kMaxFrames = std::int64_t{1} << 21;
    static bool isServableHeader(double sampleRate, std::int32_t hop, std::int64_t totalSamples) noexcept;
    // Event and note starts read from text are held within this many samples of sample 0 (the longest
    // servable take at the highest rate), so that position arithmetic stays far from the 64-bit limits.
    static constexpr std::int64_t kMaxPosition = static_cast<std::int64_t>(kMaxSeconds * kMaxSampleRate);
    // Note numbers read from text are held within what a frame's 16-bit note can carry.
    static constexpr std::int32_t kLowestNote = std::numeric_limits<std::int16_t>::min();
    static constexpr std::int32_t kHighestNote = std::numeric_limits<std::int16_t>::max();

    // Derives syllables and phrases from events and links notes to syllables. Call after changing
    // events; events and notes must be sorted by start.
    void rebuildStructure();

    // Builds one frame per hop from events and notes (for typed or frame-less timelines).
    void synthesizeFramesFromEvents();
    // Rewrites phoneme, event link and, for locked events, vowel colour of the existing frames.
    void refreshFramesFromEvents();

    // A timeline laid out from typed lyrics, one syllable per slot on one note.
    static PhonemeTimeline fromLyrics(const std::string& lyrics, double sampleRate, double secondsPerSyllable,
                                      int note);
    // Lays typed lyrics onto an analysed take; returns the number of syllables that received lyrics.
    int applyLyrics(const std::string& lyrics);

    // Line-based text form tagged "QTL1": header, lyrics, events and notes (no frames, no structure).
    std::string toText() const;
    // Replaces events, notes and lyrics (and the header fields when a header is present). Returns true
    // when a servable header line was read; a header naming an unservable size makes the result false.
    // Starts beyond kMaxPosition and notes beyond kLowestNote..kHighestNote are read as those bounds.
    bool fromText(const std::string& text);
    // One line of phoneme names by syllable: " | " between syllables, "  //  " between phrases.
    std::string describe() const;

    // The frames as consecutive stored images, and back. setFrameImage refuses (returning false, frames
    // untouched) an empty image or one whose size is not a whole number of frames.
    std::vector<std::uint8_t> frameImage() const;
    bool setFrameImage(const std::uint8_t* bytes, std::size_t size);

    bool operator==(const PhonemeTimeline&) const = default;
};

} // namespace quillmora
