#pragma once

// The hall's late tail: a stereo feedback delay network of eight lines mixed through an 8 x 8 Hadamard matrix,
// fed through two allpass diffusers per input channel. The line lengths follow the room's mean free path, the
// feedback gains make the tail fall 60 dB in the room's reverb time, a one-pole low-pass per line darkens it
// with the wall absorption, and two lines are slowly modulated against each other so the tail does not ring.
// Two stereo outputs come from different combinations of the lines: A for the main array, B for the room array.
//
// Only `prepare` allocates. `configure`, `reset` and `process` run on the audio thread without allocation,
// locks or atomics.

#include "params/EngineParams.h"
#include "spatial/RoomGeometry.h"

#include <array>
#include <vector>

namespace quillmora {

class LateReverb {
public:
    static constexpr int kLines = 8;

    struct Diffuser {
        std::vector<float> buffer;
        int index = 0;
        int length = 100;
        float gain = 0.5f;
    };

    // Sizes every buffer for the rate, applies the default room, then silences.
    void prepare(double sampleRate);
    // Sets line lengths and gains, damping and diffusion from the room; keeps what the lines hold.
    void configure(const RoomSettings& room, const RoomGeometry& geometry);
    void reset();
    // Reads n samples of stereo input and overwrites both stereo outputs with n samples each.
    void process(const float* inL, const float* inR, float* aL, float* aR, float* bL, float* bR, int n);

    double sampleRate = 48000.0;
    std::array<std::vector<float>, kLines> lines;
    std::array<int, kLines> lineLength{};
    std::array<int, kLines> writeIndex{};
    std::array<float, kLines> lineGain{};
    float damping = 0.5f;
    std::array<float, kLines> dampState{};
    std::array<Diffuser, 4> diffusers; // left input through 0 then 1, right input through 2 then 3
    float lfoPhase = 0.0f;             // cycles, 0..1
    float lfoIncrement = 0.0f;         // cycles per sample
    float rt60 = 2.0f;
    int maxLength = 0;
};

} // namespace quillmora
