#include "harmony/KeyScale.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>

namespace quillmora {

namespace {

constexpr std::array<const char*, 4> kChordSourceNames = {
    "implied by melody (key / scale fallback)",
    "typed chord list",
    "recorded MIDI chords",
    "side-chain detection",
};

// Floor division and non-negative remainder for a positive divisor.
constexpr long long floorDiv(long long a, long long b) noexcept {
    const long long q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

constexpr long long floorMod(long long a, long long b) noexcept {
    const long long r = a % b;
    return r < 0 ? r + b : r;
}

// Byte-wise ASCII helpers: chord text may carry UTF-8 (degree sign, slashed o), whose bytes must pass
// through untouched and never reach the C character functions.
constexpr bool isAsciiSpace(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr unsigned char asciiUpper(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

constexpr unsigned char asciiLower(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Pitch class of a note letter A..G (either case), -1 otherwise.
constexpr int letterPitch(unsigned char c) noexcept {
    constexpr std::array<int, 7> kLetters = {9, 11, 0, 2, 4, 5, 7}; // A B C D E F G
    const unsigned char u = asciiUpper(c);
    return (u >= 'A' && u <= 'G') ? kLetters[u - 'A'] : -1;
}

// Reads a note letter and its accidentals ("#" up, lower-case "b" down) from the front of text.
// Returns the pitch class, or -1 when text does not start with a note letter; consumed gets the length read.
int readNote(std::string_view text, std::size_t& consumed) noexcept {
    consumed = 0;
    if (text.empty())
        return -1;
    int pc = letterPitch(static_cast<unsigned char>(text[0]));
    if (pc < 0)
        return -1;
    std::size_t i = 1;
    for (; i < text.size(); ++i) {
        if (text[i] == '#')
            pc = pitchClass(pc + 1);
        else if (text[i] == 'b')
            pc = pitchClass(pc - 1);
        else
            break;
    }
    consumed = i;
    return pc;
}

bool lookupQuality(std::string_view key, ChordQuality& q) noexcept {
    for (int i = 0; i < kNumChordQualities; ++i) {
        if (key == kChords[static_cast<std::size_t>(i)].suffix) {
            q = static_cast<ChordQuality>(i);
            return true;
        }
    }
    return false;
}

// Aliases of typed quality texts, applied in order, each to the result of the previous.
std::string qualityKey(std::string_view typed) {
    std::string key;
    key.reserve(typed.size());
    for (char c : typed)
        key.push_back(static_cast<char>(asciiLower(static_cast<unsigned char>(c))));

    if (typed == "M")
        key.clear();
    if (key == "min")
        key = "m";
    if (key == "maj")
        key.clear();
    if (key == "min7")
        key = "m7";
    if (key == "m7-5" || key == "\xC3\xB8")
        key = "m7b5";
    if (key == "+")
        key = "aug";
    if (key == "o" || key == "\xC2\xB0")
        key = "dim";
    if (key == "sus")
        key = "sus4";
    if (key == "dom7")
        key = "7";
    if (typed == "M7")
        key = "maj7";
    if (key == "2")
        key = "add9";
    return key;
}

bool isListSeparator(unsigned char c) noexcept { return isAsciiSpace(c) || c == ',' || c == '-' || c == '|'; }

} // namespace

const char* scaleName(ScaleType scale) noexcept { return scaleInfo(scale).name; }

const char* noteName(int pitch) noexcept { return kNoteNames[static_cast<std::size_t>(pitchClass(pitch))]; }

const char* chordSourceName(ChordSource source) noexcept {
    const auto i = std::min<std::size_t>(static_cast<std::size_t>(source), kChordSourceNames.size() - 1);
    return kChordSourceNames[i];
}

// ---------------------------------------------------------------------------------------------------------
// KeyScale

bool KeyScale::contains(int note) const noexcept {
    const ScaleInfo& s = scaleInfo(scale);
    const int rel = pitchClass(pitchClass(note) - pitchClass(tonic));
    for (int i = 0; i < s.count; ++i)
        if (s.steps[static_cast<std::size_t>(i)] == rel)
            return true;
    return false;
}

int KeyScale::nearestScaleNote(int note) const noexcept {
    if (contains(note))
        return note;
    // Neighbours beyond the range of int are no candidates (a caller may pass any note).
    constexpr int lowest = std::numeric_limits<int>::min();
    constexpr int highest = std::numeric_limits<int>::max();
    for (int d = 1; d <= 6; ++d) {
        if (note >= lowest + d && contains(note - d))
            return note - d;
        if (note <= highest - d && contains(note + d))
            return note + d;
    }
    return note;
}

int KeyScale::diatonicTranspose(int note, int steps) const noexcept {
    const ScaleInfo& s = scaleInfo(scale);
    const int t0 = pitchClass(tonic);
    const int snapped = nearestScaleNote(note);
    const long long d = static_cast<long long>(snapped) - t0;
    const long long octave = floorDiv(d, 12);
    const int rel = static_cast<int>(floorMod(d, 12));
    int position = -1;
    for (int i = 0; i < s.count; ++i)
        if (s.steps[static_cast<std::size_t>(i)] == rel) {
            position = i;
            break;
        }
    if (position < 0)
        return snapped;
    const long long count = s.count;
    const long long t = static_cast<long long>(steps) + count * octave + position;
    const long long result = t0 + 12 * floorDiv(t, count) + s.steps[static_cast<std::size_t>(floorMod(t, count))];
    return static_cast<int>(result);
}

std::string KeyScale::name() const {
    std::string text = noteName(tonic);
    text += ' ';
    text += scaleName(scale);
    return text;
}

// ---------------------------------------------------------------------------------------------------------
// Chord

int Chord::numTones() const noexcept { return chordInfo(quality).count; }

int Chord::tonePc(int i) const noexcept {
    const ChordInfo& c = chordInfo(quality);
    const int k = std::clamp(i, 0, c.count - 1);
    return pitchClass(pitchClass(root) + c.tones[static_cast<std::size_t>(k)]);
}

int Chord::toneRole(int i) const noexcept {
    const ChordInfo& c = chordInfo(quality);
    const int k = std::clamp(i, 0, c.count - 1);
    return c.roles[static_cast<std::size_t>(k)];
}

int Chord::roleOf(int pitch) const noexcept {
    const ChordInfo& c = chordInfo(quality);
    const int rel = pitchClass(pitchClass(pitch) - pitchClass(root));
    for (int i = 0; i < c.count; ++i)
        if (pitchClass(c.tones[static_cast<std::size_t>(i)]) == rel)
            return c.roles[static_cast<std::size_t>(i)];
    return -1;
}

std::uint16_t Chord::pitchClassMask() const noexcept {
    const ChordInfo& c = chordInfo(quality);
    std::uint16_t mask = 0;
    for (int i = 0; i < c.count; ++i)
        mask = static_cast<std::uint16_t>(mask | (1u << tonePc(i)));
    return mask;
}

std::string Chord::name() const {
    char buffer[32];
    const int n = nameTo(buffer, sizeof buffer);
    return std::string(buffer, static_cast<std::size_t>(n));
}

int Chord::nameTo(char* buffer, std::size_t size) const noexcept {
    if (buffer == nullptr || size == 0)
        return 0;
    const char* rootName = noteName(root);
    const char* suffix = chordInfo(quality).suffix;
    int n = 0;
    if (bass >= 0 && pitchClass(bass) != pitchClass(root))
        n = std::snprintf(buffer, size, "%s%s/%s", rootName, suffix, noteName(bass));
    else
        n = std::snprintf(buffer, size, "%s%s", rootName, suffix);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // snprintf reports the untruncated length; callers get what is actually in the buffer.
    return std::min(n, static_cast<int>(size - 1));
}

bool Chord::parse(std::string_view text, Chord& out) {
    std::string compact;
    compact.reserve(text.size());
    for (char c : text)
        if (!isAsciiSpace(static_cast<unsigned char>(c)))
            compact.push_back(c);
    if (compact.empty())
        return false;

    const std::string_view body(compact);
    std::size_t used = 0;
    const int root = readNote(body, used);
    if (root < 0)
        return false;

    std::string_view quality = body.substr(used);
    int bass = -1;
    const std::size_t slash = quality.find('/');
    if (slash != std::string_view::npos) {
        std::size_t bassUsed = 0;
        bass = readNote(quality.substr(slash + 1), bassUsed); // -1 when empty or not a note letter
        if (bass == root)
            bass = -1; // a chord's bass is a note other than its root: F/F is plain F
        quality = quality.substr(0, slash);
    }

    ChordQuality q = ChordQuality::Major;
    if (!lookupQuality(qualityKey(quality), q))
        return false;

    out = Chord{root, q, bass, 1.0f};
    return true;
}

Chord Chord::fromPitchClasses(std::uint16_t mask, int bass, float* fit) noexcept {
    mask &= 0x0fff;
    const int n = std::popcount(static_cast<unsigned>(mask));
    if (n == 0) {
        if (fit != nullptr)
            *fit = 0.0f;
        return Chord{};
    }
    const int bassPc = bass >= 0 ? pitchClass(bass) : -1;

    float best = -1000.0f;
    int bestRoot = 0;
    int bestQuality = 0;
    for (int r = 0; r < 12; ++r) {
        const bool rootPresent = (mask >> r) & 1u;
        if (n > 2 && !rootPresent)
            continue;
        for (int q = 0; q < kNumChordQualities; ++q) {
            const Chord candidate{r, static_cast<ChordQuality>(q), -1, 1.0f};
            const unsigned tones = candidate.pitchClassMask();
            const int matched = std::popcount(mask & tones);
            const int missing = std::popcount(tones & ~static_cast<unsigned>(mask) & 0x0fffu);
            const int extra = std::popcount(mask & ~tones & 0x0fffu);
            float score = static_cast<float>(matched) - 0.6f * static_cast<float>(missing) -
                          0.9f * static_cast<float>(extra) - 0.02f * static_cast<float>(q);
            if (!rootPresent)
                score -= 1.0f;
            if (bassPc == r)
                score += 0.35f;
            if (missing == 1 && !((mask >> pitchClass(r + 7)) & 1u)) {
                // An omitted fifth is forgiven when the chord has a true fifth to omit.
                const ChordInfo& info = kChords[static_cast<std::size_t>(q)];
                for (int i = 0; i < info.count; ++i)
                    if (info.tones[static_cast<std::size_t>(i)] == 7 &&
                        info.roles[static_cast<std::size_t>(i)] == kRoleFifth) {
                        score += 0.3f;
                        break;
                    }
            }
            if (score > best) {
                best = score;
                bestRoot = r;
                bestQuality = q;
            }
        }
    }

    Chord result{bestRoot, static_cast<ChordQuality>(bestQuality), -1, 1.0f};
    if (bassPc >= 0 && bassPc != bestRoot && result.roleOf(bassPc) >= 0)
        result.bass = bassPc;
    const float f = std::clamp(best / static_cast<float>(std::max(result.numTones(), n)), 0.0f, 1.0f);
    result.confidence = f;
    if (fit != nullptr)
        *fit = f;
    return result;
}

Chord Chord::diatonic(KeyScale key, int degree, bool seventh) noexcept {
    ScaleType parent = key.scale;
    if (parent == ScaleType::MajorPentatonic || static_cast<unsigned>(parent) >= kNumScales - 1)
        parent = ScaleType::Major;
    else if (parent == ScaleType::MinorPentatonic)
        parent = ScaleType::Minor;
    const ScaleInfo& s = kScales[static_cast<std::size_t>(parent)];

    const int d = (degree % 7 + 7) % 7;
    auto step = [&](int k) { return static_cast<int>(s.steps[static_cast<std::size_t>((d + k) % 7)]); };
    const int base = step(0);
    const int third = pitchClass(step(2) - base);
    const int fifth = pitchClass(step(4) - base);
    const int sev = pitchClass(step(6) - base);

    ChordQuality q = ChordQuality::Major;
    if (third == 4 && fifth == 7)
        q = !seventh ? ChordQuality::Major : (sev == 11 ? ChordQuality::Maj7 : ChordQuality::Dom7);
    else if (third == 3 && fifth == 7)
        q = seventh ? ChordQuality::Min7 : ChordQuality::Minor;
    else if (third == 3 && fifth == 6)
        q = !seventh ? ChordQuality::Dim : (sev == 9 ? ChordQuality::Dim7 : ChordQuality::HalfDim7);
    else if (third == 4 && fifth == 8)
        q = ChordQuality::Aug;
    else
        q = third == 3 ? ChordQuality::Minor : ChordQuality::Major;

    return Chord{pitchClass(pitchClass(key.tonic) + base), q, -1, 1.0f};
}

std::vector<Chord> parseChordList(std::string_view text) {
    std::vector<Chord> chords;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isListSeparator(static_cast<unsigned char>(text[i])))
            ++i;
        const std::size_t begin = i;
        while (i < text.size() && !isListSeparator(static_cast<unsigned char>(text[i])))
            ++i;
        if (i > begin) {
            Chord c;
            if (Chord::parse(text.substr(begin, i - begin), c))
                chords.push_back(c);
        }
    }
    return chords;
}

} // namespace quillmora
