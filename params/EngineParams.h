#pragma once

// The engine's complete settings as one plain value record. The processor refills one from the host parameters
// every block and hands it to the engine by copy; presets store whole records and the morph blends two of them.
// Fields are named after their parameter ids and hold the engine's own units: keys and melody voice offset from
// their host values, the three microphone levels as linear gains, the reverb amount as a fraction, every other
// level in dB. The record checks no ranges: a few presets deliberately hold values just outside a parameter's
// range. Conversions to and from host values live only in the parameter table's getters and setters.

#include <array>
#include <cstdint>

#include "harmony/Sections.h"

namespace quillmora {


struct SectionParams {
    bool enable = true;
    bool mute = false;
    bool solo = false;
    std::int32_t people = 0;  // 0 = automatic, else 1..24
    float level = 0.0f;       // dB
    float width = 1.0f;       // stereo width factor 0.2..3
    float posx = 0.0f;        // position offset, metres
    float posy = 0.0f;
    float power = 0.0f;       // adjustments -1..1 of the choir-wide macros
    float human = 0.0f;
    float tight = 0.0f;
    float vibrato = 0.0f;
    float diction = 0.0f;
    float formant = 0.0f;     // -1..1
    std::int32_t octave = 0;  // -1, 0 or 1
    std::uint8_t follow = 1;  // FollowInterval index: 0 Off .. 14 Custom
    std::int32_t followcustom = 0; // scale steps -14..14, used when follow is Custom

    bool operator==(const SectionParams&) const = default;
};

struct RoomSettings {
    float roomsize = 0.5f;
    float roomabsorb = 0.4f;
    float roomdiffusion = 0.7f;
    float reverbtime = 2.0f; // seconds, 0.2..8
    float roomearly = 0.7f;  // 0..1.5
    float roomlate = 0.6f;   // 0..1.5

    bool operator==(const RoomSettings&) const = default;
};

// Positions and distances in metres; the three levels are linear gains.
struct MicSettings {
    std::uint8_t mictype = 0; // 0 AB, 1 ORTF, 2 XY, 3 Mid/Side, 4 Decca Tree, 5 Binaural
    float mainx = 0.0f;
    float mainy = 0.0f;
    float mainz = 3.0f;
    float mainspacing = 0.6f;
    float roomx = 0.0f;
    float roomy = -8.0f;
    float roomz = 4.5f;
    float roomspacing = 4.0f;
    float closedist = 1.2f;
    float closeMicHeight = 2.1f;    // no parameter reaches it
    float mainlevel = 1.0f;         // 0 dB
    float closelevel = 0.3548134f;  // -9 dB
    float roomlevel = 0.5011872f;   // -6 dB

    bool operator==(const MicSettings&) const = default;
};

constexpr SectionParams sectionDefaults(std::uint8_t follow) noexcept {
    SectionParams s;
    s.follow = follow;
    return s;
}

// Choice values of `mode` and `source` that code beyond the parameter table tests against.
namespace choice {
inline constexpr std::uint8_t kFollowMode = 0;
inline constexpr std::uint8_t kArrangeMode = 1;
inline constexpr std::uint8_t kMidiMode = 2;
inline constexpr std::uint8_t kLiveInput = 0;
inline constexpr std::uint8_t kCaptured = 1;
inline constexpr std::uint8_t kStep = 2;
} // namespace choice

struct EngineParams {
    std::uint8_t mode = 1;           // 0 FOLLOW, 1 ARRANGE, 2 MIDI
    std::uint8_t source = 0;         // 0 LIVE INPUT, 1 CAPTURED, 2 STEP (MIDI words)
    std::int32_t key = -1;           // -1 automatic, else pitch class 0..11 (host value - 1)
    std::uint8_t scale = 0;          // ScaleType index
    std::uint8_t style = 4;          // ArrangementStyle index, 4 = CHURCH
    std::int32_t melody = -2;        // -2 harmony decides, -1 nobody, 0..3 section (host value - 2)
    bool followdiatonic = true;
    std::uint8_t divisi = 1;         // 0 OFF, 1 AUTO, 2 ON
    float unison = 0.0f;
    float density = 1.0f;
    std::int32_t take = 0;           // rehearsal take 0..3
    bool midifill = true;
    std::int32_t people = 24;        // whole choir, 4..64
    float conductor = 0.5f;
    float tightness = 0.65f;
    float human = 0.6f;
    float power = 0.5f;
    float diction = 0.5f;
    float vibrato = 0.5f;
    float breath = 0.4f;
    float expression = 0.8f;
    float pitchfollow = 0.35f;
    std::uint8_t voicesource = 0;    // 0 LEAD VOCAL, 1 CHOIR SINGERS
    std::uint8_t register_ = 1;      // 0 AROUND LEAD, 1 CHOIR RANGES (id "register")
    std::uint8_t choir = 0;          // ChoirType index 0..10
    std::uint8_t leadvoice = 0;      // 0 AUTO, 1 MAN, 2 WOMAN, 3 CHILD
    std::uint8_t followstack = 0;    // 0 CUSTOM (per section), 1..7 fixed stacks
    bool answer = false;             // call and response
    std::uint8_t drone = 0;          // 0 OFF, 1 HOME NOTE, 2 HOME & FIFTH, 3 CHORD ROOTS
    std::uint8_t suboctave = 0;      // 0 OFF, 1 A FEW, 2 HALF THE BASSES
    std::uint8_t tone = 0;           // VoiceTone index
    std::uint8_t singon = 0;         // SingOn index
    std::uint8_t quality = 0;        // 0 LIVE, 1 STUDIO
    std::array<SectionParams, kNumSections> sections = {sectionDefaults(4), sectionDefaults(1),
                                                        sectionDefaults(5), sectionDefaults(3)};
    std::uint8_t formation = 0;      // 0 CLASSICAL .. 8 UNDERWORLD
    float spread = 0.6f;
    float depth = 0.3f;
    float stagesize = 0.5f;          // close (0) to spread out (1)
    float leadx = 0.0f;              // lead singer position, metres
    float leady = 0.0f;
    std::int32_t answertime = 0;     // answer timing index 0..10
    bool copyruns = false;
    bool bypass = false;
    bool leadmute = false;
    bool leadsolo = false;
    bool homeMicSet = false;         // no parameter: set by the processor's snapshot
    float homeMicX = 0.0f;           // no parameter: the current preset's main microphone position
    float homeMicY = 0.0f;
    std::uint8_t stagemode = 0;      // 0 REALISTIC, 1 FREE
    RoomSettings room;
    MicSettings mics;
    float reverb = 1.0f;             // fraction; the host shows percent
    float echo = 0.0f;
    std::int32_t echotime = 3;       // 0 1/16 .. 5 1/2, 3 = 1/4
    float echofeedback = 0.3f;       // 0..0.85
    float drylevel = 0.0f;           // dB
    float choirlevel = 0.0f;         // dB
    float blend = 0.5f;
    float body = 0.0f;
    float outgain = 0.0f;            // dB
    std::int32_t morphtarget = 0;    // preset index 0..46
    float morph = 0.0f;
    std::uint64_t seed = 0x5b9f3e26; // replaced by the processor's own seed in every snapshot

    bool operator==(const EngineParams&) const = default;
};

// The default record, for code that needs a field's default without building a record.
inline constexpr EngineParams kDefaultParams{};

} // namespace quillmora
