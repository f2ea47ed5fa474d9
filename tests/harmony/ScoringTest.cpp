/*
 * Checks how a choir arrangement is scored and how four rehearsal takes are generated, reseeded
 * and ranked by those scores. The scoring tests build tiny arrangements by hand through step() and
 * take(), so each expected value can be worked out from a few MIDI notes. The rehearsal tests run
 * the engine on a sung line and then replay its calls with the kept seeds. A replay needs the same
 * earlier takes in the same order, since they are an input to each arrangement.
 */
#include "harmony/ArrangementScoring.h"

#include "analysis/Random.h"
#include "harmony/ChordInference.h"
#include "tests/support/ArrangementTestUtil.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace quillmora;
using namespace quillmora::testing;

namespace {

// A step singing exactly its voicing, one note per section.
ArrangementStep step(const char* chord, Voicing v, int melody, bool chordChange = true, bool afterRest = false) {
    ArrangementStep s;
    s.chord = chordOf(chord);
    s.voicing = v;
    s.melody = melody;
    s.chordChange = chordChange ? 1 : 0;
    s.afterRest = afterRest ? 1 : 0;
    // A negative voicing entry leaves its section without notes, while the voicing itself keeps
    // the negative value.
    for (int sec = 0; sec < kNumSections; ++sec)
        if (v[sec] >= 0)
            s.sectionNotes.add(sec, v[sec]);
    return s;
}

ChoirArrangement take(std::vector<ArrangementStep> steps, ArrangementStyle style = ArrangementStyle::Church) {
    ChoirArrangement a;
    a.style = style;
    // The key matters to chordFit: over a C chord, D lies in C major and earns partial credit,
    // while F# lies outside it and earns none.
    a.key = KeyScale{0, ScaleType::Major};
    a.steps = std::move(steps);
    // Reads a.steps because the parameter has just been moved from. The voicings must stay
    // parallel to the steps, one entry for each.
    for (const ArrangementStep& s : a.steps)
        a.voicings.push_back(s.voicing);
    return a;
}

// Recomputes the overall score from its parts, independently of the scorer. The twelve weights add
// up to 1, so a take with every part at 1 scores 1. The fault counts, averageMotion and
// blockMotion carry no weight of their own. A weight changed in the scorer has to be changed here
// too.
float weighted(const ArrangementScore& s) {
    return 0.12f * s.motion + 0.14f * s.chordFit + 0.12f * s.rangeComfort + 0.08f * s.noCrossing +
           0.07f * s.lowClarity + 0.07f * s.spacing + 0.05f * s.doubling + 0.10f * s.independence +
           0.05f * s.colour + 0.08f * s.styleFit + 0.06f * s.commonTones + 0.06f * s.clashFree;
}

TEST(Scoring, EmptyArrangementScoresZero) {
    // With no steps every field is zero, unlike a single step, whose between-step parts start at a
    // full 1.
    EXPECT_EQ(ArrangementScorer::score(ChoirArrangement{}), ArrangementScore{});
}

TEST(Scoring, OneCleanStep) {
    const ArrangementScore s = ArrangementScorer::score(take({step("C", {72, 64, 55, 48}, 72)}));
    EXPECT_FLOAT_EQ(s.chordFit, 1.0f);
    EXPECT_FLOAT_EQ(s.motion, 1.0f);
    EXPECT_FLOAT_EQ(s.rangeComfort, 1.0f);
    EXPECT_FLOAT_EQ(s.noCrossing, 1.0f);
    EXPECT_FLOAT_EQ(s.lowClarity, 1.0f);
    EXPECT_FLOAT_EQ(s.spacing, 1.0f);
    EXPECT_FLOAT_EQ(s.doubling, 1.0f);
    EXPECT_FLOAT_EQ(s.independence, 1.0f);
    EXPECT_FLOAT_EQ(s.colour, 0.8f); // one distinct voicing, no colour tone, one bass role
    EXPECT_FLOAT_EQ(s.styleFit, 1.0f); // root position, no parallels
    EXPECT_FLOAT_EQ(s.commonTones, 1.0f);
    EXPECT_FLOAT_EQ(s.clashFree, 1.0f);
    // Every part but colour is 1, so the other weights give 0.95 and colour adds 0.05 * 0.8, which
    // makes 0.99.
    EXPECT_FLOAT_EQ(s.overall, 0.95f + 0.05f * 0.8f);
    EXPECT_EQ(s.outOfRange + s.crossings + s.parallels + s.largeLeaps, 0);
}

TEST(Scoring, StepFaults) {
    // The pointer to member lets one loop check a different score field in each row.
    struct Case {
        const char* what;
        const char* chord;
        Voicing v;
        int melody;
        float ArrangementScore::*field;
        float expected;
    };
    // Voicings run soprano, alto, tenor, bass. The clash with the lead goes by pitch class: 61 is
    // eleven semitones below 72, yet its class 1 is a semitone above class 0. The low third is 48
    // over 45, and the wide gap is 79 - 64 = 15 semitones. For chordFit each of the four notes
    // counts a quarter, so a foreign F# leaves 3 / 4, while the D at 0.85 gives 3.85 / 4 = 0.9625.
    const Case cases[] = {
        // The bass below its lowest note counts nothing towards comfort, and quarters the rest.
        {"bass out of range", "C", {72, 64, 55, 34}, 72, &ArrangementScore::rangeComfort, 0.75f * 0.25f},
        {"alto a semitone below the soprano", "Cmaj7", {72, 71, 55, 48}, 72, &ArrangementScore::clashFree, 0.0f},
        {"tenor a semitone below the alto", "Cmaj7", {79, 72, 71, 48}, 79, &ArrangementScore::clashFree, 0.0f},
        {"alto a semitone above the lead's class", "C", {72, 61, 55, 48}, 72, &ArrangementScore::clashFree, 0.0f},
        {"no clash", "Cmaj7", {79, 72, 64, 48}, 79, &ArrangementScore::clashFree, 1.0f},
        {"alto above the soprano", "C", {64, 67, 55, 48}, 64, &ArrangementScore::noCrossing, 0.0f},
        {"muddy third low down", "Am", {72, 64, 48, 45}, 72, &ArrangementScore::lowClarity, 0.0f},
        {"two thirds", "C", {76, 64, 55, 48}, 76, &ArrangementScore::doubling, 0.0f},
        {"three roots", "C", {72, 64, 60, 48}, 72, &ArrangementScore::doubling, 0.0f},
        {"alto far below the soprano", "C", {79, 64, 55, 48}, 79, &ArrangementScore::spacing, 0.0f},
        {"a foreign note", "C", {72, 66, 55, 48}, 72, &ArrangementScore::chordFit, 0.75f},
        {"a diatonic ninth", "C", {72, 62, 55, 48}, 72, &ArrangementScore::chordFit, (3.0f + 0.85f) / 4.0f},
    };
    for (const Case& c : cases) {
        const ArrangementScore s = ArrangementScorer::score(take({step(c.chord, c.v, c.melody)}));
        EXPECT_FLOAT_EQ(s.*c.field, c.expected) << c.what;
        // Checked in every row, so a fault must reach the overall score through its weighted part
        // and nowhere else.
        EXPECT_FLOAT_EQ(s.overall, weighted(s)) << c.what;
    }
    const ArrangementScore outOfRange = ArrangementScorer::score(take({step("C", {72, 64, 55, 34}, 72)}));
    EXPECT_EQ(outOfRange.outOfRange, 1);
    const ArrangementScore crossed = ArrangementScorer::score(take({step("C", {64, 67, 55, 48}, 64)}));
    EXPECT_EQ(crossed.crossings, 1);
}

TEST(Scoring, MotionBetweenSteps) {
    // Parallel fifths soprano-alto and soprano-bass and parallel octaves alto-bass; tenor moves otherwise.
    const ArrangementScore parallel = ArrangementScorer::score(
        take({step("C", {67, 60, 52, 48}, 67), step("Dm", {69, 62, 53, 50}, 69)}));
    // The intervals stay at 7 semitones for soprano-alto, 19 for soprano-bass and 12 for
    // alto-bass. A fifth therefore counts with an octave added.
    EXPECT_EQ(parallel.parallels, 3);
    EXPECT_FLOAT_EQ(parallel.blockMotion, 0.0f);
    EXPECT_FLOAT_EQ(parallel.independence, 0.0f);
    // The soprano is left out of the average: alto, tenor and bass move 2, 1 and 2 semitones.
    EXPECT_FLOAT_EQ(parallel.averageMotion, (2.0f + 1.0f + 2.0f) / 3.0f);

    // Every section up a whole tone: block motion.
    const std::vector<ArrangementStep> block = {step("C", {72, 64, 55, 48}, 72), step("D", {74, 66, 57, 50}, 74)};
    const ArrangementScore moved = ArrangementScorer::score(take(block));
    EXPECT_FLOAT_EQ(moved.blockMotion, 1.0f);
    EXPECT_FLOAT_EQ(moved.independence, 0.0f);

    // The same chord held: the alto keeps its note, tenor and bass move; the alto leaps a sixth.
    const ArrangementScore held = ArrangementScorer::score(
        take({step("C", {72, 64, 55, 48}, 72), step("C", {72, 64, 60, 36}, 72, false)}));
    // Only the three lower sections are counted. The soprano also keeps its 72, and including it
    // would give 2 / 4.
    EXPECT_FLOAT_EQ(held.commonTones, 1.0f / 3.0f);
    EXPECT_EQ(held.largeLeaps, 0); // a bass octave is no large leap
    const ArrangementScore leap = ArrangementScorer::score(
        take({step("C", {72, 64, 55, 48}, 72), step("C", {72, 55, 52, 48}, 72, false)}));
    EXPECT_EQ(leap.largeLeaps, 1);
    // The alto falls 64 - 55 = 9, the tenor 3 and the bass 0, so the average is 12 / 3; a section
    // that stays put still counts in the divisor.
    EXPECT_FLOAT_EQ(leap.averageMotion, 4.0f);
    EXPECT_FLOAT_EQ(leap.motion, 0.0f); // one large leap in three moves leaves nothing

    // After a rest nothing is compared.
    const ArrangementScore rested = ArrangementScorer::score(
        take({step("C", {72, 64, 55, 48}, 72), step("C", {72, 55, 52, 48}, 72, false, true)}));
    // These are the same notes as in the leap above, so only the afterRest flag can account for
    // the clean result.
    EXPECT_EQ(rested.largeLeaps, 0);
    EXPECT_FLOAT_EQ(rested.motion, 1.0f);
    EXPECT_FLOAT_EQ(rested.commonTones, 1.0f);
}

TEST(Scoring, UnisonStyleNeverFaultsDoublingOrIndependence) {
    // Each step sings one pitch class in all sections and the whole choir rises by 2, so doubling
    // and parallel motion are at their worst. Scoring the same steps in two styles shows that the
    // style alone lifts these faults.
    const std::vector<ArrangementStep> steps = {step("C", {72, 60, 60, 48}, 72), step("D", {74, 62, 62, 50}, 74)};
    const ArrangementScore gang = ArrangementScorer::score(take(steps, ArrangementStyle::Gang));
    EXPECT_FLOAT_EQ(gang.independence, 1.0f);
    EXPECT_FLOAT_EQ(gang.doubling, 1.0f);
    EXPECT_FLOAT_EQ(gang.styleFit, 1.0f); // every step in unison
    const ArrangementScore church = ArrangementScorer::score(take(steps, ArrangementStyle::Church));
    EXPECT_FLOAT_EQ(church.independence, 0.0f);
    EXPECT_FLOAT_EQ(church.doubling, 0.0f);
}

TEST(Scoring, StyleCriteria) {
    const std::vector<ArrangementStep> close = {step("C", {67, 64, 60, 48}, 67)};
    EXPECT_FLOAT_EQ(ArrangementScorer::score(take(close, ArrangementStyle::Pop)).styleFit, 1.0f);
    EXPECT_FLOAT_EQ(ArrangementScorer::score(take(close, ArrangementStyle::Barbershop)).styleFit, 0.5f);
    // Mean soprano 67: (67 - 66) / 8. Mean tenor 60: (56 - 60) / 8 + 0.5. Span 19: below 20.
    EXPECT_FLOAT_EQ(ArrangementScorer::score(take(close, ArrangementStyle::Angelic)).styleFit, 0.125f);
    EXPECT_FLOAT_EQ(ArrangementScorer::score(take(close, ArrangementStyle::Dark)).styleFit, 0.0f);
    EXPECT_FLOAT_EQ(ArrangementScorer::score(take(close, ArrangementStyle::Epic)).styleFit, 0.0f);
    const std::vector<ArrangementStep> wide = {step("C", {76, 67, 60, 43}, 76)};
    // The voicing spans 76 - 43 = 33 semitones, and the expected value is (33 - 20) / 14.
    EXPECT_FLOAT_EQ(ArrangementScorer::score(take(wide, ArrangementStyle::Cinematic)).styleFit, 13.0f / 14.0f);
}

// Nine notes of 0.55 seconds follow each other without a gap, from 0.2 to 5.15 seconds.
PhonemeTimeline shortHymn() {
    std::vector<SungNote> line;
    const int tune[] = {67, 69, 71, 72, 74, 72, 71, 69, 67};
    for (int i = 0; i < 9; ++i)
        line.push_back({0.2 + 0.55 * i, 0.55, tune[i]});
    return sungLine(line);
}

// One chord for each note of shortHymn(). Each span ends where the next begins: span 0 ends at
// 0.75, and span 1 starts at 0.2 + 0.55. The first is stretched back to 0 and the last on to 6
// seconds, so the chords also cover the time around the tune.
std::vector<ChordSpan> shortHymnChords() {
    const char* names[] = {"G", "D", "G", "C", "G", "Am", "G", "D", "G"};
    std::vector<ChordSpan> out;
    for (int i = 0; i < 9; ++i)
        out.push_back({i == 0 ? 0 : sec(0.2 + 0.55 * i), sec(0.75 + 0.55 * i), chordOf(names[i])});
    out.back().end = sec(6.0);
    return out;
}

TEST(RehearsalTakes, FourDifferentTakesInScoreOrder) {
    ChoirHarmonyEngine engine;
    const PhonemeTimeline t = shortHymn();
    const KeyScale key{7, ScaleType::Major};
    const std::uint64_t seed = 0x5b9f3e26;
    const RehearsalTakes r = generateRehearsalTakes(engine, t, shortHymnChords(), key, ArrangementStyle::Gospel,
                                                    seed, 0.6f, DivisiMode::Auto, 1.0f, -2);

    std::set<std::uint64_t> seeds;
    // Holds pointers into r.takes, so r must outlive this list and stay unmodified.
    std::vector<const ChoirArrangement*> earlier;
    for (int c = 0; c < RehearsalTakes::kTakes; ++c) {
        const ChoirArrangement& a = r.takes[static_cast<std::size_t>(c)];
        EXPECT_EQ(a.variant, c);
        EXPECT_EQ(a.style, ArrangementStyle::Gospel);
        EXPECT_EQ(a.key, key);
        seeds.insert(a.seed);
        EXPECT_EQ(a.score, ArrangementScorer::score(a));
        expectMusicalTake(a, 0, "take " + std::to_string(c));

        // The kept seed is the take's own or one of its two reseedings, and a clean first attempt is kept.
        const std::uint64_t own = splitmix(combine(seed, static_cast<std::int32_t>(c)));
        EXPECT_TRUE(a.seed == own || a.seed == retakeSeed(own) || a.seed == retakeSeed(retakeSeed(own)));
        // Replays the take from its kept seed on an engine that has already been used, so equality
        // also requires that no state left by earlier calls changes the result.
        ChoirArrangement again = engine.arrange(t, shortHymnChords(), key, ArrangementStyle::Gospel, c, a.seed, 0.6f,
                                         DivisiMode::Auto, 1.0f, -2, earlier);
        again.score = ArrangementScorer::score(again);
        EXPECT_EQ(again, a) << "take " << c << " is steered by exactly the takes before it";
        // A seed other than the take's own is justified only if the first attempt went out of
        // range or crossed voices.
        if (a.seed != own) {
            const ChoirArrangement firstTry = engine.arrange(t, shortHymnChords(), key, ArrangementStyle::Gospel, c,
                                                      own, 0.6f, DivisiMode::Auto, 1.0f, -2, earlier);
            const ArrangementScore s = ArrangementScorer::score(firstTry);
            EXPECT_TRUE(s.outOfRange > 0 || s.crossings > 0);
        }
        // Added only after the replays, so take c is compared against takes 0 to c - 1 and never
        // against itself.
        earlier.push_back(&a);
    }
    EXPECT_EQ(seeds.size(), 4u);
    // Compares against take 0 only; takes 1 to 3 are not compared with each other.
    for (int c = 1; c < RehearsalTakes::kTakes; ++c)
        EXPECT_NE(r.takes[static_cast<std::size_t>(c)].voicings, r.takes[0].voicings);

    // Four distinct entries mean that no take is listed twice in the ranking.
    std::set<int> listed(r.order.begin(), r.order.end());
    EXPECT_EQ(listed.size(), 4u);
    for (int k = 0; k + 1 < RehearsalTakes::kTakes; ++k) {
        const ChoirArrangement& better = r.takes[static_cast<std::size_t>(r.order[static_cast<std::size_t>(k)])];
        const ChoirArrangement& worse = r.takes[static_cast<std::size_t>(r.order[static_cast<std::size_t>(k + 1)])];
        EXPECT_GE(better.score.overall, worse.score.overall);
        // On a tie the take with the lower index comes first, which keeps the order deterministic.
        if (better.score.overall == worse.score.overall) {
            EXPECT_LT(r.order[static_cast<std::size_t>(k)], r.order[static_cast<std::size_t>(k + 1)]);
        }
    }

    // A fresh engine must give the same result as the one used for all the calls above.
    ChoirHarmonyEngine other;
    EXPECT_EQ(r, generateRehearsalTakes(other, t, shortHymnChords(), key, ArrangementStyle::Gospel, seed, 0.6f,
                                        DivisiMode::Auto, 1.0f, -2));
}

TEST(RehearsalTakes, FaultyTakesAreArrangedAgain) {
    // Passing tones now and then cross an inner voice over its neighbour; find such a take among wandering lines.
    ChoirHarmonyEngine engine;
    const KeyScale key{0, ScaleType::Major};
    bool found = false;
    // The trial number seeds both the random melody and the takes, so a failing trial can be
    // repeated. The search stops after the first trial in which a take was reseeded, but still
    // checks all four takes of that trial.
    for (std::uint64_t trial = 1; trial <= 200 && !found; ++trial) {
        Xorshift64Star rng(trial);
        std::vector<SungNote> line;
        double t = 0.2;
        for (int i = 0; i < 12; ++i) {
            // The length is drawn before the pitch; swapping the two draws would change every
            // melody that the search visits.
            const double length = 0.4 + rng.next();
            line.push_back({t, length, 55 + static_cast<int>(rng.next() * 24.0f)});
            t += length;
        }
        const PhonemeTimeline tl = sungLine(line);
        const std::vector<ChordSpan> chords = harmonizeMelody(tl, key, 1.1, 0).spans;
        const RehearsalTakes r = generateRehearsalTakes(engine, tl, chords, key, ArrangementStyle::Gospel, trial, 0.5f,
                                                        DivisiMode::Auto, 1.0f, -2);
        std::vector<const ChoirArrangement*> earlier;
        for (int c = 0; c < RehearsalTakes::kTakes; ++c) {
            const ChoirArrangement& kept = r.takes[static_cast<std::size_t>(c)];
            std::uint64_t s = splitmix(combine(trial, static_cast<std::int32_t>(c)));
            int attempt = 0;
            // Walks the chain of seeds from the take's own until it meets the kept one, and each
            // seed passed over must give a faulty arrangement. If the first reseeding was kept,
            // the body runs once and attempt ends at 1; if the take's own seed was kept, it ends
            // at 0.
            for (; attempt < 3 && s != kept.seed; ++attempt) {
                found = true;
                const ArrangementScore faulty = ArrangementScorer::score(engine.arrange(tl, chords, key, ArrangementStyle::Gospel, c, s, 0.5f, DivisiMode::Auto, 1.0f, -2, earlier));
                EXPECT_TRUE(faulty.outOfRange > 0 || faulty.crossings > 0) << "a clean attempt is kept";
                s = retakeSeed(s);
            }
            EXPECT_EQ(s, kept.seed) << "at most two new attempts";
            // A take kept at attempt 0 or 1 must be free of faults. One from the second reseeding
            // is exempt, as it may be kept with its faults.
            if (attempt < 2) {
                EXPECT_EQ(kept.score.outOfRange + kept.score.crossings, 0) << "a faulty take is tried again";
            }
            earlier.push_back(&kept);
        }
    }
    // Without this the test would pass even if no trial had ever led to a reseeding.
    EXPECT_TRUE(found);
}

// An empty timeline gives four takes without steps, all scoring zero, so the ranking rests on the
// tie rule alone. The seeds must still differ, since they come from the take index and not from
// the music.
TEST(RehearsalTakes, EqualScoresKeepTakeOrder) {
    ChoirHarmonyEngine engine;
    const RehearsalTakes r = generateRehearsalTakes(engine, PhonemeTimeline{}, {}, KeyScale{}, ArrangementStyle::Pop,
                                                    3, 0.5f, DivisiMode::Auto, 1.0f, -2);
    EXPECT_EQ(r.order, (std::array<std::int32_t, 4>{0, 1, 2, 3}));
    std::set<std::uint64_t> seeds;
    for (int c = 0; c < RehearsalTakes::kTakes; ++c) {
        EXPECT_EQ(r.takes[static_cast<std::size_t>(c)].variant, c);
        EXPECT_TRUE(r.takes[static_cast<std::size_t>(c)].steps.empty());
        EXPECT_EQ(r.takes[static_cast<std::size_t>(c)].score, ArrangementScore{});
        seeds.insert(r.takes[static_cast<std::size_t>(c)].seed);
    }
    EXPECT_EQ(seeds.size(), 4u);
}

} // namespace
