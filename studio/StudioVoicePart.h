#pragma once

// The STUDIO voice of one part: the slot's guide, as the choir engine sang it, re-shaped frame by frame so
// that its spectral envelope follows the timbre profile of the singer cast to the slot, for the content class
// of the lead at that moment, the part's pitch and its level; a vocal-tract factor other than 1 warps the
// profile along frequency. With QUILLMORA_STUDIO_AI_PARTS naming a folder, a ready-made recording of the slot
// found there is taken instead (shaped only by the guard and phases). Runs on a pool worker per part; reads the
// analysis and the profiles and writes only its own result.

#include "studio/SlotAnalysis.h"
#include "studio/TimbreProfiles.h"
#include "studio/VoiceShaping.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace quillmora::studio {

// The seeded hash of a choir seed and a slot under a constant, as the studio's per-slot seeds use it.
std::uint64_t slotHash(std::uint64_t seed, std::uint64_t slot, std::uint64_t constant) noexcept;

inline constexpr std::uint64_t kPhaseHashConstant = 0x395feb66723138c8ull;

// The envelope shaping every sung part starts from, STUDIO voice and AI singer alike: the part's pitch, the
// high-note guard (not for kind 1, or with QUILLMORA_STUDIO_NO_GUARD) and its seeded phases (none with
// QUILLMORA_STUDIO_NO_PHASE).
VoiceShaping partShaping(const Part& part, std::uint64_t choirSeed, float contemporary);

// The profile envelope (128 bands) read at each band's centre divided by `tract`, by linear interpolation
// between band centres (held at the ends).
std::vector<float> warpEnvelope(const std::vector<float>& envelope, float tract);

struct StudioVoiceInput {
    const Part* part = nullptr;
    const std::vector<float>* guide = nullptr; // the slot's guide track
    // When set, the guide's own samples, handed over: the voice is sung over them rather than beside them.
    std::vector<float>* ownGuide = nullptr;
    double guideRate = 48000.0;
    const std::vector<std::int32_t>* classes = nullptr; // content class per lead content frame
    const TimbreProfiles* profiles = nullptr;
    float contemporary = 0.0f;
    std::uint64_t seed = 0; // the engine seed
    bool profile = false;
};

// The part sung by the STUDIO voice, at the guide rate, the guide's length and RMS. `timer` is used and
// advanced for the profiling prints.
std::vector<float> renderStudioVoicePart(const StudioVoiceInput& in, std::chrono::steady_clock::time_point& timer);

} // namespace quillmora::studio
