/*
 * Packs float tracks into 16-bit integers and unpacks them again. Each block is scaled by its own
 * peak, so a quiet passage keeps its resolution beside a loud one. Tracks come in from the phrase
 * cache or one at a time, are decoded whole and are then dropped; a slot of length 0 is one
 * without a track.
 */
#include "studio/CompactGuides.h"

#include "studio/StudioWorkers.h"

#include <algorithm>
#include <cmath>

namespace quillmora::studio {

namespace {

constexpr float kFull = 32767.0f;

bool inRange(int slot) noexcept { return slot >= 0 && slot < PhraseCache::kTracks; }

// Both passes of store go through this: a single infinity would otherwise make the block's scale
// infinite and lose its other samples.
float finiteOrZero(float v) noexcept { return std::isfinite(v) ? v : 0.0f; }

} // namespace

void CompactGuides::take(PhraseCache& cache, int workers) {
    // Each task touches only its own slot, of the cache and of this store.
    parallelFor(PhraseCache::kTracks, workers, [&](int s) {
        if (cache.track(s).empty())
            return;
        store(s, cache.track(s));
        cache.setTrack(s, {});
    });
}

void CompactGuides::store(int slot, const std::vector<float>& samples) {
    if (!inRange(slot))
        return;
    Track t;
    const std::size_t n = samples.size();
    t.samples.resize(n);
    // Rounded up so that a partial last block gets a scale: 2500 samples give 3 blocks, the last
    // of 452.
    t.scales.resize((n + kBlock - 1) / kBlock);
    for (std::size_t b = 0; b < t.scales.size(); ++b) {
        const std::size_t from = b * kBlock, to = std::min(n, from + kBlock);
        float peak = 0.0f;
        for (std::size_t i = from; i < to; ++i)
            peak = std::max(peak, std::abs(finiteOrZero(samples[i])));
        const float scale = peak / kFull;
        t.scales[b] = scale;
        for (std::size_t i = from; i < to; ++i) {
            // A silent block has scale 0 and must not be divided by. With a peak of 0.5, a sample
            // of 0.125 becomes 8191.75, is stored as 8192 and decodes to about 0.125004. The clamp
            // keeps the value within 16 bits when a tiny scale has lost precision.
            const float q = scale > 0.0f ? std::clamp(finiteOrZero(samples[i]) / scale, -kFull, kFull) : 0.0f;
            t.samples[i] = static_cast<std::int16_t>(std::lrint(q));
        }
    }
    tracks_[static_cast<std::size_t>(slot)] = std::move(t);
}

bool CompactGuides::has(int slot) const noexcept { return length(slot) > 0; }

std::size_t CompactGuides::length(int slot) const noexcept {
    return inRange(slot) ? tracks_[static_cast<std::size_t>(slot)].samples.size() : 0;
}

std::vector<float> CompactGuides::decode(int slot) const {
    if (!inRange(slot))
        return {};
    const Track& t = tracks_[static_cast<std::size_t>(slot)];
    std::vector<float> out(t.samples.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(t.samples[i]) * t.scales[i / kBlock];
    return out;
}

void CompactGuides::drop(int slot) noexcept {
    // Assigning a new Track gives the memory back, where clearing the vectors would keep their
    // capacity.
    if (inRange(slot))
        tracks_[static_cast<std::size_t>(slot)] = Track{};
}

} // namespace quillmora::studio
