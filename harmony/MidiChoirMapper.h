#pragma once

// MIDI mode: the player's held keys are the harmony. The mapper shares the held notes out over the four sections,
// each section taking a run of adjacent notes, so that every note lands where its range suits it and sections stay
// close to what they sang before. Stateless and allocation-free; runs on the audio thread.

#include "harmony/Divisi.h"

#include <cstdint>

namespace quillmora {

struct MidiMapSettings {
    bool fill = false;          // give each silent section a note borrowed from a neighbouring section
    std::int32_t maxNotes = 1;  // notes a section may take, used clamped to 1..3
};

struct MidiChoirMapper {
    // Considers at most twelve notes (the six lowest and six highest of an ascending list), folded into 36..86.
    // `previous` (may be null) is the last unfilled mapping, which makes a section prefer notes near its old ones.
    static void map(const int* notes, std::int32_t count, const MidiMapSettings& settings, SectionNotes& out,
                    const SectionNotes* previous = nullptr) noexcept;
};

} // namespace quillmora
