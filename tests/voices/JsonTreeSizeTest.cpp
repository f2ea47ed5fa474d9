#include "voices/Json.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace quillmora {
namespace {

// The bytes the tree keeps on the heap, block by block: list heads and elements, text heads and bytes.
struct Footprint {
    std::size_t bytes = 0;
    bool exact = true; // every list holds exactly its elements
};

void measure(const JsonValue& v, Footprint& f) {
    constexpr std::size_t kListHead = 2 * sizeof(std::size_t);
    constexpr std::size_t kTextHead = sizeof(std::size_t);
    if (!v.text.empty())
        f.bytes += kTextHead + v.text.size();
    if (v.items.capacity() > 0)
        f.bytes += kListHead + v.items.capacity() * sizeof(JsonValue);
    if (v.members.capacity() > 0)
        f.bytes += kListHead + v.members.capacity() * sizeof(JsonMember);
    f.exact = f.exact && v.items.capacity() == v.items.size() && v.members.capacity() == v.members.size();
    for (const JsonValue& item : v.items)
        measure(item, f);
    for (const JsonMember& m : v.members) {
        if (!m.first.empty())
            f.bytes += kTextHead + m.first.size();
        measure(m.second, f);
    }
}

// A top-level array of `element` repeated to about `bytes` of text.
std::string arrayOf(const std::string& element, std::size_t bytes) {
    std::string text = "[";
    while (text.size() + element.size() + 2 < bytes)
        text += element + ",";
    return text + element + "]";
}

// Shapes that cost the most tree per byte of text: tiny values, tiny lists, tiny members and tiny strings.
TEST(JsonTreeSize, HostileShapesStayWithinTheirBound) {
    const char* const shapes[] = {"0", "[0]", "[]", "{}", "{\"\":0}", "\"\"", "\"a\"", "[\"a\"]", "{\"a\":[0]}"};
    const std::size_t textBytes = std::size_t{1} << 20;
    for (const char* shape : shapes) {
        const std::string text = arrayOf(shape, textBytes);
        JsonValue tree;
        std::string error;
        ASSERT_TRUE(JsonParser::parse(text, tree, error)) << shape << ": " << error;
        ASSERT_GT(tree.items.size(), textBytes / 12) << shape;
        Footprint f;
        measure(tree, f);
        EXPECT_TRUE(f.exact) << shape << ": lists are sized to their elements, not grown";
        EXPECT_LE(f.bytes, 24 * text.size()) << shape;
    }
}

TEST(JsonTreeSize, AValueIsSmall) {
    // Its size times the element count is what a long array costs; the payloads live behind single pointers.
    EXPECT_LE(sizeof(JsonValue), 40u);
    EXPECT_LE(sizeof(JsonMember), 48u);
}

TEST(JsonTreeSize, ALongArrayIsOneBlockOfItsSize) {
    // A megabyte of zeros: the elements take one allocation of their exact size, not a doubling series.
    const std::string text = arrayOf("0", std::size_t{1} << 20);
    JsonValue tree;
    std::string error;
    std::size_t allocations = 0;
    std::size_t largest = 0;
    {
        test::AllocationCounter counter;
        ASSERT_TRUE(JsonParser::parse(text, tree, error)) << error;
        allocations = counter.count();
        largest = counter.largest();
    }
    const std::size_t n = tree.items.size();
    ASSERT_EQ(n, (text.size() - 1) / 2);
    EXPECT_EQ(tree.items.capacity(), n);
    EXPECT_EQ(largest, 2 * sizeof(std::size_t) + n * sizeof(JsonValue));
    EXPECT_LT(allocations, 16u);
}

TEST(JsonTreeSize, AFailedParseBuildsNothing) {
    // The text is checked whole before any of the tree is made, so a long text broken at its end costs no tree.
    std::string broken = arrayOf("[0]", std::size_t{1} << 20);
    const std::size_t elements = (broken.size() - 1) / 4;
    broken.back() = ',';
    broken += "}";
    JsonValue tree;
    std::string error;
    std::size_t largest = 0;
    {
        test::AllocationCounter counter;
        EXPECT_FALSE(JsonParser::parse(broken, tree, error));
        largest = counter.largest();
    }
    EXPECT_EQ(error, "JSON error near offset " + std::to_string(broken.size() - 1) + ": bad value");
    EXPECT_EQ(tree.kind, JsonKind::Null);
    EXPECT_TRUE(tree.items.empty());
    EXPECT_LT(largest, elements * sizeof(JsonValue)) << "only the element counts, never the elements";
}

TEST(JsonTreeSize, HandBuiltListsGrowAndCopy) {
    JsonValue v;
    v.kind = JsonKind::Array;
    for (int i = 0; i < 1024; ++i) {
        JsonValue n;
        n.kind = JsonKind::Number;
        n.number = i;
        v.items.push_back(n);
    }
    ASSERT_EQ(v.items.capacity(), 1024u);
    v.items.push_back(v.items[3]); // an element of the list itself, as the list grows
    ASSERT_EQ(v.items.size(), 1025u);
    EXPECT_EQ(v.items.back().number, 3.0);
    JsonValue copy = v;
    EXPECT_EQ(copy.items.capacity(), copy.items.size()) << "a copy is sized exactly";
    EXPECT_EQ(copy.items[999].number, 999.0);

    JsonValue object;
    object.kind = JsonKind::Object;
    object.members.emplace_back(std::string("key"), copy);
    object.members.emplace_back("other", JsonValue{});
    EXPECT_EQ(object.members[0].first, "key");
    EXPECT_EQ(object.find("key")->items.size(), 1025u);
    EXPECT_EQ(object.itemsOf("other").size(), 0u);
    object = JsonValue{};
    EXPECT_TRUE(object.members.empty());
}

} // namespace
} // namespace quillmora
