#pragma once

// One singer's voice. It sings from the recorded units of its singer (pitch-synchronous grains around the
// units' pitch marks, with up to four units crossfading) or, when the singer is not sampled or no unit is
// near the wanted pitch, from a parametric voice: a polynomial glottal pulse with jitter, shimmer and
// aspiration through two tilt low-passes and five gliding formant resonators. Two noise voices add
// consonants and breaths, two follow voices the lead's sibilance. Everything after `prepare` runs on the
// audio thread without allocation or locks; the bound identity belongs to a bank that outlives the binding.
//
// Unit audio comes from files a user installs, so every read is bounds-checked and units whose sample rate,
// pitch or marks are unusable are skipped rather than trusted.

#include "analysis/Phoneme.h"
#include "analysis/Random.h"
#include "voices/SingerRenderer.h"

#include <array>
#include <cstdint>

namespace quillmora {

struct SampleData;
struct VocalUnit;

class UnitRenderer final : public ISingerRenderer {
public:
    static constexpr int kMaxBlock = 64;
    static constexpr int kSlotCount = 4;
    static constexpr int kGrainCount = 40;
    static constexpr int kSampledVowels = 11; // vowel tracts 0..10
    static constexpr std::int32_t kIdleForever = 1 << 30;

    enum class Mode : std::uint8_t {
        Hybrid = 0,        // recorded units with the parametric voice as fallback
        Synthetic = 1,     // parametric voice and synthetic noise only
        RecordedUnits = 2, // recorded units even far from their pitch
    };

    struct Resonator {
        float gain = 1.0f, a1 = 0.0f, a2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    };

    struct NoiseVoice {
        std::uint8_t active = 0, sustained = 0, released = 0, throughTract = 0;
        float envelope = 0.0f, attackStep = 0.0f, releaseCoef = 0.999f, gain = 0.0f, whiteMix = 0.25f;
        std::int32_t holdSamples = 0, sustainSamples = -1;
        std::int32_t stage = 0; // 0 attack, 1 hold, 2 release
        // Trapezoidal state-variable band-pass.
        float g = 0.1f, k = 1.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f, ic1eq = 0.0f, ic2eq = 0.0f;
        float lowCutState = 0.0f, lowCutCoef = 1.0f;
        const SampleData* sample = nullptr; // recorded noise, or null for synthetic noise
        double position = 0.0, step = 1.0;
        std::int32_t direction = 1;
    };

    // One recorded unit being played.
    struct UnitSlot {
        const VocalUnit* unit = nullptr; // null: free
        double position = 0.0;           // in samples of the unit
        double turnLow = 0.0, turnHigh = 0.0;
        std::int32_t direction = 1;
        bool looping = false;
        float gain = 0.0f, targetGain = 0.0f;
    };

    struct Grain {
        std::uint8_t active = 0;
        const SampleData* sample = nullptr;
        double position = 0.0, step = 1.0; // source samples; source samples per output sample
        float windowPhase = 0.0f, windowStep = 0.0f;
        float gain = 0.0f;
    };

    // Continuous sibilance that follows the lead (classes S/Z and SH/ZH).
    struct FollowVoice {
        const SampleData* sample = nullptr;
        double position = 0.0;
        std::int32_t direction = 1;
        float level = 0.0f, target = 0.0f;
        float g = 0.1f, k = 1.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f, ic1eq = 0.0f, ic2eq = 0.0f;
        float lowCutState = 0.0f, lowCutCoef = 1.0f;
        float whiteMix = 0.25f;
    };

    // The frame's vowel mix mapped onto the vowels the singer has units for.
    struct SampledMix {
        std::int32_t vowelA = -1, vowelB = -1; // sampled vowels 0..10, -1 none
        float weightA = 0.0f, weightB = 0.0f;  // summing to 1
        float lowpassHz = 20000.0f;
        float gain = 1.0f;
    };

    // ISingerRenderer
    const char* backendName() const override;
    void prepare(double sampleRate) override;
    void reset(std::uint64_t seed) override;
    void setIdentity(const SourceIdentity* identity) override;
    void triggerNoise(NoiseUnit unit, float level, float lengthScale, float holdMs, unsigned random) override;
    void releaseNoise() override;
    void render(float* out, int count, const VoiceFrame& frame) override;
    bool isIdle() const override { return silentSamples > idleAfter; }
    void wake() override { silentSamples = 0; }

    // Targets of the two follow voices (S band, SH band), each limited to 0..2; set every block.
    void followNoise(float levelS, float levelSh) noexcept;
    // Either consonant or breath noise voice still sounds.
    bool noiseActive() const noexcept { return noiseVoices[0].active != 0 || noiseVoices[1].active != 0; }

    // The steps of render, open so that their effect can be examined one by one.
    void renderNoise(float* out, float* tractIn, int count) noexcept;
    void updateTract(const VoiceFrame& frame, int count) noexcept;
    void renderParametric(float* out, int count, const VoiceFrame& frame) noexcept;
    // Output power of the low harmonics of f0 through the current resonators and two tilt corners.
    float harmonicEnergy(float f0, float cornerA, float cornerB) const noexcept;
    SampledMix resolveSampledMix(const VoiceFrame& frame) noexcept;
    void renderSampled(float* out, int count, const VoiceFrame& frame) noexcept;
    void spawnGrain(UnitSlot& slot, const VoiceFrame& frame, float periodSamples, float offset) noexcept;
    void prepareFollow() noexcept;
    void renderFollow(float* out, int count) noexcept;

    // State, readable by the owner (the engine's debug view reads the statistics).
    double sampleRate = 48000.0;
    Mode mode = Mode::Hybrid;
    const SourceIdentity* identity = nullptr;
    // The bound identity's formants as logarithms, made on the first tract update after a binding.
    std::array<std::array<float, 5>, kTractCount> logFormantHz{};
    bool logFormantsReady = false;
    Noise32 noiseState{0x12345678u};

    // Glottal oscillator.
    float phase = 0.0f, periodFactor = 1.0f, ampFactor = 1.0f;

    // Current tract.
    std::array<float, 5> formantHz = {600.0f, 1200.0f, 2500.0f, 3300.0f, 3900.0f};
    std::array<float, 5> bandwidthHz = {80.0f, 90.0f, 120.0f, 150.0f, 200.0f};
    float gainDb = 0.0f;
    bool tractReady = false;
    std::array<Resonator, 5> resonators{};

    // Source filters.
    float tiltState1 = 0.0f, tiltCoef1 = 1.0f, tiltState2 = 0.0f, tiltCoef2 = 1.0f;
    float breathNoiseLp = 0.0f, breathNoiseCoef = 1.0f, presenceLp = 0.0f, presenceCoef = 1.0f;
    float amp = 0.0f; // current voice amplitude
    float dcIn = 0.0f, dcOut = 0.0f;
    float referenceEnergy = 1.0f, normGain = 1.0f;

    // Sampled voice.
    std::array<UnitSlot, kSlotCount> unitSlots{};
    std::array<Grain, kGrainCount> grains{};
    float grainTimer = 0.0f; // output samples until the next grain epoch
    const VocalUnit* currentUnit = nullptr;
    std::array<const VocalUnit*, kSampledVowels> unitCache{};
    std::array<float, kSampledVowels> cachePitch{};
    std::int32_t lastVowel = 2;
    std::uint32_t grainRandom = 0;
    float rateScale = 1.0f;
    float toneLp = 0.0f, toneCoef = 1.0f;
    float aliasLp1 = 0.0f, aliasCoef1 = 1.0f, aliasLp2 = 0.0f, aliasCoef2 = 1.0f;
    float aliasWet = 0.0f, aliasCutoffHz = 20000.0f, aliasGain = 1.0f;
    std::array<std::int32_t, 4> bandCounts{}; // blocks per distance band of the main unit (3 = too far)
    float lastSemitones = 0.0f;
    bool farFromUnit = false;

    std::array<FollowVoice, 2> followVoices{};
    const SourceIdentity* followIdentity = nullptr;

    std::array<NoiseVoice, 2> noiseVoices{};
    std::uint8_t lastNoiseClass = 0;
    std::array<float, kMaxBlock> tractNoise{}; // this block's noise into the formant filter
    std::int32_t silentSamples = kIdleForever;
    std::int32_t idleAfter = 4800;

private:
    void freeSlots() noexcept;
    void dropGrains() noexcept;
    void clearSampled() noexcept;
    float draw01() noexcept { return 0.5f * noiseState.next() + 0.5f; }

    int grainEnd_ = 0; // one past the highest grain that may be active
    float followAttack_ = 0.0f, followRelease_ = 0.0f;
};

} // namespace quillmora
