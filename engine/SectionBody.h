#pragma once

// One section's body layer: a looped ensemble recording of the bank, played at the section's note and vowel
// under the singers, with an 80 ms crossfade whenever a different recording fits better.

#include "voices/VocalUnit.h"

namespace quillmora {

class SectionBodyVoice {
public:
    // Forgets every unit; the rate is kept.
    void reset() noexcept;

    // Overwrites out[0..n) with the layer. units null or without ensemble units: silence. Allocates nothing.
    void render(float* out, int n, const VocalUnitIndex* units, int vowel, float note, float level,
                float gain) noexcept;

    struct Playing {
        const VocalUnit* unit = nullptr;
        double position = 0.0;
        float gain = 0.0f;
        float target = 0.0f;
    };

    double sampleRate = 48000.0;
    Playing current{};
    Playing previous{};
    const VocalUnit* lastSelected = nullptr;
    float outputGain = 0.0f;

private:
    void play(Playing& p, float* out, int n, float note, float fromGain, float toGain) const noexcept;
};

} // namespace quillmora
