// The timeline's line-based text form ("QTL1" header, "L" lyrics, "E" events, "N" notes) and its one-line
// syllable summary.

#include "analysis/PhonemeTimeline.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>

namespace quillmora {

namespace {

// Nine significant digits in general notation (as %.9g) bring every 32-bit float back exactly.
void appendNumber(std::string& out, double v) {
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 9);
    out.append(buf, r.ptr);
}

// The header's rate is a 64-bit value: as %.9g when that brings it back exactly, else with the fewest more
// digits (up to 17) that do.
void appendRate(std::string& out, double v) {
    char buf[40];
    char* end = buf;
    for (int digits = 9; digits <= 17; ++digits) {
        end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits).ptr;
        double back = 0.0;
        const auto read = std::from_chars(buf, end, back, std::chars_format::general);
        if (read.ec != std::errc() || back == v || v != v)
            break;
    }
    out.append(buf, end);
}

void appendNumber(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

template <typename... Values>
void appendLine(std::string& out, char tag, Values... values) {
    out += tag;
    ((out += ' ', appendNumber(out, values)), ...);
    out += '\n';
}

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads blank-separated values in order. Reading stops at the first value that is missing (it and every
// later one keep their defaults) or malformed (it reads as 0, every later one keeps its default).
class ValueReader {
public:
    explicit ValueReader(std::string_view text) : text_(text) {}

    template <typename Int>
    void readInt(Int& value) {
        if (!begin())
            return;
        const std::size_t digits = afterSign(pos_);
        const std::size_t end = afterDigits(digits);
        if (end == digits)
            return malformed(value);
        long long parsed = 0;
        const bool negative = text_[pos_] == '-';
        const auto r = std::from_chars(numberStart(), text_.data() + end, parsed);
        pos_ = end;
        constexpr long long lo = std::numeric_limits<Int>::min();
        constexpr long long hi = std::numeric_limits<Int>::max();
        if (r.ec == std::errc::result_out_of_range || parsed < lo || parsed > hi) {
            // Out of range: clamped, and nothing after it is read.
            value = static_cast<Int>(negative ? lo : hi);
            stopped_ = true;
            return;
        }
        value = static_cast<Int>(parsed);
    }

    template <typename Real>
    void readReal(Real& value) {
        if (!begin())
            return;
        const std::size_t intStart = afterSign(pos_);
        const std::size_t intEnd = afterDigits(intStart);
        std::size_t end = intEnd;
        if (end < text_.size() && text_[end] == '.')
            end = afterDigits(end + 1);
        if (intEnd == intStart && end <= intEnd + 1)
            return malformed(value); // no digit in the mantissa
        if (end < text_.size() && (text_[end] == 'e' || text_[end] == 'E')) {
            const std::size_t expStart = afterSign(end + 1);
            const std::size_t expEnd = afterDigits(expStart);
            if (expEnd > expStart)
                end = expEnd;
        }
        Real parsed = 0;
        const auto r = std::from_chars(numberStart(), text_.data() + end, parsed, std::chars_format::general);
        pos_ = end;
        if (r.ec != std::errc() || r.ptr != text_.data() + end)
            return malformed(value);
        value = parsed;
    }

private:
    // Skips blanks; false when reading has stopped or nothing is left.
    bool begin() {
        if (stopped_)
            return false;
        while (pos_ < text_.size() && isBlank(text_[pos_]))
            ++pos_;
        if (pos_ >= text_.size()) {
            stopped_ = true;
            return false;
        }
        return true;
    }

    std::size_t afterSign(std::size_t i) const {
        return i < text_.size() && (text_[i] == '+' || text_[i] == '-') ? i + 1 : i;
    }
    std::size_t afterDigits(std::size_t i) const {
        while (i < text_.size() && isDigit(text_[i]))
            ++i;
        return i;
    }
    // from_chars takes no leading plus.
    const char* numberStart() const { return text_.data() + pos_ + (text_[pos_] == '+' ? 1 : 0); }

    template <typename T>
    void malformed(T& value) {
        value = T{};
        stopped_ = true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    bool stopped_ = false;
};

// Values start at `offset`; a shorter line simply has none.
ValueReader valuesFrom(std::string_view line, std::size_t offset) {
    return ValueReader(offset < line.size() ? line.substr(offset) : std::string_view{});
}

// A start as far from sample 0 as a servable take reaches, at most; beyond that a text is damaged, and the
// bound keeps every later sum and difference of positions clear of overflow.
std::int64_t boundedPosition(std::int64_t start) noexcept {
    return std::clamp(start, -PhonemeTimeline::kMaxPosition, PhonemeTimeline::kMaxPosition);
}

} // namespace

std::string PhonemeTimeline::toText() const {
    std::string out;
    out.reserve(64 + lyrics.size() + events.size() * 64 + notes.size() * 48);
    out += "QTL1 ";
    appendRate(out, sampleRate);
    out += ' ';
    appendNumber(out, std::int64_t{hop});
    out += ' ';
    appendNumber(out, totalSamples);
    out += '\n';

    out += "L ";
    for (char c : lyrics) {
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    out += '\n';

    for (const PhonemeEvent& e : events)
        appendLine(out, 'E', std::int64_t{static_cast<std::uint8_t>(e.phoneme)}, e.start, std::int64_t{e.length},
                   double{e.strength}, double{e.confidence}, double{e.f1}, double{e.f2}, double{e.f3},
                   std::int64_t{e.locked ? 1 : 0}, std::int64_t{static_cast<std::uint8_t>(e.role)});
    for (const LeadNote& n : notes)
        appendLine(out, 'N', n.start, std::int64_t{n.length}, std::int64_t{n.note}, double{n.cents},
                   double{n.velocity}, double{n.vibratoRate}, double{n.vibratoDepth});
    return out;
}

bool PhonemeTimeline::fromText(const std::string& text) {
    events.clear();
    notes.clear();
    lyrics.clear();

    // Header values are committed only when every header line names a servable timeline.
    bool headerSeen = false;
    bool refused = false;
    double rate = sampleRate;
    std::int32_t hopSamples = hop;
    std::int64_t total = totalSamples;

    const std::string_view all(text);
    std::size_t lineStart = 0;
    while (lineStart <= all.size()) {
        std::size_t lineEnd = all.find('\n', lineStart);
        if (lineEnd == std::string_view::npos)
            lineEnd = all.size();
        const std::string_view line = all.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (line.size() < 2)
            continue;

        if (line.starts_with("QTL1")) {
            // A bare tag has no values and keeps the header as it was.
            ValueReader r = valuesFrom(line, 5);
            r.readReal(rate);
            r.readInt(hopSamples);
            r.readInt(total);
            headerSeen = true;
            if (!isServableHeader(rate, hopSamples, total))
                refused = true;
            continue;
        }

        switch (line[0]) {
        case 'E': {
            PhonemeEvent e;
            std::int32_t phonemeValue = 0, lockedValue = 0, roleValue = 0;
            ValueReader r = valuesFrom(line, 2);
            r.readInt(phonemeValue);
            r.readInt(e.start);
            r.readInt(e.length);
            r.readReal(e.strength);
            r.readReal(e.confidence);
            r.readReal(e.f1);
            r.readReal(e.f2);
            r.readReal(e.f3);
            r.readInt(lockedValue);
            r.readInt(roleValue);
            e.phoneme = static_cast<Phoneme>(std::clamp(phonemeValue, 0, kPhonemeCount - 1));
            e.phonemeClass = phonemeInfo(e.phoneme).phonemeClass;
            e.locked = lockedValue != 0 ? 1 : 0;
            e.role = static_cast<SyllableRole>(std::clamp(roleValue, 0, 3));
            e.start = boundedPosition(e.start);
            events.push_back(e);
            break;
        }
        case 'L': {
            const std::string_view rest = line.substr(2);
            for (std::size_t i = 0; i < rest.size(); ++i) {
                if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == 'n') {
                    lyrics += '\n';
                    ++i;
                } else {
                    lyrics += rest[i];
                }
            }
            break;
        }
        case 'N': {
            LeadNote n;
            ValueReader r = valuesFrom(line, 2);
            r.readInt(n.start);
            r.readInt(n.length);
            r.readInt(n.note);
            r.readReal(n.cents);
            r.readReal(n.velocity);
            r.readReal(n.vibratoRate);
            r.readReal(n.vibratoDepth);
            n.start = boundedPosition(n.start);
            n.note = std::clamp(n.note, PhonemeTimeline::kLowestNote, PhonemeTimeline::kHighestNote);
            notes.push_back(n);
            break;
        }
        default:
            break;
        }
    }

    if (!headerSeen || refused)
        return false;
    sampleRate = rate;
    hop = hopSamples;
    totalSamples = total;
    rebuildStructure();
    return true;
}

std::string PhonemeTimeline::describe() const {
    std::string out;
    std::int32_t previousPhrase = -1;
    for (const Syllable& s : syllables) {
        if (!out.empty())
            out += s.phrase == previousPhrase ? " | " : "  //  ";
        previousPhrase = s.phrase;
        for (const ConsonantSegment& c : s.onset) {
            out += phonemeInfo(c.phoneme).name;
            out += '-';
        }
        out += phonemeInfo(s.nucleus.phoneme).name;
        if (s.noteCount > 1) {
            out += '~';
            out += std::to_string(s.noteCount);
        }
        for (const ConsonantSegment& c : s.coda) {
            out += '-';
            out += phonemeInfo(c.phoneme).name;
        }
    }
    return out;
}

} // namespace quillmora
