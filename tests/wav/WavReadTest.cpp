/*
 * These tests build WAV images in memory, write them to real files and check what readWav makes of
 * them: samples, rate and channel count, or a refusal. Most cases pass through readImage, which
 * gives each image a fresh folder and a fresh WavData, so one case cannot affect the next. The
 * tests that look at the reason text, or at the record after a failure, call readWav directly. The
 * last test reads a sound installed on the host and is skipped where there is none.
 */
#include "wav/Wav.h"

#include "tests/support/WavTestUtil.h"

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <optional>

namespace quillmora {
namespace {

using test::Bytes;
using test::WavImage;

// Reads an image through a real file; nullopt when readWav refuses it.
std::optional<WavData> readImage(const Bytes& image) {
    test::ScratchDir dir;
    const std::string path = dir.file("in.wav");
    test::writeBytes(path, image);
    WavData d;
    if (!readWav(path, d))
        return std::nullopt;
    return d;
}

// Packs the low bytesEach bytes of every word, least significant first, so le({0x400000}, 3) gives
// 00 00 40. Higher bytes are dropped without a check, and bytesEach must not exceed 4, since
// shifting a 32-bit word by 32 or more is undefined.
Bytes le(std::initializer_list<std::uint32_t> words, int bytesEach) {
    Bytes b;
    for (std::uint32_t w : words)
        for (int i = 0; i < bytesEach; ++i)
            b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return b;
}

// Integer samples are divided by half their slot's range, so 16-bit 0x8000 gives exactly -1 and
// 0x7FFF gives 32767/32768, never quite 1. Float samples pass through as stored, and -2.0 is not
// clipped. Every expected value is exact in a float, which is why plain equality is enough.
TEST(WavRead, DecodesEachSampleFormat) {
    struct Case {
        const char* name;
        Bytes fmtBody;
        Bytes data;
        std::vector<float> expected; // mono
    };
    // In the 20-bit case the divisor comes from the 3-byte slot, not the stated depth: 0x400000 /
    // 0x800000 is 0.5.
    const Case cases[] = {
        {"16-bit", test::fmtBody(1, 1, 48000, 16), le({0x8000, 0x7FFF, 0x0000, 0x4000}, 2),
         {-1.0f, 32767.0f / 32768.0f, 0.0f, 0.5f}},
        {"24-bit", test::fmtBody(1, 1, 48000, 24), le({0x800000, 0x7FFFFF, 0xFFFFFF, 0x400000}, 3),
         {-1.0f, 8388607.0f / 8388608.0f, -1.0f / 8388608.0f, 0.5f}},
        {"32-bit integer", test::fmtBody(1, 1, 48000, 32), le({0x80000000u, 0x40000000u, 0xC0000000u}, 4),
         {-1.0f, 0.5f, -0.5f}},
        {"32-bit float", test::fmtBody(3, 1, 48000, 32),
         le({std::bit_cast<std::uint32_t>(0.25f), std::bit_cast<std::uint32_t>(-2.0f)}, 4), {0.25f, -2.0f}},
        {"extensible float", test::extensibleFmtBody(3, 1, 48000, 32),
         le({std::bit_cast<std::uint32_t>(0.75f)}, 4), {0.75f}},
        {"extensible integer", test::extensibleFmtBody(1, 1, 48000, 32), le({0x40000000u}, 4), {0.5f}},
        {"extensible 16-bit", test::extensibleFmtBody(1, 1, 48000, 16), le({0xC000}, 2), {-0.5f}},
        // A depth between container sizes is read from its whole-byte slot.
        {"20-bit in 3 bytes", test::fmtBody(1, 1, 48000, 20), le({0x800000, 0x400000}, 3), {-1.0f, 0.5f}},
        {"float tag at 24 bits is integer", test::fmtBody(3, 1, 48000, 24), le({0x400000}, 3), {0.5f}},
    };
    for (const Case& c : cases) {
        const auto d = readImage(WavImage().chunk("fmt ", c.fmtBody).data(c.data).bytes());
        // The assertions must come before channels[0] is touched: a failed one leaves the test, so
        // neither an empty optional nor an empty channel list is ever indexed.
        ASSERT_TRUE(d) << c.name;
        ASSERT_EQ(d->channels.size(), 1u) << c.name;
        EXPECT_EQ(d->channels[0], c.expected) << c.name;
        EXPECT_EQ(d->sampleRate, 48000.0) << c.name;
    }
}

TEST(WavRead, AcceptsOnlyDecodableDepths) {
    // 120 bytes divide evenly by 2, 3 and 4, so each accepted depth yields whole samples: 60, 40
    // or 30.
    const Bytes data(120, 0x11);
    for (unsigned bits = 0; bits <= 72; ++bits) {
        for (std::uint16_t tag : {1, 3}) {
            const auto d = readImage(WavImage().fmt(tag, 1, 44100, static_cast<std::uint16_t>(bits)).data(data).bytes());
            // The limits are the same for both format tags, and odd depths inside them count as
            // decodable too.
            const bool decodable = bits >= 16 && bits <= 32;
            EXPECT_EQ(d.has_value(), decodable) << "tag " << tag << " bits " << bits;
            if (d) {
                // Rounds the depth up to whole bytes: 16 bits take 2, 17 take (17 + 7) / 8 = 3,
                // and 25 to 32 take 4.
                const std::size_t bytes = (bits + 7) / 8;
                EXPECT_EQ(d->channels[0].size(), data.size() / bytes) << bits;
            }
        }
    }
}

TEST(WavRead, InterleavedChannelsAndShortData) {
    // 16-bit stereo: a 10-byte chunk holds 2 whole frames and half of a third.
    const auto d = readImage(WavImage().fmt(1, 2, 32000, 16).data(le({0x4000, 0xC000, 0x2000, 0xE000, 0x7FFF}, 2)).bytes());
    // A frame is 4 bytes here, so 10 / 4 leaves 2 bytes over, and the lone 0x7FFF must show up in
    // neither channel.
    ASSERT_TRUE(d);
    EXPECT_EQ(d->sampleRate, 32000.0);
    ASSERT_EQ(d->channels.size(), 2u);
    EXPECT_EQ(d->channels[0], (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(d->channels[1], (std::vector<float>{-0.5f, -0.25f}));

    // Three bytes are less than one 4-byte frame. The sound is still accepted with both channels
    // present and empty, unlike a data chunk of zero bytes, which RefusesWhatIsNotASound expects
    // to be refused.
    const auto shortData = readImage(WavImage().fmt(1, 2, 32000, 16).data({1, 2, 3}).bytes());
    ASSERT_TRUE(shortData) << "less than one frame is a valid, empty sound";
    ASSERT_EQ(shortData->channels.size(), 2u);
    EXPECT_TRUE(shortData->channels[0].empty());
    EXPECT_TRUE(shortData->channels[1].empty());
}

TEST(WavRead, ChunkWalk) {
    // A single sample of 0.5. If the walk landed a byte off, the value would change or the data
    // chunk would not be found.
    const Bytes one = le({0x4000}, 2);
    {
        // Odd-sized chunk between fmt and data, stepped over with its pad byte.
        const auto d = readImage(WavImage().fmt(1, 1, 8000, 16).chunk("LIST", {1, 2, 3, 4, 5}).data(one).bytes());
        ASSERT_TRUE(d);
        EXPECT_EQ(d->channels[0], (std::vector<float>{0.5f}));
    }
    {
        // Odd-sized fmt chunk with its pad byte.
        Bytes body = test::fmtBody(1, 1, 8000, 16);
        body.push_back(0x99);
        const auto d = readImage(WavImage().chunk("fmt ", body).data(one).bytes());
        ASSERT_TRUE(d);
        EXPECT_EQ(d->channels[0], (std::vector<float>{0.5f}));
    }
    {
        // A later fmt chunk replaces the first.
        const auto d = readImage(WavImage().fmt(1, 2, 8000, 16).fmt(1, 1, 16000, 16).data(one).bytes());
        // Had the first, stereo fmt stayed in force, the rate would be 8000 and the 2 data bytes
        // would not fill one frame.
        ASSERT_TRUE(d);
        EXPECT_EQ(d->sampleRate, 16000.0);
        EXPECT_EQ(d->channels.size(), 1u);
    }
    {
        // Only the first data chunk counts; what follows is never looked at.
        const auto d = readImage(WavImage().fmt(1, 1, 8000, 16).data(one).chunk("fmt ", {1, 2}).data(le({1, 2}, 2)).bytes());
        // The trailing fmt of 2 bytes would be refused if it were parsed, and the second data
        // chunk holds other samples, so success with 0.5 shows that the walk stopped at the first
        // data chunk.
        ASSERT_TRUE(d);
        EXPECT_EQ(d->channels[0], (std::vector<float>{0.5f}));
    }
}

TEST(WavRead, RefusesWhatIsNotASound) {
    const Bytes samples = le({1, 2, 3, 4}, 2);
    struct Case {
        const char* name;
        Bytes image;
    };
    // The two damaged images start out valid and differ from a good one only in their tags, so
    // nothing else can cause the refusal.
    Bytes notRiff = WavImage().fmt(1, 1, 8000, 16).data(samples).bytes();
    notRiff[0] = 'R', notRiff[1] = 'I', notRiff[2] = 'F', notRiff[3] = 'X';
    Bytes notWave = WavImage().fmt(1, 1, 8000, 16).data(samples).bytes();
    // Byte 8 is the first letter of the WAVE form type, after the 4-byte RIFF tag and the 4-byte
    // size.
    notWave[8] = 'A';
    // The short fmt body has 14 bytes and ends just before the bit depth. The 33-, 36- and 64-bit
    // cases carry enough data for two samples each, so it is the depth that is refused and not a
    // lack of data.
    const Case cases[] = {
        {"empty file", {}},
        {"only RIFF", {'R', 'I', 'F', 'F'}},
        {"no RIFF size", {'R', 'I', 'F', 'F', 1, 2}},
        {"not RIFF", notRiff},
        {"not WAVE", notWave},
        {"no chunks", WavImage().bytes()},
        {"no data", WavImage().fmt(1, 1, 8000, 16).bytes()},
        {"empty data", WavImage().fmt(1, 1, 8000, 16).data({}).bytes()},
        {"data before fmt", WavImage().data(samples).fmt(1, 1, 8000, 16).bytes()},
        {"fmt under 16 bytes", WavImage().chunk("fmt ", {1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0, 0, 0, 0, 2, 0}).data(samples).bytes()},
        {"zero channels", WavImage().fmt(1, 0, 8000, 16).data(samples).bytes()},
        {"zero rate", WavImage().fmt(1, 1, 0, 16).data(samples).bytes()},
        {"8-bit", WavImage().fmt(1, 1, 8000, 8).data(samples).bytes()},
        {"64-bit float", WavImage().fmt(3, 1, 8000, 64).data(Bytes(16, 0)).bytes()},
        {"36-bit integer", WavImage().fmt(1, 1, 8000, 36).data(Bytes(10, 0)).bytes()},
        {"33-bit float", WavImage().fmt(3, 1, 8000, 33).data(Bytes(10, 0)).bytes()},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(readImage(c.image)) << c.name;
}

// A header may claim any 32-bit rate; only those the analysis takes are read, and the refusal says why.
TEST(WavRead, RatesTheSystemCannotUseAreRefusedWithTheReason) {
    test::ScratchDir dir;
    const std::string path = dir.file("rate.wav");
    // Both limits are inclusive. The last two rates lie above 2^31 and would turn negative if the
    // field were read as a signed number.
    const struct {
        std::uint32_t rate;
        bool read;
    } cases[] = {
        {999, false},    {1000, true},        {8000, true},          {768000, true},
        {1000000, true}, {1000001, false},    {2684354560u, false},  {0xFFFFFFFFu, false},
    };
    for (const auto& c : cases) {
        test::writeBytes(path, WavImage().fmt(1, 1, c.rate, 16).data(le({1, 2, 3, 4}, 2)).bytes());
        WavData d;
        // A marker that must survive a successful read, since the reason is written only on
        // refusal.
        std::string why = "untouched";
        EXPECT_EQ(readWav(path, d, &why), c.read) << c.rate;
        if (c.read) {
            EXPECT_EQ(d.sampleRate, static_cast<double>(c.rate));
            EXPECT_EQ(why, "untouched");
        } else {
            EXPECT_EQ(why, "its sample rate is outside the 1000 to 1000000 Hz the analysis takes") << c.rate;
        }
    }
    std::string why;
    EXPECT_FALSE(readWav(dir.file("missing.wav"), *std::make_unique<WavData>(), &why));
    EXPECT_EQ(why, "it cannot be opened");
}

TEST(WavRead, FailureLeavesTheRecordUntouched) {
    test::ScratchDir dir;
    WavData d;
    // Values that none of the files below contain, so any partial write to the record would show.
    // They are checked once, after all three failures.
    d.sampleRate = 1234.0;
    d.channels = {{9.0f}};
    EXPECT_FALSE(readWav(dir.file("missing.wav"), d));
    // This file has a well-formed header and a usable rate of 8000, and is refused for its 8-bit
    // depth alone.
    const std::string bad = dir.file("bad.wav");
    test::writeBytes(bad, WavImage().fmt(1, 1, 8000, 8).data({1, 2}).bytes());
    EXPECT_FALSE(readWav(bad, d));
    EXPECT_FALSE(readWav(dir.file(""), d)) << "a folder";
    EXPECT_EQ(d.sampleRate, 1234.0);
    EXPECT_EQ(d.channels, (std::vector<std::vector<float>>{{9.0f}}));
}

TEST(WavRead, ReadsAHostWaveFileWhenPresent) {
    const std::string path = "/usr/share/sounds/alsa/Front_Center.wav";
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << path << " not installed";
    WavData d;
    ASSERT_TRUE(readWav(path, d));
    EXPECT_GT(d.sampleRate, 0.0);
    ASSERT_FALSE(d.channels.empty());
    EXPECT_GT(d.channels[0].size(), 1000u);
    // The host's file has no known contents, so only broad limits are checked: a peak above 0.05
    // shows that real signal was decoded, and one of at most 1 that it was scaled to full range.
    float peak = 0.0f;
    for (float v : d.channels[0])
        peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.05f);
    EXPECT_LE(peak, 1.0f);
}

} // namespace
} // namespace quillmora
