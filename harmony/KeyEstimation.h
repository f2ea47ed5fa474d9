#pragma once

// Key estimation over 24 candidate keys (major and natural minor on every tonic).
// estimateKey scores a whole take's lead notes; the histogram functions follow a live lead from a running
// 12-bin pitch-class histogram and are allocation-free for the audio thread.

#include "analysis/PhonemeTimeline.h"
#include "harmony/KeyScale.h"

#include <cstdint>
#include <vector>

namespace quillmora {

struct KeyEstimate {
    KeyScale key;            // tonic 0..11, Major or Minor only
    float confidence = 0.0f; // 0..1
    float score = -2.0f;     // the winner's score; -2 when there was nothing to estimate from
};

// Key of a take from its lead notes (in time order). When ambiguous is given it receives the pitch classes
// some but not all plausible keys contain and the singer has hardly sung.
KeyEstimate estimateKey(const std::vector<LeadNote>& notes, double sampleRate, std::uint16_t* ambiguous = nullptr);

// Histogram family: bins indexed by pitch class, only relative sizes matter.
KeyEstimate estimateKeyFromHistogram(const float histogram[12]) noexcept;
// Score of one key (minor-type scales score as the minor key on their tonic, the rest as major).
float keyScore(const float histogram[12], KeyScale key) noexcept;
std::uint16_t ambiguousNotes(const float histogram[12], float threshold) noexcept;
// The raised seventh of the key is sung, and more than the lowered one.
bool singsLeadingTone(const float histogram[12], KeyScale key) noexcept;

} // namespace quillmora
