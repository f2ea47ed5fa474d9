/*
 * Lookups over the constant phoneme and tract tables, with out-of-range input mapped to a valid
 * row so that the returned references always point into static data.
 */
#include "analysis/Phoneme.h"

#include <algorithm>
#include <cstring>

namespace quillmora {

namespace {

// Indexed by tract row. Several phonemes can share a row, and the one listed here stands for it:
// row 6 serves IH, Z and D, but gives IH.
constexpr Phoneme kTractTarget[kTractCount] = {
    Phoneme::AA, Phoneme::AE, Phoneme::AH, Phoneme::AO, Phoneme::EH, Phoneme::ER,
    Phoneme::IH, Phoneme::IY, Phoneme::OW, Phoneme::UH, Phoneme::UW, Phoneme::L,
    Phoneme::R,  Phoneme::W,  Phoneme::Y,  Phoneme::M,  Phoneme::N,  Phoneme::NG,
};

constexpr int clampTract(int t) noexcept { return std::clamp(t, 0, kTractCount - 1); }

} // namespace

const PhonemeInfo& phonemeInfo(int p) noexcept {
    return (p >= 0 && p < kPhonemeCount) ? kInfo[p] : kInfo[0];
}

const PhonemeInfo& phonemeInfo(Phoneme p) noexcept { return phonemeInfo(static_cast<int>(p)); }

Phoneme phonemeFromName(const std::string& name) noexcept {
    for (int i = 0; i < kPhonemeCount; ++i) {
        const char* candidate = kInfo[i].name;
        if (name.size() == std::strlen(candidate) && name.compare(candidate) == 0)
            return static_cast<Phoneme>(i);
    }
    return Phoneme::SIL;
}

// A tract of -1, meaning none in kInfo, clamps to row 0, the AA tract, so callers must test for it
// first.
const ReferenceTract& referenceTract(int t) noexcept { return kReference[clampTract(t)]; }

Phoneme tractTargetPhoneme(int t) noexcept { return kTractTarget[clampTract(t)]; }

} // namespace quillmora
