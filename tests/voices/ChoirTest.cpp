/*
 * Checks the table of choir types and the roster that decides how many people sing and who they
 * are. The table tests read each type's row and what values beyond the last type give. The roster
 * tests follow the usual path: distributePeople splits a total into section counts, setActive
 * stores those counts and applies a fraction to them, and setSeed fills the singer slots without
 * touching the counts. Slots are numbered across four sections of 24, so a global number divides
 * into section and index.
 */
#include "voices/Choir.h"

#include "tests/support/AllocationCounter.h"
#include "tests/support/PersonaTestUtil.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace quillmora;

namespace {

// Casting from int also allows values that no choir type has, such as 11 and 255.
ChoirType type(int i) { return static_cast<ChoirType>(i); }

} // namespace

TEST(ChoirTypes, RowsInOrderWithTheirSectionsAndColours) {
    // The position in these arrays is the numeric value of the type, so reordering the enum or the
    // table breaks the match.
    const char* names[11] = {"MIXED CHOIR", "GOSPEL",      "QUILLMORA",     "CHILDREN'S CHOIR",
                             "WOMEN'S CHOIR", "MEN'S CHORUS", "POP BACKING", "SOUL STACK",
                             "CHAMBER CHOIR", "EPIC CHOIR",  "GANG VOCALS"};
    const int singers[11] = {32, 40, 24, 48, 24, 28, 6, 5, 12, 64, 24};
    const ArrangementStyle styles[11] = {ArrangementStyle::Church, ArrangementStyle::Gospel,
                                         ArrangementStyle::Church, ArrangementStyle::Angelic,
                                         ArrangementStyle::Angelic, ArrangementStyle::Church,
                                         ArrangementStyle::Pop,    ArrangementStyle::Soul,
                                         ArrangementStyle::Chamber, ArrangementStyle::Epic,
                                         ArrangementStyle::Gang};
    for (int i = 0; i < 11; ++i) {
        const ChoirTypeProfile& p = choirTypeProfile(type(i));
        EXPECT_STREQ(p.name, names[i]);
        EXPECT_EQ(p.defaultSingers, singers[i]) << names[i];
        EXPECT_EQ(p.defaultStyle, static_cast<int>(styles[i])) << names[i];
        EXPECT_GT(std::string(p.description).size(), 10u);
        EXPECT_EQ(p.shout, i == 10 ? 1.0f : 0.0f) << names[i];
        // A section with weight 0 must carry the label "-", and a weighted one must not. In the
        // Gospel row a section starting at note 41 is let through by that note: it must have
        // weight 0 whatever its label says.
        for (const SectionVoice& s : p.sections) {
            EXPECT_LT(s.low, s.high) << names[i];
            // Unused sections are labelled "-" and the other way round.
            EXPECT_EQ(s.weight == 0.0f, std::string(s.label) == "-" || (i == 1 && s.low == 41)) << names[i];
        }
    }

    const ChoirTypeProfile& gospel = choirTypeProfile(ChoirType::Gospel);
    EXPECT_STREQ(gospel.sections[1].label, "Altos");
    EXPECT_EQ(gospel.sections[1].kind, VoiceKind::Women);
    EXPECT_FLOAT_EQ(gospel.sections[1].weight, 1.1f);
    EXPECT_EQ(gospel.sections[1].low, 57);
    EXPECT_EQ(gospel.sections[1].high, 74);
    EXPECT_FLOAT_EQ(gospel.sections[3].weight, 0.0f);
    EXPECT_FLOAT_EQ(gospel.vibratoScale, 1.45f);
    EXPECT_FLOAT_EQ(gospel.chestOffset, 0.4f);

    const ChoirTypeProfile& q = choirTypeProfile(ChoirType::Quillmora);
    EXPECT_STREQ(q.sections[0].label, "Trebles");
    EXPECT_EQ(q.sections[0].kind, VoiceKind::Children);
    EXPECT_FLOAT_EQ(q.sections[0].weight, 2.4f);
    // The kind of voice is set per section and does not follow from its number: here the altos are
    // men.
    EXPECT_STREQ(q.sections[1].label, "Altos (men)");
    EXPECT_EQ(q.sections[1].kind, VoiceKind::Men);

    const ChoirTypeProfile& gang = choirTypeProfile(ChoirType::GangVocals);
    // The two arrays are paired by position, so a value added to one needs its partner at the same
    // place in the other.
    const float gangValues[8] = {0.05f, 0.3f, 0.45f, -0.1f, 0.6f, 0.6f, 0.3f, 1.0f};
    const float actual[8] = {gang.vibratoScale, gang.loosenessOffset, gang.powerOffset, gang.breathOffset,
                             gang.raggedness,   gang.chestOffset,     gang.dictionOffset, gang.shout};
    for (int k = 0; k < 8; ++k)
        EXPECT_FLOAT_EQ(actual[k], gangValues[k]) << k;
    EXPECT_STREQ(gang.sections[3].label, "Low men");
    EXPECT_FLOAT_EQ(gang.sections[3].weight, 0.35f);

    const ChoirTypeProfile& children = choirTypeProfile(ChoirType::Children);
    for (const SectionVoice& s : children.sections)
        EXPECT_EQ(s.kind, VoiceKind::Children);
    EXPECT_FLOAT_EQ(children.raggedness, 0.35f);
}

TEST(ChoirTypes, UnknownTypesReadTheLastRowAndNoContemporaryVoices) {
    // Comparing addresses shows that an unknown type gets the last row itself, not an equal copy.
    EXPECT_EQ(&choirTypeProfile(type(11)), &choirTypeProfile(ChoirType::GangVocals));
    EXPECT_EQ(&choirTypeProfile(type(255)), &choirTypeProfile(ChoirType::GangVocals));

    const float expected[11] = {0.25f, 1.0f, 0.0f, 0.0f, 0.25f, 0.25f, 1.0f, 1.0f, 0.0f, 0.0f, 0.75f};
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(contemporaryVoices(type(i)), expected[i]) << i;
    // Here an unknown type does not read the last entry, which would give 0.75 for gang vocals,
    // but 0.
    EXPECT_EQ(contemporaryVoices(type(11)), 0.0f);
    EXPECT_EQ(contemporaryVoices(type(255)), 0.0f);
}

// A fixed count of 0 leaves the section to its weight; a positive one is taken before the rest is
// shared.
struct DistributeCase {
    const char* what;
    int total;
    std::array<float, 4> weights;
    std::array<int, 4> fixed;
    std::array<bool, 4> enabled;
    std::array<int, 4> expected;
};

TEST(ChoirRoster, DistributePeopleSharesBySizeFixedCountsAndLargestRemainders) {
    constexpr std::array<bool, 4> all = {true, true, true, true};
    // For 40 people and weights 1, 1.1 and 0.9 the shares are 13.33, 14.67 and 12; rounding down
    // gives 39, and the last person goes to the largest remainder, making 13, 15 and 12. In the
    // over-serving case 9 people round down to 5 and 3, and one each for the tiny weights makes
    // 10. One must go back, and 3 against a share of 3.37 is better served than 5 against 5.61, so
    // the second section gives it. Equal claims to a leftover person go to the earlier section.
    const DistributeCase cases[] = {
        {"even split", 24, {1, 1, 1, 1}, {0, 0, 0, 0}, all, {6, 6, 6, 6}},
        {"largest remainder", 40, {1, 1.1f, 0.9f, 0}, {0, 0, 0, 0}, {true, true, true, false}, {13, 15, 12, 0}},
        {"nobody", 0, {1, 1, 1, 1}, {0, 0, 0, 0}, all, {0, 0, 0, 0}},
        {"negative total", -5, {1, 1, 1, 1}, {0, 0, 0, 0}, all, {0, 0, 0, 0}},
        {"total limited to 96", 200, {1, 1, 1, 1}, {0, 0, 0, 0}, all, {24, 24, 24, 24}},
        {"fixed over the total", 10, {1, 1, 1, 1}, {8, 8, 0, 0}, all, {8, 8, 0, 0}},
        {"fixed limited to 24", 40, {1, 1, 1, 1}, {30, 0, 0, 0}, all, {24, 6, 5, 5}},
        {"fixed taken first", 20, {1, 1, 1, 1}, {0, 2, 0, 0}, all, {6, 2, 6, 6}},
        {"all fixed", 40, {1, 1, 1, 1}, {3, 4, 5, 6}, all, {3, 4, 5, 6}},
        {"disabled ignores fixed", 12, {1, 1, 1, 1}, {0, 0, 0, 9}, {true, true, true, false}, {4, 4, 4, 0}},
        {"zero weights split equally", 10, {0, 0, 0, 0}, {0, 0, 0, 0}, all, {3, 3, 2, 2}},
        {"negative weight counts as 0", 12, {-1, 1, 1, 1}, {0, 0, 0, 0}, all, {1, 3, 4, 4}},
        {"too few for one each", 3, {1, 1, 1, 1}, {0, 0, 0, 0}, all, {1, 1, 1, 0}},
        {"two sections fill up", 100, {1, 1, 1, 1}, {0, 0, 0, 0}, {true, true, false, false}, {24, 24, 0, 0}},
        {"minimum over-serves, most over-served gives back", 9, {5, 3, 0.01f, 0.01f}, {0, 0, 0, 0}, all,
         {5, 2, 1, 1}},
        {"nothing enabled", 24, {1, 1, 1, 1}, {0, 0, 0, 0}, {false, false, false, false}, {0, 0, 0, 0}},
    };
    for (const DistributeCase& c : cases) {
        // -7 is no possible count, so an entry the function forgot to write would show, even where
        // 0 is expected.
        std::array<int, 4> out = {-7, -7, -7, -7};
        Choir::distributePeople(c.total, c.weights, c.fixed, c.enabled, out);
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

TEST(ChoirRoster, SetActiveLimitsRequestsAndSingsAFractionOfThem) {
    Choir choir;
    // The requests become 5, 0, 0 and 24. A tenth of them is 0.5 and 2.4, which rounds to 1 and 2,
    // and the returned total is 3.
    EXPECT_EQ(choir.setActive({5, 0, -3, 40}, 0.1f), 3);
    const int requested[4] = {5, 0, 0, 24};
    const int active[4] = {1, 0, 0, 2};
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(choir.sections[s].requested, requested[s]) << s;
        EXPECT_EQ(choir.sections[s].active, active[s]) << s;
    }

    // Halves round away from zero.
    EXPECT_EQ(choir.setActive({5, 3, 1, 24}, 0.5f), 3 + 2 + 1 + 12);

    // A fraction above 1 counts as 1, so nobody beyond the 26 requested sings.
    EXPECT_EQ(choir.setActive({5, 6, 7, 8}, 1.5f), 26);
    EXPECT_EQ(choir.sections[3].active, 8);

    // A silenced conductor still leaves one singer in every section that asked for any.
    EXPECT_EQ(choir.setActive({5, 0, 7, 8}, -2.0f), 3);
    EXPECT_EQ(choir.sections[1].active, 0);
    // Every ordered comparison with NaN is false, so a simple range check can let it pass. It has
    // to end up like a fraction of 0.
    EXPECT_EQ(choir.setActive({5, 0, 7, 8}, std::numeric_limits<float>::quiet_NaN()), 3);
}

TEST(ChoirRoster, SeedingFillsEverySlotAndKeepsTheCounts) {
    Choir choir;
    EXPECT_EQ(choir.seed, 0x5b9f3e26u);
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(choir.sections[s].section, s);
        EXPECT_EQ(choir.sections[s].active, 0);
        EXPECT_EQ(choir.sections[s].requested, 0);
        // All slots hold a singer from the start, even with nobody active, so raising the counts
        // later needs no new seeding. The default is 12 voices for each section.
        for (int i = 0; i < kMaxSingersPerSection; ++i)
            EXPECT_TRUE(test::samePersona(choir.sections[s].singers[i], SingerIdentity::generate(0x5b9f3e26u, s, i, 12)));
    }

    // Counts are set before the reseeding, so that the checks after it can tell whether they were
    // kept.
    choir.setActive({6, 6, 6, 6}, 1.0f);
    choir.setSeed(99, {1, 2, 3, 30});
    EXPECT_EQ(choir.seed, 99u);
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(choir.sections[s].active, 6);
        EXPECT_EQ(choir.sections[s].requested, 6);
    }
    const int counts[4] = {1, 2, 3, 30};
    for (int g = 0; g < 96; ++g) {
        const SingerIdentity& p = choir.singer(g);
        EXPECT_EQ(p.id, g);
        EXPECT_EQ(p.section, g / 24);
        EXPECT_EQ(p.index, g % 24);
        // Voices repeat when a section has fewer of them than slots: slot 55 is index 7 of section
        // 2, and with 3 voices it gets 7 % 3 = 1. Section 3 has 30 voices for 24 slots, so none
        // repeats there.
        EXPECT_EQ(p.voice, (g % 24) % counts[g / 24]);
        EXPECT_TRUE(test::samePersona(p, SingerIdentity::generate(99, g / 24, g % 24, counts[g / 24])));
    }

    // The same seed brings back the same choir; a single count shapes all four sections alike.
    Choir again;
    again.setSeed(99, {1, 2, 3, 30});
    Choir uniform;
    uniform.setSeed(99, 2);
    for (int g = 0; g < 96; ++g) {
        EXPECT_TRUE(test::samePersona(again.singer(g), choir.singer(g)));
        EXPECT_TRUE(test::samePersona(uniform.singer(g), SingerIdentity::generate(99, g / 24, g % 24, 2)));
    }
    // Numbers outside 0 to 95 give the nearest end, and the equal addresses show it is the same
    // slot.
    EXPECT_EQ(&choir.singer(-4), &choir.singer(0));
    EXPECT_EQ(&choir.singer(500), &choir.singer(95));
}

TEST(ChoirRoster, ReseedingAndResizingAllocateNothing) {
    Choir choir;
    std::array<int, 4> out{};
    // Counting starts after the choir and the output array exist, so their construction is left
    // out. Only the three calls below are measured, and any check placed between them might
    // allocate and spoil the count.
    test::AllocationCounter counter;
    choir.setSeed(1234, {4, 4, 2, 1});
    Choir::distributePeople(37, {1, 1.1f, 0.9f, 0.35f}, {0, 0, 5, 0}, {true, true, true, true}, out);
    choir.setActive(out, 0.7f);
    EXPECT_EQ(counter.count(), 0u);
}
