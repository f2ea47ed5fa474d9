// Whether a captured lead is heard in the host audio: evidence rises while the timeline is voiced and loud but
// the host is silent, falls while the lead is heard, and the verdict switches above 0.7 and below 0.3.

#include "tests/support/EngineBlockTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillmora {
namespace {

struct CheckedTake {
    std::unique_ptr<ChoirEngine> e = test::preparedEngine(48000.0, 128);
    EngineParams p;
    TransportInfo t;
    std::int64_t at = 0;

    CheckedTake() {
        p.source = 1;
        p.voicesource = 1;
        auto performance = std::make_unique<CapturedPerformance>();
        performance->timeline.totalSamples = 48000 * 20;
        ArticFrame voiced;
        voiced.f0 = 220.0f;
        voiced.clarity = 0.9f;
        voiced.rms = 0.2f;
        performance->timeline.frames.assign(static_cast<std::size_t>(performance->timeline.totalSamples / 192), voiced);
        e->setPerformance(std::move(performance));
        t.positionValid = true;
        t.playing = true;
        block(false);
        // The take counts as one whose lead the host should carry, at its level.
        auto* adopted = const_cast<CapturedPerformance*>(e->performance);
        adopted->sibilanceMeasured = true;
        adopted->level = 0.2f;
    }

    // One engine block with the host carrying the lead or silence; the timeline frames stay voiced and loud.
    void block(bool leadHeard) {
        std::vector<float> in(128, 0.0f);
        if (leadHeard)
            for (int i = 0; i < 128; ++i)
                in[static_cast<std::size_t>(i)] =
                    0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(at + i) / 48000.0f);
        ArticFrame voiced;
        voiced.clarity = 0.9f;
        voiced.rms = 0.2f;
        voiced.f0 = 220.0f;
        std::fill(e->frameHistory.begin(), e->frameHistory.end(), voiced);
        e->lastFrameIndex = (at + 128) / 192;
        t.samplePosition = at;
        e->process(in.data(), nullptr, nullptr, 128, p, nullptr, 0, t);
        at += 128;
    }
};

TEST(LeadAudioCheck, TheLeadCountsAsMissingAboveSevenTenthsAndAsPresentBelowThreeTenths) {
    CheckedTake r;
    const float step = 128.0f / (0.15f * 48000.0f);
    int rising = 0;
    float previous = r.e->leadAudioScore;
    for (int guard = 0; !r.e->leadAudioMissing && guard < 300; ++guard) {
        r.block(false);
        if (r.e->leadAudioScore > previous)
            ++rising;
        if (!r.e->leadAudioMissing) {
            EXPECT_LE(r.e->leadAudioScore, 0.7f + 1e-6f);
        }
        previous = r.e->leadAudioScore;
    }
    ASSERT_TRUE(r.e->leadAudioMissing);
    EXPECT_GT(r.e->leadAudioScore, 0.7f);
    EXPECT_EQ(rising, static_cast<int>(std::ceil(0.7f / step + 1e-4f))) << "about 0.11 s of silence";
    // The score tops out at 1.
    for (int b = 0; b < 40; ++b)
        r.block(false);
    EXPECT_FLOAT_EQ(r.e->leadAudioScore, 1.0f);
    // With the lead heard again the verdict holds until the score falls below 0.3.
    int falling = 0;
    for (int guard = 0; r.e->leadAudioMissing && guard < 400; ++guard) {
        r.block(true);
        ++falling;
        if (r.e->leadAudioMissing) {
            EXPECT_GE(r.e->leadAudioScore, 0.3f - 1e-6f);
        }
    }
    EXPECT_FALSE(r.e->leadAudioMissing);
    EXPECT_LT(r.e->leadAudioScore, 0.3f);
}

// Nothing changes while the transport stands still or the lyric source is not the captured take.
TEST(LeadAudioCheck, OnlyARunningTransportWithTheCapturedTakeIsChecked) {
    for (int variant = 0; variant < 2; ++variant) {
        CheckedTake r;
        if (variant == 0)
            r.t.playing = false;
        else
            r.p.source = 0;
        for (int b = 0; b < 100; ++b)
            r.block(false);
        EXPECT_FLOAT_EQ(r.e->leadAudioScore, 0.0f) << variant;
        EXPECT_FALSE(r.e->leadAudioMissing);
    }
}

} // namespace
} // namespace quillmora
