// The renderer heard as a listener would: where a singer sits between the two channels, how distance makes a
// singer quieter, later and darker, that a move is heard without a click, that a whole choir renders without
// allocating, and that broken positions and settings from outside never reach the buses as NaN.

#include "tests/support/AllocationCounter.h"
#include "tests/support/SpatialRendererTestUtil.h"
#include "tests/support/TrackerSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quillmora;
using namespace quillmora::test;

namespace {

// Level and arrival of a section bus's two channels for one impulse from a seat.
struct Channels {
    double levelDb; // left over right
    long delay;     // right arrival minus left arrival, samples
    double left, right;
    long leftArrival, rightArrival;
};

Channels hear(std::uint8_t micType, Vec3 seat, int section = 1) {
    auto r = preparedSpatial();
    MicSettings m;
    m.mictype = micType;
    r->setMics(m);
    r->setStage(r->sectionCentres, 8.0f, 6.0f);
    r->setSingerPosition(0, section, seat, {-seat.x, -seat.y, 0.0f}, false);
    const auto buses = renderSpatial(*r, {{0, unitImpulse()}}, 24);
    Channels c{};
    c.left = energy(buses.left(section));
    c.right = energy(buses.right(section));
    c.levelDb = 10.0 * std::log10(c.left / c.right);
    c.leftArrival = firstArrival(buses.left(section), 1e-4f);
    c.rightArrival = firstArrival(buses.right(section), 1e-4f);
    c.delay = c.rightArrival - c.leftArrival;
    return c;
}

// Which differences each main array makes between its channels: all of them differ in level (a spaced
// pair by distance alone); the coincident XY pair has no time difference, and the Decca tree's forward
// centre capsule reaches both channels first.
struct ArrayCues {
    std::uint8_t type;
    const char* name;
    bool timeDiffers;
    bool levelFollowsEverySeat; // a spaced omni pair's level difference peaks and falls off toward the sides
};
constexpr ArrayCues kArrays[] = {
    {0, "AB", true, false},         {1, "ORTF", true, true},        {2, "XY", false, true},
    {3, "Mid/Side", false, true},   {4, "Decca tree", false, false}, {5, "binaural", true, true},
};

TEST(SpatialRendererListen, ASingerOnTheLeftIsLouderAndEarlierOnTheLeft) {
    for (const auto& a : kArrays) {
        const Channels left = hear(a.type, {-3.0f, 4.0f, 1.6f});
        const Channels right = hear(a.type, {3.0f, 4.0f, 1.6f});
        EXPECT_GT(left.levelDb, 1.0) << a.name;
        EXPECT_LT(right.levelDb, -1.0) << a.name;
        if (a.timeDiffers) {
            EXPECT_GT(left.delay, 0) << a.name;
            EXPECT_LT(right.delay, 0) << a.name;
        } else {
            EXPECT_EQ(left.delay, 0) << a.name;
            EXPECT_EQ(right.delay, 0) << a.name;
        }
    }
}

TEST(SpatialRendererListen, LevelAndTimeDifferencesFollowTheSeatAcrossTheStage) {
    for (const auto& a : kArrays) {
        double lastLevel = std::numeric_limits<double>::infinity();
        long lastDelay = std::numeric_limits<long>::max();
        for (float x = -6.0f; x <= 6.01f; x += 1.0f) {
            const Channels c = hear(a.type, {x, 5.0f, 1.6f});
            if (a.levelFollowsEverySeat || std::abs(x) <= 2.5f) {
                EXPECT_LT(c.levelDb, lastLevel) << a.name << " at x " << x;
                lastLevel = c.levelDb;
            }
            EXPECT_LE(c.delay, lastDelay) << a.name << " at x " << x;
            lastDelay = c.delay;
        }
        const Channels first = hear(a.type, {-6.0f, 5.0f, 1.6f});
        const Channels last = hear(a.type, {6.0f, 5.0f, 1.6f});
        const Channels centre = hear(a.type, {0.0f, 5.0f, 1.6f});
        if (a.timeDiffers) {
            EXPECT_GT(first.delay, last.delay + 10) << a.name;
        }
        EXPECT_EQ(centre.delay, 0) << a.name;
        EXPECT_GT(first.levelDb, 1.0) << a.name;
        EXPECT_LT(last.levelDb, -1.0) << a.name;
    }
}

TEST(SpatialRendererListen, AFarSingerIsQuieterLaterAndDarker) {
    const auto noise = whiteNoise(8192, 0.5f, 11);
    auto sing = [&](float y) {
        auto r = preparedSpatial();
        r->setSingerPosition(0, 0, {0.0f, y, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
        auto buses = renderSpatial(*r, {{0, noise}}, 96);
        auto impulse = preparedSpatial();
        impulse->setSingerPosition(0, 0, {0.0f, y, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
        const auto response = renderSpatial(*impulse, {{0, unitImpulse()}}, 40);
        struct Heard {
            double level, bright, roomLevel;
            long arrival;
        };
        const long arrival = firstArrival(response.left(0));
        return Heard{energy(buses.left(0)) + energy(buses.right(0)),
                     shareAbove(buses.left(0), static_cast<std::size_t>(arrival), 13, 5000.0),
                     energy(buses.room[0]), arrival};
    };
    const auto near = sing(3.0f);
    const auto far = sing(20.0f);
    EXPECT_LT(far.level, 0.25 * near.level);
    EXPECT_GT(far.arrival, near.arrival + 2000);
    EXPECT_LT(far.bright, 0.8 * near.bright);
    EXPECT_GT(near.bright, 0.05);
    // The hall around a far singer does not fade with the direct sound.
    EXPECT_GT(far.roomLevel / far.level, near.roomLevel / near.level);
}

TEST(SpatialRendererListen, AMovedSingerCrossfadesWithoutAClick) {
    const auto tone = sine(440.0, 1.0, 0.5f);
    const int moveBlock = 100;
    const Vec3 from{1.0f, 4.0f, 1.6f};
    const Vec3 to{1.0f, 5.0f, 1.6f};
    auto sing = [&](bool move, bool jump) {
        auto r = preparedSpatial();
        r->setSingerPosition(0, 1, from, {0.0f, -1.0f, 0.0f}, false);
        return renderSpatial(*r, {{0, tone}}, 300, [&](int b) {
            if (move && b == moveBlock)
                r->setSingerPosition(0, 1, to, {0.0f, -1.0f, 0.0f}, jump);
        });
    };
    const auto still = sing(false, false);
    const auto moved = sing(true, false);
    const auto jumped = sing(true, true);
    auto largestStep = [](const std::vector<float>& v, std::size_t a, std::size_t b) {
        float step = 0.0f;
        for (std::size_t i = a + 1; i < b; ++i)
            step = std::max(step, std::abs(v[i] - v[i - 1]));
        return step;
    };
    const std::size_t moveAt = moveBlock * 128;
    const std::size_t changeOver = 1440;
    const std::size_t longestDirect = 2000; // every direct tap of both seats arrives within this
    for (int c = 0; c < 2; ++c) {
        const auto& out = moved.sections[1][c];
        // Before the move is heard nothing differs; once the change-over and the travel are over, the moved
        // singer sounds exactly like one that jumped there.
        for (std::size_t i = 0; i < moveAt; ++i)
            ASSERT_EQ(out[i], still.sections[1][c][i]) << i;
        for (std::size_t i = moveAt + 12 * 128 + longestDirect; i < out.size(); ++i)
            ASSERT_EQ(out[i], jumped.sections[1][c][i]) << c << " at " << i;
        // In between, a crossfade: no sample-to-sample step beyond what the tone itself makes in either seat.
        const float steady = std::max(largestStep(still.sections[1][c], moveAt - 4000, moveAt),
                                      largestStep(jumped.sections[1][c], out.size() - 4000, out.size()));
        EXPECT_LE(largestStep(out, moveAt, moveAt + changeOver + longestDirect), 1.01f * steady) << c;
        // And it is a real change-over: halfway through it the moved singer is neither seat.
        const std::size_t half = moveAt + 400 + changeOver / 2;
        double fromOld = 0.0, fromNew = 0.0;
        for (std::size_t i = half; i < half + 256; ++i) {
            fromOld += std::abs(out[i] - still.sections[1][c][i]);
            fromNew += std::abs(out[i] - jumped.sections[1][c][i]);
        }
        EXPECT_GT(fromOld, 1.0) << c;
        EXPECT_GT(fromNew, 1.0) << c;
    }
    // The room bus crossfades as well.
    const float roomSteady = largestStep(still.room[0], moveAt - 4000, moveAt);
    EXPECT_LE(largestStep(moved.room[0], moveAt, moveAt + 8000), 1.2f * roomSteady);
}

// The hall's tail in the room bus as a mono speaker plays it: two singers sing a burst of noise, and from
// 0.3 s after it the bus holds only the late reverberation, whose left and right must neither cancel each
// other nor fold into one signal, and whose mono sum keeps the level of unrelated channels (-3 dB), whatever
// main array shares the tail with the room pair.
TEST(SpatialRendererListen, TheHallsTailHoldsTogetherInMono) {
    std::vector<float> burst(static_cast<std::size_t>(0.5 * kSpatialRate));
    std::uint32_t state = 99;
    for (float& x : burst) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        x = 0.3f * (static_cast<float>(state) / 2147483648.0f - 1.0f);
    }
    std::vector<float> other(burst.rbegin(), burst.rend());
    for (const auto& a : kArrays) {
        auto r = preparedSpatial();
        MicSettings m;
        m.mictype = a.type;
        r->setMics(m);
        r->setStage(r->sectionCentres, 8.0f, 6.0f);
        r->setSingerPosition(0, 0, {-2.0f, 4.0f, 1.6f}, {0.5f, -1.0f, 0.0f}, false);
        r->setSingerPosition(1, 3, {2.5f, 5.0f, 1.6f}, {-0.5f, -1.0f, 0.0f}, false);
        const int blocks = static_cast<int>(2.0 * kSpatialRate) / kSpatialBlock;
        const auto buses = renderSpatial(*r, {{0, burst}, {1, other}}, blocks);
        const std::size_t from = burst.size() + static_cast<std::size_t>(0.3 * kSpatialRate);
        const auto& l = buses.room[0];
        const auto& rr = buses.room[1];
        double ll = 0, rrs = 0, lr = 0, mono = 0;
        for (std::size_t i = from; i < l.size(); ++i) {
            ll += static_cast<double>(l[i]) * l[i];
            rrs += static_cast<double>(rr[i]) * rr[i];
            lr += static_cast<double>(l[i]) * rr[i];
            mono += 0.25 * (static_cast<double>(l[i]) + rr[i]) * (static_cast<double>(l[i]) + rr[i]);
        }
        ASSERT_GT(ll, 1e-9) << a.name;
        EXPECT_NEAR(lr / std::sqrt(ll * rrs), 0.0, 0.2) << a.name;
        EXPECT_NEAR(10.0 * std::log10(mono / (0.5 * (ll + rrs))), -3.0, 1.0) << a.name;
    }
}

TEST(SpatialRendererListen, AWholeChoirRendersBlocksWithoutAllocating) {
    auto r = preparedSpatial();
    const auto noise = whiteNoise(128, 0.3f, 2);
    float sections[4][2][128];
    float room[2][128];
    float* sectionPtrs[4][2];
    for (int s = 0; s < 4; ++s)
        for (int c = 0; c < 2; ++c)
            sectionPtrs[s][c] = sections[s][c];
    float* roomPtrs[2] = {room[0], room[1]};
    Vec3 centres[4] = {{-3.0f, 4.0f, 1.6f}, {-1.0f, 4.0f, 1.6f}, {1.0f, 4.0f, 1.6f}, {3.0f, 4.0f, 1.6f}};
    AllocationCounter counter;
    for (int b = 0; b < 200; ++b) {
        RoomSettings roomSettings;
        roomSettings.reverbtime = b < 100 ? 2.0f : 3.0f;
        MicSettings mics;
        mics.mictype = static_cast<std::uint8_t>((b / 40) % 6);
        mics.mainlevel = b % 50 == 0 ? 0.8f : 1.0f;
        centres[0].x = -3.0f - 0.01f * static_cast<float>(b);
        r->setRoom(roomSettings);
        r->setMics(mics);
        r->setStage(centres, 8.0f + 0.02f * static_cast<float>(b % 10), 6.0f);
        for (int i = 0; i < SpatialRenderer::kSlots; ++i) {
            const float x = -6.0f + 0.12f * static_cast<float>(i) + (b % 20 == 0 ? 0.5f : 0.0f);
            r->setSingerPosition(i, i < 96 ? i / 24 : i - 96, {x, 4.0f + static_cast<float>(i % 3), 1.6f},
                                 {0.0f, -1.0f, 0.0f}, false);
            if (b == 60)
                r->setSingerFocus(i, 0.5f);
            r->renderSinger(i, noise.data(), 128);
        }
        r->finishBlock(sectionPtrs, roomPtrs, 128);
    }
    r->reset();
    EXPECT_EQ(counter.count(), 0u);
}

TEST(SpatialRendererListen, BrokenNumbersFromOutsideNeverReachTheBuses) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float huge = 3e38f;
    auto r = preparedSpatial();
    const auto noise = whiteNoise(48000, 0.5f, 4);
    std::vector<SpatialSource> sources;
    for (int i = 0; i < 8; ++i)
        sources.push_back({i, noise});
    const Vec3 hostile[] = {{nan, 4.0f, 1.6f}, {huge, huge, huge}, {-huge, 4.0f, -huge}, {inf, -inf, 0.0f},
                            {0.0f, 0.0f, 3.0f}, {1e20f, 1e-30f, 1.0f}, {-0.3f, 0.0f, 3.0f}, {2.0f, 4.0f, nan}};
    const Vec3 facings[] = {{nan, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {huge, huge, 0.0f}, {1e-30f, 0.0f, 0.0f}};
    const auto buses = renderSpatial(*r, sources, 200, [&](int b) {
        RoomSettings room;
        MicSettings mics;
        if (b % 4 == 1) {
            room = {nan, nan, nan, nan, nan, nan};
            mics.mainx = nan;
            mics.mainlevel = inf;
            mics.closelevel = nan;
        } else if (b % 4 == 2) {
            room = {huge, -huge, huge, huge, huge, huge};
            mics.mainz = huge;
            mics.roomy = -huge;
            mics.roomspacing = huge;
            mics.closedist = -huge;
            mics.roomlevel = huge;
        } else if (b % 4 == 3) {
            mics.mictype = 200;
        }
        r->setRoom(room);
        r->setMics(mics);
        const Vec3 centres[4] = {{nan, 4.0f, 1.6f}, {huge, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {1.0f, -inf, 1.6f}};
        r->setStage(centres, b % 2 == 0 ? nan : huge, b % 3 == 0 ? -inf : 6.0f);
        r->lateBalance = b % 5 == 0 ? nan : 0.3f;
        for (int i = 0; i < 8; ++i) {
            r->setSingerPosition(i, i * 37 - 100, hostile[(i + b) % 8], facings[(i + b) % 4], b % 7 == 0);
            r->setSingerFocus(i, b % 3 == 0 ? nan : huge);
        }
    });
    for (int s = 0; s < 4; ++s)
        for (int c = 0; c < 2; ++c)
            EXPECT_TRUE(allFiniteSamples(buses.sections[s][c])) << s << " " << c;
    EXPECT_TRUE(allFiniteSamples(buses.room[0]));
    EXPECT_TRUE(allFiniteSamples(buses.room[1]));
    EXPECT_GT(energy(buses.room[0]), 0.0);

    // A position that is not a number leaves the singer where it was going.
    auto calm = preparedSpatial();
    calm->setSingerPosition(0, 0, {1.0f, 5.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    calm->setSingerPosition(0, 0, {nan, 5.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    EXPECT_EQ(calm->singers[0].target, (Vec3{1.0f, 5.0f, 1.6f}));
    // A huge one is held at 10 km and heard after the longest delay.
    calm->setSingerPosition(1, 0, {0.0f, huge, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    EXPECT_EQ(calm->singers[1].target.y, 10000.0f);
    // Broken settings leave the hall as it was and stop asking for rebuilds.
    RoomSettings broken{nan, nan, nan, nan, nan, nan};
    calm->setRoom(broken);
    calm->setStage(calm->sectionCentres, 8.0f, 6.0f);
    EXPECT_EQ(calm->room.roomsize, 0.5f);
    EXPECT_EQ(calm->room.roomlate, 0.0f); // a level that is not a number mutes
    calm->setRoom(broken);
    EXPECT_FALSE(calm->rebuildPending);
    // No centres at all keeps the ones the renderer has.
    const Vec3 kept = calm->sectionCentres[2];
    calm->setStage(nullptr, 8.0f, 6.0f);
    EXPECT_EQ(calm->sectionCentres[2], kept);
    // Out-of-range slots and sections are refused or held within the four sections.
    calm->setSingerPosition(100, 0, {}, {}, false);
    calm->setSingerPosition(-1, 0, {}, {}, false);
    calm->setSingerFocus(1000, 1.0f);
    calm->setSingerPosition(2, 9, {0.0f, 4.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    EXPECT_EQ(calm->singers[2].section, 3);
    const float block[128] = {1.0f};
    calm->renderSinger(100, block, 128);
    calm->renderSinger(2, block, 1000); // longer than the prepared block: only one block is taken
}

} // namespace
