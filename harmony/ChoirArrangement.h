#pragma once

// The choir part of a whole take. The lead's notes are cut into steps at chord changes, a beam search picks the
// sequence of four-part voicings with the lowest vertical plus transition cost, inner voices get passing tones,
// and every step grows into section notes with divisi. Same inputs, same result, on every platform: where costs
// tie, the earlier candidate (in enumeration order) and the earlier search node win.

#include "analysis/PhonemeTimeline.h"
#include "harmony/ArrangementStyles.h"
#include "harmony/ChoirHarmonyEngine.h"
#include "harmony/Divisi.h"
#include "harmony/KeyScale.h"

#include <cstdint>
#include <vector>

namespace quillmora {

// The rating of a finished take (see ArrangementScorer). Sub-scores lie in 0..1, higher is better.
struct ArrangementScore {
    float chordFit = 0.0f;
    float motion = 0.0f;
    float rangeComfort = 0.0f;
    float noCrossing = 0.0f;
    float lowClarity = 0.0f;
    float spacing = 0.0f;
    float doubling = 0.0f;
    float independence = 0.0f;
    float colour = 0.0f;
    float styleFit = 0.0f;
    float commonTones = 0.0f;
    float clashFree = 0.0f;
    float overall = 0.0f;
    std::int32_t outOfRange = 0; // section notes outside their section's lowest..highest
    std::int32_t crossings = 0;
    std::int32_t parallels = 0;
    std::int32_t largeLeaps = 0;
    float averageMotion = 0.0f; // semitones per move of the non-melody sections
    float blockMotion = 0.0f;   // share of moving step pairs where three or four sections moved in lockstep

    bool operator==(const ArrangementScore&) const = default;
};

struct ArrangementStep {
    std::int64_t start = 0;
    std::int64_t end = 0; // exclusive
    Chord chord;
    std::int32_t melody = 60;    // MIDI note of the lead note the step belongs to
    std::int32_t syllable = -1;  // that note's syllable index, -1 none
    std::uint8_t noteStart = 0;  // first piece of a lead note that is not a continuation
    std::uint8_t passing = 0;    // a piece inserted to carry a passing tone
    std::uint8_t phraseStart = 0;
    std::uint8_t phraseEnd = 0;
    std::uint8_t chordChange = 0;
    std::uint8_t afterRest = 0;  // more than 0.3 s of silence before the step
    Voicing voicing;
    SectionNotes sectionNotes;

    bool operator==(const ArrangementStep& o) const {
        return start == o.start && end == o.end && chord.sameAs(o.chord) && chord.confidence == o.chord.confidence &&
               melody == o.melody && syllable == o.syllable && noteStart == o.noteStart && passing == o.passing &&
               phraseStart == o.phraseStart && phraseEnd == o.phraseEnd && chordChange == o.chordChange &&
               afterRest == o.afterRest && voicing == o.voicing && sectionNotes == o.sectionNotes;
    }
};

struct ChoirArrangement {
    ArrangementStyle style = ArrangementStyle::Church;
    KeyScale key;
    std::int32_t variant = 0;
    std::uint64_t seed = 1;
    std::vector<ArrangementStep> steps; // after passing tones
    std::vector<Voicing> voicings;      // one per searched step, before passing tones; later takes avoid them
    ArrangementScore score;

    bool operator==(const ChoirArrangement&) const = default;
};

// ChoirHarmonyEngine::arrange arranges the timeline's lead notes over the chord spans (spans in time order; notes before the first span
// take the key's tonic triad). melodySection: -2 the style's own, -1 none, 0..3 that section. Candidates equal
// to an earlier take's voicing at the same step cost more, so takes differ; null pointers are skipped. Uses the
// engine's candidate buffer: the engine must not voice live meanwhile.

// Cost added to a candidate that repeats an earlier take's voicing at the same step.
inline constexpr float kRepeatedVoicingCost = 0.9f;

} // namespace quillmora
