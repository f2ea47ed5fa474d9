/*
 * Pins the parameter table that links host values to the fields of EngineParams: the rows with
 * their order, ranges, labels and defaults, and what each getter and setter does. A setter takes a
 * host value, rounds, offsets or converts it and writes one field; the getter reverses that, so
 * most tests write through a row and read back through it or from the field. Finite values are not
 * clamped to the range, and non-finite ones store the row's default. The table is built once, on
 * first use, and may be reached from several threads. Row order matters too, since the expected
 * rows are matched by position.
 */
#include "params/ParamTable.h"

#include "tests/support/AllocationCounter.h"
#include "tests/support/ParamsTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace quillmora;

namespace {

// One expected row, with lo, hi and def in host units. numChoices is 0 unless the row is a Choice;
// for a Choice, hi is numChoices - 1, because the host value is the index of the label.
struct Expected {
    std::string id;
    std::string name;
    ParamType type;
    float lo, hi, def;
    int numChoices;
    std::string unit;
};

constexpr ParamType F = ParamType::Float;
constexpr ParamType I = ParamType::Int;
constexpr ParamType B = ParamType::Bool;
constexpr ParamType C = ParamType::Choice;

// Builds the 143 rows in table order: 60 general ones, 17 for each of the four sections, then 15
// more. A new row shifts the position of every row after it, and with that the fixed indices used
// in the findParam test.
std::vector<Expected> expectedRows() {
    std::vector<Expected> rows = {
        {"mode", "Mode", C, 0, 2, 1, 3, ""},
        {"source", "Lyric Source", C, 0, 2, 0, 3, ""},
        {"key", "Key", C, 0, 12, 0, 13, ""},
        {"scale", "Scale", C, 0, 9, 0, 10, ""},
        {"style", "Arrangement Style", C, 0, 13, 4, 14, ""},
        {"melody", "Melody Voice", C, 0, 5, 0, 6, ""},
        {"followdiatonic", "Follow Diatonic", B, 0, 1, 1, 0, ""},
        {"divisi", "Divisi", C, 0, 2, 1, 3, ""},
        {"unison", "Unison Preference", F, 0, 1, 0, 0, ""},
        {"density", "Section Density", F, 0, 1, 1, 0, ""},
        {"take", "Rehearse Take", C, 0, 3, 0, 4, ""},
        {"midifill", "MIDI Fill Sections", B, 0, 1, 1, 0, ""},
        {"people", "People", I, 4, 64, 24, 0, ""},
        {"conductor", "Conductor", F, 0, 1, 0.5f, 0, ""},
        {"tightness", "Tightness", F, 0, 1, 0.65f, 0, ""},
        {"human", "Human", F, 0, 1, 0.6f, 0, ""},
        {"power", "Power", F, 0, 1, 0.5f, 0, ""},
        {"diction", "Diction", F, 0, 1, 0.5f, 0, ""},
        {"vibrato", "Vibrato", F, 0, 1, 0.5f, 0, ""},
        {"breath", "Breath", F, 0, 1, 0.4f, 0, ""},
        {"expression", "Expression Follow", F, 0, 1, 0.8f, 0, ""},
        {"pitchfollow", "Pitch Contour Follow", F, 0, 1, 0.35f, 0, ""},
        {"voicesource", "Voice Source", C, 0, 1, 0, 2, ""},
        {"register", "Register", C, 0, 1, 1, 2, ""},
        {"choir", "Choir Type", C, 0, 10, 0, 11, ""},
        {"leadvoice", "Lead Voice", C, 0, 3, 0, 4, ""},
        {"followstack", "Harmony Stack", C, 0, 7, 0, 8, ""},
        {"quality", "Quality", C, 0, 1, 0, 2, ""},
        {"answer", "Call & Response", B, 0, 1, 0, 0, ""},
        {"formation", "Formation", C, 0, 8, 0, 9, ""},
        {"spread", "Spread", F, 0, 1, 0.6f, 0, ""},
        {"depth", "Depth", F, 0, 1, 0.3f, 0, ""},
        {"stagemode", "Stage Mode", C, 0, 1, 0, 2, ""},
        {"roomsize", "Room Size", F, 0, 1, 0.5f, 0, ""},
        {"roomabsorb", "Room Absorption", F, 0, 1, 0.4f, 0, ""},
        {"roomdiffusion", "Room Diffusion", F, 0, 1, 0.7f, 0, ""},
        {"reverbtime", "Reverb Time", F, 0.2f, 8, 2, 0, "s"},
        {"roomearly", "Early Reflections", F, 0, 1.5f, 0.7f, 0, ""},
        {"roomlate", "Late Reverb", F, 0, 1.5f, 0.6f, 0, ""},
        {"mictype", "Main Mic Array", C, 0, 5, 0, 6, ""},
        {"mainx", "Main Mic X", F, -10, 10, 0, 0, "m"},
        {"mainy", "Main Mic Y", F, -10, 12, 0, 0, "m"},
        {"mainz", "Main Mic Height", F, 1, 8, 3, 0, "m"},
        {"mainspacing", "Main Mic Spacing", F, 0.1f, 3, 0.6f, 0, "m"},
        {"roomx", "Room Mic X", F, -10, 10, 0, 0, "m"},
        {"roomy", "Room Mic Y", F, -30, 0, -8, 0, "m"},
        {"roomz", "Room Mic Height", F, 1, 12, 4.5f, 0, "m"},
        {"roomspacing", "Room Mic Spacing", F, 0.5f, 10, 4, 0, "m"},
        {"closedist", "Close Mic Distance", F, 0.3f, 4, 1.2f, 0, "m"},
        {"mainlevel", "Main Mic Level", F, -60, 12, 0, 0, "dB"},
        {"closelevel", "Close Mic Level", F, -60, 12, -9, 0, "dB"},
        {"roomlevel", "Room Mic Level", F, -60, 12, -6, 0, "dB"},
        {"reverb", "Reverb", F, 0, 150, 100, 0, "%"},
        {"drylevel", "Lead Vocal Level", F, -60, 6, 0, 0, "dB"},
        {"choirlevel", "Choir Level", F, -60, 12, 0, 0, "dB"},
        {"blend", "Lead / Choir Blend", F, 0, 1, 0.5f, 0, ""},
        {"body", "Section Body Layer", F, 0, 1, 0, 0, ""},
        {"outgain", "Output Gain", F, -24, 12, 0, 0, "dB"},
        {"morphtarget", "Morph Target", C, 0, 46, 0, 47, ""},
        {"morph", "Morph Amount", F, 0, 1, 0, 0, ""},
    };
    const char* prefixes[] = {"s_", "a_", "t_", "b_"};
    const char* words[] = {"Soprano", "Alto", "Tenor", "Bass"};
    // Default choice index of each section's follow row, in the order of prefixes; 4, for the
    // sopranos, is 3rd Up.
    const float follows[] = {4, 1, 5, 3};
    for (int s = 0; s < 4; ++s) {
        const std::string p = prefixes[s];
        const std::string w = std::string(words[s]) + " ";
        const std::vector<Expected> block = {
            {p + "enable", w + "Enable", B, 0, 1, 1, 0, ""},
            {p + "mute", w + "Mute", B, 0, 1, 0, 0, ""},
            {p + "solo", w + "Solo", B, 0, 1, 0, 0, ""},
            {p + "people", w + "People (0 = auto)", I, 0, 24, 0, 0, ""},
            {p + "level", w + "Level", F, -60, 12, 0, 0, "dB"},
            {p + "width", w + "Width", F, 0.2f, 3, 1, 0, "x"},
            {p + "posx", w + "Position X", F, -12, 12, 0, 0, "m"},
            {p + "posy", w + "Position Y", F, -12, 20, 0, 0, "m"},
            {p + "power", w + "Power", F, -1, 1, 0, 0, ""},
            {p + "human", w + "Human", F, -1, 1, 0, 0, ""},
            {p + "tight", w + "Tightness", F, -1, 1, 0, 0, ""},
            {p + "vibrato", w + "Vibrato", F, -1, 1, 0, 0, ""},
            {p + "diction", w + "Diction", F, -1, 1, 0, 0, ""},
            {p + "formant", w + "Formant", F, -1, 1, 0, 0, ""},
            {p + "octave", w + "Octave", I, -1, 1, 0, 0, ""},
            {p + "follow", w + "Follow Interval", C, 0, 14, follows[s], 15, ""},
            {p + "followcustom", w + "Follow Custom Steps", I, -14, 14, 0, 0, ""},
        };
        rows.insert(rows.end(), block.begin(), block.end());
    }
    const std::vector<Expected> tail = {
        {"drone", "Drone", C, 0, 3, 0, 4, ""},
        {"suboctave", "Sub-Octave Basses", C, 0, 2, 0, 3, ""},
        {"tone", "Tone", C, 0, 4, 0, 5, ""},
        {"singon", "Sing On", C, 0, 4, 0, 5, ""},
        {"stagesize", "Close / Spread Out", F, 0, 1, 0.5f, 0, ""},
        {"leadx", "Lead Position X", F, -20, 20, 0, 0, "m"},
        {"leady", "Lead Position Y", F, -20, 40, 0, 0, "m"},
        {"bypass", "Bypass Choir", B, 0, 1, 0, 0, ""},
        {"leadmute", "Lead Vocal Mute", B, 0, 1, 0, 0, ""},
        {"leadsolo", "Lead Vocal Solo", B, 0, 1, 0, 0, ""},
        {"answertime", "Response Timing", C, 0, 10, 0, 11, ""},
        {"copyruns", "Copy the Lead's Runs", B, 0, 1, 0, 0, ""},
        {"echo", "Echo", F, 0, 1, 0, 0, ""},
        {"echotime", "Echo Time", C, 0, 5, 3, 6, ""},
        {"echofeedback", "Echo Feedback", F, 0, 0.85f, 0.3f, 0, ""},
    };
    rows.insert(rows.end(), tail.begin(), tail.end());
    return rows;
}

const ParamSpec& row(std::string_view id) {
    return test::paramRow(id);
}

// Starts from a fresh default record, so the result depends only on the value passed in. It is in
// host units: for key, the stored field would be one lower.
float setGet(const char* id, float host) {
    EngineParams p;
    row(id).set(p, host);
    return row(id).get(p);
}

// Tolerance for reading back a host value: dB conversions and the percent scale round in single precision.
float readBackTolerance(const ParamSpec& r, float v) {
    // Absolute up to a magnitude of 1, relative above it: a reverb of 150 % may be off by 0.015.
    // Rows in other units get 0, so they must come back exactly.
    return r.unit == "dB" || r.unit == "%" ? 1e-4f * std::max(1.0f, std::abs(v)) : 0.0f;
}

} // namespace

// Runs first so that the threads race for the one-time build.
TEST(ParamTable, ConcurrentFirstUseBuildsOneTable) {
    std::vector<const ParamSpec*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and the vector isn't resized while they run, so no
    // lock is needed. The joins below make the writes visible to this thread before it reads them.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = paramTable().data(); });
    for (std::thread& t : threads)
        t.join();
    for (const ParamSpec* s : seen)
        EXPECT_EQ(s, paramTable().data());
}

TEST(ParamTable, RowsInOrderWithTheirRangesNamesAndUnits) {
    const std::vector<ParamSpec>& table = paramTable();
    const std::vector<Expected> expected = expectedRows();
    ASSERT_EQ(expected.size(), 143u);
    // These must be ASSERTs, since the loop indexes both vectors with the same i and would run
    // past the shorter one.
    ASSERT_EQ(table.size(), expected.size());
    ASSERT_EQ(static_cast<int>(table.size()), kNumParams);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const ParamSpec& r = table[i];
        const Expected& e = expected[i];
        SCOPED_TRACE("row " + std::to_string(i) + " " + e.id);
        EXPECT_EQ(r.id, e.id);
        EXPECT_EQ(r.name, e.name);
        EXPECT_EQ(r.type, e.type);
        EXPECT_FLOAT_EQ(r.minValue, e.lo);
        EXPECT_FLOAT_EQ(r.maxValue, e.hi);
        EXPECT_FLOAT_EQ(r.defaultValue, e.def);
        EXPECT_EQ(r.numChoices, e.numChoices);
        EXPECT_EQ(static_cast<int>(r.choices.size()), r.numChoices);
        EXPECT_EQ(r.unit, e.unit);
        // Worked out from the type instead of being listed for each row: Float and Int rows blend,
        // Bool and Choice rows don't. morph is the one Float row that is left out.
        const bool morphable = (e.type == F || e.type == I) && e.id != "morph";
        EXPECT_EQ(r.morphable, morphable);
        EXPECT_NE(r.get, nullptr);
        EXPECT_NE(r.set, nullptr);
    }
    std::set<std::string> ids;
    for (const ParamSpec& r : table)
        EXPECT_TRUE(ids.insert(r.id).second) << "duplicate id " << r.id;
}

TEST(ParamTable, ChoiceLabels) {
    EXPECT_EQ(row("mode").choices, (std::vector<std::string>{"FOLLOW", "ARRANGE", "MIDI"}));
    EXPECT_EQ(row("source").choices[2], "STEP (MIDI words)");
    EXPECT_EQ(row("key").choices.front(), "Auto");
    // Auto takes index 0, so each key sits one above its semitone: Eb, three semitones above C,
    // has index 4 and is stored as 3.
    EXPECT_EQ(row("key").choices[4], "Eb");
    EXPECT_EQ(row("key").choices.back(), "B");
    EXPECT_EQ(row("scale").choices[2], "Harmonic Minor");
    EXPECT_EQ(row("scale").choices.back(), "Chromatic");
    EXPECT_EQ(row("style").choices[4], "CHURCH");
    EXPECT_EQ(row("style").choices[10], "GOSPEL 7THS & 9THS");
    EXPECT_EQ(row("melody").choices[1], "Nobody (harmonise around me)");
    EXPECT_EQ(row("melody").choices[5], "Basses");
    EXPECT_EQ(row("choir").choices[3], "CHILDREN'S CHOIR");
    EXPECT_EQ(row("choir").choices[10], "GANG VOCALS");
    EXPECT_EQ(row("followstack").choices[0], "CUSTOM (per section)");
    EXPECT_EQ(row("followstack").choices[7], "UNISON DOUBLES");
    EXPECT_EQ(row("formation").choices[8], "UNDERWORLD");
    EXPECT_EQ(row("mictype").choices[0], "AB (spaced omni)");
    EXPECT_EQ(row("mictype").choices[3], "Mid/Side");
    EXPECT_EQ(row("singon").choices[4], "MM (HUM)");
    EXPECT_EQ(row("tone").choices[3], "OPEN CHEST");
    EXPECT_EQ(row("answertime").choices[5], "ECHO 1 WORD");
    EXPECT_EQ(row("echotime").choices[2], "1/8 DOTTED");
    EXPECT_EQ(row("suboctave").choices[2], "HALF THE BASSES");
    EXPECT_EQ(row("drone").choices[2], "HOME & FIFTH");
    for (const char* id : {"s_follow", "a_follow", "t_follow", "b_follow"}) {
        EXPECT_EQ(row(id).choices[0], "Off");
        EXPECT_EQ(row(id).choices[4], "3rd Up");
        EXPECT_EQ(row(id).choices[14], "Custom");
    }
    const std::vector<std::string>& presets = row("morphtarget").choices;
    // Stops the test here if labels are missing, because the lines below index up to 46.
    ASSERT_EQ(presets.size(), 47u);
    EXPECT_EQ(presets[0], "ABBEY 24");
    EXPECT_EQ(presets[6], "WHISPER CHOIR");
    EXPECT_EQ(presets[10], "QUILLMORA");
    EXPECT_EQ(presets[24], "SOUTH AFRICAN CHOIR");
    EXPECT_EQ(presets[46], "OOH PAD");
    // A set drops duplicates, so a size of 47 means that no two presets share a label.
    EXPECT_EQ(std::set<std::string>(presets.begin(), presets.end()).size(), 47u);
}

TEST(ParamTable, FindParamMatchesIdsExactly) {
    EXPECT_EQ(findParam("mode"), &paramTable()[0]);
    EXPECT_EQ(findParam("echofeedback"), &paramTable()[142]);
    // 60 general rows, two section blocks of 17 and the 16 rows before it in the tenor block give
    // 110.
    EXPECT_EQ(findParam("t_followcustom"), &paramTable()[110]);
    EXPECT_EQ(findParam("MODE"), nullptr);
    EXPECT_EQ(findParam("mode "), nullptr);
    EXPECT_EQ(findParam(""), nullptr);
    // A prefix of real ids must find nothing, so a lookup that compared only the length of the key
    // would fail here.
    EXPECT_EQ(findParam("s_"), nullptr);
}

TEST(ParamTable, GettersOnADefaultRecordGiveTheDefaults) {
    const EngineParams p;
    for (const ParamSpec& r : paramTable()) {
        SCOPED_TRACE(r.id);
        // Reads go through the getter, so the field's default and the row's default are two
        // separate values that must agree. closelevel, for example, holds a gain that has to read
        // as -9 dB.
        EXPECT_NEAR(r.get(p), r.defaultValue, readBackTolerance(r, r.defaultValue));
    }
    EXPECT_FLOAT_EQ(row("key").get(p), 0.0f);
    EXPECT_FLOAT_EQ(row("melody").get(p), 0.0f);
    EXPECT_FLOAT_EQ(row("reverb").get(p), 100.0f);
}

TEST(ParamTable, DefaultsSetThroughTheTableGiveADefaultRecord) {
    // Starting away from the defaults makes a setter that does nothing show up; on a default
    // record it would go unnoticed.
    EngineParams p = test::recordAwayFromDefaults();
    for (const ParamSpec& r : paramTable())
        r.set(p, r.defaultValue);
    EngineParams expected;
    // The fields no parameter reaches keep what they had.
    expected.homeMicSet = p.homeMicSet;
    expected.homeMicX = p.homeMicX;
    expected.homeMicY = p.homeMicY;
    expected.mics.closeMicHeight = p.mics.closeMicHeight;
    expected.seed = p.seed;
    EXPECT_NEAR(p.mics.closelevel, expected.mics.closelevel, 1e-6f);
    EXPECT_NEAR(p.mics.roomlevel, expected.mics.roomlevel, 1e-6f);
    // Setting -9 and -6 dB goes through a conversion whose last digits may differ from the
    // record's own default gains. They are checked within a tolerance first and then made equal,
    // so that the comparison of the whole record can be exact.
    p.mics.closelevel = expected.mics.closelevel;
    p.mics.roomlevel = expected.mics.roomlevel;
    EXPECT_EQ(p, expected);
}

// Every setter writes its own field and nothing else, and no row reaches the fields without a parameter.
TEST(ParamTable, EachRowOwnsItsField) {
    const std::vector<ParamSpec>& table = paramTable();
    const EngineParams defaults;
    for (std::size_t i = 0; i < table.size(); ++i) {
        // A fresh record for each row keeps the effect of one setter from hiding that of another.
        EngineParams p;
        table[i].set(p, test::awayFromDefault(table[i]));
        // Without this check a setter that wrote nothing would pass, since all the other rows
        // would indeed be unchanged.
        EXPECT_NE(table[i].get(p), table[i].get(defaults)) << table[i].id;
        for (std::size_t j = 0; j < table.size(); ++j) {
            if (j != i) {
                EXPECT_EQ(table[j].get(p), table[j].get(defaults)) << table[i].id << " changed " << table[j].id;
            }
        }
        EXPECT_FLOAT_EQ(p.mics.closeMicHeight, 2.1f);
        EXPECT_FALSE(p.homeMicSet);
        EXPECT_EQ(p.homeMicX, 0.0f);
        EXPECT_EQ(p.homeMicY, 0.0f);
        EXPECT_EQ(p.seed, defaults.seed);
    }
}

// Halves go away from zero: 2.5 gives 3 and -0.5 gives -1, where rounding to even would give 2 and
// 0. Bool rows turn on at 0.5 and stay off at 0.49. The 3 for people is below the row's minimum of
// 4 and is not raised to it.
TEST(ParamTable, RoundingOfIntChoiceAndBoolRows) {
    EXPECT_EQ(setGet("people", 2.5f), 3.0f);
    EXPECT_EQ(setGet("people", 24.49f), 24.0f);
    EXPECT_EQ(setGet("s_octave", -0.5f), -1.0f);
    EXPECT_EQ(setGet("s_octave", 0.49f), 0.0f);
    EXPECT_EQ(setGet("a_followcustom", -13.5f), -14.0f);
    EXPECT_EQ(setGet("mode", 1.5f), 2.0f);
    EXPECT_EQ(setGet("mode", 0.5f), 1.0f);
    EXPECT_EQ(setGet("echotime", 4.5f), 5.0f);
    EXPECT_EQ(setGet("followdiatonic", 0.0f), 0.0f);
    EXPECT_EQ(setGet("bypass", 0.5f), 1.0f);
    EXPECT_EQ(setGet("bypass", 0.49f), 0.0f);
    EXPECT_EQ(setGet("b_enable", 0.49f), 0.0f);

    // The same rules read from the fields, so that a setter and a getter with matching errors
    // can't cancel out.
    EngineParams p;
    row("people").set(p, 2.5f);
    EXPECT_EQ(p.people, 3);
    row("s_octave").set(p, -0.5f);
    EXPECT_EQ(p.sections[0].octave, -1);
    row("t_follow").set(p, 13.5f);
    EXPECT_EQ(p.sections[2].follow, 14);
    row("bypass").set(p, 0.5f);
    EXPECT_TRUE(p.bypass);
}

// Host choices start at 0 while the fields start lower: key is the host value minus 1, with -1 for
// Auto, and melody is the host value minus 2, so Basses, choice 5, is stored as 3, the index of
// the bass section.
TEST(ParamTable, KeyAndMelodyOffsets) {
    EngineParams p;
    row("key").set(p, 0.0f);
    EXPECT_EQ(p.key, -1);
    row("key").set(p, 12.0f);
    EXPECT_EQ(p.key, 11);
    EXPECT_EQ(row("key").get(p), 12.0f);
    row("key").set(p, 1.4f);
    EXPECT_EQ(p.key, 0);
    row("melody").set(p, 0.0f);
    EXPECT_EQ(p.melody, -2);
    row("melody").set(p, 1.0f);
    EXPECT_EQ(p.melody, -1);
    row("melody").set(p, 5.0f);
    EXPECT_EQ(p.melody, 3);
    EXPECT_EQ(row("melody").get(p), 5.0f);
}

TEST(ParamTable, MicrophoneLevelsAreLinearGains) {
    EngineParams p;
    const ParamSpec& main = row("mainlevel");
    // -59.9 dB would be a gain of about 0.00101, but the setter stores exactly zero this close to
    // the bottom, and zero reads as -60.
    main.set(p, -59.9f);
    EXPECT_EQ(p.mics.mainlevel, 0.0f);
    EXPECT_EQ(main.get(p), -60.0f);
    main.set(p, -75.0f);
    EXPECT_EQ(p.mics.mainlevel, 0.0f);
    // Just above the mute: a tiny gain that still reads as the bottom of the range.
    main.set(p, -59.5f);
    EXPECT_GT(p.mics.mainlevel, 0.0f);
    EXPECT_LE(p.mics.mainlevel, 0.0011f);
    EXPECT_EQ(main.get(p), -60.0f);
    // -59 dB is a gain of about 0.00112, just over the getter's limit, so it reads back as itself.
    main.set(p, -59.0f);
    EXPECT_GT(p.mics.mainlevel, 0.0011f);
    EXPECT_NEAR(main.get(p), -59.0f, 1e-3f);
    main.set(p, -6.0f);
    EXPECT_NEAR(p.mics.mainlevel, 0.5011872f, 1e-6f);
    main.set(p, 12.0f);
    EXPECT_NEAR(p.mics.mainlevel, 3.9810717f, 1e-5f);
    row("closelevel").set(p, 0.0f);
    EXPECT_FLOAT_EQ(p.mics.closelevel, 1.0f);
    row("roomlevel").set(p, -20.0f);
    EXPECT_NEAR(p.mics.roomlevel, 0.1f, 1e-7f);
}

// The host works in percent and the field holds the value divided by 100, so 150 becomes 1.5.
TEST(ParamTable, ReverbIsStoredAsAFraction) {
    EngineParams p;
    row("reverb").set(p, 150.0f);
    EXPECT_FLOAT_EQ(p.reverb, 1.5f);
    EXPECT_FLOAT_EQ(row("reverb").get(p), 150.0f);
    row("reverb").set(p, 0.0f);
    EXPECT_EQ(p.reverb, 0.0f);
}

TEST(ParamTable, OtherLevelsStayInDecibels) {
    EngineParams p;
    row("choirlevel").set(p, -6.0f);
    row("drylevel").set(p, -12.0f);
    row("outgain").set(p, 3.0f);
    // Unlike the microphone rows, the bottom of the range is no mute here: -60 is stored as it is.
    row("b_level").set(p, -60.0f);
    EXPECT_EQ(p.choirlevel, -6.0f);
    EXPECT_EQ(p.drylevel, -12.0f);
    EXPECT_EQ(p.outgain, 3.0f);
    EXPECT_EQ(p.sections[3].level, -60.0f);
}

TEST(ParamTable, FiniteValuesOutsideTheRangeAreStoredAsGiven) {
    EngineParams p;
    row("people").set(p, 3.0f);
    EXPECT_EQ(p.people, 3);
    row("choirlevel").set(p, 14.7f);
    EXPECT_FLOAT_EQ(p.choirlevel, 14.7f);
    row("s_width").set(p, 5.0f);
    EXPECT_FLOAT_EQ(p.sections[0].width, 5.0f);
    row("reverb").set(p, 300.0f);
    EXPECT_FLOAT_EQ(p.reverb, 3.0f);
    // The offset still applies beyond the last choice, 12, so 20 becomes 19. Code that uses key as
    // an index can't rely on the setter to keep it in range.
    row("key").set(p, 20.0f);
    EXPECT_EQ(p.key, 19);
    // 8-bit choice fields keep the low byte of the rounded value.
    row("mode").set(p, 258.0f);
    EXPECT_EQ(p.mode, 2);
    row("style").set(p, -1.0f);
    EXPECT_EQ(p.style, 255);
    // Huge values saturate the 32-bit fields instead of overflowing.
    row("people").set(p, 1e30f);
    EXPECT_EQ(p.people, std::numeric_limits<std::int32_t>::max());
    row("answertime").set(p, -1e30f);
    EXPECT_EQ(p.answertime, std::numeric_limits<std::int32_t>::min());
    // A dB value so large that the gain would overflow keeps the record finite.
    row("mainlevel").set(p, 1e30f);
    EXPECT_TRUE(std::isfinite(p.mics.mainlevel));
}

TEST(ParamTable, EveryRowRoundTripsOverItsRange) {
    for (const ParamSpec& r : paramTable()) {
        SCOPED_TRACE(r.id);
        if (r.type == ParamType::Float) {
            // The microphone mute swallows everything whose gain reads back at or below 0.0011.
            const float lo = r.id == "mainlevel" || r.id == "closelevel" || r.id == "roomlevel" ? -59.0f : r.minValue;
            constexpr int kSteps = 97;
            for (int k = 0; k <= kSteps; ++k) {
                // With 97 steps most values are not round: a row from 0 to 1 is tried at 1/97,
                // 2/97 and so on, which shows that Float rows are not snapped to a grid.
                const float v = lo + (r.maxValue - lo) * static_cast<float>(k) / kSteps;
                EngineParams p;
                r.set(p, v);
                const float back = r.get(p);
                // Zero for rows that aren't in dB or percent, which means that the float must come
                // back unchanged.
                const float tol = r.unit == "dB" || r.unit == "%" ? 2e-4f * std::max(1.0f, std::abs(v)) : 0.0f;
                EXPECT_NEAR(back, v, tol) << "host " << v;
            }
        } else {
            // Whole numbers are exact in a float at these sizes, so each value, negative ones
            // included, is compared without a tolerance.
            for (int v = static_cast<int>(r.minValue); v <= static_cast<int>(r.maxValue); ++v) {
                EngineParams p;
                r.set(p, static_cast<float>(v));
                EXPECT_EQ(r.get(p), static_cast<float>(v));
            }
        }
    }
}

TEST(ParamTable, NonFiniteInputStoresTheRowDefault) {
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    const EngineParams away = test::recordAwayFromDefaults();
    for (const ParamSpec& r : paramTable()) {
        for (const float v : bad) {
            SCOPED_TRACE(r.id + " given " + std::to_string(v));
            // The record starts away from the defaults, so a setter that merely ignored the bad
            // value would fail as well: the default has to be written.
            EngineParams p = away;
            r.set(p, v);
            const float back = r.get(p);
            // An ASSERT, because nothing after it means much once a non-finite value has got into
            // the record.
            ASSERT_TRUE(std::isfinite(back));
            EXPECT_NEAR(back, r.defaultValue, readBackTolerance(r, r.defaultValue));
            // Every other row keeps its value.
            for (const ParamSpec& other : paramTable()) {
                // Comparing addresses is enough to skip the row under test, as both references
                // point into the one shared table.
                if (&other != &r) {
                    EXPECT_EQ(other.get(p), other.get(away)) << other.id;
                }
            }
        }
    }
    // A record fed nothing but NaN is a default record (bar the fields no parameter reaches).
    EngineParams p;
    for (const ParamSpec& r : paramTable())
        r.set(p, std::numeric_limits<float>::quiet_NaN());
    // The match is exact for closelevel and roomlevel too, without the adjustment needed when
    // their defaults are set in dB. NaN must therefore leave the very gains a default record has.
    EXPECT_EQ(p, EngineParams{});
}

TEST(ParamTable, ReadingAndWritingAllocatesNothing) {
    // Fetched before the counter starts, so the one-time build of the table isn't counted.
    const std::vector<ParamSpec>& table = paramTable();
    EngineParams p;
    float sum = 0.0f;
    test::AllocationCounter counter;
    for (const ParamSpec& r : table) {
        r.set(p, r.defaultValue);
        // The non-finite path is measured as well as the normal one, since it takes the row's
        // default instead of the input.
        r.set(p, std::numeric_limits<float>::quiet_NaN());
        sum += r.get(p);
    }
    // Looks up the last row while still counting. The result is checked only after the count has
    // been read, so that nothing the checks allocate can enter it.
    const ParamSpec* found = findParam("echofeedback");
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_NE(found, nullptr);
    EXPECT_TRUE(std::isfinite(sum));
}
