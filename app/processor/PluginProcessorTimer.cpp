// The processor timer: every 200 ms on the message thread it frees what the audio thread let go of, holds the
// quality, mode and lyric source at the values the system works with, and starts by itself a new studio render,
// an export and a re-arrangement once their conditions have held for a while. It never holds `stateLock` while
// it asks for work.

#include "app/processor/PluginProcessor.h"

namespace quillmora {

namespace {

// A render is asked for once its settings have stopped matching for this long, an export after this long.
constexpr double kRenderWaitMs = 400.0;
constexpr double kExportWaitMs = 2000.0;

constexpr std::uint8_t kStudioQuality = 1;

// Whether an out-of-date condition has now held for `waitMs`; `since` is 0 while not waiting.
bool waitedLongEnough(bool outOfDate, double& since, double now, double waitMs) {
    if (!outOfDate) {
        since = 0.0;
        return false;
    }
    if (since == 0.0) {
        since = now;
        return false;
    }
    if (now - since >= waitMs) {
        since = 0.0;
        return true;
    }
    return false;
}

} // namespace

void QuillmoraProcessor::timerCallback() { timerTick(juce::Time::getMillisecondCounterHiRes()); }

void QuillmoraProcessor::timerTick(double now) {
    // 1. Garbage the audio thread has retired.
    engine.collectGarbage();
    playerSwap.collect();

    const auto haveVocal = [this] {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        return !studioVocalSamples.empty();
    };

    // 2. Forced settings.
    {
        EngineParams snapshot;
        snapshotParams(snapshot);
        if (snapshot.quality != kStudioQuality)
            setParam("quality", static_cast<float>(kStudioQuality));
        if (snapshot.mode == choice::kMidiMode)
            setParam("mode", static_cast<float>(choice::kArrangeMode));
        if (snapshot.source == choice::kStep || (snapshot.source == choice::kLiveInput && haveVocal()))
            setParam("source", static_cast<float>(choice::kCaptured));
    }

    // 3. A learned vocal with its performance, and no take under way.
    bool performed = false;
    {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        performed = performanceReady && performance != nullptr;
    }
    const bool learned = performed && haveVocal() && learnState.load() != 1 && !analysing.load();

    // 4. Automatic re-render.
    bool renderOutOfDate = false;
    if (learned) {
        switch (studioState.load()) {
        case 0: renderOutOfDate = true; break;
        case 1:
        case 3: renderOutOfDate = settingsKey() != renderSettingsKey.load(); break;
        case 2: renderOutOfDate = !engine.cacheMatches.load(); break;
        default: break;
        }
    }
    if (waitedLongEnough(renderOutOfDate, renderWaitStart, now, kRenderWaitMs))
        renderStudio();

    // 5. Automatic export, only while a render is ready and playing.
    bool exportOutOfDate = false;
    if (learned && haveVocal() && studioState.load() == 2 && engine.cacheMatches.load()) {
        EngineParams snapshot;
        snapshotParams(snapshot);
        if (snapshot.mode != choice::kMidiMode) {
            const std::uint64_t key = currentExportKey();
            switch (exportState.load()) {
            case 0: exportOutOfDate = true; break;
            case 1:
            case 3: exportOutOfDate = key != exportRequestKey.load(); break;
            case 2: exportOutOfDate = key != exportedKey.load(); break;
            default: break;
            }
        }
    }
    if (waitedLongEnough(exportOutOfDate, exportWaitStart, now, kExportWaitMs))
        exportAudio();

    // 6. Re-arrangement when the arrangement settings moved away from the published performance's.
    if (statusDirty.load())
        return;
    bool rearrange = false;
    {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        if (performanceReady && timeline != nullptr) {
            EngineParams snapshot;
            snapshotParams(snapshot);
            const PerformanceBuildOptions& built = performanceOptions;
            rearrange = snapshot.style != static_cast<std::uint8_t>(built.style) || snapshot.key != built.key ||
                        (snapshot.key >= 0 && snapshot.scale != static_cast<std::uint8_t>(built.scale)) ||
                        snapshot.seed != built.seed || snapshot.melody != built.melodyVoice ||
                        snapshot.copyruns != built.copyRuns;
        }
    }
    if (rearrange)
        queueJob(kJobRearrange);
}

} // namespace quillmora
