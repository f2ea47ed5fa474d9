#pragma once

// Where every singer stands. From the number of singers in each section and the stage settings, a formation
// gives the raw seats; spread, depth, per-section width and position, the singers' dragged offsets and the stage
// size then move them, the realistic stage mode keeps them inside the hall, and every singer turns toward the
// listening position at the origin. The engine lays the stage out on the audio thread whenever its inputs
// change, so nothing here allocates, locks or throws.

#include "spatial/Vec3.h"
#include "voices/Choir.h"

#include <array>
#include <cstdint>

namespace quillmora {

// Values as the Formation parameter's choices. Values above Angel are laid out as Underworld.
enum class Formation : std::uint8_t {
    Classical = 0,
    Cinematic = 1,
    Gospel = 2,
    Chamber = 3,
    Wall = 4,
    Circle = 5,
    Stadium = 6,
    Angel = 7,
    Underworld = 8,
};

// The stage inputs of one layout, filled by the engine from its parameters. Compared whole (exactly, so a NaN
// always counts as a change) to decide whether the stage must be laid out again.
struct StageSettings {
    Formation formation = Formation::Classical;
    float spread = 0.6f;
    float depth = 0.3f;
    std::uint8_t stagemode = 0; // 0 REALISTIC (kept inside the hall), 1 FREE
    float stagesize = 0.5f;     // 0.5 leaves distances from the main microphone as they are
    float mainx = 0.0f;         // main microphone position, metres
    float mainy = 0.0f;
    std::array<float, 4> width{1.0f, 1.0f, 1.0f, 1.0f}; // per section S, A, T, B
    std::array<float, 4> posx{};
    std::array<float, 4> posy{};

    bool operator==(const StageSettings&) const = default;
};

class StageModel {
public:
    static constexpr int kSections = 4;
    static constexpr int kSeats = kMaxSingersPerSection;
    static constexpr std::uint8_t kStageFree = 1;

    // A singer's displacement in metres, dragged by the user; index section x 24 + seat.
    struct Offset {
        float x = 0.0f;
        float y = 0.0f;
    };

    StageModel();

    // Raw seats 0..counts[s]-1 of every section (counts bounded to 0..24); other seats are left as they are.
    static void baseFormation(Formation formation, const int counts[4], Vec3 positions[4][24]);

    // Counts are clamped to 0..24. With no seat at all, facings and centres keep their previous values.
    void layout(const int counts[4], const StageSettings& settings);

    Vec3 positions[kSections][kSeats];
    Vec3 facings[kSections][kSeats];
    Vec3 centres[kSections];
    int counts[kSections];
    Offset offsets[kSections * kSeats];
};

} // namespace quillmora
