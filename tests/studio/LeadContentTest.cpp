// The lead's content computed while it is sung: windows encoded ahead as soon as the take reaches far enough,
// joined at the end into exactly what encoding the whole take gives. The encoder is the generated one.

#include "studio/LeadContent.h"

#include "studio/StudioVoices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace quillmora::studio {
namespace {

namespace fs = std::filesystem;

const fs::path kGenerated = QUILLMORA_STUDIO_VOICE_FILES;

TEST(StudioThreads, DefaultAndWaitingCounts) {
    const struct {
        unsigned hc;
        int base, waiting;
    } kCases[] = {{0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 2}, {6, 2, 4}, {8, 3, 6}, {16, 3, 6}, {64, 3, 6}};
    for (const auto& c : kCases) {
        EXPECT_EQ(defaultStudioThreads(c.hc), c.base) << c.hc;
        EXPECT_EQ(studioThreadsWaiting(c.hc), c.waiting) << c.hc;
    }
    EXPECT_GE(studioThreadsWaiting(), defaultStudioThreads());
}

// A sung-like lead: a gliding voiced tone with a few harmonics, breathing every 2.3 s.
std::vector<float> lead(double rate, double seconds) {
    const auto n = static_cast<std::size_t>(rate * seconds);
    std::vector<float> x(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f = 200.0 + 80.0 * std::sin(2.0 * M_PI * t / 6.1);
        phase += 2.0 * M_PI * f / rate;
        const double gate = std::fmod(t, 2.3) < 2.0 ? 1.0 : 0.0;
        x[i] = static_cast<float>(gate * (0.3 * std::sin(phase) + 0.12 * std::sin(2 * phase) + 0.05 * std::sin(3 * phase)));
    }
    return x;
}

class LeadContentVoices : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        voices = new StudioVoices;
        std::string err;
        ASSERT_TRUE(voices->encoder.load((kGenerated / "content.qvw").string(), err)) << err;
    }
    static void TearDownTestSuite() {
        delete voices;
        voices = nullptr;
    }
    static StudioVoices* voices;
};
StudioVoices* LeadContentVoices::voices = nullptr;

TEST_F(LeadContentVoices, AheadBlockByBlockEqualsTheWholeTake) {
    // 31 s at 48 kHz: windows (0, 480000) and (448000, 48000) at 16 kHz. Window 0 needs every capture sample
    // up to 1439997 + 96 / 0.97 + 2, so it is encoded by the first step with at least 1440098 samples.
    const double rate = 48000.0;
    const std::vector<float> take = lead(rate, 31.0);
    ContentAhead ahead(rate);
    std::int64_t n = 0;
    std::int64_t encodedAt = -1;
    const auto total = static_cast<std::int64_t>(take.size());
    auto feed = [&](std::int64_t to) {
        n = std::min(to, total);
        if (ahead.step(*voices, take.data(), n)) {
            EXPECT_EQ(encodedAt, -1) << "one window only";
            encodedAt = n;
        }
    };
    while (n + 4800 < 1440097)
        feed(n + 4800);
    feed(1440097);
    EXPECT_EQ(ahead.windowsHeld(), 0u);
    feed(1440098);
    EXPECT_EQ(encodedAt, 1440098);
    ASSERT_EQ(ahead.windowsHeld(), 1u);
    EXPECT_EQ(ahead.windows[0].frames, 1499); // (480000 - 400) / 320 + 1
    while (n < total)
        feed(n + 4800); // nothing further: the last window is shorter and left to finish
    EXPECT_EQ(ahead.windowsHeld(), 1u);

    int aheadFrames = 0, wholeFrames = 0;
    const std::vector<float> joined = ahead.finish(*voices, take, aheadFrames, 2);
    const std::vector<float> whole = leadContent(*voices, take, rate, wholeFrames, 1);
    ASSERT_EQ(wholeFrames, 496000 / 320);
    ASSERT_EQ(aheadFrames, wholeFrames);
    ASSERT_EQ(joined.size(), whole.size());
    EXPECT_TRUE(joined == whole);
    double energy = 0.0;
    for (float v : whole) {
        ASSERT_TRUE(std::isfinite(v));
        energy += static_cast<double>(v) * v;
    }
    EXPECT_GT(energy, 0.0);
}

TEST_F(LeadContentVoices, ShortTakesGoThroughTheWholeLead) {
    // At 16 kHz window 0 waits for 479999 + 32 / 0.97 + 2 samples.
    const double rate = 16000.0;
    std::vector<float> take = lead(rate, 30.0);
    take.resize(480033, 0.0f);
    ContentAhead ahead(rate);
    EXPECT_FALSE(ahead.step(*voices, take.data(), 480033));
    EXPECT_EQ(ahead.windowsHeld(), 0u);

    // A take of at most one window is encoded whole even with a window held (here a made-up one, which
    // must not show).
    const std::vector<float> shortTake = lead(rate, 8.0);
    ContentEncoder::Window held;
    held.frames = 1499;
    held.features.assign(1499u * 768u, 9.0f);
    ahead.windows.push_back(held);
    int a = 0, b = 0;
    const std::vector<float> joined = ahead.finish(*voices, shortTake, a, 1);
    const std::vector<float> whole = leadContent(*voices, shortTake, rate, b, 1);
    EXPECT_EQ(a, (128000 - 400) / 320 + 1);
    EXPECT_EQ(b, a);
    EXPECT_TRUE(joined == whole);
}

TEST_F(LeadContentVoices, FinishReusesEveryFullWindowHeld) {
    // 70 s at 16 kHz: windows (0, 480000), (448000, 480000) and (896000, 224000). The first two are taken as
    // held (made-up values show that they are not encoded again); the third, shorter one is always encoded.
    const double rate = 16000.0;
    const std::vector<float> take = lead(rate, 70.0);
    ContentAhead ahead(rate);
    for (const float value : {9.0f, 7.0f}) {
        ContentEncoder::Window held;
        held.frames = 1499;
        held.features.assign(1499u * 768u, value);
        ahead.windows.push_back(held);
    }
    int frames = 0;
    const std::vector<float> joined = ahead.finish(*voices, take, frames, 2);
    ASSERT_EQ(frames, 3500);
    auto at = [&](int f) { return joined[static_cast<std::size_t>(f) * 768 + 5]; };
    EXPECT_EQ(at(0), 9.0f);
    EXPECT_EQ(at(1399), 9.0f);
    EXPECT_GT(at(1450), 7.0f); // the cross-fade of the two held windows
    EXPECT_LT(at(1450), 9.0f);
    EXPECT_EQ(at(1500), 7.0f);
    EXPECT_EQ(at(2799), 7.0f);
    int tailFrames = 0;
    const std::vector<float> tail = voices->encoder.encode(take.data() + 896000, 224000, tailFrames);
    ASSERT_EQ(tailFrames, 699);
    for (int f = 2900; f < 2800 + tailFrames; ++f)
        for (int c = 0; c < 768; ++c)
            ASSERT_EQ(joined[static_cast<std::size_t>(f) * 768 + static_cast<std::size_t>(c)],
                      tail[static_cast<std::size_t>(f - 2800) * 768 + static_cast<std::size_t>(c)])
                << "frame " << f;

}

TEST(LeadContentUnloaded, NothingWithoutAnEncoder) {
    StudioVoices none;
    ContentAhead ahead(48000.0);
    const std::vector<float> take(2000000, 0.1f);
    EXPECT_FALSE(ahead.step(none, take.data(), static_cast<std::int64_t>(take.size())));
    int frames = 7;
    EXPECT_TRUE(ahead.finish(none, take, frames, 0).empty());
    EXPECT_EQ(frames, 0);
    frames = 7;
    EXPECT_TRUE(leadContent(none, take, 48000.0, frames, 0).empty());
    EXPECT_EQ(frames, 0);
}

TEST_F(LeadContentVoices, UnusableInputGivesNoContent) {
    const std::vector<float> take(48000, 0.1f);
    int frames = 7;
    EXPECT_TRUE(leadContent(*voices, {}, 48000.0, frames, 0).empty());
    EXPECT_EQ(frames, 0);
    for (const double rate : {0.0, -48000.0, std::nan(""), 1e12}) {
        frames = 7;
        EXPECT_TRUE(leadContent(*voices, take, rate, frames, 0).empty()) << rate;
        EXPECT_EQ(frames, 0);
        ContentAhead ahead(rate);
        EXPECT_FALSE(ahead.step(*voices, take.data(), 48000));
        frames = 7;
        EXPECT_TRUE(ahead.finish(*voices, take, frames, 0).empty()) << rate;
        EXPECT_EQ(frames, 0);
    }
}

} // namespace
} // namespace quillmora::studio
