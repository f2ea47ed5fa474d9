// Thousands of deterministically mutated voice-weight files: every one must load or be refused with one of
// the reader's messages, never crash, read out of bounds or ask for memory the file cannot back.

#include "studio/ContentEncoder.h"
#include "studio/WeightFile.h"

#include "tests/support/QvwWriter.h"
#include "tests/support/WavTestUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

namespace quillmora::studio {
namespace {

using test::QvwWriter;
using Bytes = QvwWriter::Bytes;

struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 2685821657736338717ull;
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

Bytes seedFile() {
    QvwWriter w;
    w.meta(R"({"rate": 16000, "names": ["alto", "tenor"], "nested": {"a": [1, 2, {"b": null}]}})");
    w.add("encoder.layers.0.attention.q_proj.weight", {2, 3}, {1, 2, 3, 4, 5, 6});
    w.addHalf("speakers", {2, 2}, {0x3C00, 0xBC00, 0x7BFF, 0x0001});
    const std::vector<float> block = {0.5f, -0.5f, 0.25f, 8.0f};
    const std::uint64_t at = w.block(block.data(), block.size() * 4);
    w.addAt("shared.a", {2}, at);
    w.addAt("shared.b", {1, 2}, at + 8);
    w.add("bias", {1}, {3.0f});
    return w.bytes();
}

// Numbers and words that stress the header's arithmetic when they replace a digit run.
const char* const kTokens[] = {"0", "-1", "4294967295", "4294967296", "9223372036854775807", "1e300", "-1e300",
                               "nan", "inf", "-0", "2.5", "\"f16\"", "\"x\"", "[]", "{}", "null", "[[[[", "]}",
                               "18446744073709551616", "65536"};

Bytes mutate(const Bytes& original, Rng& rng) {
    Bytes b = original;
    const std::size_t headerEnd = 12 + (static_cast<std::size_t>(b[8]) | (static_cast<std::size_t>(b[9]) << 8));
    const int edits = 1 + static_cast<int>(rng.below(4));
    for (int e = 0; e < edits && !b.empty(); ++e) {
        switch (rng.below(7)) {
        case 0: // flip a bit anywhere
            b[rng.below(b.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
            break;
        case 1: { // a header number replaced by a hostile token
            std::size_t at = 12 + rng.below(headerEnd > 12 ? headerEnd - 12 : 1);
            while (at < b.size() && at < headerEnd && !(b[at] >= '0' && b[at] <= '9'))
                ++at;
            std::size_t end = at;
            while (end < b.size() && end < headerEnd && ((b[end] >= '0' && b[end] <= '9') || b[end] == '.'))
                ++end;
            const std::string t = kTokens[rng.below(std::size(kTokens))];
            if (at < b.size()) {
                b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(end));
                b.insert(b.begin() + static_cast<long>(at), t.begin(), t.end());
                const auto n = static_cast<std::uint32_t>(headerEnd - 12 - (end - at) + t.size());
                for (int i = 0; i < 4; ++i) // keep the length honest, so the JSON is what gets tested
                    b[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
            }
            break;
        }
        case 2: // truncate
            b.resize(rng.below(b.size() + 1));
            break;
        case 3: // a random header length
            if (b.size() >= 12)
                for (int i = 0; i < 4; ++i)
                    b[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rng.next());
            break;
        case 4: // a random byte
            b[rng.below(b.size())] = static_cast<std::uint8_t>(rng.next());
            break;
        case 5: // drop a byte of the header
            if (b.size() > 13)
                b.erase(b.begin() + static_cast<long>(12 + rng.below(b.size() - 12)));
            break;
        default: // duplicate a slice of the header
            if (headerEnd < b.size() && headerEnd > 20) {
                const std::size_t from = 12 + rng.below(headerEnd - 20);
                const std::size_t len = 1 + rng.below(8);
                const Bytes slice(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + len));
                b.insert(b.begin() + static_cast<long>(from), slice.begin(), slice.end());
            }
            break;
        }
    }
    return b;
}

bool knownMessage(const std::string& err, const std::string& path) {
    for (const char* tail : {" is not a QUILLMORA voice file", ": truncated header", ": no tensor list"})
        if (err == path + tail)
            return true;
    return err.rfind("JSON error near offset ", 0) == 0 || err.rfind(path + ": truncated tensor ", 0) == 0;
}

TEST(WeightFileFuzz, MutatedFilesLoadOrFailWithAMessage) {
    test::ScratchDir dir;
    const std::string path = dir.file("fuzz.qvw");
    const Bytes original = seedFile();
    Rng rng{0x5EEDF00DCAFEull};
    int loaded = 0;
    for (int i = 0; i < 6000; ++i) {
        const Bytes b = mutate(original, rng);
        ASSERT_TRUE(QvwWriter::writeFile(path, b));
        WeightFile w;
        std::string err;
        if (w.load(path, err)) {
            ++loaded;
            EXPECT_TRUE(err.empty());
            for (const auto& [name, t] : w.tensors)
                ASSERT_LE(t.data.size() * 2, b.size()) << "case " << i << " tensor " << name;
        } else {
            ASSERT_TRUE(knownMessage(err, path)) << "case " << i << ": " << err;
        }
        if (i % 8 == 0) { // the encoder refuses every one of them with a message, never throws
            ContentEncoder e;
            std::string encErr;
            EXPECT_FALSE(e.load(path, encErr));
            EXPECT_FALSE(encErr.empty());
            int frames = -1;
            std::vector<float> audio(1000, 0.1f);
            EXPECT_TRUE(e.encode(audio.data(), 1000, frames).empty());
            EXPECT_EQ(frames, 0);
        }
    }
    // The mutations must leave a fair share loadable, or the fuzzing would only exercise the first checks.
    EXPECT_GT(loaded, 300);
}

} // namespace
} // namespace quillmora::studio
