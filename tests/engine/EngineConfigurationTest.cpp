#include "engine/OfflineRender.h"
#include "tests/support/EngineBlockTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quillmora {
namespace {

using test::choirOnlyParams;
using test::preparedEngine;

void runBlocks(ChoirEngine& e, const EngineParams& p, int blocks = 1) {
    std::vector<float> in(128, 0.0f);
    for (int b = 0; b < blocks; ++b)
        e.process(in.data(), nullptr, nullptr, 128, p, nullptr, 0, TransportInfo{});
}

int seated(const ChoirEngine& e, int section) {
    int n = 0;
    for (int j = 0; j < ChoirEngine::kSeats; ++j)
        n += e.active[static_cast<std::size_t>(section * ChoirEngine::kSeats + j)] ? 1 : 0;
    return n;
}

// Below the middle the conductor leaves only part of each section singing; from the middle up, all of it.
TEST(EngineConfiguration, TheConductorSetsTheActiveShareOfEverySection) {
    struct Case {
        float conductor, fraction;
    } cases[] = {{0.0f, 0.4f}, {0.25f, 0.7f}, {0.5f, 1.0f}, {1.0f, 1.0f}};
    for (const Case& c : cases) {
        auto e = preparedEngine();
        EngineParams p = choirOnlyParams();
        p.people = 48;
        p.conductor = c.conductor;
        runBlocks(*e, p);
        EXPECT_FLOAT_EQ(e->conductor.activeFraction, c.fraction);
        int listed = 0;
        for (int s = 0; s < 4; ++s) {
            const ChoirSection& section = e->choir.sections[static_cast<std::size_t>(s)];
            ASSERT_GT(section.requested, 0);
            const int expected = std::max(1, static_cast<int>(std::lround(c.fraction * section.requested)));
            EXPECT_EQ(section.active, expected) << c.conductor << " section " << s;
            EXPECT_EQ(seated(*e, s), expected);
            listed += expected;
        }
        EXPECT_EQ(e->pendingCount, listed);
        EXPECT_FLOAT_EQ(e->conductor.gain, std::pow(10.0f, (std::clamp(c.conductor, 0.0f, 1.0f) - 0.5f) / 2.0f));
    }
}

// A section switched off, or one the choir type does not use, gets no singer; its channels stay silent.
TEST(EngineConfiguration, SwitchedOffOrUnusedSectionsGetNoSingers) {
    auto e = preparedEngine();
    EngineParams p = choirOnlyParams();
    p.sections[2].enable = false;
    OfflineJob job = test::singingJob(*e, 0.3, p);
    const OfflineResult r = renderOffline(*e, job);
    EXPECT_EQ(e->choir.sections[2].active, 0);
    EXPECT_EQ(seated(*e, 2), 0);
    EXPECT_TRUE(test::allZero(r.channels[6]));
    EXPECT_TRUE(test::allZero(r.channels[7]));
    EXPECT_GT(test::rms(r.channels[4]), 1e-4);

    int checked = 0;
    for (int type = 0; type < 11; ++type) {
        const ChoirTypeProfile& profile = choirTypeProfile(static_cast<ChoirType>(type));
        EngineParams q = choirOnlyParams();
        q.choir = static_cast<std::uint8_t>(type);
        auto f = preparedEngine();
        runBlocks(*f, q);
        for (int s = 0; s < 4; ++s)
            if (profile.sections[static_cast<std::size_t>(s)].weight <= 0.0f) {
                EXPECT_EQ(f->choir.sections[static_cast<std::size_t>(s)].active, 0) << type << " " << s;
                ++checked;
            }
    }
    EXPECT_GT(checked, 0) << "some choir type leaves a section out";
}

// Mute and solo heard on the section channels: a muted section is silent even when soloed, and any solo
// silences every section that is not soloed.
TEST(EngineConfiguration, MuteAndSoloDecideWhichSectionsAreHeard) {
    struct Case {
        const char* name;
        bool solo[4];
        bool mute[4];
        bool heard[4];
    } cases[] = {
        {"nothing", {}, {}, {true, true, true, true}},
        {"alto solo", {false, true, false, false}, {}, {false, true, false, false}},
        {"tenor muted", {}, {false, false, true, false}, {true, true, false, true}},
        {"alto soloed and muted", {false, true, false, false}, {false, true, false, false}, {}},
        {"outer voices soloed", {true, false, false, true}, {}, {true, false, false, true}},
    };
    for (const Case& c : cases) {
        auto e = preparedEngine();
        EngineParams p = choirOnlyParams();
        for (int s = 0; s < 4; ++s) {
            p.sections[static_cast<std::size_t>(s)].solo = c.solo[s];
            p.sections[static_cast<std::size_t>(s)].mute = c.mute[s];
        }
        const OfflineResult r = renderOffline(*e, test::singingJob(*e, 0.3, p));
        for (int s = 0; s < 4; ++s) {
            const auto& left = r.channels[static_cast<std::size_t>(2 + 2 * s)];
            const auto& right = r.channels[static_cast<std::size_t>(3 + 2 * s)];
            if (c.heard[s]) {
                EXPECT_GT(test::rms(left), 1e-4) << c.name << " section " << s;
                EXPECT_GT(test::rms(right), 1e-4) << c.name << " section " << s;
            } else {
                EXPECT_TRUE(test::allZero(left)) << c.name << " section " << s;
                EXPECT_TRUE(test::allZero(right)) << c.name << " section " << s;
            }
        }
    }
}

float smooth(float u) {
    u = std::clamp(u, 0.0f, 1.0f);
    return u * u * (3.0f - 2.0f * u);
}

// A dragged singer stands out by how far it was moved, measured at the stage's scale: nothing below 0.4 m,
// fully beyond 2 m.
TEST(EngineConfiguration, ADraggedSingerGainsFocusByItsDistanceAtTheStageSize) {
    struct Case {
        float stagesize, x, y, focus;
    } cases[] = {
        {0.5f, 0.3f, 0.0f, 0.0f},
        {0.5f, 0.0f, 0.39f, 0.0f},
        {0.5f, 1.2f, 0.0f, 0.5f},
        {0.5f, 2.5f, 0.0f, 1.0f},
        {1.0f, 0.48f, 0.0f, 0.5f},                        // x scaled by 2.5
        {1.0f, 0.0f, 1.2f / std::sqrt(2.5f), 0.5f},       // y by sqrt(2.5)
        {1.0f, 0.8f, 0.0f, 1.0f},
        {0.0f, 1.2f / 0.45f, 0.0f, 0.5f},                 // a small stage shrinks the drag
        {0.75f, 1.2f / std::sqrt(2.5f), 0.0f, 0.5f},
        {0.5f, 0.6f, 0.8f, smooth((1.0f - 0.4f) / 1.6f)}, // a diagonal drag of 1 m
    };
    for (const Case& c : cases) {
        auto e = preparedEngine();
        EngineParams p = choirOnlyParams();
        p.stagesize = c.stagesize;
        runBlocks(*e, p);
        const int singer = 24 + 2; // an alto
        e->setSingerOffset(singer, c.x, c.y);
        runBlocks(*e, p);
        EXPECT_NEAR(e->spatial.singers[singer].focus, c.focus, 1e-4f) << c.stagesize << " " << c.x << " " << c.y;
        EXPECT_EQ(e->spatial.singers[singer + 1].focus, 0.0f);
    }
}

// Moving the main microphone away from the preset's home gives every singer a focus floor, and moving it back
// within 0.4 m of home takes the floor away again.
TEST(EngineConfiguration, TheMainMicrophoneAwayFromHomeRaisesEverySingersFocus) {
    auto e = preparedEngine();
    EngineParams p = choirOnlyParams();
    p.homeMicSet = true;
    p.homeMicX = 1.0f;
    p.homeMicY = 0.5f;
    p.mics.mainx = 1.0f;
    p.mics.mainy = 0.5f;
    runBlocks(*e, p);
    const int someone = 3 * 24 + 1;
    EXPECT_EQ(e->spatial.singers[someone].focus, 0.0f);
    struct Step {
        float dx, focus;
    } steps[] = {{1.2f, 0.5f}, {2.4f, 1.0f}, {0.3f, 0.0f}, {0.8f, smooth(0.25f)}};
    for (const Step& s : steps) {
        p.mics.mainx = 1.0f + s.dx;
        runBlocks(*e, p);
        EXPECT_NEAR(e->homeFocus, s.focus, 1e-5f) << s.dx;
        for (int i = 0; i < 96; ++i)
            if (e->active[static_cast<std::size_t>(i)]) {
                ASSERT_NEAR(e->spatial.singers[static_cast<std::size_t>(i)].focus, s.focus, 1e-5f) << s.dx << " " << i;
            }
    }
    // Without a home position there is no floor.
    p.homeMicSet = false;
    runBlocks(*e, p);
    EXPECT_EQ(e->homeFocus, 0.0f);
    EXPECT_EQ(e->spatial.singers[someone].focus, 0.0f);
}

TEST(EngineConfiguration, TheLeadIsPlacedOnTheStageOnlyOnceMovedFromTheMicrophone) {
    auto e = preparedEngine();
    EngineParams p = choirOnlyParams();
    p.leadx = 0.003f;
    p.leady = 0.003f;
    runBlocks(*e, p);
    EXPECT_FALSE(e->leadPlaced);
    EXPECT_FALSE(e->leadSpatial.singers[0].placed);

    p.leadx = 0.5f;
    p.leady = 0.0f;
    runBlocks(*e, p);
    ASSERT_TRUE(e->leadPlaced);
    const SpatialRenderer::SingerState& lead = e->leadSpatial.singers[0];
    EXPECT_EQ(lead.target, (Vec3{0.5f, 0.4f, 1.6f}));
    const float d = std::hypot(0.5f, 0.4f);
    EXPECT_NEAR(lead.facing.x, -0.5f / d, 1e-6f);
    EXPECT_NEAR(lead.facing.y, -0.4f / d, 1e-6f);
    EXPECT_EQ(lead.facing.z, 0.0f);
    EXPECT_EQ(lead.focus, 1.0f);
    // The late tail leans the way the lead's focus pans, as rendered in the block before.
    runBlocks(*e, p);
    EXPECT_FLOAT_EQ(e->leadSpatial.lateBalance, std::clamp(lead.focusPan, -1.0f, 1.0f));
    EXPECT_GT(e->leadSpatial.lateBalance, 0.0f);

    // Exactly at the main microphone it faces the listener's way.
    p.leadx = 0.0f;
    p.leady = -0.4f;
    runBlocks(*e, p);
    EXPECT_EQ(e->leadSpatial.singers[0].target, (Vec3{0.0f, 0.0f, 1.6f}));
    EXPECT_EQ(e->leadSpatial.singers[0].facing, (Vec3{0.0f, -1.0f, 0.0f}));

    // Back at (0, 0) it is still configured in that block, then leaves the stage with the mix.
    p.leady = 0.0f;
    runBlocks(*e, p);
    EXPECT_EQ(e->leadSpatial.singers[0].target, (Vec3{0.0f, 0.4f, 1.6f}));
    EXPECT_FALSE(e->leadPlaced);
}

// Repeating the same settings lays nothing out again: the stage keeps the singers where they were put.
TEST(EngineConfiguration, UnchangedSettingsDoNotLayTheStageOutAgain) {
    auto e = preparedEngine();
    EngineParams p = choirOnlyParams();
    runBlocks(*e, p, 2);
    ASSERT_TRUE(e->stageLaidOut);
    // Disturb a seat behind the engine's back: only a new layout would put it back.
    const float moved = e->stage.positions[0][0].x + 5.0f;
    e->stage.positions[0][0].x = moved;
    runBlocks(*e, p, 3);
    EXPECT_EQ(e->laidStage.spread, p.spread);
    EXPECT_EQ(e->stage.positions[0][0].x, moved);
    p.spread = 0.9f;
    runBlocks(*e, p);
    EXPECT_NE(e->stage.positions[0][0].x, moved);
}

} // namespace
} // namespace quillmora
