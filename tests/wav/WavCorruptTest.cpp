/*
 * Feeds damaged WAV images to readWav() and checks that each is either refused or read into
 * consistent data without oversized allocations. Images are built in memory, and Reader::read()
 * writes them to a scratch file, reads them back and applies the checks shared by the tests. The
 * tests then add their own expectations for truncated files, false chunk sizes and random changes.
 */
#include "wav/Wav.h"

#include "tests/support/AllocationCounter.h"
#include "tests/support/WavTestUtil.h"

#include <gtest/gtest.h>

#include <random>

namespace quillmora {
namespace {

using test::Bytes;
using test::WavImage;

// The most a read of a file of `fileSize` bytes may allocate at once: the data bytes really present, their
// decoded floats (at most twice as many bytes), or the record of up to 65535 channels.
std::size_t allocationBound(std::size_t fileSize) {
    // For the small images used here the channel record is the larger term, about 1.5 MB with
    // 24-byte vectors. A buffer sized from a false 4 GiB chunk size would go far past it.
    return std::max<std::size_t>(2 * fileSize, 65535 * sizeof(std::vector<float>)) + 4096;
}

struct Reader {
    // Must stay declared before path, because members are initialised in declaration order and
    // path is built from it.
    test::ScratchDir dir;
    std::string path = dir.file("c.wav");

    // Reads the image and checks the invariants every accepted file must keep.
    bool read(const Bytes& image, WavData& d, const std::string& what) {
        test::writeBytes(path, image);
        // Starts after the image is written, so the test's own file output is not counted.
        test::AllocationCounter counter;
        const bool ok = readWav(path, d);
        EXPECT_LE(counter.largest(), allocationBound(image.size())) << what;
        if (ok) {
            EXPECT_GT(counter.largest(), 0u) << what << ": the counter must see the data buffer";
            EXPECT_GT(d.sampleRate, 0.0) << what;
            EXPECT_FALSE(d.channels.empty()) << what;
            std::size_t total = 0;
            for (const auto& ch : d.channels) {
                EXPECT_EQ(ch.size(), d.channels[0].size()) << what;
                total += ch.size();
            }
            // A decoded sample takes at least two bytes in the file, so a larger total would mean
            // frames were taken from a header's claim instead of from data present.
            EXPECT_LE(total * 2, image.size()) << what << ": more samples than bytes to hold them";
        }
        return ok;
    }
};

Bytes validStereo24() {
    Bytes samples;
    // 3 bytes, 2 channels and 40 frames make 240 bytes. The factor 37 is odd, so no value repeats
    // within 256 bytes and a misaligned read gives different samples. The LIST chunk has an odd
    // length, which makes the reader deal with a pad byte before the data.
    for (int i = 0; i < 3 * 2 * 40; ++i)
        samples.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    return WavImage().fmt(1, 2, 44100, 24).chunk("LIST", {'I', 'N', 'F', 'O', 'x'}).data(samples).bytes();
}

TEST(WavCorrupt, EveryTruncationFailsOrGivesAPrefix) {
    Reader r;
    const Bytes full = validStereo24();
    WavData whole;
    ASSERT_TRUE(r.read(full, whole, "whole"));
    ASSERT_EQ(whole.channels[0].size(), 40u);
    // The data chunk comes last, so its 240 bytes end the file.
    const std::size_t dataStart = full.size() - 240;
    for (std::size_t n = 0; n < full.size(); ++n) {
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        WavData d;
        const bool ok = r.read(cut, d, "cut at " + std::to_string(n));
        // Accepted exactly when at least one data byte survives.
        EXPECT_EQ(ok, n > dataStart) << n;
        if (!ok)
            continue;
        ASSERT_EQ(d.channels.size(), 2u);
        // A frame is 2 channels of 3 bytes, and an incomplete one is dropped: 13 surviving bytes
        // give 2 frames, and 1 to 5 bytes give an accepted file with two empty channels.
        const std::size_t frames = (n - dataStart) / 6;
        for (std::size_t k = 0; k < 2; ++k) {
            ASSERT_EQ(d.channels[k].size(), frames) << n;
            for (std::size_t i = 0; i < frames; ++i)
                EXPECT_EQ(d.channels[k][i], whole.channels[k][i]);
        }
    }
}

TEST(WavCorrupt, ChunkSizesBeyondTheFile) {
    Reader r;
    // Three 16-bit samples, low byte first: 16384, -16384 and 32767.
    const Bytes six = {0x00, 0x40, 0x00, 0xC0, 0xFF, 0x7F};
    struct Case {
        const char* name;
        Bytes image;
        bool accepted;
        std::size_t frames;
    };
    // A data chunk that claims too much is cut to the bytes present, while any other chunk running
    // past the end makes the file fail. For the wrapping sizes, 0xFFFFFFF8 plus the 8-byte header
    // is exactly 2^32, and 0xFFFFFFF7 gets there with its pad byte. With 65535 channels one frame
    // needs at least 131070 bytes, so those files are accepted with no frames.
    const Case cases[] = {
        {"data claims 4 GiB", WavImage().fmt(1, 1, 8000, 16).chunkWithSize("data", six, 0xFFFFFFFFu).bytes(), true, 3},
        {"data claims one byte more", WavImage().fmt(1, 1, 8000, 16).chunkWithSize("data", six, 7).bytes(), true, 3},
        {"fmt claims 4 GiB", WavImage().chunkWithSize("fmt ", test::fmtBody(1, 1, 8000, 16), 0xFFFFFFFFu).data(six).bytes(), false, 0},
        {"fmt runs past the end", WavImage().chunkWithSize("fmt ", test::fmtBody(1, 1, 8000, 16), 40).bytes(), false, 0},
        {"skipped chunk runs past the end", WavImage().fmt(1, 1, 8000, 16).chunkWithSize("LIST", {1, 2}, 0x10000).data(six).bytes(), false, 0},
        // In 32-bit arithmetic these sizes wrap the walk back onto the same chunk, forever.
        {"skip wraps to itself", WavImage().chunkWithSize("JUNK", {}, 0xFFFFFFF8u).fmt(1, 1, 8000, 16).data(six).bytes(), false, 0},
        {"odd skip wraps to itself", WavImage().fmt(1, 1, 8000, 16).chunkWithSize("JUNK", {}, 0xFFFFFFF7u).data(six).bytes(), false, 0},
        {"65535 channels, one byte", WavImage().fmt(1, 0xFFFF, 8000, 16).data({1}).bytes(), true, 0},
        {"65535 channels, 32-bit", WavImage().fmt(3, 0xFFFF, 8000, 32).data(Bytes(300, 7)).bytes(), true, 0},
        {"riff size lies", [&] {
             Bytes b = WavImage().fmt(1, 1, 8000, 16).data(six).bytes();
             // Bytes 4 to 7 hold the RIFF size, which must not affect what is read.
             b[4] = b[5] = b[6] = b[7] = 0xFF;
             return b;
         }(), true, 3},
    };
    for (const Case& c : cases) {
        WavData d;
        const bool ok = r.read(c.image, d, c.name);
        EXPECT_EQ(ok, c.accepted) << c.name;
        if (ok && !d.channels.empty()) {
            EXPECT_EQ(d.channels[0].size(), c.frames) << c.name;
        }
    }
}

TEST(WavCorrupt, RandomAndMutatedFilesNeverMisbehave) {
    Reader r;
    std::mt19937_64 rng(0x5eed);
    // A plain remainder keeps the sequence the same with every standard library, which the
    // standard distributions do not promise, so a failing case number can be repeated. n must not
    // be zero.
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const Bytes seeds[] = {
        validStereo24(),
        WavImage().chunk("fmt ", test::extensibleFmtBody(3, 1, 48000, 32)).data(Bytes(64, 0x3F)).bytes(),
        WavImage().fmt(1, 1, 8000, 16).chunk("LIST", {1, 2, 3}).data(Bytes(33, 0x80)).bytes(),
    };
    std::size_t accepted = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        Bytes b;
        switch (iter % 3) {
        case 0: { // noise, half of it behind a valid RIFF/WAVE header
            b.resize(below(160));
            for (auto& x : b)
                x = static_cast<std::uint8_t>(rng());
            if (iter % 2 == 0 && b.size() >= 12)
                std::copy_n(seeds[0].begin(), 12, b.begin());
            break;
        }
        case 1: { // a valid file with a few bytes changed
            b = seeds[below(3)];
            // Changes one to six bytes and spares the first 12, so the RIFF/WAVE header stays
            // valid and the damage reaches the chunk parsing.
            for (std::size_t m = 1 + below(6); m > 0; --m)
                b[12 + below(b.size() - 12)] = static_cast<std::uint8_t>(rng());
            break;
        }
        default: { // a valid file with a size field overwritten and maybe cut short
            b = seeds[below(3)];
            std::size_t at = 12;
            // Walks over up to two chunks, each taking 8 header bytes, its size and a pad byte if
            // the size is odd, so a 5-byte LIST takes 14. If the walk leaves no room for a header,
            // no size is overwritten.
            for (std::size_t hops = below(3); hops > 0 && at + 8 <= b.size(); --hops)
                at += 8 + test::read32(b, at + 4) + (test::read32(b, at + 4) & 1);
            if (at + 8 <= b.size()) {
                const std::uint32_t v = static_cast<std::uint32_t>(rng() >> (below(4) * 8));
                for (int i = 0; i < 4; ++i)
                    b[at + 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
            }
            // The new length runs from 0 to the full size, so the file may end up empty or uncut.
            if (below(2) == 0)
                b.resize(below(b.size() + 1));
            break;
        }
        }
        WavData d;
        // Either outcome is fine for a single case; the checks that matter run inside read().
        accepted += r.read(b, d, "case " + std::to_string(iter)) ? 1 : 0;
    }
    // Most of the checks in read() apply only to accepted files, so too few of them would leave
    // this test proving little.
    EXPECT_GT(accepted, 100u) << "mutations should leave many files readable";
}

} // namespace
} // namespace quillmora
