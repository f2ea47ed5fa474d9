// The host parameters built from the table, their value texts, presets and variations applied as gestured
// host changes, programs, and the parameter snapshot.

#include "tests/support/AllocationCounter.h"
#include "tests/support/PresetTestUtil.h"
#include "tests/support/ProcessorTestUtil.h"

#include "app/processor/ParameterLayout.h"
#include "params/ChoirPresets.h"
#include "params/HarmonyVariations.h"
#include "params/Morph.h"
#include "params/ParamTable.h"

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quillmora {
namespace {

using test::ProcessorSandbox;

// The value comes back in the row's own units (seconds, dB, a choice index), not as the host's 0
// to 1. The id has to exist: JUCE gives a null pointer for an unknown one, and the result is
// dereferenced at once.
float hostValue(QuillmoraProcessor& p, const std::string& id) {
    return p.parameters.getRawParameterValue(juce::String(id))->load();
}

// Takes the first preset whose name matches exactly. A missing name fails the test but still
// returns index 0, so the caller goes on with a valid preset instead of reading out of bounds.
int presetNamed(const std::string& name) {
    for (int i = 0; i < numPresets(); ++i)
        if (preset(i).name == name)
            return i;
    ADD_FAILURE() << "no preset " << name;
    return 0;
}

// Records what the host hears: gestures opened and closed, and values changed.
struct HostRecorder : juce::AudioProcessorListener {
    // A change counts as gestured only if a gesture for that same parameter index is open at that
    // moment; an open gesture on another parameter does not cover it.
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float) override {
        ++changes;
        if (open.count(index) == 0)
            ++outsideGesture;
    }
    // The base class declares this one pure virtual, so it needs a body even though nothing is
    // recorded here.
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override { open.insert(index); }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override {
        // erase returns how many entries it removed, so 0 means an end arrived with no begin
        // before it.
        if (open.erase(index) == 0)
            ++unmatchedEnds;
    }
    // Parameter indices whose gesture has begun and not yet ended; anything left after the last
    // call is a gesture that was never closed.
    std::set<int> open;
    int changes = 0;
    int outsideGesture = 0;
    int unmatchedEnds = 0;
};

class Presets : public ProcessorSandbox {};

// Walks the table and the processor's parameter list side by side, so it also pins their order:
// host index i is table row i. The checks shared by all types come first, then the switch tests
// what differs for each type.
TEST_F(Presets, EveryRowIsAHostParameterWithItsIdRangeAndDefault) {
    QuillmoraProcessor p;
    const auto& table = paramTable();
    // The sizes have to agree before the loop, which indexes both lists with the same i.
    ASSERT_EQ(p.getParameters().size(), static_cast<int>(table.size()));
    // Fixes the number of rows, so adding or removing one in the table has to be matched here.
    ASSERT_EQ(table.size(), 143u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const ParamSpec& row = table[i];
        SCOPED_TRACE(row.id);
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(p.getParameters()[static_cast<int>(i)]);
        ASSERT_NE(parameter, nullptr);
        EXPECT_EQ(parameter->getParameterID(), juce::String(row.id));
        EXPECT_EQ(parameter->getVersionHint(), 1);
        EXPECT_EQ(parameter->getName(100), juce::String(row.name));
        EXPECT_TRUE(parameter->getLabel().isEmpty());
        const auto& range = parameter->getNormalisableRange();
        // JUCE keeps the default normalised from 0 to 1; converting it back allows a comparison in
        // the row's own units.
        const float defaultValue = parameter->convertFrom0to1(parameter->getDefaultValue());
        switch (row.type) {
        case ParamType::Float:
            EXPECT_NE(dynamic_cast<juce::AudioParameterFloat*>(parameter), nullptr);
            EXPECT_FLOAT_EQ(range.start, row.minValue);
            EXPECT_FLOAT_EQ(range.end, row.maxValue);
            EXPECT_FLOAT_EQ(range.interval, 0.0f);
            EXPECT_FLOAT_EQ(range.skew, 1.0f);
            // The default has been through normalising and back, which costs some float precision,
            // so the tolerance grows with the range: a span of 100 allows 0.001.
            EXPECT_NEAR(defaultValue, row.defaultValue, 1e-5f * (row.maxValue - row.minValue));
            break;
        case ParamType::Int:
            EXPECT_NE(dynamic_cast<juce::AudioParameterInt*>(parameter), nullptr);
            // Int rows lose their fraction towards zero, not by rounding: a minimum of 1.5 would
            // become 1, and -1.5 would become -1.
            EXPECT_FLOAT_EQ(range.start, std::trunc(row.minValue));
            EXPECT_FLOAT_EQ(range.end, std::trunc(row.maxValue));
            EXPECT_FLOAT_EQ(defaultValue, std::trunc(row.defaultValue));
            break;
        case ParamType::Bool:
            EXPECT_NE(dynamic_cast<juce::AudioParameterBool*>(parameter), nullptr);
            // Both sides are reduced to on or off at 0.5, so a row default that is not exactly 0
            // or 1 still compares correctly.
            EXPECT_EQ(defaultValue >= 0.5f, row.defaultValue >= 0.5f);
            break;
        case ParamType::Choice: {
            auto* choice = dynamic_cast<juce::AudioParameterChoice*>(parameter);
            ASSERT_NE(choice, nullptr);
            // An assertion rather than an expectation, because the loop below indexes the host's
            // choices up to the row's count.
            ASSERT_EQ(choice->choices.size(), row.numChoices);
            for (int c = 0; c < row.numChoices; ++c)
                EXPECT_EQ(choice->choices[c], juce::String(row.choices[static_cast<std::size_t>(c)]));
            // "quality" is the one exception: the host default has to be index 1 whatever the row
            // says. Any other choice starts at its truncated row default.
            EXPECT_FLOAT_EQ(defaultValue, row.id == "quality" ? 1.0f : std::trunc(row.defaultValue));
            break;
        }
        }
    }
    // Pins the order of the two texts, so that the index 1 expected as the default above is STUDIO
    // and not LIVE.
    const ParamSpec* quality = findParam("quality");
    ASSERT_NE(quality, nullptr);
    EXPECT_EQ(quality->choices, (std::vector<std::string>{"LIVE", "STUDIO"}));
}

TEST_F(Presets, FloatValueTextsFollowTheUnit) {
    QuillmoraProcessor p;
    struct Case {
        const char* id;
        float value;
        const char* text;
    };
    // The cases show how the unit sets the decimals: seconds, dB and x keep one even for whole
    // values, a percentage drops it when whole (100 but 37.5), and a row without a unit shows two.
    const Case cases[] = {{"reverbtime", 2.0f, "2.0 s"}, {"reverbtime", 0.2f, "0.2 s"},
                          {"closelevel", -9.0f, "-9.0 dB"}, {"reverb", 100.0f, "100 %"},
                          {"reverb", 37.5f, "37.5 %"},      {"tightness", 0.65f, "0.65"},
                          {"s_width", 1.0f, "1.0 x"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto* parameter = p.parameters.getParameter(c.id);
        ASSERT_NE(parameter, nullptr);
        // The 3 is JUCE's maximum text length. The expected "-9.0 dB" is longer than that, so the
        // formatting has to ignore the limit and give the whole text.
        EXPECT_EQ(parameter->getText(parameter->convertTo0to1(c.value), 3), juce::String(c.text));
    }
    // The formatting function is also called directly, without a parameter and its range in
    // between; 0.126 without a unit rounds to 0.13.
    EXPECT_EQ(paramValueText(-9.0f, "dB"), "-9.0 dB");
    EXPECT_EQ(paramValueText(0.126f, ""), "0.13");
}

TEST_F(Presets, TypedTextsGiveTheirLeadingNumber) {
    struct Case {
        const char* text;
        float value;
    };
    // The edge cases matter most: "+2.5e1x" reads its exponent and gives 25, "2e" has no exponent
    // digits and stays 2, leading spaces are skipped, and text without a number gives 0. "1e999"
    // is too large for a float and must give 0, not infinity.
    const Case cases[] = {{"3.5 seconds", 3.5f}, {"-9 dB", -9.0f},  {"+2.5e1x", 25.0f}, {"2e", 2.0f},
                          {".5", 0.5f},          {"loud", 0.0f},    {"", 0.0f},         {"-", 0.0f},
                          {"  7 m", 7.0f},       {"1e999", 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FLOAT_EQ(paramTextValue(c.text), c.value);
    }
    QuillmoraProcessor p;
    auto* reverbtime = p.parameters.getParameter("reverbtime");
    // The same reading reached through the parameter: the text becomes a number, is normalised by
    // the range, and is converted back for the comparison.
    EXPECT_FLOAT_EQ(reverbtime->convertFrom0to1(reverbtime->getValueForText("3.5 and more")), 3.5f);
    // A text starting with a letter reads as 0, which the range lifts to its minimum.
    EXPECT_FLOAT_EQ(reverbtime->convertFrom0to1(reverbtime->getValueForText("slow")), 0.2f);
}

// With 47 presets the valid indices run from 0 to 46, so -5 has to land on 0 and 99 on 46.
TEST_F(Presets, IndicesAreClampedIntoTheTable) {
    QuillmoraProcessor p;
    p.applyPreset(-5);
    EXPECT_EQ(p.currentPreset.load(), 0);
    p.applyPreset(99);
    EXPECT_EQ(p.currentPreset.load(), numPresets() - 1);
    EXPECT_EQ(numPresets(), 47);
}

// Moves the session values, the morph, the lead position and the singer offsets away from rest,
// applies one preset, and then sorts all rows into three groups: kept, reset to zero, or taken
// from the preset.
TEST_F(Presets, APresetKeepsTheSessionAndResetsMorphLeadAndSingerPositions) {
    QuillmoraProcessor p;
    p.setParam("key", 5);
    p.setParam("scale", 2);
    p.setParam("drylevel", -12);
    p.setParam("blend", 0.3f);
    p.setParam("outgain", 4);
    p.setParam("morph", 0.7f);
    p.setParam("leadx", 1.5f);
    p.setParam("leady", 2.5f);
    for (auto& offset : p.singerOffsets)
        offset = {0.5f, -0.25f};
    {
        // The choir name is a string guarded by stateLock, unlike the atomic parameter values, so
        // it is written under that lock.
        const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
        p.userChoirName = "Mine";
    }
    // Reads the values back from the host instead of repeating the numbers set above, so what has
    // to survive is what the parameters really hold after their ranges were applied.
    const std::map<std::string, float> session = {{"key", hostValue(p, "key")},
                                                  {"scale", hostValue(p, "scale")},
                                                  {"drylevel", hostValue(p, "drylevel")},
                                                  {"blend", hostValue(p, "blend")},
                                                  {"outgain", hostValue(p, "outgain")}};
    const int chosen = presetNamed("ABBEY 24");
    p.applyPreset(chosen);
    for (const auto& [id, value] : session)
        EXPECT_FLOAT_EQ(hostValue(p, id), value) << id;
    EXPECT_FLOAT_EQ(hostValue(p, "morph"), 0.0f);
    EXPECT_FLOAT_EQ(hostValue(p, "leadx"), 0.0f);
    EXPECT_FLOAT_EQ(hostValue(p, "leady"), 0.0f);
    for (const auto& offset : p.singerOffsets)
        EXPECT_EQ(offset, (std::pair<float, float>{0.0f, 0.0f}));
    EXPECT_TRUE(p.userChoirName.isEmpty());
    EXPECT_EQ(p.currentPreset.load(), chosen);
    // The preset also selects its own default variation, so the index must not stay at whatever
    // was chosen before.
    EXPECT_EQ(p.currentVariation.load(), preset(chosen).defaultVariation);
    EXPECT_EQ(p.status(), juce::String("Choir: ") + juce::String(preset(chosen).name) + " - " +
                              juce::String(preset(chosen).description));

    // Every other row takes the preset's value (harmony rows its default variation's), within the host range.
    const auto& table = paramTable();
    const EngineParams& stored = preset(chosen).params;
    for (const ParamSpec& row : table) {
        // Leaves out the rows already checked above: session rows keep the old value and these
        // three go to zero, so neither group should match the preset.
        if (isSessionParam(row.id) || row.id == "morph" || row.id == "leadx" || row.id == "leady")
            continue;
        // Rebuilds the clamp of the host range. Int rows use the truncated minimum because that is
        // the lower end their host parameter was built with.
        const float expected = std::clamp(row.get(stored), row.type == ParamType::Int ? std::trunc(row.minValue)
                                                                                      : row.minValue,
                                          row.maxValue);
        // The tolerance follows the width of the range but never drops below 1e-4; a span of 100
        // allows 0.01.
        EXPECT_NEAR(hostValue(p, row.id), expected, 1e-4f * std::max(1.0f, row.maxValue - row.minValue)) << row.id;
    }
}

// One preset for each end of a range: the first has to stop at the lower limit of 4 people, the
// second at the upper limit of 12.
TEST_F(Presets, ValuesOutsideAHostRangeAreClamped) {
    QuillmoraProcessor p;
    p.applyPreset(presetNamed("CORSICAN TRIO"));
    EXPECT_FLOAT_EQ(hostValue(p, "people"), 4.0f);
    p.applyPreset(presetNamed("HEAVEN"));
    EXPECT_FLOAT_EQ(hostValue(p, "choirlevel"), 12.0f);
}

TEST_F(Presets, MidiModeSurvivesAPresetWhileOtherModesTakeTheVariations) {
    const int chosen = presetNamed("ABBEY 24");
    const ParamSpec* mode = findParam("mode");
    ASSERT_NE(mode, nullptr);
    const float presetMode = mode->get(preset(chosen).params);
    // If the preset itself stored mode 2, the first block below would pass even when the preset
    // overwrote the mode.
    ASSERT_NE(presetMode, 2.0f);
    {
        QuillmoraProcessor p;
        p.setParam("mode", 2);
        p.applyPreset(chosen);
        EXPECT_FLOAT_EQ(hostValue(p, "mode"), 2.0f);
    }
    {
        QuillmoraProcessor p;
        // Starts from a mode that differs from the preset's, 1 when the preset has 0 and otherwise
        // 0, so a match afterwards proves that the value was changed. A fresh processor is used
        // because the one above is in mode 2.
        p.setParam("mode", presetMode == 0.0f ? 1.0f : 0.0f);
        p.applyPreset(chosen);
        EXPECT_FLOAT_EQ(hostValue(p, "mode"), presetMode);
    }
}

TEST_F(Presets, EveryChangeIsSentInsideAGesture) {
    QuillmoraProcessor p;
    HostRecorder host;
    // The qualified name picks the listener list of AudioProcessor; juce::Thread, whose calls the
    // processor also answers, has an addListener of its own.
    p.juce::AudioProcessor::addListener(&host);
    p.applyPreset(presetNamed("HEAVEN"));
    p.applyVariation(1);
    p.setParam("outgain", 3);
    // The recorder is declared after the processor and so is destroyed first; it has to be removed
    // before that, or the processor would keep a dangling pointer.
    p.juce::AudioProcessor::removeListener(&host);
    // Without this lower bound the checks below would also pass if nothing at all had been sent.
    EXPECT_GT(host.changes, 100);
    EXPECT_EQ(host.outsideGesture, 0);
    EXPECT_EQ(host.unmatchedEnds, 0);
    EXPECT_TRUE(host.open.empty());
}

TEST_F(Presets, AnUnknownIdSendsNothing) {
    QuillmoraProcessor p;
    HostRecorder host;
    p.juce::AudioProcessor::addListener(&host);
    p.setParam("nosuchparameter", 1.0f);
    p.juce::AudioProcessor::removeListener(&host);
    EXPECT_EQ(host.changes, 0);
}

TEST_F(Presets, VariationsAreClampedAndNamedInTheStatus) {
    QuillmoraProcessor p;
    const int chosen = presetNamed("ABBEY 24");
    // The clamp is checked against this count: with six variations the last index is 5, so a
    // request for 10 has to give 5.
    ASSERT_EQ(preset(chosen).variations.size(), 6u);
    p.applyPreset(chosen);
    p.applyVariation(10);
    EXPECT_EQ(p.currentVariation.load(), 5);
    const PresetVariation& last = preset(chosen).variations[5];
    EXPECT_EQ(p.status(), juce::String("Harmony: ") + juce::String(last.name) + " - " + juce::String(last.description));
    const EngineParams expected = presetVariation(chosen, 5);
    // Only the harmony rows are compared, and without clamping, so this variation's values have to
    // lie inside the host ranges.
    for (const std::string& id : harmonyParamIds()) {
        const ParamSpec* row = findParam(id);
        ASSERT_NE(row, nullptr) << id;
        EXPECT_NEAR(hostValue(p, id), row->get(expected), 1e-4f) << id;
    }
    p.applyVariation(-3);
    EXPECT_EQ(p.currentVariation.load(), 0);
}

TEST_F(Presets, APresetWithoutVariationsIgnoresAVariationRequest) {
    // Finds the first preset with an empty variation list; the loop stops as soon as bare is set.
    int bare = -1;
    for (int i = 0; i < numPresets() && bare < 0; ++i)
        if (preset(i).variations.empty())
            bare = i;
    // Whether such a preset exists depends on the built-in data, so its absence skips the test
    // rather than failing it.
    if (bare < 0)
        GTEST_SKIP() << "every built-in preset has variations";
    QuillmoraProcessor p;
    p.applyPreset(bare);
    // An index the request cannot produce: taking it over would give 1 and clamping to an empty
    // list would give 0, so a 3 afterwards means nothing was touched.
    p.currentVariation.store(3);
    const juce::String before = p.status();
    p.applyVariation(1);
    EXPECT_EQ(p.currentVariation.load(), 3);
    EXPECT_EQ(p.status(), before);
}

// --- Snapshot ------------------------------------------------------------------------------------------------------

TEST_F(Presets, TheSnapshotFillsEveryRowThroughItsSetter) {
    QuillmoraProcessor p;
    const auto& table = paramTable();
    // Put every row somewhere inside its range that differs from its default.
    for (std::size_t i = 0; i < table.size(); ++i) {
        const ParamSpec& row = table[i];
        // The morph stays where it is, because an amount above the threshold would blend other
        // rows towards the target and the plain comparison below would no longer hold.
        if (row.id == "morph")
            continue;
        const float span = row.maxValue - row.minValue;
        // Spreads the rows over their ranges in steps of 37 percent, wrapped at 100: row 3 gives
        // 111, so 11 percent of its span above the minimum. Neighbouring rows therefore get
        // clearly different positions, and a mix-up between two rows shows.
        float value = row.minValue + span * static_cast<float>((i * 37) % 100) / 100.0f;
        // Int, Bool and Choice rows hold whole numbers, so the computed position is rounded before
        // it is sent.
        if (row.type != ParamType::Float)
            value = std::round(value);
        p.setParam(juce::String(row.id), value);
    }
    // Needs more than 32 bits, so a seed cut to 32 bits on its way into the snapshot would be
    // noticed.
    p.seed.store(0x123456789abcull);
    // Stored directly instead of calling applyPreset, which would overwrite the row values just
    // set.
    p.currentPreset.store(3);
    EngineParams expected;
    // The expected record is filled from what the host reports, through each row's own setter, so
    // any conversion between host value and stored value applies equally to both sides.
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i].set(expected, hostValue(p, table[i].id));
    // The seed and the home microphone position are not filled by the loop over the rows; the
    // position comes from the current preset's stored microphones.
    expected.seed = 0x123456789abcull;
    expected.homeMicSet = true;
    expected.homeMicX = preset(3).params.mics.mainx;
    expected.homeMicY = preset(3).params.mics.mainy;

    EngineParams actual;
    p.snapshotParams(actual);
    test::expectSameRecord(actual, expected, "snapshot");
    for (const ParamSpec& row : table)
        EXPECT_EQ(row.get(actual), row.get(expected)) << row.id; // the same conversion, bit for bit
    EXPECT_EQ(actual.seed, expected.seed);
    EXPECT_TRUE(actual.homeMicSet);
    EXPECT_FLOAT_EQ(actual.homeMicX, expected.homeMicX);
    EXPECT_FLOAT_EQ(actual.homeMicY, expected.homeMicY);
}

TEST_F(Presets, AMorphAtTheThresholdChangesNothing) {
    QuillmoraProcessor p;
    p.currentPreset.store(2);
    p.setParam("morphtarget", 9);
    // A target other than the current preset 2, so that even a slight blend would have something
    // to move towards.
    p.setParam("morph", 0.001f);
    EngineParams plain;
    p.snapshotParams(plain);
    EXPECT_FLOAT_EQ(plain.morph, 0.001f);
    EXPECT_FLOAT_EQ(plain.homeMicX, preset(2).params.mics.mainx);
    EXPECT_FLOAT_EQ(plain.homeMicY, preset(2).params.mics.mainy);
    // Rebuilds the record from the host values alone; if the amount 0.001 already started a blend,
    // morphable rows would drift away from it.
    EngineParams unmorphed;
    for (std::size_t i = 0; i < paramTable().size(); ++i)
        paramTable()[i].set(unmorphed, hostValue(p, paramTable()[i].id));
    // The seed and home position are copied from the snapshot itself, so the record comparison is
    // about the rows; the position was already checked against preset 2.
    unmorphed.seed = plain.seed;
    unmorphed.homeMicSet = true;
    unmorphed.homeMicX = plain.homeMicX;
    unmorphed.homeMicY = plain.homeMicY;
    test::expectSameRecord(plain, unmorphed, "no morph");
}

TEST_F(Presets, AFullMorphTakesTheTargetsMorphableRowsAndHomePosition) {
    QuillmoraProcessor p;
    const int target = presetNamed("HEAVEN");
    // The key must come through even a full morph as the host set it.
    p.setParam("key", 4);
    p.setParam("morphtarget", static_cast<float>(target));
    p.setParam("morph", 1.0f);
    EngineParams morphed;
    p.snapshotParams(morphed);
    const EngineParams& goal = preset(target).params;
    for (const ParamSpec& row : paramTable()) {
        if (!row.morphable)
            continue;
        // Compared with the preset as stored, without the clamp to host ranges that applyPreset
        // goes through.
        EXPECT_NEAR(row.get(morphed), row.get(goal), 1e-3f * std::max(1.0f, row.maxValue - row.minValue))
                << row.id;
    }
    EXPECT_FLOAT_EQ(morphed.key, 3); // stored as the host value minus 1
    EXPECT_FLOAT_EQ(morphed.morph, 1.0f);
    EXPECT_EQ(morphed.morphtarget, target);
    EXPECT_FLOAT_EQ(morphed.homeMicX, goal.mics.mainx);
    EXPECT_FLOAT_EQ(morphed.homeMicY, goal.mics.mainy);
}

TEST_F(Presets, AHalfMorphPutsTheHomePositionHalfway) {
    QuillmoraProcessor p;
    int a = -1, b = -1;
    // The first pass makes preset 0 the starting point; later passes look for the first preset
    // whose home position differs in x or y. Two equal positions would make the halfway check pass
    // without any blending.
    for (int i = 0; i < numPresets() && b < 0; ++i) {
        const auto& m = preset(i).params.mics;
        if (a < 0)
            a = i;
        else if (m.mainx != preset(a).params.mics.mainx || m.mainy != preset(a).params.mics.mainy)
            b = i;
    }
    ASSERT_GE(b, 0);
    p.currentPreset.store(a);
    p.setParam("morphtarget", static_cast<float>(b));
    p.setParam("morph", 0.5f);
    EngineParams half;
    p.snapshotParams(half);
    const auto& from = preset(a).params.mics;
    const auto& to = preset(b).params.mics;
    // A straight line between the two positions: from 2 to 4, an amount of 0.5 gives 3.
    EXPECT_NEAR(half.homeMicX, from.mainx + 0.5f * (to.mainx - from.mainx), 1e-5f);
    EXPECT_NEAR(half.homeMicY, from.mainy + 0.5f * (to.mainy - from.mainy), 1e-5f);
}

TEST_F(Presets, AProgramBeyondTheTableStillGivesAFullSnapshot) {
    QuillmoraProcessor p;
    // An index no preset has, written past the clamp in applyPreset. The snapshot has to limit it
    // itself and use the last preset, index 46.
    p.currentPreset.store(1000);
    EngineParams s;
    // Cleared first, so that finding it true afterwards shows the snapshot wrote it.
    s.homeMicSet = false;
    p.snapshotParams(s);
    EXPECT_TRUE(s.homeMicSet);
    EXPECT_FLOAT_EQ(s.homeMicX, preset(numPresets() - 1).params.mics.mainx);
    EXPECT_FLOAT_EQ(s.homeMicY, preset(numPresets() - 1).params.mics.mainy);
}

TEST_F(Presets, TheSnapshotAllocatesNothing) {
    QuillmoraProcessor p;
    // An amount above the threshold, so the blending path is measured as well as the plain copy.
    p.setParam("morph", 0.5f);
    EngineParams s;
    p.snapshotParams(s); // tables built
    // Created only after the first snapshot, so one-time allocations made by that call are not
    // counted.
    test::AllocationCounter counter;
    p.snapshotParams(s);
    EXPECT_EQ(counter.count(), 0);
}

} // namespace
} // namespace quillmora
