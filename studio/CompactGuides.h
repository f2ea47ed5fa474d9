#pragma once

// The guides while the stages after the guide render wait to read them. A song's guides are the largest thing
// the render holds at the start of its parts stage (a float track of the song's length per singer), yet each is
// read back only once or twice, whole, by its own part's task. Here they wait as 16-bit samples with one scale
// per block of 1024, half the memory; a decoded sample is within 1/65534 of its block's peak of the original
// (about 96 dB under it), far below anything the analysis or the re-synthesis measures.
//
// Each slot is touched by one task at a time: `take` stores every slot in a task of its own, and afterwards
// any number of tasks may decode at once, each dropping only its own slot.

#include "engine/PhraseCache.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmora::studio {

class CompactGuides {
public:
    static constexpr int kBlock = 1024;

    // Takes every track of `cache` on `workers` threads, each track freed as soon as it is stored, leaving the
    // cache's tracks empty (its other fields stay).
    void take(PhraseCache& cache, int workers = 1);
    // Stores one track (slot outside 0..95: nothing). Samples that are not finite are kept as 0.
    void store(int slot, const std::vector<float>& samples);

    bool has(int slot) const noexcept;
    std::size_t length(int slot) const noexcept;
    // The slot's samples; empty for a slot without a track.
    std::vector<float> decode(int slot) const;
    // Frees the slot's samples.
    void drop(int slot) noexcept;

private:
    struct Track {
        std::vector<std::int16_t> samples;
        std::vector<float> scales; // one per block: the block's peak / 32767
    };
    std::array<Track, PhraseCache::kTracks> tracks_;
};

} // namespace quillmora::studio
