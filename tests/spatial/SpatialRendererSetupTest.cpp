// The spatial renderer's preparation and configuration: where the close mics stand and how they pan, when the
// arrays and the room are rebuilt and when only the slots' taps must be recomputed, how the room grows around
// its microphones, and how slots are placed, focused and reset.

#include "tests/support/SpatialRendererTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quillmora;
using namespace quillmora::test;

namespace {

// Each test gets a fresh renderer from preparedSpatial, changes it through its setters and then
// reads its fields directly, so the checks depend on internal state as well as on results. Two
// stages of laziness run through them: setMics and setRoom may only set rebuildPending, which
// setStage acts on, and a rebuild or level change only marks slots dirty, which renderSinger
// clears. Tests that count dirty slots therefore call settle first, as marks left from an earlier
// step would hide the effect of the next. These centres are the expected default layout, and tests
// alter copies of them.
const Vec3 kDefaultCentres[4] = {{-3.0f, 4.0f, 1.6f}, {-1.0f, 4.0f, 1.6f}, {1.0f, 4.0f, 1.6f}, {3.0f, 4.0f, 1.6f}};

void expectNear(const Vec3& a, const Vec3& b, float tolerance, const char* what) {
    EXPECT_NEAR(a.x, b.x, tolerance) << what;
    EXPECT_NEAR(a.y, b.y, tolerance) << what;
    EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

int dirtySlots(const SpatialRenderer& r) {
    int n = 0;
    for (const auto& s : r.singers)
        n += s.dirty ? 1 : 0;
    return n;
}

// Renders silent blocks of every slot until every slot's taps are computed and any change-over has ended (a
// slot made dirty during a change-over is recomputed after it), so that no slot is dirty.
void settle(SpatialRenderer& r) {
    const float silence[kSpatialBlock] = {};
    // One pass is not enough: the first computes the taps, and the later ones play out any
    // change-over and the recomputation that may follow it.
    for (int b = 0; b < 13; ++b) {
        for (int i = 0; i < SpatialRenderer::kSlots; ++i) {
            // Every pass repeats the same place for a slot, so after the first one the placement
            // gives no new reason to recompute.
            r.setSingerPosition(i, i % 4, {0.1f * static_cast<float>(i % 10), 4.0f, 1.6f}, {0.0f, -1.0f, 0.0f},
                                false);
            r.renderSinger(i, silence, kSpatialBlock);
        }
    }
}

TEST(SpatialRendererSetup, PrepareSizesTheRingsForTheRateAndPlacesTheDefaultSections) {
    struct Case {
        double rate;
        int block;
        int ringSize;
        int blockSize;
        int maxDelay;
    };
    // The expected longest delay is half the ring less one block less 4: 32768 / 2 - 128 - 4 =
    // 16252, and with the block capped at 8192 it is 16384 - 8192 - 4 = 8188.
    const Case cases[] = {
        {48000.0, 128, 32768, 128, 16252},
        {96000.0, 256, 65536, 256, 32508},
        {44100.0, 4, 32768, 16, 16364},        // blocks are at least 16 samples
        {48000.0, 100000, 32768, 8192, 8188},  // and at most a quarter ring, so delays keep room
    };
    for (const auto& c : cases) {
        auto r = preparedSpatial(c.rate, c.block);
        EXPECT_EQ(r->ringSize, c.ringSize) << c.rate;
        // A mask of size minus one wraps positions correctly only because the ring sizes are
        // powers of two.
        EXPECT_EQ(r->ringMask, c.ringSize - 1) << c.rate;
        EXPECT_EQ(r->blockSize, c.blockSize) << c.block;
        EXPECT_EQ(r->maxDelay(), c.maxDelay) << c.rate << " " << c.block;
        EXPECT_EQ(r->singers.size(), 100u);
        EXPECT_EQ(r->mainReflections.left.size(), static_cast<std::size_t>(c.ringSize));
        EXPECT_EQ(r->scratch[7].size(), static_cast<std::size_t>(c.blockSize));
        EXPECT_FALSE(r->rebuildPending);
        EXPECT_EQ(r->writePos, 0);
        for (int s = 0; s < 4; ++s)
            expectNear(r->sectionCentres[s], kDefaultCentres[s], 0.0f, "default centre");
    }
}

TEST(SpatialRendererSetup, CloseMicStandsBeforeItsSectionAimsAtItAndPansByItsPlace) {
    struct Case {
        Vec3 centre;
        Vec3 micPos;
        float gainL, gainR;
    };
    const float far = std::sqrt(416.0f); // distance of (-20, 4) and (20, 4) from the origin
    // The mic stands 1.2 m from the centre toward the origin and 0.5 m higher. For (-3, 4) the
    // distance is 5, so it moves by (0.72, -0.96) to (-2.28, 3.04). The gains are the cosine and
    // sine of 22.5 degrees, a pan of -0.5 with constant power; the far sections stop at full left
    // or right.
    const Case cases[] = {
        {{-3.0f, 4.0f, 1.6f}, {-2.28f, 3.04f, 2.1f}, 0.92388f, 0.38268f},
        {{0.0f, 0.0f, 1.6f}, {0.0f, -1.2f, 2.1f}, 0.70711f, 0.70711f}, // at the origin: straight toward the audience
        {{-20.0f, 4.0f, 1.6f}, {-20.0f + 1.2f * 20.0f / far, 4.0f - 1.2f * 4.0f / far, 2.1f}, 1.0f, 0.0f}, // hard left
        {{20.0f, 4.0f, 1.6f}, {20.0f - 1.2f * 20.0f / far, 4.0f - 1.2f * 4.0f / far, 2.1f}, 0.0f, 1.0f},
    };
    for (const auto& c : cases) {
        auto r = preparedSpatial();
        const Vec3 centres[4] = {c.centre, kDefaultCentres[1], kDefaultCentres[2], kDefaultCentres[3]};
        r->setStage(centres, 8.0f, 6.0f);
        const Capsule& mic = r->closeMics[0];
        expectNear(mic.pos, c.micPos, 1e-4f, "close mic position");
        // The facing includes the drop from the mic to the singers: for the first case the aim is
        // (-0.72, 0.96, -0.5), of length 1.3.
        const Vec3 aim = c.centre - mic.pos;
        expectNear(mic.facing, aim / length(aim), 1e-5f, "close mic aims at its section");
        EXPECT_EQ(mic.pattern, CapsulePattern::Cardioid);
        EXPECT_FALSE(mic.headShadow);
        EXPECT_NEAR(mic.gainL, c.gainL, 1e-4f) << c.centre.x;
        EXPECT_NEAR(mic.gainR, c.gainR, 1e-4f) << c.centre.x;
    }
    // Right after preparing, the first section's mic already stands where the default centre puts it.
    auto r = preparedSpatial();
    expectNear(r->closeMics[0].pos, {-2.28f, 3.04f, 2.1f}, 1e-4f, "prepared close mic");
}

TEST(SpatialRendererSetup, SmallStageMovesLeaveTheArraysAloneAndLargerOnesRebuildThem) {
    struct Case {
        float centreMove;
        float extentMove;
        bool rebuilds;
    };
    // The cases bracket the thresholds: between 1.5 and 3 cm for a centre, between 4 and 6 cm for
    // an extent. The third case shows that two small moves are not added together.
    const Case cases[] = {
        {0.015f, 0.0f, false}, {0.0f, 0.04f, false}, {0.015f, 0.04f, false},
        {0.03f, 0.0f, true},   {0.0f, 0.06f, true},
    };
    for (const auto& c : cases) {
        auto r = preparedSpatial();
        settle(*r);
        // Without a clean start, the count of 100 below could be left over from preparing.
        ASSERT_EQ(dirtySlots(*r), 0);
        const Vec3 before = r->closeMics[0].pos;
        Vec3 centres[4] = {kDefaultCentres[0], kDefaultCentres[1], kDefaultCentres[2], kDefaultCentres[3]};
        centres[0].x += c.centreMove;
        r->setStage(centres, 8.0f + c.extentMove, 6.0f);
        EXPECT_EQ(dirtySlots(*r), c.rebuilds ? 100 : 0) << c.centreMove << " " << c.extentMove;
        // A change of extent alone rebuilds too, but the mic's x comes out the same because its
        // section has not moved, so both conditions are needed.
        EXPECT_EQ(r->closeMics[0].pos.x != before.x, c.rebuilds && c.centreMove > 0.0f) << c.centreMove;
        // The new centres and extents are stored either way.
        EXPECT_EQ(r->sectionCentres[0].x, centres[0].x);
        EXPECT_EQ(r->stageMaxY, 8.0f + c.extentMove);
    }
}

TEST(SpatialRendererSetup, CentresDriftingBelowTheThresholdLeaveTheCloseMicsBehind) {
    // Each call compares with the previous call, so 100 steps of 1.5 cm carry a section 1.5 m away while its
    // close mic stays where the first layout put it, until something else rebuilds the arrays.
    auto r = preparedSpatial();
    // This must be a copy; a reference would follow the mic and the comparison below would prove
    // nothing.
    const Vec3 mic = r->closeMics[0].pos;
    Vec3 centres[4] = {kDefaultCentres[0], kDefaultCentres[1], kDefaultCentres[2], kDefaultCentres[3]};
    for (int step = 0; step < 100; ++step) {
        centres[0].x -= 0.015f;
        r->setStage(centres, 8.0f, 6.0f);
    }
    // One hundred additions of 0.015 gather rounding error, hence the tolerance.
    EXPECT_NEAR(r->sectionCentres[0].x, -4.5f, 1e-3f);
    EXPECT_EQ(r->closeMics[0].pos, mic);
    MicSettings m = r->mics;
    m.closedist = 1.3f; // any geometric change catches up
    r->setMics(m);
    // The stage is the same as in the last call, so only the pending rebuild can move the mic. It
    // lands near x -3.5, past the limit of -3.28.
    r->setStage(centres, 8.0f, 6.0f);
    EXPECT_LT(r->closeMics[0].pos.x, mic.x - 1.0f);
}

TEST(SpatialRendererSetup, LevelsDirtyTheSlotsAndRoomSettingsRebuildAtTheNextStage) {
    auto r = preparedSpatial();
    settle(*r);
    // This one object is changed step by step and passed whole, so each setMics call differs from
    // the previous one in a single field.
    MicSettings m;
    m.roomlevel = 0.2f; // read only when mixing
    r->setMics(m);
    EXPECT_EQ(dirtySlots(*r), 0);
    EXPECT_FALSE(r->rebuildPending);
    EXPECT_EQ(r->mics.roomlevel, 0.2f);

    m.mainlevel = 0.5f; // the close-level match depends on it
    r->setMics(m);
    EXPECT_EQ(dirtySlots(*r), 100);
    EXPECT_FALSE(r->rebuildPending);

    // Settling again clears the 100 marks from the main level, so that the next count can come
    // only from the close level.
    settle(*r);
    m.closelevel = 0.1f;
    r->setMics(m);
    EXPECT_EQ(dirtySlots(*r), 100);

    settle(*r);
    RoomSettings room;
    r->setRoom(room); // unchanged
    EXPECT_FALSE(r->rebuildPending);
    room.roomearly = 0.9f; // a level too, but every room field counts
    r->setRoom(room);
    EXPECT_TRUE(r->rebuildPending);
    // Setting the room leaves the slots as they are; they become dirty when setStage rebuilds.
    EXPECT_EQ(dirtySlots(*r), 0);
    // Handing back the renderer's own stage moves nothing, so the rebuild comes from the pending
    // flag alone.
    r->setStage(r->sectionCentres, r->stageMaxY, r->stageMaxAbsX);
    EXPECT_FALSE(r->rebuildPending);
    EXPECT_EQ(dirtySlots(*r), 100);
    EXPECT_EQ(r->room.roomearly, 0.9f);

    settle(*r);
    m.mainz = 4.0f;
    r->setMics(m);
    EXPECT_TRUE(r->rebuildPending);
    r->setStage(r->sectionCentres, r->stageMaxY, r->stageMaxAbsX);
    EXPECT_EQ(r->mainArray.capsules[0].pos.z, 4.0f);
}

TEST(SpatialRendererSetup, RoomGrowsToHoldItsMicrophones) {
    struct Case {
        void (*apply)(MicSettings&);
        bool (*holds)(const RoomGeometry&);
        const char* what;
    };
    // The bounds leave room beyond the outermost capsule: a room pair centred at -10 with a
    // spacing of 10 reaches x -15, and the wall must be at least 0.5 m further. The room stays
    // symmetric in x, so a mic far to one side widens both.
    const Case cases[] = {
        {[](MicSettings& m) { m.mainx = 8.0f; },
         [](const RoomGeometry& g) { return g.xMax >= 9.5f && g.xMin <= -9.5f && g.xMin == -g.xMax; }, "main at x 8"},
        {[](MicSettings& m) { m.roomx = -10.0f; m.roomspacing = 10.0f; },
         [](const RoomGeometry& g) { return g.xMax >= 15.5f && g.xMin == -g.xMax; }, "wide room pair"},
        {[](MicSettings& m) { m.roomy = -30.0f; }, [](const RoomGeometry& g) { return g.yMin <= -31.0f; },
         "room pair at y -30"},
        {[](MicSettings& m) { m.mainy = -25.0f; }, [](const RoomGeometry& g) { return g.yMin <= -26.0f; },
         "main at y -25"},
        {[](MicSettings& m) { m.mainz = 8.0f; }, [](const RoomGeometry& g) { return g.ceiling >= 8.5f; },
         "main at height 8"},
        {[](MicSettings& m) { m.roomz = 12.0f; }, [](const RoomGeometry& g) { return g.ceiling >= 12.5f; },
         "room pair at height 12"},
    };
    for (const auto& c : cases) {
        RoomSettings small;
        // The smallest room size and a 2 m stage keep the nominal room small, so that the
        // microphones decide the limits.
        small.roomsize = 0.0f;
        auto r = preparedSpatial();
        MicSettings m;
        c.apply(m);
        r->setRoom(small);
        r->setMics(m);
        // The geometry is recomputed here, so both settings must be in place before this call.
        r->setStage(r->sectionCentres, 2.0f, 2.0f);
        EXPECT_TRUE(c.holds(r->geometry)) << c.what << ": x " << r->geometry.xMin << ".." << r->geometry.xMax
                                          << " y " << r->geometry.yMin << " ceiling " << r->geometry.ceiling;
        // The room's nominal size and its mean free path stay those of the settings alone.
        const RoomGeometry nominal = RoomGeometry::fromSettings(small, 2.0f, 2.0f);
        // After growth, width no longer tells where the walls are; xMin and xMax do.
        EXPECT_EQ(r->geometry.width, nominal.width) << c.what;
        EXPECT_EQ(r->geometry.meanFreePathMs, nominal.meanFreePathMs) << c.what;
    }
}

TEST(SpatialRendererSetup, PlacingJumpsAnUnrenderedSlotAndOnlyTargetsARenderedOne) {
    auto r = preparedSpatial();
    r->setSingerPosition(5, 2, {1.0f, 5.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    // The reference shows the live slot, so later checks see each change without fetching it
    // again.
    const auto& slot = r->singers[5];
    EXPECT_TRUE(slot.placed);
    EXPECT_EQ(slot.section, 2);
    EXPECT_EQ(slot.pos, (Vec3{1.0f, 5.0f, 1.6f}));

    const float silence[kSpatialBlock] = {};
    // Rendering even silence primes the slot, and from then on a placement without a jump sets
    // only the target.
    r->renderSinger(5, silence, kSpatialBlock);
    EXPECT_TRUE(slot.primed);
    r->setSingerPosition(5, 2, {2.0f, 5.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    EXPECT_EQ(slot.pos, (Vec3{1.0f, 5.0f, 1.6f}));
    EXPECT_EQ(slot.target, (Vec3{2.0f, 5.0f, 1.6f}));
    EXPECT_TRUE(slot.primed);

    // The last argument forces the jump, and clearing primed lets the next render start at the new
    // place.
    r->setSingerPosition(5, 2, {3.0f, 5.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, true);
    EXPECT_EQ(slot.pos, (Vec3{3.0f, 5.0f, 1.6f}));
    EXPECT_FALSE(slot.primed);
}

TEST(SpatialRendererSetup, FocusIsClampedAndOnlyAChangeDirtiesTheSlot) {
    auto r = preparedSpatial();
    settle(*r);
    // The steps share one slot and their order matters. The comparison uses the clamped value: 2.0
    // stores 1 and dirties, then 1.5 also clamps to 1 and does not. NaN is stored as 0, a change
    // from 1.
    const struct {
        float focus;
        float stored;
        bool dirties;
    } steps[] = {{-0.5f, 0.0f, false}, {0.5f, 0.5f, true}, {0.5f, 0.5f, false}, {2.0f, 1.0f, true},
                 {1.5f, 1.0f, false},  {std::nanf(""), 0.0f, true}};
    for (const auto& s : steps) {
        // Nothing is rendered between steps, so the mark must be cleared by hand.
        r->singers[3].dirty = false;
        r->setSingerFocus(3, s.focus);
        EXPECT_EQ(r->singers[3].focus, s.stored) << s.focus;
        EXPECT_EQ(r->singers[3].dirty, s.dirties) << s.focus;
    }
}

TEST(SpatialRendererSetup, ResetKeepsEveryPlaceAndTheNextRenderStartsWithoutAChangeOver) {
    auto r = preparedSpatial();
    // The samples not listed are zero; the nonzero ones give the filters something to hold before
    // the reset.
    const float tone[kSpatialBlock] = {0.5f, -0.25f, 0.125f};
    r->setSingerPosition(7, 1, {-1.0f, 4.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    r->renderSinger(7, tone, kSpatialBlock);
    r->setSingerPosition(7, 1, {-1.0f, 6.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    r->renderSinger(7, tone, kSpatialBlock);
    // The reset must interrupt a running change-over, or the fading and fade checks below would
    // pass without testing anything.
    ASSERT_TRUE(r->singers[7].fading);

    r->reset();
    const auto& slot = r->singers[7];
    EXPECT_TRUE(slot.placed);
    EXPECT_FALSE(slot.primed);
    EXPECT_TRUE(slot.dirty);
    EXPECT_FALSE(slot.fading);
    EXPECT_EQ(slot.fade, 1.0f);
    EXPECT_EQ(slot.reflectionState, 0.0f);
    // Direct taps have a filter state each, while the slot has a single reflectionState, checked
    // above.
    for (int t = 0; t < SpatialRenderer::kDirectTaps; ++t)
        EXPECT_EQ(slot.taps[t].lpState, 0.0f);
    EXPECT_EQ(slot.pos, (Vec3{-1.0f, 6.0f, 1.6f}));
    EXPECT_EQ(r->writePos, 0);

    r->renderSinger(7, tone, kSpatialBlock);
    EXPECT_TRUE(slot.primed);
    EXPECT_FALSE(slot.fading);
    // With previous and current values equal, a blend between them is constant, so the restarted
    // slot does not fade in from its old taps.
    for (const auto& tap : slot.taps) {
        EXPECT_EQ(tap.prevDelayL, tap.delayL);
        EXPECT_EQ(tap.prevGainL, tap.gainL);
        EXPECT_EQ(tap.prevGainR, tap.gainR);
    }
}

} // namespace
