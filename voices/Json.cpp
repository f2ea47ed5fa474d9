#include "voices/Json.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#if defined(__APPLE__)
#include <xlocale.h>
#endif
#include <locale.h>

namespace quillmora {

namespace {

// strtod in the "C" locale, so the decimal point is '.' whatever the process locale says.
double strtodC(const char* begin, char** end) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (cLocale == static_cast<locale_t>(0))
        return std::strtod(begin, end);
    return strtod_l(begin, end, cLocale);
}

const std::vector<JsonValue>& noItems() noexcept {
    static const std::vector<JsonValue> empty;
    return empty;
}

} // namespace

std::int32_t truncateToInt32(double v, std::int32_t fallback) noexcept {
    if (std::isnan(v))
        return fallback;
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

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
    return v != nullptr ? v->text : std::string(fallback);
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
    if (v == nullptr || !std::isfinite(v->number))
        return fallback;
    return v->number < lo ? lo : (v->number > hi ? hi : v->number);
}

const std::vector<JsonValue>& JsonValue::itemsOf(std::string_view key) const noexcept {
    const JsonValue* v = find(key);
    return v != nullptr ? v->items : noItems();
}

bool JsonParser::parse(const std::string& text, JsonValue& out, std::string& error) {
    JsonParser p(text);
    p.skipWhitespace();
    if (p.value(out))
        return true;
    error = p.error_;
    return false;
}

void JsonParser::skipWhitespace() noexcept {
    while (!atEnd()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return;
        ++pos_;
    }
}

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
        return string(out.text);
    }
    if (c == '[' || c == '{') {
        if (depth_ >= kMaxDepth)
            return fail("nesting too deep");
        ++depth_;
        const bool ok = c == '[' ? array(out) : object(out);
        --depth_;
        return ok;
    }
    const auto startsWith = [&](const char* word) {
        const std::size_t n = std::strlen(word);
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
    if (end == begin)
        return fail("bad value");
    out.kind = JsonKind::Number;
    out.number = v;
    pos_ += static_cast<std::uint64_t>(end - begin);
    return true;
}

bool JsonParser::string(std::string& out) {
    ++pos_;
    out.clear();
    while (true) {
        if (atEnd())
            return fail("unterminated string");
        const char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c == '\\' && pos_ + 1 < text_.size()) {
            const char e = text_[pos_ + 1];
            switch (e) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': out.push_back('?'); break;
            default: out.push_back(e); break;
            }
            // The four bytes after \u are skipped unread; the end check above catches a cut-off escape.
            pos_ += e == 'u' ? 6 : 2;
            continue;
        }
        out.push_back(c);
        ++pos_;
    }
}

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
    if (!atEnd() && text_[pos_] == '}') {
        ++pos_;
        return true;
    }
    while (true) {
        skipWhitespace();
        if (atEnd() || text_[pos_] != '"')
            return fail("expected key");
        std::string key;
        if (!string(key))
            return false;
        skipWhitespace();
        if (atEnd() || text_[pos_] != ':')
            return fail("expected :");
        ++pos_;
        out.members.emplace_back(std::move(key), JsonValue{});
        bool more = false;
        if (!value(out.members.back().second) || !separator('}', "expected , or }", more))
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
    while (true) {
        out.items.emplace_back();
        bool more = false;
        if (!value(out.items.back()) || !separator(']', "expected , or ]", more))
            return false;
        if (!more)
            return true;
    }
}

} // namespace quillmora
