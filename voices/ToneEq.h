#pragma once

// The two small shaping stages of the synthetic singers: the tone equaliser (four bands chosen by the Tone
// setting and by whether the singer is a man) and the vowel filter that makes a lead-derived voice sing on a
// fixed vowel (five formant resonators re-tuned smoothly and normalised over the sung harmonics).
// Both run per sample on the audio thread without allocation or library calls.

#include "analysis/Biquad.h"
#include "params/VoiceEnums.h"
#include "voices/Choir.h"

#include <array>
#include <cstdint>

namespace quillmora {

struct ToneBand {
    enum Type : std::uint8_t { LowShelf = 0, Peaking = 1, HighShelf = 2 };
    std::uint8_t type = Peaking;
    float frequency = 1000.0f; // Hz
    float q = 1.0f;            // ignored by the shelves (slope 1)
    float gainDb = 0.0f;
};

struct ToneSettings {
    std::array<ToneBand, 4> bands{};
    std::int32_t bandCount = 0;  // bands the equaliser runs: 0 or 4
    float formantShift = 1.0f;   // factor on the singer's formant frequencies
    float breathScale = 1.0f;    // factor on the singer's breathiness
};

// Settings of a tone; NATURAL and values outside the table are flat (no bands, both factors 1). Only men are
// told apart from the other voice kinds.
ToneSettings toneSettings(VoiceTone tone, VoiceKind kind) noexcept;

// Up to four biquads in series (transposed direct form II). A default equaliser passes the signal unchanged.
struct ToneEq {
    std::array<Biquad, 4> sections{};
    std::int32_t activeSections = 0;

    // Designs the bands of the tone at `sampleRate`. A flat tone only switches the sections off and leaves
    // their coefficients alone. The filter state is kept, so a tone change does not drop the signal.
    void set(VoiceTone tone, VoiceKind kind, double sampleRate) noexcept;

    float process(float x) noexcept {
        for (std::int32_t s = 0; s < activeSections; ++s)
            x = sections[static_cast<std::size_t>(s)].process(x);
        return x;
    }

    void processInPlace(float* data, int count) noexcept {
        if (activeSections <= 0)
            return;
        for (int i = 0; i < count; ++i)
            data[i] = process(data[i]);
    }

    // After every processed block.
    void flush() noexcept {
        for (auto& s : sections)
            s.flush();
    }
};

// Five formant resonators on a 300 Hz one-pole low-passed input, with an optional anti-resonance, whose mean
// power gain over the harmonics of the sung pitch is 1. Redesigns glide over 5 ms and the output gain follows
// with its own smoothing.
class VowelFilter {
public:
    static constexpr int kResonators = 5;

    // One row of the vowel tables: F1..F5, B1..B5, anti-resonance frequency and bandwidth (0 = none), level.
    struct VowelRow {
        float frequency[kResonators];
        float bandwidth[kResonators];
        float antiFrequency;
        float antiBandwidth;
        float levelDb;
    };

    // Rows in SingOn order AAH, OOH, OH, MM. Men sing from kMan, women and children from kWoman.
    static const std::array<VowelRow, 4> kMan;
    static const std::array<VowelRow, 4> kWoman;

    // Sets the rate and the output-gain smoothing, makes the next design immediate, then resets.
    void prepare(double sampleRate, double gainSeconds = 0.01) noexcept;

    // Chooses the row for the vowel and voice kind, scales and limits its formants and redesigns when the
    // vowel or kind changed, the pitch moved by more than 3 % or a formant by more than 1.5 %. WORDS changes
    // nothing.
    void set(SingOn vowel, VoiceKind kind, float formantScale, float pitchHz) noexcept;

    // New targets from five frequencies and bandwidths (Hz); `pitchHz` sets the harmonics the gain is
    // normalised over.
    void design(const float* frequencies, const float* bandwidths, float antiFrequency, float antiBandwidth,
                float pitchHz) noexcept;

    float process(float x) noexcept {
        if (rampLeft_ > 0) {
            for (auto& r : resonators_) {
                r.a += r.da;
                r.b += r.db;
                r.c += r.dc;
            }
            if (--rampLeft_ == 0)
                for (auto& r : resonators_) {
                    r.a = r.ta;
                    r.b = r.tb;
                    r.c = r.tc;
                }
        }
        lowpassState_ += (x - lowpassState_) * lowpassCoef_;
        float v = lowpassState_;
        if (antiEnabled_) {
            const float in = v;
            v = anti_.a * in + anti_.b * anti_.x1 + anti_.c * anti_.x2;
            anti_.x2 = anti_.x1;
            anti_.x1 = in;
        }
        for (auto& r : resonators_) {
            const float y = r.a * v + r.b * r.y1 + r.c * r.y2;
            r.y2 = r.y1;
            r.y1 = y;
            v = y;
        }
        gain_ += (gainTarget_ - gain_) * gainCoef_;
        return gain_ * v;
    }

    // After every block: states below 1e-20 in magnitude become 0.
    void flush() noexcept;
    // Clears the states and jumps to the targets (coefficients and gain).
    void reset() noexcept;
    // Largest magnitude held in any state (resonators, anti-resonator, low-pass).
    float maxState() const noexcept;

    float levelDb() const noexcept { return levelDb_; }
    float gain() const noexcept { return gain_; }
    float gainTarget() const noexcept { return gainTarget_; }
    int rampLeft() const noexcept { return rampLeft_; }
    double sampleRate() const noexcept { return sampleRate_; }
    // Design key of the last design: formants (Hz) and pitch.
    float designedFrequency(int k) const noexcept { return keyFrequency_[static_cast<std::size_t>(k)]; }
    float designedPitch() const noexcept { return keyPitch_; }
    // Current resonator coefficients, for inspection.
    float coefA(int k) const noexcept { return resonators_[static_cast<std::size_t>(k)].a; }
    float coefB(int k) const noexcept { return resonators_[static_cast<std::size_t>(k)].b; }
    float coefC(int k) const noexcept { return resonators_[static_cast<std::size_t>(k)].c; }

private:
    struct Resonator {
        float a = 1.0f, b = 0.0f, c = 0.0f;    // y = a x + b y1 + c y2
        float y1 = 0.0f, y2 = 0.0f;
        float ta = 1.0f, tb = 0.0f, tc = 0.0f; // targets
        float da = 0.0f, db = 0.0f, dc = 0.0f; // per-sample glide
    };
    struct AntiResonator {
        float a = 1.0f, b = 0.0f, c = 0.0f; // y = a x + b x1 + c x2
        float x1 = 0.0f, x2 = 0.0f;
    };

    std::array<Resonator, kResonators> resonators_{};
    AntiResonator anti_{};
    std::uint8_t antiEnabled_ = 0;
    float lowpassCoef_ = 1.0f;
    float lowpassState_ = 0.0f;
    float gainTarget_ = 1.0f, gain_ = 1.0f, gainCoef_ = 1.0f;
    float levelDb_ = 0.0f;
    std::array<float, kResonators> keyFrequency_{};
    float keyPitch_ = 0.0f;
    std::int32_t keyVowel_ = -1; // no design yet
    std::int32_t keyKind_ = -1;
    std::int32_t rampLeft_ = 0;
    std::uint8_t snap_ = 1;
    double sampleRate_ = 48000.0;
};

} // namespace quillmora
