/*
 * Checks the models that turn a singer, a set of macros and an event key into small deviations of
 * timing, pitch, level and breath. Some tests pin exact numbers, and for these the slot helpers
 * rebuild the hashed draws independently so that the full formula can be compared. Others measure
 * spreads and rates over many singers and keys, or push the macros past their normal range and
 * check the limits. The results depend only on the arguments, so the statistical tests give the
 * same outcome on each run and their tolerances do not cause occasional failures.
 */
#include "voices/HumanModels.h"

#include "analysis/Random.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace quillmora;

namespace {

// The uniform in slot n of an event, computed the long way round.
float slot(std::uint64_t hash, std::uint32_t key, std::uint64_t purpose, std::uint64_t n) {
    // The purpose is folded in after the key, so a note and a breath with the same key draw
    // different numbers. The slot index is added last, which lets one event have many independent
    // draws.
    const std::uint64_t c = splitmix(combine(splitmix(combine(hash, std::uint64_t{key})), purpose));
    return unit(splitmix(c + n));
}

float normalSlot(std::uint64_t hash, std::uint32_t key, std::uint64_t purpose, std::uint64_t n) {
    return (slot(hash, key, purpose, n) + slot(hash, key, purpose, n + 0x1234567) +
            slot(hash, key, purpose, n + 0xABCDEF01) + slot(hash, key, purpose, n + 0x777777777) - 2.0f) *
           1.7320508f;
}

// The third argument runs fastest, then the second, then the seed, so no combination repeats.
// Singer 100 gets the second seed with 0 and 4; the first 96 share one seed.
std::vector<SingerIdentity> someSingers(int n) {
    std::vector<SingerIdentity> v;
    for (int i = 0; i < n; ++i)
        v.push_back(SingerIdentity::generate(0xc0ffeeull + static_cast<std::uint64_t>(i / 96), (i / 24) % 4, i % 24, 6));
    return v;
}

// Both limits are inclusive. A NaN fails both comparisons, so this also catches results that are
// not numbers.
void expectWithin(float v, float lo, float hi, const char* what) {
    EXPECT_GE(v, lo) << what;
    EXPECT_LE(v, hi) << what;
}

// Population deviation, taken as the mean of the squares less the square of the mean. For {1, 3}
// that is 5 - 4, giving 1. The vector must not be empty, or the divisions give NaN.
double sd(const std::vector<float>& v) {
    double s = 0, s2 = 0;
    for (float x : v) {
        s += x;
        s2 += double(x) * x;
    }
    const double m = s / static_cast<double>(v.size());
    return std::sqrt(s2 / static_cast<double>(v.size()) - m * m);
}

} // namespace

TEST(HumanModels, PurposeTagsFoldToTheirConstants) {
    // The second combine of an event key adds splitmix(tag) plus the golden-ratio constant.
    struct Row {
        std::uint64_t tag;
        std::uint64_t folded;
    };
    const Row rows[] = {{tag::kNote, 0x64027EA2EF1D56AEull},
                        {tag::kConsonant, 0x4ED830B0369D74D6ull},
                        {tag::kRelease, 0x6DBEB1454C44FF29ull},
                        {tag::kBreath, 0xA797240A3241E32Full},
                        {tag::kStagger, 0xD165A963FF7B2C2Aull}};
    // The unsigned sum wraps modulo 2^64, which is why some folded values are smaller than the
    // constant added. Changing a tag without its folded value fails here.
    for (const Row& r : rows)
        EXPECT_EQ(splitmix(r.tag) + 0x9e3779b97f4a7c15ull, r.folded) << std::hex << r.tag;
}

TEST(HumanModels, ConductorMacroExpandsToElevenValues) {
    struct Row {
        float x;
        ConductorState expected;
    };
    // macro, active, power, intensity, vibrato depth, diction, looseness, room, close, late, gain
    const Row rows[] = {
        {0.0f, {0.0f, 0.4f, -0.35f, 0.45f, 0.6f, -0.15f, -0.05f, 0.7f, 1.3f, 0.85f, 0.5623413f}},
        {0.25f, {0.25f, 0.7f, -0.175f, 0.575f, 0.8f, -0.075f, -0.025f, 0.85f, 1.15f, 0.975f, 0.7498942f}},
        {0.5f, {0.5f, 1.0f, 0.0f, 0.7f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.1f, 1.0f}},
        {1.0f, {1.0f, 1.0f, 0.35f, 0.95f, 1.4f, 0.15f, 0.05f, 1.3f, 0.7f, 1.35f, 1.7782794f}},
        {-3.0f, {0.0f, 0.4f, -0.35f, 0.45f, 0.6f, -0.15f, -0.05f, 0.7f, 1.3f, 0.85f, 0.5623413f}},
        {7.0f, {1.0f, 1.0f, 0.35f, 0.95f, 1.4f, 0.15f, 0.05f, 1.3f, 0.7f, 1.35f, 1.7782794f}},
    };
    // Most values run in a straight line: intensity is 0.45 + 0.5x, so 0.25 gives 0.575. The
    // active fraction reaches 1 at the middle and stays there. Gain is linear in decibels, from -5
    // dB (0.562) to +5 dB (1.778). Inputs of -3 and 7 must give the same rows as 0 and 1.
    for (const Row& r : rows) {
        const ConductorState c = ConductorState::fromMacro(r.x);
        const ConductorState& e = r.expected;
        EXPECT_FLOAT_EQ(c.macro, e.macro) << r.x;
        EXPECT_FLOAT_EQ(c.activeFraction, e.activeFraction) << r.x;
        // The offsets cross zero at the middle, where a relative comparison would allow almost no
        // rounding error, so they get an absolute tolerance.
        EXPECT_NEAR(c.powerOffset, e.powerOffset, 1e-6f) << r.x;
        EXPECT_FLOAT_EQ(c.intensity, e.intensity) << r.x;
        EXPECT_FLOAT_EQ(c.vibratoDepth, e.vibratoDepth) << r.x;
        EXPECT_NEAR(c.dictionOffset, e.dictionOffset, 1e-6f) << r.x;
        EXPECT_NEAR(c.loosenessOffset, e.loosenessOffset, 1e-6f) << r.x;
        EXPECT_FLOAT_EQ(c.roomMicScale, e.roomMicScale) << r.x;
        EXPECT_FLOAT_EQ(c.closeMicScale, e.closeMicScale) << r.x;
        EXPECT_FLOAT_EQ(c.lateReverbScale, e.lateReverbScale) << r.x;
        EXPECT_NEAR(c.gain, e.gain, 1e-6f) << r.x;
    }
    // The default state is the macro's middle.
    const ConductorState def;
    const ConductorState mid = ConductorState::fromMacro(0.5f);
    EXPECT_EQ(def.gain, mid.gain);
    EXPECT_EQ(def.intensity, mid.intensity);
    EXPECT_EQ(def.lateReverbScale, mid.lateReverbScale);
    // NaN must land on the low end. std::clamp alone would not do that, as it returns a NaN
    // unchanged.
    EXPECT_EQ(ConductorState::fromMacro(std::nanf("")).macro, 0.0f);
}

TEST(HumanModels, NeutralDefaults) {
    const PerformanceMacros m;
    // The values are copied into an array so that a failure prints the position of the field that
    // changed.
    const float macros[9] = {m.human, m.looseness, m.power, m.diction, m.vibrato,
                             m.vibratoDepth, m.raggedness, m.chest, m.breath};
    const float neutral[9] = {0.6f, 0.35f, 0.5f, 0.5f, 0.5f, 1.0f, 0.0f, 0.0f, 0.4f};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(macros[i], neutral[i]) << i;

    const NoteDeviations n;
    const float note[11] = {n.timingMs, n.pitchCents, n.scoopCents, n.scoopMs, n.overshootCents, n.settleMs,
                            n.vibratoRateHz, n.vibratoDepthCents, n.vibratoOnsetMs, n.loudness, n.attackMs};
    // A default deviation shifts nothing: the offsets are 0 and loudness is 1. The durations and
    // the vibrato still have usable values, such as a 40 ms attack and 20 cents at 5.5 Hz.
    const float unmodelled[11] = {0, 0, 0, 70, 0, 70, 5.5f, 20, 280, 1, 40};
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(note[i], unmodelled[i]) << i;
}

TEST(HumanModels, SameInputsRepeatAndAnotherKeyMovesEveryDrawnValue) {
    const SingerIdentity p = SingerIdentity::generate(42, 1, 5, 4);
    const PerformanceMacros m;
    // Neighbouring keys differ in few bits, so they are the hardest case for the hash. Two draws
    // clipped to the same limit would compare equal, so these checks also need macros that keep
    // the results off their limits.
    for (std::uint32_t key = 0; key < 50; ++key) {
        const NoteDeviations a = HumanPerformanceModel::note(p, m, key, 0.7f, false);
        const NoteDeviations b = HumanPerformanceModel::note(p, m, key, 0.7f, false);
        const NoteDeviations c = HumanPerformanceModel::note(p, m, key + 1, 0.7f, false);
        EXPECT_EQ(a.timingMs, b.timingMs);
        EXPECT_EQ(a.pitchCents, b.pitchCents);
        EXPECT_EQ(a.vibratoDepthCents, b.vibratoDepthCents);
        EXPECT_EQ(a.loudness, b.loudness);
        EXPECT_NE(a.timingMs, c.timingMs);
        EXPECT_NE(a.pitchCents, c.pitchCents);
        EXPECT_NE(a.scoopCents, c.scoopCents);
        EXPECT_NE(a.vibratoRateHz, c.vibratoRateHz);
        EXPECT_NE(a.vibratoDepthCents, c.vibratoDepthCents);
        EXPECT_NE(a.vibratoOnsetMs, c.vibratoOnsetMs);
        EXPECT_NE(a.loudness, c.loudness);
        // Shape values come from the persona and macros alone.
        EXPECT_EQ(a.scoopMs, c.scoopMs);
        EXPECT_EQ(a.attackMs, c.attackMs);

        // The consonant, release and breath draws below reuse the same keys as the notes, and each
        // must also repeat for one key and move for the next.
        const ConsonantDeviations k1 = HumanPerformanceModel::consonant(p, m, key, Phoneme::T);
        const ConsonantDeviations k2 = HumanPerformanceModel::consonant(p, m, key + 1, Phoneme::T);
        EXPECT_EQ(k1.level, HumanPerformanceModel::consonant(p, m, key, Phoneme::T).level);
        EXPECT_NE(k1.timingMs, k2.timingMs);
        EXPECT_NE(k1.level, k2.level);
        EXPECT_NE(k1.lengthScale, k2.lengthScale);

        const ReleaseDeviations r1 = HumanPerformanceModel::release(p, m, key);
        const ReleaseDeviations r2 = HumanPerformanceModel::release(p, m, key + 1);
        EXPECT_EQ(r1.timingMs, HumanPerformanceModel::release(p, m, key).timingMs);
        EXPECT_NE(r1.timingMs, r2.timingMs);
        EXPECT_NE(r1.releaseMs, r2.releaseMs);

        const BreathPlan b1 = BreathModel::phraseBreath(p, m, key);
        const BreathPlan b2 = BreathModel::phraseBreath(p, m, key + 1);
        EXPECT_EQ(b1.leadMs, BreathModel::phraseBreath(p, m, key).leadMs);
        EXPECT_NE(b1.leadMs, b2.leadMs);
        EXPECT_NE(b1.lengthMs, b2.lengthMs);
        EXPECT_NE(BreathModel::staggerInterval(p, key), BreathModel::staggerInterval(p, key + 1));
    }
}

TEST(HumanModels, EventKeysAreHashedWithTheirPurpose) {
    const SingerIdentity p = SingerIdentity::generate(3, 2, 9, 4);
    // The keys include both ends of the 32-bit range, so widening to 64 bits must not extend the
    // sign.
    for (std::uint32_t key : {0u, 1u, 77u, 0xffffffffu}) {
        // The interval runs from 0.75 to 1.25 times the singer's own value, and a uniform of 0.5
        // gives that value itself.
        EXPECT_FLOAT_EQ(BreathModel::staggerInterval(p, key),
                        (0.5f * slot(p.hash, key, tag::kStagger, 0) + 0.75f) * p.staggerSeconds);
        // A uniform of 0.5 gives 350 ms. The slot number is pinned as well as the formula: taking
        // this draw from another slot changes the result for a given key.
        EXPECT_FLOAT_EQ(BreathModel::phraseBreath(p, PerformanceMacros{}, key).lengthMs,
                        220.0f * slot(p.hash, key, tag::kBreath, 2) + 240.0f);

        // Without human variation only looseness is left to spread pitch and timing.
        PerformanceMacros m;
        m.human = 0.0f;
        m.looseness = 0.5f;
        // At looseness 0.5 the pitch spread is 10 cents, so a draw of 1.5 gives 15 cents, and only
        // draws beyond 5 would reach the limit.
        const NoteDeviations n = HumanPerformanceModel::note(p, m, key, 0.8f, false);
        EXPECT_FLOAT_EQ(n.pitchCents, std::clamp((16.0f * 0.5f + 2.0f) * normalSlot(p.hash, key, tag::kNote, 11),
                                                 -50.0f, 50.0f));
        // The spread is about 17.3 ms here. The added 0.55 makes singers late on average: a draw
        // of 0 lands about 9.5 ms behind. The limits lean the same way, with 30 ms early but 110
        // ms late.
        EXPECT_FLOAT_EQ(n.timingMs,
                        std::clamp((34.0f * std::pow(0.5f, 1.2f) + 2.5f) * (normalSlot(p.hash, key, tag::kNote, 0) + 0.55f),
                                   -30.0f, 110.0f));
        // Releases lean late too, with a draw of 0 giving 10.8 ms.
        EXPECT_FLOAT_EQ(HumanPerformanceModel::release(p, m, key).timingMs,
                        std::clamp((normalSlot(p.hash, key, tag::kRelease, 0) + 0.4f) * 27.0f, -30.0f, 110.0f));
    }
}

TEST(HumanModels, LoosenessAloneSpreadsPitchAndTiming) {
    const std::vector<SingerIdentity> singers = someSingers(96);
    for (float L : {0.0f, 0.5f, 1.0f}) {
        PerformanceMacros m;
        m.human = 0.0f;
        m.looseness = L;
        // Each looseness collects 96 * 60 = 5760 samples, which puts the random error of a
        // measured deviation near 1%, well inside the 4% allowed.
        std::vector<float> pitch, timing;
        for (const SingerIdentity& p : singers)
            for (std::uint32_t key = 0; key < 60; ++key) {
                const NoteDeviations n = HumanPerformanceModel::note(p, m, key, 0.5f, false);
                pitch.push_back(n.pitchCents);
                timing.push_back(n.timingMs);
            }
        // Expected spreads are 2, 10 and 18 cents, and about 2.5, 17.3 and 36.5 ms, for looseness
        // 0, 0.5 and 1.
        const double pitchSd = 16.0 * L + 2.0;
        const double timingSd = 34.0 * std::pow(L, 1.2) + 2.5;
        // Unclamped only below full looseness: at L = 1 pitch is clipped to +-50.
        EXPECT_NEAR(sd(pitch), pitchSd, 0.04 * pitchSd) << L;
        // At full looseness a draw below about -1.37 hits the floor of -30 ms. Around 9% of the
        // draws do, which narrows the measured spread and explains the wider tolerance.
        EXPECT_NEAR(sd(timing), timingSd, (L == 1.0f ? 0.15 : 0.04) * timingSd) << L;
    }
}

TEST(HumanModels, SlurredNotesNeverScoopAndOthersSometimesScoopFromAbove) {
    const std::vector<SingerIdentity> singers = someSingers(48);
    const PerformanceMacros m;
    int fromAbove = 0, total = 0;
    for (const SingerIdentity& p : singers)
        for (std::uint32_t key = 0; key < 100; ++key) {
            EXPECT_EQ(HumanPerformanceModel::note(p, m, key, 0.6f, true).scoopCents, 0.0f);
            const NoteDeviations n = HumanPerformanceModel::note(p, m, key, 0.6f, false);
            // A negative scoop starts above the note. The comparison adds 1 or 0; an exact zero is
            // not counted.
            fromAbove += n.scoopCents < 0.0f;
            ++total;
            const float onset = n.vibratoOnsetMs;
            // The slurred note uses the same onset draw, shortened to 0.4 of it, so 280 ms becomes
            // 112 ms. The slur flag must not shift which slot is read.
            EXPECT_FLOAT_EQ(HumanPerformanceModel::note(p, m, key, 0.6f, true).vibratoOnsetMs, 0.4f * onset);
        }
    // Over 4800 notes a true rate of 0.25 has a standard error near 0.006, so 0.02 is about three
    // of them.
    EXPECT_NEAR(static_cast<double>(fromAbove) / total, 0.25, 0.02);
}

TEST(HumanModels, EveryResultStaysInsideItsLimits) {
    const std::vector<SingerIdentity> singers = someSingers(96);
    std::vector<PerformanceMacros> extremes;
    // The end values lie outside the normal 0 to 1 range, so the limits must hold for macros that
    // were not clamped beforehand.
    for (float x : {-2.0f, 0.0f, 1.0f, 3.0f}) {
        PerformanceMacros m;
        m.human = x;
        m.looseness = x;
        m.power = x;
        m.diction = x;
        m.vibrato = x;
        m.vibratoDepth = 4.0f * x;
        // Raggedness is kept from going negative: -2 gives 4 and 3 gives 6.
        m.raggedness = std::fabs(x) * 2.0f;
        m.chest = x > 0.5f ? 1.0f : -1.0f;
        m.breath = x;
        extremes.push_back(m);
    }
    const Phoneme phonemes[] = {Phoneme::S, Phoneme::CH, Phoneme::T, Phoneme::B, Phoneme::M, Phoneme::F};
    for (const PerformanceMacros& m : extremes)
        for (const SingerIdentity& p : singers)
            for (std::uint32_t key = 0; key < 12; ++key) {
                // Strengths of -1 and 4 are out of range on purpose. Even keys are slurred, so
                // both kinds of note are covered.
                for (float strength : {-1.0f, 0.0f, 1.0f, 4.0f}) {
                    const NoteDeviations n = HumanPerformanceModel::note(p, m, key, strength, key % 2 == 0);
                    expectWithin(n.timingMs, -30.0f, 110.0f, "timingMs");
                    expectWithin(n.pitchCents, -50.0f, 50.0f, "pitchCents");
                    expectWithin(n.vibratoDepthCents, 0.0f, 90.0f, "vibratoDepthCents");
                    expectWithin(n.loudness, 0.6f, 1.4f, "loudness");
                    expectWithin(n.attackMs, 8.0f, 160.0f, "attackMs");
                }
                for (Phoneme ph : phonemes) {
                    const ConsonantDeviations c = HumanPerformanceModel::consonant(p, m, key, ph);
                    expectWithin(c.timingMs, -30.0f, 66.0f, "consonant timingMs");
                    expectWithin(c.level, 0.05f, 2.5f, "level");
                    expectWithin(c.lengthScale, 0.6f, 1.5f, "lengthScale");
                }
                const ReleaseDeviations r = HumanPerformanceModel::release(p, m, key);
                expectWithin(r.timingMs, -30.0f, 110.0f, "release timingMs");
                expectWithin(r.releaseMs, 35.0f, 220.0f, "releaseMs");
                const float stagger = BreathModel::staggerInterval(p, key);
                EXPECT_GE(stagger, 0.75f * p.staggerSeconds);
                // The upper end is excluded because the uniform behind it stays below 1. The
                // breath length below follows the same pattern.
                EXPECT_LT(stagger, 1.25f * p.staggerSeconds);
                const BreathPlan b = BreathModel::phraseBreath(p, m, key);
                EXPECT_GE(b.lengthMs, 240.0f);
                EXPECT_LT(b.lengthMs, 460.0f);
            }
}

TEST(HumanModels, ConsonantLevelFollowsDictionAndPhonemeKind) {
    const SingerIdentity p = SingerIdentity::generate(5, 0, 2, 4);
    PerformanceMacros m;
    m.diction = 1.0f;
    m.chest = 0.5f;
    m.power = 0.0f; // keeps the loudest case below the 2.5 ceiling
    for (std::uint32_t key = 0; key < 40; ++key) {
        // Guards the ratios that follow. The largest factor is 1.25 * 1.45 = 1.8125, so the plain
        // level must stay under about 1.379, or the ceiling would clip the product and spoil the
        // ratio.
        ASSERT_LT(1.25f * 1.45f * HumanPerformanceModel::consonant(p, m, key, Phoneme::F).level, 2.5f);
        // The draws do not depend on the phoneme, so the factors show as exact ratios.
        const float plain = HumanPerformanceModel::consonant(p, m, key, Phoneme::F).level;
        EXPECT_FLOAT_EQ(HumanPerformanceModel::consonant(p, m, key, Phoneme::S).level, 1.25f * plain);
        EXPECT_FLOAT_EQ(HumanPerformanceModel::consonant(p, m, key, Phoneme::Z).level, 1.25f * plain);
        EXPECT_FLOAT_EQ(HumanPerformanceModel::consonant(p, m, key, Phoneme::T).level, 1.45f * plain);
        EXPECT_FLOAT_EQ(HumanPerformanceModel::consonant(p, m, key, Phoneme::B).level, 1.45f * plain);
        // JH takes both factors, multiplied together, so a plain level of 1 would become 1.8125.
        EXPECT_FLOAT_EQ(HumanPerformanceModel::consonant(p, m, key, Phoneme::JH).level, 1.25f * 1.45f * plain);
    }
    // Pushes the level far below its range. It must stop at the floor of 0.05 for each key, never
    // reaching silence or a negative gain.
    PerformanceMacros quiet;
    quiet.power = -5.0f;
    quiet.diction = 0.0f;
    for (std::uint32_t key = 0; key < 40; ++key)
        EXPECT_EQ(HumanPerformanceModel::consonant(p, quiet, key, Phoneme::K).level, 0.05f);
}

TEST(HumanModels, VibratoAndBreathFollowTheirMacros) {
    const std::vector<SingerIdentity> singers = someSingers(48);
    PerformanceMacros straight;
    straight.vibrato = 0.0f;
    PerformanceMacros none;
    none.breath = 0.0f;
    PerformanceMacros full;
    full.breath = 1.0f;
    int breaths = 0, total = 0;
    for (const SingerIdentity& p : singers)
        for (std::uint32_t key = 0; key < 30; ++key) {
            // Zero vibrato must cancel the depth completely, even though the separate depth macro
            // stays at its default of 1.
            EXPECT_EQ(HumanPerformanceModel::note(p, straight, key, 0.8f, false).vibratoDepthCents, 0.0f);
            const BreathPlan silent = BreathModel::phraseBreath(p, none, key);
            EXPECT_FALSE(silent.breathe);
            EXPECT_EQ(silent.level, 0.0f);
            const BreathPlan b = BreathModel::phraseBreath(p, full, key);
            // The level and lead checks below apply to skipped phrases as well, so a plan is
            // filled in even when `breathe` is false. There are 48 * 30 = 1440 phrases, and more
            // than 1080 must breathe.
            breaths += b.breathe;
            ++total;
            EXPECT_GT(b.level, 0.0f);
            EXPECT_GE(b.leadMs, 40.0f);
        }
    // With the macro at 1 most singers breathe; only the least needy skip some phrases.
    EXPECT_GT(breaths, total * 3 / 4);
}

TEST(HumanModels, ModelsAllocateNothing) {
    const SingerIdentity p = SingerIdentity::generate(9, 3, 1, 2);
    const PerformanceMacros m;
    // Adding up the results and testing the sum at the end keeps the compiler from dropping the
    // calls as unused.
    float sink = 0.0f;
    // Declared after the singer and the macros, so that the loop is what gets measured.
    test::AllocationCounter counter;
    for (std::uint32_t key = 0; key < 200; ++key) {
        sink += HumanPerformanceModel::note(p, m, key, 0.7f, key & 1).timingMs;
        sink += HumanPerformanceModel::consonant(p, m, key, Phoneme::S).level;
        sink += HumanPerformanceModel::release(p, m, key).releaseMs;
        sink += BreathModel::phraseBreath(p, m, key).leadMs;
        sink += BreathModel::staggerInterval(p, key);
        sink += ConductorState::fromMacro(static_cast<float>(key) / 200.0f).gain;
    }
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_TRUE(std::isfinite(sink));
}
