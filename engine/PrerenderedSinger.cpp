#include "engine/PrerenderedSinger.h"

#include <algorithm>
#include <cstddef>

namespace quillmora {

void PrerenderedSingerRenderer::render(float* out, int count, const VoiceFrame&) {
    if (out == nullptr || count <= 0)
        return;
    const auto n = track != nullptr ? static_cast<std::int64_t>(track->size()) : std::int64_t{0};
    // The early stretch does not depend on the later one: a producer that has caught up moves gapStart past
    // gapEnd and both stretches play.
    const std::int64_t gs =
        std::min(gapStart != nullptr ? gapStart->load(std::memory_order_acquire) : n, n);
    const std::int64_t ge = gapEnd != nullptr ? gapEnd->load(std::memory_order_acquire) : n;
    const std::int64_t rc =
        std::min(readyCount != nullptr ? readyCount->load(std::memory_order_acquire) : std::int64_t{0}, n);
    for (int k = 0; k < count; ++k) {
        const std::int64_t i = position + k;
        const bool plays = (i >= 0 && i < gs) || (i >= ge && i < rc);
        out[k] = plays ? (*track)[static_cast<std::size_t>(i)] : 0.0f;
    }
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

void PrerenderedSingerRenderer::unbind() noexcept {
    track = nullptr;
    gapStart = nullptr;
    gapEnd = nullptr;
    readyCount = nullptr;
    offset = 0;
}

} // namespace quillmora
