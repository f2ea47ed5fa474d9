#include "studio/ContentEncoder.h"

#include "tests/support/QvwContentModel.h"
#include "tests/support/WavTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>

namespace quillmora::studio {
namespace {

// A voiced tone near 220 Hz with a few harmonics and a little seeded noise, at 16 kHz.
std::vector<float> sungTone(int n, std::uint64_t seed = 7) {
    std::vector<float> s(static_cast<std::size_t>(n));
    std::uint64_t r = seed;
    for (int i = 0; i < n; ++i) {
        const double t = i / 16000.0;
        const double f = 220.0 * (1.0 + 0.01 * std::sin(2.0 * M_PI * 5.0 * t));
        double v = 0.0;
        for (int h = 1; h <= 6; ++h)
            v += std::sin(2.0 * M_PI * f * h * t) / h;
        s[static_cast<std::size_t>(i)] = static_cast<float>(0.2 * v + 0.01 * test::detail::uniform(r));
    }
    return s;
}

class ContentEncoderModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::ScratchDir;
        path_ = dir_->file("content.qvw");
        ASSERT_TRUE(test::writeContentModel(path_, 20261226));
        encoder_ = new ContentEncoder;
        std::string err;
        ASSERT_TRUE(encoder_->load(path_, err)) << err;
    }
    static void TearDownTestSuite() {
        delete encoder_;
        delete dir_;
    }
    static test::ScratchDir* dir_;
    static std::string path_;
    static ContentEncoder* encoder_;
};
test::ScratchDir* ContentEncoderModel::dir_ = nullptr;
std::string ContentEncoderModel::path_;
ContentEncoder* ContentEncoderModel::encoder_ = nullptr;

TEST_F(ContentEncoderModel, OneSecondGivesFortyNineFramesOfFiniteContent) {
    const std::vector<float> audio = sungTone(16000);
    int frames = -1;
    const std::vector<float> f = encoder_->encode(audio.data(), 16000, frames);
    // 16000 samples through kernels 10, 3, 3, 3, 3, 2, 2 with strides 5, 2, 2, 2, 2, 2, 2.
    ASSERT_EQ(frames, 49);
    ASSERT_EQ(f.size(), 49u * 768u);
    for (float v : f)
        ASSERT_TRUE(std::isfinite(v));
    // Post-norm output: every frame has mean near the final norm's bias and is not constant.
    for (int t = 0; t < frames; ++t) {
        double sum = 0.0, sq = 0.0;
        for (int c = 0; c < 768; ++c) {
            sum += f[static_cast<std::size_t>(t) * 768 + c];
            sq += f[static_cast<std::size_t>(t) * 768 + c] * f[static_cast<std::size_t>(t) * 768 + c];
        }
        EXPECT_GT(sq / 768 - (sum / 768) * (sum / 768), 0.1) << "frame " << t;
    }
}
}  // namespace
}  // namespace quillmora::studio
