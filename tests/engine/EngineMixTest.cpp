#include "engine/OfflineRender.h"
#include "tests/support/EngineBlockTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quillmora {
namespace {

using test::choirOnlyParams;
using test::preparedEngine;

std::vector<float> sungLead(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = 0.2f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 48000.0f);
    return x;
}

// The mix of blocks whose choir buses the test writes: one click on the soprano's left side, then silence.
struct MixRun {
    std::vector<float> left, right;
};

MixRun mixClick(ChoirEngine& e, int blocks, float click = 1.0f) {
    MixRun run;
    const int n = e.blockSize;
    for (int b = 0; b < blocks; ++b) {
        for (auto& bus : e.choirBus)
            std::fill(bus.begin(), bus.end(), 0.0f);
        if (b == 0)
            e.choirBus[0][0] = click;
        e.mixOutput(n);
        run.left.insert(run.left.end(), e.channelBlock[0].begin(), e.channelBlock[0].end());
        run.right.insert(run.right.end(), e.channelBlock[1].begin(), e.channelBlock[1].end());
    }
    return run;
}

double energy(const std::vector<float>& x, std::size_t from, std::size_t count) {
    double s = 0.0;
    for (std::size_t i = from; i < from + count && i < x.size(); ++i)
        s += static_cast<double>(x[i]) * x[i];
    return s;
}

// An engine whose mix runs at the choir gain of a single singer from its first sample.
std::unique_ptr<ChoirEngine> mixEngine(const EngineParams& p) {
    auto e = preparedEngine();
    e->params = p;
    e->choirGainState = 0.6f;
    e->leadGainState = 1.0f;
    e->roomSendState = p.reverb;
    return e;
}

TEST(EngineMix, EchoDelayFollowsTheHostTempoOrDefaultsTo120) {
    struct Case {
        double bpm; // 0: no tempo from the host
        int echotime;
        std::size_t delay;
    } cases[] = {{100.0, 3, 28800}, {0.0, 3, 24000}, {100.0, 2, 21600}, {120.0, 0, 6000},
                 {15.0, 3, 24000} /* too slow to trust */, {40.0, 5, 120007} /* capped by the ring */};
    for (const Case& c : cases) {
        EngineParams p;
        p.echo = 1.0f;
        p.echofeedback = 0.0f;
        p.echotime = c.echotime;
        auto e = mixEngine(p);
        if (c.bpm > 0.0) {
            TransportInfo t;
            t.positionValid = t.tempoValid = true;
            t.bpm = c.bpm;
            std::vector<float> in(128, 0.0f);
            e->process(in.data(), nullptr, nullptr, 128, p, nullptr, 0, t);
            e->params = p;
            e->choirGainState = 0.6f;
        }
        const MixRun run = mixClick(*e, static_cast<int>(c.delay / 128) + 3);
        EXPECT_FLOAT_EQ(run.left[0], 0.6f);
        std::size_t found = 0;
        for (std::size_t i = 1; i < run.left.size(); ++i)
            if (run.left[i] != 0.0f) {
                found = i;
                break;
            }
        EXPECT_EQ(found, c.delay) << c.bpm << " bpm, echo time " << c.echotime;
        EXPECT_FLOAT_EQ(run.left[found], e->choirGainState) << "the first repeat is unfiltered";
    }
}

// A click on the left returns on the left, then on the right, then on the left again, each later repeat
// passing the band and the feedback once more.
TEST(EngineMix, EchoRepeatsAlternateSidesLikeAPingPong) {
    EngineParams p;
    p.echo = 1.0f;
    p.echofeedback = 1.0f; // acts as 0.85
    auto e = mixEngine(p);
    const std::size_t d = 24000;
    const MixRun run = mixClick(*e, static_cast<int>(4 * d / 128) + 2);
    const std::size_t w = 2000;
    const double first = energy(run.left, d, w), second = energy(run.right, 2 * d, w),
                 third = energy(run.left, 3 * d, w);
    EXPECT_FLOAT_EQ(run.left[d], 0.6f);
    EXPECT_EQ(energy(run.right, d, w), 0.0);
    EXPECT_GT(second, 1e-6);
    EXPECT_LT(energy(run.left, 2 * d, w), second * 1e-6);
    EXPECT_GT(third, 1e-8);
    EXPECT_LT(energy(run.right, 3 * d, w), third * 1e-3);
    EXPECT_LT(second, first);
    EXPECT_LT(third, second);
    // Feedback 1.0 is held at 0.85: the same run at 0.85 is identical.
    p.echofeedback = 0.85f;
    auto same = mixEngine(p);
    const MixRun again = mixClick(*same, static_cast<int>(4 * d / 128) + 2);
    EXPECT_EQ(run.left, again.left);
    EXPECT_EQ(run.right, again.right);
}

TEST(EngineMix, TheMainPairClipsSoftlyAtTwoKnees) {
    EngineParams p;
    p.reverb = 0.0f;
    auto e = mixEngine(p);
    const MixRun knee = mixClick(*e, 1, 1.5f); // 0.6 x 1.5 = 0.9
    EXPECT_FLOAT_EQ(knee.left[0], 0.8f + 0.2f * std::tanh(0.5f));
    auto loud = mixEngine(p);
    const MixRun full = mixClick(*loud, 1, 1000.0f);
    EXPECT_FLOAT_EQ(full.left[0], 0.95f + 0.05f * std::tanh(1.0f)) << "1.0 from the first knee, then the second";
    EXPECT_LE(full.left[0], 1.0f);
    EXPECT_FLOAT_EQ(loud->channelBlock[2][0], 600.0f) << "the section channels are not clipped";
}

// After a reset the choir and lead gains fade in over the first block; the room send starts where it is.
TEST(EngineMix, OutputGainsFadeInOverTheFirstBlockAfterReset) {
    auto e = preparedEngine();
    EngineParams p;
    p.reverb = 0.5f;
    e->params = p;
    e->reset();
    EXPECT_EQ(e->choirGainState, 0.0f);
    EXPECT_EQ(e->leadGainState, 0.0f);
    EXPECT_EQ(e->roomSendState, 0.5f);
    for (int b = 0; b < 2; ++b) {
        for (auto& bus : e->choirBus)
            std::fill(bus.begin(), bus.end(), 0.5f);
        e->mixOutput(128);
        for (int k = 0; k < 128; k += 32) {
            const float g = b == 0 ? 0.6f * static_cast<float>(k) / 128.0f : 0.6f;
            EXPECT_NEAR(e->channelBlock[2][static_cast<std::size_t>(k)], g * 0.5f, 1e-6f) << b << " " << k;
            EXPECT_NEAR(e->channelBlock[10][static_cast<std::size_t>(k)], g * 0.5f * 0.5f, 1e-6f);
        }
    }
    EXPECT_EQ(e->leadGainState, 1.0f);
}

OfflineResult renderWith(const EngineParams& p, bool withLead = true) {
    auto e = preparedEngine();
    OfflineJob job = test::singingJob(*e, 0.4, p);
    if (withLead)
        job.leadAudio = sungLead(19200);
    return renderOffline(*e, job);
}

bool sectionsSilent(const OfflineResult& r) {
    for (int ch = 2; ch <= 11; ++ch)
        if (!test::allZero(r.channels[static_cast<std::size_t>(ch)]))
            return false;
    return true;
}

// Blend, solo and mute of the lead and the choir level, heard on the rendered channels.
TEST(EngineMix, BlendLeadSoloLeadMuteAndChoirLevelShapeTheMix) {
    const OfflineResult both = renderWith(choirOnlyParams());
    EXPECT_GT(test::rms(both.channels[2]), 1e-4);
    EXPECT_GT(test::rms(both.channels[12]), 0.1);
    EXPECT_NE(both.channels[0], both.channels[12]);

    // Only the lead in the main pair: exactly the lead pair.
    for (auto change : {+[](EngineParams& p) { p.blend = 0.0f; }, +[](EngineParams& p) { p.leadsolo = true; },
                        +[](EngineParams& p) { p.choirlevel = -60.0f; }}) {
        EngineParams p = choirOnlyParams();
        change(p);
        const OfflineResult r = renderWith(p);
        EXPECT_TRUE(sectionsSilent(r));
        EXPECT_EQ(r.channels[0], r.channels[12]);
        EXPECT_EQ(r.channels[1], r.channels[13]);
    }

    // No lead in the main pair, the choir as without any lead; the lead pair keeps it.
    EngineParams muted = choirOnlyParams();
    muted.leadmute = true;
    EngineParams blendOne = choirOnlyParams();
    blendOne.blend = 1.0f;
    const OfflineResult m = renderWith(muted);
    const OfflineResult b1 = renderWith(blendOne);
    const OfflineResult noLead = renderWith(choirOnlyParams(), false);
    EXPECT_EQ(m.channels[0], noLead.channels[0]);
    EXPECT_EQ(b1.channels[0], noLead.channels[0]);
    EXPECT_EQ(m.channels[12], both.channels[12]);
    EXPECT_EQ(m.channels[2], both.channels[2]);

    // Blend 0.25 halves the choir; 0.75 halves the lead.
    EngineParams quarter = choirOnlyParams();
    quarter.blend = 0.25f;
    const OfflineResult q = renderWith(quarter);
    EXPECT_NEAR(test::rms(q.channels[2], 4800) / test::rms(both.channels[2], 4800), 0.5, 1e-3);
}

// Moving the lead from 1.2 m back to the microphone fades the staged lead into the dry one within a block;
// then the lead leaves the stage.
TEST(EngineMix, TheLeadReturnsFromTheStageToTheDryPathInOneBlock) {
    auto e = preparedEngine();
    OfflineJob job;
    job.leadAudio = sungLead(48000);
    job.duration = 1.0;
    job.blockLength = 128;
    job.stems = true;
    job.params = choirOnlyParams();
    job.blockHook = [](double at, EngineParams& p) { p.leadx = at < 0.5 ? 1.2f : 0.0f; };
    const OfflineResult r = renderOffline(*e, job);
    // The hook's time is the block's input time and the lead is heard 0.09 s after it was sung, so the block
    // that moves it back (the first block from 0.5 s, at 24064) carries the lead of result samples from
    // 24064 - leadDelay on.
    const std::size_t back = 24064 - static_cast<std::size_t>(e->leadDelay);
    // While staged the stage pair differs from the dry lead and leans right.
    EXPECT_NE(r.channels[12][10000], job.leadAudio[10000]);
    EXPECT_GT(test::rms(r.channels[13], 4000, back - 512), 2.0 * test::rms(r.channels[12], 4000, back - 512));
    // One block after the move the stage pair is the dry lead again, sample for sample.
    for (std::size_t i = back + 128; i < 48000; ++i)
        ASSERT_EQ(r.channels[12][i], job.leadAudio[i]) << i;
    EXPECT_FALSE(e->leadPlaced);
}

// The air shelf listens to the dry choir: a choir brighter than its body calls for is cut above 5 kHz (at
// most 12 dB), a dark or silent one passes untouched.
TEST(EngineMix, TheAirShelfTamesABrightChoirAndLeavesADarkOneAlone) {
    const auto run = [](ChoirEngine& e, auto dry, float toneHz, int blocks) {
        std::uint64_t r = 0x2545f4914f6cdd1dull;
        double in = 0.0, out = 0.0;
        for (int b = 0; b < blocks; ++b) {
            for (int k = 0; k < 128; ++k) {
                r ^= r << 13;
                r ^= r >> 7;
                r ^= r << 17;
                const double t = (b * 128 + k) / 48000.0;
                e.dryChoir[static_cast<std::size_t>(k)] = dry(t, static_cast<float>(r >> 40) / 16777216.0f - 0.5f);
                for (auto& bus : e.choirBus)
                    bus[static_cast<std::size_t>(k)] = static_cast<float>(0.1 * std::sin(2.0 * 3.141592653589793 * toneHz * t));
            }
            const std::vector<float> before = e.choirBus[3];
            e.applyChoirAir(e.params, 128);
            EXPECT_TRUE(test::allZero(e.dryChoir));
            if (b >= blocks - 100) {
                in += test::rms(before);
                out += test::rms(e.choirBus[3]);
            }
        }
        return out / in;
    };
    const auto noise = [](double, float n) { return 0.2f * n; };
    const auto dark = [](double t, float) { return static_cast<float>(0.1 * std::sin(2.0 * 3.141592653589793 * 300.0 * t)); };
    const auto silence = [](double, float) { return 0.0f; };

    auto bright = preparedEngine();
    EXPECT_NEAR(test::db(run(*bright, noise, 10000.0f, 750)), -11.0, 1.5) << "air band cut";
    EXPECT_LT(bright->airGainDb, -11.0f);
    EXPECT_NEAR(test::db(run(*bright, noise, 200.0f, 100)), 0.0, 0.3) << "body untouched";

    auto darkChoir = preparedEngine();
    EXPECT_EQ(run(*darkChoir, dark, 10000.0f, 750), 1.0);
    EXPECT_GT(darkChoir->airGainDb, -0.01f);

    auto quiet = preparedEngine();
    EXPECT_EQ(run(*quiet, silence, 10000.0f, 200), 1.0);
    EXPECT_EQ(quiet->airGainDb, 0.0f);
    EXPECT_EQ(quiet->airSeconds, 0.0f);
}

} // namespace
} // namespace quillmora
