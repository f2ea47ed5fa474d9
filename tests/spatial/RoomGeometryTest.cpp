// The hall built around the stage: its walls, bounce factor, bounded reverb time and mean free path, worked by
// hand for the default room and for the smallest and largest rooms.

#include "spatial/RoomGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace quillmora;

// Each test compares hand-worked numbers with the result of RoomGeometry::fromSettings, which
// takes the settings and two stage extents and returns a plain value, so no test depends on
// another. The size tests get their settings from a helper that changes roomsize alone and leaves
// the rest at their defaults; the absorption and reverb tests vary their own field in a table. The
// last test feeds NaN through every input it sets.
RoomSettings roomOfSize(float size) {
    RoomSettings room;
    room.roomsize = size;
    return room;
}

TEST(RoomGeometry, DefaultConstructedHallUntilTheFirstRebuild) {
    const RoomGeometry g;
    // Starting values, not a computed hall: the default settings give a width of 24, not 20. Both
    // arrays must list the fields in the same order, and the loop's 11 must match their length.
    const float expected[] = {20, 30, 10, -10, 10, -18, 12, 10, 0.8f, 2, 30};
    const float actual[] = {g.width, g.length, g.height,     g.xMin, g.xMax,         g.yMin,
                            g.yMax,  g.ceiling, g.reflection, g.rt60, g.meanFreePathMs};
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(actual[i], expected[i]) << "field " << i;
}

TEST(RoomGeometry, DefaultRoomAroundTheDefaultStage) {
    // The default size is halfway, so each dimension is the midpoint of its range: height (3.5 +
    // 22) / 2 = 12.75. The length splits 60:40 about y = 0, giving -21 and 14.
    const RoomGeometry g = RoomGeometry::fromSettings(RoomSettings{}, 8.0f, 6.0f);
    EXPECT_FLOAT_EQ(g.width, 24.0f);
    EXPECT_FLOAT_EQ(g.length, 35.0f);
    EXPECT_FLOAT_EQ(g.height, 12.75f);
    EXPECT_FLOAT_EQ(g.ceiling, 12.75f);
    EXPECT_FLOAT_EQ(g.xMin, -12.0f);
    EXPECT_FLOAT_EQ(g.xMax, 12.0f);
    EXPECT_FLOAT_EQ(g.yMin, -21.0f);
    EXPECT_FLOAT_EQ(g.yMax, 14.0f);
    EXPECT_NEAR(g.reflection, 0.7746f, 1e-4f);
    EXPECT_FLOAT_EQ(g.rt60, 2.0f);
    // Four times volume over surface, at 343 m/s: 4 * 10710 / 3184.5 = 13.45 m, or 39.22 ms.
    EXPECT_NEAR(g.meanFreePathMs, 39.22f, 0.005f);
}

TEST(RoomGeometry, SmallestRoomKeepsItsNominalSizeAroundASmallStage) {
    const RoomGeometry g = RoomGeometry::fromSettings(roomOfSize(0.0f), 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(g.width, 8.0f);
    EXPECT_FLOAT_EQ(g.length, 10.0f);
    EXPECT_FLOAT_EQ(g.height, 3.5f);
    EXPECT_FLOAT_EQ(g.xMin, -4.0f);
    EXPECT_FLOAT_EQ(g.xMax, 4.0f);
    EXPECT_FLOAT_EQ(g.yMin, -6.0f);
    EXPECT_FLOAT_EQ(g.yMax, 4.0f);
    EXPECT_NEAR(g.meanFreePathMs, 11.417f, 0.005f);
}

TEST(RoomGeometry, LargestRoomGrowsAroundAWideDeepStage) {
    const RoomGeometry g = RoomGeometry::fromSettings(roomOfSize(1.0f), 40.0f, 22.0f);
    EXPECT_FLOAT_EQ(g.xMin, -23.5f); // 1.5 m beyond the outermost singer
    EXPECT_FLOAT_EQ(g.xMax, 23.5f);
    EXPECT_FLOAT_EQ(g.yMin, -36.0f);
    // The nominal 60 m length would put this wall at 24; the deep stage pushes it out, while yMin
    // stays at -0.6 * 60. Width and length are then taken between the moved walls.
    EXPECT_FLOAT_EQ(g.yMax, 41.5f);
    EXPECT_FLOAT_EQ(g.width, 47.0f);
    EXPECT_FLOAT_EQ(g.length, 77.5f);
    EXPECT_FLOAT_EQ(g.height, 22.0f);
    EXPECT_NEAR(g.meanFreePathMs, 73.221f, 0.01f);
}

TEST(RoomGeometry, SizeOutsideItsRangeIsBounded) {
    // Zero extents keep the stage from moving any wall, so only the bounded size shows.
    const RoomGeometry below = RoomGeometry::fromSettings(roomOfSize(-3.0f), 0.0f, 0.0f);
    const RoomGeometry smallest = RoomGeometry::fromSettings(roomOfSize(0.0f), 0.0f, 0.0f);
    EXPECT_EQ(below.width, smallest.width);
    EXPECT_EQ(below.length, smallest.length);
    EXPECT_EQ(below.height, smallest.height);
    const RoomGeometry above = RoomGeometry::fromSettings(roomOfSize(7.0f), 0.0f, 0.0f);
    EXPECT_FLOAT_EQ(above.height, 22.0f);
    EXPECT_FLOAT_EQ(above.width, 40.0f);
    EXPECT_FLOAT_EQ(above.length, 60.0f);
}

TEST(RoomGeometry, ReflectionFollowsAbsorptionUnderItsCap) {
    struct Case {
        float absorb, reflection;
    };
    // These values fit sqrt(1 - a) with a = 0.08 + 0.8 * absorb, held to 0..0.95. For 0.4, a is
    // 0.4 and the root of 0.6 is 0.7746.
    constexpr Case kCases[] = {
        {0.0f, 0.9592f},  {0.4f, 0.7746f}, {1.0f, 0.3464f},
        {-1.0f, 1.0f},    // negative absorption: no loss at all
        {2.0f, 0.2236f},  // the 0.95 cap
    };
    for (const Case& c : kCases) {
        RoomSettings room;
        room.roomabsorb = c.absorb;
        EXPECT_NEAR(RoomGeometry::fromSettings(room, 8.0f, 6.0f).reflection, c.reflection, 1e-4f) << c.absorb;
    }
}

TEST(RoomGeometry, ReverbTimeIsBounded) {
    struct Case {
        float set, rt60;
    };
    // One value below the 0.2 to 10 s range, one on its lower edge, two inside and one above.
    constexpr Case kCases[] = {{0.1f, 0.2f}, {0.2f, 0.2f}, {5.0f, 5.0f}, {8.0f, 8.0f}, {20.0f, 10.0f}};
    for (const Case& c : kCases) {
        RoomSettings room;
        room.reverbtime = c.set;
        EXPECT_FLOAT_EQ(RoomGeometry::fromSettings(room, 8.0f, 6.0f).rt60, c.rt60) << c.set;
    }
}

TEST(RoomGeometry, NonFiniteSettingsStillGiveAFiniteRoom) {
    // Every ordered comparison with NaN is false, so a bound can let it through depending on how
    // it is written.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    RoomSettings room;
    room.roomsize = nan;
    room.roomabsorb = nan;
    room.reverbtime = nan;
    const RoomGeometry g = RoomGeometry::fromSettings(room, nan, nan);
    const float fields[] = {g.width, g.length, g.height,     g.xMin, g.xMax,         g.yMin,
                            g.yMax,  g.ceiling, g.reflection, g.rt60, g.meanFreePathMs};
    for (float f : fields)
        EXPECT_TRUE(std::isfinite(f));
    // NaN lands on the lower bound, not on the default of 2 s.
    EXPECT_FLOAT_EQ(g.rt60, 0.2f);
    EXPECT_FLOAT_EQ(g.width, 8.0f); // the smallest room, extents ignored
}

} // namespace
