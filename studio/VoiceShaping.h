#pragma once

// Spectral re-shaping of studio voices. A wanted change is a correction matrix: a natural-log amplitude
// factor for each of the 128 mel bands on each mel frame (band-major, frames 512 samples apart at 44.1 kHz,
// frame i centred on sample 512 i + 256), kept within +-2.3 (about +-20 dB) by the producers here. Matrices
// handed in are read as the mel analysis reads them: 128 equal rows, of which the first F values count.
// `applyEnvelope` applies one with a short-time Fourier re-synthesis that can also scramble phases smoothly
// across frequency and guard high notes, lifting a first harmonic that sits too little above the second and
// steepening upper harmonics that fall too gently. Offline code run from the render's worker threads: every
// call owns its buffers and only reads the shared tables of the mel analysis.

#include <cstdint>
#include <vector>

namespace quillmora::studio {

inline constexpr float kCorrectionLimit = 2.3f;

// A profile value at or below this (the log of the mel analysis's silence, ln 1e-5) marks a band the singer's
// recordings never reached: `profileCorrection` gives such a band only the measured bands' overall power change,
// so that once the result is brought back to the voice's loudness the band keeps what the voice sings there.
inline constexpr float kUnmeasuredBand = -11.512925f;
inline bool unmeasuredBand(float v) noexcept { return v <= kUnmeasuredBand + 1e-3f; }

// What the high-note guard judged during one call; caller-owned, zeroed before the call.
struct HighNoteStats {
    int frames = 0;    // frames the guard judged
    int corrected = 0; // judged frames where either amount exceeded 0.05
    double extraFall = 0.0;    // sum of the extra fall (dB per octave) applied
    double lift = 0.0;         // sum of the first-harmonic lift (dB) applied
    double measuredH1H2 = 0.0; // sums of the measured and running values and of the H1-H2 target
    double measuredFall = 0.0;
    double runH1H2 = 0.0;
    double runFall = 0.0;
    double target = 0.0;
};

// Options of `applyEnvelope`.
struct VoiceShaping {
    const std::vector<float>* f0 = nullptr; // pitch in Hz per mel frame, 0 where unvoiced (may be null)
    bool guard = false;                     // the high-note guard is wanted (needs f0 with at least F values)
    float contemporary = 0.0f;              // 0..1 (limited to it; not finite: 0): blends the guard's two target sets
    std::uint64_t phaseSeed = 0;            // 0 leaves phases alone; other values scramble them smoothly
    HighNoteStats* stats = nullptr;         // the guard adds to it when set
};

// Moves spectrum B's envelope to spectrum A's (both 128 x F log-mel matrices with the same pitch track).
// Mels of fewer than 128 x F values, or F below 1, give an empty result.
std::vector<float> envelopeCorrection(const std::vector<float>& melA, const std::vector<float>& melB,
                                      const std::vector<float>& f0, int frames);

// Moves the mel matrix's envelope to the given 128 x F log envelope. Inputs too short give an empty result.
std::vector<float> profileCorrection(const std::vector<float>& target, const std::vector<float>& mel,
                                     const std::vector<float>& f0, int frames);

// A correction of F frames that shifts the envelope of 44.1 kHz audio up in frequency by `ratio`. Zeros (no
// shift) when the audio is shorter than one mel frame, the pitch track is empty, or ratio is not a finite
// positive number; empty when F is below 1.
std::vector<float> formantShift(const std::vector<float>& audio, const std::vector<float>& f0, int frames,
                                float ratio);

// The audio (at `rate` Hz) re-synthesised with the correction applied; same length as the audio. Returns the
// audio unchanged when F is below 1, the audio is empty, the correction holds fewer than 128 x F values, or
// the rate is unusable (outside 1 kHz .. 1 MHz). Non-finite samples count as 0, non-finite pitches as unvoiced.
std::vector<float> applyEnvelope(const std::vector<float>& audio, double rate, const std::vector<float>& correction,
                                 int frames, const VoiceShaping& shaping = {});
// The same, written over the audio: only a few thousand samples are held besides it.
void applyEnvelopeInPlace(std::vector<float>& audio, double rate, const std::vector<float>& correction, int frames,
                          const VoiceShaping& shaping = {});

} // namespace quillmora::studio
