#pragma once

// A singer voice that plays one singer's track of a phrase cache instead of synthesising: the engine binds one
// per singer to the adopted cache and lets it write the block over the performer's live output. It plays only
// what of the track is ready (the stretch from index 0 up to the gap, and the stretch rendered ahead) and is
// silent elsewhere, so a cache still being filled by a streaming producer can already be heard.
//
// When a finished cache replaces the one being played, the renderer can crossfade from the old track to the
// new one over a short fade, so that where the two differ no step is heard. Each side plays only its own ready
// samples (silence elsewhere), as without a fade.
//
// Audio thread only; the renderer owns nothing: the tracks and the counters belong to the caches, which the
// engine keeps alive for as long as they are bound.

#include "engine/PhraseCache.h"
#include "voices/SingerRenderer.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace quillmora {

class PrerenderedSingerRenderer final : public ISingerRenderer {
public:
    PrerenderedSingerRenderer() = default;
    ~PrerenderedSingerRenderer() override = default;

    const char* backendName() const override { return "prerendered"; }
    void prepare(double) override {}
    void reset(std::uint64_t) override { position = 0; }
    void setIdentity(const SourceIdentity*) override {}
    void triggerNoise(NoiseUnit, float, float, float, unsigned) override {}
    void releaseNoise() override {}
    // Writes count samples from `position` on and advances it by count; the frame is not used.
    void render(float* out, int count, const VoiceFrame& frame) override;
    bool isIdle() const override;
    void wake() override {}

    // Points at singer i's track of the cache (null when that track is empty) and at the cache's counters;
    // track index 0 plays at host sample startShift + the cache's startOffset. A null cache unbinds.
    void bind(const PhraseCache* cache, int singer, std::int64_t startShift) noexcept;
    void unbind() noexcept;
    // The old side of a fade: singer i's track of the cache being replaced, laid at startShift + its
    // startOffset. Fading lasts `length` samples (0 or less: no fade); `fadeAt` is where the next sample stands.
    void bindFadeSource(const PhraseCache* cache, int singer, std::int64_t startShift, std::int64_t length) noexcept;
    void unbindFadeSource() noexcept;
    bool fading() const noexcept { return fadeAt < fadeLength; }

    const std::vector<float>* track = nullptr;
    const std::atomic<std::int64_t>* gapStart = nullptr;
    const std::atomic<std::int64_t>* gapEnd = nullptr;
    const std::atomic<std::int64_t>* readyCount = nullptr;
    std::int64_t offset = 0;   // host sample of track index 0
    std::int64_t position = 0; // track index of the next sample

    const std::vector<float>* fadeTrack = nullptr;
    const std::atomic<std::int64_t>* fadeGapStart = nullptr;
    const std::atomic<std::int64_t>* fadeGapEnd = nullptr;
    const std::atomic<std::int64_t>* fadeReadyCount = nullptr;
    std::int64_t fadeOffset = 0; // host sample of the old track's index 0
    std::int64_t fadeLength = 0; // samples of the fade; 0 = not fading
    std::int64_t fadeAt = 0;     // samples of the fade already played at `position`
};

} // namespace quillmora
