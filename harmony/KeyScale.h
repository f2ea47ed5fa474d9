#pragma once

// Music-theory vocabulary shared by the whole harmony subsystem: pitch classes, scales, keys, chord qualities,
// chords and chord spans. Everything here is a small value type or a pure function over constant tables.
// Safe for the audio thread: KeyScale::contains/nearestScaleNote/diatonicTranspose, Chord::numTones/tonePc/
// toneRole/roleOf/nameTo/fromPitchClasses/diatonic, and the const char* name lookups. The std::string names,
// Chord::parse and parseChordList allocate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmora {

// Reduces a pitch or MIDI note to 0..11, negative values wrapping upward (-1 -> 11).
constexpr int pitchClass(int note) noexcept {
    const int r = note % 12;
    return r < 0 ? r + 12 : r;
}

// The only spelling of pitch classes in the system.
inline constexpr std::array<const char*, 12> kNoteNames = {"C",  "C#", "D",  "Eb", "E",  "F",
                                                           "F#", "G",  "Ab", "A",  "Bb", "B"};

enum class ScaleType : std::uint8_t {
    Major = 0,
    Minor = 1,
    HarmonicMinor = 2,
    Dorian = 3,
    Mixolydian = 4,
    Lydian = 5,
    Phrygian = 6,
    MajorPentatonic = 7,
    MinorPentatonic = 8,
    Chromatic = 9,
};

inline constexpr int kNumScales = 10;

struct ScaleInfo {
    const char* name;
    int count;                        // number of steps
    std::array<std::int8_t, 12> steps; // semitones above the tonic, ascending
};

inline constexpr std::array<ScaleInfo, kNumScales> kScales = {{
    {"Major", 7, {0, 2, 4, 5, 7, 9, 11}},
    {"Minor", 7, {0, 2, 3, 5, 7, 8, 10}},
    {"Harmonic Minor", 7, {0, 2, 3, 5, 7, 8, 11}},
    {"Dorian", 7, {0, 2, 3, 5, 7, 9, 10}},
    {"Mixolydian", 7, {0, 2, 4, 5, 7, 9, 10}},
    {"Lydian", 7, {0, 2, 4, 6, 7, 9, 11}},
    {"Phrygian", 7, {0, 1, 3, 5, 7, 8, 10}},
    {"Major Pentatonic", 5, {0, 2, 4, 7, 9}},
    {"Minor Pentatonic", 5, {0, 3, 5, 7, 10}},
    {"Chromatic", 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
}};

// Row of kScales; values above the last scale read as Chromatic.
constexpr const ScaleInfo& scaleInfo(ScaleType s) noexcept {
    const auto i = static_cast<unsigned>(s);
    return kScales[i < kNumScales ? i : kNumScales - 1];
}

// Minor, Harmonic Minor, Dorian, Phrygian and Minor Pentatonic are treated alike wherever a key's mode matters.
constexpr bool isMinorType(ScaleType s) noexcept {
    return s == ScaleType::Minor || s == ScaleType::HarmonicMinor || s == ScaleType::Dorian ||
           s == ScaleType::Phrygian || s == ScaleType::MinorPentatonic;
}

// Roles of chord tones (the sixth of "6" and "m6" counts as a seventh).
inline constexpr int kRoleRoot = 0;
inline constexpr int kRoleThird = 1;
inline constexpr int kRoleFifth = 2;
inline constexpr int kRoleSeventh = 3;
inline constexpr int kRoleNinth = 4;

enum class ChordQuality : std::uint8_t {
    Major = 0,
    Minor = 1,
    Dim = 2,
    Aug = 3,
    Sus2 = 4,
    Sus4 = 5,
    Maj7 = 6,
    Min7 = 7,
    Dom7 = 8,
    HalfDim7 = 9,
    Dim7 = 10,
    Add9 = 11,
    Six = 12,
    Min6 = 13,
    Maj9 = 14,
    Min9 = 15,
    Dom9 = 16,
    Power = 17,
};

inline constexpr int kNumChordQualities = 18;

struct ChordInfo {
    const char* suffix;
    int count;                       // 2..5 tones
    std::array<std::int8_t, 5> tones; // semitones above the root, in listed order (an added ninth is 2)
    std::array<std::int8_t, 5> roles; // kRole* of each tone
};

inline constexpr std::array<ChordInfo, kNumChordQualities> kChords = {{
    {"", 3, {0, 4, 7}, {0, 1, 2}},
    {"m", 3, {0, 3, 7}, {0, 1, 2}},
    {"dim", 3, {0, 3, 6}, {0, 1, 2}},
    {"aug", 3, {0, 4, 8}, {0, 1, 2}},
    {"sus2", 3, {0, 2, 7}, {0, 1, 2}},
    {"sus4", 3, {0, 5, 7}, {0, 1, 2}},
    {"maj7", 4, {0, 4, 7, 11}, {0, 1, 2, 3}},
    {"m7", 4, {0, 3, 7, 10}, {0, 1, 2, 3}},
    {"7", 4, {0, 4, 7, 10}, {0, 1, 2, 3}},
    {"m7b5", 4, {0, 3, 6, 10}, {0, 1, 2, 3}},
    {"dim7", 4, {0, 3, 6, 9}, {0, 1, 2, 3}},
    {"add9", 4, {0, 4, 7, 2}, {0, 1, 2, 4}},
    {"6", 4, {0, 4, 7, 9}, {0, 1, 2, 3}},
    {"m6", 4, {0, 3, 7, 9}, {0, 1, 2, 3}},
    {"maj9", 5, {0, 4, 7, 11, 2}, {0, 1, 2, 3, 4}},
    {"m9", 5, {0, 3, 7, 10, 2}, {0, 1, 2, 3, 4}},
    {"9", 5, {0, 4, 7, 10, 2}, {0, 1, 2, 3, 4}},
    {"5", 2, {0, 7}, {0, 2}},
}};

// Row of kChords; an out-of-range value reads as major so no caller can index past the table.
constexpr const ChordInfo& chordInfo(ChordQuality q) noexcept {
    const auto i = static_cast<unsigned>(q);
    return kChords[i < kNumChordQualities ? i : 0];
}

// Where the chords of a performance came from.
enum class ChordSource : std::uint8_t {
    ImpliedByMelody = 0,
    TypedList = 1,
    RecordedMidi = 2,
    Sidechain = 3,
};

struct KeyScale {
    int tonic = 0; // pitch class; readers reduce it modulo 12
    ScaleType scale = ScaleType::Major;

    bool contains(int note) const noexcept;
    // The note itself when in the key, else the nearest scale note (the lower of two equally near ones).
    int nearestScaleNote(int note) const noexcept;
    // Moves a note (snapped into the key first) by a number of scale steps; +count steps is one octave.
    int diatonicTranspose(int note, int steps) const noexcept;
    // "Eb Major", "F# Harmonic Minor".
    std::string name() const;

    bool operator==(const KeyScale&) const = default;
};

struct Chord {
    int root = 0; // pitch class
    ChordQuality quality = ChordQuality::Major;
    int bass = -1; // pitch class of a slash bass other than the root, -1 none
    float confidence = 1.0f;

    int numTones() const noexcept;
    int tonePc(int i) const noexcept;   // i clamped into 0..numTones-1
    int toneRole(int i) const noexcept; // i clamped the same way
    // Role of the pitch's class in the chord, -1 when it is not a chord tone.
    int roleOf(int pitch) const noexcept;
    // 12-bit set of the chord's pitch classes (bit p = pitch class p).
    std::uint16_t pitchClassMask() const noexcept;
    // Same root, quality and bass (confidence ignored).
    bool sameAs(const Chord& o) const noexcept { return root == o.root && quality == o.quality && bass == o.bass; }

    // "Bbm7", "C/E"; the bass is shown only when it is set and differs from the root.
    std::string name() const;
    // Writes the name, truncated to fit with its terminator; returns the number of characters written
    // (excluding the terminator), 0 when there is no room.
    int nameTo(char* buffer, std::size_t size) const noexcept;

    // Parses a typed chord ("C#m7", "Bb/D", "Cø", "C°"); on failure returns false and leaves out untouched.
    static bool parse(std::string_view text, Chord& out);
    // The chord that best explains a set of pitch classes; bass -1 for none. fit may be null.
    static Chord fromPitchClasses(std::uint16_t mask, int bass = -1, float* fit = nullptr) noexcept;
    // The triad (or seventh chord) on a scale degree of the key (degree taken modulo 7).
    static Chord diatonic(KeyScale key, int degree, bool seventh) noexcept;
};

struct ChordSpan {
    std::int64_t start = 0; // first sample
    std::int64_t end = 0;   // exclusive
    Chord chord;
};

const char* scaleName(ScaleType scale) noexcept;
const char* noteName(int pitch) noexcept;
// Values above the last source read as side-chain detection.
const char* chordSourceName(ChordSource source) noexcept;

// Chords typed as a list separated by blanks, commas, dashes or bars; tokens that do not parse are dropped.
std::vector<Chord> parseChordList(std::string_view text);

} // namespace quillmora
