// Seat layouts worked by hand from the formation geometry and the layout transforms: grid rows with their
// stagger, arcs, split groups, the wall, the circle around the listener and its own clamp, the realistic stage's
// bounds and the free stage without them, stage size, offsets, facings and centres.

#include "spatial/StageModel.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace quillmora;

// Expected values are written with at most five decimals, so their rounding costs up to 0.000005.
// The rest of the tolerance is for float arithmetic on coordinates of up to 45 m.
constexpr float kTol = 1e-4f;

void expectSeat(const Vec3& actual, float x, float y, float z, const char* what) {
    EXPECT_NEAR(actual.x, x, kTol) << what;
    EXPECT_NEAR(actual.y, y, kTol) << what;
    EXPECT_NEAR(actual.z, z, kTol) << what;
}

// Raw seats of one formation, starting from a recognisable fill so untouched seats show.
struct Raw {
    Vec3 seats[4][24];
    // Sizes come in the order sopranos, altos, tenors, basses, which is also the first index of
    // the seat array. The fill has to come before baseFormation, because that call writes into the
    // same array and the tests read a remaining 99 as a seat it did not touch.
    explicit Raw(Formation f, int s, int a, int t, int b) {
        for (auto& section : seats)
            for (auto& seat : section)
                seat = {99.0f, 99.0f, 99.0f};
        const int counts[4] = {s, a, t, b};
        StageModel::baseFormation(f, counts, seats);
    }
};

// Fields left alone keep the defaults of StageSettings. With those the tests expect the realistic
// bounds, no shift of a section, a section width of one and an unscaled stage, so each test
// changes just what it is about.
StageSettings plainStage(Formation f) {
    StageSettings s;
    s.formation = f;
    return s; // spread 0.6 and depth 0.3: x unscaled, rows 0.99 as deep, the front row where it stands
}

// sqrt(48) = 6.93 rounds up to 7 columns. At 0.75 m apart around x = -2.4 the first seat is at
// -2.4 - 3 x 0.75 = -4.65. A full odd row moves right by a quarter of the spacing, 0.1875 m, and
// each row stands 0.9 m further back and 0.2 m higher than the one before.
TEST(StageFormations, ClassicalGridRowsWithStagger) {
    // 24 sopranos: rows of ceil(sqrt(48)) = 7, 7, 7 and 3.
    const Raw raw(Formation::Classical, 24, 0, 0, 0);
    const auto& s = raw.seats[0];
    expectSeat(s[0], -4.65f, 3.0f, 1.6f, "front row, first seat");
    expectSeat(s[6], -0.15f, 3.0f, 1.6f, "front row, last seat");
    expectSeat(s[7], -4.4625f, 3.9f, 1.8f, "second row is full and staggered");
    expectSeat(s[14], -4.65f, 4.8f, 2.0f, "third row is not staggered");
    // Row 3 is odd but holds 3 of 7 seats, so centring wins over the stagger: -2.4 - 0.75 = -3.15.
    expectSeat(s[21], -3.15f, 5.7f, 2.2f, "short last row is centred, no stagger");
    expectSeat(s[23], -1.65f, 5.7f, 2.2f, "short last row, last seat");
    EXPECT_EQ(raw.seats[1][0].x, 99.0f); // empty sections are not written
}

// The column count is a square root rounded up, so an error just above an exact 5 would give 6
// columns. Seat 5 would then stand at the end of the front row instead of starting the second,
// which is why its position is checked.
TEST(StageFormations, GridColumnsAtExactSquares) {
    // 10 basses on the stadium: sqrt(2.5 x 10) is exactly 5 columns, so the second row is full and staggered.
    const Raw stadium(Formation::Stadium, 0, 0, 0, 10);
    expectSeat(stadium.seats[3][0], 7.6f, 9.0f, 1.6f, "stadium front row");
    expectSeat(stadium.seats[3][5], 7.9f, 10.4f, 2.1f, "stadium second row, staggered");
    // 3 sopranos in the underworld: sqrt(3 x 3) is exactly 3, one row.
    const Raw under(Formation::Underworld, 3, 0, 0, 5);
    expectSeat(under.seats[0][0], -1.0f, 11.0f, 1.6f, "underworld sopranos");
    expectSeat(under.seats[0][2], 1.0f, 11.0f, 1.6f, "underworld sopranos");
    // Four basses stand at radius 1.9 and the fifth at 2.65, one row further out and 0.1 m higher.
    // Alone in its row, it takes the middle of the arc, x = 0.
    expectSeat(under.seats[3][0], -1.08979f, 1.55639f, 1.6f, "underworld basses on their arc");
    expectSeat(under.seats[3][4], 0.0f, 2.65f, 1.7f, "lone bass of the second arc row");
    // 4 sopranos on the cinematic stage: rows of 3 and 1.
    const Raw cinematic(Formation::Cinematic, 4, 0, 0, 0);
    expectSeat(cinematic.seats[0][0], -6.85f, 5.0f, 1.6f, "cinematic front row");
    expectSeat(cinematic.seats[0][3], -6.0f, 6.0f, 1.85f, "cinematic short second row");
}

// The deeper of the two front sections decides: max(4, 2) rows give y = 3.0 + 4 x 0.9 = 6.6 and z
// = 1.6 + 4 x 0.2 = 2.4. Using the altos' 2 rows would put the tenors among the back rows of the
// sopranos.
TEST(StageFormations, ClassicalLowerSectionsStandBehindTheDeeperFront) {
    // Sopranos take 4 rows, 5 altos 2 (rows of 4): tenors and basses start 4 rows back and 0.8 m up.
    const Raw raw(Formation::Classical, 24, 5, 4, 1);
    expectSeat(raw.seats[1][0], 2.4f - 1.125f, 3.0f, 1.6f, "alto front row of 4");
    expectSeat(raw.seats[1][4], 2.4f, 3.9f, 1.8f, "alto second row of 1");
    expectSeat(raw.seats[2][0], -2.95f, 6.6f, 2.4f, "tenor front row of 3");
    expectSeat(raw.seats[2][3], -2.2f, 7.5f, 2.6f, "tenor second row of 1");
    expectSeat(raw.seats[3][0], 2.2f, 6.6f, 2.4f, "single bass");
    // Without sopranos and altos they stand one row back at the base height.
    const Raw alone(Formation::Classical, 0, 0, 1, 0);
    // With no front rows the depth still counts one row, 3.0 + 0.9 = 3.9, while the height adds
    // nothing.
    expectSeat(alone.seats[2][0], -2.2f, 3.9f, 1.6f, "tenor alone");
}

// The first soprano row lies at radius 2.6, from 14 to 60 degrees above the negative x axis. The
// fifth singer has the second row, radius 3.4, to itself and stands at the middle angle of 37
// degrees: x = -3.4 x cos(37) = -2.71536.
TEST(StageFormations, GospelArcs) {
    const Raw raw(Formation::Gospel, 5, 1, 0, 2);
    const auto& s = raw.seats[0];
    expectSeat(s[0], -2.52277f, 0.62900f, 1.6f, "arc start");
    expectSeat(s[3], -1.3f, 2.25167f, 1.6f, "arc end");
    expectSeat(s[4], -2.71536f, 2.04617f, 1.8f, "lone seat of the second row at mid-arc");
    expectSeat(raw.seats[1][0], 0.0f, 2.6f, 1.6f, "a single alto in the middle of its arc");
    // One alto row puts the basses' arc at radius 3.7; two basses stand at its ends.
    expectSeat(raw.seats[3][0], -1.85f, 3.20429f, 1.6f, "bass arc start behind one alto row");
    expectSeat(raw.seats[3][1], 1.85f, 3.20429f, 1.6f, "bass arc end behind one alto row");
    // 5 altos stand in 2 rows, so the basses' arc moves out to radius 4.5.
    const Raw more(Formation::Gospel, 0, 5, 0, 2);
    expectSeat(more.seats[3][0], -2.25f, 3.89711f, 1.6f, "bass arc start");
    expectSeat(more.seats[3][1], 2.25f, 3.89711f, 1.6f, "bass arc end");
}

TEST(StageFormations, ChamberSharesTheArcBySectionSize) {
    const Raw even(Formation::Chamber, 6, 6, 6, 6);
    // Each section spans 17 degrees: two seats a row.
    expectSeat(even.seats[0][0], -1.62201f, 1.48630f, 1.6f, "soprano arc start");
    expectSeat(even.seats[0][1], -1.11658f, 1.89558f, 1.6f, "soprano arc end");
    expectSeat(even.seats[0][2], -2.17497f, 1.99299f, 1.75f, "soprano second row");
    expectSeat(even.seats[2][0], 0.17261f, 2.19322f, 1.6f, "tenor arc start");
    // A slice narrower than 9 degrees runs backwards; a single seat stands in its middle.
    const Raw uneven(Formation::Chamber, 20, 1, 0, 3);
    // One alto of 24 gets 104 / 24 = 4.33 degrees, which turns negative once the gap of 9 is taken
    // off. Its middle is still right: the slice begins at 38 + 20 x 4.33 = 124.67 degrees, so the
    // seat stands at 126.83.
    expectSeat(uneven.seats[1][0], 1.31888f, 1.76084f, 1.6f, "narrow alto slice");
    expectSeat(uneven.seats[3][1], 2.10409f, 2.06768f, 1.75f, "bass row of one seat");
}

// An odd section gives its extra singer to the left group: 5 split into 3 and 2, 7 into 4 and 3.
// Each group is then laid out for its own size around its own centre, so the right group's row
// count and first seat do not depend on the left.
TEST(StageFormations, TwoGroupsSplitLeftFirst) {
    const Raw angel(Formation::Angel, 5, 0, 0, 0);
    const auto& s = angel.seats[0];
    expectSeat(s[0], -7.8f, 7.5f, 3.2f, "left group");
    expectSeat(s[1], -7.0f, 7.5f, 3.2f, "left group");
    expectSeat(s[2], -6.2f, 7.5f, 3.2f, "left group");
    expectSeat(s[3], 6.6f, 7.5f, 3.2f, "right group restarts at its own first seat");
    expectSeat(s[4], 7.4f, 7.5f, 3.2f, "right group");

    const Raw under(Formation::Underworld, 0, 0, 7, 0);
    const auto& t = under.seats[2];
    expectSeat(t[0], -3.7f, 2.8f, 1.6f, "left group front row");
    expectSeat(t[3], -3.0f, 3.7f, 1.8f, "left group, short second row");
    expectSeat(t[4], 2.65f, 2.8f, 1.6f, "right group front row");
    expectSeat(t[6], 3.0f, 3.7f, 1.8f, "right group, short second row");
}

// The wall is divided by head count: 6 of 9 singers get 6/9 of 8 m = 16/3 m, centred at -4 + 8/3.
// Rows go back 0.8 m and up 0.3 m, so the third row is at y = 5.6 and z = 2.2.
TEST(StageFormations, WallSectionsSideBySide) {
    // 9 singers: an 8 m wall; sopranos 16/3 m wide in rows of two at 0.9 m, altos one column.
    const Raw small(Formation::Wall, 6, 3, 0, 0);
    expectSeat(small.seats[0][0], -4.0f + 8.0f / 3.0f - 0.45f, 4.0f, 1.6f, "soprano first seat");
    expectSeat(small.seats[0][5], -4.0f + 8.0f / 3.0f + 0.45f, 5.6f, 2.2f, "soprano third row");
    for (int k = 0; k < 3; ++k)
        expectSeat(small.seats[1][k], 4.0f - 4.0f / 3.0f, 4.0f + 0.8f * k, 1.6f + 0.3f * k, "alto column");
    // A full choir: a 24 m wall, 6 m a section, rows of 8 at 0.75 m.
    const Raw full(Formation::Wall, 24, 24, 24, 24);
    // A row of 8 at 0.75 m is 5.25 m wide in a 6 m slice, which leaves 0.375 m at each side: -12 +
    // 0.375 = -11.625.
    expectSeat(full.seats[0][0], -11.625f, 4.0f, 1.6f, "far left");
    expectSeat(full.seats[3][23], 11.625f, 5.6f, 2.2f, "far right, back row");
}

// Both seats are at radius 3.5, 42 degrees either side of the negative x axis. Negative y is
// behind the listener, which the other formations' raw seats here do not use.
TEST(StageFormations, CircleSurroundsTheListener) {
    const Raw raw(Formation::Circle, 0, 0, 0, 2);
    expectSeat(raw.seats[3][0], -2.60101f, -2.34196f, 1.6f, "bass arc starts behind the listener");
    expectSeat(raw.seats[3][1], -2.60101f, 2.34196f, 1.6f, "bass arc ends in front");
}

// The seat arrays of the sections lie one after another in memory, so writing 30 sopranos
// unclamped would spill into the altos. The count of -3 must write nothing there either, while
// soprano seat 23 shows that clamping stops at 24 and not earlier.
TEST(StageFormations, RawSeatsStayInsideTheirSection) {
    for (int f = 0; f <= 8; ++f) {
        const Raw raw(static_cast<Formation>(f), 30, -3, 0, 0);
        for (int k = 0; k < 24; ++k)
            EXPECT_EQ(raw.seats[1][k], (Vec3{99, 99, 99})) << "formation " << f << ", seat " << k;
        EXPECT_NE(raw.seats[0][23], (Vec3{99, 99, 99})) << "formation " << f;
    }
}

// Seats are compared exactly, the unwritten 99s included, so an out-of-range value must take the
// same path as Underworld and leave the same seats alone.
TEST(StageFormations, ValuesAboveAngelAreUnderworld) {
    const Raw under(Formation::Underworld, 5, 6, 7, 8);
    const Raw beyond(static_cast<Formation>(12), 5, 6, 7, 8);
    for (int s = 0; s < 4; ++s)
        for (int k = 0; k < 24; ++k)
            EXPECT_EQ(under.seats[s][k], beyond.seats[s][k]);
}

TEST(StageLayout, NewModelStandsEverySeatInTheDefaultPlace) {
    const StageModel m;
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(m.counts[s], 0);
        EXPECT_EQ(m.centres[s], (Vec3{0, 0, 0}));
        for (int k = 0; k < 24; ++k) {
            EXPECT_EQ(m.positions[s][k], (Vec3{0, 3, 1.6f}));
            EXPECT_EQ(m.facings[s][k], (Vec3{0, -1, 0}));
        }
    }
    for (const auto& o : m.offsets)
        EXPECT_TRUE(o.x == 0.0f && o.y == 0.0f);
}

// Facing is the level unit vector from the seat to the origin. For (-2.775, 3.0) the distance is
// 4.0866, which gives 2.775 / 4.0866 = 0.67904 and -3.0 / 4.0866 = -0.73409, with height left out.
TEST(StageLayout, PlainStageKeepsTheRawFrontRowAndFacesTheListener) {
    StageModel m;
    const int counts[4] = {2, 0, 0, 0};
    m.layout(counts, plainStage(Formation::Classical));
    expectSeat(m.positions[0][0], -2.775f, 3.0f, 1.6f, "left soprano");
    expectSeat(m.positions[0][1], -2.025f, 3.0f, 1.6f, "right soprano");
    expectSeat(m.facings[0][0], 0.67904f, -0.73409f, 0.0f, "turned toward the origin");
    expectSeat(m.centres[0], -2.4f, 3.0f, 1.6f, "centre");
    expectSeat(m.centres[1], 0.0f, 3.0f, 1.6f, "empty section centre");
}

TEST(StageLayout, SpreadDepthWidthPositionOffsetAndStageSize) {
    StageModel m;
    // Offsets are one flat list with the sopranos first, so index 4 is the fifth soprano.
    m.offsets[4] = {1.0f, -1.0f};
    StageSettings st = plainStage(Formation::Classical);
    st.spread = 1.0f;  // x x 1.5, rows x 1.25
    st.depth = 1.0f;   // rows x 1.35, the front 9.8 m further back
    st.width[0] = 2.0f;
    st.posx[0] = 1.0f;
    st.stagesize = 1.0f; // x 2.5 across, x sqrt(2.5) in depth
    const int counts[4] = {5, 0, 0, 0};
    m.layout(counts, st);
    struct Seat {
        float x, y, z, fx, fy;
    };
    // Order matters here. Spread and width take the first seat from -3.525 to -6.975, posx to
    // -5.975 and the stage scale to -14.9375. Width works about the section's mean in depth too:
    // the rows at 12.8 and 14.31875 average 13.10375 over five seats, doubling the distance puts
    // the front at 12.49625, and x sqrt(2.5) gives 19.75831. The lone singer's offset of -1 is
    // added before that last step.
    constexpr Seat kSeats[] = {
        {-14.9375f, 19.75831f, 1.6f, 0.60306f, -0.79769f}, {-9.3125f, 19.75831f, 1.6f, 0.42634f, -0.90456f},
        {-3.6875f, 19.75831f, 1.6f, 0.18346f, -0.98303f},  {1.9375f, 19.75831f, 1.6f, -0.09759f, -0.99523f},
        {-4.0f, 22.97988f, 1.8f, 0.17149f, -0.98519f}, // moved by its offset before the stage is scaled
    };
    for (int k = 0; k < 5; ++k) {
        expectSeat(m.positions[0][k], kSeats[k].x, kSeats[k].y, kSeats[k].z, "seat");
        expectSeat(m.facings[0][k], kSeats[k].fx, kSeats[k].fy, 0.0f, "facing");
    }
    expectSeat(m.centres[0], -6.0f, 20.40262f, 1.64f, "centre of the final seats");
}

TEST(StageLayout, StageSizeScalesAboutTheMainMicrophone) {
    const int counts[4] = {3, 0, 0, 0};
    StageModel plain;
    plain.layout(counts, plainStage(Formation::Classical));
    struct Case {
        float size, across;
    };
    // 0.670820 is sqrt(0.45), the geometric middle between 0.45 and 1, so the small half of the
    // slider moves by ratio. -4 and 9 must act like 0 and 1. Depth uses the square root of the
    // sideways factor: at size 1 a seat at (-3.15, 3) goes to 1 - 2.5 x 4.15 = -9.375 and -2 +
    // 1.58114 x 5 = 5.906.
    constexpr Case kCases[] = {{0.0f, 0.45f}, {0.25f, 0.670820f}, {1.0f, 2.5f}, {-4.0f, 0.45f}, {9.0f, 2.5f}};
    for (const Case& c : kCases) {
        StageModel m;
        StageSettings st = plainStage(Formation::Classical);
        st.stagesize = c.size;
        st.mainx = 1.0f;
        st.mainy = -2.0f;
        m.layout(counts, st);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(m.positions[0][k].x, 1.0f + c.across * (plain.positions[0][k].x - 1.0f), kTol) << c.size;
            EXPECT_NEAR(m.positions[0][k].y, -2.0f + std::sqrt(c.across) * (plain.positions[0][k].y + 2.0f), kTol)
                << c.size;
        }
    }
}

// Unclamped, the first shift would put the left singer at (-42.775, -7) and the second both
// singers at y = 63. The realistic stage holds x within 22 m either side and y between 0.5 and 45.
TEST(StageLayout, RealisticStageKeepsSingersInTheHallAndFreeStageDoesNot) {
    const int counts[4] = {2, 0, 0, 0};
    StageSettings st = plainStage(Formation::Classical);
    st.posx[0] = -40.0f;
    st.posy[0] = -10.0f;
    StageModel realistic;
    realistic.layout(counts, st);
    for (int k = 0; k < 2; ++k)
        expectSeat(realistic.positions[0][k], -22.0f, 0.5f, 1.6f, "clamped");
    st.posx[0] = 40.0f;
    st.posy[0] = 60.0f;
    realistic.layout(counts, st);
    for (int k = 0; k < 2; ++k)
        expectSeat(realistic.positions[0][k], 22.0f, 45.0f, 1.6f, "clamped");

    st.stagemode = 1;
    StageModel free;
    free.layout(counts, st);
    expectSeat(free.positions[0][0], -2.775f + 40.0f, 63.0f, 1.6f, "free");
    st.posx[0] = -40.0f;
    st.posy[0] = -10.0f;
    free.layout(counts, st);
    expectSeat(free.positions[0][1], -2.025f - 40.0f, -7.0f, 1.6f, "free");
}

// This floor is separate from the 0.5 m bound on single seats: with that bound alone the front row
// would end at 0.5 and not at 1.0.
TEST(StageLayout, FrontRowComesNoCloserThanOneMetreUnlessFree) {
    const int counts[4] = {2, 0, 0, 0};
    StageSettings st = plainStage(Formation::Classical);
    st.depth = 0.0f; // front = 3 - 4.2 = -1.2 m
    StageModel realistic;
    realistic.layout(counts, st);
    EXPECT_NEAR(realistic.positions[0][0].y, 1.0f, kTol);
    st.stagemode = 1;
    StageModel free;
    free.layout(counts, st);
    EXPECT_NEAR(free.positions[0][0].y, -1.2f, kTol);
    // Spread 0 narrows x to a quarter.
    st.spread = 0.0f;
    free.layout(counts, st);
    EXPECT_NEAR(free.positions[0][0].x, -2.775f * 0.25f, kTol);
}

// Scaling starts at the origin and not at a front row, so both signs of y shrink alike: 2.34196 x
// 0.99 = 2.31854. The lower bound of 0.5 m used elsewhere would drag the rear half of the circle
// in front of the listener.
TEST(StageLayout, CircleScalesAboutTheListenerWithItsOwnClamp) {
    const int counts[4] = {0, 0, 0, 2};
    StageSettings st = plainStage(Formation::Circle); // scale (1.3 x 0.3 + 0.6)(0.6 + 0.4) = 0.99
    StageModel m;
    m.layout(counts, st);
    expectSeat(m.positions[3][0], -2.57500f, -2.31854f, 1.6f, "behind the listener stays behind");
    expectSeat(m.positions[3][1], -2.57500f, 2.31854f, 1.6f, "in front");
    expectSeat(m.facings[3][0], 0.74314f, 0.66913f, 0.0f, "turned toward the listener");

    st.posy[3] = -30.0f;
    m.layout(counts, st);
    expectSeat(m.positions[3][0], -2.575f, -22.0f, 1.6f, "the circle's lower bound is -22");
    expectSeat(m.positions[3][1], -2.575f, -22.0f, 1.6f, "the circle's lower bound is -22");
    st.stagemode = 1;
    m.layout(counts, st);
    expectSeat(m.positions[3][0], -2.575f, -32.31854f, 1.6f, "free circle");
}

TEST(StageLayout, CountsAreClampedAndAnEmptyStageChangesNothing) {
    StageModel m;
    const int some[4] = {3, 0, 0, 0};
    m.layout(some, plainStage(Formation::Cinematic));
    const Vec3 centre = m.centres[0];
    const Vec3 facing = m.facings[0][0];

    // With nobody on stage the counts are still stored, but layout leaves seats, facings and
    // centres as they were, so the old picture stays. In a later layout with other singers
    // present, an empty section's centre goes back to its default place.
    const int none[4] = {0, -3, 0, 0};
    m.layout(none, plainStage(Formation::Stadium));
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(m.counts[s], 0);
    EXPECT_EQ(m.centres[0], centre);
    EXPECT_EQ(m.facings[0][0], facing);

    const int many[4] = {30, -3, 24, 1};
    m.layout(many, plainStage(Formation::Classical));
    EXPECT_EQ(m.counts[0], 24);
    EXPECT_EQ(m.counts[1], 0);
    EXPECT_EQ(m.counts[2], 24);
    EXPECT_EQ(m.counts[3], 1);
    expectSeat(m.centres[1], 0.0f, 3.0f, 1.6f, "empty section");
}

TEST(StageLayout, SeatAtTheOriginFacesTheAudience) {
    StageModel m;
    const int counts[4] = {1, 0, 0, 0};
    StageSettings st = plainStage(Formation::Classical);
    st.stagemode = 1;
    m.layout(counts, st);
    // The first layout yields the seat and its exact negative is fed back as the offset, so the
    // second layout lands on zero without rounding. This needs the free stage, since the realistic
    // one would hold y at 0.5 or more. A direction of length zero cannot be normalised, hence the
    // fixed facing.
    m.offsets[0] = {-m.positions[0][0].x, -m.positions[0][0].y};
    m.layout(counts, st);
    EXPECT_EQ(m.positions[0][0].x, 0.0f);
    EXPECT_EQ(m.positions[0][0].y, 0.0f);
    EXPECT_EQ(m.facings[0][0], (Vec3{0, -1, 0}));
}

TEST(StageLayout, EveryFormationStaysInTheHallWithUnitFacings) {
    const int kCounts[][4] = {{1, 1, 1, 1}, {24, 24, 24, 24}, {7, 0, 13, 2}, {0, 24, 0, 5}, {3, 3, 3, 3}};
    // The range runs one past the last formation to take in the fallback for unknown values. Depth
    // moves against spread, and widths from 0.2 to 3 push sections together and far apart.
    for (int f = 0; f <= 9; ++f) {
        for (const auto& counts : kCounts) {
            for (float spread : {0.0f, 1.0f}) {
                for (float size : {0.0f, 1.0f}) {
                    StageSettings st = plainStage(static_cast<Formation>(f));
                    st.spread = spread;
                    st.depth = 1.0f - spread;
                    st.stagesize = size;
                    st.width = {3.0f, 0.2f, 3.0f, 1.0f};
                    StageModel m;
                    m.layout(counts, st);
                    // Formation 5 is the circle, which may reach behind the listener.
                    const float lowest = f == 5 ? -22.0f : 0.5f;
                    for (int s = 0; s < 4; ++s) {
                        for (int k = 0; k < m.counts[s]; ++k) {
                            const Vec3& p = m.positions[s][k];
                            ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
                            ASSERT_GE(p.x, -22.0f);
                            ASSERT_LE(p.x, 22.0f);
                            ASSERT_GE(p.y, lowest) << "formation " << f;
                            ASSERT_LE(p.y, 45.0f);
                            ASSERT_NEAR(length(m.facings[s][k]), 1.0f, 1e-5f);
                        }
                    }
                }
            }
        }
    }
}

// NaN compares false with both limits, so a plain std::clamp hands it on. Settings need a check of
// their own, or one NaN would reach the coordinates of each seat.
TEST(StageLayout, NonFiniteSettingsLeaveTheRealisticStageInTheHall) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    StageSettings st = plainStage(Formation::Gospel);
    st.spread = nan;
    st.depth = nan;
    st.stagesize = nan;
    StageModel m;
    const int counts[4] = {4, 4, 4, 4};
    m.layout(counts, st);
    for (int s = 0; s < 4; ++s)
        for (int k = 0; k < 4; ++k)
            EXPECT_TRUE(std::isfinite(m.positions[s][k].x) && std::isfinite(m.positions[s][k].y));
}

TEST(StageLayout, LayoutAllocatesNothing) {
    StageModel m;
    const int counts[4] = {24, 24, 24, 24};
    // The model is built before the counter starts. The settings are built while it runs, so
    // neither they nor layout may touch the heap.
    test::AllocationCounter counter;
    for (int f = 0; f <= 8; ++f)
        m.layout(counts, plainStage(static_cast<Formation>(f)));
    EXPECT_EQ(counter.count(), 0u);
}

} // namespace
