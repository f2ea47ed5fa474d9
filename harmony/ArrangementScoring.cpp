/*
 * Rates a finished arrangement and produces a ranked set of scored takes. The scorer makes one
 * pass over the steps and one over neighbouring steps not separated by a rest, adding raw counts
 * and sums to a shared Tally, and only then turns them into ratios and a weighted total. Take
 * generation runs the engine and the scorer in turn, and each accepted take becomes input to the
 * next, so the takes have to be made in order. Ranking touches only the index list, so the takes
 * stay where they were stored.
 */
#include "harmony/ArrangementScoring.h"

#include "harmony/ArrangementStyles.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <set>


namespace quillmora {
namespace {

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

int sign(int x) { return (x > 0) - (x < 0); }

// A diatonic ninth, minor seventh or major seventh above the chord's root.
bool isDiatonicExtension(int note, const Chord& chord, KeyScale key) {
    const int above = pitchClass(note - pitchClass(chord.root));
    return (above == 2 || above == 10 || above == 11) && key.contains(note);
}

// The tests run in order and the first match wins, so a diatonic extension on a passing step gets
// 0.85 and not 0.9. A note that fits nothing gets 0.
float noteFit(int note, const ArrangementStep& step, KeyScale key) {
    if (step.chord.roleOf(note) >= 0 || pitchClass(note) == pitchClass(step.melody))
        return 1.0f;
    if (isDiatonicExtension(note, step.chord, key))
        return 0.85f;
    if (step.passing != 0 && key.contains(note))
        return 0.9f;
    return 0.0f;
}

// The section sounding above `section` nearest to it, or -1.
int upperNeighbour(const Voicing& v, int section) {
    // Silent sections are stepped over, so with the alto resting the tenor is measured against the
    // soprano.
    for (int u = section - 1; u >= 0; --u)
        if (v[u] >= 0)
            return u;
    return -1;
}

// Raw totals for one arrangement. Most step counters rise at most once per step, but crossings,
// spacingViolations and outOfRange can rise several times in one step, which is why their ratios
// need a clamp or separate handling.
struct Tally {
    // Per step.
    double fitSum = 0.0, comfortSum = 0.0;
    long notes = 0;
    int outOfRange = 0;
    int crossings = 0, spacingViolations = 0, clashing = 0, muddy = 0, doublingFaults = 0, unisonSteps = 0;
    int colourSteps = 0, closeSteps = 0, rootSteps = 0;
    double spanSum = 0.0, sopranoSum = 0.0, tenorSum = 0.0;
    int spanCount = 0, sopranoCount = 0, tenorCount = 0;
    std::set<std::uint32_t> chordVoicings;
    std::set<int> bassRoles;
    // Per pair of consecutive steps.
    double motionSum = 0.0;
    int motionCount = 0, largeLeaps = 0, heldNotes = 0, unchangedCount = 0;
    int parallels = 0, pairs = 0, movingPairs = 0, blockPairs = 0;
};

void tallyStep(Tally& t, const ArrangementStep& step, KeyScale key, int melodySection, int spacingLimit,
               bool unison) {
    const Voicing& v = step.voicing;
    const Chord& chord = step.chord;
    // Mixing the root into the top four bits makes the same voicing over two different roots count
    // as two entries.
    t.chordVoicings.insert((static_cast<std::uint32_t>(pitchClass(chord.root)) << 28) ^ v.packed());

    bool colour = false;
    for (int s = 0; s < kNumSections; ++s) {
        const SectionRange& range = sectionRange(s);
        const auto si = static_cast<std::size_t>(s);
        for (int k = 0; k < step.sectionNotes.count[si] && k < SectionNotes::kMaxNotes; ++k) {
            const int note = step.sectionNotes.notes[si][static_cast<std::size_t>(k)];
            t.fitSum += noteFit(note, step, key);
            ++t.notes;
            if (range.contains(note))
                t.comfortSum += 1.0 - 0.5 * std::min(static_cast<double>(range.excursion(note)), 1.0);
            else
                ++t.outOfRange;
            if (chord.roleOf(note) == kRoleSeventh || isDiatonicExtension(note, chord, key))
                colour = true;
        }
    }
    if (colour)
        ++t.colourSteps;

    bool clash = false;
    bool muddyStep = false;
    for (int s = 1; s < kNumSections; ++s) {
        if (v[s] < 0)
            continue;
        const int u = upperNeighbour(v, s);
        if (u < 0)
            continue;
        const int lower = v[s];
        // Signed gap to the next sounding section above. With 60 above and 64 below it is -4, a
        // crossing; a unison gives 0 and triggers none of these tests.
        const int g = v[u] - lower;
        if (g < 0)
            ++t.crossings;
        // The gap above the bass is deliberately left out of the limit, so a bass far below the
        // tenor costs nothing here.
        if ((s == kAlto || s == kTenor) && g > spacingLimit)
            ++t.spacingViolations;
        if (g == 1)
            clash = true;
        // The lower the note, the wider an interval must be to stay clear. Above a 45, gaps of 1
        // to 4 semitones are muddy and 5 is not; above a 40, gaps up to 6 are.
        if ((lower < 48 && g >= 1 && g <= 4) || (lower <= 40 && g >= 1 && g <= 6))
            muddyStep = true;
    }
    const int melodyPc = pitchClass(step.melody);
    int sounding = 0;
    int onThird = 0;
    int pcCount[12] = {};
    for (int s = 0; s < kNumSections; ++s) {
        if (v[s] < 0)
            continue;
        ++sounding;
        // Folded to a pitch class, so a semitone against the melody counts in whatever octave it
        // falls, while the neighbour test above sees only a literal gap of 1.
        const int against = pitchClass(v[s] - melodyPc);
        if (s != melodySection && (against == 1 || against == 11))
            clash = true;
        if (chord.roleOf(v[s]) == kRoleThird)
            ++onThird;
        ++pcCount[pitchClass(v[s])];
    }
    if (clash)
        ++t.clashing;
    if (muddyStep)
        ++t.muddy;

    const int mostShared = *std::max_element(std::begin(pcCount), std::end(pcCount));
    // Two sections on the third, or three on one pitch class, is one fault per step. Unison styles
    // are exempt because they share pitch classes by design.
    if (!unison && (onThird >= 2 || mostShared >= 3))
        ++t.doublingFaults;
    // Without the sounding test a silent step would pass as 0 == 0. A single sounding section does
    // count as unison.
    if (sounding > 0 && mostShared == sounding)
        ++t.unisonSteps;

    if (v.soprano >= 0 && v.tenor >= 0 && v.soprano - v.tenor < 13)
        ++t.closeSteps;
    if (v.soprano >= 0 && v.bass >= 0) {
        t.spanSum += v.soprano - v.bass;
        ++t.spanCount;
    }
    if (v.soprano >= 0) {
        t.sopranoSum += v.soprano;
        ++t.sopranoCount;
    }
    if (v.tenor >= 0) {
        t.tenorSum += v.tenor;
        ++t.tenorCount;
    }

    // Finds the lowest section that sounds, not necessarily the bass, and stops there. A note
    // outside the chord also enters bassRoles.
    for (int s = kNumSections - 1; s >= 0; --s) {
        if (v[s] < 0)
            continue;
        const int role = chord.roleOf(v[s]);
        t.bassRoles.insert(role);
        if (role == kRoleRoot)
            ++t.rootSteps;
        break;
    }
}

void tallyPair(Tally& t, const ArrangementStep& from, const ArrangementStep& to, int melodySection) {
    ++t.pairs;
    const Voicing& a = from.voicing;
    const Voicing& b = to.voicing;
    int move[4] = {0, 0, 0, 0};
    bool both[4] = {false, false, false, false};
    int moved = 0;
    for (int s = 0; s < kNumSections; ++s) {
        // A section silent in either step has no motion; its `both` entry stays false, which keeps
        // it out of the parallel and block tests below.
        if (a[s] < 0 || b[s] < 0)
            continue;
        both[s] = true;
        const int d = b[s] - a[s];
        move[s] = d;
        if (d != 0)
            ++moved;
        // The melody is given, so its leaps and held notes are not charged to the arrangement. Its
        // move is already stored and still counts for parallels and block motion.
        if (s == melodySection)
            continue;
        t.motionSum += std::abs(d);
        ++t.motionCount;
        // A move of 8 semitones is a large leap in the tenor but not in the bass, which may move a
        // full octave.
        if (std::abs(d) > (s == kBass ? 12 : 7))
            ++t.largeLeaps;
        if (to.chordChange == 0) {
            ++t.unchangedCount;
            if (d == 0)
                ++t.heldNotes;
        }
    }
    for (int u = 0; u < kNumSections; ++u)
        for (int l = u + 1; l < kNumSections; ++l) {
            // Both sections must move in the same direction. A held lower section has sign 0 and
            // so fails the comparison too.
            if (!both[u] || !both[l] || move[u] == 0 || sign(move[u]) != sign(move[l]))
                continue;
            const int before = pitchClass(a[u] - a[l]);
            const int after = pitchClass(b[u] - b[l]);
            // Unisons, octaves and fifths count, with octaves folded away. An upper 67 to 69 over
            // a lower 60 to 62 gives 7 before and 7 after, a parallel.
            if (before == after && (before == 0 || before == 7))
                ++t.parallels;
        }
    if (moved == 0)
        return;
    ++t.movingPairs;
    // Three or more moving sections shifting by the same signed interval form a block: +2, +2, +2
    // over a held bass counts, +2, +2, +1 does not. Zero can mark `shared` as unset because held
    // sections are skipped.
    if (moved >= 3) {
        int shared = 0;
        bool same = true;
        for (int s = 0; s < kNumSections; ++s) {
            if (!both[s] || move[s] == 0)
                continue;
            if (shared == 0)
                shared = move[s];
            else if (move[s] != shared)
                same = false;
        }
        if (same)
            ++t.blockPairs;
    }
}

float styleFitOf(ArrangementStyle style, const Tally& t, float n, float k, float c, float p) {
    // Going through unsigned sends negative and too large style values to the last style, the same
    // fallback that styleProfile uses.
    switch (static_cast<int>(std::min<unsigned>(static_cast<unsigned>(style), kNumArrangementStyles - 1))) {
    case static_cast<int>(ArrangementStyle::Gospel):
        return 0.5f * k + 0.5f * c;
    case static_cast<int>(ArrangementStyle::Soul):
        return 0.6f * k + 0.4f * c;
    case static_cast<int>(ArrangementStyle::Pop):
        return k;
    case static_cast<int>(ArrangementStyle::Church):
    case static_cast<int>(ArrangementStyle::Chamber):
        // Parallels dominate: p = 0.1 halves the result and 0.2 or more makes it zero, however
        // often the root is in the bass.
        return (0.4f * static_cast<float>(t.rootSteps) / n + 0.6f) * clamp01(1.0f - 5.0f * p);
    case static_cast<int>(ArrangementStyle::Angelic):
        // A mean soprano of 66 gives 0 and 74 or higher gives 1.
        return t.sopranoCount == 0
                   ? 0.5f
                   : clamp01((static_cast<float>(t.sopranoSum / t.sopranoCount) - 66.0f) * 0.125f);
    case static_cast<int>(ArrangementStyle::Dark):
        // Lower is better: a mean tenor of 60 gives 0, 56 gives 0.5 and 52 or lower gives 1.
        return t.tenorCount == 0
                   ? 0.375f
                   : clamp01((56.0f - static_cast<float>(t.tenorSum / t.tenorCount)) * 0.125f + 0.5f);
    case static_cast<int>(ArrangementStyle::Gang):
        return static_cast<float>(t.unisonSteps) / n;
    case static_cast<int>(ArrangementStyle::Cinematic):
    case static_cast<int>(ArrangementStyle::Epic):
        // The mean soprano to bass span rises from 0 at 20 semitones to 1 at 34.
        return t.spanCount == 0 ? 0.0f
                                : clamp01((static_cast<float>(t.spanSum / t.spanCount) - 20.0f) / 14.0f);
    default:
        return 0.5f;
    }
}

} // namespace

ArrangementScore ArrangementScorer::score(const ChoirArrangement& arrangement) {
    ArrangementScore r;
    const std::vector<ArrangementStep>& steps = arrangement.steps;
    if (steps.empty())
        return r;

    const StyleProfile& style = styleProfile(arrangement.style);
    const int melodySection = style.melodyVoice;
    // The style's own spacing cost picks the limit, so styles that hardly charge for wide spacing
    // may open up to two octaves before a violation is counted.
    const int spacingLimit = style.wideSpacingCost < 0.25f ? 24 : 14;
    Tally t;
    for (const ArrangementStep& step : steps)
        tallyStep(t, step, arrangement.key, melodySection, spacingLimit, style.unison);
    // Written as i + 1 < size to avoid unsigned wraparound. A step that follows a rest starts a
    // new line, so its jump from the last sounding step is not judged.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i)
        if (steps[i + 1].afterRest == 0)
            tallyPair(t, steps[i], steps[i + 1], melodySection);

    const auto n = static_cast<float>(steps.size());
    r.outOfRange = t.outOfRange;
    r.crossings = t.crossings;
    r.parallels = t.parallels;
    r.largeLeaps = t.largeLeaps;

    r.chordFit = t.notes == 0 ? 0.0f : static_cast<float>(t.fitSum / static_cast<double>(t.notes));
    r.rangeComfort = t.notes == 0 ? 0.0f : static_cast<float>(t.comfortSum / static_cast<double>(t.notes));
    // One note out of range is enough to cut the whole sub-score to a quarter.
    if (t.outOfRange > 0)
        r.rangeComfort *= 0.25f;

    r.averageMotion = t.motionCount == 0 ? 0.0f : static_cast<float>(t.motionSum / t.motionCount);
    // A tenth of moves being large leaps gives 0.6, and a quarter or more gives 0.
    const float leapFactor =
        t.motionCount == 0 ? 1.0f
                           : clamp01(1.0f - 4.0f * static_cast<float>(t.largeLeaps) / static_cast<float>(t.motionCount));
    // Average motion up to 1 semitone is free, 3.5 halves the score and 6 removes it.
    r.motion = clamp01(1.0f - std::max(r.averageMotion - 1.0f, 0.0f) / 5.0f) * leapFactor;

    r.noCrossing = clamp01(1.0f - static_cast<float>(t.crossings) / n);
    r.lowClarity = 1.0f - static_cast<float>(t.muddy) / n;
    r.spacing = clamp01(1.0f - static_cast<float>(t.spacingViolations) / n);
    r.doubling = 1.0f - static_cast<float>(t.doublingFaults) / n;
    r.clashFree = 1.0f - static_cast<float>(t.clashing) / n;

    r.blockMotion = t.movingPairs == 0 ? 0.0f : static_cast<float>(t.blockPairs) / static_cast<float>(t.movingPairs);
    // Can exceed 1, since one pair of steps may hold parallels between several pairs of sections.
    const float p = t.pairs == 0 ? 0.0f : static_cast<float>(t.parallels) / static_cast<float>(t.pairs);
    r.independence = style.unison ? 1.0f : clamp01(1.0f - r.blockMotion - 0.5f * p);

    const float c = std::min(2.0f * static_cast<float>(t.colourSteps) / n, 1.0f);
    // Full variety needs distinct voicings for 60% of the steps: with 10 steps, 6 give 1 and 3
    // give 0.5.
    const float variety = std::min(static_cast<float>(t.chordVoicings.size()) / std::max(0.6f * n, 1.0f), 1.0f);
    const float roles = std::max(static_cast<float>(t.bassRoles.size()) - 1.0f, 0.0f);
    // With variety 0.5, c 1 and three bass roles this is 0.4 + 0.2 + 0.2 + 0.1 = 0.9. Extra bass
    // roles can make up for missing variety, up to the clamp.
    r.colour = clamp01(0.4f + 0.4f * variety + 0.2f * c + 0.05f * roles);

    r.commonTones = t.unchangedCount == 0 ? 1.0f
                                          : static_cast<float>(t.heldNotes) / static_cast<float>(t.unchangedCount);

    const float k = static_cast<float>(t.closeSteps) / n;
    r.styleFit = styleFitOf(arrangement.style, t, n, k, c, p);

    // The twelve weights add up to 1, which keeps the total between 0 and 1; changing one means
    // rebalancing the others.
    r.overall = 0.12f * r.motion + 0.14f * r.chordFit + 0.12f * r.rangeComfort + 0.08f * r.noCrossing +
                0.07f * r.lowClarity + 0.07f * r.spacing + 0.05f * r.doubling + 0.10f * r.independence +
                0.05f * r.colour + 0.08f * r.styleFit + 0.06f * r.commonTones + 0.06f * r.clashFree;
    return r;
}

RehearsalTakes generateRehearsalTakes(ChoirHarmonyEngine& engine, const PhonemeTimeline& timeline,
                                      const std::vector<ChordSpan>& chords, KeyScale key, ArrangementStyle style,
                                      std::uint64_t seed, float conductor, DivisiMode divisi, float divisiAmount,
                                      std::int32_t melodySection) {
    RehearsalTakes r;
    std::vector<const ChoirArrangement*> earlier;
    earlier.reserve(RehearsalTakes::kTakes);
    for (int c = 0; c < RehearsalTakes::kTakes; ++c) {
        std::uint64_t s = splitmix(combine(seed, static_cast<std::int32_t>(c)));
        // Captures `s` by reference, so calling it again after reseeding arranges with the new
        // seed and the same earlier takes.
        const auto take = [&] {
            ChoirArrangement a = engine.arrange(timeline, chords, key, style, c, s, conductor, divisi,
                                         divisiAmount, melodySection, earlier);
            a.score = ArrangementScorer::score(a);
            return a;
        };
        ChoirArrangement a = take();
        // After the second retry the take is kept even if it still has faults; its low sub-scores
        // then push it down the ranking.
        for (int retry = 0; retry < 2 && (a.score.outOfRange > 0 || a.score.crossings > 0); ++retry) {
            s = retakeSeed(s);
            a = take();
        }
        r.takes[static_cast<std::size_t>(c)] = std::move(a);
        // Points at the stored take, not at the local one that was just moved from. The takes sit
        // in a fixed array, so these pointers stay valid for the later arrange calls.
        earlier.push_back(&r.takes[static_cast<std::size_t>(c)]);
    }
    // Sorts indices only: overall scores of 0.7, 0.8, 0.8 and 0.6 give the order 1, 2, 0, 3.
    std::stable_sort(r.order.begin(), r.order.end(), [&](std::int32_t a, std::int32_t b) {
        return r.takes[static_cast<std::size_t>(a)].score.overall > r.takes[static_cast<std::size_t>(b)].score.overall;
    });
    return r;
}

} // namespace quillmora
