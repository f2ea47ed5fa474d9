/*
 * Reads JSON text into a tree of JsonValue and answers typed lookups on it. JsonParser::parse runs
 * the same recursive code twice: a counting parser checks the text and records list lengths, then
 * a fresh one builds the tree and reserves each list from those records. Both must open lists in
 * the same order, since the counts are matched by position alone. Both also need counts_ set
 * before value() is called, because object() and array() dereference it.
 */
#include "voices/Json.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#if defined(__APPLE__)
#include <xlocale.h>
#endif
#include <locale.h>

namespace quillmora {

namespace {

// strtod in the "C" locale, so the decimal point is '.' whatever the process locale says.
double strtodC(const char* begin, char** end) {
    // Created once on first use and kept for the life of the process, so later calls pay nothing
    // for it.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (cLocale == static_cast<locale_t>(0))
        return std::strtod(begin, end);
    return strtod_l(begin, end, cLocale);
}

// Lets itemsOf return a reference even when there is nothing to refer to; the list outlives any
// caller's use during normal running.
const JsonList<JsonValue>& noItems() noexcept {
    static const JsonList<JsonValue> empty;
    return empty;
}

} // namespace

std::ostream& operator<<(std::ostream& out, const JsonText& t) { return out << t.view(); }

std::int32_t truncateToInt32(double v, std::int32_t fallback) noexcept {
    // NaN must go first: it fails both range tests below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(v))
        return fallback;
    // Limits are tested before the cast because converting an out-of-range double is undefined.
    // 3e9 gives 2147483647, and -2.7 passes through to give -2.
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// The result points into this value's member list, so it holds only while that list is neither
// changed nor destroyed.
const JsonValue* JsonValue::find(std::string_view key) const noexcept {
    for (const auto& m : members)
        if (m.first == key)
            return &m.second;
    return nullptr;
}

const JsonValue* JsonValue::find(std::string_view key, JsonKind wanted) const noexcept {
    const JsonValue* v = find(key);
    return v != nullptr && v->kind == wanted ? v : nullptr;
}

std::string JsonValue::stringOr(std::string_view key, std::string_view fallback) const {
    const JsonValue* v = find(key, JsonKind::String);
    return std::string(v != nullptr ? v->text.view() : fallback);
}

double JsonValue::numberOr(std::string_view key, double fallback) const noexcept {
    const JsonValue* v = find(key, JsonKind::Number);
    return v != nullptr ? v->number : fallback;
}

bool JsonValue::boolOr(std::string_view key, bool fallback) const noexcept {
    const JsonValue* v = find(key, JsonKind::Bool);
    return v != nullptr ? v->boolean : fallback;
}

std::int32_t JsonValue::intOr(std::string_view key, std::int32_t fallback) const noexcept {
    const JsonValue* v = find(key, JsonKind::Number);
    return v != nullptr ? truncateToInt32(v->number, fallback) : fallback;
}

double JsonValue::numberIn(std::string_view key, double fallback, double lo, double hi) const noexcept {
    const JsonValue* v = find(key, JsonKind::Number);
    // strtod yields infinity for text such as 1e999, so a number that parsed can still be
    // non-finite here.
    if (v == nullptr || !std::isfinite(v->number))
        return fallback;
    return v->number < lo ? lo : (v->number > hi ? hi : v->number);
}

const JsonList<JsonValue>& JsonValue::itemsOf(std::string_view key) const noexcept {
    // No kind check is needed for parsed trees: the parser fills items only for arrays, so another
    // kind yields its own empty list.
    const JsonValue* v = find(key);
    return v != nullptr ? v->items : noItems();
}

bool JsonParser::parse(const std::string& text, JsonValue& out, std::string& error) {
    // List lengths in opening order: [[1,2],{"a":3}] records 2 for the outer array, 2 for the
    // inner one and 1 for the object.
    std::vector<std::size_t> counts;
    JsonParser check(text, true);
    check.counts_ = &counts;
    JsonValue ignored;
    check.skipWhitespace();
    if (!check.value(ignored)) {
        error = check.error_;
        return false;
    }
    JsonParser build(text, false);
    build.counts_ = &counts;
    build.skipWhitespace();
    JsonValue tree;
    if (!build.value(tree)) { // the same text passed the check; kept for safety
        error = build.error_;
        return false;
    }
    // The tree is built aside and moved in only now, which is what leaves out untouched on
    // failure.
    out = std::move(tree);
    return true;
}

std::size_t JsonParser::takeCount() noexcept {
    // Both passes read the same text the same way, so the counts line up; a list without one grows instead.
    return nextCount_ < counts_->size() ? (*counts_)[nextCount_++] : 0;
}

void JsonParser::skipWhitespace() noexcept {
    while (!atEnd()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return;
        ++pos_;
    }
}

// Returns false so that callers can report and leave in one statement. A second call would
// overwrite the first message, so callers stop at once.
bool JsonParser::fail(const char* message) {
    error_ = "JSON error near offset " + std::to_string(pos_) + ": " + message;
    return false;
}

bool JsonParser::value(JsonValue& out) {
    skipWhitespace();
    if (atEnd())
        return fail("unexpected end");
    const char c = text_[pos_];
    if (c == '"') {
        out.kind = JsonKind::String;
        return string(counting_ ? nullptr : &out.text);
    }
    if (c == '[' || c == '{') {
        // Checked before descending: with 256 lists already open, the next bracket fails. The
        // depth is restored below whether or not the list parsed.
        if (depth_ >= kMaxDepth)
            return fail("nesting too deep");
        ++depth_;
        const bool ok = c == '[' ? array(out) : object(out);
        --depth_;
        return ok;
    }
    const auto startsWith = [&](const char* word) {
        const std::size_t n = std::strlen(word);
        // Matches a prefix only. For "truex" the value is true and the x is left to the caller: a
        // list rejects it in separator(), the top level ignores it.
        return text_.size() - pos_ >= n && text_.compare(pos_, n, word) == 0;
    };
    if (startsWith("true") || startsWith("false")) {
        out.kind = JsonKind::Bool;
        out.boolean = c == 't';
        pos_ += out.boolean ? 4 : 5;
        return true;
    }
    if (startsWith("null")) {
        out.kind = JsonKind::Null;
        pos_ += 4;
        return true;
    }
    // The string's terminating NUL bounds strtod, so it never reads past the text.
    const char* begin = text_.c_str() + pos_;
    char* end = nullptr;
    const double v = strtodC(begin, &end);
    // No characters consumed means there was no number; this also catches stray punctuation, such
    // as the ] after a trailing comma in an array.
    if (end == begin)
        return fail("bad value");
    out.kind = JsonKind::Number;
    out.number = v;
    pos_ += static_cast<std::uint64_t>(end - begin);
    return true;
}

// Expects pos_ on the opening quote. A null out only checks and skips the string. Sharing scratch_
// works because reading a string never recurses.
bool JsonParser::string(JsonText* out) {
    ++pos_;
    scratch_.clear();
    while (true) {
        if (atEnd())
            return fail("unterminated string");
        const char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            if (out != nullptr)
                *out = scratch_;
            return true;
        }
        // A backslash as the very last byte is treated as an ordinary character, and the next
        // round then reports the unterminated string.
        if (c == '\\' && pos_ + 1 < text_.size()) {
            const char e = text_[pos_ + 1];
            // Any escape without a case below stands for its own character, which covers the
            // quote, the backslash and the slash.
            char got = e;
            switch (e) {
            case 'n': got = '\n'; break;
            case 'r': got = '\r'; break;
            case 't': got = '\t'; break;
            case 'u': got = '?'; break;
            default: break;
            }
            if (out != nullptr)
                scratch_.push_back(got);
            // The four bytes after \u are skipped unread; the end check above catches a cut-off escape.
            pos_ += e == 'u' ? 6 : 2;
            continue;
        }
        if (out != nullptr)
            scratch_.push_back(c);
        ++pos_;
    }
}

// Consumes the comma or bracket it finds, so the caller continues just behind it; more is set only
// on success.
bool JsonParser::separator(char close, const char* message, bool& more) {
    skipWhitespace();
    if (!atEnd() && (text_[pos_] == ',' || text_[pos_] == close)) {
        more = text_[pos_] == ',';
        ++pos_;
        return true;
    }
    return fail(message);
}

bool JsonParser::object(JsonValue& out) {
    out.kind = JsonKind::Object;
    ++pos_;
    skipWhitespace();
    // Empty objects return before touching counts_ in either pass, which keeps the positions
    // aligned.
    if (!atEnd() && text_[pos_] == '}') {
        ++pos_;
        return true;
    }
    // Counting: this object's slot is bumped per member. Building: its members are sized from that count.
    const std::size_t slot = counts_->size();
    if (counting_)
        counts_->push_back(0);
    else
        out.members.reserve(takeCount());
    JsonValue ignored;
    while (true) {
        skipWhitespace();
        if (atEnd() || text_[pos_] != '"')
            return fail("expected key");
        // The pointer stays valid while the value is parsed, because nested lists grow their own
        // storage and not this one.
        JsonMember* member = counting_ ? nullptr : &out.members.emplace_back();
        if (!string(member != nullptr ? &member->first : nullptr))
            return false;
        skipWhitespace();
        if (atEnd() || text_[pos_] != ':')
            return fail("expected :");
        ++pos_;
        if (counting_)
            ++(*counts_)[slot];
        bool more = false;
        // The short circuit keeps separator() from running after a failed value and replacing its
        // error message.
        if (!value(member != nullptr ? member->second : ignored) || !separator('}', "expected , or }", more))
            return false;
        if (!more)
            return true;
    }
}

bool JsonParser::array(JsonValue& out) {
    out.kind = JsonKind::Array;
    ++pos_;
    skipWhitespace();
    if (!atEnd() && text_[pos_] == ']') {
        ++pos_;
        return true;
    }
    const std::size_t slot = counts_->size();
    if (counting_)
        counts_->push_back(0);
    else
        out.items.reserve(takeCount());
    JsonValue ignored;
    while (true) {
        bool more = false;
        if (counting_)
            ++(*counts_)[slot];
        // An element is appended only when building; while counting, one throwaway value receives
        // each result in turn.
        if (!value(counting_ ? ignored : out.items.emplace_back()) || !separator(']', "expected , or ]", more))
            return false;
        if (!more)
            return true;
    }
}

} // namespace quillmora
