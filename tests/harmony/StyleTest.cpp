/*
 * Pins the style table and the section range table to literal values, so an accidental edit to
 * either shows up as a failed cell. Styles are reached by casting an index to the enumeration and
 * passing it to styleProfile, which hands back a reference into a shared table; several tests
 * compare addresses to prove that. Section ranges are reached the same way through sectionRange,
 * whose helpers derive a centre and an excursion from the six limits in a row.
 */
#include "harmony/ArrangementStyles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

namespace quillmora {
namespace {

using S = ArrangementStyle;

TEST(ArrangementStyles, NamesInEnumerationOrder) {
    // The array is sized by kNumArrangementStyles, so a smaller count stops compilation, while a
    // larger one leaves null entries at the end. Extend this list together with the enumeration.
    const char* names[kNumArrangementStyles] = {"GOSPEL", "CINEMATIC", "SOUL",    "POP",  "CHURCH",
                                                "ANGELIC", "DARK",     "EPIC",    "CHAMBER", "GANG",
                                                "GOSPEL 7THS & 9THS", "BARBERSHOP", "JAZZ CLOSE", "CHORD TRIO"};
    for (int i = 0; i < kNumArrangementStyles; ++i)
        EXPECT_EQ(std::string(styleProfile(static_cast<S>(i)).name), names[i]) << i;
}

TEST(ArrangementStyles, ValuesPastTheLastStyleReadAsChordTrio) {
    // Addresses are compared, not contents, so a separate row with equal values would fail. 14 is
    // the first value after the last valid index, 13.
    const StyleProfile* trio = &styleProfile(S::ChordTrio);
    EXPECT_EQ(&styleProfile(static_cast<S>(14)), trio);
    EXPECT_EQ(&styleProfile(static_cast<S>(255)), trio);
    EXPECT_EQ(std::string(trio->name), "CHORD TRIO");
}

TEST(ArrangementStyles, EverySectionBalanceSumsToOne) {
    for (int i = 0; i < kNumArrangementStyles; ++i) {
        const StyleProfile& p = styleProfile(static_cast<S>(i));
        const float sum = p.sectionBalance[0] + p.sectionBalance[1] + p.sectionBalance[2] + p.sectionBalance[3];
        // Shares such as 0.42 have no exact binary form, so their float sum can miss 1 by a
        // rounding error; hence the tolerance.
        EXPECT_NEAR(sum, 1.0f, 1e-5f) << p.name;
    }
}

// Cells picked from different columns and rows, so a shifted column or row shows up.
TEST(ArrangementStyles, DistinctiveRows) {
    // Exact comparison suits these values because they are read and not computed: the same decimal
    // literal gives the same float on both sides.
    const StyleProfile& dark = styleProfile(S::Dark);
    EXPECT_EQ(dark.melodyVoice, 2);
    EXPECT_EQ(dark.restCost[kSoprano], 0.0f);
    EXPECT_EQ(dark.sopranoSingChance, 0.4f);
    EXPECT_EQ(dark.tessituraShift[kSoprano], -7.0f);
    EXPECT_EQ(dark.missingThirdCost, -0.5f);
    EXPECT_EQ(dark.sectionBalance[kBass], 0.42f);

    const StyleProfile& trio = styleProfile(S::ChordTrio);
    EXPECT_EQ(trio.restCost[kBass], -3.0f);
    EXPECT_EQ(trio.sectionBalance[kBass], 0.0f);
    EXPECT_EQ(trio.outerSpan, 9.0f);
    EXPECT_EQ(trio.outerSpanWeight, 0.0f);

    const StyleProfile& gang = styleProfile(S::Gang);
    EXPECT_TRUE(gang.unison);
    EXPECT_EQ(gang.parallelCost, 0.0f);
    EXPECT_EQ(gang.similarMotionCost, 0.0f);
    EXPECT_EQ(gang.raggednessOffset, 0.6f);
    // Goes through the whole table so that the unison flag is proved set for this style and clear
    // for all others.
    for (int i = 0; i < kNumArrangementStyles; ++i)
        EXPECT_EQ(styleProfile(static_cast<S>(i)).unison, i == static_cast<int>(S::Gang));

    const StyleProfile& barber = styleProfile(S::Barbershop);
    EXPECT_TRUE(barber.dominantSeventhOnly);
    EXPECT_EQ(barber.melodyVoice, 1);
    EXPECT_EQ(barber.doubledRootReward, -0.6f);
    EXPECT_EQ(barber.closeSpacingReward, 2.5f);

    const StyleProfile& gospel = styleProfile(S::Gospel);
    EXPECT_EQ(gospel.divisiBassOctave, 0.8f);
    EXPECT_EQ(gospel.divisiSopranoSplit, 0.85f);
    EXPECT_EQ(gospel.divisiTenorSplit, 0.7f);
    EXPECT_EQ(gospel.leapCost, 0.25f);
    EXPECT_EQ(gospel.vibratoScale, 1.2f);

    const StyleProfile& g79 = styleProfile(S::GospelSeventhsNinths);
    EXPECT_EQ(g79.addSeventhChance, 0.95f);
    EXPECT_EQ(g79.addNinthChance, 0.75f);
    EXPECT_EQ(g79.stepMotionReward, 0.45f);

    EXPECT_EQ(styleProfile(S::Angelic).divisiAltoSplit, 0.75f);
    EXPECT_EQ(styleProfile(S::Cinematic).divisiSopranoOctave, 0.85f);
    EXPECT_EQ(styleProfile(S::Epic).divisiSopranoOctave, 0.6f);
    EXPECT_EQ(styleProfile(S::Soul).restCost[kBass], 0.9f);
    EXPECT_EQ(styleProfile(S::Pop).restCost[kBass], 0.5f);
    EXPECT_EQ(styleProfile(S::Angelic).restCost[kBass], 0.4f);
    EXPECT_EQ(styleProfile(S::JazzClose).tessituraShift[kBass], 6.0f);
    EXPECT_EQ(styleProfile(S::Church).parallelCost, 4.0f);
    EXPECT_EQ(styleProfile(S::Chamber).seventhResolutionCost, 0.8f);
}

// Only "DARK" lets the soprano rest, and only four styles let the bass rest.
TEST(ArrangementStyles, RestPolicy) {
    for (int i = 0; i < kNumArrangementStyles; ++i) {
        const StyleProfile& p = styleProfile(static_cast<S>(i));
        const S s = static_cast<S>(i);
        // A rest cost of 100 or more stands for "may not rest". The voicing tests use the same
        // limit, so the two must change together.
        EXPECT_EQ(p.restCost[kSoprano] < 100.0f, s == S::Dark) << p.name;
        EXPECT_GE(p.restCost[kAlto], 100.0f) << p.name;
        EXPECT_GE(p.restCost[kTenor], 100.0f) << p.name;
        const bool bassRests = s == S::Soul || s == S::Pop || s == S::Angelic || s == S::ChordTrio;
        EXPECT_EQ(p.restCost[kBass] < 100.0f, bassRests) << p.name;
    }
}

TEST(ArrangementStyles, ConcurrentFirstCallsSeeOneTable) {
    const StyleProfile* a = nullptr;
    const StyleProfile* b = nullptr;
    // Each thread writes its own pointer, and both joins come before the reads, so the test adds
    // no data race of its own.
    std::thread ta([&] { a = &styleProfile(S::Epic); });
    std::thread tb([&] { b = &styleProfile(S::Epic); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, &styleProfile(S::Epic));
    EXPECT_EQ(std::string(a->name), "EPIC");
}

TEST(SectionRanges, TableAndHelpers) {
    // Rows run from soprano to bass, and columns follow the order in which the fields are copied
    // into got below.
    const int expected[4][6] = {
        {57, 59, 62, 79, 82, 86}, {52, 53, 55, 72, 75, 79}, {45, 47, 48, 67, 69, 72}, {36, 38, 41, 60, 62, 65}};
    for (int s = 0; s < kNumSections; ++s) {
        const SectionRange& r = sectionRange(s);
        const int got[6] = {r.lowest, r.lowStretch, r.comfortLow, r.comfortHigh, r.highStretch, r.highest};
        for (int c = 0; c < 6; ++c)
            EXPECT_EQ(got[c], expected[s][c]) << s << "," << c;
    }
    // The centre is the middle of the comfortable range, rounded down: (62 + 79) / 2 gives 70 for
    // the soprano and (41 + 60) / 2 gives 50 for the bass.
    EXPECT_EQ(sectionRange(0).centre(), 70);
    EXPECT_EQ(sectionRange(1).centre(), 63);
    EXPECT_EQ(sectionRange(2).centre(), 57);
    EXPECT_EQ(sectionRange(3).centre(), 50);
    // An index outside 0..3 is clamped to the nearest section.
    EXPECT_EQ(&sectionRange(-1), &sectionRange(0));
    EXPECT_EQ(&sectionRange(9), &sectionRange(3));

    // Excursion in stretch-zone widths: soprano 3 below, tenor 1 below, tenor 2 above.
    EXPECT_EQ(sectionRange(0).excursion(70), 0.0f);
    // Distance beyond the comfortable limit is divided by the width of the stretch zone on that
    // side. For the tenor, 45 lies 3 under 48 with a zone of 1, giving 3, and 71 lies 4 over 67
    // with a zone of 2, giving 2.
    EXPECT_FLOAT_EQ(sectionRange(0).excursion(59), 1.0f);
    EXPECT_FLOAT_EQ(sectionRange(0).excursion(60), 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(sectionRange(2).excursion(45), 3.0f);
    EXPECT_FLOAT_EQ(sectionRange(2).excursion(71), 2.0f);
}

} // namespace
} // namespace quillmora
