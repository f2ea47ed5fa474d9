#include "studio/StudioRender.h"

#include "studio/GuideRender.h"
#include "studio/Resample.h"
#include "studio/SingerCasting.h"
#include "studio/SlotAnalysis.h"
#include "studio/StudioWorkers.h"
#include "voices/Choir.h"

#include <chrono>
#include <cstdlib>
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

// The voices hold no AI singer yet, so no render streams and every part is cast for the STUDIO voice.
bool aiSingerLoaded(const StudioVoices&) { return false; }

// The stages of one render up to where they are built; the result's message says where it stopped.
void render(const StudioVoices& voices, const StudioJob& job, std::unique_ptr<CapturedPerformance> performance,
            const std::shared_ptr<const SingerSourceBank>& bank, StudioProgress* progress, StudioResult& result,
            Clock::time_point start) {
    const bool ai = aiSingerLoaded(voices);
    const bool streams = static_cast<bool>(job.onStreamStart) && ai;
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
    if (cancelled(progress)) {
        result.message = "cancelled";
        return;
    }
    if (work.guides.result.cache == nullptr) {
        result.message = "the choir could not be rendered";
        return;
    }

    // The content stage: so far only the lead at the analysis rate, and content computed ahead when given.
    if (job.contentAhead != nullptr && !job.contentAhead->empty()) {
        work.content = *job.contentAhead;
        work.contentFrames = job.contentAheadFrames;
    }
    work.lead44k = resample(job.lead, job.leadRate, kAnalysisRate);
    result.secondsContent = secondsBetween(guidesEnd, Clock::now());
    if (progress != nullptr)
        progress->fraction.exchange(contentMark);
    if (cancelled(progress)) {
        result.message = "cancelled";
        return;
    }

    const auto choir = static_cast<ChoirType>(job.params.choir);
    const PhraseCache& guides = *work.guides.result.cache;
    work.parts = partsOf(guides, choir);
    work.leadLoudness = loudnessEnvelope(work.lead44k);

    const bool profile = std::getenv("QUILLMORA_STUDIO_PROFILE") != nullptr;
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

    // The parts are analysed and cast; singing them comes next.
    result.message = "the parts are cast, but singing them is not built yet";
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
