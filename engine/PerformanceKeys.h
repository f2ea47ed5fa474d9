#pragma once

// The two 64-bit fingerprints that decide whether a phrase cache still fits what the engine plays, and the
// stamping a performance receives when it is handed to the engine. The digest covers what the choir sings of
// a performance (phoneme events, lead notes, the four takes' voicings, its start on the host timeline and its
// length); the phrase-cache key adds the parameters and the bank name that change the singers' dry voices,
// and nothing that only stages, mixes or levels them. Keys are compared across runs and stored in renders, so
// the order and widths of the hashed values must not change.
//
// Pure functions of their arguments; any thread. `stampPerformance` allocates (it sorts lead levels) and runs
// on the control thread that hands the performance over.

#include "harmony/CapturedPerformance.h"
#include "params/EngineParams.h"
#include "voices/SingerSourceBank.h"

#include <cstdint>

namespace quillmora {

std::uint64_t performanceDigest(const CapturedPerformance& performance) noexcept;

// Starts from the performance's stored `digest`, not a fresh one. A null bank leaves the bank out.
std::uint64_t phraseCacheKey(const CapturedPerformance& performance, const EngineParams& params,
                             const SingerSourceBank* bank) noexcept;

// Frames above this clarity count as voiced lead.
inline constexpr float kVoicedClarity = 0.4f;
// The lead level taken as full never falls below this.
inline constexpr float kMinLeadLevel = 0.0001f;

// Fills `digest`, the lead-audio check flag (`sibilanceMeasured`: more than half of the voiced frames carry
// both sibilance bands, never for typed lyrics) and the lead level (`level`: the 90th-percentile level of the
// voiced frames; kept when no frame is voiced).
void stampPerformance(CapturedPerformance& performance);

} // namespace quillmora
