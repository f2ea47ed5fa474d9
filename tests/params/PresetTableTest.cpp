/*
 * Pins down the built-in preset table as data: its single shared build, clamped lookup, names,
 * groups, texts and stored parameter values. A record from preset(i) holds variationBase, the
 * settings before any harmony variation, and params, the same settings with the default variation
 * on top. The whole-record tests build an expected EngineParams with withHost, which takes
 * parameter ids and values on the host's scale, and compare it with both. Presets are addressed by
 * index throughout, so reordering the table means updating the arrays and indices here together.
 */
#include "params/ChoirPresets.h"

#include "tests/support/PresetTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace quillmora;
using test::host;
using test::withHost;

namespace {

// Choice indices as the parameter table lists them, for readable expectations.
constexpr float kFollowMode = 0, kArrangeMode = 1;
// Host choices are not always the numbers the engine fields hold: the SUNDAY test sets melody to 2
// and then finds 0 in the melody field. These constants are meant for withHost, not for comparison
// with a field.
constexpr float kAutoMelody = 0, kAltosMelody = 3;
constexpr float kOrtf = 1, kXy = 2;
constexpr float kChamberFormation = 3;
constexpr float kMensChorus = 5;

} // namespace

// Runs first in this program, so the threads race for the very first build.
TEST(PresetTable, ConcurrentFirstUseBuildsOneTable) {
    // Each thread writes its own slot of both arrays, so no element is shared between threads and
    // no lock is needed.
    std::array<const PresetTable*, 8> seen{};
    std::array<std::string, 8> names;
    std::vector<std::thread> threads;
    // The slot number is captured by value because i changes while earlier threads may still be
    // running. The arrays are captured by reference and outlive the threads.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            // This call may build the table or arrive while another thread is building it. The
            // preset() call after it must then find a finished name, not a half-filled record.
            seen[i] = &presetTable();
            names[i] = preset(static_cast<int>(i)).name;
        });
    // Joining first makes the threads' writes visible here and keeps the assertions on the main
    // thread.
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Comparing addresses shows that one table is shared; comparing contents alone would also
        // pass if each thread had built its own.
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(names[i], preset(static_cast<int>(i)).name);
    }
}

TEST(PresetTable, EveryTextResolvesAgainstTheParameterTable) {
    EXPECT_TRUE(presetTable().unresolved.empty());
    // Adds one failure per leftover text, so the log names the entries that found no match. With
    // an empty list the loop does nothing.
    for (const std::string& text : presetTable().unresolved) ADD_FAILURE() << text;
}

TEST(PresetTable, CountAndIndexClamping) {
    // Valid indices run from 0 to 46. Anything below lands on the first preset and anything above
    // on the last, so -1000 gives ABBEY 24 and 1000 gives OOH PAD.
    EXPECT_EQ(numPresets(), 47);
    EXPECT_EQ(presetTable().presets.size(), 47u);
    EXPECT_EQ(preset(-1).name, "ABBEY 24");
    EXPECT_EQ(preset(-1000).name, "ABBEY 24");
    EXPECT_EQ(preset(47).name, "OOH PAD");
    EXPECT_EQ(preset(1000).name, "OOH PAD");
    // Equal addresses show that a clamped index refers to the stored record itself, not to a copy
    // that looks the same.
    EXPECT_EQ(&preset(46), &preset(47));
}

TEST(PresetTable, NamesFollowTheMorphTargetLabelsExceptTheRenamedOne) {
    const ParamSpec& target = test::paramRow("morphtarget");
    // Stops the test on a mismatch, since the loop reads target.choices by preset index and could
    // run past its end.
    ASSERT_EQ(target.numChoices, numPresets());
    for (int i = 0; i < numPresets(); ++i) {
        SCOPED_TRACE(i);
        // Index 6 is the one place where the two lists part: the parameter's label stays WHISPER
        // CHOIR while the preset is called HUSH. The check after the branch makes sure no preset
        // uses that label.
        if (i == 6) {
            EXPECT_EQ(target.choices[6], "WHISPER CHOIR");
            EXPECT_EQ(preset(6).name, "HUSH");
        } else {
            EXPECT_EQ(preset(i).name, target.choices[static_cast<std::size_t>(i)]);
        }
        EXPECT_NE(preset(i).name, "WHISPER CHOIR");
    }
}

TEST(PresetTable, GroupsAfterTheLineup) {
    // The position is the preset index, five to a row, so the last row starts at 45: AAH PAD in
    // POP & SOUL, then OOH PAD in HUMS & PADS. Inserting a preset shifts the entries after it.
    const std::array<const char*, 47> groups = {
        "CHOIRS",        "POP & SOUL",    "CINEMATIC",     "CINEMATIC",     "POP & SOUL",
        "CROWD",         "CINEMATIC",     "CHOIRS",        "POP & SOUL",    "CINEMATIC",
        "SACRED",        "CHOIRS",        "CHOIRS",        "CROWD",         "CHOIRS",
        "CHOIRS",        "CLASSICAL & SACRED", "CLASSICAL & SACRED", "SACRED", "CLASSICAL & SACRED",
        "CLASSICAL & SACRED", "SACRED", "CLASSICAL & SACRED", "CLASSICAL & SACRED", "WORLD & FOLK",
        "WORLD & FOLK",  "WORLD & FOLK",  "WORLD & FOLK",  "WORLD & FOLK",  "WORLD & FOLK",
        "WORLD & FOLK",  "WORLD & FOLK",  "POP & STAGE",   "POP & STAGE",   "CROWD",
        "CROWD",         "CROWD",         "CHANT & DRONE", "CHANT & DRONE", "CHANT & DRONE",
        "CHANT & DRONE", "CHANT & DRONE", "DEEP BASSES",   "DEEP BASSES",   "HUMS & PADS",
        "POP & SOUL",    "HUMS & PADS"};
    for (int i = 0; i < numPresets(); ++i) EXPECT_EQ(preset(i).group, groups[static_cast<std::size_t>(i)]) << i;
}

TEST(PresetTable, DescriptionsAsBuiltWhereTheLineupKeepsThem) {
    // The text quotes 24 performers, the number PeopleOfEveryPreset expects at index 0, so the two
    // have to change together.
    EXPECT_EQ(preset(0).description,
              "Mixed choir: women and men, balanced SATB, 24 performers, medium hall, controlled tuning");
    EXPECT_EQ(preset(12).description, "Four men's parts (TTBB): first and second tenors, baritones, basses");
    EXPECT_EQ(preset(41).description,
              "A 1960s film-western men's chorus singing the tune on \"oh\" in unison and octaves, a studio echo "
              "chamber");
    EXPECT_EQ(preset(46).description,
              "Soul backing singers on a warm \"ooh\": close chords under the song with the lead's phrasing, no "
              "words");
}

// One field across the whole table, so a preset whose stores went to the wrong row shows up.
TEST(PresetTable, PeopleOfEveryPreset) {
    // Sixteen entries to a row, so the rows start at presets 0, 16 and 32. The ninth entry of the
    // second row is therefore preset 24, the choir of 14.
    const std::array<int, 47> people = {24, 40, 28, 24, 6,  52, 40, 8,  6,  64, 24, 48, 28, 24, 24, 64,
                                        20, 12, 12, 12, 32, 64, 8,  64, 14, 6,  3,  14, 16, 12, 3,  3,
                                        20, 6,  20, 64, 64, 9,  9,  12, 16, 10, 32, 64, 32, 16, 12};
    for (int i = 0; i < numPresets(); ++i) EXPECT_EQ(preset(i).params.people, people[static_cast<std::size_t>(i)]) << i;
}

// Every stored value lies inside its parameter's host range, except the few the built-in table deliberately
// holds outside it; those must stay exactly as stored.
TEST(PresetTable, EveryValueInsideItsRangeBarTheKnownOutliers) {
    // Keyed by preset name and parameter id, so a value that is out of range in the base, in
    // params and in several variations is listed once.
    std::set<std::string> outside;
    // A failed ASSERT inside this lambda leaves the lambda alone, so one bad record ends its own
    // check and the loops go on with the next.
    auto check = [&](const EngineParams& p, int presetIndex) {
        for (const ParamSpec& spec : paramTable()) {
            const float v = spec.get(p);
            // Comes before the range test because a NaN compares false with both limits and would
            // pass as inside.
            ASSERT_TRUE(std::isfinite(v)) << presetIndex << " " << spec.id;
            // The margin of 0.001 keeps float rounding at a limit from counting as an outlier.
            if (v < spec.minValue - 1e-3f || v > spec.maxValue + 1e-3f)
                outside.insert(preset(presetIndex).name + " " + spec.id);
            // Parameters of the other types are read as floats too, and must hold whole numbers.
            if (spec.type != ParamType::Float) {
                EXPECT_EQ(v, std::round(v)) << presetIndex << " " << spec.id;
            }
        }
        // These fields are read directly instead of through a row of the parameter table. A preset
        // has to leave the home microphone unset at 0, 0 and keep the default close mic height and
        // seed.
        EXPECT_FALSE(p.homeMicSet);
        EXPECT_EQ(p.homeMicX, 0.0f);
        EXPECT_EQ(p.homeMicY, 0.0f);
        EXPECT_EQ(p.mics.closeMicHeight, kDefaultParams.mics.closeMicHeight);
        EXPECT_EQ(p.seed, kDefaultParams.seed);
    };
    // Checks params, the base and each variation applied to it, because a variation that is not
    // the default could push a value out of range while the first two stay inside.
    for (int i = 0; i < numPresets(); ++i) {
        const ChoirPreset& p = preset(i);
        check(p.params, i);
        check(p.variationBase, i);
        for (int v = 0; v < static_cast<int>(p.variations.size()); ++v) check(presetVariation(i, v), i);
    }
    const std::set<std::string> expected = {"CORSICAN TRIO people", "SALSA CORO people", "BLUEGRASS TRIO people",
                                            "HEAVEN choirlevel"};
    // Equality works both ways: a new outlier fails, and so does a listed one that has been pulled
    // back into range.
    EXPECT_EQ(outside, expected);
    // Three people lie below the range, while the six of preset 25 count as inside. The exact
    // checks also catch a value that moves but stays outside.
    EXPECT_EQ(preset(26).params.people, 3);
    EXPECT_EQ(preset(30).params.people, 3);
    EXPECT_EQ(preset(31).params.people, 3);
    EXPECT_NEAR(preset(2).params.choirlevel, 14.7f, 1e-4f);
}

TEST(PresetTable, SessionSettingsStayAtTheirDefaults) {
    const char* session[] = {"key",      "scale",    "source",   "take",  "leadx",  "leady",
                             "bypass",   "leadmute", "leadsolo", "drylevel", "blend", "outgain",
                             "morph",    "morphtarget", "answertime", "copyruns", "quality"};
    // Both records are checked because the base stores and the default variation are separate
    // places from which one of these ids could be written.
    for (int i = 0; i < numPresets(); ++i)
        for (const char* id : session) {
            EXPECT_EQ(host(preset(i).params, id), host(kDefaultParams, id)) << i << " " << id;
            EXPECT_EQ(host(preset(i).variationBase, id), host(kDefaultParams, id)) << i << " " << id;
        }
}

// Whole records, value by value: the stores on top of the defaults, the default variation and the lineup's
// tweak and trim. Anything not listed must still hold its default.
TEST(PresetTable, AbbeyParamsEqualItsBaseWithTheTrim) {
    const EngineParams expected = withHost({}, {{"tightness", 0.7f},
                                                {"human", 0.55f},
                                                {"vibrato", 0.45f},
                                                {"roomsize", 0.55f},
                                                {"reverbtime", 2.2f},
                                                {"closelevel", -10.0f},
                                                {"choirlevel", 2.2f}});
    test::expectSameRecord(preset(0).params, expected, "params");
    test::expectSameRecord(preset(0).variationBase, expected, "base");
    // ABBEY's default variation, FULL 4-PART, changes nothing its base holds, so one expected
    // record serves for both.
    EXPECT_EQ(preset(0).params, preset(0).variationBase);
    // The list gives closelevel in decibels while the field holds a linear gain: -10 dB becomes
    // 10^(-10/20) = 10^(-0.5), about 0.316.
    EXPECT_NEAR(preset(0).params.mics.closelevel, std::pow(10.0f, -0.5f), 1e-6f);
}

TEST(PresetTable, SundayWithGospelSeventhsAndItsTweak) {
    const EngineParams base = withHost({}, {{"style", 0},         {"people", 40},     {"conductor", 0.6f},
                                            {"tightness", 0.45f}, {"human", 0.75f},   {"power", 0.8f},
                                            {"diction", 0.6f},    {"vibrato", 0.6f},  {"breath", 0.5f},
                                            {"choir", 1},         {"formation", 2},   {"roomsize", 0.6f},
                                            {"roomabsorb", 0.45f}, {"reverbtime", 1.8f}, {"mictype", kOrtf},
                                            {"closelevel", -6},   {"roomlevel", -8},  {"choirlevel", -2.2f}});
    // The base is compared first, so that a failure in the second comparison points at the default
    // variation and not at the stores beneath it.
    test::expectSameRecord(preset(1).variationBase, base, "base");
    // The variation replaces the base's style 0 with 10, so a style stored by the preset does not
    // survive a variation that sets its own.
    const EngineParams params = withHost(base, {{"mode", kArrangeMode}, {"melody", 2}, {"style", 10}});
    test::expectSameRecord(preset(1).params, params, "params");
    // Reads the field itself, where host choice 2 is held as 0.
    EXPECT_EQ(preset(1).params.melody, 0);
    EXPECT_EQ(preset(1).group, "POP & SOUL");
}

TEST(PresetTable, HeavenEndsAboveTheChoirLevelRange) {
    // The choirlevel of 14.7 is one of the listed outliers. withHost has to store it unclamped, or
    // the expected record would fall short of the preset's.
    const EngineParams expected =
        withHost({}, {{"style", 5},          {"people", 28},       {"conductor", 0.45f}, {"tightness", 0.7f},
                      {"human", 0.5f},       {"power", 0.25f},     {"diction", 0.3f},    {"vibrato", 0.15f},
                      {"breath", 0.6f},      {"choir", 4},         {"formation", 7},     {"roomsize", 0.85f},
                      {"roomabsorb", 0.3f},  {"reverbtime", 2.8f}, {"mainy", -1},        {"mainz", 3.5f},
                      {"mainspacing", 1},    {"closelevel", -18},  {"roomlevel", -9},    {"choirlevel", 14.7f},
                      {"singon", 2},         {"echo", 0.06f},      {"echotime", 5},      {"echofeedback", 0.25f}});
    test::expectSameRecord(preset(2).params, expected, "params");
    test::expectSameRecord(preset(2).variationBase, expected, "base");
}

TEST(PresetTable, PopStackMicLevelsStoredAsGains) {
    const EngineParams expected =
        withHost({}, {{"style", 3},          {"people", 6},         {"tightness", 0.9f},  {"human", 0.5f},
                      {"power", 0.55f},      {"diction", 0.8f},     {"vibrato", 0.2f},    {"choir", 6},
                      {"formation", kChamberFormation}, {"roomsize", 0.2f}, {"roomabsorb", 0.65f},
                      {"reverbtime", 0.6f},  {"roomlate", 0.35f},   {"mictype", kXy},     {"mainlevel", -6},
                      {"closelevel", 0},     {"roomlevel", -18},    {"choirlevel", -7.6f}, {"echo", 0.08f},
                      {"echotime", 2},       {"echofeedback", 0.2f}});
    test::expectSameRecord(preset(8).params, expected, "params");
    // Gain is 10^(dB/20): 0 dB gives exactly 1, -6 dB gives 10^(-0.3) = 0.5011872 and -18 dB gives
    // 10^(-0.9) = 0.1258925. The fields are read directly because the expected record goes through
    // withHost's own conversion, and an error common to both sides would cancel out.
    EXPECT_EQ(preset(8).params.mics.closelevel, 1.0f);
    EXPECT_NEAR(preset(8).params.mics.mainlevel, 0.5011872f, 1e-6f);
    EXPECT_NEAR(preset(8).params.mics.roomlevel, 0.1258925f, 1e-6f);
}

TEST(PresetTable, SouthAfricanChoirSectionPeopleAndCallAndResponse) {
    // The section counts 2, 2, 3 and 7 add up to the 14 given for people.
    const EngineParams base =
        withHost({}, {{"people", 14},        {"conductor", 0.55f},  {"tightness", 0.7f},  {"human", 0.65f},
                      {"power", 0.6f},       {"diction", 0.6f},     {"vibrato", 0.25f},   {"breath", 0.35f},
                      {"choir", kMensChorus}, {"s_people", 2},      {"a_people", 2},      {"t_people", 3},
                      {"b_people", 7},       {"formation", kChamberFormation}, {"roomsize", 0.45f},
                      {"roomabsorb", 0.5f},  {"reverbtime", 1.3f},  {"roomlate", 0.5f},   {"mictype", kOrtf},
                      {"closelevel", -8},    {"roomlevel", -8},     {"choirlevel", -3}});
    test::expectSameRecord(preset(24).variationBase, base, "base");
    test::expectSameRecord(preset(24).params,
                           withHost(base, {{"mode", kArrangeMode}, {"melody", kAutoMelody}, {"answer", 1}}), "params");
    // Sections are stored as sopranos, altos, tenors, basses, so b_people ends up at index 3.
    EXPECT_EQ(preset(24).params.sections[3].people, 7);
}

TEST(PresetTable, ByzantineChantRestsItsTenorsOverTheIson) {
    // The resting tenors belong to the base, so a variation leaves them silent unless it enables
    // them itself. The other sections have 3, 2 and 4 people, which makes the 9 without them.
    const EngineParams base =
        withHost({}, {{"people", 9},       {"tightness", 0.75f},   {"human", 0.5f},      {"power", 0.55f},
                      {"vibrato", 0.1f},   {"choir", kMensChorus}, {"tone", 4},          {"s_people", 3},
                      {"a_people", 2},     {"t_enable", 0},        {"b_people", 4},
                      {"formation", kChamberFormation},            {"roomsize", 0.8f},   {"roomabsorb", 0.3f},
                      {"reverbtime", 3.2f}, {"roomlate", 0.65f},   {"mainspacing", 1},   {"closelevel", -12},
                      {"choirlevel", 1}});
    test::expectSameRecord(preset(37).variationBase, base, "base");
    const EngineParams params = withHost(base, {{"mode", kFollowMode}, {"followdiatonic", 1}, {"followstack", 7},
                                                {"register", 0}, {"drone", 1}});
    test::expectSameRecord(preset(37).params, params, "params");
    EXPECT_FALSE(preset(37).params.sections[2].enable);
}

TEST(PresetTable, CorsicanTrioStoresThreePeopleAndRestsItsBasses) {
    // The base leaves b_enable at its default; the default variation is what rests the basses. A
    // different variation starts from the base again and does not inherit that rest.
    const EngineParams base =
        withHost({}, {{"style", 13},         {"people", 3},         {"conductor", 0.45f}, {"tightness", 0.75f},
                      {"human", 0.65f},      {"power", 0.55f},      {"vibrato", 0.15f},   {"choir", kMensChorus},
                      {"formation", kChamberFormation}, {"roomabsorb", 0.35f}, {"reverbtime", 2.5f},
                      {"mictype", kOrtf},    {"closelevel", -5},    {"roomlevel", -8},    {"choirlevel", -2.4f}});
    test::expectSameRecord(preset(26).variationBase, base, "base");
    test::expectSameRecord(preset(26).params,
                           withHost(base, {{"mode", kArrangeMode}, {"melody", kAltosMelody}, {"b_enable", 0}}),
                           "params");
}

TEST(PresetTable, AahPadAfterItsLineupTweak) {
    const EngineParams base =
        withHost({}, {{"style", 1},          {"people", 16},        {"tightness", 0.85f}, {"human", 0.4f},
                      {"power", 0.4f},       {"diction", 0.3f},     {"vibrato", 0.25f},   {"breath", 0.3f},
                      {"choir", 0},          {"singon", 1},         {"formation", 4},     {"roomsize", 0.4f},
                      {"roomabsorb", 0.45f}, {"reverbtime", 1.6f},  {"roomlate", 0.5f},   {"mictype", kOrtf},
                      {"closelevel", -6},    {"roomlevel", -10},    {"choirlevel", -0.9f}, {"echo", 0.07f},
                      {"echotime", 4},       {"echofeedback", 0.25f}});
    const ChoirPreset& aah = preset(45);
    test::expectSameRecord(aah.variationBase, base, "base");
    test::expectSameRecord(aah.params,
                           withHost(base, {{"mode", kFollowMode}, {"followdiatonic", 1}, {"followstack", 3}}),
                           "params");
    EXPECT_EQ(aah.group, "POP & SOUL");
    // Index 3 ties the settings compared above to a named entry: TUNE ON TOP is follow mode with
    // stack 3.
    EXPECT_EQ(aah.defaultVariation, 3);
    EXPECT_EQ(aah.variations[3].name, "TUNE ON TOP");
}

TEST(PresetTable, UnlistedPresetKeepsItsStoresUntouched) {
    // Not in the lineup: no tweak, no trim, group as built.
    const EngineParams base =
        withHost({}, {{"people", 20},        {"tightness", 0.85f},  {"human", 0.4f},      {"diction", 0.85f},
                      {"vibrato", 0.25f},    {"breath", 0.35f},     {"reverbtime", 2.2f}, {"mictype", kOrtf},
                      {"closelevel", -8},    {"roomlevel", -7},     {"choirlevel", 2.5f}});
    test::expectSameRecord(preset(16).variationBase, base, "base");
    test::expectSameRecord(preset(16).params, base, "params"); // FULL 4-PART changes nothing the defaults hold
    // The text quotes a chorus of 20, the people value in the list above, so both have to change
    // together.
    EXPECT_EQ(preset(16).description,
              "A light, agile period chorus of 20: crisp words, light vibrato, tight, a church");
}
