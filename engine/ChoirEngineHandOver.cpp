#include "engine/ChoirEngine.h"

#include "engine/PerformanceKeys.h"

#include <cmath>
#include <utility>

namespace quillmora {

void ChoirEngine::setSharedBank(std::shared_ptr<const SingerSourceBank> newBank) {
    if (newBank == nullptr)
        return;
    bankSwap.publish(std::make_unique<BankRef>(BankRef{std::move(newBank)}));
}

void ChoirEngine::setPerformance(std::unique_ptr<CapturedPerformance> newPerformance) {
    if (newPerformance == nullptr)
        newPerformance = std::make_unique<CapturedPerformance>();
    stampPerformance(*newPerformance);
    performanceSwap.publish(std::move(newPerformance));
}

void ChoirEngine::setPhraseCache(std::unique_ptr<PhraseCache> newCache) {
    setSharedPhraseCache(std::shared_ptr<const PhraseCache>(std::move(newCache)), 0);
}

void ChoirEngine::setSharedPhraseCache(std::shared_ptr<const PhraseCache> newCache, std::int64_t startShift,
                                       std::shared_ptr<const PhraseCache> fadeFrom) {
    if (newCache == nullptr)
        newCache = std::make_shared<const PhraseCache>(); // key 0: never matches
    if (fadeFrom == newCache)
        fadeFrom = nullptr;
    // From here on the audio thread may hold pointers into its tracks.
    newCache->seal();
    const std::lock_guard<std::mutex> lock(cachePublishLock);
    const std::uint64_t serial = ++cacheSerial;
    // Only the newest publication may be handed over again once its fade is over; any later one supersedes it.
    fadeTargetSerial = fadeFrom != nullptr ? serial : 0;
    fadeTarget = fadeFrom != nullptr ? newCache : nullptr;
    fadeTargetShift = startShift;
    cacheSwap.publish(
        std::make_unique<CacheRef>(CacheRef{std::move(newCache), startShift, std::move(fadeFrom), serial}));
}

void ChoirEngine::collectGarbage() {
    bankSwap.collect();
    performanceSwap.collect();
    cacheSwap.collect();

    // A finished fade: the same cache again, without the one it replaced. The audio thread takes it as no
    // change of tracks and retires the reference that held the old cache, which a later call frees here.
    const std::lock_guard<std::mutex> lock(cachePublishLock);
    if (fadeTargetSerial == 0 || fadeReleased.load(std::memory_order_acquire) != fadeTargetSerial)
        return;
    fadeTargetSerial = 0;
    const std::uint64_t serial = ++cacheSerial;
    cacheSwap.publish(std::make_unique<CacheRef>(CacheRef{std::move(fadeTarget), fadeTargetShift, nullptr, serial}));
    fadeTarget = nullptr;
}

void ChoirEngine::setSingerOffset(int singer, float x, float y) {
    commands.push({SingerCommand::SetOffset, singer, x, y});
}

void ChoirEngine::clearSingerOffsets() { commands.clearAll(); }

int ChoirEngine::applySingerCommands() noexcept {
    const int applied = commands.drain([this](const SingerCommand& c) {
        if (c.kind == SingerCommand::SetOffset) {
            if (c.singer >= 0 && c.singer < kSingers)
                stage.offsets[c.singer] = {c.x, c.y};
        } else if (c.kind == SingerCommand::ClearOffsets) {
            for (auto& o : stage.offsets)
                o = {};
        }
    });
    if (applied > 0)
        stageLaidOut = false;
    return applied;
}

bool ChoirEngine::adoptBank() noexcept {
    bankSwap.adopt();
    const BankRef* ref = bankSwap.current();
    if (ref == nullptr || ref->bank == nullptr || ref->bank.get() == bank)
        return false;
    bank = ref->bank.get();
    choir.setSeed(choir.seed, sourceCounts());
    assignIdentities();
    for (int i = 0; i < kSingers; ++i)
        if (active[static_cast<std::size_t>(i)])
            joinPending[static_cast<std::size_t>(i)] = true;
    return true;
}

bool ChoirEngine::adoptCache() noexcept {
    cacheSwap.adopt();
    const CacheRef* ref = cacheSwap.current();
    if (ref == cacheRef) {
        advanceCacheFade();
        return false;
    }
    const PhraseCache* playing = cache;
    const std::int64_t playingStart = cacheStart;
    cacheRef = ref;
    cache = ref != nullptr ? ref->cache.get() : nullptr;
    cacheStart = ref != nullptr ? ref->startShift : 0;
    // The old tracks stay readable only while the adopted reference holds them: any other adoption (a newer
    // cache, or the same one handed over again) ends a running fade.
    const PhraseCache* from = ref != nullptr ? ref->fadeFrom.get() : nullptr;
    cacheFading = from != nullptr && from != cache && from == playing && playingStart == cacheStart &&
                  cacheFadeLength > 0;
    cacheFadeAt = 0;
    for (int i = 0; i < kSingers; ++i) {
        PrerenderedSingerRenderer& r = prerendered[static_cast<std::size_t>(i)];
        r.bind(cache, i, cacheStart);
        if (cacheFading)
            r.bindFadeSource(from, i, cacheStart, cacheFadeLength);
        else
            r.unbindFadeSource();
    }
    if (from != nullptr && !cacheFading)
        fadeReleased.store(ref->serial, std::memory_order_release);
    return true;
}

void ChoirEngine::advanceCacheFade() noexcept {
    if (!cacheFading)
        return;
    // Every engine block counts, played from the cache or not, so a fade always ends and its old cache
    // can be released.
    cacheFadeAt += blockSize;
    if (cacheFadeAt < cacheFadeLength)
        return;
    cacheFading = false;
    cacheFadeAt = 0;
    for (auto& r : prerendered)
        r.unbindFadeSource();
    fadeReleased.store(cacheRef->serial, std::memory_order_release);
}

bool ChoirEngine::decideCachePlayback() noexcept {
    constexpr std::uint8_t kStudioQuality = 1;
    bool matched = false;
    if (cache != nullptr) {
        const bool usable = cache->key != 0 && performance != nullptr &&
                            std::fabs(cache->sampleRate - sampleRate) < 0.5;
        matched = usable && cache->key == phraseCacheKey(*performance, params, bank);
        cacheMatches.store(matched, std::memory_order_seq_cst);
        // An export's engine also plays a cache laid at the performance's place on the host timeline.
        if (cacheOnly && !matched && usable)
            matched = cacheStart + cache->startOffset == performance->origin;
    } else {
        cacheMatches.store(false, std::memory_order_seq_cst);
    }
    playFromCache = matched && params.source == choice::kCaptured && transport.positionValid &&
                    transport.playing && (cache->source != "studio" || params.quality == kStudioQuality);
    return matched;
}

void ChoirEngine::assignIdentities() noexcept {
    const ChoirTypeProfile& type = choirTypeProfile(static_cast<ChoirType>(params.choir));
    for (int i = 0; i < kSingers; ++i) {
        const SingerIdentity& persona = choir.singer(i);
        const int cast = persona.section < 0 ? 0 : (persona.section > 3 ? 3 : persona.section);
        const SectionVoice& voice = type.sections[static_cast<std::size_t>(cast)];
        const int sum = voice.low + voice.high;
        // The bank's lists: 0 soprano, 1 alto, 2 tenor, 3 bass.
        int list = 0;
        if (voice.kind == VoiceKind::Men)
            list = sum >= 112 ? 2 : 3;
        else if (voice.kind == VoiceKind::Women)
            list = sum < 132 ? 1 : 0;
        const SourceIdentity* source = nullptr;
        if (bank != nullptr) {
            const auto listSize = static_cast<int>(bank->bySection[static_cast<std::size_t>(list)].size());
            const int n = listSize < 2 ? 1 : listSize;
            source = bank->identity(list, persona.voice % n);
        }
        performers[static_cast<std::size_t>(i)].setIdentity(persona, source);
    }
    lastChoir = params.choir;
}

} // namespace quillmora
