/*
 * Pins the phoneme table and its lookups: index to row, name to phoneme, and tract to phoneme or
 * reference values. The expected numbers are written out here, so a change to the table has to be
 * matched in this code. Loops over kPhonemeCount then check relations between columns on the whole
 * inventory, and indices outside a table are checked for the row they fall back to.
 */
#include "analysis/Phoneme.h"

#include <gtest/gtest.h>

#include <string>

using namespace quillmora;

namespace {

// Takes a plain int so that indices with no enumerator, such as -1, can be looked up as well.
int classOf(int p) { return static_cast<int>(phonemeInfo(p).phonemeClass); }

} // namespace

TEST(Phoneme, RowsOutsideTheInventoryReadAsSilence) {
    // JH is 40, the last row, so 41 is the first index past the table.
    for (int p : {41, 255, -1}) {
        const PhonemeInfo& info = phonemeInfo(p);
        EXPECT_STREQ(info.name, "SIL");
        EXPECT_EQ(classOf(p), 0);
        EXPECT_EQ(info.durationMs, 80.0f);
    }
    // Comparing addresses shows that the fallback refers to row 0 itself, not to a copy with equal
    // contents.
    EXPECT_EQ(&phonemeInfo(static_cast<Phoneme>(200)), &kInfo[0]);
}

TEST(Phoneme, NamesRoundTripThroughTheTable) {
    for (int p = 0; p < kPhonemeCount; ++p) {
        const Phoneme ph = static_cast<Phoneme>(p);
        // This also requires names to be unique: of two rows sharing a name, one would come back
        // as the other.
        EXPECT_EQ(phonemeFromName(phonemeInfo(ph).name), ph) << p;
    }
    EXPECT_EQ(phonemeFromName("AA"), Phoneme::AA);
    EXPECT_EQ(static_cast<int>(phonemeFromName("AA")), 2);
    EXPECT_EQ(static_cast<int>(phonemeFromName("JH")), 40);
    // Exact bytes only: case, blanks and prefixes do not match.
    for (const char* bad : {"aa", "", "AA ", " AA", "A", "SILENCE", "BREATH\n"})
        EXPECT_EQ(phonemeFromName(bad), Phoneme::SIL) << '"' << bad << '"';
    // The explicit length keeps the trailing NUL in the string; without it the constructor would
    // stop early and build a plain "AA", which matches.
    EXPECT_EQ(phonemeFromName(std::string("AA\0", 3)), Phoneme::SIL);
}

TEST(Phoneme, ClassesFollowTheInventory) {
    struct Row {
        Phoneme p;
        int cls;
        int voiced;
        int continuant;
        int tract;
        int tract2;
        int noise;
        float voicing;
        float durationMs;
    };
    // A sample of rows from every class, including the easily confused fricatives.
    const Row rows[] = {
        {Phoneme::BREATH, 1, 0, 1, -1, -1, 10, 0.0f, 320.0f}, {Phoneme::AH, 2, 1, 1, 2, -1, 0, 1.0f, 180.0f},
        {Phoneme::UW, 2, 1, 1, 10, -1, 0, 1.0f, 220.0f},      {Phoneme::AY, 3, 1, 1, 0, 6, 0, 1.0f, 260.0f},
        {Phoneme::AW, 3, 1, 1, 0, 9, 0, 1.0f, 260.0f},        {Phoneme::EY, 3, 1, 1, 4, 7, 0, 1.0f, 250.0f},
        {Phoneme::OY, 3, 1, 1, 3, 7, 0, 1.0f, 260.0f},        {Phoneme::Y, 4, 1, 1, 14, -1, 0, 0.7f, 55.0f},
        {Phoneme::NG, 5, 1, 1, 17, -1, 0, 0.5f, 80.0f},       {Phoneme::Z, 6, 1, 1, 6, -1, 1, 0.35f, 80.0f},
        {Phoneme::ZH, 6, 1, 1, 6, -1, 2, 0.35f, 85.0f},       {Phoneme::DH, 6, 1, 1, 2, -1, 4, 0.4f, 50.0f},
        {Phoneme::HH, 7, 0, 1, -1, -1, 5, 0.0f, 65.0f},       {Phoneme::S, 8, 0, 1, -1, -1, 1, 0.0f, 100.0f},
        {Phoneme::SH, 8, 0, 1, -1, -1, 2, 0.0f, 105.0f},      {Phoneme::G, 9, 1, 0, 9, -1, 7, 0.2f, 60.0f},
        {Phoneme::P, 10, 0, 0, -1, -1, 8, 0.0f, 70.0f},       {Phoneme::CH, 11, 0, 0, -1, -1, 9, 0.0f, 100.0f},
        {Phoneme::JH, 11, 1, 0, 6, -1, 9, 0.2f, 85.0f},
    };
    for (const Row& r : rows) {
        const PhonemeInfo& info = phonemeInfo(r.p);
        SCOPED_TRACE(info.name);
        EXPECT_EQ(static_cast<int>(info.phonemeClass), r.cls);
        EXPECT_EQ(info.voiced, r.voiced);
        EXPECT_EQ(info.continuant, r.continuant);
        EXPECT_EQ(info.tract, r.tract);
        EXPECT_EQ(info.tract2, r.tract2);
        EXPECT_EQ(static_cast<int>(info.noise), r.noise);
        EXPECT_EQ(info.voicing, r.voicing);
        EXPECT_EQ(info.durationMs, r.durationMs);
    }
    // Only stops and affricates cannot be held; only diphthongs glide.
    for (int p = 0; p < kPhonemeCount; ++p) {
        const int c = classOf(p);
        // Classes 9 to 11 are the ones that cannot be held, such as G (9), P (10) and CH (11).
        EXPECT_EQ(phonemeInfo(p).continuant == 0, c >= 9) << p;
        EXPECT_EQ(phonemeInfo(p).tract2 >= 0, c == 3) << p;
        // The flag and the amount must agree: G with 0.2 counts as voiced, P with 0.0 does not.
        EXPECT_EQ(phonemeInfo(p).voiced == 0, phonemeInfo(p).voicing == 0.0f) << p;
    }
}

TEST(Phoneme, ReferenceTractsClampTheirIndex) {
    const ReferenceTract& low = referenceTract(-5);
    EXPECT_EQ(low.f1, 730.0f);
    EXPECT_EQ(low.f2, 1090.0f);
    EXPECT_EQ(low.f3, 2440.0f);
    const ReferenceTract& high = referenceTract(99);
    EXPECT_EQ(high.f1, 250.0f);
    EXPECT_EQ(high.f2, 1900.0f);
    EXPECT_EQ(high.f3, 2700.0f);
    EXPECT_EQ(high.gainDb, -8.0f);
    EXPECT_EQ(high.bandwidthScale, 2.2f);
    const ReferenceTract& r = referenceTract(12);
    EXPECT_EQ(r.f3, 1650.0f);
    EXPECT_EQ(r.gainDb, -3.0f);
    EXPECT_EQ(r.bandwidthScale, 1.2f);
    EXPECT_EQ(referenceTract(13).gainDb, -4.0f);
}

TEST(Phoneme, TractTargetsInvertTheTractColumn) {
    EXPECT_EQ(tractTargetPhoneme(-1), Phoneme::AA);
    EXPECT_EQ(tractTargetPhoneme(17), Phoneme::NG);
    EXPECT_EQ(tractTargetPhoneme(40), Phoneme::NG);
    int mapped = 0;
    for (int p = 0; p < kPhonemeCount; ++p) {
        const int c = classOf(p);
        // Other classes borrow tracts, as AY does with 0 and 6 and Z with 6, so a tract cannot
        // lead back to them.
        if (c == 2 || c == 4 || c == 5) {
            EXPECT_EQ(tractTargetPhoneme(phonemeInfo(p).tract), static_cast<Phoneme>(p)) << p;
            ++mapped;
        }
    }
    // Each mapped phoneme came back from its own tract, so no two share one; an equal count then
    // means no tract is left without a phoneme.
    EXPECT_EQ(mapped, kTractCount);
}
