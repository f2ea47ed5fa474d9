#pragma once

// Divisi: a section may split and sing up to three notes at once. SectionNotes carries the notes of all four
// sections; DivisiAllocator spreads a section's singers over its notes. Both are allocation-free and run on the
// audio thread. Growing a voicing into section notes is ChoirHarmonyEngine::expandDivisi.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillmora {

enum class DivisiMode : std::uint8_t {
    Off = 0,  // never split
    Auto = 1, // split by the conductor level
    On = 2,   // split as if the level were 1
};

struct SectionNotes {
    static constexpr int kMaxNotes = 3;

    // Per section (0 soprano .. 3 bass) up to three MIDI notes; unused slots hold -1. The first slot of a section
    // holds its voicing note.
    std::array<std::array<std::int8_t, kMaxNotes>, 4> notes = {{{-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}}};
    std::array<std::uint8_t, 4> count{}; // used slots per section; 0 = silent

    void clear() noexcept {
        for (auto& n : notes)
            n = {-1, -1, -1};
        count = {};
    }

    bool has(int section, int note) const noexcept {
        for (int i = 0; i < count[static_cast<std::size_t>(section)]; ++i)
            if (notes[static_cast<std::size_t>(section)][static_cast<std::size_t>(i)] == note)
                return true;
        return false;
    }

    // Appends a note unless the section is full or already holds it; returns whether it was added.
    bool add(int section, int note) noexcept {
        const auto s = static_cast<std::size_t>(section);
        if (count[s] >= kMaxNotes || has(section, note))
            return false;
        notes[s][count[s]] = static_cast<std::int8_t>(note);
        ++count[s];
        return true;
    }

    bool operator==(const SectionNotes&) const = default;
};

struct DivisiAllocator {
    // Gives each of `singers` singers the slot (0..2) of the note it sings, or -1 for none, and writes the three
    // group sizes. A spread of 0 divides the singers evenly; 1 puts all but one singer per other note on the
    // first note. `assignment` has room for `singers` entries.
    static void allocate(std::int32_t singers, std::int32_t notes, DivisiMode mode, float spread,
                         std::int8_t* assignment, std::int32_t* groups) noexcept;
};

} // namespace quillmora
