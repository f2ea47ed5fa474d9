/*
 * Checks Sha256 against known digests in three ways: whole messages in one call, the same messages
 * fed in pieces, and one object used for several messages in turn. One table of messages and
 * lowercase hex digests drives all three. The reuse test picks rows 0 and 1 by index, so the empty
 * message and "abc" must stay first in the table.
 */
#include "studio/Sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quillmora {
namespace {

struct Vector {
    const char* what;
    std::string message;
    const char* digest;
};

// The standard's examples, and runs of 'a' around the 55/56-byte padding boundary and the 64-byte block.
const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"112 bytes",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"55 a", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"56 a", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {"63 a", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {"64 a", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {"65 a", std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    {"119 a", std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    {"128 a", std::string(128, 'a'), "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
    {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, DigestsOfTheStandardVectors) {
    for (const Vector& v : kVectors)
        EXPECT_EQ(Sha256::hex(Sha256::of(v.message.data(), v.message.size())), v.digest) << v.what;
}

TEST(Sha256, PiecesOfAnySizeGiveTheSameDigest) {
    for (const Vector& v : kVectors) {
        // Leaves out the million-byte message, which pieces of one byte would turn into a million
        // feed calls.
        if (v.message.size() > 1000)
            continue;
        for (const std::size_t piece : {1u, 3u, 7u, 55u, 64u, 65u}) {
            Sha256 h;
            // The last piece is cut to what is left: 119 bytes in pieces of 55 go in as 55, 55 and
            // 9. The empty message makes no feed call at all, so final() on a fresh object is
            // covered too.
            for (std::size_t at = 0; at < v.message.size(); at += piece)
                h.feed(v.message.data() + at, std::min(piece, v.message.size() - at));
            EXPECT_EQ(Sha256::hex(h.final()), v.digest) << v.what << " in pieces of " << piece;
        }
    }
}

TEST(Sha256, FinalStartsTheNextMessageAndResetDropsWhatWasFed) {
    Sha256 h;
    h.feed("abc", 3);
    EXPECT_EQ(Sha256::hex(h.final()), kVectors[1].digest);
    // Nothing was fed since the last final(), so this must be the digest of the empty message.
    EXPECT_EQ(Sha256::hex(h.final()), kVectors[0].digest);
    h.feed("something else", 14);
    h.reset();
    h.feed("abc", 3);
    EXPECT_EQ(Sha256::hex(h.final()), kVectors[1].digest);
}

} // namespace
} // namespace quillmora
