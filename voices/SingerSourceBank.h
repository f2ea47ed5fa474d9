#pragma once

// The voices a choir is cast from: singer source identities (a parametric voice recipe, and recorded units
// for a sampled singer), one ensemble layer per section, and the synthetic development bank that sings
// until a real bank is loaded. A bank is filled on one thread and then shared read-only by pointer to const.

#include "analysis/Phoneme.h"
#include "voices/VocalUnit.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillmora {

inline constexpr int kBankSections = 4; // soprano, alto, tenor, bass

struct VowelRecipe {
    std::array<float, 5> formantHz = {600.0f, 1200.0f, 2500.0f, 3300.0f, 3900.0f}; // F1..F5
    std::array<float, 5> bandwidthHz = {80.0f, 90.0f, 120.0f, 150.0f, 200.0f};
    float gainDb = 0.0f;
};

struct NoiseRecipe {
    float centreHz = 6000.0f; // band-pass centre
    float q = 1.2f;
    float lowCutHz = 2000.0f; // one-pole high-pass after the band-pass
    float attackMs = 8.0f;
    float releaseMs = 40.0f;
    float holdMs = 0.0f; // burst length before the release, for noises that do not sustain
    float level = 0.5f;
    std::uint8_t sustained = 0;    // lasts until released
    std::uint8_t throughTract = 0; // fed through the singer's formant filter
    float whiteMix = 0.25f;        // unfiltered white noise added to the band-passed noise
};

struct SourceIdentity {
    std::string name;
    // The voice recipe: everything from `section` to `levelDb`, copied as a whole.
    std::int32_t section = 0; // 0 soprano .. 3 bass
    bool sampled = false;     // sings from its recorded units
    float openQuotient = 0.6f;
    float tilt = 0.0f;
    float aspiration = 0.06f;
    float jitter = 0.006f;
    float shimmer = 0.04f;
    float f4Hz = 3300.0f;
    float f5Hz = 3900.0f;
    float bandwidthScale = 1.0f;
    std::array<VowelRecipe, kTractCount> vowels{};
    std::array<NoiseRecipe, kNoiseClassCount> noises{};
    float levelDb = 0.0f;

    VocalUnitIndex units;
    std::string license;
    std::string attribution;
};

struct SingerSourceBank {
    std::string name;
    std::string description;
    bool developmentOnly = false;
    std::array<VocalUnitIndex, kBankSections> ensembles; // only their ensemble lists are sung
    std::vector<SourceIdentity> identities;
    std::array<std::vector<std::int32_t>, kBankSections> bySection; // positions into identities

    // Appends the identity, files its position under its section (clamped to 0..3) and returns the position.
    int addIdentity(SourceIdentity&& identity);

    // The index-th singer of a section, wrapping past the end; a section without singers wraps over all
    // identities. Section is clamped to 0..3, a negative index read as 0. Never null: a bank without any
    // identity answers with a default (neutral, parametric) identity.
    const SourceIdentity* identity(int section, int index) const noexcept;

    // One line: name, section sizes, sampled singers, recorded units and the sections with ensemble layers.
    std::string summary() const;

    // count synthetic singers per section from the seed alone; count 0 or less gives no identities.
    static std::unique_ptr<SingerSourceBank> createDevelopmentBank(int count, std::uint64_t seed);
};

// The seed of the development bank the engine and the bank readers build.
inline constexpr std::uint64_t kDevelopmentBankSeed = 0x71e0b5c3ull;

} // namespace quillmora
