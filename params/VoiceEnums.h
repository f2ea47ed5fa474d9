#pragma once

// Enumerations of the singers' choice parameters. The parameter record stores them as 8-bit indices; the voice
// code reads those indices through these types.

#include <cstdint>

namespace quillmora {

// Values as the Tone parameter's choices.
enum class VoiceTone : std::uint8_t { Natural = 0, Operatic = 1, Belt = 2, OpenChest = 3, Nasal = 4 };

// Values as the Sing On parameter's choices; Words sings the lead's words, the others one vowel or a hum.
enum class SingOn : std::uint8_t { Words = 0, Aah = 1, Ooh = 2, Oh = 3, Mm = 4 };

// Values as the Choir Type parameter's choices.
enum class ChoirType : std::uint8_t {
    Mixed = 0,
    Gospel = 1,
    Quillmora = 2,
    Children = 3,
    Women = 4,
    Men = 5,
    PopBacking = 6,
    SoulStack = 7,
    Chamber = 8,
    Epic = 9,
    GangVocals = 10,
};

} // namespace quillmora
