#pragma once

// Rendered dry audio for each of the 96 singers of one performance, made offline by the engine's phrase
// pre-rendering or by the studio render, and played by the real-time engine in place of live voices when its
// key still fits. Once handed to the engine a cache is shared read-only (pointer to const) with the audio
// thread, while a streaming producer may still be filling it: the producer writes samples in place and only
// then advances `gapStart` and `readyCount` (release); readers load them with acquire order.
//
// A handed-over cache's tracks never change length: the audio thread holds pointers into them. The engine
// seals a cache when it is handed over, and a sealed cache refuses every track change, so a producer cannot
// free a track under the audio thread by mistake.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quillmora {

struct PhraseCache {
    static constexpr int kTracks = 96; // section x 24 + seat
    static constexpr std::int64_t kWholeTrack = std::numeric_limits<std::int64_t>::max();

    PhraseCache() = default;
    PhraseCache(const PhraseCache&) = delete;
    PhraseCache& operator=(const PhraseCache&) = delete;

    std::uint64_t key = 0; // the phrase-cache key it was rendered for; 0 never matches
    // End (exclusive) of the stretch ready from track index 0; with `gapEnd` at its default the whole track.
    std::atomic<std::int64_t> gapStart{kWholeTrack};
    // Start of a later stretch rendered ahead, and the end (exclusive) of what of it is ready.
    std::atomic<std::int64_t> gapEnd{kWholeTrack};
    std::atomic<std::int64_t> readyCount{0};
    double sampleRate = 48000.0;
    std::int64_t startOffset = 0; // host sample at which track index 0 plays
    std::string source = "engine"; // "engine" (phrase pre-rendering) or "studio"

    // Singer i's track; empty = nothing cached for that singer.
    const std::vector<float>& track(int singer) const noexcept;
    // Sample storage for writing in place while streaming; null for an empty track or a singer outside 0..95.
    float* trackData(int singer) noexcept;

    // Producer, before the hand-over: sizes singer i's track to `length` zeros (0 empties it), or takes the
    // samples given. False, and nothing changed, once the cache is sealed or for a singer outside 0..95.
    bool allocateTrack(int singer, std::size_t length);
    bool setTrack(int singer, std::vector<float> samples);

    // Marks the cache as handed over. Called by the engine when a cache is published to it.
    void seal() const noexcept { sealed_.store(true, std::memory_order_release); }
    bool isSealed() const noexcept { return sealed_.load(std::memory_order_acquire); }

private:
    std::array<std::vector<float>, kTracks> tracks_;
    mutable std::atomic<bool> sealed_{false};
};

} // namespace quillmora
