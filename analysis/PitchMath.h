#pragma once

#include <algorithm>
#include <cmath>

namespace quillmora {

// Fractional MIDI pitch of a frequency; anything at or below 1e-6 Hz counts as 1e-6 Hz.
inline float fractionalMidi(float hz) noexcept { return 12.0f * std::log2(std::max(hz, 1e-6f) / 440.0f) + 69.0f; }

} // namespace quillmora
