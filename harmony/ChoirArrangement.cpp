/*
 * Arranges a lead timeline and its chords for the four choir sections. Notes are cut into steps at
 * chord changes, each step gets its phrase and rest marks and a context, and a beam search picks
 * the sequence of voicings with the lowest total cost it finds. A last pass adds passing notes and
 * writes out the section notes. Steps, contexts and voicings share one index until that pass,
 * which may turn one step into two, so the result can hold more steps than voicings. Random
 * choices come from the seed and variant, so equal inputs repeat.
 */
#include "harmony/ChoirArrangement.h"

#include "analysis/Random.h"

#include <algorithm>
#include <cmath>
#include <cstddef>


namespace quillmora {
namespace {

using i64 = std::int64_t;

// Together the two limits bound the search at 160 x 24 = 3840 transitions a step, however many
// voicings a chord allows.
constexpr int kKeptCandidates = 160;
constexpr int kKeptNodes = 24;
// The salts give alto and tenor separate random draws from the same step seed, so one may pass
// while the other does not.
constexpr std::uint64_t kAltoPassingSalt = 0x38206dbd6775f0cbull;
constexpr std::uint64_t kTenorPassingSalt = 0x33157db7e8fdd3b1ull;

// A search node: a voicing, the cheapest accumulated cost reaching it and the node before it on that path
// (index into the previous step's list, -1 at the first step).
struct Node {
    Voicing voicing;
    float cost = 0.0f;
    std::int32_t back = -1;
};

// Which chord sounds at a sample, and where the next chord starts. Spans are normally in time order, which
// allows a binary search; any other order is served by a scan with the same meaning.
class ChordLookup {
public:
    // Keeps a reference to the spans and checks their order once, so the vector must outlive the
    // lookup and stay unchanged meanwhile.
    ChordLookup(const std::vector<ChordSpan>& spans, KeyScale key)
        : spans_(spans), tonic_(Chord::diatonic(key, 0, false)),
          sorted_(std::is_sorted(spans.begin(), spans.end(),
                                 [](const ChordSpan& a, const ChordSpan& b) { return a.start < b.start; })) {}

    // The chord of the last span (in vector order) starting at or before x; the tonic triad before them all.
    Chord at(i64 x) const {
        // upper_bound finds the first span after x, and the one before it is wanted. Of several
        // spans with the same start the last wins, as it does in the scan below.
        if (sorted_) {
            const auto it = std::upper_bound(spans_.begin(), spans_.end(), x,
                                             [](i64 v, const ChordSpan& s) { return v < s.start; });
            return it == spans_.begin() ? tonic_ : std::prev(it)->chord;
        }
        const ChordSpan* found = nullptr;
        for (const ChordSpan& s : spans_)
            if (s.start <= x)
                found = &s;
        return found != nullptr ? found->chord : tonic_;
    }

    std::size_t size() const noexcept { return spans_.size(); }

    // The earliest span start strictly between after and before, else before.
    i64 nextStart(i64 after, i64 before) const {
        if (sorted_) {
            // Strictly after: a span starting exactly at `after` is skipped, so the caller's
            // position always moves forward.
            const auto it = std::upper_bound(spans_.begin(), spans_.end(), after,
                                             [](i64 v, const ChordSpan& s) { return v < s.start; });
            return it != spans_.end() && it->start < before ? it->start : before;
        }
        i64 best = before;
        for (const ChordSpan& s : spans_)
            if (s.start > after && s.start < best)
                best = s.start;
        return best;
    }

private:
    const std::vector<ChordSpan>& spans_;
    Chord tonic_;
    bool sorted_;
};

// Cuts every lead note into pieces at the chord changes inside it; a piece shorter than `tooShort` is never
// made: a change just before the note's end is ignored, one just after a piece's start takes the whole piece.
//
// Notes in time order give pieces that never overlap, so each chord change splits at most one of them and there
// are at most as many steps as notes and spans together. Notes out of order (damaged text) could cross the same
// chord changes again and again; once that many steps exist, the remaining notes are no longer split.
std::vector<ArrangementStep> stepsFromNotes(const PhonemeTimeline& timeline, const ChordLookup& chords) {
    const double sr = timeline.sampleRate;
    const i64 joinGap = secondsToSamples(0.08, sr);
    const i64 tooShort = secondsToSamples(0.06, sr);
    const std::vector<LeadNote>& notes = timeline.notes;
    const std::size_t splitBudget = notes.size() + chords.size();

    std::vector<ArrangementStep> steps;
    steps.reserve(notes.size() + notes.size() / 2);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const LeadNote& n = notes[i];
        i64 x = n.start;
        i64 e = addSamples(n.start, n.length);
        // A gap under 80 ms is closed by stretching the note to the next one, and an overlap is
        // cut at the next start because the difference is then negative. Wider gaps stay silent.
        if (i + 1 < notes.size() && subtractSamples(notes[i + 1].start, e) < joinGap)
            e = notes[i + 1].start;
        // At least one sample long, so a note of zero length still makes a step and the loop below
        // runs.
        const i64 m = std::max(addSamples(x, 1), e);

        bool first = true;
        while (x < m) {
            Chord chord = chords.at(x);
            i64 h = steps.size() < splitBudget ? chords.nextStart(x, m) : m;
            if (subtractSamples(m, h) < tooShort)
                h = m;
            // For a note from 0 to 1.00 s with changes at 0.03 s and 0.97 s, the first change
            // comes too soon after the start, so its chord takes over from 0. The next change lies
            // 0.03 s before the end and is ignored, which leaves one step from 0 to 1.00 s.
            if (h < m && subtractSamples(h, x) < tooShort) {
                chord = chords.at(h);
                h = chords.nextStart(h, m);
                if (subtractSamples(m, h) < tooShort)
                    h = m;
            }
            ArrangementStep step;
            step.start = x;
            step.end = h;
            step.chord = chord;
            step.melody = n.note;
            step.syllable = n.syllable;
            // Only the first piece of a note with its own attack is a note start; pieces after a
            // chord change carry the same note on.
            step.noteStart = first && n.continuation == 0 ? 1 : 0;
            steps.push_back(step);
            x = h;
            first = false;
        }
    }
    return steps;
}

void markSteps(std::vector<ArrangementStep>& steps, const PhonemeTimeline& timeline) {
    const i64 restGap = secondsToSamples(0.3, timeline.sampleRate);
    // A step without a valid syllable gets phrase -1, so neighbouring steps of that kind count as
    // one phrase.
    const auto phraseOf = [&](std::size_t i) {
        const std::int32_t s = steps[i].syllable;
        return s >= 0 && static_cast<std::size_t>(s) < timeline.syllables.size()
                   ? timeline.syllables[static_cast<std::size_t>(s)].phrase
                   : -1;
    };
    const std::size_t n = steps.size();
    for (std::size_t i = 0; i < n; ++i) {
        ArrangementStep& st = steps[i];
        if (i == 0) {
            // The first step has nothing to compare with and counts as a phrase start, a chord
            // change and an entry after a rest.
            st.phraseStart = st.chordChange = st.afterRest = 1;
        } else {
            const ArrangementStep& prev = steps[i - 1];
            st.chordChange = st.chord.sameAs(prev.chord) ? 0 : 1;
            st.afterRest = subtractSamples(st.start, prev.end) > restGap ? 1 : 0;
            // A rest over 0.3 s opens a new phrase for the choir even when the syllables on both
            // sides belong to the same one.
            st.phraseStart = st.afterRest != 0 || phraseOf(i) != phraseOf(i - 1) ? 1 : 0;
        }
        const bool restAfter = i + 1 < n && subtractSamples(steps[i + 1].start, st.end) > restGap;
        // Uses the same tests as phraseStart on the following step, so a phrase end is always
        // followed by a phrase start. Change the two together.
        st.phraseEnd = i + 1 == n || phraseOf(i + 1) != phraseOf(i) || restAfter ? 1 : 0;
    }
}

std::vector<HarmonyContext> contextsOf(const std::vector<ArrangementStep>& steps, KeyScale key, float conductor,
                                       std::int32_t variant, std::uint64_t seed, std::int32_t melodySection,
                                       DivisiMode divisi, float divisiAmount) {
    std::vector<HarmonyContext> out(steps.size());
    // Numbers the stretches of unchanged chord. The first step's change mark is not counted, so
    // the chords C C F C get 0, 0, 1, 2.
    std::int32_t changes = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const ArrangementStep& st = steps[i];
        HarmonyContext& c = out[i];
        c.key = key;
        c.chord = st.chord;
        if (i > 0) {
            c.hasPrevious = true;
            c.previousChord = steps[i - 1].chord;
            c.previousMelody = steps[i - 1].melody;
            if (st.chordChange != 0)
                ++changes;
        }
        c.chordChanged = st.chordChange != 0;
        c.phraseStart = st.phraseStart != 0;
        c.phraseEnd = st.phraseEnd != 0;
        c.afterRest = st.afterRest != 0;
        c.melody = st.melody;
        // Tells the engine that the chord is a weak guess; chords implied by the melody carry the
        // confidence worked out when the performance was built.
        c.lowConfidence = st.chord.confidence < 0.4f;
        c.chordIndex = changes;
        c.conductor = conductor;
        c.variant = variant;
        c.seed = seed;
        c.step = static_cast<std::int32_t>(i);
        c.melodyVoice = melodySection;
        c.divisi = divisi;
        c.divisiAmount = divisiAmount;
    }
    return out;
}

// The beam search over all steps; returns the chosen voicing of every step.
std::vector<Voicing> searchVoicings(ChoirHarmonyEngine& engine, const std::vector<HarmonyContext>& contexts,
                                    const StyleProfile& searchStyle, ArrangementStyle style,
                                    const std::vector<const ChoirArrangement*>& earlierTakes) {
    const std::size_t n = contexts.size();
    std::vector<std::vector<Node>> nodes(n);
    std::vector<ChoirHarmonyEngine::Candidate> pool;
    std::vector<std::int32_t> rank;
    pool.reserve(ChoirHarmonyEngine::kMaxCandidates);
    rank.reserve(ChoirHarmonyEngine::kMaxCandidates);

    for (std::size_t i = 0; i < n; ++i) {
        const HarmonyContext& ctx = contexts[i];
        const int count = engine.enumerate(ctx, searchStyle);
        const ChoirHarmonyEngine::Candidate* found = engine.candidates();
        // Copied so that the repeat cost can be added without touching the engine's own list.
        pool.assign(found, found + count);
        // Steps depend on the notes and chords but not on the variant, so takes made from the same
        // timeline and chords line up index by index. A voicing used by two earlier takes is
        // charged twice; it becomes dearer but is not forbidden.
        for (const ChoirArrangement* earlier : earlierTakes) {
            if (earlier == nullptr || earlier->voicings.size() <= i)
                continue;
            const std::uint32_t taken = earlier->voicings[i].packed();
            for (ChoirHarmonyEngine::Candidate& c : pool)
                if (c.voicing.packed() == taken)
                    c.cost += kRepeatedVoicingCost;
        }

        // Equal costs keep enumeration order, which makes the cut and the node order the same everywhere.
        rank.resize(static_cast<std::size_t>(count));
        for (int k = 0; k < count; ++k)
            rank[static_cast<std::size_t>(k)] = k;
        const int keep = std::min(count, kKeptCandidates);
        // partial_sort is not stable, so the comparison by index is what settles ties. Only the
        // first `keep` ranks end up in order, and only those are read.
        std::partial_sort(rank.begin(), rank.begin() + keep, rank.end(), [&](std::int32_t a, std::int32_t b) {
            const float ca = pool[static_cast<std::size_t>(a)].cost;
            const float cb = pool[static_cast<std::size_t>(b)].cost;
            return ca < cb || (ca == cb && a < b);
        });

        std::vector<Node>& here = nodes[i];
        here.reserve(static_cast<std::size_t>(keep));
        for (int k = 0; k < keep; ++k) {
            const ChoirHarmonyEngine::Candidate& c = pool[static_cast<std::size_t>(rank[static_cast<std::size_t>(k)])];
            Node node{c.voicing, c.cost, -1};
            if (i > 0) {
                const std::vector<Node>& before = nodes[i - 1];
                float best = 0.0f;
                // Each candidate links to its cheapest predecessor. Suppose two nodes cost 5.0 and
                // 5.5 and their transitions 2.0 and 1.0: the sums are 7.0 and 6.5, so the second
                // is linked, and a candidate cost of 3.0 makes 9.5. On a tie the earlier node
                // stays. The previous list is never empty, thanks to the fallback below.
                for (std::size_t j = 0; j < before.size(); ++j) {
                    const float t =
                        before[j].cost + ChoirHarmonyEngine::transition(before[j].voicing, c.voicing, ctx, searchStyle);
                    if (j == 0 || t < best) {
                        best = t;
                        node.back = static_cast<std::int32_t>(j);
                    }
                }
                node.cost = c.cost + best;
            }
            here.push_back(node);
        }
        // Sorting and cutting must finish before the next step starts, because its back links are
        // indices into this final order. Index 0 is then the cheapest path so far.
        std::stable_sort(here.begin(), here.end(), [](const Node& a, const Node& b) { return a.cost < b.cost; });
        if (here.size() > static_cast<std::size_t>(kKeptNodes))
            here.resize(static_cast<std::size_t>(kKeptNodes));
        // When the engine offers no candidate, a single voicing chosen without a predecessor
        // stands in. Its back link of 0 joins it to the cheapest path before it, and the
        // accumulated cost starts again from 0.
        if (here.empty())
            here.push_back(Node{engine.nextVoicing(ctx, style, nullptr), 0.0f, 0});
    }

    std::vector<Voicing> chosen(n);
    std::size_t k = 0;
    // Walks the links backwards from index 0 of the last step, the cheapest complete path. The min
    // keeps the index inside the list.
    for (std::size_t i = n; i-- > 0;) {
        const std::vector<Node>& here = nodes[i];
        k = std::min(k, here.size() - 1);
        chosen[i] = here[k].voicing;
        k = here[k].back < 0 ? 0 : static_cast<std::size_t>(here[k].back);
    }
    return chosen;
}

// A passing note for an inner voice moving a third (3 or 4 semitones) into the next step, or -1.
int passingNote(int from, int to, std::uint64_t s, std::uint64_t salt, float chance, KeyScale key, int melody,
                int low, int high) {
    // A negative note is a resting section, which has nothing to pass from or to.
    if (from < 0 || to < 0)
        return -1;
    const int d = to - from;
    if (std::abs(d) != 3 && std::abs(d) != 4)
        return -1;
    // The draw depends only on the step seed and the salt, so the same arrangement always gets the
    // same passing notes.
    const float u = unit(splitmix(splitmix(s ^ ((s << 6) + (s >> 2) + 0x9e3779b97f4a7c15ull + salt))));
    if (!(u < chance))
        return -1;
    const int dir = d > 0 ? 1 : -1;
    // A whole tone is tried first, then a semitone. In C major 60 to 64 passes through 62; 64 to
    // 67 finds 66 outside the key and takes 65; 65 down to 62 rejects 63 and takes 64.
    int p = from + 2 * dir;
    if (!(key.contains(p) && p != to)) {
        p = from + dir;
        if (!key.contains(p))
            return -1;
    }
    if (p < low || p > high)
        return -1;
    // Rejects a semitone or major seventh against the melody in any octave. With the melody on 64,
    // a passing 65 gives 1 and 63 gives 11, and both are dropped.
    const int againstMelody = pitchClass(p - pitchClass(melody));
    return againstMelody == 1 || againstMelody == 11 ? -1 : p;
}

// Splits steps whose alto or tenor moves a third into the next step, giving the end of the step a passing
// note, and grows every step into section notes. A section carrying the melody keeps the lead's note.
std::vector<ArrangementStep> finishSteps(const std::vector<ArrangementStep>& steps,
                                         const std::vector<HarmonyContext>& contexts, const StyleProfile& searchStyle,
                                         ArrangementStyle style, double sr, KeyScale key, std::uint64_t seed,
                                         std::int32_t variant) {
    const i64 minLength = secondsToSamples(0.35, sr);
    const i64 maxPassing = secondsToSamples(0.18, sr);
    const float chance = searchStyle.passingChance;
    // Mixing in the variant lets takes with the same seed differ in where they pass.
    const std::uint64_t h = splitmix(combine(seed, variant));

    std::vector<ArrangementStep> out;
    out.reserve(steps.size() + steps.size() / 4);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const ArrangementStep& st = steps[i];
        const HarmonyContext& ctx = contexts[i];
        int altoPass = -1;
        int tenorPass = -1;
        // A passing note needs somewhere to lead: the next step must follow without a gap in the
        // same phrase. The step must also last 0.35 s, so that the part before the passing note
        // keeps some length.
        if (chance > 0.0f && i + 1 < steps.size() && st.phraseEnd == 0 && steps[i + 1].afterRest == 0 &&
            steps[i + 1].start == st.end && subtractSamples(st.end, st.start) >= minLength) {
            const ArrangementStep& next = steps[i + 1];
            const std::uint64_t s = splitmix(combine(h, static_cast<std::int32_t>(i)));
            const int melodySec = ChoirHarmonyEngine::melodySection(ctx, searchStyle);
            // The limits 52 to 79 here and 45 to 72 for the tenor equal the lowest and highest
            // notes in kSectionRanges, so a change there has to be repeated here.
            if (melodySec != kAlto)
                altoPass = passingNote(st.voicing.alto, next.voicing.alto, s, kAltoPassingSalt, chance, key,
                                       st.melody, 52, 79);
            if (melodySec != kTenor)
                tenorPass = passingNote(st.voicing.tenor, next.voicing.tenor, s, kTenorPassingSalt, chance, key,
                                        st.melody, 45, 72);
        }

        if (altoPass < 0 && tenorPass < 0) {
            out.push_back(st);
            ChoirHarmonyEngine::expandDivisi(st.voicing, ctx, style, out.back().sectionNotes);
            continue;
        }
        // The passing note takes the last quarter of the step, 0.18 s at most: 0.10 s of a 0.40 s
        // step, but 0.18 s of a 1.0 s step, where a quarter would be 0.25 s.
        const i64 cut = st.end - std::min(maxPassing, subtractSamples(st.end, st.start) / 4);
        ArrangementStep head = st;
        head.end = cut;
        head.phraseEnd = 0;
        ChoirHarmonyEngine::expandDivisi(head.voicing, ctx, style, head.sectionNotes);

        // Built as a new step and not copied from st, so the marks for note start, phrase start
        // and chord change are not carried over from the head.
        ArrangementStep tail;
        tail.start = cut;
        tail.end = st.end;
        tail.chord = st.chord;
        tail.melody = st.melody;
        tail.syllable = st.syllable;
        tail.passing = 1;
        // The other sections hold their notes through the tail; only the voices that found a
        // passing note are replaced.
        tail.voicing = st.voicing;
        if (altoPass >= 0)
            tail.voicing.alto = static_cast<std::int8_t>(altoPass);
        if (tenorPass >= 0)
            tail.voicing.tenor = static_cast<std::int8_t>(tenorPass);
        ChoirHarmonyEngine::expandDivisi(tail.voicing, ctx, style, tail.sectionNotes);

        // Head before tail keeps the output in time order, and the two share the cut with no gap
        // between them.
        out.push_back(head);
        out.push_back(tail);
    }
    return out;
}

} // namespace

ChoirArrangement ChoirHarmonyEngine::arrange(const PhonemeTimeline& timeline, const std::vector<ChordSpan>& chords,
                                             KeyScale key, ArrangementStyle style, std::int32_t variant,
                                             std::uint64_t seed, float conductor, DivisiMode divisi,
                                             float divisiAmount, std::int32_t melodySection,
                                             const std::vector<const ChoirArrangement*>& earlierTakes) {
    ChoirHarmonyEngine& engine = *this;
    ChoirArrangement a;
    a.style = style;
    a.key = key;
    a.variant = variant;
    a.seed = seed;
    // Without notes the result carries only its style, key, variant and seed, with no steps or
    // voicings.
    if (timeline.notes.empty())
        return a;

    // The variant alters a copy of the style's weights for the search and the passing chance. The
    // fallback voicing and the divisi are given the plain style instead.
    const StyleProfile searchStyle = ChoirHarmonyEngine::perturbStyle(styleProfile(style), variant);
    const ChordLookup lookup(chords, key);
    std::vector<ArrangementStep> steps = stepsFromNotes(timeline, lookup);
    markSteps(steps, timeline);
    // The contexts copy the marks, so markSteps has to run first.
    const std::vector<HarmonyContext> contexts =
        contextsOf(steps, key, conductor, variant, seed, melodySection, divisi, divisiAmount);

    // Kept one per unsplit step, because later takes compare their candidates with this list by
    // step index.
    a.voicings = searchVoicings(engine, contexts, searchStyle, style, earlierTakes);
    for (std::size_t i = 0; i < steps.size(); ++i)
        steps[i].voicing = a.voicings[i];
    a.steps = finishSteps(steps, contexts, searchStyle, style, timeline.sampleRate, key, seed, variant);
    return a;
}

} // namespace quillmora
