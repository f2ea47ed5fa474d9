/*
 * Checks the harmony variations each preset offers: how many there are, which one is the default,
 * what they are called and which parameters they set. presetVariation(i, v) has to give the
 * preset's variationBase with variation v laid over it, so several tests build the same result
 * with withHost and compare whole records. Nothing carries over from one variation to the next,
 * and the default one must reproduce the preset's params. The last test covers copyHarmony, which
 * brings a variation's harmony into a live record.
 */
#include "params/ChoirPresets.h"
#include "params/HarmonyVariations.h"
#include "params/Morph.h"

#include "tests/support/PresetTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

using namespace quillmora;
using test::host;
using test::withHost;

namespace {

constexpr float kFollowMode = 0, kArrangeMode = 1;
constexpr float kCustomFollow = 14;
// Each of these picks a ready-made stack for all the parts. Variations that place the sections one
// by one use stack 0 with custom follow values instead.
constexpr float kThirdsStack = 1, kTriadBelowStack = 3, kPowerStack = 6, kUnisonStack = 7;
constexpr float kAltosMelody = 3, kTenorsMelody = 4;
constexpr float kChordTrioStyle = 13;

// Copies the names in stored order, the order presetVariation counts in, so comparing the whole
// vector checks the indices as well.
std::vector<std::string> variationNames(int presetIndex) {
    std::vector<std::string> names;
    for (const PresetVariation& v : preset(presetIndex).variations) names.push_back(v.name);
    return names;
}

} // namespace

TEST(Variation, CountAndDefaultOfEveryPreset) {
    struct Expect {
        int count;
        int defaultVariation;
    };
    // Pairs of variation count and default index, ten presets to a row. Preset 1 reads {7, 5}:
    // seven variations, with GOSPEL 7THS & 9THS at index 5 as the default.
    const std::array<Expect, 47> expected = {{
        {6, 3}, {7, 5}, {5, 3}, {4, 3}, {7, 3}, {4, 0}, {4, 2}, {5, 2}, {7, 3}, {4, 2},  // 0-9
        {5, 2}, {3, 2}, {5, 2}, {4, 0}, {6, 3}, {4, 3}, {4, 2}, {4, 2}, {4, 0}, {3, 0},  // 10-19
        {3, 1}, {3, 0}, {3, 1}, {4, 2}, {3, 0}, {3, 0}, {3, 0}, {3, 0}, {3, 0}, {3, 0},  // 20-29
        {3, 0}, {3, 0}, {3, 2}, {3, 2}, {3, 0}, {3, 0}, {3, 0}, {4, 0}, {4, 0}, {4, 0},  // 30-39
        {4, 0}, {4, 0}, {4, 0}, {4, 1}, {4, 0}, {4, 3}, {4, 0},                          // 40-46
    }};
    for (int i = 0; i < numPresets(); ++i) {
        SCOPED_TRACE(preset(i).name);
        const ChoirPreset& p = preset(i);
        EXPECT_EQ(static_cast<int>(p.variations.size()), expected[static_cast<std::size_t>(i)].count);
        EXPECT_EQ(p.defaultVariation, expected[static_cast<std::size_t>(i)].defaultVariation);
        // Holds each preset to between three and seven variations, even when the pairs above are
        // edited.
        EXPECT_GE(p.variations.size(), 3u);
        EXPECT_LE(p.variations.size(), 7u);
    }
}

TEST(Variation, NamesInOrder) {
    // Order matters because a variation is picked by index and defaultVariation is an index too.
    // Moving an entry without adjusting the default would make another harmony the default.
    EXPECT_EQ(variationNames(0), (std::vector<std::string>{"UNISON", "HIGH & LOW", "TUNE ON TOP", "FULL 4-PART",
                                                          "TUNE IN THE TENORS", "OPEN FIFTHS"}));
    EXPECT_EQ(variationNames(1),
              (std::vector<std::string>{"UNISON SHOUT", "THREE-PART GOSPEL", "STACKED ABOVE", "TUNE ON TOP",
                                        "HIGH & LOW", "GOSPEL 7THS & 9THS", "CALL & RESPONSE"}));
    EXPECT_EQ(variationNames(18), (std::vector<std::string>{"UNISON", "ANTIPHONY", "ORGANUM", "OCTAVES"}));
    EXPECT_EQ(variationNames(37), (std::vector<std::string>{"ISON ON THE HOME NOTE", "ISON ON HOME & FIFTH",
                                                           "ISON FOLLOWS THE CHORDS", "CHANT IN OCTAVES"}));
    EXPECT_EQ(variationNames(46), (std::vector<std::string>{"CHORD PAD", "UNISON", "HIGH & LOW", "TUNE ON TOP"}));
    // The third in this text is written as -2 in the settings, as
    // SwitchingVariationsRestoresWhatTheBaseHas checks: two steps down from the tune, counting
    // both ends, span a third.
    EXPECT_EQ(preset(7).variations[0].description,
              "Two parts: the tune and a part a third below it (tenors and basses rest)");
    EXPECT_EQ(preset(8).variations[5].description,
              "The tune in the middle, the nearest chord note above it and the nearest chord note below it (country "
              "and worship trios)");
}

TEST(Variation, ParamsAreTheDefaultVariationOfTheBase) {
    for (int i = 0; i < numPresets(); ++i) {
        const ChoirPreset& p = preset(i);
        // Ties the stored params to the variation list, so the harmony a preset loads with is the
        // same one its default variation gives when picked again.
        EXPECT_EQ(presetVariation(i, p.defaultVariation), p.params) << p.name;
    }
}

TEST(Variation, IndicesOutOfRangeAreClamped) {
    // ABBEY 24 has six variations, so 99 lands on index 5, and the -3 further down lands on 0. The
    // checks on followstack show that these two results really are the last and the first entry.
    const EngineParams fifths = presetVariation(0, 99);
    EXPECT_EQ(fifths, presetVariation(0, 5));
    EXPECT_EQ(preset(0).variations[5].name, "OPEN FIFTHS");
    EXPECT_EQ(host(fifths, "mode"), kFollowMode);
    EXPECT_EQ(host(fifths, "followstack"), kPowerStack);

    const EngineParams unison = presetVariation(0, -3);
    EXPECT_EQ(unison, presetVariation(0, 0));
    EXPECT_EQ(preset(0).variations[0].name, "UNISON");
    EXPECT_EQ(host(unison, "followstack"), kUnisonStack);

    // The preset index is clamped on its own, apart from the variation index: -4 becomes preset 0
    // and 500 becomes 46. The last of these lines clamps both at once.
    EXPECT_EQ(presetVariation(-4, 1), presetVariation(0, 1));
    EXPECT_EQ(presetVariation(500, 2), presetVariation(46, 2));
    EXPECT_EQ(presetVariation(500, -1), presetVariation(46, 0));
}

// A variation is a harmony choice: against its base it may differ only in the harmony ids.
TEST(Variation, EveryVariationTouchesOnlyHarmonyFields) {
    const auto& harmony = harmonyParamIds();
    for (int i = 0; i < numPresets(); ++i) {
        const ChoirPreset& p = preset(i);
        for (int v = 0; v < static_cast<int>(p.variations.size()); ++v) {
            const EngineParams r = presetVariation(i, v);
            // A variation that equals its base gives an empty list and passes. Otherwise each
            // differing id has to be in the harmony list, and a failure names the preset, the
            // variation and the stray id.
            for (const std::string& id : test::differingIds(r, p.variationBase))
                EXPECT_NE(std::find(harmony.begin(), harmony.end(), id), harmony.end())
                    << p.name << " / " << p.variations[static_cast<std::size_t>(v)].name << " changes " << id;
            // A variation in follow mode must end up with the diatonic switch on; in arrange mode
            // the switch is not checked.
            if (host(r, "mode") == kFollowMode) {
                EXPECT_TRUE(r.followdiatonic) << p.name << " " << v;
            }
            // Compared as fields, apart from the id list above: choosing a harmony must neither
            // set a home microphone nor change the seed.
            EXPECT_EQ(r.homeMicSet, p.variationBase.homeMicSet);
            EXPECT_EQ(r.seed, p.variationBase.seed);
        }
    }
}

TEST(Variation, TreblesAloneSilencesAllButTheSopranos) {
    const ChoirPreset& q = preset(10);
    // The variation is addressed by number, so its name is asserted first. If the list is
    // reordered, the test stops here instead of comparing the wrong settings.
    ASSERT_EQ(q.variations[0].name, "TREBLES ALONE");
    // With stack 0 the sopranos take their own follow value, 14 with an offset of 0, which keeps
    // them on the tune itself. The other sections are switched off, but their follow settings must
    // still match the base for the records to be equal.
    const EngineParams expected = withHost(q.variationBase, {{"mode", kFollowMode},
                                                             {"followdiatonic", 1},
                                                             {"followstack", 0},
                                                             {"s_follow", kCustomFollow},
                                                             {"s_followcustom", 0},
                                                             {"a_enable", 0},
                                                             {"t_enable", 0},
                                                             {"b_enable", 0}});
    test::expectSameRecord(presetVariation(10, 0), expected, "TREBLES ALONE");
}

TEST(Variation, OrganumOfTheScholasRunsInParallelBelow) {
    const EngineParams men = presetVariation(18, 2);
    // Sopranos and altos stay on the tune at offset 0 while tenors and basses run three steps
    // below it. Counting both ends, three steps span a fourth.
    const EngineParams expectedMen = withHost(preset(18).variationBase,
                                              {{"mode", kFollowMode},   {"followdiatonic", 1}, {"followstack", 0},
                                               {"register", 0},         {"s_follow", kCustomFollow},
                                               {"s_followcustom", 0},   {"a_follow", kCustomFollow},
                                               {"a_followcustom", 0},   {"t_follow", kCustomFollow},
                                               {"t_followcustom", -3},  {"b_follow", kCustomFollow},
                                               {"b_followcustom", -3}});
    test::expectSameRecord(men, expectedMen, "GREGORIAN ORGANUM");
    EXPECT_EQ(men.sections[2].followcustom, -3);

    const EngineParams women = presetVariation(19, 2);
    // Preset 19 drops its lower two sections by four steps, a fifth, where preset 18 drops them by
    // three. These checks look at single fields, not at the whole record.
    EXPECT_EQ(women.sections[2].followcustom, -4);
    EXPECT_EQ(women.sections[3].followcustom, -4);
    EXPECT_EQ(women.sections[3].follow, 14);
    EXPECT_EQ(women.register_, 0);
}

// Each block lays the variation's settings over that preset's own base. In TENOR ABOVE the
// sopranos get +2, a third over the tune, the altos hold the tune at 0 and the other two sections
// rest.
TEST(Variation, SettingsOfOwnVariations) {
    // SUNDAY, GOSPEL 7THS & 9THS: sopranos on the tune with the seventh-and-ninth style.
    test::expectSameRecord(presetVariation(1, 5),
                           withHost(preset(1).variationBase, {{"mode", kArrangeMode}, {"melody", 2}, {"style", 10}}),
                           "GOSPEL 7THS & 9THS");
    // BLUEGRASS TRIO, TENOR ABOVE: the tune's part two steps up.
    test::expectSameRecord(presetVariation(31, 2),
                           withHost(preset(31).variationBase,
                                    {{"mode", kFollowMode}, {"followdiatonic", 1}, {"followstack", 0},
                                     {"s_follow", kCustomFollow}, {"s_followcustom", 2},
                                     {"a_follow", kCustomFollow}, {"a_followcustom", 0}, {"t_enable", 0},
                                     {"b_enable", 0}}),
                           "TENOR ABOVE");
    // GEORGIAN TRIO, DRONE ON THE CHORD ROOTS.
    test::expectSameRecord(presetVariation(38, 1),
                           withHost(preset(38).variationBase, {{"mode", kArrangeMode}, {"melody", kAltosMelody},
                                                               {"style", kChordTrioStyle}, {"drone", 3}}),
                           "DRONE ON THE CHORD ROOTS");
    // SALSA CORO, CORO ANSWERS.
    test::expectSameRecord(presetVariation(30, 0),
                           withHost(preset(30).variationBase, {{"mode", kFollowMode}, {"followdiatonic", 1},
                                                               {"followstack", kTriadBelowStack}, {"answer", 1}}),
                           "CORO ANSWERS");
    // BYZANTINE CHANT, CHANT IN OCTAVES: the drone switched off explicitly, the register left as the base has it.
    test::expectSameRecord(presetVariation(37, 3),
                           withHost(preset(37).variationBase, {{"mode", kFollowMode}, {"followdiatonic", 1},
                                                               {"followstack", kUnisonStack}, {"drone", 0}}),
                           "CHANT IN OCTAVES");
    // ORTHODOX BASSES, CHORDS OVER A DRONE.
    test::expectSameRecord(presetVariation(42, 2),
                           withHost(preset(42).variationBase, {{"mode", kArrangeMode}, {"melody", 0}, {"drone", 1}}),
                           "CHORDS OVER A DRONE");
}

TEST(Variation, SharedRecordsWriteTheirSettings) {
    struct Case {
        int presetIndex;
        int variation;
        const char* name;
        // Host-scale values, laid over the base of the preset in the same row.
        test::HostValues values;
    };
    // Follow-mode rows name a stack; arrange-mode rows name the section that has the tune. ABBEY's
    // index 3 is absent because it is the default variation, whose full record the preset table
    // tests spell out. The last two rows hold equal values under different names.
    const Case cases[] = {
        {0, 0, "UNISON", {{"mode", kFollowMode}, {"followdiatonic", 1}, {"followstack", kUnisonStack}}},
        {0, 1, "HIGH & LOW", {{"mode", kFollowMode}, {"followdiatonic", 1}, {"followstack", kThirdsStack}}},
        {0, 2, "TUNE ON TOP", {{"mode", kFollowMode}, {"followdiatonic", 1}, {"followstack", kTriadBelowStack}}},
        {0, 4, "TUNE IN THE TENORS", {{"mode", kArrangeMode}, {"melody", kTenorsMelody}}},
        {0, 5, "OPEN FIFTHS", {{"mode", kFollowMode}, {"followdiatonic", 1}, {"followstack", kPowerStack}}},
        {2, 4, "SOPRANOS ABOVE THE TUNE", {{"mode", kArrangeMode}, {"melody", kAltosMelody}}},
        {4, 2, "TRIAD ABOVE", {{"mode", kFollowMode}, {"followdiatonic", 1}, {"followstack", 2}}},
        {4, 5, "SISTER TRIO",
         {{"mode", kArrangeMode}, {"melody", kAltosMelody}, {"style", kChordTrioStyle}, {"b_enable", 0}}},
        {8, 5, "CHORD NOTES ABOVE & BELOW",
         {{"mode", kArrangeMode}, {"melody", kAltosMelody}, {"style", kChordTrioStyle}, {"b_enable", 0}}},
    };
    for (const Case& c : cases) {
        const ChoirPreset& p = preset(c.presetIndex);
        ASSERT_EQ(p.variations[static_cast<std::size_t>(c.variation)].name, c.name);
        // Comparing whole records also catches a variation that writes something its row does not
        // list.
        test::expectSameRecord(presetVariation(c.presetIndex, c.variation), withHost(p.variationBase, c.values),
                               c.name);
    }
    EXPECT_EQ(preset(0).variations[0].description, "Everyone sings the tune, each voice in its own octave");
    EXPECT_EQ(preset(4).variations[5].description,
              "Three close parts moving with the chords, the tune in the middle (the 1940s vocal trio sound)");
}

TEST(Variation, SisterTrioAndChordTrioDifferOnlyInTheirTexts) {
    const PresetVariation& sister = preset(14).variations[5];
    const PresetVariation& trio = preset(33).variations[1];
    ASSERT_EQ(sister.name, "SISTER TRIO");
    ASSERT_EQ(trio.name, "CHORD NOTES ABOVE & BELOW");
    // Both records start from the same defaults and apply writes into the one it is given, so a
    // setting the two do not share shows up as a difference. One that merely repeats a default
    // would not.
    EngineParams a, b;
    sister.apply(a);
    trio.apply(b);
    EXPECT_EQ(a, b);
    EXPECT_NE(sister.description, trio.description);
}

// Each variation starts again from the base, so one that rests the basses does not leave them resting.
TEST(Variation, SwitchingVariationsRestoresWhatTheBaseHas) {
    ASSERT_EQ(preset(7).variations[0].name, "DUET");
    const EngineParams duet = presetVariation(7, 0);
    // DUET rests tenors and basses and puts the altos on custom follow at -2. These are the
    // settings the next variation must not inherit.
    EXPECT_FALSE(duet.sections[2].enable);
    EXPECT_FALSE(duet.sections[3].enable);
    EXPECT_EQ(duet.sections[1].follow, 14);
    EXPECT_EQ(duet.sections[1].followcustom, -2);

    const EngineParams tenors = presetVariation(7, 3);
    EXPECT_TRUE(tenors.sections[2].enable);
    EXPECT_TRUE(tenors.sections[3].enable);
    // Compared with the base instead of a fixed number, because the point is that the altos'
    // custom follow from the duet is gone.
    EXPECT_EQ(tenors.sections[1].follow, preset(7).variationBase.sections[1].follow);
    EXPECT_EQ(host(tenors, "melody"), kTenorsMelody);

    // The base's own resting tenors stay at rest through every Byzantine variation.
    for (int v = 0; v < 4; ++v) EXPECT_FALSE(presetVariation(37, v).sections[2].enable) << v;
}

TEST(Variation, CopyingAVariationKeepsMidiModeButTakesItsHarmony) {
    // Mode 2 stands for MIDI mode, apart from the follow and arrange choices used by the
    // variations above.
    EngineParams live = withHost(preset(0).params, {{"mode", 2}});
    // The variation itself carries follow mode, and mode is among the harmony ids, yet the copy
    // must leave a live record in mode 2. The rest of the harmony still arrives: followstack
    // becomes 6, the stack of OPEN FIFTHS.
    copyHarmony(live, presetVariation(0, 5));
    EXPECT_EQ(live.mode, 2);
    EXPECT_EQ(host(live, "followstack"), kPowerStack);
}
