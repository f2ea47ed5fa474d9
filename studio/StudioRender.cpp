#include "studio/StudioRender.h"

#include "studio/GuideRender.h"
#include "studio/LeadContent.h"
#include "studio/Resample.h"
#include "studio/SingerCasting.h"
#include "studio/SlotAnalysis.h"
#include "studio/StudioDumps.h"
#include "studio/StudioVoicePart.h"
#include "studio/StudioWorkers.h"
#include "voices/Choir.h"

#include <algorithm>

#include <chrono>
#include <exception>
#include <new>
#include <utility>

namespace quillmora::studio {

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e9;
}

bool cancelled(const StudioProgress* progress) {
    return progress != nullptr && progress->cancel.load(std::memory_order_relaxed) == 1;
}

void failed(StudioResult& result, std::string message) {
    result.cache.reset();
    result.voices.clear();
    result.message = std::move(message);
}

// The stages of one render; every ending sets the result's message, success leaves it empty.
void render(const StudioVoices& voices, const StudioJob& job, std::unique_ptr<CapturedPerformance> performance,
            const std::shared_ptr<const SingerSourceBank>& bank, StudioProgress* progress, StudioResult& result,
            Clock::time_point start) {
    memo("start");
    const bool ai = voices.aiSinger.isLoaded();
    const bool streams = static_cast<bool>(job.onStreamStart) && ai && voices.aiSinger.chunkCacheOn();
    const float guideMark = streams ? 0.15f : 0.35f;
    const float contentMark = streams ? 0.2f : 0.45f;

    if (!voices.encoder.loaded() || !voices.profiles.loaded) {
        result.message = "the STUDIO voice files are not installed";
        return;
    }
    if (job.lead.empty() || performance == nullptr) {
        result.message = "nothing captured to render";
        return;
    }
    // Outside input: a rate no stage could work at would reach the engine and the resampler.
    if (!usableResampleRate(job.leadRate)) {
        result.message = "the lead's sample rate is not usable";
        return;
    }

    const int workers = renderWorkerCount(job.threads, job.urgency, hardwareThreads());
    const UrgencyScope urgency(job.urgency);
    StudioWork work;

    const OfflineJob offline = guideJob(job);
    work.guides = renderGuides(offline, workers, job, bank, performance.get(), progress, guideMark);
    performance.reset();
    const Clock::time_point guidesEnd = Clock::now();
    result.secondsGuides = secondsBetween(start, guidesEnd);
    memo("guides");
    if (cancelled(progress)) {
        result.message = "cancelled";
        return;
    }
    if (work.guides.result.cache == nullptr) {
        result.message = "the choir could not be rendered";
        return;
    }

    // Content: computed ahead while the lead was captured, else from the whole lead now.
    if (job.contentAhead != nullptr && !job.contentAhead->empty()) {
        work.content = *job.contentAhead;
        work.contentFrames = std::clamp(job.contentAheadFrames, 0,
                                        static_cast<int>(work.content.size() / ContentEncoder::kWidth));
    } else {
        work.content = leadContent(voices, job.lead, job.leadRate, work.contentFrames, workers);
    }
    work.lead44k = resample(job.lead, job.leadRate, kAnalysisRate);
    const Clock::time_point contentEnd = Clock::now();
    result.secondsContent = secondsBetween(guidesEnd, contentEnd);
    if (progress != nullptr)
        progress->fraction.exchange(contentMark);
    if (cancelled(progress)) {
        result.message = "cancelled";
        return;
    }
    if (work.contentFrames < 1) {
        result.message = "the lead is too short";
        return;
    }
    memo("content");

    const auto choir = static_cast<ChoirType>(job.params.choir);
    const PhraseCache& guides = *work.guides.result.cache;
    work.parts = partsOf(guides, choir);
    work.leadLoudness = loudnessEnvelope(work.lead44k);

    const bool profile = switchSet("QUILLMORA_STUDIO_PROFILE");
    std::atomic<int> finished{0};
    SlotProgress slotProgress;
    slotProgress.progress = progress;
    slotProgress.done = &finished;
    slotProgress.publish = streams;
    slotProgress.start = contentMark;
    analyseSlots(work.parts, guides, work.guides.requests, work.leadLoudness, workers, profile, slotProgress);
    finished.exchange(0);
    if (cancelled(progress)) {
        result.message = "cancelled";
        return;
    }

    const float contemporary = contemporaryVoices(choir);
    work.excluded = excludedSingers(ai, contemporary);
    work.uses = castSingers(work.parts, voices.profiles.singers, contemporary, job.params.seed, work.excluded);

    const std::string dump = switchText("QUILLMORA_STUDIO_DUMP");
    if (!dump.empty()) {
        const bool dumpOnly = switchSet("QUILLMORA_STUDIO_DUMP_ONLY");
        dumpParts(dump, work.parts, voices.profiles.singers, guides, job.leadRate, dumpOnly);
        if (dumpOnly) {
            result.message = "dump only";
            return;
        }
    }

    work.classes = classifyContent(voices.profiles, work.content, work.contentFrames, workers);
    work.cache = makeStudioCache(guides);

    // Without an AI singer every part is sung by the STUDIO voice, whole, on the pool; nothing streams.
    const int n = static_cast<int>(work.parts.size());
    std::vector<std::vector<float>> sung(work.parts.size());
    parallelFor(n, workers, [&](int i) {
        if (cancelled(progress))
            return;
        const auto u = static_cast<std::size_t>(i);
        StudioVoiceInput in;
        in.part = &work.parts[u];
        in.guide = &guides.track(work.parts[u].slot);
        in.guideRate = guides.sampleRate;
        in.classes = &work.classes;
        in.profiles = &voices.profiles;
        in.contemporary = contemporary;
        in.seed = job.params.seed;
        in.profile = profile;
        Clock::time_point timer = Clock::now();
        sung[u] = renderStudioVoicePart(in, timer);
        const int done = finished.fetch_add(1, std::memory_order_relaxed) + 1;
        if (progress != nullptr)
            progress->fraction.exchange(0.8f + 0.2f * static_cast<float>(done) / static_cast<float>(std::max(n, 1)));
    });
    if (cancelled(progress)) {
        result.message = "cancelled";
        return;
    }
    memo("parts prepared");
    for (std::size_t i = 0; i < sung.size(); ++i)
        work.cache->setTrack(work.parts[i].slot, std::move(sung[i]));
    memo("done");

    if (cancelled(progress)) {
        result.message = "cancelled";
        return;
    }
    const Clock::time_point end = Clock::now();
    result.secondsSinging = secondsBetween(contentEnd, end);
    for (const Part& p : work.parts) {
        const auto& singers = voices.profiles.singers;
        const bool cast = p.singer >= 0 && static_cast<std::size_t>(p.singer) < singers.size();
        result.voices.push_back({p.slot, cast ? singers[static_cast<std::size_t>(p.singer)].name : std::string(),
                                 p.tract});
    }
    result.cache = work.cache;
    result.secondsTotal = secondsBetween(start, end);
    if (progress != nullptr)
        progress->fraction.exchange(1.0f);
}

} // namespace

std::unique_ptr<PhraseCache> makeStudioCache(const PhraseCache& guides) {
    auto cache = std::make_unique<PhraseCache>();
    cache->key = guides.key;
    cache->sampleRate = guides.sampleRate;
    cache->startOffset = guides.startOffset;
    cache->source = "studio";
    return cache;
}

StudioResult renderStudio(const StudioVoices& voices, const StudioJob& job,
                          std::unique_ptr<CapturedPerformance> performance,
                          std::shared_ptr<const SingerSourceBank> bank, StudioProgress* progress) {
    const Clock::time_point start = Clock::now();
    StudioResult result;
    // Whatever a stage or one of its threads throws (memory exhaustion, a malformed voice file) ends the render
    // here with a message, after every thread has been joined and the render's state released.
    try {
        render(voices, job, std::move(performance), bank, progress, result, start);
    } catch (const std::bad_alloc&) {
        failed(result, "the render ran out of memory");
    } catch (const std::exception& e) {
        failed(result, std::string("the render failed: ") + e.what());
    } catch (...) {
        failed(result, "the render failed");
    }
    return result;
}

} // namespace quillmora::studio
