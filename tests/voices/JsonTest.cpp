/*
 * Pins down which texts JsonParser accepts, the exact error it gives for the others, and how the
 * resulting JsonValue tree is read back. The tests go through one helper that returns the success
 * flag, the tree and the error string together. Failures are compared as whole messages, so a
 * changed wording or a shifted scan position breaks a test. The later tests turn to the tree
 * itself: typed lookups with fallbacks, limits on converted numbers, and copies that share nothing
 * with their source.
 */
#include "voices/Json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

namespace quillmora {
namespace {

struct Parsed {
    bool ok;
    JsonValue value;
    std::string error;
};

Parsed parse(const std::string& text) {
    // The error starts as a marker text, so a test can tell an error string the parser left alone
    // from one it cleared or rewrote.
    Parsed p{false, {}, "untouched"};
    p.ok = JsonParser::parse(text, p.value, p.error);
    return p;
}

TEST(Json, FailuresReportTheirOffsetAndReason) {
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"", "JSON error near offset 0: unexpected end"},
        {" \t\r\n ", "JSON error near offset 5: unexpected end"},
        {"[", "JSON error near offset 1: unexpected end"},
        {"{\"a\":", "JSON error near offset 5: unexpected end"},
        {"[1,]", "JSON error near offset 3: bad value"},
        {".", "JSON error near offset 0: bad value"},
        {"nul", "JSON error near offset 0: bad value"},
        {"[1, @]", "JSON error near offset 4: bad value"},
        {"\"abc", "JSON error near offset 4: unterminated string"},
        {"\"abc\\", "JSON error near offset 5: unterminated string"},
        {"{\"ke", "JSON error near offset 4: unterminated string"},
        {"\"ab\\u12", "JSON error near offset 9: unterminated string"},
        {"\"\\u", "JSON error near offset 7: unterminated string"},
        {"\"\\uZZ\"", "JSON error near offset 7: unterminated string"}, // \u skips the closing quote unchecked
        {"{\"a\":1,}", "JSON error near offset 7: expected key"},
        {"{", "JSON error near offset 1: expected key"},
        {"{a:1}", "JSON error near offset 1: expected key"},
        {"{\"a\" 1}", "JSON error near offset 5: expected :"},
        {"{\"a\"", "JSON error near offset 4: expected :"},
        {"{\"a\":1 \"b\":2}", "JSON error near offset 7: expected , or }"},
        {"{\"a\":1", "JSON error near offset 6: expected , or }"},
        {"[1 2]", "JSON error near offset 3: expected , or ]"},
        {"[1", "JSON error near offset 2: expected , or ]"},
        {"[truex]", "JSON error near offset 5: expected , or ]"},
        {"{\"a\":[1,{\"b\":}]}", "JSON error near offset 13: bad value"},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.text);
        EXPECT_FALSE(p.ok) << c.text;
        EXPECT_EQ(p.error, c.error) << c.text;
    }
}

TEST(Json, SuccessLeavesTheErrorTextAlone) {
    const Parsed p = parse(" {\"a\": [1, true, null, \"x\"]} ");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.error, "untouched");
}

// Duplicate keys are all kept in text order, so the object has three members, two of them named
// "b". Fields belonging to other kinds keep their defaults.
TEST(Json, BuildsTheTreeInTextOrderWithOnlyTheKindsFieldSet) {
    const Parsed p = parse("{\"b\": [1.5, \"s\", false, null, {}, []], \"a\": true, \"b\": 2}");
    ASSERT_TRUE(p.ok);
    const JsonValue& v = p.value;
    EXPECT_EQ(v.kind, JsonKind::Object);
    ASSERT_EQ(v.members.size(), 3u);
    EXPECT_EQ(v.members[0].first, "b");
    EXPECT_EQ(v.members[1].first, "a");
    EXPECT_EQ(v.members[2].first, "b");
    EXPECT_EQ(v.number, 0.0);
    EXPECT_TRUE(v.items.empty());

    const JsonValue& arr = v.members[0].second;
    EXPECT_EQ(arr.kind, JsonKind::Array);
    ASSERT_EQ(arr.items.size(), 6u);
    EXPECT_EQ(arr.items[0].kind, JsonKind::Number);
    EXPECT_EQ(arr.items[0].number, 1.5);
    EXPECT_EQ(arr.items[1].kind, JsonKind::String);
    EXPECT_EQ(arr.items[1].text, "s");
    EXPECT_EQ(arr.items[1].number, 0.0);
    EXPECT_EQ(arr.items[2].kind, JsonKind::Bool);
    EXPECT_FALSE(arr.items[2].boolean);
    EXPECT_EQ(arr.items[3].kind, JsonKind::Null);
    EXPECT_EQ(arr.items[4].kind, JsonKind::Object);
    EXPECT_TRUE(arr.items[4].members.empty());
    EXPECT_EQ(arr.items[5].kind, JsonKind::Array);
    EXPECT_TRUE(arr.items[5].items.empty());
    EXPECT_TRUE(arr.members.empty());
}

TEST(Json, Leniencies) {
    {
        // Parsing stops after the first complete value, and what follows it is ignored.
        const Parsed p = parse("{} and then some words");
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.value.kind, JsonKind::Object);
    }
    {
        // The literal is matched without looking at the next character. At top level the x is
        // ignored as trailing text, whereas "[truex]" fails above because an array needs a comma
        // or bracket there.
        const Parsed p = parse("truex");
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.value.kind, JsonKind::Bool);
        EXPECT_TRUE(p.value.boolean);
    }
    struct Text {
        const char* json;
        std::string expected;
    };
    const Text texts[] = {
        {"\"\\u0041\"", "?"},
        {"\"x\\by\"", "xby"},
        {"\"\\q\"", "q"},
        {"\"\\f\\\"\\\\\\/\"", "f\"\\/"},
        {"\"a\\nb\\rc\\td\"", "a\nb\rc\td"},
        {"\"\xC3\xA9\x01\t\"", "\xC3\xA9\x01\t"},
    };
    for (const Text& t : texts) {
        const Parsed p = parse(t.json);
        ASSERT_TRUE(p.ok) << t.json;
        EXPECT_EQ(p.value.kind, JsonKind::String);
        EXPECT_EQ(p.value.text, t.expected) << t.json;
    }
}

TEST(Json, NumbersAreWhateverStrtodAccepts) {
    struct Num {
        const char* json;
        double expected;
    };
    // Hex works with a binary exponent too: 0x1p-2 is 1 times 2 to the power -2, or 0.25. Overflow
    // such as 1e400 gives infinity and still counts as a successful parse.
    const Num nums[] = {{"-0.5e3", -500.0}, {"+7", 7.0}, {"0x10", 16.0}, {"007", 7.0},   {"1e400", HUGE_VAL},
                        {"inf", HUGE_VAL},  {"-Infinity", -HUGE_VAL},   {"0x1p-2", 0.25}, {"3.", 3.0}};
    for (const Num& n : nums) {
        const Parsed p = parse(n.json);
        ASSERT_TRUE(p.ok) << n.json;
        EXPECT_EQ(p.value.kind, JsonKind::Number) << n.json;
        EXPECT_EQ(p.value.number, n.expected) << n.json;
    }
    // NaN compares unequal to itself, so these cases can't go in the table above and need isnan.
    const Parsed nan = parse("[NaN, nan]");
    ASSERT_TRUE(nan.ok);
    EXPECT_TRUE(std::isnan(nan.value.items[0].number));
    EXPECT_TRUE(std::isnan(nan.value.items[1].number));
}

TEST(Json, DecimalPointIsADotInAnyLocale) {
    // A locale with a decimal comma must not change how numbers read; skipped where none is installed.
    const char* const candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
    // Copied into a string because a later setlocale call may overwrite the buffer it returned.
    const std::string old = std::setlocale(LC_NUMERIC, nullptr);
    const char* used = nullptr;
    for (const char* c : candidates)
        if (std::setlocale(LC_NUMERIC, c) != nullptr) {
            used = c;
            break;
        }
    // Under a decimal comma, a locale-bound read would stop 2.5 at the dot or take "1,5" as one
    // number. Read correctly, the list has three elements: 2.5, 1 and 5.
    const Parsed p = parse("[2.5, 1,5]");
    // Restored before the skip and the assertions, since these can leave the test early and the
    // locale is shared by the whole process.
    std::setlocale(LC_NUMERIC, old.c_str());
    if (used == nullptr)
        GTEST_SKIP() << "no decimal-comma locale installed";
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.value.items.size(), 3u);
    EXPECT_EQ(p.value.items[0].number, 2.5);
    EXPECT_EQ(p.value.items[1].number, 1.0);
}

TEST(Json, NestingIsBoundedWithAnOrdinaryError) {
    const int deepest = JsonParser::kMaxDepth;
    const std::string ok = std::string(deepest, '[') + std::string(deepest, ']');
    EXPECT_TRUE(parse(ok).ok);

    // The brackets sit at offsets 0 to deepest, so the first one over the limit is at offset
    // deepest, which the message must name.
    const std::string tooDeep = std::string(deepest + 1, '[') + std::string(deepest + 1, ']');
    EXPECT_EQ(parse(tooDeep).error, "JSON error near offset " + std::to_string(deepest) + ": nesting too deep");

    // Far beyond the bound, mixed objects and arrays: an error, not a stack overflow.
    std::string hostile;
    // Nothing is closed here, so the depth check has to fire before the parser reaches the end of
    // the text, or the error would be a different one.
    for (int i = 0; i < 200000; ++i)
        hostile += i % 2 ? "[" : "{\"k\":";
    const Parsed p = parse(hostile);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.error.find(": nesting too deep"), std::string::npos);

    // Depth is counted along one path, not over the document: many shallow siblings are fine.
    std::string wide = "[";
    // This opens 10001 arrays, but never more than three at once.
    for (int i = 0; i < 5000; ++i)
        wide += "[[]],";
    // The closing 0 is needed because a comma directly before the bracket is an error.
    wide += "0]";
    EXPECT_TRUE(parse(wide).ok);
}

TEST(Json, LookupTakesTheFirstMemberAndItsKind) {
    const Parsed p = parse(R"({"k": 1, "k": 2, "s": "text", "n": "7", "b": true, "list": [1, 2], "notList": 3,
                              "big": 1e20, "neg": -2.9, "nan": nan, "inf": -inf, "rate": 1e9})");
    ASSERT_TRUE(p.ok);
    const JsonValue& v = p.value;
    EXPECT_EQ(v.numberOr("k", 0), 1.0);
    EXPECT_EQ(v.intOr("k", 0), 1);
    EXPECT_EQ(v.stringOr("s", "d"), "text");
    EXPECT_EQ(v.stringOr("k", "d"), "d") << "wrong kind counts as absent";
    EXPECT_EQ(v.numberOr("n", 5.0), 5.0) << "a number written as text is not a number";
    EXPECT_EQ(v.stringOr("missing", "d"), "d");
    EXPECT_TRUE(v.boolOr("b", false));
    // The number 1 is not converted to true; a wrong kind gives the fallback.
    EXPECT_FALSE(v.boolOr("k", false));
    EXPECT_EQ(v.itemsOf("list").size(), 2u);
    EXPECT_TRUE(v.itemsOf("notList").empty());
    EXPECT_TRUE(v.itemsOf("missing").empty());
    EXPECT_EQ(v.find("s", JsonKind::Number), nullptr);
    ASSERT_NE(v.find("s"), nullptr);

    EXPECT_EQ(v.intOr("neg", 0), -2) << "truncated toward zero";
    // Values beyond the int32 range saturate, infinities included, while NaN has no nearest
    // integer and gives the fallback.
    EXPECT_EQ(v.intOr("big", 0), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(v.intOr("inf", 0), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(v.intOr("nan", 42), 42);
    // The arguments after the key are fallback, lower limit and upper limit. A finite 1e9 is
    // clamped to 384000, but -inf yields the fallback of 48000 and not the lower limit, unlike
    // intOr, which saturates it.
    EXPECT_EQ(v.numberIn("rate", 48000.0, 1000.0, 384000.0), 384000.0);
    EXPECT_EQ(v.numberIn("nan", 48000.0, 1000.0, 384000.0), 48000.0);
    EXPECT_EQ(v.numberIn("inf", 48000.0, 1000.0, 384000.0), 48000.0);
    EXPECT_EQ(v.numberIn("neg", 0.0, 0.0, 10.0), 0.0);
}

TEST(Json, ValuesCopyDeeply) {
    Parsed p = parse(R"({"a": {"b": [1, {"c": "d"}]}})");
    ASSERT_TRUE(p.ok);
    JsonValue copy = p.value;
    // Changes the innermost string of the source after copying; a copy that shared any level of
    // the tree would show "changed" too.
    p.value.members[0].second.members[0].second.items[1].members[0].second.text = "changed";
    EXPECT_EQ(copy.find("a")->find("b")->items[1].stringOr("c", ""), "d");
}

} // namespace
} // namespace quillmora
