#pragma once

// Recorded voice units (a sung vowel, a consonant noise or breath, a whole-section sound), the index that
// files one singer's units by vowel, noise class and ensemble, and the selector that picks a unit for a
// renderer's query. Indexes are built on the bank-loading thread and only read afterwards; the selectors run
// on the audio thread and neither allocate nor lock.

#include "analysis/Phoneme.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillmora {

struct SourceIdentity;

inline constexpr int kNoiseClassCount = 11; // NoiseKind 0..10, 10 = breath

enum class Articulation : std::uint8_t {
    Sustain = 0,
    Attack = 1,
    Release = 2,
    Transition = 3,
    Breath = 4,
    Whisper = 5,
    Shout = 6
};

// "sustain", "attack", ... "shout"; any value of 6 or more reads as "shout".
const char* articulationName(Articulation a) noexcept;
// The exact, case-sensitive inverse of articulationName; any other text gives Sustain.
Articulation articulationFromName(const std::string& name) noexcept;

// A unit of kind Unset is filed like a voiced unit; the readers always set a kind.
enum class UnitKind : std::uint8_t { Unset = 0, Voiced = 2, Noise = 3, Ensemble = 4 };

// The audio of one unit, shared by every copy of the unit and never changed once loaded.
struct SampleData {
    std::vector<float> samples; // mono
    double sampleRate = 48000.0;
    std::vector<float> marks;     // ascending pitch-mark positions (one per glottal period); empty for noise
    std::vector<float> markGains; // one level correction per mark, or empty
    std::int32_t loopStart = 0;   // sustained region [loopStart, loopEnd) when loopStart < loopEnd
    std::int32_t loopEnd = 0;
    float pitchHz = 0.0f; // the pitch the marks were found for
    float rms = 0.1f;     // never below 1e-5; renderers scale by 0.1 / rms
};

struct VocalUnit {
    std::int32_t index = -1; // position in the owning index's units
    UnitKind kind = UnitKind::Unset;
    Phoneme phoneme = Phoneme::AH;
    std::int32_t vowel = -1;      // reference tract 0..17 of a voiced or ensemble unit
    std::uint8_t noiseClass = 0;  // NoiseKind 1..10 of a noise unit
    float pitchHz = 0.0f;         // 0 or less: unknown
    std::int32_t dynamic = 1;     // 0 soft, 1 medium, 2 loud
    Articulation articulation = Articulation::Sustain;
    std::int32_t variant = 0;
    std::shared_ptr<const SampleData> data;
    std::string name; // file name as the bank gives it
};

struct VocalUnitIndex {
    std::vector<VocalUnit> units;
    std::array<std::vector<std::int32_t>, kTractCount> byVowel;
    std::array<std::vector<std::int32_t>, kNoiseClassCount> byNoiseClass; // list 0 stays empty
    std::vector<std::int32_t> ensemble;

    // Appends a copy with its index set and files it: ensemble units into `ensemble`, voiced (and unset)
    // units by vowel 0..17, all others by noise class 1..10. A unit that fits no list stays in `units` only.
    void add(const VocalUnit& unit);
};

struct UnitQuery {
    std::int32_t vowel = -1; // reference tract; negative: none
    std::uint8_t noiseClass = 0;
    float pitchHz = 0.0f; // 0 or less: no pitch preference
    float level = 0.5f;   // 0..1, matched against twice the unit's dynamic scale (0 soft, 0.5 medium, 1 loud)
    Articulation articulation = Articulation::Sustain;
    std::uint32_t random = 0; // the caller's draw for the tie-break
};

// Every selection returns a unit inside the identity's or layer's `units` (valid while the bank lives), or null.
struct UnitSelector {
    // 0 within 3 semitones, 1 within 5, 2 within 8, otherwise (NaN included) 3.
    static int band(float semitones) noexcept;

    // The best voiced unit of a sampled identity; a vowel without units borrows the nearest vowel tract 0..10
    // that has some.
    static const VocalUnit* selectVoiced(const SourceIdentity& identity, const UnitQuery& query) noexcept;
    // The best noise unit of a sampled identity for query.noiseClass (above 10 asks the breath list).
    static const VocalUnit* selectNoise(const SourceIdentity& identity, const UnitQuery& query) noexcept;
    // The ensemble unit of a layer nearest to vowel, pitch and level; the earliest wins a tie. No random draw.
    static const VocalUnit* selectEnsemble(const VocalUnitIndex& index, int vowel, float pitchHz,
                                           float level) noexcept;
    static const VocalUnit* selectEnsemble(const VocalUnitIndex* index, int vowel, float pitchHz,
                                           float level) noexcept;
};

} // namespace quillmora
