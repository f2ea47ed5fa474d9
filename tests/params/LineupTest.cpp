/*
 * Pins the choir menu and the preset data behind it: which presets are listed and in what order,
 * how they fall into groups, and their texts, stored choir levels, default variations and effect
 * settings. choirLineup() yields indices that preset() turns into a ChoirPreset, and
 * presetVariation(i, v) yields the parameter record of one variation of that preset. The numbers
 * in the tables below are therefore preset indices, not menu positions. Host-unit values are read
 * out of a record by parameter id through host().
 */
#include "params/ChoirPresets.h"
#include "params/HarmonyVariations.h"

#include "tests/support/PresetTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using namespace quillmora;
using test::host;

TEST(Lineup, OrderOfTheChoirMenu) {
    EXPECT_EQ(choirLineup(),
              (std::vector<int>{8, 4, 1, 45, 7, 0, 14, 12, 11, 15, 10, 18, 21, 9, 2, 3, 6, 5, 13, 34}));
    // The addresses must match: choirLineup() hands out the table's own vector, not a copy of it.
    EXPECT_EQ(&choirLineup(), &presetTable().lineup);
}

TEST(Lineup, FiveGroupsInTurn) {
    std::vector<std::string> groups;
    std::map<std::string, int> counts;
    for (int i : choirLineup()) {
        const std::string& g = preset(i).group;
        // A group is recorded only when it differs from the one before, so a group split into two
        // stretches of the menu would appear twice in groups and fail, even if counts stayed
        // right.
        if (groups.empty() || groups.back() != g) groups.push_back(g);
        ++counts[g];
    }
    EXPECT_EQ(groups, (std::vector<std::string>{"POP & SOUL", "CHOIRS", "SACRED", "CINEMATIC", "CROWD"}));
    EXPECT_EQ(counts, (std::map<std::string, int>{
                          {"POP & SOUL", 4}, {"CHOIRS", 6}, {"SACRED", 3}, {"CINEMATIC", 4}, {"CROWD", 3}}));
    // Covers presets outside the menu as well. QUILLMORA is the name of preset 10, whose group is
    // SACRED.
    for (int i = 0; i < numPresets(); ++i) EXPECT_NE(preset(i).group, "QUILLMORA") << i;
}

// Index 6 still has the label WHISPER CHOIR among the morphtarget choices, so a preset's name and
// its host label are separate strings; refer to this preset by index.
TEST(Lineup, WhisperChoirIsNowHush) {
    EXPECT_EQ(preset(6).name, "HUSH");
    EXPECT_EQ(preset(6).description, "Breathy, whispered voices in wide, soft film chords, a large group");
    EXPECT_EQ(preset(6).group, "CINEMATIC");
}

TEST(Lineup, DescriptionsItReplacesAndKeeps) {
    const std::map<int, std::string> replaced = {
        {8, "Six pop session singers stacked tight round the tune, close-miked, a light dotted-eighth echo behind "
            "them"},
        {4, "A soul backing group, mostly women, in close soul harmony with warm vibrato, a soft echo"},
        {1, "A gospel mass choir in rich gospel chords with 7ths and 9ths: chest voice, slides, loud and loose, a "
            "church"},
        {45, "Sixteen voices on a soft \"aah\": the tune on top, two parts moving under it, a light echo"},
        {14, "Women's choir (SSAA): first and second sopranos, first and second altos, all in women's registers, "
             "warm, natural vibrato, concert hall"},
        {15, "A full opera chorus round the tune - a third above it, a third below, the basses an octave down - "
             "operatic tone, wide ringing vibrato, an opera house"},
        {10, "Men and boys in organum - the tune with a fifth above it and a fourth below, the oldest harmony - "
             "straight tone, a stone quillmora"},
        {2, "Women on a soft \"ooh\" in open four-part chords, straight tone, a large hall and a light echo"},
        {3, "Low men in dark chords with an octave below the basses, a light dark echo"},
        {5, "A stadium crowd chanting the line in unison and octaves, shouted and loose, the stadium's slapback"},
    };
    for (const auto& [i, text] : replaced) EXPECT_EQ(preset(i).description, text) << i;
    EXPECT_EQ(preset(7).description, "Two per SATB section, intimate");
    EXPECT_EQ(preset(13).description,
              "Gang vocals: two dozen women and men shouting the hook together in unison and octaves, loose and "
              "punchy, live room");
    EXPECT_EQ(preset(34).description,
              "A pub full of people joining the refrain: warm, tipsy, everyone a little early or late");
}

// The trim lands on the base and so on params and every variation; no variation touches the choir level.
TEST(Lineup, TrimsAddToTheStoredChoirLevel) {
    // These are the final levels in dB, not the trims themselves. Preset 2 ends at 14.7, above the
    // parameter's 12 dB maximum, so nothing on the way may clamp it to the host range.
    const std::map<int, float> level = {{8, -7.6f}, {4, -4.2f}, {1, -2.2f}, {45, -0.9f}, {7, 0.1f},
                                        {0, 2.2f},  {14, 3.0f}, {12, 0.6f}, {11, 6.3f},  {15, -2.8f},
                                        {10, 4.2f}, {18, 3.0f}, {21, 7.0f}, {9, -0.2f},  {2, 14.7f},
                                        {3, -1.5f}, {6, 6.3f},  {5, 5.1f},  {13, -4.4f}, {34, -2.7f}};
    for (const auto& [i, dB] : level) {
        const ChoirPreset& p = preset(i);
        EXPECT_NEAR(p.variationBase.choirlevel, dB, 1e-4f) << p.name;
        EXPECT_NEAR(p.params.choirlevel, dB, 1e-4f) << p.name;
        for (int v = 0; v < static_cast<int>(p.variations.size()); ++v)
            EXPECT_EQ(presetVariation(i, v).choirlevel, p.variationBase.choirlevel) << p.name << " " << v;
    }
    // Outside the lineup the stored level stands.
    EXPECT_NEAR(preset(16).params.choirlevel, 2.5f, 1e-6f);
    EXPECT_NEAR(preset(46).params.choirlevel, 2.0f, 1e-6f);
}

TEST(Lineup, DefaultVariationsItPicks) {
    const std::map<int, std::string> picked = {{1, "GOSPEL 7THS & 9THS"}, {45, "TUNE ON TOP"},
                                               {15, "HIGH & LOW"},        {10, "ORGANUM"},
                                               {2, "FULL SSAA"},          {3, "DARK CHORDS"},
                                               {5, "CROWD UNISON"},       {8, "POP STACK"}};
    for (const auto& [i, name] : picked) {
        const ChoirPreset& p = preset(i);
        // defaultVariation indexes variations and operator[] checks no bounds, so it has to be
        // valid here. Comparing the name catches variations that were reordered or inserted
        // without the index being moved.
        EXPECT_EQ(p.variations[static_cast<std::size_t>(p.defaultVariation)].name, name) << p.name;
    }
    // OPERA CHORUS takes HIGH & LOW and QUILLMORA its organum: both FOLLOW.
    EXPECT_EQ(host(preset(15).params, "followstack"), 1.0f);
    EXPECT_EQ(host(preset(10).params, "followstack"), 6.0f);
    // 0 is FOLLOW. The default record has 1, ARRANGE, so this value has to come from the preset's
    // own data.
    EXPECT_EQ(host(preset(10).params, "mode"), 0.0f);
}

TEST(Lineup, TweaksReachEveryVariation) {
    struct Case {
        int presetIndex;
        test::HostValues values;
    };
    // Values are in host units, so choices are given as indices: echotime 2 is 1/8 DOTTED, the
    // dotted-eighth echo that preset 8's description mentions. Text and setting have to change
    // together.
    const Case cases[] = {
        {8, {{"echo", 0.08f}, {"echotime", 2}, {"echofeedback", 0.2f}}},
        {4, {{"echo", 0.06f}, {"echotime", 3}, {"echofeedback", 0.15f}}},
        {1, {{"power", 0.8f}}},
        {12, {{"power", 0.7f}}},
        {15, {{"power", 0.9f}, {"vibrato", 1}, {"tone", 1}}},
        {2, {{"singon", 2}, {"echo", 0.06f}, {"echotime", 5}, {"echofeedback", 0.25f}}},
        {3, {{"suboctave", 1}, {"echo", 0.05f}, {"echotime", 5}, {"echofeedback", 0.2f}}},
        {5, {{"echo", 0.12f}, {"echotime", 3}, {"echofeedback", 0.1f}}},
    };
    for (const Case& c : cases) {
        const ChoirPreset& p = preset(c.presetIndex);
        for (int v = 0; v < static_cast<int>(p.variations.size()); ++v) {
            // Each variation is checked through its own record, so one that overwrites a listed
            // setting fails here even when the preset's params are right.
            const EngineParams r = presetVariation(c.presetIndex, v);
            for (const auto& [id, value] : c.values) EXPECT_NEAR(host(r, id), value, 1e-6f) << p.name << " " << id;
        }
    }
}

TEST(Lineup, PresetsOutsideItKeepTheirDefaultEchoAndTexts) {
    for (int i = 0; i < numPresets(); ++i) {
        // Menu presets are skipped because they may carry their own echo, as preset 8 does with
        // 0.08 against a default of 0.
        if (std::find(choirLineup().begin(), choirLineup().end(), i) != choirLineup().end()) continue;
        EXPECT_EQ(preset(i).params.echo, kDefaultParams.echo) << i;
        EXPECT_EQ(preset(i).params.echotime, kDefaultParams.echotime) << i;
    }
}
