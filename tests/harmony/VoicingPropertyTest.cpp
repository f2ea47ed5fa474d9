/*
 * Drives the engine with long pseudo-random sequences and checks rules that must hold for every
 * style, where exact notes can't be predicted. randomSteps builds the contexts from a seed, sing
 * feeds them through nextVoicing while handing each result to the next call, and the tests then
 * inspect the packed results. Because the steps depend on the seed alone, a failure can be
 * replayed from the style and seed.
 */
#include "harmony/ChoirHarmonyEngine.h"

#include "analysis/Random.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmora {
namespace {

// A random but reproducible walk of keys, chords and lead notes, as a take would present them.
std::vector<HarmonyContext> randomSteps(std::uint64_t seed, int count) {
    Xorshift64Star rng(splitmix(seed));
    // Yields 0 to n - 1, so n must be positive. Every call consumes one draw, so adding, removing
    // or reordering calls changes all later steps for the same seed.
    const auto pick = [&rng](int n) { return static_cast<int>(rng.nextRaw() % static_cast<std::uint64_t>(n)); };
    std::vector<HarmonyContext> steps;
    // One context is reused for all steps, since the previous chord and previous melody are taken
    // from what the last iteration left in it.
    HarmonyContext ctx;
    ctx.key = KeyScale{pick(12), static_cast<ScaleType>(pick(kNumScales))};
    ctx.seed = rng.nextRaw();
    ctx.variant = pick(8);
    ctx.melodyVoice = pick(6) - 2; // auto, nobody or a section
    int chordIndex = 0;
    for (int i = 0; i < count; ++i) {
        // Must run before the chord is redrawn. On a step without a chord change, the previous and
        // the current chord are therefore equal.
        ctx.previousChord = ctx.chord;
        ctx.hasPrevious = i > 0;
        ctx.chordChanged = i == 0 || pick(3) != 0;
        if (ctx.chordChanged) {
            // The index moves only with a chord change, so all steps held on one chord share it,
            // and the first chord keeps 0.
            if (i > 0)
                ++chordIndex;
            ctx.chord.root = pick(12);
            ctx.chord.quality = static_cast<ChordQuality>(pick(kNumChordQualities));
            // About one chord in four gets a slash bass, taken from its own tones. A bass equal to
            // the root is no inversion and is turned back into -1 below.
            ctx.chord.bass = pick(4) == 0 ? ctx.chord.tonePc(pick(ctx.chord.numTones())) : -1;
            if (ctx.chord.bass == ctx.chord.root)
                ctx.chord.bass = -1;
        }
        // Reads the melody of the last step, so it has to come before the new one is drawn.
        ctx.previousMelody = i > 0 ? ctx.melody : -1;
        // Leads run from 52 to 87, wider than the soprano's 57 to 86, so the engine also has to
        // move some of them by octaves.
        ctx.melody = 52 + pick(36);
        ctx.chordIndex = chordIndex;
        ctx.step = i;
        ctx.phraseStart = pick(8) == 0;
        ctx.phraseEnd = pick(8) == 0;
        ctx.afterRest = pick(10) == 0;
        ctx.lowConfidence = pick(6) == 0;
        ctx.conductor = rng.next();
        ctx.divisi = static_cast<DivisiMode>(pick(3));
        ctx.divisiAmount = rng.next();
        steps.push_back(ctx);
    }
    return steps;
}

std::vector<std::uint32_t> sing(ChoirHarmonyEngine& engine, const std::vector<HarmonyContext>& steps,
                                ArrangementStyle style) {
    std::vector<std::uint32_t> out;
    Voicing previous;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The first step passes null because nothing was sung before it. Later steps point at the
        // last result, which is overwritten only after the call has returned.
        previous = engine.nextVoicing(steps[i], style, i == 0 ? nullptr : &previous);
        out.push_back(previous.packed());
    }
    return out;
}

TEST(VoicingProperty, EveryStyleKeepsSectionsInRangeAndRepeatsItself) {
    constexpr int kSteps = 60;
    ChoirHarmonyEngine engine;
    ChoirHarmonyEngine other;
    for (int st = 0; st < kNumArrangementStyles; ++st) {
        const auto style = static_cast<ArrangementStyle>(st);
        const StyleProfile& profile = styleProfile(style);
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            // There are fewer than 100 styles, so each pair of style and seed gets its own
            // sequence: style 5 with seed 2 uses 205.
            const std::vector<HarmonyContext> steps = randomSteps(seed * 100 + static_cast<std::uint64_t>(st), kSteps);
            const std::vector<std::uint32_t> sung = sing(engine, steps, style);

            for (int i = 0; i < kSteps; ++i) {
                const HarmonyContext& ctx = steps[static_cast<std::size_t>(i)];
                const Voicing v = Voicing::fromPacked(sung[static_cast<std::size_t>(i)]);
                // This is -1 when no section carries the lead; the comparisons with s below are
                // then false for every section.
                const int melody = ChoirHarmonyEngine::melodySection(ctx, profile);
                int soundingCount = 0;
                for (int s = 0; s < kNumSections; ++s) {
                    const int note = v[s];
                    if (note < 0) {
                        // A silent section needs a style that permits resting, and it must not be
                        // the one carrying the lead.
                        EXPECT_LT(profile.restCost[static_cast<std::size_t>(s)], 100.0f)
                            << profile.name << " step " << i << " section " << s << " rested";
                        EXPECT_NE(s, melody) << profile.name << " step " << i;
                        continue;
                    }
                    ++soundingCount;
                    EXPECT_GE(note, sectionRange(s).lowest) << profile.name << " step " << i << " section " << s;
                    EXPECT_LE(note, sectionRange(s).highest) << profile.name << " step " << i << " section " << s;
                    // Only the pitch class is compared, because the section may sing the lead in
                    // another octave.
                    if (s == melody || profile.unison) {
                        EXPECT_EQ(pitchClass(note), pitchClass(ctx.melody)) << profile.name << " step " << i;
                    }
                }
                EXPECT_GE(soundingCount, 2) << profile.name << " step " << i;

                // Divisi doublings stay inside the ranges too.
                SectionNotes notes;
                ChoirHarmonyEngine::expandDivisi(v, ctx, style, notes);
                for (int s = 0; s < kNumSections; ++s)
                    for (int k = 0; k < notes.count[static_cast<std::size_t>(s)]; ++k) {
                        const int n = notes.notes[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)];
                        EXPECT_GE(n, sectionRange(s).lowest) << profile.name << " step " << i;
                        EXPECT_LE(n, sectionRange(s).highest) << profile.name << " step " << i;
                    }
            }

            // A second engine given the same steps and seed sings the same sequence.
            EXPECT_EQ(sing(other, steps, style), sung) << profile.name << " seed " << seed;
        }
    }
}

TEST(VoicingProperty, EveryStepHasCandidates) {
    ChoirHarmonyEngine engine;
    for (int st = 0; st < kNumArrangementStyles; ++st) {
        const StyleProfile& profile = styleProfile(static_cast<ArrangementStyle>(st));
        for (const HarmonyContext& ctx : randomSteps(777 + static_cast<std::uint64_t>(st), 40)) {
            // The style is perturbed by the variant before enumeration, so the check covers
            // altered weights as well as the table rows.
            const int n = engine.enumerate(ctx, ChoirHarmonyEngine::perturbStyle(profile, ctx.variant));
            EXPECT_GT(n, 0) << profile.name;
            // Reaching the limit exactly is allowed, since enumeration stops there.
            EXPECT_LE(n, ChoirHarmonyEngine::kMaxCandidates);
        }
    }
}

} // namespace
} // namespace quillmora
