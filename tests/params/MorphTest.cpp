/*
 * Checks how two parameter records are blended, which parameters belong to the session, and how a
 * harmony arrangement is copied from one record to another. morphParams(a, b, t) starts from a and
 * moves towards b: continuous and integer rows blend in host units, switches and choices jump at
 * one half, and the excluded rows stay at a's values. copyHarmony writes a fixed list of rows into
 * its first argument, with a special case for MIDI mode. Most checks walk paramTable() and compare
 * getters, so a new row is tested as soon as it is in the table.
 */
#include "params/Morph.h"

#include "params/ParamTable.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/ParamsTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace quillmora;

namespace {

// Rows a morph must leave at a's value. The morphable flag doesn't tell them apart: drylevel,
// blend, outgain, leadx and leady are Float rows with the flag set, yet they stay put. A row added
// to or taken from this list also shifts the counts 36 and 20 expected below.
const std::vector<std::string> kMorphExcluded = {"morph",  "morphtarget", "mode",     "source",   "key",
                                                 "scale",  "take",        "drylevel", "blend",    "outgain",
                                                 "leadx",  "leady",       "bypass",   "leadmute", "leadsolo",
                                                 "answertime", "copyruns"};

bool excluded(const std::string& id) {
    return std::find(kMorphExcluded.begin(), kMorphExcluded.end(), id) != kMorphExcluded.end();
}

const ParamSpec& row(std::string_view id) {
    return test::paramRow(id);
}

} // namespace

TEST(Morph, NothingMovesAtOrBelowZero) {
    const EngineParams a = test::recordAwayFromDefaults();
    const EngineParams b;
    // NaN has to give a back as well. Each ordered comparison with NaN is false, so a plain test
    // for t <= 0 would let it through into the blend.
    for (const float t : {0.0f, -0.5f, -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()})
        EXPECT_EQ(morphParams(a, b, t), a) << "t " << t;
}

TEST(Morph, AboveOneBehavesAsOne) {
    const EngineParams a;
    const EngineParams b = test::recordAwayFromDefaults();
    const EngineParams one = morphParams(a, b, 1.0f);
    EXPECT_EQ(morphParams(a, b, 1.7f), one);
    EXPECT_EQ(morphParams(a, b, std::numeric_limits<float>::infinity()), one);
    // At one every morphed row reads as b's.
    for (const ParamSpec& r : paramTable()) {
        if (excluded(r.id))
            continue;
        // The tolerance is 1e-4 up to a magnitude of 1 and relative above it, because dB and
        // percent rows pass through a conversion on the way in and out.
        EXPECT_NEAR(r.get(one), r.get(b), 1e-4f * std::max(1.0f, std::abs(r.get(b)))) << r.id;
    }
}

TEST(Morph, SwitchesAndChoicesJumpAtOneHalf) {
    const EngineParams a;
    const EngineParams b = test::recordAwayFromDefaults();
    const EngineParams before = morphParams(a, b, 0.49f);
    const EngineParams after = morphParams(a, b, 0.5f);
    int checked = 0;
    for (const ParamSpec& r : paramTable()) {
        // The flag is false for Bool and Choice rows and for morph itself; morph is then dropped
        // by the exclusion list. melody, followdiatonic and quality are session parameters but not
        // excluded, so they do jump.
        if (r.morphable || excluded(r.id))
            continue;
        EXPECT_EQ(r.get(before), r.get(a)) << r.id;
        EXPECT_EQ(r.get(after), r.get(b)) << r.id;
        ++checked;
    }
    // Without this count the loop would pass even if no row reached the comparisons, for instance
    // if every row were flagged morphable.
    EXPECT_EQ(checked, 36); // the 48 switch and choice rows (with morph itself) less the 12 session ones
}

TEST(Morph, ContinuousRowsBlendInHostUnits) {
    EngineParams a;
    EngineParams b;
    a.spread = 0.0f;
    b.spread = 1.0f;
    a.room.reverbtime = 1.0f;
    b.room.reverbtime = 3.0f;
    a.reverb = 0.5f; // 50 %
    b.reverb = 1.5f; // 150 %
    a.mics.mainlevel = 1.0f; // 0 dB
    // Goes through the setter because the field holds a linear gain while the row takes dB.
    row("mainlevel").set(b, -12.0f);
    a.sections[1].level = -6.0f;
    b.sections[1].level = 6.0f;
    const EngineParams m = morphParams(a, b, 0.25f);
    EXPECT_FLOAT_EQ(m.spread, 0.25f);
    EXPECT_FLOAT_EQ(m.room.reverbtime, 1.5f);
    EXPECT_FLOAT_EQ(m.reverb, 0.75f);
    // Blended in dB: a quarter of the way to -12 dB is -3 dB, not a quarter of the gain difference.
    EXPECT_NEAR(row("mainlevel").get(m), -3.0f, 1e-4f);
    // -3 dB is a gain of about 0.708. Blending the gains themselves, from 1 to 0.251, would give
    // about 0.813 instead.
    EXPECT_NEAR(m.mics.mainlevel, 0.7079458f, 1e-6f);
    EXPECT_FLOAT_EQ(m.sections[1].level, -3.0f);
}

// With 24 people by default, halfway to 25 is 24.5, which must become 25; rounding halves to even
// would give 24. Halfway from octave 0 to -1 is -0.5, which must become -1, while -0.49 gives 0.
TEST(Morph, IntegerRowsRoundHalvesAwayFromZero) {
    EngineParams a;
    EngineParams b;
    b.people = 64;
    EXPECT_EQ(morphParams(a, b, 0.5f).people, 44);
    b.people = 25;
    EXPECT_EQ(morphParams(a, b, 0.5f).people, 25);
    EXPECT_EQ(morphParams(a, b, 0.49f).people, 24);
    b.sections[3].octave = -1;
    EXPECT_EQ(morphParams(a, b, 0.5f).sections[3].octave, -1);
    EXPECT_EQ(morphParams(a, b, 0.49f).sections[3].octave, 0);
    b.sections[0].followcustom = 7;
    EXPECT_EQ(morphParams(a, b, 0.5f).sections[0].followcustom, 4);
}

TEST(Morph, SessionControlsNeverMove) {
    const EngineParams a;
    const EngineParams b = test::recordAwayFromDefaults();
    const EngineParams m = morphParams(a, b, 1.0f);
    for (const std::string& id : kMorphExcluded)
        EXPECT_EQ(row(id).get(m), row(id).get(a)) << id;
    // The fields are also read directly, so the check doesn't rest on the table's getters alone.
    EXPECT_EQ(m.key, a.key);
    EXPECT_EQ(m.scale, a.scale);
    EXPECT_EQ(m.mode, a.mode);
    EXPECT_EQ(m.drylevel, a.drylevel);
    EXPECT_EQ(m.outgain, a.outgain);
    EXPECT_EQ(m.blend, a.blend);
    EXPECT_EQ(m.leadx, a.leadx);
    EXPECT_EQ(m.leady, a.leady);
    EXPECT_EQ(m.bypass, a.bypass);
    EXPECT_EQ(m.leadmute, a.leadmute);
    EXPECT_EQ(m.leadsolo, a.leadsolo);
    // Fields without a parameter come from a as well.
    EXPECT_EQ(m.seed, a.seed);
    EXPECT_EQ(m.homeMicSet, a.homeMicSet);
    EXPECT_EQ(m.homeMicX, a.homeMicX);
    EXPECT_EQ(m.mics.closeMicHeight, a.mics.closeMicHeight);
}

TEST(Morph, ValuesOutsideTheRangeCarryOver) {
    EngineParams a;
    EngineParams b;
    // Both values lie outside their host ranges, 4 to 64 people and at most 12 dB, and the morph
    // must not clamp them. Halfway from the default 0 dB to 14.7 is 7.35.
    b.people = 3;
    b.choirlevel = 14.7f;
    const EngineParams m = morphParams(a, b, 1.0f);
    EXPECT_EQ(m.people, 3);
    EXPECT_NEAR(m.choirlevel, 14.7f, 1e-5f);
    EXPECT_NEAR(morphParams(a, b, 0.5f).choirlevel, 7.35f, 1e-5f);
}

TEST(Morph, GoesThroughTheSetters) {
    // A gain at or below the mute threshold in both records comes back as exactly zero.
    EngineParams a;
    EngineParams b;
    // Both gains read as -60 dB, so the blend is -60 dB too, and the setter stores that as zero.
    // Blending the raw fields would leave 0.00075.
    a.mics.roomlevel = 0.001f;
    b.mics.roomlevel = 0.0005f;
    EXPECT_EQ(morphParams(a, b, 0.5f).mics.roomlevel, 0.0f);
    // Out-of-range extremes whose blend overflows still leave a finite record.
    a.spread = -std::numeric_limits<float>::max();
    b.spread = std::numeric_limits<float>::max();
    // The distance between the two extremes is twice the largest float, which is infinite in
    // single precision. Only finiteness is asked for, not a particular spread.
    const EngineParams m = morphParams(a, b, 0.5f);
    EXPECT_TRUE(std::isfinite(m.spread));
}

TEST(Morph, AllocatesNothing) {
    const EngineParams a;
    const EngineParams b = test::recordAwayFromDefaults();
    EngineParams m = morphParams(a, b, 0.3f); // warm the one-time tables
    test::AllocationCounter counter;
    // The amounts run from 0 to 0.9, so both the unmoved case and the two sides of the jump at one
    // half are measured.
    for (int i = 0; i < 10; ++i)
        m = morphParams(a, b, 0.1f * static_cast<float>(i));
    EXPECT_EQ(counter.count(), 0u);
}

TEST(SessionParams, TwentyIdsMatchExactly) {
    std::vector<std::string> expected = kMorphExcluded;
    // The 17 excluded rows and these three make the 20. The count over the whole table then proves
    // that no further row is a session parameter.
    expected.insert(expected.end(), {"melody", "followdiatonic", "quality"});
    for (const std::string& id : expected)
        EXPECT_TRUE(isSessionParam(id)) << id;
    int count = 0;
    for (const ParamSpec& r : paramTable())
        count += isSessionParam(r.id) ? 1 : 0;
    EXPECT_EQ(count, 20);
    EXPECT_FALSE(isSessionParam("MODE"));
    EXPECT_FALSE(isSessionParam("leadx "));
    EXPECT_FALSE(isSessionParam(""));
    EXPECT_FALSE(isSessionParam("style"));
}

TEST(HarmonyCopy, IdsInTheirOrder) {
    // Eight general ids and three for each of the four sections. The order is the list's own, not
    // the table's: followstack comes before style here, but after it in the table.
    const std::vector<std::string> expected = {
        "mode",     "followstack", "style",          "melody",   "followdiatonic", "register",
        "answer",   "drone",       "s_enable",       "s_follow", "s_followcustom", "a_enable",
        "a_follow", "a_followcustom", "t_enable",    "t_follow", "t_followcustom", "b_enable",
        "b_follow", "b_followcustom"};
    EXPECT_EQ(harmonyParamIds(), expected);
    // Two calls must return the same object, so the list isn't rebuilt for each caller.
    EXPECT_EQ(&harmonyParamIds(), &harmonyParamIds());
    for (const std::string& id : harmonyParamIds())
        EXPECT_NE(findParam(id), nullptr) << id;
}

namespace {

// Checks row by row that dst took src's value exactly on the harmony rows (mode only when `modeCopied`).
void expectHarmonyCopied(const EngineParams& before, const EngineParams& src, const EngineParams& after,
                         bool modeCopied) {
    const std::vector<std::string>& ids = harmonyParamIds();
    for (const ParamSpec& r : paramTable()) {
        // mode is the one listed row that may stay behind. When modeCopied is false it is expected
        // to keep its earlier value like any row outside the list.
        const bool harmony = std::find(ids.begin(), ids.end(), r.id) != ids.end() && (r.id != "mode" || modeCopied);
        EXPECT_EQ(r.get(after), harmony ? r.get(src) : r.get(before)) << r.id;
    }
    EXPECT_EQ(after.seed, before.seed);
    EXPECT_EQ(after.homeMicX, before.homeMicX);
    EXPECT_EQ(after.mics.closeMicHeight, before.mics.closeMicHeight);
}

} // namespace

TEST(HarmonyCopy, CopiesTheArrangementChoiceOnly) {
    const EngineParams before;
    EngineParams src = test::recordAwayFromDefaults();
    // Set by hand so that the source can't be in MIDI mode, which would keep mode from being
    // copied.
    src.mode = 0; // FOLLOW
    EngineParams dst = before;
    copyHarmony(dst, src);
    expectHarmonyCopied(before, src, dst, true);
    EXPECT_EQ(dst.mode, 0);
    // The other way round: every sound setting of the destination stays.
    EngineParams dst2 = test::recordAwayFromDefaults();
    dst2.mode = 1;
    const EngineParams before2 = dst2;
    copyHarmony(dst2, EngineParams{});
    expectHarmonyCopied(before2, EngineParams{}, dst2, true);
}

TEST(HarmonyCopy, MidiModeIsNeverEnteredNorLeft) {
    EngineParams src;
    src.mode = 0; // FOLLOW variation
    src.followstack = 3;
    src.sections[2].follow = 9;
    src.sections[2].followcustom = -5;
    EngineParams midi;
    midi.mode = 2;
    const EngineParams before = midi;
    copyHarmony(midi, src);
    // Only mode is held back when the destination is in MIDI mode; the stack and the section
    // intervals still come over.
    EXPECT_EQ(midi.mode, 2);
    EXPECT_EQ(midi.followstack, 3);
    EXPECT_EQ(midi.sections[2].follow, 9);
    EXPECT_EQ(midi.sections[2].followcustom, -5);
    expectHarmonyCopied(before, src, midi, false);

    EngineParams arrange;
    EngineParams midiSrc;
    midiSrc.mode = 2;
    copyHarmony(arrange, midiSrc);
    // A source in MIDI mode doesn't pass the mode on either, so the destination keeps its default
    // 1, ARRANGE.
    EXPECT_EQ(arrange.mode, 1);
}
