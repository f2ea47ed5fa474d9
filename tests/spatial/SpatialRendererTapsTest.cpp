// The taps of one source: the direct path's gain, delay and low-pass for distance, directivity, pattern and
// head shadow; the nearest distance a source may have; focus, the lead's delay compensation, reflections from
// the floor and the close-level match.

#include "tests/support/SpatialRendererTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace quillmora;
using namespace quillmora::test;

namespace {

Capsule capsuleAt(Vec3 pos, Vec3 facing, CapsulePattern pattern, bool headShadow = false) {
    Capsule c;
    c.pos = pos;
    c.facing = facing;
    c.pattern = pattern;
    c.gainL = 1.0f;
    c.gainR = 0.0f;
    c.headShadow = headShadow;
    return c;
}

float cutoffOf(const SpatialRenderer::Tap& tap, double rate = kSpatialRate) {
    return static_cast<float>(-std::log(1.0 - tap.lpCoef) * rate / (2.0 * std::numbers::pi));
}

// Samples of sound travel over a distance, rounded as the renderer rounds.
int travel(double metres, double rate = kSpatialRate) {
    return static_cast<int>(std::lround(metres / 343.0 * rate));
}

TEST(SpatialRendererTaps, DirectPathFollowsDistanceDirectivityPatternAndHeadShadow) {
    // The capsule stands at the origin facing +y; the source stands on the y axis at `distance`, facing the
    // capsule (0, -1, 0) or away from it (0, 1, 0), or behind the capsule at negative y.
    struct Case {
        const char* what;
        CapsulePattern pattern;
        bool headShadow;
        float y;        // source position on the y axis
        float facingY;  // source facing
        float minDistance;
        float gain;
        int delay;
        float cutoff;
    };
    const Case cases[] = {
        {"3 m facing an omni", CapsulePattern::Omni, false, 3.0f, -1.0f, 0.3f, 1.0f, 420, 15000.0f},
        {"3 m facing away", CapsulePattern::Omni, false, 3.0f, 1.0f, 0.3f, 0.7f, 420, 5250.0f},
        {"0.1 m counts as 0.3 m", CapsulePattern::Omni, false, 0.1f, -1.0f, 0.3f, 9.0f, 42, 0.0f},
        {"0.1 m in the lead renderer counts as 1.5 m", CapsulePattern::Omni, false, 0.1f, -1.0f, 1.5f,
         (0.3f * (0.5f + 0.5f * 0.1f / 1.5f) + 0.7f) * 2.0f, 210, 0.0f},
        {"100 m", CapsulePattern::Omni, false, 100.0f, -1.0f, 0.3f, 0.03f, 13994, 2500.0f},
        {"100 m facing away", CapsulePattern::Omni, false, 100.0f, 1.0f, 0.3f, 0.021f, 13994, 875.0f},
        {"200 m stops at the longest delay", CapsulePattern::Omni, false, 200.0f, -1.0f, 0.3f, 0.015f, 16252, 2500.0f},
        {"cardioid on axis", CapsulePattern::Cardioid, false, 3.0f, -1.0f, 0.3f, 1.0f, 420, 15000.0f},
        {"cardioid from behind", CapsulePattern::Cardioid, false, -3.0f, 1.0f, 0.3f, 0.0f, 420, 15000.0f},
        {"figure-eight from behind inverts", CapsulePattern::FigureEight, false, -3.0f, 1.0f, 0.3f, -1.0f, 420,
         15000.0f},
        {"head shadow from behind", CapsulePattern::Omni, true, -3.0f, 1.0f, 0.3f, 1.0f, 420, 3750.0f},
        {"head shadow from behind, far and facing away", CapsulePattern::Omni, true, -100.0f, -1.0f, 0.3f, 0.021f,
         13994, 800.0f},
        {"head shadow in front", CapsulePattern::Omni, true, 3.0f, -1.0f, 0.3f, 1.0f, 420, 15000.0f},
    };
    for (const auto& c : cases) {
        auto r = preparedSpatial();
        r->minDistance = c.minDistance;
        SpatialRenderer::SingerState slot;
        slot.pos = {0.0f, c.y, 0.0f};
        slot.facing = {0.0f, c.facingY, 0.0f};
        SpatialRenderer::Tap tap;
        float distance = -1.0f, gain = -1.0f, cutoff = -1.0f;
        r->computeDirectTap(tap, slot, capsuleAt({}, {0.0f, 1.0f, 0.0f}, c.pattern, c.headShadow), 1.0f, &distance,
                            &gain, &cutoff);
        EXPECT_TRUE(tap.active) << c.what;
        EXPECT_NEAR(tap.gainL, c.gain, 1e-4f * std::max(1.0f, std::abs(c.gain))) << c.what;
        EXPECT_EQ(tap.gainR, 0.0f) << c.what;
        EXPECT_EQ(tap.delayL, c.delay) << c.what;
        EXPECT_EQ(tap.delayR, c.delay) << c.what;
        EXPECT_NEAR(gain, std::abs(c.gain), 1e-4f * std::max(1.0f, std::abs(c.gain))) << c.what;
        EXPECT_NEAR(distance, std::max(std::abs(c.y), c.minDistance), 1e-5f) << c.what;
        if (c.cutoff > 0.0f) {
            EXPECT_NEAR(cutoff, c.cutoff, 0.01f) << c.what;
            EXPECT_NEAR(cutoffOf(tap), c.cutoff, 1.0f) << c.what;
        }
    }
}

TEST(SpatialRendererTaps, ShortDistancesScaleTheDirectionAsWellAsTheGain) {
    // Floored at 0.3 m, a source 0.1 m away has a direction vector a third long: h = 2/3, so gain 9.
    auto r = preparedSpatial();
    SpatialRenderer::SingerState slot;
    slot.pos = {0.0f, 0.1f, 0.0f};
    slot.facing = {0.0f, -1.0f, 0.0f};
    SpatialRenderer::Tap tap;
    r->computeDirectTap(tap, slot, capsuleAt({}, {0.0f, 1.0f, 0.0f}, CapsulePattern::Omni), 2.0f, nullptr, nullptr,
                        nullptr);
    EXPECT_NEAR(tap.gainL, 18.0f, 1e-3f); // the gain scale multiplies
    // A source standing exactly on the capsule stays finite even with no floor at all.
    r->minDistance = 0.0f;
    slot.pos = {};
    r->computeDirectTap(tap, slot, capsuleAt({}, {0.0f, 1.0f, 0.0f}, CapsulePattern::Omni), 1.0f, nullptr, nullptr,
                        nullptr);
    EXPECT_TRUE(std::isfinite(tap.gainL));
    EXPECT_EQ(tap.delayL, 0);
}

// One slot of a prepared renderer at a position, focus and facing, with its taps computed.
SpatialRenderer::SingerState tapsFor(SpatialRenderer& r, Vec3 pos, float focus, int section = 0,
                                     Vec3 facing = {0.0f, -1.0f, 0.0f}) {
    SpatialRenderer::SingerState slot;
    slot.pos = pos;
    slot.target = pos;
    slot.facing = facing;
    slot.focus = focus;
    slot.section = section;
    slot.placed = true;
    r.computeTaps(slot);
    r.computeTaps(slot);
    return slot;
}

TEST(SpatialRendererTaps, FocusPansACopyOfTheMainPickupAndThinsTheSpacedArray) {
    auto r = preparedSpatial();
    MicSettings m;
    m.closelevel = 0.0f; // no close-level match, so the close taps show the focus reduction alone
    r->setMics(m);
    const Vec3 p{3.0f, 4.0f, 1.6f};
    const auto plain = tapsFor(*r, p, 0.0f);
    const auto focused = tapsFor(*r, p, 1.0f);

    const double azimuth = std::atan2(3.0, 4.0);
    EXPECT_NEAR(azimuth * 180.0 / std::numbers::pi, 36.87, 0.01);
    const float a = static_cast<float>(azimuth / (55.0 * std::numbers::pi / 180.0));
    EXPECT_NEAR(a, 0.670f, 0.001f);
    EXPECT_NEAR(focused.focusPan, 0.45f * a, 1e-5f);
    EXPECT_NEAR(focused.focusPan, 0.302f, 0.001f);

    const auto& focusTap = focused.taps[SpatialRenderer::kFocusTap];
    const float w = (std::abs(plain.taps[0].gainL) + std::abs(plain.taps[1].gainR)) / 2.0f;
    const float level = std::hypot(focusTap.gainL, focusTap.gainR);
    EXPECT_NEAR(level, 0.95f * w, 1e-5f);
    EXPECT_NEAR(focusTap.gainL / level, 0.256f, 0.001f);
    EXPECT_NEAR(focusTap.gainR / level, 0.967f, 0.001f);
    // Delayed like the loudest capsule on each side, filtered like them on average.
    EXPECT_EQ(focusTap.delayL, plain.taps[0].delayL);
    EXPECT_EQ(focusTap.delayR, plain.taps[1].delayL);
    EXPECT_NEAR(focusTap.lpCoef, 0.5f * (plain.taps[0].lpCoef + plain.taps[1].lpCoef), 1e-6f);

    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(focused.taps[k].gainL, 0.4f * plain.taps[k].gainL, 1e-6f);
        EXPECT_NEAR(focused.taps[k].gainR, 0.4f * plain.taps[k].gainR, 1e-6f);
        EXPECT_EQ(focused.taps[k].delayL, plain.taps[k].delayL);
    }
    for (int t = 3; t <= 6; ++t) {
        EXPECT_NEAR(focused.taps[t].gainL, 0.5f * plain.taps[t].gainL, 1e-6f) << t;
        EXPECT_NEAR(focused.taps[t].gainR, 0.5f * plain.taps[t].gainR, 1e-6f) << t;
    }
    // Room taps and reflections take the constant-power pan of the focus.
    const float theta = (focused.focusPan + 1.0f) * std::numbers::pi_v<float> / 4.0f;
    const float panL = std::sqrt(2.0f) * std::cos(theta);
    const float panR = std::sqrt(2.0f) * std::sin(theta);
    for (int t = 7; t < SpatialRenderer::kTaps; ++t) {
        if (t == SpatialRenderer::kFocusTap)
            continue;
        EXPECT_NEAR(focused.taps[t].gainL, panL * plain.taps[t].gainL, 1e-6f) << t;
        EXPECT_NEAR(focused.taps[t].gainR, panR * plain.taps[t].gainR, 1e-6f) << t;
    }
    EXPECT_LT(panL, 1.0f);
    EXPECT_GT(panR, 1.0f);
}

TEST(SpatialRendererTaps, AnUnfocusedSourceHasNoFocusTapAndNoPannedRoom) {
    auto r = preparedSpatial();
    for (const Vec3 p : {Vec3{3.0f, 4.0f, 1.6f}, Vec3{-5.0f, 2.0f, 1.6f}, Vec3{0.0f, 9.0f, 1.6f}}) {
        const auto slot = tapsFor(*r, p, 0.0f);
        const auto& focusTap = slot.taps[SpatialRenderer::kFocusTap];
        EXPECT_TRUE(focusTap.active);
        EXPECT_EQ(focusTap.gainL, 0.0f);
        EXPECT_EQ(focusTap.gainR, 0.0f);
        EXPECT_EQ(slot.focusPan, 0.0f);
        // The room pair hears the source exactly as its own capsules do.
        SpatialRenderer::Tap room;
        r->computeDirectTap(room, slot, r->roomArray.capsules[0], 1.0f, nullptr, nullptr, nullptr);
        EXPECT_EQ(slot.taps[7].gainL, room.gainL);
    }
}

TEST(SpatialRendererTaps, TheLeadRendererRemovesTheMainDelayFromEveryTap) {
    auto r = preparedSpatial();
    r->minDistance = 1.5f;
    r->distanceReflections = true;
    r->compensateDelay = true;
    const Vec3 p{0.5f, 8.0f, 1.7f};
    auto plainRenderer = preparedSpatial();
    plainRenderer->minDistance = 1.5f;
    const auto plain = tapsFor(*plainRenderer, p, 0.0f);
    const auto lead = tapsFor(*r, p, 1.0f);

    const int mainDelay = std::min(plain.taps[0].delayL, plain.taps[1].delayL);
    ASSERT_GT(mainDelay, 100);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(lead.taps[k].delayL, 0) << k;
        EXPECT_EQ(lead.taps[k].delayR, 0) << k;
    }
    EXPECT_EQ(lead.taps[0].lpCoef, lead.taps[1].lpCoef); // one arrival
    EXPECT_EQ(lead.taps[SpatialRenderer::kFocusTap].delayL, 0);
    EXPECT_EQ(lead.taps[SpatialRenderer::kFocusTap].delayR, 0);
    EXPECT_GT(lead.taps[SpatialRenderer::kFocusTap].gainL, 0.0f);
    for (int t = 3; t <= 6; ++t) {
        EXPECT_EQ(lead.taps[t].gainL, 0.0f) << t;
        EXPECT_EQ(lead.taps[t].gainR, 0.0f) << t;
    }
    for (int t = 7; t < SpatialRenderer::kTaps; ++t) {
        if (t == SpatialRenderer::kFocusTap)
            continue;
        EXPECT_EQ(lead.taps[t].delayL, std::max(0, plain.taps[t].delayL - mainDelay)) << t;
        EXPECT_GT(lead.taps[t].delayL, 0) << t;
    }
    // Reflections grow with the distance to the main array, by at most three times.
    const float grow = std::clamp(std::sqrt(lead.mainDistance / 3.0f), 1.0f, 3.0f);
    EXPECT_GT(grow, 1.5f);
    const float theta = (lead.focusPan + 1.0f) * std::numbers::pi_v<float> / 4.0f;
    EXPECT_NEAR(lead.taps[10].gainL, plain.taps[10].gainL * std::sqrt(2.0f) * std::cos(theta) * grow, 1e-6f);
}

TEST(SpatialRendererTaps, ASourceOnTheFloorReflectsItsFloorImageTowardTheAudience) {
    auto r = preparedSpatial();
    // Facing away from the audience: the floor image's fallback direction (0, -1, 0) is behind the source.
    const Vec3 p{0.0f, 5.0f, 0.0f};
    const auto slot = tapsFor(*r, p, 0.0f, 0, {0.0f, 1.0f, 0.0f});
    const float a = 0.6f * r->geometry.reflection * (0.6f + 0.4f * 0.0f);
    const Capsule& main0 = r->mainArray.capsules[0];
    const Vec3 d = main0.pos - p;
    const float distance = length(d);
    const float expected = a * (3.0f / distance); // omni
    const auto& floorTap = slot.taps[10 + 4 * 4];
    EXPECT_NEAR(floorTap.gainL, expected, 1e-6f);
    EXPECT_EQ(floorTap.delayL, travel(distance));
    // Every image of the default room, heard by main capsule 0, arrives after the direct sound.
    for (int rIndex = 0; rIndex < 6; ++rIndex)
        EXPECT_GE(slot.taps[10 + 4 * rIndex].delayL, slot.taps[0].delayL) << rIndex;
}

TEST(SpatialRendererTaps, ReflectionsLowPassWithTheWallAbsorption) {
    struct Case {
        float absorb;
        float cutoff;
    };
    for (const Case c : {Case{0.4f, 7600.0f}, Case{0.0f, 11000.0f}, Case{-1.0f, 11000.0f}, Case{1.0f, 2500.0f},
                         Case{3.0f, 2500.0f}}) {
        auto r = preparedSpatial();
        RoomSettings room;
        room.roomabsorb = c.absorb;
        r->setRoom(room);
        r->setStage(r->sectionCentres, r->stageMaxY, r->stageMaxAbsX);
        const auto slot = tapsFor(*r, {0.0f, 4.0f, 1.6f}, 0.0f);
        SpatialRenderer::Tap probe;
        probe.lpCoef = slot.reflectionCoef;
        EXPECT_NEAR(cutoffOf(probe), c.cutoff, 1.0f) << c.absorb;
    }
}

TEST(SpatialRendererTaps, CloseMicsAlignWithTheMainArrayAndMatchItsLevel) {
    auto r = preparedSpatial();
    const auto slot = tapsFor(*r, {-3.0f, 4.0f, 1.6f}, 0.0f, 0);
    for (int t = 3; t <= 6; ++t) {
        EXPECT_EQ(slot.taps[t].delayL, slot.taps[0].delayL) << t; // AB: capsule 0 is the loudest on the left
        EXPECT_EQ(slot.taps[t].delayR, slot.taps[1].delayL) << t;
    }
    EXPECT_NEAR(slot.closeDistance, length(r->closeMics[0].pos - Vec3{-3.0f, 4.0f, 1.6f}), 1e-5f);
    // After the match the main and close pickups add like a power sum.
    for (int channel = 0; channel < 2; ++channel) {
        SpatialRenderer::SingerState raw = slot;
        float y = r->mics.mainlevel * std::abs(channel == 0 ? slot.taps[0].gainL : slot.taps[1].gainR);
        float sumSquares = 0.0f;
        float matched = 0.0f;
        for (int q = 0; q < 4; ++q) {
            r->computeDirectTap(raw.taps[3 + q], raw, r->closeMics[q], 1.0f, nullptr, nullptr, nullptr);
            const float g = r->mics.closelevel * (channel == 0 ? raw.taps[3 + q].gainL : raw.taps[3 + q].gainR);
            sumSquares += g * g;
            matched += r->mics.closelevel * std::abs(channel == 0 ? slot.taps[3 + q].gainL : slot.taps[3 + q].gainR);
        }
        EXPECT_NEAR(y + matched, std::sqrt(y * y + sumSquares), 1e-5f) << channel;
    }

    // With no close level the match is skipped and the close taps keep their own gains.
    MicSettings m;
    m.closelevel = 0.0f;
    r->setMics(m);
    const auto unmatched = tapsFor(*r, {-3.0f, 4.0f, 1.6f}, 0.0f, 0);
    SpatialRenderer::Tap own;
    r->computeDirectTap(own, unmatched, r->closeMics[0], 1.0f, nullptr, nullptr, nullptr);
    EXPECT_EQ(unmatched.taps[3].gainL, own.gainL);
    EXPECT_GT(std::abs(unmatched.taps[3].gainL), std::abs(slot.taps[3].gainL));
}

TEST(SpatialRendererTaps, ACapsuleTheArrayLosesKeepsItsDelayWithNoGain) {
    auto r = preparedSpatial();
    MicSettings m;
    m.mictype = 4; // Decca tree
    r->setMics(m);
    r->setStage(r->sectionCentres, r->stageMaxY, r->stageMaxAbsX);
    auto slot = tapsFor(*r, {1.0f, 4.0f, 1.6f}, 0.0f);
    const int centreDelay = slot.taps[2].delayL;
    ASSERT_NE(slot.taps[2].gainL, 0.0f);
    m.mictype = 0;
    r->setMics(m);
    r->setStage(r->sectionCentres, r->stageMaxY, r->stageMaxAbsX);
    r->computeTaps(slot);
    EXPECT_TRUE(slot.taps[2].active);
    EXPECT_EQ(slot.taps[2].gainL, 0.0f);
    EXPECT_EQ(slot.taps[2].gainR, 0.0f);
    EXPECT_EQ(slot.taps[2].delayL, centreDelay);
    EXPECT_NE(slot.taps[2].prevGainL, 0.0f); // so the change-over fades it out
}

} // namespace
