/*
 * Scores recorded units against a query and hands back one of the cheapest. `add` files each
 * unit's position under a vowel, a noise class or the ensemble list, and the selectors then scan
 * such a list. Voiced and noise choices go through `pickBest`, which lets the query's random draw
 * decide among near equals; ensemble choices have their own cost and no draw. The results point
 * into `units`, so all adding must be finished before the first selection, since a later
 * `push_back` may move the units.
 */
#include "voices/VocalUnit.h"

#include "voices/SingerSourceBank.h"

#include <algorithm>
#include <cmath>

namespace quillmora {

namespace {

constexpr const char* kArticulationNames[] = {"sustain", "attack", "release", "transition",
                                              "breath",  "whisper", "shout"};

// Candidates within this much of the best cost share the random tie-break. The small allowance keeps a
// difference of exactly the window inside it despite float rounding of the individual terms.
constexpr float kTieWindow = 0.45f + 1e-5f;
// Bounds the candidate array on the stack, so that a choice needs no allocation.
constexpr std::size_t kMaxCandidates = 16;
constexpr float kNoCost = 1e9f;

// Piecewise linear in semitones, steeper from 3, 5 and 8 on, with offsets that make the pieces
// meet. 440 Hz wanted from a 330 Hz unit is 4.98 semitones and costs 1.05 + 1.5 * 1.98 = 4.02. An
// unknown pitch on either side, NaN included, costs nothing.
float pitchCost(float wantedHz, float unitHz) noexcept {
    if (!(wantedHz > 0.0f && unitHz > 0.0f))
        return 0.0f;
    const float s = std::fabs(12.0f * std::log2(wantedHz / unitHz));
    if (s <= 3.0f)
        return 0.35f * s;
    if (s <= 5.0f)
        return 1.05f + 1.5f * (s - 3.0f);
    if (s <= 8.0f)
        return 4.05f + 3.0f * (s - 5.0f);
    return 13.05f + 6.0f * (s - 8.0f);
}

float unitCost(const VocalUnit& u, const UnitQuery& q) noexcept {
    float cost = pitchCost(q.pitchHz, u.pitchHz);
    cost += 1.5f * std::fabs(static_cast<float>(u.dynamic) - 2.0f * q.level);
    // A wrong articulation weighs as much as a pitch error of 5.65 semitones.
    if (u.articulation != q.articulation)
        cost += 6.0f;
    if (u.kind == UnitKind::Voiced && u.data) {
        const double seconds =
            static_cast<double>(u.data->samples.size()) / std::max(u.data->sampleRate, 1.0);
        // Longer voiced recordings are favoured up to 1.5 s, worth 2.4 at most, so a cost can be
        // negative.
        cost -= 1.6f * static_cast<float>(std::min(seconds, 1.5));
    }
    return cost;
}

// Needs two passes, because the window hangs on the lowest cost of the whole list. With costs 1.0,
// 1.3 and 2.0 the first two share the draw.
const VocalUnit* pickBest(const VocalUnitIndex& index, const std::vector<std::int32_t>& list,
                          const UnitQuery& query) noexcept {
    if (list.empty())
        return nullptr;
    float lowest = kNoCost;
    for (std::int32_t i : list)
        lowest = std::min(lowest, unitCost(index.units[static_cast<std::size_t>(i)], query));

    const VocalUnit* candidates[kMaxCandidates];
    std::size_t n = 0;
    for (std::int32_t i : list) {
        // Near equals beyond the sixteenth, in list order, are left out of the draw.
        if (n == kMaxCandidates)
            break;
        const VocalUnit& u = index.units[static_cast<std::size_t>(i)];
        if (unitCost(u, query) <= lowest + kTieWindow)
            candidates[n++] = &u;
    }
    // Only non-finite costs (a NaN level, say) leave nobody near the best; the list's first unit stands in.
    if (n == 0)
        return &index.units[static_cast<std::size_t>(list.front())];
    return candidates[query.random % n];
}

// Logarithms make equal frequency ratios count equally in either direction. The sum stays squared,
// as it is only compared with other distances.
float formantDistance(int a, int b) noexcept {
    const ReferenceTract& ra = referenceTract(a);
    const ReferenceTract& rb = referenceTract(b);
    const float d1 = std::log(ra.f1 / rb.f1);
    const float d2 = std::log(ra.f2 / rb.f2);
    return d1 * d1 + d2 * d2;
}

} // namespace

const char* articulationName(Articulation a) noexcept {
    const auto v = static_cast<std::size_t>(a);
    return kArticulationNames[std::min<std::size_t>(v, 6)];
}

Articulation articulationFromName(const std::string& name) noexcept {
    for (std::size_t i = 0; i < std::size(kArticulationNames); ++i)
        if (name == kArticulationNames[i])
            return static_cast<Articulation>(i);
    return Articulation::Sustain;
}

void VocalUnitIndex::add(const VocalUnit& unit) {
    const auto at = static_cast<std::int32_t>(units.size());
    units.push_back(unit);
    // The copy gets its position here; the caller's unit keeps its own index.
    units.back().index = at;
    switch (unit.kind) {
    case UnitKind::Ensemble:
        ensemble.push_back(at);
        break;
    case UnitKind::Unset:
    case UnitKind::Voiced:
        // The unsigned comparison rejects negative vowels too, as -1 turns into the largest value.
        if (static_cast<unsigned>(unit.vowel) < static_cast<unsigned>(kTractCount))
            byVowel[static_cast<std::size_t>(unit.vowel)].push_back(at);
        break;
    default:
        if (unit.noiseClass >= 1 && unit.noiseClass < kNoiseClassCount)
            byNoiseClass[unit.noiseClass].push_back(at);
        break;
    }
}

// The limits match the bends in `pitchCost`, so change both together. NaN fails each comparison
// and falls through to 3.
int UnitSelector::band(float semitones) noexcept {
    const float a = std::fabs(semitones);
    if (a <= 3.0f)
        return 0;
    if (a <= 5.0f)
        return 1;
    if (a <= 8.0f)
        return 2;
    return 3;
}

const VocalUnit* UnitSelector::selectVoiced(const SourceIdentity& identity, const UnitQuery& query) noexcept {
    if (!identity.sampled || query.vowel < 0)
        return nullptr;
    const VocalUnitIndex& index = identity.units;
    const int v = std::min(query.vowel, kTractCount - 1);
    if (!index.byVowel[static_cast<std::size_t>(v)].empty())
        return pickBest(index, index.byVowel[static_cast<std::size_t>(v)], query);

    // Borrow the nearest monophthong that has recordings; the lowest tract wins a tie.
    constexpr int kVowelTracts = 11;
    int best = -1;
    float bestDistance = kNoCost;
    // The wanted vowel may lie above this range, but a lender never does.
    for (int t = 0; t < kVowelTracts; ++t) {
        if (index.byVowel[static_cast<std::size_t>(t)].empty())
            continue;
        const float d = formantDistance(v, t);
        if (d < bestDistance) {
            bestDistance = d;
            best = t;
        }
    }
    if (best < 0)
        return nullptr;
    return pickBest(index, index.byVowel[static_cast<std::size_t>(best)], query);
}

const VocalUnit* UnitSelector::selectNoise(const SourceIdentity& identity, const UnitQuery& query) noexcept {
    if (!identity.sampled)
        return nullptr;
    // Class 0 reaches a list that `add` never fills, so it yields null.
    const std::size_t c = std::min<std::size_t>(query.noiseClass, kNoiseClassCount - 1);
    return pickBest(identity.units, identity.units.byNoiseClass[c], query);
}

// Adds 1 per semitone, 2 per dynamic step and 6 times the log formant ratios of a differing vowel;
// an F1 twice as high costs about 4.2. Negative vowels are compared as tract 0.
const VocalUnit* UnitSelector::selectEnsemble(const VocalUnitIndex& index, int vowel, float pitchHz,
                                              float level) noexcept {
    const VocalUnit* best = nullptr;
    float bestCost = kNoCost;
    for (std::int32_t i : index.ensemble) {
        const VocalUnit& u = index.units[static_cast<std::size_t>(i)];
        float cost = 0.0f;
        if (pitchHz > 0.0f && u.pitchHz > 0.0f)
            cost += std::fabs(12.0f * std::log2(pitchHz / u.pitchHz));
        if (u.vowel != vowel) {
            const ReferenceTract& a = referenceTract(std::max(vowel, 0));
            const ReferenceTract& b = referenceTract(std::max(u.vowel, 0));
            cost += 6.0f * (std::fabs(std::log(a.f1 / b.f1)) + std::fabs(std::log(a.f2 / b.f2)));
        }
        cost += 2.0f * std::fabs(static_cast<float>(u.dynamic) - 2.0f * level);
        // The strict comparison keeps the earliest of equals; with no comparable cost the result
        // stays null.
        if (cost < bestCost) {
            bestCost = cost;
            best = &u;
        }
    }
    return best;
}

const VocalUnit* UnitSelector::selectEnsemble(const VocalUnitIndex* index, int vowel, float pitchHz,
                                              float level) noexcept {
    return index != nullptr ? selectEnsemble(*index, vowel, pitchHz, level) : nullptr;
}

} // namespace quillmora
