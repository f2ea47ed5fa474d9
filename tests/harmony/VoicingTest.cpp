/*
 * Checks the harmony engine stage by stage with small hand-made cases. A context yields a tone
 * set, enumerate lists the voicings possible with it, vertical and transition price a voicing
 * alone and against the one before it, and nextVoicing returns the choice. Cost rules are mostly
 * tested by subtracting two costs that differ in one respect, so the other terms cancel and the
 * weights can be retuned without breaking the test. The static functions work from their
 * arguments, while enumerate leaves its candidates in the engine until the next call.
 */
#include "harmony/ChoirHarmonyEngine.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quillmora {
namespace {

using S = ArrangementStyle;

Chord chord(const char* text) {
    Chord c;
    // EXPECT is used because the ASSERT macros need a function that returns void. A failed parse
    // is reported with its text, and the test goes on with whatever c holds.
    EXPECT_TRUE(Chord::parse(text, c)) << text;
    return c;
}

HarmonyContext context(const char* chordText, int melody) {
    // Everything else keeps its default, and callers rely on that: the tone set tests need a
    // default key containing B, and others need the melody section left to the style.
    HarmonyContext ctx;
    ctx.chord = chord(chordText);
    ctx.melody = melody;
    return ctx;
}

int lowestSounding(const Voicing& v) {
    // Searches from the bass upwards. Voices don't cross, so the first one found sounding is the
    // lowest; -1 means that all rest.
    for (int s = 3; s >= 0; --s)
        if (v[s] >= 0)
            return v[s];
    return -1;
}

TEST(Voicing, PackedFormKeepsSopranoInTheLowestByte) {
    const Voicing v(72, 64, -1, 48);
    // Read from the high byte down: bass 48 is 0x30, the resting tenor -1 is 0xff, alto 64 is 0x40
    // and soprano 72 is 0x48.
    EXPECT_EQ(v.packed(), 0x30ff4048u);
    EXPECT_EQ(Voicing::fromPacked(v.packed()), v);
    EXPECT_EQ(v[0], 72);
    EXPECT_EQ(v[2], -1);
}

// A chord index whose hash adds a seventh for the style, found by looking rather than by restating the hash.
int chordIndexWithAddedSeventh(const HarmonyContext& base, const StyleProfile& style) {
    // The base chord must have no seventh of its own, or index 0 would match at once. Callers
    // assert that the result isn't -1 before using it.
    for (int i = 0; i < 200; ++i) {
        HarmonyContext ctx = base;
        ctx.chordIndex = i;
        const auto set = ChoirHarmonyEngine::buildToneSet(ctx, style);
        for (int t = 0; t < set.count; ++t)
            if (set.tones[static_cast<std::size_t>(t)].role == kRoleSeventh)
                return i;
    }
    return -1;
}

TEST(ToneSet, ChordTonesThenAddedSeventhUnlessItClashesWithTheLead) {
    const StyleProfile& gospel = styleProfile(S::Gospel);
    // The lead is E, which isn't a semitone away from B or Bb, so it blocks neither seventh.
    HarmonyContext ctx = context("C", 76);
    const int index = chordIndexWithAddedSeventh(ctx, gospel);
    ASSERT_GE(index, 0);
    ctx.chordIndex = index;

    auto set = ChoirHarmonyEngine::buildToneSet(ctx, gospel);
    // Stops the test here if the set is short, because the next lines index the first tones
    // directly.
    ASSERT_GE(set.count, 4);
    EXPECT_EQ(set.tones[0].pc, 0);
    EXPECT_EQ(set.tones[1].pc, 4);
    EXPECT_EQ(set.tones[2].pc, 7);
    EXPECT_EQ(set.roleOf(11), kRoleSeventh); // the major seventh is in C major
    EXPECT_EQ(set.tones[static_cast<std::size_t>(set.indexOf(11))].added, 1);

    // A lead on C sits a semitone above B: the seventh is not added.
    ctx.melody = 72;
    // The chord index stays the one found above, so the lead is the only difference from the set
    // that did get a seventh.
    set = ChoirHarmonyEngine::buildToneSet(ctx, gospel);
    EXPECT_EQ(set.indexOf(11), -1);

    // In F major the major seventh of C (B) is outside the key, so the dominant seventh Bb is used.
    ctx.melody = 76;
    ctx.key = KeyScale{5, ScaleType::Major};
    set = ChoirHarmonyEngine::buildToneSet(ctx, gospel);
    EXPECT_EQ(set.roleOf(10), kRoleSeventh);
    EXPECT_EQ(set.indexOf(11), -1);

    // With low confidence only the three tones of the triad are left, although the same index
    // added a seventh just before.
    ctx.lowConfidence = true;
    set = ChoirHarmonyEngine::buildToneSet(ctx, gospel);
    EXPECT_EQ(set.count, 3);
}

TEST(ToneSet, DominantSeventhOnlyNeverAddsTheMajorSeventh) {
    const StyleProfile& barber = styleProfile(S::Barbershop);
    HarmonyContext ctx = context("C", 76);
    ctx.key = KeyScale{5, ScaleType::Major}; // Bb available
    // The search runs in F major, where Bb is allowed. The index is then kept for C major, so the
    // missing seventh there comes from the key and not from another draw.
    const int index = chordIndexWithAddedSeventh(ctx, barber);
    ASSERT_GE(index, 0);
    ctx.chordIndex = index;
    EXPECT_EQ(ChoirHarmonyEngine::buildToneSet(ctx, barber).roleOf(10), kRoleSeventh);
    // In C major Bb is outside the key and B is refused: no seventh at all.
    ctx.key = KeyScale{0, ScaleType::Major};
    const auto set = ChoirHarmonyEngine::buildToneSet(ctx, barber);
    EXPECT_EQ(set.count, 3);
}

TEST(ToneSet, UnisonIsTheMelodyPitchClassAlone) {
    // The lead 67 is a G, so pitch class 7 replaces all four chord tones and takes the role of
    // root, although the chord's own root is A.
    const auto set = ChoirHarmonyEngine::buildToneSet(context("Am7", 67), styleProfile(S::Gang));
    ASSERT_EQ(set.count, 1);
    EXPECT_EQ(set.tones[0].pc, 7);
    EXPECT_EQ(set.tones[0].role, kRoleRoot);
}

TEST(Enumerate, UnisonStyleSingsOnlyTheMelodyPitchClass) {
    ChoirHarmonyEngine engine;
    // The lead 69 is an A, the third of F. Pitch class 9 therefore shows that the notes follow the
    // lead and not the chord's root, which would be 5.
    const HarmonyContext ctx = context("F", 69);
    const int n = engine.enumerate(ctx, styleProfile(S::Gang));
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i) {
        for (int s = 0; s < 4; ++s) {
            const int note = engine.candidates()[i].voicing[s];
            if (note >= 0) {
                EXPECT_EQ(pitchClass(note), 9);
            }
        }
    }
}

TEST(Enumerate, RestPolicyAndOrder) {
    ChoirHarmonyEngine engine;
    const HarmonyContext ctx = context("G", 67);
    struct Case {
        S style;
        bool sopranoMayRest;
        bool bassMayRest;
    };
    // The flags gather over all candidates of a style: false at the end means that no candidate
    // rested there, true that at least one did.
    for (const Case c : {Case{S::Church, false, false}, Case{S::Dark, true, false}, Case{S::ChordTrio, false, true}}) {
        const StyleProfile& p = styleProfile(c.style);
        const int n = engine.enumerate(ctx, p);
        ASSERT_GT(n, 0);
        bool sopranoRested = false;
        bool bassRested = false;
        const int melody = ChoirHarmonyEngine::melodySection(ctx, p);
        for (int i = 0; i < n; ++i) {
            const Voicing& v = engine.candidates()[i].voicing;
            sopranoRested |= v.soprano < 0;
            bassRested |= v.bass < 0;
            EXPECT_GE(v.alto, 0);
            EXPECT_GE(v.tenor, 0);
            EXPECT_EQ(pitchClass(v[melody]), 7) << p.name; // the melody section sings the lead's pitch class
            // Voices never cross and the bass stays within 28 semitones of the voice above it.
            int above = -1;
            for (int s = 0; s < 4; ++s) {
                // A resting section leaves above unchanged, so the gap is measured between
                // neighbours that sound.
                if (v[s] < 0)
                    continue;
                if (above >= 0) {
                    // Equal notes pass, so two sections may share a pitch. Apart from the bass,
                    // the gap may reach 21 semitones.
                    EXPECT_LE(v[s], above);
                    EXPECT_LT(above - v[s], s == 3 ? 29 : 22);
                }
                above = v[s];
            }
        }
        EXPECT_EQ(sopranoRested, c.sopranoMayRest) << p.name;
        EXPECT_EQ(bassRested, c.bassMayRest) << p.name;
        // Soprano outermost, highest first.
        EXPECT_GE(engine.candidates()[0].voicing.soprano, engine.candidates()[n - 1].voicing.soprano);
    }
}

TEST(Enumerate, StopsAtTheCandidateLimit) {
    ChoirHarmonyEngine engine;
    StyleProfile open = styleProfile(S::Angelic); // wide spacing limit, bass may rest
    // Free rests for all sections, a chord of five tones and no melody section together give more
    // combinations than the limit holds, which is what forces the early stop.
    open.restCost = {0.0f, 0.0f, 0.0f, 0.0f};
    HarmonyContext ctx = context("C9", 72);
    ctx.melodyVoice = -1;
    EXPECT_EQ(engine.enumerate(ctx, open), ChoirHarmonyEngine::kMaxCandidates);
    EXPECT_EQ(engine.candidateCount(), ChoirHarmonyEngine::kMaxCandidates);
}

TEST(Vertical, SlashBassCostsFifteenWhenTheLowestVoiceIsNotOnIt) {
    const StyleProfile& church = styleProfile(S::Church);
    HarmonyContext plain = context("C", 72);
    HarmonyContext slash = context("C/E", 72);
    // The same tone set serves all calls, so each pair of costs differs only in the slash bass of
    // its context.
    const auto tones = ChoirHarmonyEngine::buildToneSet(plain, church);
    const Voicing rootBass(72, 67, 64, 48);
    const Voicing thirdBass(72, 67, 60, 52);
    EXPECT_NEAR(ChoirHarmonyEngine::vertical(rootBass, slash, church, tones) -
                    ChoirHarmonyEngine::vertical(rootBass, plain, church, tones),
                15.0f, 1e-4f);
    // Without a slash the third in the bass is an inversion (0.6 x inversionCost); with it, it is free.
    EXPECT_NEAR(ChoirHarmonyEngine::vertical(thirdBass, plain, church, tones) -
                    ChoirHarmonyEngine::vertical(thirdBass, slash, church, tones),
                0.6f * church.inversionCost, 1e-4f);

    ChoirHarmonyEngine engine;
    for (S style : {S::Church, S::Gospel, S::Pop, S::JazzClose}) {
        const Voicing v = engine.nextVoicing(slash, style);
        // Reads the lowest sounding voice and not the bass, because a style such as Pop lets the
        // bass rest and the tenor then has to carry the E.
        EXPECT_EQ(pitchClass(lowestSounding(v)), 4) << styleProfile(style).name;
    }
}

TEST(Vertical, FewerThanTwoSoundingSectionsIsHeavilyPenalised) {
    const StyleProfile& p = styleProfile(S::ChordTrio);
    const HarmonyContext ctx = context("C", 72);
    const auto tones = ChoirHarmonyEngine::buildToneSet(ctx, p);
    const float two = ChoirHarmonyEngine::vertical(Voicing(72, 64, -1, -1), ctx, p, tones);
    const float one = ChoirHarmonyEngine::vertical(Voicing(72, -1, -1, -1), ctx, p, tones);
    // Only a lower bound is tested, since dropping the alto also changes other terms of the cost.
    EXPECT_GT(one - two, 40.0f);
}

TEST(Enumerate, JitterIsDeterministicAndSmall) {
    ChoirHarmonyEngine engine;
    const StyleProfile& p = styleProfile(S::Church);
    HarmonyContext ctx = context("Am", 69);
    ctx.seed = 12345;
    ctx.step = 7;

    const auto costs = [&](const HarmonyContext& c) {
        // Each enumeration replaces the engine's candidates, so the costs are copied out before
        // the next one runs.
        const int n = engine.enumerate(c, p);
        std::vector<float> out;
        for (int i = 0; i < n; ++i)
            out.push_back(engine.candidates()[i].cost);
        return out;
    };
    const std::vector<float> plain = costs(ctx);
    EXPECT_EQ(costs(ctx), plain);

    HarmonyContext jittered = ctx;
    // The style is passed unperturbed, so the variant acts through the jitter alone and the two
    // lists can be compared index by index.
    jittered.variant = 1;
    const std::vector<float> a = costs(jittered);
    EXPECT_EQ(costs(jittered), a);
    ASSERT_EQ(a.size(), plain.size());
    double sum = 0.0;
    double sumSq = 0.0;
    int differing = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = a[i] - plain[i];
        // The comparison adds 1 or 0, which counts the candidates whose cost moved.
        differing += d != 0.0;
        sum += d;
        sumSq += d * d;
        // Four uniforms of +-0.5 sum to at most 2 with a standard deviation of sqrt(4 / 12) =
        // 0.577. The factor 1.732 brings that to 1 and 0.3 sets the final spread, so the limit is
        // 1.039.
        EXPECT_LE(std::abs(d), 1.04); // four uniforms bound the jitter to +-2 x 1.732 x 0.3
    }
    const double n = static_cast<double>(a.size());
    EXPECT_GT(differing, static_cast<int>(a.size()) * 9 / 10);
    EXPECT_NEAR(sum / n, 0.0, 0.05);
    // With a mean near zero, the root mean square is in effect the standard deviation.
    EXPECT_NEAR(std::sqrt(sumSq / n), 0.3, 0.05);

    HarmonyContext otherStep = jittered;
    otherStep.step = 8;
    EXPECT_NE(costs(otherStep), a);
    HarmonyContext otherSeed = jittered;
    otherSeed.seed = 54321;
    EXPECT_NE(costs(otherSeed), a);
}

TEST(Transition, VoiceLeadingTerms) {
    const StyleProfile& church = styleProfile(S::Church);
    HarmonyContext ctx = context("C", 72);
    ctx.melodyVoice = -1; // judge every section by its voice leading
    ctx.hasPrevious = true;
    ctx.previousChord = chord("C");
    ctx.chordChanged = false;
    const Voicing held(72, 67, 64, 48);
    // Nothing moves and the chord stays, so each of the four sections earns both rewards. Once the
    // chord counts as changed, the hold reward drops out and only the common tone reward is left.
    const float hold = ChoirHarmonyEngine::transition(held, held, ctx, church);
    EXPECT_FLOAT_EQ(hold, -4.0f * (church.commonToneReward + church.holdReward));

    ctx.chordChanged = true;
    EXPECT_FLOAT_EQ(ChoirHarmonyEngine::transition(held, held, ctx, church), -4.0f * church.commonToneReward);

    // After a rest the whole move weighs 0.4.
    ctx.afterRest = true;
    EXPECT_FLOAT_EQ(ChoirHarmonyEngine::transition(held, held, ctx, church), -4.0f * church.commonToneReward * 0.4f);
    // Must be reset, or the differences below would be scaled by 0.4 as well.
    ctx.afterRest = false;

    // Soprano and bass in parallel octaves (C-C to D-D) cost parallelCost more than the same moves apart.
    ctx.chord = chord("Dm");
    // Soprano and bass start 24 semitones apart. In parallel both rise by 2 and keep that
    // distance; in contrary the bass falls by 3 while the upper voices make the same moves.
    const Voicing from(72, 67, 64, 48);
    const Voicing parallel(74, 69, 65, 50);
    const Voicing contrary(74, 69, 65, 45);
    const float par = ChoirHarmonyEngine::transition(from, parallel, ctx, church);
    const float con = ChoirHarmonyEngine::transition(from, contrary, ctx, church);
    EXPECT_GT(par, con + church.parallelCost - 1e-3f);

    // One section starting to sing costs 0.6.
    const Voicing restingBass(72, 67, 64, -1);
    ctx.chord = chord("C");
    // The upper three voices hold in both calls and cancel out, leaving the price of the bass
    // entering.
    EXPECT_NEAR(ChoirHarmonyEngine::transition(restingBass, held, ctx, church) -
                    ChoirHarmonyEngine::transition(restingBass, restingBass, ctx, church),
                0.6f, 1e-5f);
}

TEST(Transition, LeadingToneShouldRiseIntoTheTonic) {
    const StyleProfile& church = styleProfile(S::Church);
    HarmonyContext ctx = context("C", 72);
    ctx.melodyVoice = -1;
    ctx.hasPrevious = true;
    ctx.previousChord = chord("G");
    // The soprano's 71 is B, the leading tone of C. It rises a semitone to 72 in one target and
    // drops to 67 in the other.
    const Voicing from(71, 67, 62, 43);
    const Voicing rises(72, 67, 64, 48);
    const Voicing falls(67, 64, 60, 48);
    const float base = ChoirHarmonyEngine::transition(from, rises, ctx, church);
    ctx.chordChanged = false; // the leading-tone rule applies only on a chord change
    // No section keeps its note between from and falls, so the hold reward, which also depends on
    // chordChanged, can't enter the difference taken below.
    const float noChange = ChoirHarmonyEngine::transition(from, falls, ctx, church);
    ctx.chordChanged = true;
    const float falling = ChoirHarmonyEngine::transition(from, falls, ctx, church);
    EXPECT_LT(base, falling);
    EXPECT_NEAR(falling - noChange, church.leadingToneCost, 1e-4f);
}

TEST(NextVoicing, FallbackRootsAndPreviousVoicing) {
    EXPECT_EQ(ChoirHarmonyEngine::rootFallback(0), Voicing(60, 60, 48, 48));
    EXPECT_EQ(ChoirHarmonyEngine::rootFallback(7), Voicing(67, 55, 55, 43));
    // Every section gets the root in an octave of its own. A negative root wraps round: -2 counts
    // as 10, and 70, 58 and 46 all have that pitch class.
    EXPECT_EQ(ChoirHarmonyEngine::rootFallback(-2), Voicing(70, 58, 46, 46));
}

TEST(NextVoicing, PrefersSmoothMotionFromThePreviousVoicing) {
    ChoirHarmonyEngine engine;
    HarmonyContext first = context("C", 72);
    const Voicing a = engine.nextVoicing(first, S::Church);
    // C belongs to both chords and the lead stays on 72, so the soprano can hold while the others
    // move a little. The limit of 10 semitones is the total over all four sections.
    HarmonyContext second = context("F", 72);
    second.hasPrevious = true;
    second.previousChord = first.chord;
    second.previousMelody = 72;
    const Voicing b = engine.nextVoicing(second, S::Church, &a);
    int moved = 0;
    for (int s = 0; s < 4; ++s)
        moved += std::abs(b[s] - a[s]);
    EXPECT_LE(moved, 10) << int(a.soprano) << " " << int(a.alto) << " " << int(a.tenor) << " " << int(a.bass)
                         << " -> " << int(b.soprano) << " " << int(b.alto) << " " << int(b.tenor) << " "
                         << int(b.bass);
    EXPECT_EQ(pitchClass(b.soprano), 0);
}

TEST(NextVoicing, MelodySectionFollowsTheSetting) {
    ChoirHarmonyEngine engine;
    HarmonyContext ctx = context("C", 64);
    EXPECT_EQ(pitchClass(engine.nextVoicing(ctx, S::Church).soprano), 4);
    // The context is unchanged, so the lead moves to the tenor through the style's own
    // melodyVoice. The explicit setting of 1 below overrides the style.
    EXPECT_EQ(pitchClass(engine.nextVoicing(ctx, S::Dark).tenor), 4);
    ctx.melodyVoice = 1;
    EXPECT_EQ(pitchClass(engine.nextVoicing(ctx, S::Church).alto), 4);
    ctx.melodyVoice = 9; // not a section: nobody carries the lead
    EXPECT_EQ(ChoirHarmonyEngine::melodySection(ctx, styleProfile(S::Church)), -1);
}

TEST(FollowNote, Cases) {
    const KeyScale cMajor{0, ScaleType::Major};
    using F = FollowInterval;
    struct Case {
        int lead;
        F interval;
        int custom;
        bool diatonic;
        int section;
        bool free;
        int expected;
    };
    // Bound notes move by whole octaves into the section's stretch limits, not its outer ones: 86
    // is the soprano's highest note but lies over 82, so it becomes 74. Free notes are clamped
    // instead: 100 plus an octave is 112 and becomes 108, and 20 minus an octave is 8 and becomes
    // 24. A chromatic lead is snapped, moved and given its offset back: 61 snaps to 60, a third up
    // is 64, and the result is 65.
    const Case cases[] = {
        {72, F::Off, 0, true, 0, false, -1},
        {-1, F::Unison, 0, true, 0, false, -1},
        {72, F::Unison, 0, false, 0, false, 72},
        {72, F::Unison, 0, false, 2, false, 60},       // folded under the tenor's upper stretch (69)
        {30, F::Unison, 0, false, 3, false, 42},       // raised to reach the bass's lower stretch (38)
        {64, F::ThirdUp, 0, true, 0, false, 67},       // E -> G in C major
        {64, F::ThirdUp, 0, false, 0, false, 68},      // chromatic major third
        {72, F::ThirdDown, 0, true, 1, false, 69},     // C -> A
        {61, F::Unison, 0, true, 1, false, 60},        // snapped into the key
        {72, F::Custom, 14, false, 0, false, 74},      // 86 folds back into the soprano range
        {72, F::Custom, 14, true, 0, false, 72},       // fourteen scale steps, two octaves, folded back
        {60, F::OctaveDown, 0, false, 3, false, 48},
        {100, F::OctaveUp, 0, false, 0, true, 108},    // free: only kept within 24..108
        {72, F::ThirdUp, 0, true, 0, true, 76},
        {61, F::ThirdUp, 0, true, 0, true, 65},        // C# keeps its offset from the snapped C
        {61, F::Unison, 0, true, 0, true, 61},         // free unison keeps the chromatic note
        {20, F::OctaveDown, 0, false, 3, true, 24},
        {70, F::Custom, 1000000, false, 0, false, 77}, // an absurd shift stays bounded
        {72, static_cast<F>(40), 0, false, 0, false, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChoirHarmonyEngine::followNote(c.lead, c.interval, c.custom, cMajor, c.diatonic, c.section, c.free),
                  c.expected)
            << c.lead << " interval " << int(c.interval) << " custom " << c.custom << " diatonic " << c.diatonic
            << " section " << c.section << " free " << c.free;

    // Folded notes always lie inside the section's range.
    for (int section = 0; section < 4; ++section)
        for (int lead = 0; lead < 128; ++lead) {
            // Every lead from 0 to 127 is tried, and the lower bound also rules out -1, the answer
            // for no note.
            const int n = ChoirHarmonyEngine::followNote(lead, F::FifthUp, 0, cMajor, true, section, false);
            EXPECT_GE(n, sectionRange(section).lowest);
            EXPECT_LE(n, sectionRange(section).highest);
        }
}

TEST(Realtime, VoicingCallsAllocateNothing) {
    ChoirHarmonyEngine engine;
    HarmonyContext ctx = context("G7", 74);
    ctx.variant = 3;
    // Runs once before counting starts, so the loop measures repeated calls and not the set-up of
    // the engine or this first call.
    Voicing previous = engine.nextVoicing(ctx, S::Gospel);
    SectionNotes notes;
    const KeyScale key{0, ScaleType::Major};
    test::AllocationCounter counter;
    for (int step = 0; step < 20; ++step) {
        ctx.step = step;
        ctx.chordIndex = step / 2;
        ctx.melody = 67 + step % 7;
        // Twenty steps pass through all the styles at least once, while the lead cycles from 67 to
        // 73 and the chord index advances every second step.
        previous = engine.nextVoicing(ctx, static_cast<S>(step % kNumArrangementStyles), &previous);
        ChoirHarmonyEngine::expandDivisi(previous, ctx, S::Gospel, notes);
        (void)ChoirHarmonyEngine::followNote(ctx.melody, FollowInterval::SixthDown, 0, key, true, 1, false);
    }
    EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace quillmora
