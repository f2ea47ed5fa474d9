#include "studio/ContentEncoder.h"

#include "tests/support/QvwContentModel.h"
#include "tests/support/WavTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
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

TEST_F(ContentEncoderModel, ShortestInputs) {
    const std::vector<float> audio = sungTone(400);
    int frames = -1;
    EXPECT_TRUE(encoder_->encode(audio.data(), 399, frames).empty());
    EXPECT_EQ(frames, 0);
    const std::vector<float> one = encoder_->encode(audio.data(), 400, frames);
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(one.size(), 768u);
    frames = -1;
    EXPECT_TRUE(encoder_->encode(nullptr, 0, frames).empty());
    EXPECT_EQ(frames, 0);
}

TEST_F(ContentEncoderModel, ThreadsSharingTheEncoderGetTheSameFrames) {
    const std::vector<float> audio = sungTone(16000, 3);
    int frames = 0;
    const std::vector<float> alone = encoder_->encode(audio.data(), 16000, frames);
    // Four callers at once, each sharing its layers over 1 to 4 threads of its own.
    std::vector<std::vector<float>> results(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            int f = 0;
            results[static_cast<std::size_t>(i)] = encoder_->encode(audio.data(), 16000, f, i + 1);
        });
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        EXPECT_EQ(r, alone);
    // Up to one window, the long path is the plain one.
    int longFrames = 0;
    EXPECT_EQ(encoder_->encodeLong(audio, longFrames, 4), alone);
    EXPECT_EQ(longFrames, frames);
}

TEST_F(ContentEncoderModel, ContentFollowsTheAudio) {
    // A sung tone and silence-like noise give clearly different content; the same audio the same content.
    const std::vector<float> tone = sungTone(8000, 5);
    std::vector<float> hiss(8000);
    std::uint64_t r = 99;
    for (float& v : hiss)
        v = 0.001f * test::detail::uniform(r);
    int a = 0, b = 0;
    const std::vector<float> ft = encoder_->encode(tone.data(), 8000, a);
    const std::vector<float> fh = encoder_->encode(hiss.data(), 8000, b);
    ASSERT_EQ(a, b);
    double diff = 0.0;
    for (std::size_t i = 0; i < ft.size(); ++i)
        diff += std::fabs(ft[i] - fh[i]);
    EXPECT_GT(diff / static_cast<double>(ft.size()), 0.05);
}

TEST(ContentEncoder, UnloadedEncoderGivesNothing) {
    ContentEncoder e;
    EXPECT_FALSE(e.loaded());
    const std::vector<float> audio = sungTone(16000);
    int frames = -1;
    EXPECT_TRUE(e.encode(audio.data(), 16000, frames).empty());
    EXPECT_EQ(frames, 0);
    std::vector<float> longAudio(480001, 0.1f);
    for (const int threads : {-3, 0, 1, 2, 16}) { // no threads asked for means the caller alone
        frames = -1;
        const std::vector<float> f = e.encodeLong(longAudio, frames, threads);
        EXPECT_EQ(frames, 1500) << threads; // the windows give nothing, so every frame stays zero
        ASSERT_EQ(f.size(), 1500u * 768u) << threads;
        for (float v : f)
            ASSERT_EQ(v, 0.0f) << threads;
    }
}

// Every tensor of the network layers from `first` on, except the one that marks a content encoder.
std::set<std::string> layersFrom(int first) {
    std::set<std::string> names;
    const test::QvwWriter full = test::contentModel(1);
    const std::string h = full.header();
    for (std::size_t at = h.find("\"encoder.layers."); at != std::string::npos; at = h.find("\"encoder.layers.", at + 1)) {
        const std::string name = h.substr(at + 1, h.find('"', at + 1) - at - 1);
        const int layer = std::stoi(name.substr(15));
        if (layer >= first && name != "encoder.layers.11.final_layer_norm.weight")
            names.insert(name);
    }
    return names;
}

TEST(ContentEncoder, LoadNamesWhatIsWrongWithTheFile) {
    test::ScratchDir dir;
    const std::string path = dir.file("content.qvw");
    struct Case {
        const char* what;
        test::ContentModelOptions opt;
        std::string message;
    };
    test::ContentModelOptions noFinalNorm;
    noFinalNorm.omit = layersFrom(0);
    noFinalNorm.omit.insert("encoder.layers.11.final_layer_norm.weight");
    test::ContentModelOptions onlyFinalNorm = noFinalNorm;
    onlyFinalNorm.omit.erase("encoder.layers.11.final_layer_norm.weight");
    onlyFinalNorm.omit.insert("feature_extractor.conv_layers.0.conv.weight");
    test::ContentModelOptions query;
    query.omit = layersFrom(1);
    query.misshapen = "encoder.layers.0.attention.q_proj.weight";
    test::ContentModelOptions conv;
    conv.omit = layersFrom(0);
    conv.misshapen = "feature_extractor.conv_layers.3.conv.weight";
    test::ContentModelOptions norm;
    norm.omit = layersFrom(0);
    norm.misshapen = "feature_projection.layer_norm.bias";
    test::ContentModelOptions posKernel;
    posKernel.omit = layersFrom(0);
    posKernel.posKernel = 130; // would give fewer frames than it is given
    test::ContentModelOptions ffBias;
    ffBias.omit = layersFrom(1);
    ffBias.omit.insert("encoder.layers.0.feed_forward.output_dense.bias");
    test::ContentModelOptions lateBias; // everything but one bias deep in the network
    lateBias.omit = {"encoder.layers.7.attention.k_proj.bias"};
    const Case cases[] = {
        {"no final norm", noFinalNorm, path + ": not a content encoder"},
        {"first convolution", onlyFinalNorm, path + ": missing weight feature_extractor.conv_layers.0.conv.weight"},
        {"query shape", query, path + ": weight encoder.layers.0.attention.q_proj.weight has the wrong shape"},
        {"convolution shape", conv, path + ": weight feature_extractor.conv_layers.3.conv.weight has the wrong shape"},
        {"norm size", norm, path + ": weight feature_projection.layer_norm.bias has the wrong shape"},
        {"positional kernel", posKernel, path + ": weight encoder.pos_conv_embed.conv.weight has the wrong shape"},
        {"feed-forward bias", ffBias, path + ": missing weight encoder.layers.0.feed_forward.output_dense.bias"},
        {"late bias", lateBias, path + ": missing weight encoder.layers.7.attention.k_proj.bias"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(test::writeContentModel(path, 5, c.opt));
        ContentEncoder e;
        std::string err;
        EXPECT_FALSE(e.load(path, err)) << c.what;
        EXPECT_FALSE(e.loaded()) << c.what;
        EXPECT_EQ(err, c.message) << c.what;
        int frames = -1;
        const std::vector<float> audio = sungTone(16000);
        EXPECT_TRUE(e.encode(audio.data(), 16000, frames).empty()) << c.what;
        EXPECT_EQ(frames, 0) << c.what;
    }
    // A message already in err stays when the file is merely not an encoder.
    ASSERT_TRUE(test::writeContentModel(path, 5, noFinalNorm));
    ContentEncoder e;
    std::string err = "earlier";
    EXPECT_FALSE(e.load(path, err));
    EXPECT_EQ(err, "earlier");
    // The weight file's own failures come through unchanged.
    err.clear();
    EXPECT_FALSE(e.load(dir.file("absent.qvw"), err));
    EXPECT_EQ(err, "cannot open " + dir.file("absent.qvw"));
}

TEST(ContentEncoderWindows, WindowsCoverTheInput) {
    using W = ContentEncoder::WindowList;
    EXPECT_EQ(ContentEncoder::windowsFor(0), W{});
    EXPECT_EQ(ContentEncoder::windowsFor(-5), W{});
    EXPECT_EQ(ContentEncoder::windowsFor(1), (W{{0, 1}}));
    EXPECT_EQ(ContentEncoder::windowsFor(480000), (W{{0, 480000}}));
    EXPECT_EQ(ContentEncoder::windowsFor(480001), (W{{0, 480000}, {448000, 32001}}));
    EXPECT_EQ(ContentEncoder::windowsFor(960000), (W{{0, 480000}, {448000, 480000}, {896000, 64000}}));
    EXPECT_EQ(ContentEncoder::windowsFor(928000), (W{{0, 480000}, {448000, 480000}}));
    // Three minutes of audio: every later window starts 28 s after the one before, the last one longer than
    // the overlap.
    const W w = ContentEncoder::windowsFor(2880000);
    ASSERT_EQ(w.size(), 7u);
    for (std::size_t i = 1; i < w.size(); ++i)
        EXPECT_EQ(w[i].first, w[i - 1].first + 448000);
    EXPECT_EQ(w.back().first + w.back().second, 2880000);
    EXPECT_GT(w.back().second, 32000);
}

// Windows as an encoder would return them: the frame count of a window of L samples, each value marked
// with its window and frame so the assembly can be checked value by value.
std::vector<ContentEncoder::Window> markedWindows(const ContentEncoder::WindowList& list) {
    std::vector<ContentEncoder::Window> out;
    std::uint64_t r = 1234;
    for (const auto& [start, length] : list) {
        ContentEncoder::Window w;
        w.frames = length >= 400 ? (length - 400) / 320 + 1 : 0;
        w.features.resize(static_cast<std::size_t>(w.frames) * 768);
        for (float& v : w.features)
            v = test::detail::uniform(r);
        out.push_back(std::move(w));
    }
    return out;
}

TEST(ContentEncoderWindows, AssemblyCrossFadesOverlaps) {
    const int n = 960000;
    const ContentEncoder::WindowList list = ContentEncoder::windowsFor(n);
    const std::vector<ContentEncoder::Window> enc = markedWindows(list);
    ASSERT_EQ(enc[0].frames, 1499);
    ASSERT_EQ(enc[2].frames, 199);
    int frames = 0;
    const std::vector<float> out = ContentEncoder::assemble(list, enc, n, frames);
    ASSERT_EQ(frames, 3000);
    ASSERT_EQ(out.size(), 3000u * 768u);
    auto at = [&](int f, int c) { return out[static_cast<std::size_t>(f) * 768 + static_cast<std::size_t>(c)]; };
    auto win = [&](int i, int j, int c) { return enc[static_cast<std::size_t>(i)].features[static_cast<std::size_t>(j) * 768 + static_cast<std::size_t>(c)]; };
    for (int c = 0; c < 768; ++c) {
        // Covered by one window alone: exactly that window's frame, faded or not.
        EXPECT_EQ(at(0, c), win(0, 0, c));
        EXPECT_EQ(at(1398, c), win(0, 1398, c));
        EXPECT_EQ(at(1499, c), win(1, 99, c)); // window 0 gives 1499 frames; window 1 is still fading in
        EXPECT_EQ(at(2000, c), win(1, 600, c));
        EXPECT_EQ(at(2998, c), win(2, 198, c));
        // Past every window's frames: zero.
        EXPECT_EQ(at(2999, c), 0.0f);
        // In an overlap: the two windows mixed by their normalised weights.
        const float w0 = static_cast<float>(1499 - 1450) / 101.0f; // window 0 fading out at its frame 1450
        const float w1 = static_cast<float>(50 + 1) / 101.0f;      // window 1 fading in at its frame 50
        const double want = (w0 * static_cast<double>(win(0, 1450, c)) + w1 * static_cast<double>(win(1, 50, c))) / (w0 + w1);
        EXPECT_NEAR(at(1450, c), want, 1e-6);
    }
}

TEST(ContentEncoderWindows, AssemblyEdges) {
    int frames = -1;
    EXPECT_TRUE(ContentEncoder::assemble({}, {}, 0, frames).empty());
    EXPECT_EQ(frames, 0);
    // A frame count from n / 320, whatever the windows give; a window with no frames adds nothing.
    const ContentEncoder::WindowList list = ContentEncoder::windowsFor(480650);
    std::vector<ContentEncoder::Window> enc = markedWindows(list);
    enc[1] = ContentEncoder::Window{};
    const std::vector<float> out = ContentEncoder::assemble(list, enc, 480650, frames);
    EXPECT_EQ(frames, 1502);
    // Window 0 ends before the input does, so its last 100 frames fade out, yet alone they come back whole.
    EXPECT_EQ(out[1450u * 768u], enc[0].features[1450u * 768u]);
    EXPECT_EQ(out[1500u * 768u], 0.0f);
}

}  // namespace
}  // namespace quillmora::studio
