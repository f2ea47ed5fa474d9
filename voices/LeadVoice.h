#pragma once

// A choir voice that re-sings the live lead at another pitch from the lead's own audio, period by period at
// the lead's pitch marks:
// - plain grains: two lead periods around a mark, Hann-windowed, read at a formant ratio and laid down at the
//   target period;
// - resonant grains, once the target is so far below the lead that plain grains stop overlapping (or for a
//   sung-on vowel): the period's linear-prediction residual played through an all-pole lattice built from
//   the lead's own envelope, or through the vowel filter;
// - unvoiced grains for consonants and breaths, every 5 ms at their own pitch.
// A pause within a note is bridged by moving back and forth over the last good voiced marks; voices far below
// the lead get their upper band replaced by noise of the same power; breath noise follows the voiced level;
// every singer gets its own colour equaliser. Audio thread only: nothing allocates after `prepare`.

#include "analysis/Biquad.h"
#include "analysis/Random.h"
#include "params/VoiceEnums.h"
#include "voices/Choir.h"
#include "voices/LeadSource.h"
#include "voices/ToneEq.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillmora {

class LeadVoice {
public:
    static constexpr int kGrains = 16;
    static constexpr int kResonantSlots = 8;
    static constexpr int kOrder = 24;

    struct Control {
        float pitchHz = 0.0f;      // target pitch; target period = rate / max(30, pitchHz)
        float voicedGain = 0.0f;   // gain of voiced grains
        float unvoicedGain = 0.0f; // gain of consonant and breath grains
        float formantRatio = 1.0f; // read speed of plain grains, 0.7..1.45 (above 1 raises the formants)
        float delay = 0.0f;        // samples the voice sings behind the lead
        float jitter = 0.0f;       // each voiced period is scaled by 1 + (2u - 1) x 1.7 x jitter
        float breathiness = 0.0f;  // breath noise (0 = none)
        std::uint8_t sustain = 0;  // hold the lead's last voiced stretch regardless of time limits
        std::uint8_t singOn = 0;   // SingOn; WORDS (0) sings the lead's words
        std::uint8_t voiceKind = 0; // VoiceKind, for the vowel filter
        float formantScale = 1.0f; // for the vowel filter
        float holdSeconds = 0.0f;  // longest lead pause bridged by holding
        float holdLevel = 0.4f;    // gain the voice drifts to while holding
    };

    // Switches voices far below the lead to resonant grains and the upper-band repair. Nothing in the system
    // changes it; it exists to compare the plain path.
    static inline bool repairLowVoices = true;

    LeadVoice();

    // Sizes the buffers, designs the fixed sections and the followers, prepares the vowel filter, then
    // reset(1).
    void prepare(double sampleRate);
    // Silences every grain and filter and seeds the voice's random streams.
    void reset(std::uint64_t seed) noexcept;
    // The singer's own colour: two seeded peaks, a tilt shelf (limited to +-10 dB), child presence and warmth.
    void setColour(std::uint64_t seed, float tiltDb, VoiceKind kind, float warmth) noexcept;

    // Writes `count` samples. `time` is the lead's sample position of the first output sample; the voice
    // stays `latency` + control.delay samples behind it.
    void render(float* out, int count, std::int64_t time, int latency, const LeadSource& lead,
                const Control& control) noexcept;

    // Places the next grain(s) for output time `time` (`fraction` samples late); returns the samples until
    // the next spawn.
    float spawn(double time, float fraction, int latency, const LeadSource& lead, const Control& control) noexcept;
    // A good voiced mark (level at least a quarter of the lead's envelope) follows mark `markNumber` before
    // position `until`, looking at most 400 marks ahead.
    bool voiceComesBack(const LeadSource& lead, std::int64_t markNumber, double until) const noexcept;
    // Fills a resonant slot from the lead period around `mark`: its residual, and either the lattice of its
    // envelope or (with `vowel`) the vowel filter's level.
    void spawnResonant(const LeadSource& lead, const LeadSource::Mark& mark, bool vowel, float period,
                       float targetPeriod, float ratio, float fraction, float gain) noexcept;
    // One sample through the all-pole lattice.
    float resonate(float x) noexcept;

    // 100 ms of silence.
    bool idle() const noexcept { return idleSamples_ > idleThreshold_; }
    double sampleRate() const noexcept { return sampleRate_; }
    float shiftSemitones() const noexcept { return shiftSemitones_; }
    float formantRatioUsed() const noexcept { return formantRatioUsed_; }
    bool resonantMode() const noexcept { return resonantMode_ != 0; }
    bool vowelMode() const noexcept { return vowelMode_ != 0; }
    bool silent() const noexcept { return silent_ != 0; }
    float repairHz() const noexcept { return repairHz_; }
    float repairAmount() const noexcept { return repairAmount_; }
    float holdGain() const noexcept { return holdGain_; }
    int activeGrains() const noexcept;
    int activeResonantSlots() const noexcept;
    int bufferLength() const noexcept { return bufferLength_; }
    float reflection(int m) const noexcept { return lattice_.k[static_cast<std::size_t>(m)]; }
    // Sections 1..6 of the colour (index 0..5), then the breath high-pass and low-pass.
    const BiquadCoefs& section(int i) const noexcept { return sections_[static_cast<std::size_t>(i)].c; }
    const VowelFilter& vowelFilter() const noexcept { return vowelFilter_; }

private:
    struct ResonantSlot {
        std::uint8_t active = 0;
        std::int32_t length = 0;
        std::int32_t index = 0;
        float gain = 0.0f;
    };

    struct Grain {
        std::uint8_t active = 0;
        std::uint8_t voicedPath = 0; // joins the voiced signal that repair and breath follow
        double readPosition = 0.0;
        double step = 1.0;
        float phase = 0.0f;
        float phaseIncrement = 0.0f;
        float gain = 0.0f;
    };

    struct Lattice {
        std::array<float, kOrder> k{};
        std::array<float, kOrder> increment{};
        std::int32_t glideLeft = 0;
        std::array<float, kOrder> backward{}; // backward value of each stage from the previous sample
        float lastOutput = 0.0f;
    };

    float readLead(const LeadSource& lead, double position) const noexcept;
    Grain* freeGrain() noexcept;   // first inactive slot, or null
    Grain& chooseGrain() noexcept; // first inactive slot, else the most advanced grain
    float pathState() const noexcept;
    void designRepair(float hz) noexcept;
    void flushStates() noexcept;

    std::array<ResonantSlot, kResonantSlots> resonant_{};
    std::vector<float> residuals_;
    std::vector<float> scratch_;
    std::int32_t bufferLength_ = 0;
    Lattice lattice_{};
    std::array<float, kOrder + 1> lagWindow_{};
    std::uint8_t resonantMode_ = 0;
    std::uint8_t silent_ = 1;

    VowelFilter vowelFilter_{};
    std::uint8_t vowelMode_ = 0;
    float vowelTargetPower_ = 0.0f;
    float smoothedTargetPower_ = 0.0f, smoothedOutputPower_ = 0.0f;
    float vowelGain_ = 1.0f;
    float powerCoef_ = 0.0f;

    std::int64_t holdStart_ = -1;
    std::int64_t lastGoodMark_ = -1;
    double holdPosition_ = 0.0;
    float holdDirection_ = -1.0f;
    double lastVoicedTime_ = -1e18;
    float holdGain_ = 1.0f;
    double lastResonantTime_ = -1e18;
    float resonantFade_ = 1.0f;

    std::array<Biquad, 2> repairLow_{}, repairHigh_{}, repairNoiseHigh_{};
    float repairHz_ = 0.0f;
    double voicedPower_ = 0.0, noisePower_ = 0.0;
    float powerFollow_ = 0.0f;
    float repairAmount_ = 0.0f;
    float repairFollow_ = 0.0f;
    Noise32 repairNoise_{};

    std::array<Grain, kGrains> grains_{};

    double sampleRate_ = 48000.0;
    float countdown_ = 0.0f;
    std::int64_t markIndex_ = 0;
    std::uint8_t hasMarkIndex_ = 0;
    Xorshift64Star jitter_{};

    std::array<Biquad, 8> sections_{}; // colour 1..6, breath high-pass, breath low-pass

    float breathEnvelope_ = 0.0f;
    float breathAttack_ = 0.0f, breathRelease_ = 0.0f;
    Noise32 breathNoise_{};

    std::int32_t idleSamples_ = 1 << 30;
    std::int32_t idleThreshold_ = 4800;
    float shiftSemitones_ = 0.0f;
    float formantRatioUsed_ = 1.0f;
};

} // namespace quillmora
