/*
 * Checks how long audio is turned into content, one row of 768 values per 320 samples, by running
 * a model over overlapping windows and cross-fading the shared frames. A fake model records its
 * input and fills its output by a chosen rule, so window starts, zero padding and fade weights can
 * be read straight from the result. Content must first receive a model through use or load; until
 * then encode fails with a message. The last test takes the load path with a package on disk and
 * compares the blend with windows encoded by hand.
 */
#include "studio/AiContent.h"

#include "studio/ContentEncoder.h"
#include "tests/support/ModelPackage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quillmora::studio {
namespace {

namespace fs = std::filesystem;

// A content model that shows what it was given: every output row of a window is filled by `row`, from the
// window's first input sample and the row index, and every call is recorded.
class FakeContent final : public AiModel {
public:
    // The length passed in is the fixed window the fake reports for axis 1 of "audio"; 0 stands
    // for a model that has none.
    explicit FakeContent(int samples) : samples_(samples) {}

    int inputDim(const std::string& name, int axis) const override {
        return name == "audio" && axis == 1 ? samples_ : (name == "audio" && axis == 0 ? 1 : 0);
    }
    // Each call copies its whole input before filling the output, so a test can look at the
    // padding afterwards. The recording vector has no lock, so encode must not enter run from two
    // threads at once when several workers share the model. A set failWith returns before anything
    // is recorded.
    bool run(const std::vector<Input>& inputs, const std::string& outputName, float* out, std::size_t count,
             std::string& err) const override {
        if (!failWith.empty()) {
            err = failWith;
            return false;
        }
        const auto* audio = static_cast<const float*>(inputs.at(0).data);
        calls.push_back(std::vector<float>(audio, audio + samples_));
        EXPECT_EQ(inputs.at(0).shape, (std::vector<std::int64_t>{1, samples_}));
        EXPECT_EQ(outputName, "content");
        const std::size_t rows = count / 768;
        // The row rule also gets the number of the call, counted from 0, which lets a test paint
        // each window in its own value.
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t k = 0; k < 768; ++k)
                out[i * 768 + k] = row(audio[0], static_cast<int>(i), static_cast<int>(calls.size()) - 1);
        return true;
    }
    const std::string& identity() const override { return identity_; }

    // With audio that holds its own index, first / 320 is the frame at which the window starts, so
    // adding the row gives the frame's place in the whole audio. Row 20 of the window starting at
    // sample 48000 gives 150 + 20 = 170, the same as row 170 of the first window.
    std::function<float(float first, int i, int window)> row = [](float first, int i, int) {
        return first / 320.0f + static_cast<float>(i); // the audio holds its own sample index
    };
    std::string failWith;
    mutable std::vector<std::vector<float>> calls;

private:
    std::int64_t samples_;
    std::string identity_;
};

// Floats hold whole numbers exactly up to 16777216, so the 192000 samples used here can be
// compared without a tolerance.
std::vector<float> indexAudio(int n) {
    std::vector<float> a(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        a[static_cast<std::size_t>(i)] = static_cast<float>(i);
    return a;
}

// Windows of 250 frames over 600 frames of audio.
struct Windows250 : ::testing::Test {
    // The model passes into content's ownership and the raw pointer stays valid while content
    // holds it. 251 x 320 samples give 250 frames because a window yields one frame less than its
    // length in whole hops.
    void SetUp() override {
        auto m = std::make_unique<FakeContent>(251 * 320);
        fake = m.get();
        std::string err;
        ASSERT_TRUE(content.use(std::move(m), err)) << err;
    }
    AiContent content;
    FakeContent* fake = nullptr;
};

TEST_F(Windows250, WindowsStartEveryHundredAndFiftyFrames) {
    EXPECT_EQ(content.inputSamples(), 80320);
    EXPECT_EQ(content.windowFrames(), 250);
    const std::vector<float> audio = indexAudio(600 * 320);
    int frames = 0;
    std::string err;
    const std::vector<float> c = content.encode(audio.data(), static_cast<int>(audio.size()), frames, err);
    ASSERT_EQ(frames, 600);
    ASSERT_EQ(c.size(), 600u * 768);
    ASSERT_EQ(fake->calls.size(), 4u);
    // Windows share 100 frames, so each starts 250 - 100 = 150 after the one before. The third
    // ends at frame 550, short of 600, which is why a fourth is needed.
    const int starts[] = {0, 150, 300, 450};
    for (int w = 0; w < 4; ++w)
        EXPECT_EQ(fake->calls[w][0], static_cast<float>(starts[w] * 320)) << "window " << w;
    // The last window runs past the audio and is padded with zeros.
    EXPECT_EQ(fake->calls[3][150 * 320 - 1], static_cast<float>(600 * 320 - 1));
    EXPECT_EQ(fake->calls[3][150 * 320], 0.0f);
    EXPECT_EQ(fake->calls[3].back(), 0.0f);
    // Every window says the same about the frames it shares, so the cross-fade gives that back.
    for (int f = 0; f < 600; ++f)
        EXPECT_NEAR(c[static_cast<std::size_t>(f) * 768 + 17], static_cast<float>(f), 1e-3f) << f;
}

// Over the 100 shared frames the old window weighs (100 - i) / 101 and the new one (i + 1) / 101,
// which add up to one. At i = 0 that gives (100 + 2) / 101 = 1.0099, at i = 99 (1 + 200) / 101 =
// 1.9901. Neither end of the fade reaches zero weight.
TEST_F(Windows250, CrossFadesAddToOneWithNoFadeAtTheEnds) {
    fake->row = [](float, int, int window) { return static_cast<float>(window + 1); };
    const std::vector<float> audio = indexAudio(600 * 320);
    int frames = 0;
    std::string err;
    const std::vector<float> c = content.encode(audio.data(), static_cast<int>(audio.size()), frames, err);
    ASSERT_EQ(frames, 600);
    auto at = [&](int f) { return c[static_cast<std::size_t>(f) * 768]; };
    EXPECT_EQ(at(0), 1.0f) << "the first window has no fade-in";
    EXPECT_EQ(at(149), 1.0f);
    for (int i : {0, 49, 99}) // first window fading out, second fading in
        EXPECT_NEAR(at(150 + i), (1.0f * (100 - i) + 2.0f * (i + 1)) / 101.0f, 1e-5f) << i;
    // Frames 250 to 299 belong to the second window alone and must come through unchanged.
    EXPECT_EQ(at(250), 2.0f);
    EXPECT_EQ(at(550), 4.0f) << "the last window has no fade-out";
    EXPECT_EQ(at(599), 4.0f);
}

TEST_F(Windows250, ShortAudio) {
    std::string err;
    // Starting at -1 shows that encode writes the frame count even when it returns nothing.
    int frames = -1;
    const std::vector<float> audio = indexAudio(1000);
    EXPECT_TRUE(content.encode(audio.data(), 319, frames, err).empty());
    EXPECT_EQ(frames, 0);
    EXPECT_TRUE(fake->calls.empty()) << "no model call below one frame";

    const std::vector<float> one = content.encode(audio.data(), 320, frames, err);
    EXPECT_EQ(frames, 1);
    ASSERT_EQ(one.size(), 768u);
    ASSERT_EQ(fake->calls.size(), 1u);
    EXPECT_EQ(fake->calls[0][319], 319.0f);
    EXPECT_EQ(fake->calls[0][320], 0.0f) << "zero-padded to the model's length";
    EXPECT_EQ(one[0], 0.0f) << "only the first row of the window is used";

    // 1000 / 320 = 3.125, so the last 40 samples add no frame of their own.
    const std::vector<float> three = content.encode(audio.data(), 1000, frames, err);
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(three.size(), 3u * 768);
    EXPECT_EQ(three[2 * 768], 2.0f);
}

// One refused window leaves no partial content behind, and the model's own text is passed on
// behind a prefix.
TEST_F(Windows250, FailedWindowFailsTheWholeCall) {
    fake->failWith = "input audio has no data";
    const std::vector<float> audio = indexAudio(600 * 320);
    int frames = 0;
    std::string err;
    EXPECT_TRUE(content.encode(audio.data(), static_cast<int>(audio.size()), frames, err).empty());
    EXPECT_EQ(err, "ContentVec: input audio has no data");
}

// The default row rule ignores the number of the call, so results stay equal however the workers'
// windows interleave. The total counts the single run as well: 5 calls x 4 windows = 20.
TEST_F(Windows250, WorkersShareOneModel) {
    const std::vector<float> audio = indexAudio(600 * 320);
    int frames = 0;
    std::string err;
    const std::vector<float> alone = content.encode(audio.data(), static_cast<int>(audio.size()), frames, err);
    std::vector<std::vector<float>> got(4);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            int f = 0;
            std::string e;
            got[static_cast<std::size_t>(t)] = content.encode(audio.data(), static_cast<int>(audio.size()), f, e);
        });
    for (std::thread& w : workers)
        w.join();
    for (const auto& g : got)
        EXPECT_EQ(g, alone);
    EXPECT_EQ(fake->calls.size(), 20u) << "four windows per call";
}

TEST(AiContent, NotLoaded) {
    AiContent content;
    EXPECT_FALSE(content.isLoaded());
    const std::vector<float> audio(3200, 0.1f);
    int frames = 0;
    std::string err;
    EXPECT_TRUE(content.encode(audio.data(), 3200, frames, err).empty());
    // The frame count comes from the length alone, 3200 / 320 = 10, so it is filled in even though
    // no model is there.
    EXPECT_EQ(frames, 10);
    EXPECT_EQ(err, "ContentVec is not loaded");
}

TEST(AiContent, ModelsWithoutAUsableWindowAreRefused) {
    // The step between windows is the window's frames minus the 100 shared ones. At 100 frames or
    // fewer it would be zero or negative and the windows would never get past the start. 32639 /
    // 320 rounds down to 101, minus one is 100 and refused; one more sample makes 101 and a step
    // of 1.
    const struct {
        int samples;
        std::string message; // empty: accepted
    } kCases[] = {
        {0, "ContentVec's model has no fixed length"},
        {32000, "ContentVec's model window is too short: 32000 samples give 99 frames, more than 100 are needed"},
        {32639, "ContentVec's model window is too short: 32639 samples give 100 frames, more than 100 are needed"},
        {32640, ""}, // 101 frames: windows advance by one frame
    };
    for (const auto& c : kCases) {
        AiContent content;
        std::string err;
        EXPECT_EQ(content.use(std::make_unique<FakeContent>(c.samples), err), c.message.empty()) << c.samples;
        EXPECT_EQ(err, c.message) << c.samples;
        EXPECT_EQ(content.isLoaded(), c.message.empty()) << c.samples;
    }

    // A refused model leaves the one held before.
    AiContent content;
    std::string err;
    ASSERT_TRUE(content.use(std::make_unique<FakeContent>(251 * 320), err)) << err;
    EXPECT_FALSE(content.use(std::make_unique<FakeContent>(0), err));
    EXPECT_TRUE(content.isLoaded());
    EXPECT_EQ(content.windowFrames(), 250);
}

TEST(AiContent, MissingPackageGivesTheBridgesMessage) {
    // The folder is removed first so that remains of an aborted run cannot supply the manifest
    // whose absence is tested.
    const fs::path root = fs::temp_directory_path() / "quillmora-aicontent-missing";
    fs::remove_all(root);
    AiContent content;
    std::string err;
    EXPECT_FALSE(content.load((root / "ai").string(), (root / "cache").string(), err));
    EXPECT_EQ(err, "content could not be prepared: " + (root / "ai" / "content.mlpackage").string() +
                       " has no Manifest.json");
    fs::remove_all(root);
}

// The stand-in content package runs the studio's own encoder: its frames are the encoder's, window by window.
TEST(AiContentPackage, FramesAreTheEncodersOwn) {
    const fs::path root = fs::temp_directory_path() / "quillmora-aicontent-package";
    fs::remove_all(root);
    const int W = 150;
    // A window of 150 frames needs 151 hops, 48320 samples, because the model gives one frame less
    // than it has hops.
    const int samples = (W + 1) * 320;
    ASSERT_TRUE(test::writeModelPackage(root / "ai", "content", "{\"model\": \"content\"}",
                                        test::contentPackageModel(7, samples)));
    AiContent content;
    std::string err;
    ASSERT_TRUE(content.load((root / "ai").string(), (root / "cache").string(), err)) << err;
    // Loading leaves a prepared copy of the package in the cache folder.
    EXPECT_TRUE(fs::exists(root / "cache" / "content.mlmodelc" / "model.qvw"));
    EXPECT_EQ(content.windowFrames(), W);

    // 200 frames: windows at frames 0 and 50, sharing frames 50..149.
    std::vector<float> audio(200 * 320);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.1f * std::sin(0.31f * static_cast<float>(i));
    int frames = 0;
    const std::vector<float> c = content.encode(audio.data(), static_cast<int>(audio.size()), frames, err);
    ASSERT_EQ(frames, 200) << err;

    ContentEncoder encoder;
    ASSERT_TRUE(encoder.load((root / "ai" / "content.mlpackage" / "model.qvw").string(), err)) << err;
    std::vector<float> window0(audio.begin(), audio.begin() + samples);
    // From frame 50 the audio has 150 x 320 = 48000 samples left, 320 short of the window. The
    // zeros filled in here must match the padding that encode adds, or the second window would
    // differ.
    std::vector<float> window1(static_cast<std::size_t>(samples), 0.0f);
    std::copy(audio.begin() + 50 * 320, audio.end(), window1.begin());
    int t0 = 0, t1 = 0;
    const std::vector<float> e0 = encoder.encode(window0.data(), samples, t0);
    const std::vector<float> e1 = encoder.encode(window1.data(), samples, t1);
    ASSERT_EQ(t0, W);
    ASSERT_EQ(t1, W);

    auto frame = [](const std::vector<float>& v, int f) { return std::vector<float>(v.begin() + f * 768, v.begin() + (f + 1) * 768); };
    // Frames covered by one window carry a single weight, so they are compared exactly; blended
    // frames get a small tolerance.
    for (int f : {0, 1, 49})
        EXPECT_EQ(frame(c, f), frame(e0, f)) << "frame " << f << " from the first window alone";
    for (int f : {150, 175, 199})
        EXPECT_EQ(frame(c, f), frame(e1, f - 50)) << "frame " << f << " from the second window alone";
    for (int i : {0, 50, 99}) {
        // Frame 50 is row 50 of the first window and row 0 of the second, with weights 100/101 and
        // 1/101.
        const float w0 = (100.0f - static_cast<float>(i)) / 101.0f, w1 = (static_cast<float>(i) + 1.0f) / 101.0f;
        for (int k : {0, 383, 767}) {
            const float mixed = (e0[static_cast<std::size_t>((50 + i) * 768 + k)] * w0 +
                                 e1[static_cast<std::size_t>(i * 768 + k)] * w1) / (w0 + w1);
            EXPECT_NEAR(c[static_cast<std::size_t>((50 + i) * 768 + k)], mixed, 1e-4f) << 50 + i;
        }
    }
    fs::remove_all(root);
}

} // namespace
} // namespace quillmora::studio
