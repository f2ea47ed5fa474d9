#pragma once

// Sung notes from a per-hop pitch: note-on, note-change and note-off decisions with MIDI note numbers, the hop
// at which each takes effect, and the pitch's deviation from the sounding note.

#include <cstdint>

namespace quillmora {

struct NoteDecision {
    bool noteOn = false;       // a note starts or changes
    bool noteOff = false;      // the sounding note ends
    std::int32_t note = -1;    // the note that starts or changes; -1 otherwise
    std::int32_t hop = 0;      // hop at which the start, change or end takes effect; 0 when none
    bool continuation = false; // the new note replaces a sounding one without a break
    float cents = 0.0f;        // this hop's deviation from the sounding note, -200..200; 0 when none
};

struct NoteTracker {
    bool active = false;
    std::int32_t note = -1;      // MIDI note of the sounding note
    std::int32_t candidate = -1; // possible new note, -1 none
    std::int32_t candidateHops = 0;
    std::int32_t candidateStart = 0;
    std::int32_t unvoicedHops = 0;
    std::int32_t changeHops = 11; // steady hops a change must hold
    std::int32_t onsetCount = 0;  // pitches collected for an onset, 0..3
    std::int32_t onsetStart = 0;
    std::int32_t voicedStart = -1; // hop at which the current voiced stretch began, -1 unvoiced
    std::int32_t weakHops = 0;
    std::int32_t maxWeakHops = 15; // low-clarity hops skipped before an onset at most
    float lastMidi = 60.0f;        // fractional MIDI pitch of the previous voiced hop
    float onsetPitch[3] = {};

    // Sets the hop counts for a frame rate (45 ms to change, 60 ms of weak onset) and resets. Frame rates
    // below 1 per second (or not finite) count as 1.
    void prepare(float frameRate) noexcept;
    void reset() noexcept;

    // One hop. `hz` is the tuning-corrected pitch; a hop is unvoiced when `voiced` is false or `hz` is not a
    // positive finite number. Hops must come in increasing order.
    NoteDecision process(std::int32_t hop, float hz, bool voiced, float clarity) noexcept;

    // The sounding note or -1.
    std::int32_t soundingNote() const noexcept { return active ? note : -1; }
};

} // namespace quillmora
