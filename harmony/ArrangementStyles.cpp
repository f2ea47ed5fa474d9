/*
 * Holds the tuning numbers of each arrangement style and hands them out as one profile per style.
 * The numbers are written as columns, one array per property, and a table built on the first
 * lookup turns them into rows. All the arrays share one index, the numeric value of the style, so
 * position is the only link between a name and its numbers. After construction the table is only
 * read.
 */
#include "harmony/ArrangementStyles.h"

#include <cstddef>

namespace quillmora {
namespace {

// The order here must match the style enumeration and each column below. A new style needs an
// entry at the same position in all of them: a column left short still compiles and fills the gap
// with zero, or with a null name here.
constexpr const char* kStyleNames[kNumArrangementStyles] = {
    "GOSPEL", "CINEMATIC", "SOUL", "POP", "CHURCH", "ANGELIC", "DARK", "EPIC", "CHAMBER", "GANG",
    "GOSPEL 7THS & 9THS", "BARBERSHOP", "JAZZ CLOSE", "CHORD TRIO"};

// One array per column, indexed by style, so each column reads as a line of the style table.
constexpr int kMelodyVoice[kNumArrangementStyles] = {0, 0, 1, 1, 0, 0, 2, 0, 0, 0, 0, 1, 0, 1};
// Set for GANG alone. The scorer then ignores doubling faults and gives full voice independence,
// which singing in unison would otherwise lose.
constexpr int kUnison[kNumArrangementStyles] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
// The same for each style at present; it is still a column so that one style can depart from it
// without code changes.
constexpr float kRangeWeight[kNumArrangementStyles] = {
    3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f,
    3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f};
// ANGELIC and DARK weigh this three and five times as much as the rest, and they are also the
// styles whose four shifts below all point the same way.
constexpr float kTessituraWeight[kNumArrangementStyles] = {
    0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 1.2f, 2.0f,
    0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f};
// This and the next three arrays become one four-element tessituraShift in the order S, A, T, B.
// DARK reads -7, -6, -4, -5 down the four, and ANGELIC 4, 3, 2, 5.
constexpr float kTessituraShiftS[kNumArrangementStyles] = {
    2.0f, 2.0f, -2.0f, 0.0f, 0.0f, 4.0f, -7.0f,
    3.0f, 0.0f, 0.0f, 2.0f, 2.0f, 0.0f, 0.0f};
constexpr float kTessituraShiftA[kNumArrangementStyles] = {
    2.0f, 0.0f, -1.0f, 0.0f, 0.0f, 3.0f, -6.0f,
    0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f};
constexpr float kTessituraShiftT[kNumArrangementStyles] = {
    2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 2.0f, -4.0f,
    0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 3.0f, 0.0f};
// JAZZ CLOSE has 6 here, the largest shift in the four arrays.
constexpr float kTessituraShiftB[kNumArrangementStyles] = {
    0.0f, -3.0f, 2.0f, 3.0f, 0.0f, 5.0f, -5.0f,
    -3.0f, 0.0f, 0.0f, 0.0f, 0.0f, 6.0f, 0.0f};
// GANG pays nothing for a missing root or a missing third, in line with its unison flag.
constexpr float kMissingRootCost[kNumArrangementStyles] = {
    4.0f, 4.0f, 4.0f, 4.0f, 4.0f, 4.0f, 4.0f,
    4.0f, 4.0f, 0.0f, 4.0f, 5.0f, 1.0f, 1.0f};
// DARK is the one negative entry, so anything that adds this cost up has to accept values below
// zero.
constexpr float kMissingThirdCost[kNumArrangementStyles] = {
    3.0f, 0.8f, 3.0f, 3.0f, 3.0f, 1.0f, -0.5f,
    1.5f, 3.0f, 0.0f, 3.0f, 4.0f, 3.0f, 1.5f};
constexpr float kSeventhWeight[kNumArrangementStyles] = {
    1.5f, 0.5f, 1.5f, 0.3f, 0.5f, 0.5f, 0.5f,
    0.5f, 0.5f, 0.5f, 2.5f, 2.0f, 2.0f, 0.5f};
// Zero for the styles that add no sevenths this way. It is independent of the ninth column:
// ANGELIC has 0 here and 0.5 there, BARBERSHOP 0.55 here and 0 there.
constexpr float kAddSeventhChance[kNumArrangementStyles] = {
    0.55f, 0.0f, 0.65f, 0.0f, 0.0f, 0.0f, 0.0f,
    0.0f, 0.0f, 0.0f, 0.95f, 0.55f, 0.9f, 0.0f};
// Set for BARBERSHOP alone, and turned into a bool when the row is built.
constexpr int kDominantSeventhOnly[kNumArrangementStyles] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
constexpr float kAddNinthChance[kNumArrangementStyles] = {
    0.25f, 0.0f, 0.45f, 0.0f, 0.0f, 0.5f, 0.0f,
    0.0f, 0.0f, 0.0f, 0.75f, 0.0f, 0.6f, 0.0f};
constexpr float kNinthReward[kNumArrangementStyles] = {
    0.9f, 0.6f, 1.0f, 0.6f, 0.6f, 0.8f, 0.6f,
    0.6f, 0.6f, 0.6f, 1.5f, 0.8f, 1.6f, 0.6f};
constexpr float kDoubledThirdCost[kNumArrangementStyles] = {
    0.3f, 1.0f, 0.5f, 0.4f, 2.0f, 1.0f, 1.0f,
    1.0f, 1.5f, 0.0f, 0.3f, 2.0f, 2.0f, 1.5f};
// A signed reward: the three styles from GOSPEL 7THS & 9THS to JAZZ CLOSE go below zero, down to
// -1.
constexpr float kDoubledRootReward[kNumArrangementStyles] = {
    0.6f, 1.2f, 0.5f, 0.5f, 0.5f, 0.5f, 1.5f,
    1.2f, 0.2f, 0.0f, -0.3f, -0.6f, -1.0f, 0.0f};
constexpr float kDoubledFifthReward[kNumArrangementStyles] = {
    0.0f, 0.8f, 0.0f, 0.0f, 0.0f, 0.4f, 1.0f,
    0.5f, 0.0f, 0.0f, -0.2f, 0.0f, -0.5f, 0.0f};
constexpr float kInversionCost[kNumArrangementStyles] = {
    2.5f, 3.0f, 1.0f, 2.0f, 1.5f, 1.0f, 3.0f,
    3.0f, 1.0f, 0.0f, 2.5f, 3.5f, 0.2f, 0.0f};
// The scorer reads this column too, with a threshold of 0.25. CINEMATIC, ANGELIC, EPIC and GANG
// lie below it and get a spacing limit of 24 semitones, while DARK at 0.3 gets 14. Moving a value
// across the threshold changes how takes are rated.
constexpr float kWideSpacingCost[kNumArrangementStyles] = {
    1.0f, 0.1f, 1.2f, 1.0f, 0.6f, 0.2f, 0.3f,
    0.15f, 0.5f, 0.0f, 1.0f, 1.5f, 2.0f, 2.0f};
constexpr float kCloseSpacingReward[kNumArrangementStyles] = {
    1.0f, 0.0f, 1.5f, 1.5f, 0.0f, 0.0f, 0.0f,
    0.0f, 0.0f, 0.0f, 2.0f, 2.5f, 3.0f, 2.5f};
// The scorer's style fit for CINEMATIC and EPIC uses its own ramp from 20 to 34 semitones, so a
// change here does not move that ramp.
constexpr float kOuterSpan[kNumArrangementStyles] = {
    24.0f, 34.0f, 20.0f, 19.0f, 26.0f, 24.0f, 22.0f,
    36.0f, 26.0f, 12.0f, 20.0f, 17.0f, 12.0f, 9.0f};
constexpr float kOuterSpanWeight[kNumArrangementStyles] = {
    0.04f, 0.08f, 0.05f, 0.05f, 0.03f, 0.04f, 0.04f,
    0.08f, 0.03f, 0.05f, 0.04f, 0.08f, 0.15f, 0.0f};
constexpr float kLowIntervalCost[kNumArrangementStyles] = {
    3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 0.8f,
    3.0f, 3.0f, 0.5f, 3.0f, 3.0f, 1.5f, 3.0f};
constexpr float kMelodyClashCost[kNumArrangementStyles] = {
    3.0f, 3.0f, 2.0f, 3.0f, 3.0f, 3.0f, 3.0f,
    3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f};
// The four rest costs are also stored together as S, A, T, B. Nearly all entries are 1000, far
// above the other costs in the table; DARK has 0 for its soprano.
constexpr float kRestCostS[kNumArrangementStyles] = {
    1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f, 0.0f,
    1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f};
constexpr float kRestCostA[kNumArrangementStyles] = {
    1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f,
    1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f};
constexpr float kRestCostT[kNumArrangementStyles] = {
    1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f,
    1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f};
// The bass has the most exceptions: SOUL, POP and ANGELIC are below 1, and CHORD TRIO is negative
// at -3. CHORD TRIO's bass balance further down is 0, so the two entries belong together.
constexpr float kRestCostB[kNumArrangementStyles] = {
    1000.0f, 1000.0f, 0.9f, 0.5f, 1000.0f, 0.4f, 1000.0f,
    1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f, 1000.0f, -3.0f};
// Below 1 only for DARK, the same style whose soprano rest cost is 0.
constexpr float kSopranoSingChance[kNumArrangementStyles] = {
    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.4f,
    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
constexpr float kCommonToneReward[kNumArrangementStyles] = {
    0.5f, 1.6f, 0.8f, 0.9f, 1.0f, 1.2f, 1.5f,
    1.3f, 0.9f, 1.0f, 0.5f, 0.8f, 0.8f, 0.9f};
constexpr float kHoldReward[kNumArrangementStyles] = {
    0.5f, 2.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.5f,
    1.0f, 1.0f, 1.0f, 0.5f, 1.0f, 1.0f, 1.0f};
constexpr float kStepCost[kNumArrangementStyles] = {
    0.15f, 0.15f, 0.15f, 0.15f, 0.15f, 0.15f, 0.15f,
    0.15f, 0.15f, 0.15f, 0.15f, 0.15f, 0.15f, 0.15f};
// GOSPEL and GOSPEL 7THS & 9THS have 0.25 against 0.35 elsewhere; the bass has a separate, lower
// cost in the next column.
constexpr float kLeapCost[kNumArrangementStyles] = {
    0.25f, 0.35f, 0.35f, 0.35f, 0.35f, 0.35f, 0.35f,
    0.35f, 0.35f, 0.35f, 0.25f, 0.35f, 0.35f, 0.35f};
constexpr float kBassLeapCost[kNumArrangementStyles] = {
    0.12f, 0.12f, 0.12f, 0.12f, 0.12f, 0.12f, 0.12f,
    0.12f, 0.12f, 0.12f, 0.12f, 0.12f, 0.12f, 0.12f};
constexpr float kLargeLeapCost[kNumArrangementStyles] = {
    0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f,
    0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f};
// CHURCH and CHAMBER have by far the highest values, and the scorer also multiplies the style fit
// of these two by a factor that falls with parallels. Lowering them here alone would leave that
// rating as strict as before.
constexpr float kParallelCost[kNumArrangementStyles] = {
    0.8f, 0.8f, 1.0f, 0.5f, 4.0f, 0.6f, 0.2f,
    0.6f, 3.5f, 0.0f, 0.8f, 1.0f, 0.6f, 1.0f};
constexpr float kSimilarMotionCost[kNumArrangementStyles] = {
    0.3f, 0.8f, 0.6f, 0.4f, 1.2f, 0.8f, 0.8f,
    0.8f, 1.2f, 0.0f, 0.3f, 0.2f, 0.0f, 0.0f};
constexpr float kContraryReward[kNumArrangementStyles] = {
    0.3f, 0.3f, 0.3f, 0.3f, 0.5f, 0.3f, 0.3f,
    0.3f, 0.5f, 0.0f, 0.3f, 0.3f, 0.3f, 0.3f};
constexpr float kOverlapCost[kNumArrangementStyles] = {
    0.8f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f,
    0.8f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f};
constexpr float kLeadingToneCost[kNumArrangementStyles] = {
    1.0f, 0.5f, 0.5f, 0.5f, 2.0f, 0.5f, 0.5f,
    0.5f, 2.0f, 0.0f, 1.0f, 1.0f, 0.5f, 0.5f};
constexpr float kSeventhResolutionCost[kNumArrangementStyles] = {
    0.3f, 0.3f, 0.3f, 0.3f, 1.0f, 0.3f, 0.3f,
    0.3f, 0.8f, 0.3f, 0.3f, 1.0f, 0.3f, 0.3f};
constexpr float kStepMotionReward[kNumArrangementStyles] = {
    0.35f, 0.0f, 0.3f, 0.0f, 0.0f, 0.0f, 0.0f,
    0.0f, 0.0f, 0.0f, 0.45f, 0.0f, 0.0f, 0.0f};
// Passing steps are also rated: the scorer gives a key note on one 0.9 where it would otherwise
// get 0, if it is neither a chord tone nor an extension.
constexpr float kPassingChance[kNumArrangementStyles] = {
    0.5f, 0.0f, 0.35f, 0.0f, 0.15f, 0.0f, 0.0f,
    0.0f, 0.2f, 0.0f, 0.45f, 0.0f, 0.3f, 0.0f};
constexpr float kCadenceBassCost[kNumArrangementStyles] = {
    3.0f, 2.0f, 2.0f, 2.0f, 3.0f, 2.0f, 2.0f,
    2.0f, 2.0f, 0.0f, 3.0f, 2.0f, 2.0f, 2.0f};
// In the five divisi columns an entry is either 2.0 or between 0.2 and 0.9. Seven styles, among
// them SOUL, POP and GANG, have 2.0 in all five.
constexpr float kDivisiBassOctave[kNumArrangementStyles] = {
    0.8f, 0.45f, 2.0f, 2.0f, 0.9f, 2.0f, 0.2f,
    0.3f, 2.0f, 2.0f, 0.8f, 2.0f, 2.0f, 2.0f};
constexpr float kDivisiSopranoOctave[kNumArrangementStyles] = {
    2.0f, 0.85f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f,
    0.6f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f};
constexpr float kDivisiSopranoSplit[kNumArrangementStyles] = {
    0.85f, 2.0f, 2.0f, 2.0f, 2.0f, 0.5f, 2.0f,
    2.0f, 2.0f, 2.0f, 0.85f, 2.0f, 2.0f, 2.0f};
constexpr float kDivisiTenorSplit[kNumArrangementStyles] = {
    0.7f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f,
    0.75f, 2.0f, 2.0f, 0.7f, 2.0f, 2.0f, 2.0f};
constexpr float kDivisiAltoSplit[kNumArrangementStyles] = {
    2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 0.75f, 2.0f,
    2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f};
// The S, A, T and B balances of a style add up to 1: GOSPEL has 0.36 + 0.32 + 0.22 + 0.1. Raising
// one section means lowering another to keep that sum.
constexpr float kSectionBalanceS[kNumArrangementStyles] = {
    0.36f, 0.25f, 0.3f, 0.3f, 0.28f, 0.42f, 0.1f,
    0.27f, 0.25f, 0.2f, 0.36f, 0.22f, 0.28f, 0.34f};
constexpr float kSectionBalanceA[kNumArrangementStyles] = {
    0.32f, 0.22f, 0.3f, 0.3f, 0.26f, 0.34f, 0.18f,
    0.23f, 0.25f, 0.2f, 0.32f, 0.3f, 0.26f, 0.33f};
constexpr float kSectionBalanceT[kNumArrangementStyles] = {
    0.22f, 0.23f, 0.25f, 0.25f, 0.22f, 0.14f, 0.3f,
    0.23f, 0.25f, 0.3f, 0.22f, 0.22f, 0.24f, 0.33f};
constexpr float kSectionBalanceB[kNumArrangementStyles] = {
    0.1f, 0.3f, 0.15f, 0.15f, 0.24f, 0.1f, 0.42f,
    0.27f, 0.25f, 0.3f, 0.1f, 0.26f, 0.22f, 0.0f};
// From here on GOSPEL 7THS & 9THS repeats GOSPEL's values, so the two differ only in columns
// further up; a change to one probably belongs in both.
constexpr float kLoosenessOffset[kNumArrangementStyles] = {
    0.15f, 0.05f, 0.0f, -0.2f, 0.0f, 0.0f, 0.05f,
    0.1f, -0.1f, 0.35f, 0.15f, -0.25f, -0.2f, -0.1f};
constexpr float kVibratoScale[kNumArrangementStyles] = {
    1.2f, 0.8f, 0.9f, 0.4f, 0.7f, 0.25f, 0.6f,
    1.0f, 0.6f, 0.1f, 1.2f, 0.15f, 0.5f, 0.6f};
constexpr float kChestOffset[kNumArrangementStyles] = {
    0.3f, -0.2f, 0.0f, 0.1f, 0.0f, -0.3f, 0.0f,
    0.15f, 0.0f, 0.6f, 0.3f, 0.1f, 0.0f, 0.0f};
constexpr float kDictionOffset[kNumArrangementStyles] = {
    0.1f, -0.25f, 0.0f, 0.25f, 0.0f, -0.3f, -0.2f,
    0.0f, 0.1f, 0.3f, 0.1f, 0.2f, 0.1f, 0.0f};
constexpr float kPowerOffset[kNumArrangementStyles] = {
    0.15f, 0.0f, -0.05f, 0.0f, 0.0f, -0.3f, 0.05f,
    0.25f, 0.0f, 0.35f, 0.15f, 0.0f, 0.0f, 0.0f};
constexpr float kBreathOffset[kNumArrangementStyles] = {
    0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 0.2f, 0.0f,
    0.0f, 0.0f, 0.1f, 0.1f, 0.0f, 0.0f, 0.0f};
constexpr float kRaggednessOffset[kNumArrangementStyles] = {
    0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
    0.0f, 0.0f, 0.6f, 0.0f, 0.0f, 0.0f, 0.0f};

// The columns turned into rows, so that a lookup yields all properties of a style through one
// reference.
struct Table {
    std::array<StyleProfile, kNumArrangementStyles> rows{};

    // Each field is copied by hand. A property added to StyleProfile keeps its default for all
    // styles until it gets both a column and a line here.
    Table() {
        for (int i = 0; i < kNumArrangementStyles; ++i) {
            StyleProfile& p = rows[static_cast<std::size_t>(i)];
            p.name = kStyleNames[i];
            p.melodyVoice = kMelodyVoice[i];
            p.unison = kUnison[i] != 0;
            p.rangeWeight = kRangeWeight[i];
            p.tessituraWeight = kTessituraWeight[i];
            // The positions follow section indices, soprano first. Swapping two entries would
            // compile and quietly give one section another's shift.
            p.tessituraShift = {kTessituraShiftS[i], kTessituraShiftA[i], kTessituraShiftT[i], kTessituraShiftB[i]};
            p.missingRootCost = kMissingRootCost[i];
            p.missingThirdCost = kMissingThirdCost[i];
            p.seventhWeight = kSeventhWeight[i];
            p.addSeventhChance = kAddSeventhChance[i];
            p.dominantSeventhOnly = kDominantSeventhOnly[i] != 0;
            p.addNinthChance = kAddNinthChance[i];
            p.ninthReward = kNinthReward[i];
            p.doubledThirdCost = kDoubledThirdCost[i];
            p.doubledRootReward = kDoubledRootReward[i];
            p.doubledFifthReward = kDoubledFifthReward[i];
            p.inversionCost = kInversionCost[i];
            p.wideSpacingCost = kWideSpacingCost[i];
            p.closeSpacingReward = kCloseSpacingReward[i];
            p.outerSpan = kOuterSpan[i];
            p.outerSpanWeight = kOuterSpanWeight[i];
            p.lowIntervalCost = kLowIntervalCost[i];
            p.melodyClashCost = kMelodyClashCost[i];
            p.restCost = {kRestCostS[i], kRestCostA[i], kRestCostT[i], kRestCostB[i]};
            p.sopranoSingChance = kSopranoSingChance[i];
            p.commonToneReward = kCommonToneReward[i];
            p.holdReward = kHoldReward[i];
            p.stepCost = kStepCost[i];
            p.leapCost = kLeapCost[i];
            p.bassLeapCost = kBassLeapCost[i];
            p.largeLeapCost = kLargeLeapCost[i];
            p.parallelCost = kParallelCost[i];
            p.similarMotionCost = kSimilarMotionCost[i];
            p.contraryReward = kContraryReward[i];
            p.overlapCost = kOverlapCost[i];
            p.leadingToneCost = kLeadingToneCost[i];
            p.seventhResolutionCost = kSeventhResolutionCost[i];
            p.stepMotionReward = kStepMotionReward[i];
            p.passingChance = kPassingChance[i];
            p.cadenceBassCost = kCadenceBassCost[i];
            p.divisiBassOctave = kDivisiBassOctave[i];
            p.divisiSopranoOctave = kDivisiSopranoOctave[i];
            p.divisiSopranoSplit = kDivisiSopranoSplit[i];
            p.divisiTenorSplit = kDivisiTenorSplit[i];
            p.divisiAltoSplit = kDivisiAltoSplit[i];
            p.sectionBalance = {kSectionBalanceS[i], kSectionBalanceA[i], kSectionBalanceT[i], kSectionBalanceB[i]};
            p.loosenessOffset = kLoosenessOffset[i];
            p.vibratoScale = kVibratoScale[i];
            p.chestOffset = kChestOffset[i];
            p.dictionOffset = kDictionOffset[i];
            p.powerOffset = kPowerOffset[i];
            p.breathOffset = kBreathOffset[i];
            p.raggednessOffset = kRaggednessOffset[i];
        }
    }
};

} // namespace

// Returns a reference into the static table, so callers can keep it without copying. The first
// call does the building, and later ones only index.
const StyleProfile& styleProfile(ArrangementStyle style) noexcept {
    static const Table table; // thread-safe one-time construction
    const auto i = static_cast<unsigned>(style);
    // As unsigned, a negative value becomes huge, so one comparison catches both ends. Anything
    // outside the table gets the last row, CHORD TRIO.
    return table.rows[i < kNumArrangementStyles ? i : kNumArrangementStyles - 1];
}

} // namespace quillmora
