/*
 * Gathers the engine's current state into one debug snapshot and publishes it for a reader: the
 * sections' notes, the key in use with its confidence, the seat counts, the singers' voices and
 * places, and the microphone and room layout. fillDebug copies from the choir, the stage, the
 * performers and the spatial renderer into debugWork, which lives on between calls, and then hands
 * the finished result to debugPublished. getDebug reads only from debugPublished, so it does not
 * touch a snapshot still being filled.
 */
#include "engine/ChoirEngine.h"

#include <cstddef>

namespace quillmora {

void ChoirEngine::fillDebug() noexcept {
    EngineDebug& d = debugWork;
    d.currentNotes = sectionNotes;

    // The key in use, as the live harmony falls back to it.
    const bool performanceKey =
        params.source != choice::kLiveInput && performance != nullptr && !performance->timeline.events.empty();
    // A key set in the parameters counts as certain. Otherwise the performance's key comes before
    // the detected live key, and tonic and scale are 0 when neither is there.
    if (params.key >= 0) {
        d.keyTonic = params.key;
        d.keyScale = params.scale;
        d.keyConfidence = 1.0f;
    } else {
        if (performanceKey) {
            d.keyTonic = performance->key.tonic;
            d.keyScale = static_cast<std::int32_t>(performance->key.scale);
        } else if (liveKeyConfidence > 0.0f) {
            d.keyTonic = liveKey.tonic;
            d.keyScale = static_cast<std::int32_t>(liveKey.scale);
        } else {
            d.keyTonic = 0;
            d.keyScale = 0;
        }
        d.keyConfidence = params.source != choice::kLiveInput && performance != nullptr ? performance->keyConfidence
                                                                                 : liveKeyConfidence;
    }

    d.chordSource = chordSource;
    d.stepSyllable = stepSyllable;
    int total = 0;
    for (int s = 0; s < kSections; ++s) {
        const int count = choir.sections[static_cast<std::size_t>(s)].active;
        d.sectionCounts[static_cast<std::size_t>(s)] = count;
        total += count;
    }
    d.totalSingers = total;
    d.voicedStretches = voicedCount;
    d.scheduledPhones = phoneCount;
    d.roomRt60 = spatial.geometry.rt60;

    // The counts are summed per section below, and debugWork still holds the last call's sums, so
    // they must start from zero.
    for (auto& section : d.unitBandRenders)
        section.fill(0);
    // Guards the indexing of spatial.singers; with fewer slots, the distance, gain and cutoff
    // fields keep their earlier values.
    const bool haveSlots = spatial.singers.size() >= static_cast<std::size_t>(kSingers);
    for (int i = 0; i < kSingers; ++i) {
        const auto u = static_cast<std::size_t>(i);
        const int s = i / kSeats;
        const int seat = i % kSeats;
        const SingerPerformer& p = performers[u];
        SingerDebug& out = d.singers[u];
        out.seatActive = active[u] ? 1 : 0;
        if (active[u])
            for (int band = 0; band < 4; ++band)
                d.unitBandRenders[static_cast<std::size_t>(s)][static_cast<std::size_t>(band)] +=
                    p.renderer.bandCounts[static_cast<std::size_t>(band)];
        if (!wasActive[u]) {
            // A singer that stopped sounding keeps its last place, pitch and phoneme on show.
            out.audible = 0;
            out.singerLevel = 0.0f;
            continue;
        }
        // This point depends on wasActive, not active, so a singer who has just lost the seat can
        // still be reported with seatActive at 0.
        out.audible = p.level > 0.01f ? 1 : 0;
        const Vec3& pos = stage.positions[s][seat];
        out.x = pos.x;
        out.y = pos.y;
        out.z = pos.z;
        out.pitch = p.pitch;
        out.pitchCents = p.pitchErrorCents;
        out.vibratoPhase = p.vibratoPhase;
        out.vibratoDepth = p.vibratoDepth;
        out.vibratoRate = p.vibratoRate;
        out.singerLevel = p.level;
        out.singerPhoneme = static_cast<std::uint8_t>(p.phoneme);
        out.divisiIndex = divisiIndex[u];
        out.unitIndex = p.renderer.currentUnit != nullptr ? static_cast<std::int16_t>(p.renderer.currentUnit->index)
                                                          : std::int16_t{-1};
        out.sourceIndex = static_cast<std::uint8_t>(p.identity.voice);
        out.unitShift = p.renderer.lastSemitones;
        if (haveSlots) {
            const SpatialRenderer::SingerState& slot = spatial.singers[u];
            out.mainDistance = slot.mainDistance;
            out.closeDistance = slot.closeDistance;
            out.mainGain = slot.mainGain;
            out.reflectionGain = slot.reflectionGain;
            out.cutoff = slot.cutoff;
        }
    }

    auto& m = d.micLayout;
    // The values carry no labels, so their order is the format: six for the two arrays, three for
    // each close microphone, then five bounds. With n close microphones xMin lands at 6 + 3n, and
    // micLayout must hold 11 + 3n values.
    std::size_t k = 0;
    m[k++] = spatial.mainArray.x;
    m[k++] = spatial.mainArray.y;
    m[k++] = spatial.mainArray.height;
    m[k++] = spatial.roomArray.x;
    m[k++] = spatial.roomArray.y;
    m[k++] = spatial.roomArray.height;
    for (const Capsule& close : spatial.closeMics) {
        m[k++] = close.pos.x;
        m[k++] = close.pos.y;
        m[k++] = close.pos.z;
    }
    m[k++] = spatial.geometry.xMin;
    m[k++] = spatial.geometry.xMax;
    m[k++] = spatial.geometry.yMin;
    m[k++] = spatial.geometry.yMax;
    m[k++] = spatial.geometry.ceiling;

    debugPublished.publish(d);
}

void ChoirEngine::getDebug(EngineDebug& out) const noexcept { debugPublished.read(out); }

} // namespace quillmora
