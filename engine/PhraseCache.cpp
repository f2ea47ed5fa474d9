/*
 * Guards access to the per-singer sample tracks: each method tests the singer number first, and
 * the two that can change a track's length also refuse once the cache is sealed, since readers may
 * then hold pointers into the samples. Writing in place through `trackData` stays possible after
 * sealing.
 */
#include "engine/PhraseCache.h"

#include <utility>

namespace quillmora {

namespace {
bool usableSinger(int singer) noexcept { return singer >= 0 && singer < PhraseCache::kTracks; }
// Static, because `track` returns a reference that must outlive the call.
const std::vector<float> kNoTrack;
} // namespace

const std::vector<float>& PhraseCache::track(int singer) const noexcept {
    return usableSinger(singer) ? tracks_[static_cast<std::size_t>(singer)] : kNoTrack;
}

float* PhraseCache::trackData(int singer) noexcept {
    if (!usableSinger(singer))
        return nullptr;
    auto& t = tracks_[static_cast<std::size_t>(singer)];
    return t.empty() ? nullptr : t.data();
}

bool PhraseCache::allocateTrack(int singer, std::size_t length) {
    if (!usableSinger(singer) || isSealed())
        return false;
    std::vector<float>& t = tracks_[static_cast<std::size_t>(singer)];
    if (length == 0)
        std::vector<float>().swap(t); // emptied means its memory goes back too, not just its size
    else
        t.assign(length, 0.0f);
    return true;
}

bool PhraseCache::setTrack(int singer, std::vector<float> samples) {
    if (!usableSinger(singer) || isSealed())
        return false;
    tracks_[static_cast<std::size_t>(singer)] = std::move(samples);
    return true;
}

} // namespace quillmora
