// The studio render flow, kept renders and the process-wide studio voices.
//
// `renderStudio` and `forgetRender` run on the message thread (or the worker after a take) and touch only
// atomics, the engine's hand-over and the job queue. The render job runs on the worker and waits inside the
// studio render, whose callbacks run on the render's own threads: what they share is atomic. `stateLock` is
// never held while the render runs.

#include "app/processor/PluginProcessor.h"


#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

namespace quillmora {

namespace {

// The render reads the urgency through a byte pointer; the flag it points at must be exactly that byte.
static_assert(sizeof(std::atomic<bool>) == 1, "liveLead must be a single byte for the render's urgency");

constexpr const char* kProductName = "Pellavine";
constexpr const char* kStudioProductFolder = "Pellavine 2";

// What the render's callbacks share while one render runs: the range ready around the listening point, the
// time of the last status they set, and the partial cache the engine was given to play while the render
// streams. They may be called from different threads of the render.
struct RenderFigures {
    std::atomic<double> from{0.0};
    std::atomic<double> to{0.0};
    std::atomic<double> lastStatusMs{0.0};
    std::mutex streamedLock;
    std::shared_ptr<const PhraseCache> streamed;

    void setStreamed(std::shared_ptr<const PhraseCache> cache) {
        const std::lock_guard<std::mutex> lock(streamedLock);
        streamed = std::move(cache);
    }
    std::shared_ptr<const PhraseCache> takeStreamed() {
        const std::lock_guard<std::mutex> lock(streamedLock);
        return std::move(streamed);
    }
};

std::mutex& studioVoicesLoading() {
    static std::mutex lock;
    return lock;
}

} // namespace

// --- Requests --------------------------------------------------------------------------------------------------

void QuillmoraProcessor::renderStudio() {
    renderSettingsKey.store(settingsKey());
    EngineParams snapshot;
    snapshotParams(snapshot);
    if (snapshot.source != choice::kCaptured)
        setParam("source", static_cast<float>(choice::kCaptured));
    if (studioState.load() == 1)
        studioProgress.cancel.store(1);
    queueJob(kJobStudioRender);
}

void QuillmoraProcessor::forgetRender() {
    if (studioState.load() == 1)
        studioProgress.cancel.store(1);
    engine.setSharedPhraseCache(nullptr, 0);
    {
        // The render goes, and with it any line saying that the choir is ready.
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        currentRender.reset();
        keptRenders.clear();
        studioState.store(0);
        withdrawChoirAnnouncement({});
    }
    exportState.store(0);
}

std::uint64_t QuillmoraProcessor::settingsKey() const {
    EngineParams snapshot;
    snapshotParams(snapshot);
    const std::lock_guard<std::recursive_mutex> lock(stateLock);
    return performance != nullptr ? ChoirEngine::phraseCacheKey(*performance, snapshot, nullptr) : 0;
}

// --- Kept renders ------------------------------------------------------------------------------------------------

std::uint64_t QuillmoraProcessor::renderBytes(const PhraseCache& render) {
    std::uint64_t bytes = 0;
    for (int i = 0; i < PhraseCache::kTracks; ++i)
        bytes += static_cast<std::uint64_t>(render.track(i).size()) * sizeof(float);
    return bytes;
}

void QuillmoraProcessor::trimRenders(std::vector<std::shared_ptr<const PhraseCache>>& renders,
                                     std::uint64_t budgetBytes) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < renders.size(); ++i) {
        total += renders[i] != nullptr ? renderBytes(*renders[i]) : 0;
        if (i > 0 && total > budgetBytes) {
            renders.erase(renders.begin() + static_cast<std::ptrdiff_t>(i), renders.end());
            return;
        }
    }
}

void QuillmoraProcessor::keepRender(std::shared_ptr<const PhraseCache> render) {
    if (render == nullptr)
        return;
    std::erase_if(keptRenders, [&render](const std::shared_ptr<const PhraseCache>& kept) {
        return kept == nullptr || kept == render ||
               (kept->key == render->key && kept->startOffset == render->startOffset);
    });
    keptRenders.insert(keptRenders.begin(), std::move(render));
    trimRenders(keptRenders, kKeptRenderBytes);
}

bool QuillmoraProcessor::cacheMatches(const PhraseCache& render, std::uint64_t key, std::int64_t leadStart,
                                      double rate) {
    return render.key == key && render.startOffset == leadStart && std::fabs(render.sampleRate - rate) < 0.5;
}

juce::String QuillmoraProcessor::renderTimeText(double seconds) {
    // Negative, NaN or absurd times read as 0:00 rather than overflowing the conversion.
    const double clamped = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1.0e9) : 0.0;
    const auto whole = static_cast<std::int64_t>(clamped);
    const std::int64_t minutes = whole / 60;
    return juce::String(minutes) + ":" + juce::String(whole - 60 * minutes).paddedLeft('0', 2);
}

// --- The render job ------------------------------------------------------------------------------------------------

void QuillmoraProcessor::jobStudioRender(double deviceRate) {
    std::vector<float> vocal;
    std::vector<float> content;
    std::int64_t leadStart = 0;
    int contentFrames = 0;
    std::shared_ptr<const SingerSourceBank> jobBank;
    std::unique_ptr<CapturedPerformance> copy;
    {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        vocal = studioVocalSamples;
        leadStart = studioVocalStart;
        jobBank = bank;
        content = studioVocalContent;
        contentFrames = studioVocalFrames;
        if (performance != nullptr)
            copy = std::make_unique<CapturedPerformance>(*performance);
    }
    if (jobBank == nullptr)
        jobBank = std::shared_ptr<const SingerSourceBank>(
            SingerSourceBank::createDevelopmentBank(ChoirEngine::kDevelopmentSingers, ChoirEngine::kDevelopmentSeed));

    if (vocal.empty() || copy == nullptr) {
        setStatus("Learn your vocal first: press LEARN VOCAL and play your song.");
        studioState.store(3);
        return;
    }

    copy->digest = ChoirEngine::performanceDigest(*copy);
    EngineParams snapshot;
    snapshotParams(snapshot);
    const std::uint64_t key = ChoirEngine::phraseCacheKey(*copy, snapshot, jobBank.get());

    std::shared_ptr<const PhraseCache> reused;
    {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        for (const auto& kept : keptRenders) {
            if (kept != nullptr && cacheMatches(*kept, key, leadStart, deviceRate)) {
                reused = kept;
                break;
            }
        }
        if (reused != nullptr) {
            keepRender(reused);
            currentRender = reused;
        }
    }
    if (reused != nullptr) {
        engine.setSharedPhraseCache(reused, 0);
        announceChoirReady("The choir is back as it was rendered (nothing to sing again).", 2);
        return;
    }

    setStatus("Getting the singers ready...");
    juce::String message;
    const std::shared_ptr<const studio::StudioVoices> voices = sharedStudioVoices(message, true);
    if (voices == nullptr) {
        setStatus(juce::String(kProductName) + "'s voices are not installed on this computer (" + message + ").");
        studioState.store(3);
        return;
    }

    studioProgress.cancel.store(0);
    studioProgress.fraction.store(0.0f);
    studioReadyFraction.store(0.0f);
    studioRangeFrom.store(0.0f);
    studioRangeTo.store(0.0f);
    // The destructor cancels before it asks the worker to exit; a cancel cleared just above must not be lost.
    if (threadShouldExit())
        studioProgress.cancel.store(1);
    studioState.store(1);
    setStatus("Rendering the choir...");

    studio::StudioJob job;
    snapshotParams(job.params);
    job.lead = std::move(vocal);
    job.leadStart = leadStart;
    job.leadRate = deviceRate;
    const double bpm = hostBpm.load();
    if (bpm > 1.0) {
        job.bpm = bpm;
        job.beatAtStart = static_cast<double>(leadStart - hostTimeSamples.load()) / (60.0 / bpm * deviceRate) +
                          hostPpq.load();
        job.barStart = hostBarStartPpq.load();
        job.beatsPerBar = hostTimeSigNumerator.load();
        job.beatUnit = hostTimeSigDenominator.load();
    }
    job.threads = 0;
    job.urgency = reinterpret_cast<const std::uint8_t*>(&liveLead);
    if (contentFrames > 0) {
        job.contentAhead = &content;
        job.contentAheadFrames = contentFrames;
    }
    job.listenTime =
        std::max(0.0, static_cast<double>(leadPosition.load() - leadStart) / std::max(deviceRate, 1.0));
    job.aiSungParts = 10;

    const auto figures = std::make_shared<RenderFigures>();
    job.onStreamStart = [this, figures](std::shared_ptr<PhraseCache> partial) {
        figures->setStreamed(partial);
        engine.setSharedPhraseCache(std::move(partial), 0);
    };
    job.onSecondRegion = [figures](double from, double to) {
        figures->from.store(from);
        figures->to.store(to);
    };
    job.onReady = [this, figures](double ready, double total) {
        const double t = std::max(total, 0.001);
        const double from = figures->from.load();
        const double to = figures->to.load();
        studioReadyFraction.store(static_cast<float>(ready / t));
        const bool range = to > from;
        studioRangeFrom.store(range ? static_cast<float>(from / t) : 0.0f);
        studioRangeTo.store(range ? static_cast<float>(to / t) : 0.0f);

        const double now = juce::Time::getMillisecondCounterHiRes();
        if (ready < total && now - figures->lastStatusMs.load() < 1000.0)
            return;
        figures->lastStatusMs.store(now);
        if (range)
            setStatus("Rendering the choir from where you are listening... ready to play from " +
                      renderTimeText(from) + " to " + renderTimeText(to) + " of " + renderTimeText(total) +
                      " (the start comes next).");
        else
            setStatus("Rendering the choir... ready to play up to " + renderTimeText(ready) + " of " +
                      renderTimeText(total) + ".");
    };

    studio::StudioResult result =
        studioRenderSeam ? studioRenderSeam(*voices, job, std::move(copy), jobBank, &studioProgress)
                         : studio::renderStudio(*voices, job, std::move(copy), jobBank, &studioProgress);

    // The partial cache may be playing: a finished cache that replaces it fades in over it rather than
    // stepping from one take to the other. After a failed or cancelled render the partial one plays on.
    std::shared_ptr<const PhraseCache> streamed = figures->takeStreamed();
    if (result.cache != nullptr) {
        std::shared_ptr<const PhraseCache> finished = std::move(result.cache);
        {
            const std::lock_guard<std::recursive_mutex> lock(stateLock);
            currentRender = finished;
            keepRender(finished);
        }
        engine.setSharedPhraseCache(finished, 0, std::move(streamed));
        announceChoirReady("The choir is ready: " + juce::String(static_cast<juce::uint64>(result.voices.size())) +
                               " singers rendered in " + juce::String(result.secondsTotal, 1) + " s.",
                           2);
    } else {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        setStatus("The choir's render stopped: " + juce::String::fromUTF8(result.message.c_str()));
        studioState.store(3);
    }
}

// --- Process-wide studio voices ------------------------------------------------------------------------------------

std::shared_ptr<const studio::StudioVoices> sharedStudioVoices(juce::String& message, bool load) {
    {
        const std::lock_guard<std::mutex> lock(QuillmoraProcessor::studioVoicesLock());
        if (!load || QuillmoraProcessor::studioVoicesHolder() != nullptr)
            return QuillmoraProcessor::studioVoicesHolder();
    }
    // One thread loads at a time; the others wait here and then find what it loaded.
    const std::lock_guard<std::mutex> loading(studioVoicesLoading());
    {
        const std::lock_guard<std::mutex> lock(QuillmoraProcessor::studioVoicesLock());
        if (QuillmoraProcessor::studioVoicesHolder() != nullptr)
            return QuillmoraProcessor::studioVoicesHolder();
    }

    auto voices = std::make_shared<studio::StudioVoices>();
    studio::setStudioProduct(kStudioProductFolder, true);
    const std::string folder = studio::studioVoicesFolder();
    std::string reason;
    if (!voices->load(folder, reason)) {
        message = juce::String::fromUTF8(reason.c_str());
        return nullptr;
    }
    std::shared_ptr<const studio::StudioVoices> loaded = std::move(voices);
    {
        const std::lock_guard<std::mutex> lock(QuillmoraProcessor::studioVoicesLock());
        // A set loaded while no processor lives goes to its caller only.
        if (QuillmoraProcessor::liveProcessors().load() > 0)
            QuillmoraProcessor::studioVoicesHolder() = loaded;
    }
    return loaded;
}

} // namespace quillmora
