#pragma once

// Chords for a lead that comes without them, all drawn from the seven diatonic triads of the key:
// a whole-take harmonisation, a typed chord list laid over a take, and a note-by-note live follower.

#include "analysis/PhonemeTimeline.h"
#include "harmony/KeyScale.h"

#include <cstdint>
#include <vector>

namespace quillmora {

struct MelodyHarmony {
    std::vector<ChordSpan> spans; // contiguous, from sample 0
    float confidence = 0.0f;      // 0..1
    bool fallback = false;        // the restricted I-IV-V-vi search was used
};

// Harmonises the timeline's notes in the key: notes are cut into spans of at least minSpanSeconds (within a
// phrase) and one diatonic degree is chosen per span. avoid is the ambiguous-note mask of the key estimate.
MelodyHarmony harmonizeMelody(const PhonemeTimeline& timeline, KeyScale key, double minSpanSeconds,
                              std::uint16_t avoid);

// Lays the chords over [0, totalSamples) at a fixed chord length starting at startSample, cycling the list;
// the first chord reaches back to 0 to cover a pickup. Lengths under a tenth of a second are laid at a tenth,
// and however long the take, at most 72000 spans are laid (the last one reaching the end).
std::vector<ChordSpan> chordTimelineFromList(const std::vector<Chord>& chords, double secondsPerChord,
                                             std::int64_t totalSamples, double sampleRate, std::int64_t startSample);

// Chooses the live chord note by note. Runs on the audio thread: no allocation, no lock.
struct LiveChordFollower {
    KeyScale key;               // set by the owner
    Chord chord;                // the chord in force
    bool hasChord = false;      // a chord has been chosen since the last key change
    bool majorDominant = false; // the singer sings the raised seventh (minor-type keys get a major V)
    std::uint16_t avoid = 0;    // ambiguous-note mask; 0 when the key is forced
    int degree = 0;             // scale degree of the chord in force; kept across key changes

    // Changes the key; a different key forgets the chord in force.
    void setKey(KeyScale k) noexcept {
        if (!(k == key)) {
            key = k;
            hasChord = false;
        }
    }

    // The chord for a new lead note (MIDI); phraseStart marks the first note of a phrase.
    Chord onLeadNote(int note, bool phraseStart) noexcept;
};

} // namespace quillmora
