#pragma once

// A singer's persona: the personal habits (tuning, timing, vibrato, scoops, attack, breathing, tract size,
// level) that make one virtual singer differ from the next. A persona is drawn once from the choir seed, the
// section and the singer's index, so the same seed always gives the same choir and a singer keeps its persona
// when others join or leave. Generation is pure arithmetic and safe on the audio thread.

#include "harmony/ArrangementStyles.h"

#include <cstdint>

namespace quillmora {

struct SingerIdentity {
    std::int32_t id = 0;      // section * 24 + index
    std::int32_t section = 0; // 0 soprano .. 3 bass
    std::int32_t index = 0;   // within the section, 0..23
    std::uint64_t hash = 1;   // seeds every per-event draw of this singer
    std::int32_t voice = 0;   // which of the section's recorded voices is sung
    SectionRange range{0, 0, 0, 0, 0, 0};

    float tractScale = 1.0f;
    float f1Scale = 1.0f;
    float f2Scale = 1.0f;
    float f3Scale = 1.0f;
    float colour = 0.0f;        // -1..1
    float breathiness = 0.2f;   // 0.03..0.6
    float levelDb = 0.0f;       // -3..3
    float dynamics = 1.0f;      // 0.6..1.3
    float pitchBiasCents = 0.0f;
    float pitchPushCents = 0.0f;
    float pitchSpreadCents = 6.0f;
    float scoopCents = 30.0f;
    float scoopMs = 70.0f;
    float overshoot = 0.2f;
    float driftCents = 4.0f;
    float settleMs = 70.0f;
    float vibratoRateHz = 5.5f;
    float vibratoRateJitter = 0.25f;
    float vibratoDepthCents = 22.0f;
    float vibratoDepthJitter = 0.2f;
    float vibratoOnsetMs = 280.0f;
    float vibratoWobble = 0.15f;
    float vibratoPhase = 0.0f;  // 0..1
    float vibratoChance = 0.5f;
    float timingBiasMs = 0.0f;
    float timingSpreadMs = 9.0f;
    float releaseBiasMs = 0.0f;
    float consonantBiasMs = 0.0f;
    float consonantStrength = 1.0f;
    float vowelLagMs = 0.0f;
    float softness = 0.5f;
    float staggerSeconds = 9.0f;
    float breathNeed = 0.5f;
    float breathMs = 150.0f;

    // `count` is the number of distinct recorded voices the section offers. Singers with an index below it are
    // the section's core, each on a voice of its own; the rest share a core singer's voice and are pushed
    // further from the average so that the doubling is not heard.
    static SingerIdentity generate(std::uint64_t seed, int section, int index, int count) noexcept;
};

} // namespace quillmora
