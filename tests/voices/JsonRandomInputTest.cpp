/*
 * Tests the JSON reader with generated input. In one direction a random value tree is written as
 * text with varied spacing, escapes and number formats, read back and compared. In the other,
 * random bytes and damaged documents are parsed, and any error must have a known wording and a
 * plausible offset. The helpers share one generator with a fixed seed, so adding or moving a
 * single draw changes the documents that follow it.
 */
#include "voices/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

namespace quillmora {
namespace {

using Rng = std::mt19937_64;

// Gives 0 to n - 1, so n must not be 0. A plain remainder is used because the standard
// distributions may give different sequences in different libraries.
std::size_t below(Rng& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }

std::string randomBytes(Rng& rng, std::size_t maxLen) {
    // Mostly characters that mean something to the reader, so that random text gets past the first
    // byte more often.
    static const char alphabet[] = "{}[]:,\"\\ntu0123456789.eE+-xafnlsr \t\r\n\x01\xC3\xA9";
    std::string s(below(rng, maxLen + 1), ' ');
    // One byte in four is arbitrary, NUL included. The - 1 leaves out the literal's terminator.
    for (char& c : s)
        c = below(rng, 4) == 0 ? static_cast<char>(rng()) : alphabet[below(rng, sizeof alphabet - 1)];
    return s;
}

JsonValue randomValue(Rng& rng, int depth) {
    JsonValue v;
    // Past depth 5 only the four scalar kinds can be picked, which ends the recursion at depth 6.
    const std::size_t pick = below(rng, depth > 5 ? 4 : 6);
    switch (pick) {
    case 0: break;
    case 1: v.kind = JsonKind::Bool; v.boolean = below(rng, 2) == 1; break;
    case 2:
        v.kind = JsonKind::Number;
        switch (below(rng, 4)) {
        case 0: v.number = static_cast<double>(static_cast<std::int32_t>(rng())); break;
        case 1: {
            // Raw bits reach NaN, subnormals and extreme exponents, which ordinary arithmetic
            // would rarely produce.
            const std::uint64_t bits = rng();
            std::memcpy(&v.number, &bits, sizeof bits);
            break;
        }
        case 2: v.number = below(rng, 2) ? HUGE_VAL : -HUGE_VAL; break;
        // An integer divided by a power of two is exact in binary: 3 with a shift of 2 gives 0.75.
        default: v.number = std::ldexp(static_cast<double>(rng() % 1000000), -static_cast<int>(below(rng, 40))); break;
        }
        break;
    case 3: {
        v.kind = JsonKind::String;
        v.text = randomBytes(rng, 12);
        break;
    }
    case 4: {
        v.kind = JsonKind::Array;
        for (std::size_t n = below(rng, 5); n > 0; --n)
            v.items.push_back(randomValue(rng, depth + 1));
        break;
    }
    default: {
        v.kind = JsonKind::Object;
        for (std::size_t n = below(rng, 5); n > 0; --n)
            v.members.emplace_back(randomBytes(rng, 6), randomValue(rng, depth + 1));
        break;
    }
    }
    return v;
}

void space(Rng& rng, std::string& out) {
    static const char ws[] = {' ', '\t', '\n', '\r'};
    // Two calls in three write nothing, and the rest write up to two characters.
    for (std::size_t n = below(rng, 3) == 0 ? below(rng, 3) : 0; n > 0; --n)
        out.push_back(ws[below(rng, 4)]);
}

// Only the quote and the backslash must be escaped. Other bytes may go out raw, control bytes and
// broken UTF-8 included, and the reader has to return them unchanged.
void writeString(Rng& rng, const std::string& s, std::string& out) {
    out.push_back('"');
    for (char c : s) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        else if (c == '\n' && below(rng, 2)) {
            out += "\\n";
            // Skips the push below, which would add the newline a second time.
            continue;
        } else if ((c == 'b' || c == '/') && below(rng, 2))
            out.push_back('\\'); // an escaped ordinary byte stands for itself
        out.push_back(c);
    }
    out.push_back('"');
}

void write(Rng& rng, const JsonValue& v, std::string& out) {
    space(rng, out);
    char buf[64];
    switch (v.kind) {
    case JsonKind::Null: out += "null"; break;
    case JsonKind::Bool: out += v.boolean ? "true" : "false"; break;
    case JsonKind::Number:
        // Both formats preserve a double exactly, since 17 significant digits are enough to
        // identify it. Infinity and NaN go out as words, so the reader must accept those as well
        // as standard numbers.
        std::snprintf(buf, sizeof buf, below(rng, 3) == 0 ? "%a" : "%.17g", v.number);
        out += buf;
        break;
    case JsonKind::String: writeString(rng, v.text, out); break;
    case JsonKind::Array:
        out.push_back('[');
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (i > 0)
                out.push_back(',');
            write(rng, v.items[i], out);
            space(rng, out);
        }
        space(rng, out);
        out.push_back(']');
        break;
    case JsonKind::Object:
        out.push_back('{');
        for (std::size_t i = 0; i < v.members.size(); ++i) {
            if (i > 0)
                out.push_back(',');
            // A key needs its own leading space because writeString adds none, whereas write does
            // for a value.
            space(rng, out);
            writeString(rng, v.members[i].first, out);
            space(rng, out);
            out.push_back(':');
            write(rng, v.members[i].second, out);
            space(rng, out);
        }
        space(rng, out);
        out.push_back('}');
        break;
    }
}

bool same(const JsonValue& a, const JsonValue& b) {
    // Fields that do not belong to the kind are compared too, so a value left over in one of them
    // counts as a difference.
    if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text || a.items.size() != b.items.size() ||
        a.members.size() != b.members.size())
        return false;
    // NaN is unequal to itself, so two NaNs are matched explicitly, whatever their sign or
    // payload.
    if (!(a.number == b.number || (std::isnan(a.number) && std::isnan(b.number))))
        return false;
    for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same(a.items[i], b.items[i]))
            return false;
    // Members are compared by position. Random keys can repeat within an object, so the reader
    // must keep duplicates, in order.
    for (std::size_t i = 0; i < a.members.size(); ++i)
        if (a.members[i].first != b.members[i].first || !same(a.members[i].second, b.members[i].second))
            return false;
    return true;
}

// Every failure must be one of the reader's own messages at an offset near the text.
void expectWellFormedError(const std::string& text, const std::string& error) {
    static const char* const reasons[] = {"unexpected end", "bad value",   "unterminated string", "expected key",
                                          "expected :",     "expected , or }", "expected , or ]", "nesting too deep"};
    const std::string prefix = "JSON error near offset ";
    // Must stop here on a mismatch, as std::stoull throws when no digits follow.
    ASSERT_EQ(error.compare(0, prefix.size(), prefix), 0) << error;
    std::size_t used = 0;
    const unsigned long long offset = std::stoull(error.substr(prefix.size()), &used);
    // A \u escape cut off at the end may carry the position up to four bytes past it.
    EXPECT_LE(offset, text.size() + 4) << error;
    // For "JSON error near offset 12: bad value", `used` is 2 and the rest is ": bad value". It
    // must match a reason in full, with nothing after it.
    const std::string rest = error.substr(prefix.size() + used);
    bool known = false;
    for (const char* r : reasons)
        known = known || rest == std::string(": ") + r;
    EXPECT_TRUE(known) << error;
}

TEST(JsonRandomInput, GeneratedDocumentsReadBackExactly) {
    Rng rng(20240611);
    for (int i = 0; i < 4000; ++i) {
        const JsonValue original = randomValue(rng, 0);
        std::string text;
        write(rng, original, text);
        JsonValue back;
        std::string error;
        ASSERT_TRUE(JsonParser::parse(text, back, error)) << text << "\n" << error;
        ASSERT_TRUE(same(original, back)) << text;
    }
}

TEST(JsonRandomInput, RandomAndMutatedDocumentsFailCleanly) {
    Rng rng(77);
    std::size_t failures = 0;
    for (int i = 0; i < 30000; ++i) {
        std::string text;
        if (i % 3 == 0) {
            text = randomBytes(rng, 64);
        } else {
            write(rng, randomValue(rng, 0), text);
            // Makes one to three changes. The loop ends early once the text is empty, because
            // there is no position left to draw.
            for (std::size_t m = 1 + below(rng, 3); m > 0 && !text.empty(); --m) {
                const std::size_t at = below(rng, text.size());
                switch (below(rng, 4)) {
                case 0: text[at] = static_cast<char>(rng()); break;
                // The erase count may run past the end; std::string cuts it short.
                case 1: text.erase(at, 1 + below(rng, 4)); break;
                case 2: text.insert(at, randomBytes(rng, 4)); break;
                default: text.resize(at); break;
                }
            }
        }
        // Parsing twice into fresh values shows up any state carried over between calls.
        JsonValue a, b;
        std::string errA, errB;
        const bool okA = JsonParser::parse(text, a, errA);
        const bool okB = JsonParser::parse(text, b, errB);
        ASSERT_EQ(okA, okB);
        if (okA) {
            EXPECT_TRUE(same(a, b));
        } else {
            EXPECT_EQ(errA, errB);
            expectWellFormedError(text, errA);
            ++failures;
        }
    }
    // Makes sure the error checks were exercised: more than a sixth of the 30000 documents must be
    // rejected.
    EXPECT_GT(failures, 5000u);
}

TEST(JsonRandomInput, DeepAndLongInputsStayBounded) {
    Rng rng(5);
    for (int i = 0; i < 200; ++i) {
        std::string text;
        const std::size_t depth = 100 + below(rng, 2000);
        // Opens 100 to 2099 levels and closes none. The object form has an empty key, so the next
        // opening becomes its value.
        for (std::size_t d = 0; d < depth; ++d)
            text += below(rng, 2) ? "[" : "{\"\":";
        text += randomBytes(rng, 8);
        JsonValue v;
        std::string error;
        // Running out of text and nesting too deeply are both accepted reasons. The reader has to
        // return instead of exhausting the stack.
        if (!JsonParser::parse(text, v, error))
            expectWellFormedError(text, error);
    }
}

} // namespace
} // namespace quillmora
