#pragma once

// Rating arranged takes, and the four rehearsal takes of a performance. A take is rated on twelve sub-scores
// (chord fit, motion, range, crossings, low-register clarity, spacing, doubling, voice independence, colour,
// style fit, common tones, clashes) folded into one overall score. The four takes use their own variants and
// seeds, each steered away from the voicings of the takes before it; a take with notes out of range or crossed
// voices is arranged again (at most twice) with a fresh seed.

#include "analysis/PhonemeTimeline.h"
#include "analysis/Random.h"
#include "harmony/ChoirArrangement.h"
#include "harmony/ChoirHarmonyEngine.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillmora {

struct ArrangementScorer {
    // An arrangement without steps scores all zeros.
    static ArrangementScore score(const ChoirArrangement& arrangement);
};

struct RehearsalTakes {
    static constexpr int kTakes = 4;
    std::array<ChoirArrangement, kTakes> takes;
    std::array<std::int32_t, kTakes> order{0, 1, 2, 3}; // take indices from best to worst

    bool operator==(const RehearsalTakes&) const = default;
};

// Reseeding of a take that came out with notes out of range or crossed voices.
constexpr std::uint64_t retakeSeed(std::uint64_t s) noexcept {
    return splitmix(s ^ ((s << 6) + (s >> 2) + 0x1ebbefa9ae2def78ull));
}

// Four scored takes (variants 0..3, seeds mixed from `seed`), ordered by descending overall score; equal scores
// keep ascending take index. melodySection as for arrange.
RehearsalTakes generateRehearsalTakes(ChoirHarmonyEngine& engine, const PhonemeTimeline& timeline,
                                      const std::vector<ChordSpan>& chords, KeyScale key, ArrangementStyle style,
                                      std::uint64_t seed, float conductor, DivisiMode divisi, float divisiAmount,
                                      std::int32_t melodySection);

} // namespace quillmora
