/*
 * These tests write sounds with writeWav and writeWavMono, then check them either by reading them
 * back through readWav or by looking at the bytes at fixed header offsets. The rest cover refusals
 * and failed writes, where the call must return false and leave no file behind. One test lowers
 * the file-size limit of the whole process and has to put it back before it reports anything.
 */
#include "wav/Wav.h"

#include "tests/support/WavTestUtil.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <limits>

namespace quillmora {
namespace {

using test::Bytes;
using test::read16;
using test::read32;

// A sine rather than a straight ramp: it starts at offset and repeats about every 17 samples (2 pi
// / 0.37). Different offsets keep channels apart, so swapped channels would show in a comparison.
std::vector<float> ramp(std::size_t n, float scale, float offset) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = offset + scale * std::sin(0.37f * static_cast<float>(i));
    return v;
}

TEST(WavWrite, RoundTripsBitForBitAcrossChannelCountsAndRates) {
    test::ScratchDir dir;
    // The header stores a whole number of hertz and the fraction is cut, not rounded: 11025.99
    // comes back as 11025.
    struct Case {
        std::size_t channels;
        std::size_t frames;
        double rate;
        double expectedRate;
    };
    const Case cases[] = {
        {1, 4800, 48000.0, 48000.0}, {2, 1001, 44100.0, 44100.0}, {2, 7, 44100.7, 44100.0},
        {1, 3, 8000.0, 8000.0},      {3, 257, 192000.0, 192000.0}, {6, 50, 11025.99, 11025.0},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<float>> chans;
        for (std::size_t k = 0; k < c.channels; ++k)
            chans.push_back(ramp(c.frames, 0.9f, 0.01f * static_cast<float>(k)));
        // Values a lossy path would disturb: extremes, denormals, signed zero, beyond full scale.
        chans[0][0] = -0.0f;
        // Indices 0 to 2 are written without a check, so each case needs at least 3 frames; the
        // smallest has exactly 3.
        chans[0][1] = std::numeric_limits<float>::denorm_min();
        chans[0][2] = 3.5f;
        const std::string path = dir.file("rt.wav");
        ASSERT_TRUE(writeWav(path, chans, c.rate));

        WavData back;
        ASSERT_TRUE(readWav(path, back));
        EXPECT_EQ(back.sampleRate, c.expectedRate);
        ASSERT_EQ(back.channels.size(), c.channels);
        for (std::size_t k = 0; k < c.channels; ++k) {
            ASSERT_EQ(back.channels[k].size(), c.frames);
            // Bits are compared instead of values because -0.0f == 0.0f holds, and a lost sign
            // would go unnoticed.
            for (std::size_t i = 0; i < c.frames; ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(back.channels[k][i]), std::bit_cast<std::uint32_t>(chans[k][i]))
                    << "channel " << k << " frame " << i;
        }
    }
}

TEST(WavWrite, HeaderIsTheFloatLayout) {
    test::ScratchDir dir;
    const std::string path = dir.file("h.wav");
    ASSERT_TRUE(writeWav(path, {{0.5f, -0.5f, 0.25f}, {1.0f, 2.0f, 3.0f}}, 44100.7));
    const Bytes b = test::readBytes(path);
    // Two channels of 3 frames at 4 bytes make 24 data bytes after a 44-byte header. The size is
    // asserted first because the reads below use fixed offsets.
    ASSERT_EQ(b.size(), 44u + 24u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size leaves out its own 8-byte tag and size field: 68 - 8 = 60.
    EXPECT_EQ(read32(b, 4), 24u + 36u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(read32(b, 16), 16u);
    // Format tag 3 is IEEE float.
    EXPECT_EQ(read16(b, 20), 3u);
    EXPECT_EQ(read16(b, 22), 2u);
    EXPECT_EQ(read32(b, 24), 44100u);
    // The byte rate uses the truncated 44100, not 44100.7, and so agrees with the rate field.
    EXPECT_EQ(read32(b, 28), 44100u * 2u * 4u);
    EXPECT_EQ(read16(b, 32), 8u);
    EXPECT_EQ(read16(b, 34), 32u);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(read32(b, 40), 24u);
    // Interleaved, channel 0 first in each frame.
    EXPECT_EQ(read32(b, 44), std::bit_cast<std::uint32_t>(0.5f));
    EXPECT_EQ(read32(b, 48), std::bit_cast<std::uint32_t>(1.0f));
    EXPECT_EQ(read32(b, 52), std::bit_cast<std::uint32_t>(-0.5f));
}

TEST(WavWrite, FrameCountFollowsTheFirstChannel) {
    test::ScratchDir dir;
    const std::string path = dir.file("f.wav");
    WavData back;

    ASSERT_TRUE(writeWav(path, {{1, 2, 3}, {4, 5, 6, 7, 8}}, 48000.0));
    ASSERT_TRUE(readWav(path, back));
    // The first channel has 3 frames, so 7 and 8 of the longer second channel are dropped.
    EXPECT_EQ(back.channels[0], (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(back.channels[1], (std::vector<float>{4, 5, 6}));

    ASSERT_TRUE(writeWav(path, {{1, 2, 3, 4, 5}, {6, 7, 8}}, 48000.0));
    ASSERT_TRUE(readWav(path, back));
    EXPECT_EQ(back.channels[0], (std::vector<float>{1, 2, 3, 4, 5}));
    // A channel shorter than the first is filled up with silence. The record is reused from the
    // read above, so that read's samples must be replaced and not added to.
    EXPECT_EQ(back.channels[1], (std::vector<float>{6, 7, 8, 0, 0}));
}

TEST(WavWrite, EmptyChannelWritesBareHeaderButNoChannelWritesNothing) {
    test::ScratchDir dir;
    const std::string path = dir.file("e.wav");
    // One channel with no frames is still a valid call, and yields the 44-byte header with a data
    // size of 0. The reader then refuses that file.
    ASSERT_TRUE(writeWav(path, {{}}, 48000.0));
    const Bytes b = test::readBytes(path);
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(read32(b, 40), 0u);
    EXPECT_EQ(read32(b, 4), 36u);
    WavData back;
    EXPECT_FALSE(readWav(path, back)) << "an empty data chunk is not a sound";

    const std::string none = dir.file("none.wav");
    // With no channels at all the call must fail without even creating the file.
    EXPECT_FALSE(writeWav(none, {}, 48000.0));
    EXPECT_FALSE(std::filesystem::exists(none));
}

TEST(WavWrite, MonoWritesOneChannel) {
    test::ScratchDir dir;
    const std::string path = dir.file("m.wav");
    const std::vector<float> s = ramp(999, 0.5f, 0.0f);
    ASSERT_TRUE(writeWavMono(path, s, 22050.0));
    WavData back;
    ASSERT_TRUE(readWav(path, back));
    ASSERT_EQ(back.channels.size(), 1u);
    EXPECT_EQ(back.channels[0], s);
    EXPECT_EQ(back.sampleRate, 22050.0);
}

TEST(WavWrite, RatesTheHeaderCannotHoldAreRefused) {
    test::ScratchDir dir;
    // 0.99 would be cut to 0, and 4294967296 is 2^32, one more than a 32-bit field can hold.
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), -48000.0, 0.0, 0.99, 4294967296.0, 1e300};
    for (double rate : bad) {
        const std::string path = dir.file("r.wav");
        EXPECT_FALSE(writeWavMono(path, {0.1f, 0.2f}, rate)) << rate;
        EXPECT_FALSE(std::filesystem::exists(path)) << rate;
    }
    // The lowest rate the writer takes. The reader's own limit is higher, at 1000 Hz, so this file
    // could not be read back.
    EXPECT_TRUE(writeWavMono(dir.file("one.wav"), {0.1f}, 1.0));
}

TEST(WavWrite, UnopenablePathFails) {
    test::ScratchDir dir;
    EXPECT_FALSE(writeWavMono(dir.file("no/such/folder/x.wav"), {0.1f}, 48000.0));
    EXPECT_FALSE(writeWavMono(dir.file(""), {0.1f}, 48000.0)) << "a folder is not a file";
}

TEST(WavWrite, FailedWriteReportsFailureAndRemovesThePartialFile) {
    // A file-size limit makes the disk look full part-way through the samples.
    test::ScratchDir dir;
    const std::string path = dir.file("full.wav");
    ASSERT_TRUE(writeWavMono(path, ramp(100, 0.5f, 0.0f), 48000.0)) << "an earlier good file is overwritten";

    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error instead, so this must come before the large writes.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be restored
    // without privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // This needs 44 + 20000 * 4 = 80044 bytes and the stereo file 44 + 700 * 2 * 4 = 5644, both
    // over 4096. The last needs only 444 and must succeed.
    const bool a = writeWavMono(path, ramp(20000, 0.5f, 0.0f), 48000.0);
    const bool b = writeWav(dir.file("full2.wav"), {ramp(700, 0.5f, 0.0f), ramp(700, 0.5f, 0.0f)}, 48000.0);
    const bool fits = writeWavMono(dir.file("fits.wav"), ramp(100, 0.5f, 0.0f), 48000.0);
    // The limit and the handler are restored before any result is checked. The results wait in
    // bools so that no assertion can leave the test, or write its output, under the small limit.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(a);
    EXPECT_FALSE(b);
    EXPECT_TRUE(fits);
    // The good file written earlier to this path is gone as well; a failed overwrite does not
    // bring it back.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(dir.file("full2.wav")));
    WavData back;
    EXPECT_TRUE(readWav(dir.file("fits.wav"), back));
}

} // namespace
} // namespace quillmora
