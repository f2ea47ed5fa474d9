#pragma once

// The per-singer voice interface the performer and the choir engine sing through, and the voice target it
// is given for every rendered sub-block. Implemented by the unit renderer and by the engine's pre-rendered
// singer. Every operation but construction runs on the audio thread.

#include <cstdint>

namespace quillmora {

struct SourceIdentity;

// Consonant and breath noises; the values are those of NoiseKind. None triggers nothing.
enum class NoiseUnit : std::uint8_t {
    None = 0,
    Hiss = 1,       // S, Z
    Hush = 2,       // SH, ZH
    FV = 3,         // F, V
    TH = 4,         // TH, DH
    Aspiration = 5, // HH
    BurstTD = 6,    // T, D
    BurstKG = 7,    // K, G
    BurstPB = 8,    // P, B
    Affricate = 9,  // CH, JH
    Breath = 10
};

inline constexpr int kNoiseUnitCount = 11;

// The voice target of one renderer call. A default frame is silent (amplitude 0) on a neutral AH.
struct VoiceFrame {
    float f0 = 220.0f;       // pitch, Hz
    float amplitude = 0.0f;  // linear target level
    float effort = 0.5f;     // vocal effort 0..1
    float breathiness = 0.0f;
    float brightness = 0.0f;
    float vowelWeights[3] = {1.0f, 0.0f, 0.0f};
    std::uint8_t vowels[3] = {2, 2, 2}; // reference tracts 0..17
    float formantScale = 1.0f;          // factor on all formants
    float f1Scale = 1.0f;
    float f2Scale = 1.0f;
    float f3Scale = 1.0f;
    float gain = 1.0f;     // linear output factor
    float glideMs = 30.0f; // formant glide time
};

class ISingerRenderer {
public:
    virtual ~ISingerRenderer() = default;

    virtual const char* backendName() const = 0;
    virtual void prepare(double sampleRate) = 0;
    // Reseeds every random state, so a singer sings identically for the same seed.
    virtual void reset(std::uint64_t seed) = 0;
    // Binds the voice (not owned; the bank outlives the binding), or unbinds it with null.
    virtual void setIdentity(const SourceIdentity* identity) = 0;
    // level scales the noise, lengthScale stretches its hold and release, holdMs (negative = default) bounds
    // a sustained or recorded noise, random feeds the unit choice.
    virtual void triggerNoise(NoiseUnit unit, float level, float lengthScale, float holdMs,
                              unsigned random) = 0;
    // Sustained noises enter their release.
    virtual void releaseNoise() = 0;
    // Writes at most 64 samples into out (overwriting them); callers loop for longer blocks.
    virtual void render(float* out, int count, const VoiceFrame& frame) = 0;
    virtual bool isIdle() const = 0;
    virtual void wake() = 0;
};

} // namespace quillmora
