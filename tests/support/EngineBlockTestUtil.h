#pragma once

// A prepared choir engine on the heap, parameters under which the singers sing only what a test gives them,
// the notes that make every seat sing from the engine clock's start, and the listener's measures of a stem.

#include "engine/OfflineRender.h"
#include "tests/support/PerformerTestUtil.h"

#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace quillmora::test {

inline std::unique_ptr<ChoirEngine> preparedEngine(double rate = 48000.0, int hostBlock = 512) {
    auto e = std::make_unique<ChoirEngine>();
    e->prepare(rate, hostBlock);
    return e;
}

// Captured lyrics without a performance and the choir's own voices: no singer follows or re-sings the lead,
// so the choir is silent unless a test queues notes.
inline EngineParams choirOnlyParams() {
    EngineParams p;
    p.source = 1;
    p.voicesource = 1;
    return p;
}

// Every seat sings an open vowel on its section's comfortable note from engine time `at`. The sections hold
// those notes and the vowel too, so that seats entering the choir afterwards (which starts them afresh) enter
// on them.
inline void singEverySeat(ChoirEngine& e, std::int64_t at = 0) {
    constexpr float kNotes[4] = {67.0f, 60.0f, 55.0f, 48.0f};
    for (int s = 0; s < 4; ++s) {
        e.sectionNotes.notes[static_cast<std::size_t>(s)] = {static_cast<std::int8_t>(kNotes[s]), -1, -1};
        e.sectionNotes.count[static_cast<std::size_t>(s)] = 1;
    }
    e.lastPhoneme = Phoneme::AA;
    e.lastPhonemeStrength = 1.0f;
    // The usual parameters count as already playing, so that the first block does not start afresh.
    const EngineParams usual = choirOnlyParams();
    e.lastMode = usual.mode;
    e.lastSource = usual.source;
    e.lastVoiceSource = usual.voicesource;
    for (int i = 0; i < ChoirEngine::kSingers; ++i) {
        SingerPerformer& p = e.performers[static_cast<std::size_t>(i)];
        p.pushEvent(noteEvent(at, kNotes[i / ChoirEngine::kSeats]));
        p.pushEvent(phonemeEvent(at, Phoneme::AA));
    }
}

// A job of `seconds` whose singers all sing from the start (queued right after the run's reset).
inline OfflineJob singingJob(ChoirEngine& e, double seconds, const EngineParams& params = choirOnlyParams()) {
    OfflineJob job;
    job.params = params;
    job.duration = seconds;
    job.blockLength = 512;
    job.stems = true;
    ChoirEngine* engine = &e;
    job.blockHook = [engine](double at, EngineParams& p) {
        if (at == 0.0) {
            // The run's parameters count as already playing, so its first block does not start afresh.
            engine->lastMode = p.mode;
            engine->lastSource = p.source;
            engine->lastVoiceSource = p.voicesource;
            singEverySeat(*engine);
        }
    };
    return job;
}

inline double rms(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, x.size());
    if (to <= from)
        return 0.0;
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

inline double peakOf(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, x.size());
    double m = 0.0;
    for (std::size_t i = from; i < to; ++i)
        m = std::max(m, static_cast<double>(std::fabs(x[i])));
    return m;
}

inline bool allZero(const std::vector<float>& x) {
    for (float v : x)
        if (v != 0.0f)
            return false;
    return true;
}

inline bool allFinite(const std::vector<float>& x) {
    for (float v : x)
        if (!std::isfinite(v))
            return false;
    return true;
}

inline double db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

// A block hook for offline jobs in which nothing sings words: at 0.2 s, once a chord has settled, every singer
// of the engine is given an open vowel.
inline std::function<void(double, EngineParams&)> openVowelOnceSettled(ChoirEngine* engine) {
    return [engine, sung = false](double at, EngineParams&) mutable {
        if (at < 0.2 || sung)
            return;
        sung = true;
        for (SingerPerformer& p : engine->performers) {
            PerformanceEvent vowel;
            vowel.type = PerformanceEvent::Type::Phoneme;
            vowel.phoneme = Phoneme::AA;
            vowel.time = engine->blockStart;
            p.pushEvent(vowel);
        }
    };
}

} // namespace quillmora::test
