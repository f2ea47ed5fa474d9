#pragma once

// Who sings: the eleven choir types (which kind of voice sings each section, how the singers are shared out,
// each section's note range and how the type colours the performance) and the roster of the 96 possible
// singers with the number asked for and singing in each section. The roster is a plain value; nothing here
// allocates, so the engine may reseed and resize it on the audio thread.

#include "params/VoiceEnums.h"
#include "voices/SingerIdentity.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillmora {

enum class VoiceKind : std::int32_t { Women = 0, Men = 1, Children = 2 };

inline constexpr std::int32_t kMaxSingersPerSection = 24;

struct SectionVoice {
    const char* label; // "-" for a section the type does not use
    VoiceKind kind;
    float weight;      // share when singers are shared out; 0 = unused
    std::int32_t low;  // MIDI range
    std::int32_t high;
};

struct ChoirTypeProfile {
    const char* name;
    const char* description;
    std::array<SectionVoice, 4> sections; // soprano, alto, tenor, bass
    std::int32_t defaultSingers;
    std::int32_t defaultStyle; // ArrangementStyle index
    // Folded into the section macros by the engine: the scale multiplies the vibrato depth, the offsets add.
    float vibratoScale;
    float loosenessOffset;
    float powerOffset;
    float breathOffset;
    float raggedness;
    float chestOffset;
    float dictionOffset;
    float shout; // 1 only for shouted gang vocals
};

// Values above the last type read as its row. The reference is valid for the life of the program.
const ChoirTypeProfile& choirTypeProfile(ChoirType type) noexcept;

// How far (0..1) the type calls for contemporary rather than classical voices; 0 for unknown types.
float contemporaryVoices(ChoirType type) noexcept;

struct ChoirSection {
    std::int32_t section = 0;
    std::int32_t active = 0;    // singing now
    std::int32_t requested = 0; // asked for, 0..24
    std::array<SingerIdentity, kMaxSingersPerSection> singers{};
};

struct Choir {
    std::uint64_t seed = 0;
    std::array<ChoirSection, 4> sections{};

    // Seeds the roster with 0x5b9f3e26 and 12 voices per section; no singer is asked for yet.
    Choir() noexcept;

    // Regenerates all 96 personas; `counts` are the recorded voices each section offers. The asked-for and
    // singing counts are kept.
    void setSeed(std::uint64_t newSeed, int count) noexcept;
    void setSeed(std::uint64_t newSeed, const std::array<int, 4>& counts) noexcept;

    // Shares `total` singers (at most 96) between the sections: a fixed count above 0 is taken as given (at
    // most 24), the automatic sections share the rest by weight with the largest remainders rounded up.
    // Disabled sections get 0.
    static void distributePeople(int total, const std::array<float, 4>& weights, const std::array<int, 4>& fixed,
                                 const std::array<bool, 4>& enabled, std::array<int, 4>& out) noexcept;

    // Sets the asked-for counts (limited to 0..24) and sings `fraction` of each, rounded, at least one in every
    // section that asked for any. Returns the number of singers singing.
    int setActive(const std::array<int, 4>& counts, float fraction) noexcept;

    // Persona of global singer g: singer g mod 24 of section g / 24 (g limited to 0..95).
    const SingerIdentity& singer(int g) const noexcept {
        const int i = g < 0 ? 0 : (g > 95 ? 95 : g);
        return sections[static_cast<std::size_t>(i / kMaxSingersPerSection)]
            .singers[static_cast<std::size_t>(i % kMaxSingersPerSection)];
    }
};

} // namespace quillmora
