// Audio longer than one window goes through overlapping windows, possibly on several threads; the threads
// must not change a single value.

#include "studio/ContentEncoder.h"

#include "tests/support/QvwContentModel.h"
#include "tests/support/WavTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmora::studio {
namespace {

TEST(ContentEncoderLong, WindowsOnSeveralThreadsMatchOneThread) {
    test::ScratchDir dir;
    const std::string path = dir.file("content.qvw");
    ASSERT_TRUE(test::writeContentModel(path, 42));
    ContentEncoder encoder;
    std::string err;
    ASSERT_TRUE(encoder.load(path, err)) << err;

    // 32 s of a gliding sung tone: windows (0, 480000) and (448000, 64000).
    const int n = 512000;
    std::vector<float> audio(static_cast<std::size_t>(n));
    double phase = 0.0;
    for (int i = 0; i < n; ++i) {
        const double f = 180.0 + 60.0 * std::sin(2.0 * M_PI * i / (16000.0 * 7.0));
        phase += 2.0 * M_PI * f / 16000.0;
        audio[static_cast<std::size_t>(i)] = static_cast<float>(0.3 * std::sin(phase) + 0.1 * std::sin(2.0 * phase));
    }
    ASSERT_EQ(ContentEncoder::windowsFor(n).size(), 2u);

    int oneFrames = 0, manyFrames = 0;
    const std::vector<float> one = encoder.encodeLong(audio, oneFrames, 1);
    const std::vector<float> many = encoder.encodeLong(audio, manyFrames, 4);
    ASSERT_EQ(oneFrames, n / 320);
    ASSERT_EQ(manyFrames, oneFrames);
    ASSERT_EQ(one.size(), static_cast<std::size_t>(oneFrames) * 768u);
    EXPECT_EQ(many, one);
    for (float v : one)
        ASSERT_TRUE(std::isfinite(v));

    // Past the first window's last frame (1498) only the second window speaks, and it speaks unchanged.
    int tailFrames = 0;
    const std::vector<float> tail = encoder.encode(audio.data() + 448000, 64000, tailFrames);
    ASSERT_EQ(tailFrames, 199);
    for (int f = 1499; f < 1400 + tailFrames; ++f)
        for (int c = 0; c < 768; ++c)
            ASSERT_EQ(one[static_cast<std::size_t>(f) * 768 + static_cast<std::size_t>(c)],
                      tail[static_cast<std::size_t>(f - 1400) * 768 + static_cast<std::size_t>(c)])
                << "frame " << f;
    // The last frame of the input lies beyond both windows' frames and stays zero.
    for (int c = 0; c < 768; ++c)
        ASSERT_EQ(one[static_cast<std::size_t>(1599) * 768 + static_cast<std::size_t>(c)], 0.0f);
}

} // namespace
} // namespace quillmora::studio
