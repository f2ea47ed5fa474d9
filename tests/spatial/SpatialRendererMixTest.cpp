// Rendering and mixing, measured on the buses: when a unit impulse first arrives on each bus, which buses stay
// silent, how the levels and the late balance shape the room bus, and how a slot changes over after a move.

#include "tests/support/SpatialRendererTestUtil.h"
#include "tests/support/TrackerSignals.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quillmora;
using namespace quillmora::test;

namespace {

int travel(double metres) { return static_cast<int>(std::lround(metres / 343.0 * kSpatialRate)); }

TEST(SpatialRendererMix, AnImpulseReachesItsSectionAndTheRoomWhenTheGeometrySays) {
    // The default hall: main AB pair at (-0.3, 0, 3) and (0.3, 0, 3), singer at (-0.3, 3, 3). The first sound
    // on the room bus is the floor reflection (image at z = -3) heard by the main pair.
    ASSERT_EQ(travel(3.0), 420);
    ASSERT_EQ(travel(std::sqrt(45.0)), 939);
    struct Rate {
        double rate;
        int block;
    };
    for (const Rate rate : {Rate{48000.0, 128}, Rate{96000.0, 256}, Rate{44100.0, 64}}) {
        auto at = [&](double metres) { return static_cast<long>(std::lround(metres / 343.0 * rate.rate)); };
        for (int section = 0; section < 4; ++section) {
            auto r = preparedSpatial(rate.rate, rate.block);
            r->setRoom(RoomSettings{});
            r->setMics(MicSettings{});
            r->setStage(r->sectionCentres, 8.0f, 6.0f);
            const int slot = 24 * section + 5;
            r->setSingerPosition(slot, section, {-0.3f, 3.0f, 3.0f}, {0.0f, -1.0f, 0.0f}, false);
            const auto buses = renderSpatial(*r, {{slot, unitImpulse()}}, 40 * 128 / rate.block, {}, rate.block);
            EXPECT_EQ(firstArrival(buses.left(section)), at(3.0)) << rate.rate << " " << section;
            EXPECT_EQ(firstArrival(buses.right(section)), at(std::sqrt(0.36 + 9.0))) << rate.rate << " " << section;
            EXPECT_EQ(firstArrival(buses.room[0]), at(std::sqrt(9.0 + 36.0))) << rate.rate << " " << section;
            EXPECT_EQ(firstArrival(buses.room[1]), at(std::sqrt(0.36 + 9.0 + 36.0))) << rate.rate << " " << section;
            for (int other = 0; other < 4; ++other) {
                if (other == section)
                    continue;
                EXPECT_TRUE(allExactlyZero(buses.left(other))) << section << " heard on " << other;
                EXPECT_TRUE(allExactlyZero(buses.right(other))) << section << " heard on " << other;
            }
            // The direct sound arrives with its full weight: the unit gain at 3 m through the main pair plus
            // the close mic.
            EXPECT_GT(buses.left(section)[static_cast<std::size_t>(at(3.0))], 0.1f);
        }
    }
}

// Renders a singer near the stage front and returns the buses.
SpatialBuses singOnce(SpatialRenderer& r, const std::vector<float>& signal, int blocks) {
    r.setSingerPosition(0, 0, {-2.0f, 4.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    return renderSpatial(r, {{0, signal}}, blocks);
}

TEST(SpatialRendererMix, TheDirectSoundIsTheTapsGainOnItsLowPassedImpulse) {
    // Only main capsule 0 feeds the left channel of an AB pair; with the close mics off, the left bus is that
    // tap alone: its gain times the one-pole response y += (x - y) c, from its delay on.
    auto r = preparedSpatial();
    MicSettings m;
    m.closelevel = 0.0f;
    r->setMics(m);
    for (const Vec3 p : {Vec3{-0.3f, 3.0f, 3.0f}, Vec3{4.0f, 9.0f, 1.6f}, Vec3{-7.0f, 2.0f, 0.5f}}) {
        r->reset();
        r->setSingerPosition(0, 2, p, {0.0f, -1.0f, 0.0f}, true);
        const auto out = renderSpatial(*r, {{0, unitImpulse()}}, 30).left(2);
        const auto& tap = r->singers[0].taps[0];
        ASSERT_GT(tap.delayL, 0);
        float y = 0.0f;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const long k = static_cast<long>(i) - tap.delayL;
            if (k < 0) {
                ASSERT_EQ(out[i], 0.0f) << i;
                continue;
            }
            if (k >= kSpatialBlock) {
                // The filter's remainder fell below the denormal floor with its block: the slot rests.
                ASSERT_EQ(out[i], 0.0f) << p.x << " at " << k;
                continue;
            }
            const float x = k == 0 ? 1.0f : 0.0f;
            y = y + (x - y) * tap.lpCoef;
            ASSERT_EQ(out[i], tap.gainL * y) << p.x << " at " << k;
        }
    }
}

TEST(SpatialRendererMix, LateBalancePansOnlyTheTail) {
    const auto noise = whiteNoise(4800, 0.5f, 7);
    // With no room pair and no early level, the room bus is the main array's share of the tail alone.
    auto tailOnly = [&](float balance) {
        auto r = preparedSpatial();
        RoomSettings room;
        room.roomearly = 0.0f;
        MicSettings m;
        m.roomlevel = 0.0f;
        r->setRoom(room);
        r->setMics(m);
        r->setStage(r->sectionCentres, 8.0f, 6.0f);
        r->lateBalance = balance;
        return singOnce(*r, noise, 120);
    };
    const auto centre = tailOnly(0.0f);
    const auto left = tailOnly(-1.0f);
    const auto right = tailOnly(1.0f);
    ASSERT_GT(energy(centre.room[0]), 1e-3);
    ASSERT_GT(energy(centre.room[1]), 1e-3);
    EXPECT_TRUE(allExactlyZero(left.room[1]));
    EXPECT_TRUE(allExactlyZero(right.room[0]));
    for (std::size_t i = 0; i < centre.room[0].size(); ++i) {
        ASSERT_NEAR(left.room[0][i], std::sqrt(2.0f) * centre.room[0][i], 1e-6f) << i;
        ASSERT_NEAR(right.room[1][i], std::sqrt(2.0f) * centre.room[1][i], 1e-6f) << i;
    }
    // Out of range it is held at the side it points to; not a number leaves the tail centred.
    const auto beyond = tailOnly(-7.0f);
    EXPECT_EQ(beyond.room[0], left.room[0]);
    const auto broken = tailOnly(std::nanf(""));
    EXPECT_EQ(broken.room[0], centre.room[0]);

    // With every level at its default the early part of the room bus is the same whatever the balance.
    auto full = [&](float balance) {
        auto r = preparedSpatial();
        r->lateBalance = balance;
        return singOnce(*r, unitImpulse(), 60);
    };
    const auto a = full(-1.0f);
    const auto b = full(0.0f);
    const long firstLate = firstArrival(b.room[0]) + 1100; // shorter than any reverb line
    for (long i = 0; i < firstLate; ++i) {
        ASSERT_EQ(a.room[0][static_cast<std::size_t>(i)], b.room[0][static_cast<std::size_t>(i)]) << i;
        ASSERT_EQ(a.room[1][static_cast<std::size_t>(i)], b.room[1][static_cast<std::size_t>(i)]) << i;
    }
    EXPECT_NE(a.room[1], b.room[1]);
}

TEST(SpatialRendererMix, LevelsChooseWhatEachBusCarries) {
    const auto noise = whiteNoise(2400, 0.5f, 3);
    auto withLevels = [&](float mainlevel, float closelevel, float roomlevel) {
        auto r = preparedSpatial();
        MicSettings m;
        m.mainlevel = mainlevel;
        m.closelevel = closelevel;
        m.roomlevel = roomlevel;
        r->setMics(m);
        return singOnce(*r, noise, 120);
    };
    const auto all = withLevels(1.0f, 0.35f, 0.5f);
    const auto closeOnly = withLevels(0.0f, 0.35f, 0.5f);
    const auto mainOnly = withLevels(1.0f, 0.0f, 0.5f);
    const auto noRoom = withLevels(1.0f, 0.35f, 0.0f);
    const auto silent = withLevels(0.0f, 0.0f, 0.0f);
    EXPECT_GT(energy(closeOnly.left(0)), 1e-3);
    EXPECT_GT(energy(mainOnly.left(0)), 1e-3);
    EXPECT_GT(energy(noRoom.room[0]), 1e-3); // main-array reflections and its share of the tail
    EXPECT_GT(energy(all.room[0]), energy(noRoom.room[0]));
    // The close mics add to the main pair's pickup, matched to it, so both together are louder than either.
    EXPECT_GT(energy(all.left(0)), energy(mainOnly.left(0)));
    EXPECT_GT(energy(all.left(0)), energy(closeOnly.left(0)));
    EXPECT_EQ(firstArrival(closeOnly.left(0)), firstArrival(mainOnly.left(0))); // aligned with the main pair
    // With no main level nothing of the main array's tail share or reflections reaches the room bus.
    auto r = preparedSpatial();
    MicSettings m;
    m.mainlevel = 0.0f;
    m.roomlevel = 0.0f;
    r->setMics(m);
    const auto none = singOnce(*r, noise, 120);
    EXPECT_TRUE(allExactlyZero(none.room[0]));
    EXPECT_TRUE(allExactlyZero(silent.left(0)));
    EXPECT_TRUE(allExactlyZero(silent.room[1]));
}

TEST(SpatialRendererMix, TheTailGoesOnWhenNoSlotIsRenderedAndEveryBlockAdvancesTheRing) {
    auto r = preparedSpatial();
    r->setSingerPosition(0, 0, {-2.0f, 4.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    const auto noise = whiteNoise(1280, 0.5f, 5);
    renderSpatial(*r, {{0, noise}}, 10);
    EXPECT_EQ(r->writePos, 1280);
    // Nothing rendered from here on: section buses fall silent once the delays have drained, the tail rings on.
    const auto after = renderSpatial(*r, {}, 60);
    EXPECT_EQ(r->writePos, (1280 + 60 * 128) & r->ringMask);
    const std::size_t drained = 2048;
    for (std::size_t i = drained; i < after.left(0).size(); ++i)
        ASSERT_EQ(after.left(0)[i], 0.0f) << i;
    EXPECT_GT(energy(after.room[0], drained), 1e-4);
    EXPECT_GT(energy(after.room[1], drained), 1e-4);
    // The ring wraps: 300 blocks of 128 pass the end of a 32768-sample ring.
    renderSpatial(*r, {}, 300);
    EXPECT_EQ(r->writePos, (1280 + 360 * 128) % 32768);
}

TEST(SpatialRendererMix, AnUnplacedOrSilentSlotWritesNothing) {
    auto r = preparedSpatial();
    const auto noise = whiteNoise(1280, 0.5f, 9);
    auto quiet = renderSpatial(*r, {{3, noise}}, 40); // slot 3 was never placed
    for (int s = 0; s < 4; ++s)
        EXPECT_TRUE(allExactlyZero(quiet.left(s)));
    EXPECT_TRUE(allExactlyZero(quiet.room[0]));

    // A placed slot whose input is silent and whose filters have settled writes nothing, but its change-over
    // still runs to the end.
    r->setSingerPosition(3, 1, {0.0f, 4.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    quiet = renderSpatial(*r, {{3, std::vector<float>(1280, 0.0f)}}, 2);
    r->setSingerPosition(3, 1, {0.0f, 5.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    quiet = renderSpatial(*r, {{3, {}}}, 12);
    EXPECT_FALSE(r->singers[3].fading);
    EXPECT_EQ(r->singers[3].fade, 1.0f);
    EXPECT_TRUE(allExactlyZero(quiet.left(1)));
    EXPECT_TRUE(allExactlyZero(quiet.room[0]));
}

TEST(SpatialRendererMix, ATapThatFallsSilentLetsItsSlotRestAgain) {
    // A Decca tree's centre capsule fades out when the array becomes a pair; once the voice stops, every
    // filter of the slot settles to exactly 0 and the slot counts as silent again.
    auto r = preparedSpatial();
    MicSettings m;
    m.mictype = 4;
    r->setMics(m);
    r->setStage(r->sectionCentres, 8.0f, 6.0f);
    r->setSingerPosition(0, 0, {-1.0f, 4.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    const auto noise = whiteNoise(128 * 30, 0.5f, 21);
    renderSpatial(*r, {{0, noise}}, 10, [&](int b) {
        if (b == 4) {
            m.mictype = 0;
            r->setMics(m);
            r->setStage(r->sectionCentres, 8.0f, 6.0f);
        }
    });
    ASSERT_EQ(r->mainArray.count, 2);
    ASSERT_TRUE(r->singers[0].fading);
    renderSpatial(*r, {{0, std::vector<float>(noise.begin() + 1280, noise.end())}}, 40);
    const auto& slot = r->singers[0];
    EXPECT_FALSE(slot.fading);
    EXPECT_EQ(slot.reflectionState, 0.0f);
    for (int t = 0; t < SpatialRenderer::kDirectTaps; ++t)
        EXPECT_EQ(slot.taps[t].lpState, 0.0f) << t;
}

TEST(SpatialRendererMix, AMoveIsOneStepHeardAsOneThirtyMillisecondChangeOver) {
    auto r = preparedSpatial();
    const auto tone = sine(330.0, 1.0);
    r->setSingerPosition(0, 2, {1.0f, 4.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    renderSpatial(*r, {{0, tone}}, 4);
    r->setSingerPosition(0, 2, {1.0f, 5.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    // 1440 samples at 48 kHz: eleven whole blocks of 128 and a part of the twelfth.
    for (int b = 0; b < 12; ++b) {
        renderSpatial(*r, {{0, std::vector<float>(tone.begin() + 512 + 128 * b, tone.end())}}, 1);
        EXPECT_EQ(r->singers[0].pos, (Vec3{1.0f, 5.0f, 1.6f})) << b; // reached in one step
        EXPECT_EQ(r->singers[0].fading, b < 11) << b;
        EXPECT_NEAR(r->singers[0].fade, std::min(1.0, 128.0 * (b + 1) / 1440.0), 1e-5) << b;
    }
}

// Places slot 0 at a, renders a silent block, moves it to b and renders `blocksIn` blocks of the change-over
// silent and one with an impulse in its middle; returns the left bus of section 0 with only main capsule 0.
std::vector<float> impulseDuringChangeOver(Vec3 a, Vec3 b, int blocksIn, SpatialRenderer& r) {
    MicSettings m;
    m.closelevel = 0.0f;
    r.setMics(m);
    r.setSingerPosition(0, 0, a, {0.0f, -1.0f, 0.0f}, false);
    renderSpatial(r, {{0, std::vector<float>(128, 0.0f)}}, 1);
    r.setSingerPosition(0, 0, b, {0.0f, -1.0f, 0.0f}, false);
    std::vector<float> signal(static_cast<std::size_t>(128 * (blocksIn + 1)), 0.0f);
    signal[static_cast<std::size_t>(128 * blocksIn + 64)] = 1.0f;
    return renderSpatial(r, {{0, signal}}, 200).left(0);
}

TEST(SpatialRendererMix, SmallMovesGlideTheDelayAndLargeOnesCrossfadeTwoArrivals) {
    // The singer starts 3 m straight in front of main capsule 0 (420 samples) and moves along the same line,
    // so the tap's delay changes by `samples`; up to 28 samples (0.6 ms at 48 kHz) the delay glides.
    struct Case {
        int samples;
        bool glides;
    };
    const Case cases[] = {{-4, true}, {4, true}, {28, true}, {-28, true}, {29, false}, {-29, false}, {140, false}};
    const float t = (128.0f * 5.0f + 64.0f) / 1440.0f; // the change-over fraction at the impulse
    const long start = 128 * 5 + 64;
    for (const auto& c : cases) {
        const float y = 3.0f + static_cast<float>(c.samples) * 343.0f / 48000.0f;
        auto r = preparedSpatial();
        const auto out = impulseDuringChangeOver({-0.3f, 3.0f, 3.0f}, {-0.3f, y, 3.0f}, 5, *r);
        const auto& tap = r->singers[0].taps[0];
        ASSERT_EQ(tap.prevDelayL, 420) << c.samples;
        ASSERT_EQ(tap.delayL - tap.prevDelayL, c.samples);
        if (c.glides) {
            // One arrival, at the delay slid part of the way: nothing before it, everything within a few
            // samples after it (the low-pass tail).
            const float at = static_cast<float>(tap.prevDelayL) + static_cast<float>(c.samples) * t;
            const long arrival = start + static_cast<long>(at);
            EXPECT_EQ(firstArrival(out), arrival) << c.samples;
            EXPECT_GT(energy(out, static_cast<std::size_t>(arrival), static_cast<std::size_t>(arrival + 12)),
                      0.999 * energy(out))
                << c.samples;
        } else {
            // Two arrivals, at the old and the new delay, weighted by the crossfade.
            const std::size_t oldAt = static_cast<std::size_t>(start + tap.prevDelayL);
            const std::size_t newAt = static_cast<std::size_t>(start + tap.delayL);
            EXPECT_EQ(firstArrival(out), static_cast<long>(std::min(oldAt, newAt))) << c.samples;
            const double oldPart = energy(out, oldAt, oldAt + 20);
            const double newPart = energy(out, newAt, newAt + 20);
            const double oldGain = tap.prevGainL * (1.0f - t);
            const double newGain = tap.gainL * t;
            EXPECT_NEAR(oldPart / newPart, oldGain * oldGain / (newGain * newGain), 0.02 * oldPart / newPart)
                << c.samples;
            EXPECT_GT(oldPart + newPart, 0.999 * energy(out)) << c.samples;
        }
    }
}

TEST(SpatialRendererMix, AFocusChangeWithoutAMoveGlidesTheGains) {
    auto r = preparedSpatial();
    const auto tone = sine(440.0, 0.5);
    r->setSingerPosition(0, 0, {2.0f, 4.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    const auto before = renderSpatial(*r, {{0, tone}}, 8);
    r->setSingerFocus(0, 1.0f);
    const auto later = renderSpatial(*r, {{0, std::vector<float>(tone.begin() + 1024, tone.end())}}, 24);
    EXPECT_FALSE(r->singers[0].dirty);
    EXPECT_FALSE(r->singers[0].fading);
    EXPECT_EQ(r->singers[0].taps[0].delayL, r->singers[0].taps[0].prevDelayL);
    // The gain change is spread over the change-over: no sample steps by more than the tone itself does
    // before or after it.
    auto largestStep = [](const std::vector<float>& v, std::size_t from, std::size_t to) {
        float step = 0.0f;
        for (std::size_t i = from + 1; i < to; ++i)
            step = std::max(step, std::abs(v[i] - v[i - 1]));
        return step;
    };
    for (int c = 0; c < 2; ++c) {
        const float steadyBefore = largestStep(before.sections[0][c], 800, 1024);
        const float steadyAfter = largestStep(later.sections[0][c], 2400, 3072);
        const float change = largestStep(later.sections[0][c], 0, 2400);
        EXPECT_GT(steadyBefore, 0.0f);
        EXPECT_NE(steadyAfter, steadyBefore) << c; // the focus did change the level
        EXPECT_LT(change, 1.02f * std::max(steadyBefore, steadyAfter)) << c;
    }
}

} // namespace
