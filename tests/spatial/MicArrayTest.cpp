// The six main-array builds with their capsule positions, facings, patterns and pans, the pattern constants,
// and what a source heard through the array gives in each channel.

#include "spatial/MicArray.h"

#include <gtest/gtest.h>

namespace {

using namespace quillmora;

// Builds microphone arrays from a handful of settings and compares the resulting capsules with
// positions and directions worked out by hand. arrayOf fills in the public fields and calls build,
// which writes the capsules and their count; expectCapsule then checks one capsule field by field.
// The listening tests pass a finished array to hear, which reduces it to a left and a right level.
// kTol absorbs float rounding in the sines, cosines and sums.
constexpr float kTol = 1e-5f;

// build comes last because it works from the fields set before it; changing a field afterwards has
// no effect on the capsules until build runs again.
MicArray arrayOf(MicType type, float spacing = 0.6f, float aim = 0.0f, Vec3 centre = {0.0f, 0.0f, 3.0f}) {
    MicArray a;
    a.type = type;
    a.x = centre.x;
    a.y = centre.y;
    a.height = centre.z;
    a.spacing = spacing;
    a.aim = aim;
    a.build();
    return a;
}

void expectVec(const Vec3& actual, const Vec3& expected, const char* what) {
    EXPECT_NEAR(actual.x, expected.x, kTol) << what;
    EXPECT_NEAR(actual.y, expected.y, kTol) << what;
    EXPECT_NEAR(actual.z, expected.z, kTol) << what;
}

// The expected values for one capsule, in the order used by the tables below. gainL and gainR are
// its pans into the two channels and may be negative, as for the side capsule of a mid-side pair.
struct CapsuleCase {
    Vec3 pos, facing;
    CapsulePattern pattern;
    float gainL, gainR;
    bool headShadow;
};

void expectCapsule(const Capsule& c, const CapsuleCase& e, const char* what) {
    expectVec(c.pos, e.pos, what);
    expectVec(c.facing, e.facing, what);
    EXPECT_EQ(c.pattern, e.pattern) << what;
    EXPECT_NEAR(c.gainL, e.gainL, kTol) << what;
    EXPECT_NEAR(c.gainR, e.gainR, kTol) << what;
    EXPECT_EQ(c.headShadow, e.headShadow) << what;
}

// Left and right signal of the whole array for a distant source: each capsule's pattern response times its pans.
struct Stereo {
    float left = 0.0f, right = 0.0f;
};

// Only direction and pans count here: distance loss, arrival time and the headShadow flag are left
// out. Two omni capsules side by side therefore sound equally loud wherever the source is. The
// source must not coincide with a capsule, or the direction would be 0 / 0.
Stereo hear(const MicArray& a, const Vec3& source) {
    Stereo out;
    for (int i = 0; i < a.count; ++i) {
        const Capsule& c = a.capsules[i];
        const Vec3 toward = (source - c.pos) / length(source - c.pos);
        const float response = patternResponse(c.pattern, dot(toward, c.facing));
        out.left += response * c.gainL;
        out.right += response * c.gainR;
    }
    return out;
}

TEST(MicArray, PatternConstants) {
    struct Case {
        CapsulePattern pattern;
        float p, diffuse;
    };
    constexpr Case kCases[] = {
        {CapsulePattern::Omni, 1.0f, 1.0f},          {CapsulePattern::Subcardioid, 0.7f, 0.81f},
        {CapsulePattern::Cardioid, 0.5f, 0.58f},     {CapsulePattern::Hypercardioid, 0.25f, 0.5f},
        {CapsulePattern::FigureEight, 0.0f, 0.58f},  {static_cast<CapsulePattern>(9), 1.0f, 1.0f},
    };
    // The value 9 names no pattern and must behave as an omni. The comparison is exact because
    // these are fixed constants, not computed results.
    for (const Case& c : kCases) {
        EXPECT_EQ(patternCoefficient(c.pattern), c.p) << static_cast<int>(c.pattern);
        EXPECT_EQ(diffuseFactor(c.pattern), c.diffuse) << static_cast<int>(c.pattern);
    }
    // Behind a figure-eight the signal inverts; behind a cardioid it vanishes.
    EXPECT_FLOAT_EQ(patternResponse(CapsulePattern::FigureEight, -1.0f), -1.0f);
    // The response is p + (1 - p) * cosine. Directly behind the capsule the cosine is -1, so the
    // hypercardioid gives 0.25 - 0.75 = -0.5.
    EXPECT_FLOAT_EQ(patternResponse(CapsulePattern::Hypercardioid, -1.0f), -0.5f);
    EXPECT_FLOAT_EQ(patternResponse(CapsulePattern::Cardioid, -1.0f), 0.0f);
    EXPECT_FLOAT_EQ(patternResponse(CapsulePattern::Omni, -1.0f), 1.0f);
}

TEST(MicArray, SixBuildsFacingTheStage) {
    using P = CapsulePattern;
    const Vec3 fwd{0, 1, 0};
    struct Case {
        MicType type;
        float spacing;
        int count;
        CapsuleCase capsules[3];
    };
    // Spacing means different things: AB puts each capsule half of it from the centre (0.6 gives
    // 0.3), the Decca tree the whole of it (1.2 gives 1.2), and the other types ignore it. The
    // ORTF pair is turned 55 degrees to each side, sine 0.819 and cosine 0.574, and the XY pair
    // 45. Pairs leave the third entry empty, and it is not compared.
    const Case kCases[] = {
        {MicType::AB, 0.6f, 2,
         {{{-0.3f, 0, 3}, fwd, P::Omni, 1, 0, false}, {{0.3f, 0, 3}, fwd, P::Omni, 0, 1, false}, {}}},
        {MicType::Ortf, 0.6f, 2,
         {{{-0.085f, 0, 3}, {-0.81915206f, 0.57357645f, 0}, P::Cardioid, 1, 0, false},
          {{0.085f, 0, 3}, {0.81915206f, 0.57357645f, 0}, P::Cardioid, 0, 1, false},
          {}}},
        {MicType::XY, 0.6f, 2,
         {{{0, 0, 3}, {-0.70710677f, 0.70710677f, 0}, P::Cardioid, 1, 0, false},
          {{0, 0, 3}, {0.70710677f, 0.70710677f, 0}, P::Cardioid, 0, 1, false},
          {}}},
        {MicType::MidSide, 0.6f, 2,
         {{{0, 0, 3}, fwd, P::Cardioid, 0.7071f, 0.7071f, false},
          {{0, 0, 3}, {-1, 0, 0}, P::FigureEight, 0.7071f, -0.7071f, false},
          {}}},
        // The outer pair stands at least 0.5 m to each side; the centre capsule 0.75 m forward.
        {MicType::DeccaTree, 0.3f, 3,
         {{{-0.5f, 0, 3}, fwd, P::Omni, 1, 0, false},
          {{0.5f, 0, 3}, fwd, P::Omni, 0, 1, false},
          {{0, 0.75f, 3}, fwd, P::Omni, 0.5f, 0.5f, false}}},
        {MicType::DeccaTree, 1.2f, 3,
         {{{-1.2f, 0, 3}, fwd, P::Omni, 1, 0, false},
          {{1.2f, 0, 3}, fwd, P::Omni, 0, 1, false},
          {{0, 0.75f, 3}, fwd, P::Omni, 0.5f, 0.5f, false}}},
        {MicType::Binaural, 0.6f, 2,
         {{{-0.0875f, 0, 3}, {-1, 0, 0}, P::Subcardioid, 1, 0, true},
          {{0.0875f, 0, 3}, {1, 0, 0}, P::Subcardioid, 0, 1, true},
          {}}},
    };
    for (const Case& c : kCases) {
        const MicArray a = arrayOf(c.type, c.spacing);
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(a.count, c.count);
        for (int i = 0; i < c.count; ++i)
            expectCapsule(a.capsules[i], c.capsules[i], i == 0 ? "capsule 0" : i == 1 ? "capsule 1" : "capsule 2");
        for (int i = 0; i < c.count; ++i)
            EXPECT_NEAR(length(a.capsules[i].facing), 1.0f, kTol);
    }
}

TEST(MicArray, AimNinetyTurnsTheArrayTowardPlusX) {
    // A centre away from the origin shows that the capsule offsets are turned about the centre and
    // not about the origin: half of 0.6 m is added to y = 2, giving 2.3 and 1.7.
    const MicArray ab = arrayOf(MicType::AB, 0.6f, 90.0f, {1.0f, 2.0f, 4.0f});
    // Forward is +x, so the pair lines up along y, the left capsule on the +y side.
    expectVec(ab.capsules[0].pos, {1.0f, 2.3f, 4.0f}, "left");
    expectVec(ab.capsules[1].pos, {1.0f, 1.7f, 4.0f}, "right");
    expectVec(ab.capsules[0].facing, {1, 0, 0}, "left facing");
    expectVec(ab.capsules[1].facing, {1, 0, 0}, "right facing");

    const MicArray ortf = arrayOf(MicType::Ortf, 0.6f, 90.0f, {0, 0, 3});
    expectVec(ortf.capsules[0].facing, {0.57357645f, 0.81915206f, 0}, "ORTF left");
    expectVec(ortf.capsules[1].facing, {0.57357645f, -0.81915206f, 0}, "ORTF right");

    const MicArray decca = arrayOf(MicType::DeccaTree, 0.6f, 90.0f, {0, 0, 3});
    expectVec(decca.capsules[2].pos, {0.75f, 0, 3}, "Decca centre");

    const MicArray binaural = arrayOf(MicType::Binaural, 0.6f, 90.0f, {0, 0, 3});
    expectVec(binaural.capsules[0].facing, {0, 1, 0}, "left ear");
    expectVec(binaural.capsules[1].facing, {0, -1, 0}, "right ear");
}

TEST(MicArray, TypesBeyondTheListBuildTheBinauralPair) {
    // The expected values come from a real Binaural build rather than from numbers, so this test
    // follows that build if its dimensions change.
    const MicArray binaural = arrayOf(MicType::Binaural);
    for (int type : {6, 7, 255}) {
        const MicArray a = arrayOf(static_cast<MicType>(type));
        EXPECT_EQ(a.count, 2) << type;
        for (int i = 0; i < 2; ++i) {
            expectVec(a.capsules[i].pos, binaural.capsules[i].pos, "position");
            expectVec(a.capsules[i].facing, binaural.capsules[i].facing, "facing");
            EXPECT_TRUE(a.capsules[i].headShadow);
            EXPECT_EQ(a.capsules[i].pattern, CapsulePattern::Subcardioid);
        }
    }
}

TEST(MicArray, RebuildingAsAPairClearsTheDeccaCentre) {
    MicArray a = arrayOf(MicType::DeccaTree);
    // Reuses the same object on purpose, as arrayOf would start from a fresh one. build must reset
    // the unused third capsule as well as lower the count, so that no Decca centre is left behind.
    a.type = MicType::XY;
    a.build();
    EXPECT_EQ(a.count, 2);
    expectCapsule(a.capsules[2], {{0, 0, 0}, {0, 1, 0}, CapsulePattern::Omni, 1, 0, false}, "reset capsule");
}

TEST(MicArray, MidSideDecodesDirectionIntoBalance) {
    const MicArray ms = arrayOf(MicType::MidSide);
    const Stereo ahead = hear(ms, {0.0f, 10.0f, 3.0f});
    EXPECT_NEAR(ahead.left, ahead.right, 1e-5f);
    EXPECT_NEAR(ahead.left, 0.7071f, 1e-4f);
    // From the left the cardioid gives 0.5 and the side capsule 1, so left is 0.7071 * 1.5 = 1.06
    // and right is 0.7071 * -0.5 = -0.35. A source on the right swaps the two.
    const Stereo left = hear(ms, {-10.0f, 0.0f, 3.0f});
    EXPECT_GT(left.left, ahead.left);
    EXPECT_LT(left.right, ahead.right);
    const Stereo right = hear(ms, {10.0f, 0.0f, 3.0f});
    EXPECT_NEAR(right.left, left.right, 1e-5f);
    EXPECT_NEAR(right.right, left.left, 1e-5f);
}

TEST(MicArray, CoincidentAndSpacedPairsPanALeftSourceLeft) {
    // AB and the Decca tree are absent because their omni capsules give equal levels in hear. For
    // XY the source lies straight ahead of the left capsule and at 90 degrees to the right one,
    // giving 1 against 0.5.
    for (MicType type : {MicType::Ortf, MicType::XY, MicType::Binaural}) {
        const Stereo s = hear(arrayOf(type), {-5.0f, 5.0f, 3.0f});
        EXPECT_GT(s.left, s.right) << static_cast<int>(type);
    }
}

} // namespace
