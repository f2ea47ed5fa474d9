#include "engine/PrerenderedSinger.h"

#include <algorithm>
#include <cstddef>

namespace quillmora {

namespace {

// What of one track may be read: [0, gs) and [ge, rc), each clamped to the track (so a missing track, of
// length 0, reads as silence everywhere).
struct ReadyStretches {
    const std::vector<float>* track;
    std::int64_t gs;
    std::int64_t ge;
    std::int64_t rc;

    float at(std::int64_t i) const noexcept {
        const bool plays = i >= 0 && (i < gs || (i >= ge && i < rc));
        return plays ? (*track)[static_cast<std::size_t>(i)] : 0.0f;
    }
};

// The early stretch does not depend on the later one: a producer that has caught up moves gapStart past
// gapEnd and both stretches play.
ReadyStretches readyStretches(const std::vector<float>* track, const std::atomic<std::int64_t>* gapStart,
                              const std::atomic<std::int64_t>* gapEnd,
                              const std::atomic<std::int64_t>* readyCount) noexcept {
    const auto n = track != nullptr ? static_cast<std::int64_t>(track->size()) : std::int64_t{0};
    ReadyStretches r{track, 0, n, 0};
    r.gs = std::min(gapStart != nullptr ? gapStart->load(std::memory_order_acquire) : n, n);
    r.ge = gapEnd != nullptr ? gapEnd->load(std::memory_order_acquire) : n;
    r.rc = std::min(readyCount != nullptr ? readyCount->load(std::memory_order_acquire) : std::int64_t{0}, n);
    return r;
}

} // namespace

void PrerenderedSingerRenderer::render(float* out, int count, const VoiceFrame&) {
    if (out == nullptr || count <= 0)
        return;
    const ReadyStretches now = readyStretches(track, gapStart, gapEnd, readyCount);
    int k = 0;
    if (fading()) {
        // Equal-gain linear fade: the two tracks are the same part sung twice and largely alike, so their
        // sum neither dips nor swells much; a singer missing on either side fades from or to silence.
        const ReadyStretches old = readyStretches(fadeTrack, fadeGapStart, fadeGapEnd, fadeReadyCount);
        const std::int64_t toOld = offset - fadeOffset;
        const double step = 1.0 / static_cast<double>(fadeLength);
        for (; k < count && fadeAt < fadeLength; ++k, ++fadeAt) {
            const std::int64_t i = position + k;
            const auto g = static_cast<float>(static_cast<double>(fadeAt) * step);
            out[k] = g * now.at(i) + (1.0f - g) * old.at(i + toOld);
        }
    }
    for (; k < count; ++k)
        out[k] = now.at(position + k);
    position += count;
}

bool PrerenderedSingerRenderer::isIdle() const {
    return track == nullptr || position >= static_cast<std::int64_t>(track->size());
}

void PrerenderedSingerRenderer::bind(const PhraseCache* cache, int singer, std::int64_t startShift) noexcept {
    if (cache == nullptr) {
        unbind();
        return;
    }
    const std::vector<float>& t = cache->track(singer);
    track = t.empty() ? nullptr : &t;
    gapStart = &cache->gapStart;
    gapEnd = &cache->gapEnd;
    readyCount = &cache->readyCount;
    offset = startShift + cache->startOffset;
}

void PrerenderedSingerRenderer::bindFadeSource(const PhraseCache* cache, int singer, std::int64_t startShift,
                                               std::int64_t length) noexcept {
    if (cache == nullptr || length <= 0) {
        unbindFadeSource();
        return;
    }
    const std::vector<float>& t = cache->track(singer);
    fadeTrack = t.empty() ? nullptr : &t;
    fadeGapStart = &cache->gapStart;
    fadeGapEnd = &cache->gapEnd;
    fadeReadyCount = &cache->readyCount;
    fadeOffset = startShift + cache->startOffset;
    fadeLength = length;
    fadeAt = 0;
}

void PrerenderedSingerRenderer::unbindFadeSource() noexcept {
    fadeTrack = nullptr;
    fadeGapStart = nullptr;
    fadeGapEnd = nullptr;
    fadeReadyCount = nullptr;
    fadeOffset = 0;
    fadeLength = 0;
    fadeAt = 0;
}

void PrerenderedSingerRenderer::unbind() noexcept {
    track = nullptr;
    gapStart = nullptr;
    gapEnd = nullptr;
    readyCount = nullptr;
    offset = 0;
}

} // namespace quillmora
