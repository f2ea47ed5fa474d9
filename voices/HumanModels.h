#pragma once

// The human side of a choir: how far each singer's notes, consonants and releases stray from the score, when
// a singer breathes, and the conductor macro that scales the whole performance. Every result is a pure
// function of the persona, the section's macros and a per-event key, so a render repeats exactly. Everything
// here is arithmetic only and safe on the audio thread.

#include "analysis/Phoneme.h"
#include "voices/SingerIdentity.h"

#include <cstdint>

namespace quillmora {

// One section's performance controls. The defaults are the neutral values singers carry before the engine
// first configures them.
struct PerformanceMacros {
    float human = 0.6f;        // amount of human variation, 0..1
    float looseness = 0.35f;   // ensemble looseness, 0..1
    float power = 0.5f;        // 0..1
    float diction = 0.5f;      // 0..1
    float vibrato = 0.5f;      // vibrato amount, 0..1
    float vibratoDepth = 1.0f; // depth multiplier, unclamped
    float raggedness = 0.0f;   // extra spread of timing, scoops and drift, 0 or more
    float chest = 0.0f;        // chest-voice weight, -1..1 (head voice below 0)
    float breath = 0.4f;       // breathing amount, 0..1
};

// The conductor macro expanded; the defaults are those of the macro at 0.5.
struct ConductorState {
    float macro = 0.5f;
    float activeFraction = 1.0f;  // share of the requested singers that sing
    float powerOffset = 0.0f;
    float intensity = 0.7f;       // strength of notes the engine sings on its own
    float vibratoDepth = 1.0f;
    float dictionOffset = 0.0f;
    float loosenessOffset = 0.0f;
    float roomMicScale = 1.0f;
    float closeMicScale = 1.0f;
    float lateReverbScale = 1.1f;
    float gain = 1.0f;            // choir output, +-5 dB over the macro's range

    // x is limited to 0..1.
    static ConductorState fromMacro(float x) noexcept;
};

// A note's deviations; the defaults are what a note carries when no model ran.
struct NoteDeviations {
    float timingMs = 0.0f;        // -30..110
    float pitchCents = 0.0f;      // -50..50
    float scoopCents = 0.0f;      // negative scoops from above
    float scoopMs = 70.0f;
    float overshootCents = 0.0f;
    float settleMs = 70.0f;
    float vibratoRateHz = 5.5f;
    float vibratoDepthCents = 20.0f; // 0..90
    float vibratoOnsetMs = 280.0f;
    float loudness = 1.0f;        // 0.6..1.4
    float attackMs = 40.0f;       // 8..160
};

struct ConsonantDeviations {
    float timingMs = 0.0f;    // -30..66
    float level = 1.0f;       // 0.05..2.5
    float lengthScale = 1.0f; // 0.6..1.5
};

struct ReleaseDeviations {
    float timingMs = 0.0f;   // -30..110
    float releaseMs = 90.0f; // 35..220
};

struct BreathPlan {
    bool breathe = false;
    float leadMs = 0.0f;   // how long before the phrase the breath starts
    float lengthMs = 0.0f;
    float level = 0.0f;
};

// `key` tells one event of a singer from the next (the engine counts notes, phonemes or breaths); the same
// persona, macros and key always give the same deviations.
struct HumanPerformanceModel {
    // `strength` 0..1 (clamped); `slurred` for a note sent as the continuation of a sounding one.
    static NoteDeviations note(const SingerIdentity& singer, const PerformanceMacros& macros, std::uint32_t key,
                               float strength, bool slurred) noexcept;
    static ConsonantDeviations consonant(const SingerIdentity& singer, const PerformanceMacros& macros,
                                         std::uint32_t key, Phoneme phoneme) noexcept;
    static ReleaseDeviations release(const SingerIdentity& singer, const PerformanceMacros& macros,
                                     std::uint32_t key) noexcept;
};

struct BreathModel {
    static BreathPlan phraseBreath(const SingerIdentity& singer, const PerformanceMacros& macros,
                                   std::uint32_t key) noexcept;
    // Seconds until the next staggered breath on a long note.
    static float staggerInterval(const SingerIdentity& singer, std::uint32_t key) noexcept;
};

} // namespace quillmora
