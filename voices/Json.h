#pragma once

// A small read-only JSON reader for bank descriptions, unit manifests and weight-file headers. It is lenient
// (numbers are whatever strtod accepts, \u escapes become '?', text after the first value is ignored) and
// reports the first problem as "JSON error near offset <n>: <reason>".

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmora {

enum class JsonKind : std::int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

struct JsonValue {
    JsonKind kind = JsonKind::Null;
    double number = 0.0;
    bool boolean = false;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members; // in text order, duplicate keys kept

    // Member lookup: the first member whose key matches byte for byte decides; a later duplicate is never
    // consulted. Null when there is no such member.
    const JsonValue* find(std::string_view key) const noexcept;
    // As find, but null also when that first member's value is not of `kind`.
    const JsonValue* find(std::string_view key, JsonKind kind) const noexcept;

    // Typed reads by the lookup rule: the fallback when the member is absent or of another kind.
    std::string stringOr(std::string_view key, std::string_view fallback) const;
    double numberOr(std::string_view key, double fallback) const noexcept;
    bool boolOr(std::string_view key, bool fallback) const noexcept;
    // Truncated toward zero and clamped to the 32-bit range; a NaN gives the fallback.
    std::int32_t intOr(std::string_view key, std::int32_t fallback) const noexcept;
    // For rates, pitches and other quantities with a sane range: a non-finite number gives the fallback,
    // a finite one is clamped to lo..hi.
    double numberIn(std::string_view key, double fallback, double lo, double hi) const noexcept;
    // The items of the first member with that key; empty when it is absent or not an array.
    const std::vector<JsonValue>& itemsOf(std::string_view key) const noexcept;
};

// A double truncated toward zero into the 32-bit range (infinities clamp); NaN gives the fallback.
std::int32_t truncateToInt32(double v, std::int32_t fallback) noexcept;

class JsonParser {
public:
    // Arrays and objects nested deeper than this fail with "nesting too deep", so hostile input cannot
    // exhaust the stack.
    static constexpr int kMaxDepth = 256;

    // Parses the first JSON value of `text` into `out` (which should be a default value). On failure returns
    // false and replaces `error`; `out` then holds what was built so far. `error` is untouched on success.
    static bool parse(const std::string& text, JsonValue& out, std::string& error);

private:
    explicit JsonParser(const std::string& text) noexcept : text_(text) {}

    bool value(JsonValue& out);
    bool object(JsonValue& out);
    bool array(JsonValue& out);
    bool string(std::string& out);
    // After a member or element: a comma (more follows) or the closing bracket, else fails with message.
    bool separator(char close, const char* message, bool& more);

    void skipWhitespace() noexcept;
    bool atEnd() const noexcept { return pos_ >= text_.size(); }
    bool fail(const char* message);

    const std::string& text_;
    std::uint64_t pos_ = 0;
    std::string error_;
    int depth_ = 0;
};

} // namespace quillmora
