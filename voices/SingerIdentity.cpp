/*
 * Turns a choir seed, a section and a singer's index into a persona without touching shared state.
 * The three numbers are hashed into one value, which seeds a local generator whose clamped normal
 * draws fill the personal fields. The voice count stays out of the hash, but it decides the shared
 * voice and how widely tract and formants scatter. Last, the section's range is copied and its
 * inner zones are moved.
 */
#include "voices/SingerIdentity.h"

#include "analysis/Random.h"

#include <algorithm>
#include <cmath>

namespace quillmora {

namespace {

// One persona's draws, taken strictly in the order the fields are filled: the draw order is part of what
// keeps a seed's choir the same from one version to the next.
struct PersonaDraws {
    Xorshift64Star rng;

    // A draw outside the limits is clamped, not repeated: for levelDb, a normal value of 2.5 gives
    // 3.25 and ends at 3.
    float normal(float mean, float sd, float lo, float hi) noexcept {
        return std::clamp(mean + sd * rng.normal(), lo, hi);
    }
};

} // namespace

SingerIdentity SingerIdentity::generate(std::uint64_t seed, int section, int index, int count) noexcept {
    SingerIdentity p;
    p.id = index + 24 * section;
    p.section = section;
    p.index = index;
    p.hash = splitmix(combine(splitmix(combine(seed, std::int32_t{section + 101})), std::int32_t{index + 7}));

    // The lowest bit is set because a xorshift generator started at zero would stay there.
    PersonaDraws d{Xorshift64Star(splitmix(p.hash) | 1u)};

    // Zero or less acts as one, so the modulo stays valid. With three voices, index 4 sings voice
    // 1 and is not core.
    const int voices = std::max(count, 1);
    p.voice = index % voices;
    const bool core = index < voices;

    if (core) {
        p.tractScale = d.normal(1.0f, 0.012f, 0.975f, 1.025f);
    } else {
        float v = d.normal(1.0f, 0.035f, 0.93f, 1.07f);
        // A doubling singer too close to the average is moved out: 1.01 becomes 0.975 or 1.025.
        // This takes one extra draw, so the later fields come from further along the stream.
        if (std::fabs(v - 1.0f) < 0.015f)
            v = d.rng.next() < 0.5f ? 0.975f : 1.025f;
        p.tractScale = v;
    }
    const float formantSd = core ? 0.008f : 0.02f;
    p.f1Scale = d.normal(1.0f, formantSd, 0.95f, 1.05f);
    p.f2Scale = d.normal(1.0f, formantSd, 0.95f, 1.05f);
    p.f3Scale = d.normal(1.0f, formantSd, 0.95f, 1.05f);

    p.colour = d.normal(0.0f, 0.4f, -1.0f, 1.0f);
    p.breathiness = d.normal(0.22f, 0.12f, 0.03f, 0.6f);
    p.levelDb = d.normal(0.0f, 1.3f, -3.0f, 3.0f);
    p.dynamics = d.normal(1.0f, 0.15f, 0.6f, 1.3f);
    // Whole semitones, -2 to 2. Used only for the range below, but moving the draw would change
    // every field after it.
    const int shift = static_cast<int>(std::round(d.normal(0.0f, 1.2f, -2.0f, 2.0f)));

    p.pitchBiasCents = d.normal(0.0f, 5.0f, -12.0f, 12.0f);
    p.pitchPushCents = d.normal(1.5f, 3.0f, -5.0f, 8.0f);
    p.pitchSpreadCents = d.normal(6.0f, 2.5f, 1.5f, 13.0f);
    p.scoopCents = d.normal(28.0f, 16.0f, 0.0f, 70.0f);
    p.scoopMs = d.normal(75.0f, 25.0f, 30.0f, 150.0f);
    p.overshoot = d.normal(0.2f, 0.18f, 0.0f, 0.7f);
    p.driftCents = d.normal(5.5f, 2.0f, 1.5f, 11.0f);
    p.settleMs = d.normal(75.0f, 28.0f, 30.0f, 170.0f);
    p.vibratoRateHz = d.normal(section < 2 ? 5.3f : 5.1f, 0.6f, 4.0f, 6.9f);
    p.vibratoRateJitter = d.normal(0.25f, 0.1f, 0.05f, 0.5f);
    p.vibratoDepthCents = d.normal(20.0f, 9.0f, 4.0f, 50.0f);
    p.vibratoDepthJitter = d.normal(0.2f, 0.08f, 0.05f, 0.4f);
    p.vibratoOnsetMs = d.normal(300.0f, 110.0f, 90.0f, 650.0f);
    p.vibratoWobble = d.normal(0.18f, 0.08f, 0.03f, 0.45f);
    p.vibratoPhase = d.rng.next();

    p.timingBiasMs = d.normal(5.0f, 9.0f, -14.0f, 28.0f);
    p.timingSpreadMs = d.normal(9.0f, 3.0f, 3.5f, 17.0f);
    p.releaseBiasMs = d.normal(0.0f, 14.0f, -30.0f, 35.0f);
    p.consonantBiasMs = d.normal(0.0f, 6.0f, -12.0f, 14.0f);
    p.consonantStrength = d.normal(1.0f, 0.18f, 0.6f, 1.4f);
    p.vowelLagMs = d.normal(4.0f, 4.0f, 0.0f, 14.0f);
    p.softness = d.normal(0.5f, 0.2f, 0.0f, 1.0f);
    p.staggerSeconds = d.normal(9.0f, 2.2f, 5.0f, 15.0f);
    p.breathNeed = d.normal(0.5f, 0.2f, 0.1f, 1.0f);
    p.breathMs = d.normal(160.0f, 80.0f, 30.0f, 380.0f);
    p.vibratoChance = d.normal(0.55f, 0.25f, 0.05f, 1.0f);

    // The outer limits are the section's hard limits; only the comfortable and stretch zones move.
    const SectionRange& r = sectionRange(section);
    p.range.lowest = r.lowest;
    // A downward shift may not push the stretch zone past the hard limit.
    p.range.lowStretch = std::max(r.lowStretch + shift, r.lowest);
    p.range.comfortLow = r.comfortLow + shift;
    p.range.comfortHigh = r.comfortHigh + shift;
    p.range.highStretch = std::min(r.highStretch + shift, r.highest);
    p.range.highest = r.highest;
    return p;
}

} // namespace quillmora
