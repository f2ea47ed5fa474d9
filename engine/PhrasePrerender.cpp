/*
 * Runs a private choir engine over a whole job and records what each rendered singer produces.
 * `prerenderPhrases` sets up the engine and installs a `PrerenderCapture` as its singer tap, which
 * fills the cache track and the singer's request block by block. Afterwards the phone log is
 * shared out, the key is computed and silent singers are dropped. Until that last step requests
 * are indexed by singer number, which the capture and the log pass both depend on.
 */
#include "engine/PhrasePrerender.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace quillmora {

namespace {

constexpr std::size_t kPhoneLogCapacity = 262144;
constexpr std::int64_t kTrackSpare = 4096;

bool allZero(const std::vector<float>& samples) noexcept {
    // A NaN compares unequal to 0 and so keeps its track: a broken voice must stay visible.
    return std::all_of(samples.begin(), samples.end(), [](float x) { return x == 0.0f; });
}

} // namespace

void PrerenderCapture::operator()(int singer, const float* samples, int count, std::int64_t hostSample) {
    if (singer < 0 || singer >= ChoirEngine::kSingers || samples == nullptr || count <= 0)
        return;
    const auto u = static_cast<std::size_t>(singer);
    SingerPerformer& p = engine_.performers[u];
    PrerenderResult::Request& r = requests_[u];

    if (cache_.track(singer).empty())
        cache_.allocateTrack(singer, trackLength_);
    float* track = cache_.trackData(singer);
    const auto length = static_cast<std::int64_t>(cache_.track(singer).size());
    // Track index of the block's first sample. It can be negative or run past the end, so each
    // sample is bounds-checked and whatever falls outside the track is dropped.
    const std::int64_t s = hostSample - startSample_;
    for (int k = 0; k < count; ++k) {
        const std::int64_t index = s + k;
        if (track != nullptr && index >= 0 && index < length)
            track[static_cast<std::size_t>(index)] = samples[k];
    }

    if (r.singer < 0) {
        r.singer = singer;
        r.section = singer / ChoirEngine::kSeats;
        r.curveRate = engine_.sampleRate / (4.0 * engine_.subBlock);
        // Looked up by the singer's section; the engine casts its sources by voice kind and range, so this
        // name may differ from the source the singer actually sang with.
        const SourceIdentity* source =
            engine_.bank != nullptr ? engine_.bank->identity(r.section, p.identity.voice) : nullptr;
        r.sourceName = source != nullptr ? source->name : std::string();
    }

    // Curve entry for this block: with 256-sample blocks, s = 512 gives entry 2. Blocks from
    // before the start share entry 0, which a block at s = 0 then overwrites. The index matches
    // `curveRate` only while the block length stays constant.
    const std::int64_t j = std::max<std::int64_t>(0, s / count);
    const auto ju = static_cast<std::size_t>(j);
    if (ju >= r.f0.size()) {
        r.f0.resize(ju + 1, 0.0f);
        r.level.resize(ju + 1, 0.0f);
        r.phoneme.resize(ju + 1, 0);
        r.delay.resize(ju + 1, 0.0f);
        r.unvoiced.resize(ju + 1, 0);
    }
    r.level[ju] = p.level;
    // Note number to Hz with the error in cents added: pitch 57 with no error gives 220 Hz.
    r.f0[ju] = p.level > 0.01f
                   ? 440.0f * std::exp2((p.pitch + p.pitchErrorCents / 100.0f - 69.0f) / 12.0f)
                   : 0.0f;
    r.phoneme[ju] = static_cast<std::uint8_t>(p.phoneme);
    r.delay[ju] = p.delay;
    r.unvoiced[ju] = !p.renderer.isIdle() && !p.sounding ? 1 : 0;

    // The capture position goes back to 0 on each path below, so the next block's capture is read
    // from the front of the buffer.
    const int c = keepPieces_ ? std::min(count, p.capturePosition) : 0;
    if (c <= 0) {
        p.capturePosition = 0;
        return;
    }
    const int taken = std::min(c, SingerPerformer::kCaptureSize);
    const float* captured = p.capture.data();
    p.capturePosition = 0;
    if (std::all_of(captured, captured + taken, [](float x) { return x == 0.0f; }))
        return;
    // A block extends the last piece only when it begins exactly where that piece ends. A piece at
    // 0 with 256 samples takes the block at 256; if that block was silent and skipped, the one at
    // 512 opens a new piece.
    if (!r.pieces.empty() &&
        r.pieces.back().start + static_cast<std::int64_t>(r.pieces.back().samples.size()) == s) {
        r.pieces.back().samples.insert(r.pieces.back().samples.end(), captured, captured + taken);
    } else {
        r.pieces.push_back({s, std::vector<float>(captured, captured + taken)});
    }
}

PrerenderResult prerenderPhrases(const OfflineJob& job, double sampleRate, std::shared_ptr<const SingerSourceBank> bank,
                                 std::unique_ptr<CapturedPerformance> performance, bool captureOnly,
                                 const SingerMask* mask, bool keepPieces) {
    PrerenderResult result;
    result.offline.sampleRate = 48000.0;

    auto engine = std::make_unique<ChoirEngine>();
    // The real bank goes in before prepare, so the private engine never builds a development bank it would
    // only throw away; without one it keeps the development bank prepare gives it.
    if (bank != nullptr)
        engine->setSharedBank(std::move(bank));
    engine->setPerformance(std::move(performance));
    engine->prepare(sampleRate, job.blockLength);
    engine->captureOnly = captureOnly;
    if (mask != nullptr)
        engine->singerMask = *mask;

    engine->phoneLogOn = true;
    engine->phoneLog.clear();
    engine->phoneLog.reserve(kPhoneLogCapacity);
    for (SingerPerformer& p : engine->performers) {
        p.capturing = true;
        p.capturePosition = 0;
    }

    result.cache = std::make_unique<PhraseCache>();
    PhraseCache& cache = *result.cache;
    cache.key = 0;
    cache.sampleRate = sampleRate;
    cache.startOffset = job.startSample;
    cache.source = "engine";

    const double rate = engine->sampleRate;
    const double seconds = job.duration > 0.0 ? job.duration : job.tail;
    std::int64_t length = 0;
    // The bound keeps the cast within range, and NaN or infinity leaves the length at 0. A
    // duration of 2 s at 48000 Hz gives 96000; with no duration, a 1 s tail plus 96000 lead
    // samples gives 144000.
    if (std::isfinite(seconds) && seconds > 0.0 && seconds * rate < 1e12)
        length = static_cast<std::int64_t>(seconds * rate);
    if (job.duration <= 0.0)
        length += static_cast<std::int64_t>(job.leadAudio.size());
    // Tracks are made longer by this delay, and logged phone times are moved back by it to land on
    // output time.
    const std::int64_t latency = engine->leadDelay + engine->blockSize + engine->slack;
    const auto trackLength = static_cast<std::size_t>(length + latency + kTrackSpare);

    result.requests.assign(ChoirEngine::kSingers, PrerenderResult::Request{});

    engine->singerTap = PrerenderCapture(*engine, cache, result.requests, job.startSample, trackLength, keepPieces);
    result.offline = renderOffline(*engine, job);
    engine->singerTap = nullptr;

    for (const ChoirEngine::ScheduledPhone& entry : engine->phoneLog) {
        if (entry.singer < 0 || entry.singer >= ChoirEngine::kSingers)
            continue;
        PrerenderResult::Request& r = result.requests[static_cast<std::size_t>(entry.singer)];
        if (r.singer < 0)
            continue;
        r.events.push_back({static_cast<double>(entry.time - latency) / rate, entry.phoneme});
    }

    // Computed from the performance and bank the engine holds, because both arguments may have
    // been moved from by now. Without a performance the key stays 0.
    if (engine->performance != nullptr)
        cache.key = ChoirEngine::phraseCacheKey(*engine->performance, job.params, engine->bank);

    // Must precede the filter below, which recognises silent singers by their emptied tracks.
    for (int i = 0; i < ChoirEngine::kSingers; ++i)
        if (!cache.track(i).empty() && allZero(cache.track(i)))
            cache.allocateTrack(i, 0);

    std::vector<PrerenderResult::Request> kept;
    for (PrerenderResult::Request& r : result.requests)
        if (r.singer >= 0 && r.singer < ChoirEngine::kSingers && !cache.track(r.singer).empty())
            kept.push_back(std::move(r));
    result.requests = std::move(kept);

    engine.reset();
    return result;
}

} // namespace quillmora
