#include "studio/WeightFile.h"

#include "tests/support/QvwWriter.h"
#include "tests/support/WavTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>

namespace quillmora::studio {
namespace {

using test::QvwWriter;
using Bytes = QvwWriter::Bytes;

Bytes floatBytes(const std::vector<float>& v) {
    Bytes b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

class WeightFileTest : public ::testing::Test {
protected:
    // Writes the bytes and loads them into a fresh file object; `err` starts with a marker so the tests can
    // tell a message from an untouched text.
    bool load(const Bytes& bytes) {
        QvwWriter::writeFile(path, bytes);
        file = WeightFile{};
        err = "untouched";
        return file.load(path, err);
    }
    bool loadHeader(const std::string& header, const Bytes& data = {}) {
        return load(QvwWriter::image(header, data));
    }

    test::ScratchDir dir;
    std::string path = dir.file("w.qvw");
    WeightFile file;
    std::string err;
};

TEST_F(WeightFileTest, UnopenableFileIsNamed) {
    const std::string missing = dir.file("absent.qvw");
    EXPECT_FALSE(file.load(missing, err));
    EXPECT_EQ(err, "cannot open " + missing);
}

TEST_F(WeightFileTest, FilesThatAreNotVoiceFilesAreRefusedByTheirStart) {
    const std::vector<Bytes> cases = {
        {},
        {'Q', 'L', 'M', 'R', 'Q', 'V', 'W'},
        {'Q', 'L', 'M', 'R', 'Q', 'V', 'W', '2', 0, 0, 0, 0},
        {'q', 'l', 'm', 'r', 'q', 'v', 'w', '1', 2, 0, 0, 0, '{', '}'},
    };
    for (const Bytes& b : cases) {
        EXPECT_FALSE(load(b));
        EXPECT_EQ(err, path + " is not a QUILLMORA voice file") << b.size() << " bytes";
    }
}

TEST_F(WeightFileTest, HeadersShorterThanTheirLengthAreTruncated) {
    const Bytes magic = {'Q', 'L', 'M', 'R', 'Q', 'V', 'W', '1'};
    Bytes partialLength = magic;
    partialLength.insert(partialLength.end(), {5, 0});
    Bytes shortHeader = magic;
    shortHeader.insert(shortHeader.end(), {100, 0, 0, 0, '{', '}'});
    // A length of 4 GiB in a tiny file must be refused before any buffer of that size is made.
    Bytes hugeLength = magic;
    hugeLength.insert(hugeLength.end(), {0xFF, 0xFF, 0xFF, 0xFF, '{', '}'});
    for (const Bytes& b : {magic, partialLength, shortHeader, hugeLength}) {
        EXPECT_FALSE(load(b));
        EXPECT_EQ(err, path + ": truncated header") << b.size() << " bytes";
    }
}

TEST_F(WeightFileTest, HeaderJsonErrorsAreTheParsersOwn) {
    EXPECT_FALSE(loadHeader(""));
    EXPECT_EQ(err.rfind("JSON error near offset 0: ", 0), 0u) << err;
    EXPECT_FALSE(loadHeader("{\"tensors\": [}"));
    EXPECT_EQ(err.rfind("JSON error near offset ", 0), 0u) << err;
    EXPECT_EQ(err.find(path), std::string::npos);
}

TEST_F(WeightFileTest, HeadersWithoutATensorListAreRefusedAfterMetaIsKept) {
    for (const char* header : {"{\"meta\": {\"rate\": 16000}}", "{\"meta\": {\"rate\": 16000}, \"tensors\": {}}",
                               "{\"meta\": {\"rate\": 16000}, \"tensors\": 3}"}) {
        EXPECT_FALSE(loadHeader(header));
        EXPECT_EQ(err, path + ": no tensor list") << header;
        EXPECT_EQ(file.meta.numberOr("rate", 0), 16000) << header;
    }
    EXPECT_FALSE(loadHeader("[{\"tensors\": []}]")); // a root that is not an object has no members
    EXPECT_EQ(err, path + ": no tensor list");
    EXPECT_EQ(file.meta.kind, JsonKind::Null);
}

TEST_F(WeightFileTest, EmptyTensorListLoadsWithMetaAndLeavesErrAlone) {
    ASSERT_TRUE(loadHeader("{\"meta\": {\"voices\": [\"a\", \"b\"]}, \"tensors\": []}"));
    EXPECT_EQ(err, "untouched");
    EXPECT_TRUE(file.tensors.empty());
    EXPECT_EQ(file.meta.itemsOf("voices").size(), 2u);
}

TEST_F(WeightFileTest, TensorsReadInTheirShapesAndOrder) {
    QvwWriter w;
    w.meta("{\"kind\": \"test\"}");
    w.add("b.weight", {2, 3}, {1, 2, 3, 4, 5, 6});
    w.add("a.bias", {3}, {-1.5f, 0.25f, 1e30f});
    ASSERT_TRUE(load(w.bytes())) << err;
    EXPECT_EQ(err, "untouched");
    ASSERT_EQ(file.tensors.size(), 2u);
    EXPECT_EQ(file.tensors.begin()->first, "a.bias"); // ordered bytewise by name
    const Tensor& t = file.get("b.weight");
    EXPECT_EQ(t.shape, (std::vector<std::int32_t>{2, 3}));
    EXPECT_EQ(t.data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(file.get("a.bias").data, (std::vector<float>{-1.5f, 0.25f, 1e30f}));
    EXPECT_EQ(file.meta.stringOr("kind", ""), "test");
}

TEST_F(WeightFileTest, OnlyExactlyF16IsHalfPrecision) {
    // Four bytes hold either two halves (1.0, 2.0) or one float.
    const Bytes data = {0x00, 0x3C, 0x00, 0x40};
    float asFloat;
    std::memcpy(&asFloat, data.data(), 4);
    ASSERT_TRUE(loadHeader(R"({"tensors": [{"name": "h", "shape": [2], "dtype": "f16", "offset": 0}]})", data));
    EXPECT_EQ(file.get("h").data, (std::vector<float>{1.0f, 2.0f}));
    for (const char* dtype : {"\"F16\"", "\"f16 \"", "\"f166\"", "\"float16\"", "16", "null", "[\"f16\"]"}) {
        const std::string header = std::string(R"({"tensors": [{"name": "h", "shape": [1], "dtype": )") + dtype +
                                   R"(, "offset": 0}]})";
        ASSERT_TRUE(loadHeader(header, data)) << dtype << ": " << err;
        ASSERT_EQ(file.get("h").data.size(), 1u) << dtype;
        EXPECT_EQ(std::memcmp(&file.get("h").data[0], &asFloat, 4), 0) << dtype;
    }
}

TEST_F(WeightFileTest, EntriesReadByTheHeaderRules) {
    const Bytes data = floatBytes({10, 11, 12, 13, 14, 15, 16, 17});
    struct Case {
        const char* entry;
        std::vector<std::int32_t> shape;
        std::vector<float> values;
    };
    const Case cases[] = {
        {R"({"name": "t"})", {}, {10}},                                        // no shape: one element
        {R"({"name": "t", "shape": []})", {}, {10}},
        {R"({"name": "t", "shape": [2], "offset": 8})", {2}, {12, 13}},
        {R"({"name": "t", "shape": [2.9], "offset": 8.7})", {2}, {12, 13}},  // truncated toward zero
        {R"({"name": "t", "shape": [2], "offset": "8"})", {2}, {10, 11}},    // not a number: offset 0
        {R"({"name": "t", "shape": [0]})", {0}, {}},
        {R"({"name": "t", "shape": [3, 0], "offset": 1e300})", {3, 0}, {}},  // no elements: nothing read
        {R"({"name": "t", "shape": [-4, 0]})", {-4, 0}, {}},                 // stored unchanged
        {R"({"name": "t", "shape": ["3"]})", {0}, {}},                        // a string counts as 0
        {R"({"name": "t", "shape": [0.5, 3]})", {0, 3}, {}},
        {R"({"name": "t", "shape": [2, 2], "offset": 16})", {2, 2}, {14, 15, 16, 17}}, // to the very end
    };
    for (const Case& c : cases) {
        const std::string header = std::string(R"({"tensors": [)") + c.entry + "]}";
        ASSERT_TRUE(loadHeader(header, data)) << c.entry << ": " << err;
        const Tensor& t = file.get("t");
        EXPECT_EQ(t.shape, c.shape) << c.entry;
        EXPECT_EQ(t.data, c.values) << c.entry;
    }
    ASSERT_TRUE(loadHeader(R"({"tensors": [{"shape": [1]}, {"name": 5, "shape": [1], "offset": 4}]})", data));
    EXPECT_EQ(file.tensors.size(), 1u); // both are the empty name; the later one wins
    EXPECT_EQ(file.get("").data, (std::vector<float>{11}));
}

TEST_F(WeightFileTest, LaterEntryOfTheSameNameWins) {
    QvwWriter w;
    w.add("w", {2}, {1, 2});
    w.add("w", {1, 3}, {7, 8, 9});
    ASSERT_TRUE(load(w.bytes()));
    EXPECT_EQ(file.get("w").shape, (std::vector<std::int32_t>{1, 3}));
    EXPECT_EQ(file.get("w").data, (std::vector<float>{7, 8, 9}));
}

TEST_F(WeightFileTest, LoadingAgainAddsToTheMap) {
    QvwWriter a, b;
    a.add("first", {1}, {1});
    b.add("second", {1}, {2});
    QvwWriter::writeFile(dir.file("a.qvw"), a.bytes());
    QvwWriter::writeFile(dir.file("b.qvw"), b.bytes());
    ASSERT_TRUE(file.load(dir.file("a.qvw"), err));
    ASSERT_TRUE(file.load(dir.file("b.qvw"), err));
    EXPECT_EQ(file.tensors.size(), 2u);
}

TEST_F(WeightFileTest, DataPastTheEndIsATruncatedTensorAndEarlierOnesStay) {
    QvwWriter w;
    w.add("ok", {2}, {1, 2});
    w.addAt("long", {3}, 4); // 12 bytes from offset 4 of an 8-byte data area
    w.add("after", {1}, {3});
    ASSERT_FALSE(load(w.bytes()));
    EXPECT_EQ(err, path + ": truncated tensor long");
    EXPECT_EQ(file.get("ok").data, (std::vector<float>{1, 2}));
    EXPECT_EQ(file.tensors.count("after"), 0u);
}

// Sizes and offsets that no file can back are refused before the element buffer is made, whatever
// arithmetic they would take to reach (overflowing products, negative or non-finite numbers).
TEST_F(WeightFileTest, ImpossibleSizesAndOffsetsAreTruncatedTensorsWithoutAllocation) {
    const Bytes data = floatBytes({1, 2, 3, 4});
    const char* entries[] = {
        R"({"name": "x", "shape": [5]})",
        R"({"name": "x", "shape": [1], "offset": 16})",
        R"({"name": "x", "shape": [1], "offset": 1e30})",
        R"({"name": "x", "shape": [1], "offset": -4})",
        R"({"name": "x", "shape": [1], "offset": -1e300})",
        R"({"name": "x", "shape": [1], "offset": nan})",
        R"({"name": "x", "shape": [1], "offset": inf})",
        R"({"name": "x", "shape": [1000000000000, 1000000000000]})",
        R"({"name": "x", "shape": [4294967296, 4294967296, 16]})", // wraps to 0 in 64 bits
        R"({"name": "x", "shape": [2147483648, 2147483648, 4]})",
        R"({"name": "x", "shape": [1e300]})",
        R"({"name": "x", "shape": [inf]})",
        R"({"name": "x", "shape": [nan]})",
        R"({"name": "x", "shape": [-1]})",
        R"({"name": "x", "shape": [-1, -1]})", // would multiply to 1
        R"({"name": "x", "shape": [3], "dtype": "f16", "offset": 12})",
    };
    for (const char* e : entries) {
        EXPECT_FALSE(loadHeader(std::string(R"({"tensors": [)") + e + "]}", data)) << e;
        EXPECT_EQ(err, path + ": truncated tensor x") << e;
        EXPECT_TRUE(file.tensors.empty()) << e;
    }
}

TEST_F(WeightFileTest, MissingWeightRaisesWithItsName) {
    QvwWriter w;
    w.add("present", {1}, {1});
    ASSERT_TRUE(load(w.bytes()));
    try {
        (void)file.get("encoder.layers.3.attention.q_proj.weight");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "missing weight encoder.layers.3.attention.q_proj.weight");
    }
    EXPECT_EQ(file.tensors.count("absent"), 0u); // looking in the map never raises
}

// The IEEE 754 value of a binary16 pattern, computed the long way.
double halfReference(std::uint16_t h) {
    const int sign = h >> 15;
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    double v;
    if (exponent == 0)
        v = std::ldexp(mantissa, -24);
    else if (exponent == 31)
        v = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    else
        v = std::ldexp(1024 + mantissa, exponent - 25);
    return sign ? -v : v;
}

TEST_F(WeightFileTest, HalfPrecisionWidensExactlyForEveryPattern) {
    for (std::uint32_t h = 0; h < 65536; ++h) {
        const float f = halfToFloat(static_cast<std::uint16_t>(h));
        const double want = halfReference(static_cast<std::uint16_t>(h));
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(f)) << std::hex << h;
            std::uint32_t bits;
            std::memcpy(&bits, &f, 4);
            EXPECT_EQ(bits, ((h & 0x8000u) << 16) | 0x7F800000u | ((h & 0x3FFu) << 13)) << std::hex << h;
        } else {
            ASSERT_EQ(static_cast<double>(f), want) << std::hex << h;
            ASSERT_EQ(std::signbit(f), (h & 0x8000u) != 0) << std::hex << h;
        }
    }
}

TEST_F(WeightFileTest, HalfPrecisionTensorsReadTheirPatterns) {
    QvwWriter w;
    w.addHalf("h", {2, 4}, {0x3C00, 0x0001, 0xFC00, 0x8000, 0x7C00, 0x03FF, 0x7BFF, 0x7E01});
    w.add("f", {1}, {5.0f}); // a binary32 tensor after a binary16 one, at an odd place
    ASSERT_TRUE(load(w.bytes())) << err;
    const TensorData& d = file.get("h").data;
    ASSERT_EQ(d.size(), 8u);
    EXPECT_EQ(d[0], 1.0f);
    EXPECT_EQ(d[1], std::ldexp(1.0f, -24));
    EXPECT_EQ(d[2], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(d[3] == 0.0f && std::signbit(d[3]));
    EXPECT_EQ(d[4], std::numeric_limits<float>::infinity());
    EXPECT_EQ(d[5], std::ldexp(1023.0f, -24));
    EXPECT_EQ(d[6], 65504.0f);
    std::uint32_t bits;
    std::memcpy(&bits, &d[7], 4);
    EXPECT_EQ(bits, 0x7FC02000u); // the payload rides in the upper mantissa bits
    EXPECT_EQ(file.get("f").data, (std::vector<float>{5.0f}));
}

// Entries over overlapping bytes of one element type and alignment are one block in memory, so a file whose
// layers read a few seeded blocks takes what its blocks hold, not a copy per layer.
TEST_F(WeightFileTest, SharedBlockBacksSeveralTensors) {
    QvwWriter w;
    const std::vector<float> block = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::uint64_t at = w.block(block.data(), block.size() * 4);
    w.addAt("a", {2, 2}, at);
    w.addAt("b", {4}, at + 8);      // overlaps a
    w.addAt("c", {3}, at + 20);     // overlaps b, not a: the same block still
    w.addAt("odd", {2}, at + 2);    // the same bytes at another alignment: a block of its own
    w.addAt("half", {2}, at, "f16"); // and as binary16
    w.add("apart", {2}, {9, 10});   // bytes no other entry reads
    ASSERT_TRUE(load(w.bytes())) << err;
    EXPECT_EQ(file.get("a").data, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(file.get("b").data, (std::vector<float>{3, 4, 5, 6}));
    EXPECT_EQ(file.get("c").data, (std::vector<float>{6, 7, 8}));
    EXPECT_EQ(file.get("apart").data, (std::vector<float>{9, 10}));
    float odd[2];
    std::memcpy(odd, reinterpret_cast<const char*>(block.data()) + 2, sizeof(odd));
    EXPECT_EQ(file.get("odd").data, (std::vector<float>(odd, odd + 2)));
    std::uint16_t bits[2];
    std::memcpy(bits, block.data(), sizeof(bits));
    EXPECT_EQ(file.get("half").data, (std::vector<float>{halfToFloat(bits[0]), halfToFloat(bits[1])}));

    const std::vector<float>* shared = file.get("a").data.block();
    EXPECT_EQ(file.get("b").data.block(), shared);
    EXPECT_EQ(file.get("c").data.block(), shared);
    EXPECT_EQ(shared->size(), block.size());
    for (const char* own : {"odd", "half", "apart"})
        EXPECT_NE(file.get(own).data.block(), shared) << own;
}

// Six hundred entries over one block of 1 MB once took 943 MB: the entries of a file may read at most kMaxSharing
// times its data area, checked before anything is allocated.
TEST_F(WeightFileTest, EntriesSharingOneBlockAreBoundedByTheirBudget) {
    QvwWriter w;
    const std::vector<float> block(262144, 0.5f);
    const std::uint64_t at = w.block(block.data(), block.size() * 4);
    for (int i = 0; i < 600; ++i)
        w.addAt("t" + std::to_string(i), {262144}, at);
    EXPECT_FALSE(load(w.bytes()));
    EXPECT_EQ(err, path + ": tensor t" + std::to_string(kMaxSharing) + " shares data past " +
                       std::to_string(kMaxSharing) + " times the file's data area");
    EXPECT_EQ(file.tensors.size(), kMaxSharing);
    // The entries read before the refusal hold one copy of the block between them.
    std::set<const std::vector<float>*> blocks;
    for (const auto& [name, t] : file.tensors) {
        EXPECT_EQ(t.data.size(), block.size()) << name;
        blocks.insert(t.data.block());
    }
    EXPECT_EQ(blocks.size(), 1u);
}
} // namespace
} // namespace quillmora::studio
