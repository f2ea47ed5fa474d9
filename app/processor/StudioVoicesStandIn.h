#pragma once

// Stand-ins for the studio render's interface until the studio library provides it: voices that never load, a
// content helper that encodes nothing, and a render that always fails with a message. They carry exactly the
// names and shapes the processor codes against; nothing here renders.

#include "engine/PhraseCache.h"
#include "engine/StudioSingers.h"
#include "harmony/CapturedPerformance.h"
#include "params/EngineParams.h"
#include "studio/LeadSpan.h"
#include "voices/SingerSourceBank.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillmora::studio {

// Studio voices that never load, so the processor runs without a studio render.
class StudioVoices {
public:
    bool load(const std::string& folder, std::string& err) {
        (void)folder;
        err = "studio voices are not available in this build";
        return false;
    }
};

inline void setStudioProduct(const std::string& folderName, bool trainedSingers) {
    (void)folderName;
    setStudioTrainedSingers(trainedSingers);
}
inline std::string studioVoicesFolder() { return {}; }
inline int studioThreadsWaiting() { return 1; }

// Content computed while a take grows: never encodes anything here.
class ContentAhead {
public:
    explicit ContentAhead(double sampleRate) : rate(sampleRate) {}
    bool step(const StudioVoices& voices, const float* samples, std::int64_t n) {
        (void)voices, (void)samples, (void)n;
        return false;
    }
    std::vector<float> finish(const StudioVoices& voices, const std::vector<float>& lead, int& frames, int threads) {
        (void)voices, (void)lead, (void)threads;
        frames = 0;
        return {};
    }
    double rate;
};

inline std::vector<float> leadContent(const StudioVoices& voices, const std::vector<float>& lead, double rate,
                                      int& frames, int threads) {
    (void)voices, (void)lead, (void)rate, (void)threads;
    frames = 0;
    return {};
}

struct StudioJob {
    EngineParams params;
    std::vector<float> lead;
    std::int64_t leadStart = 0;
    double leadRate = 48000.0;
    double bpm = 0.0;
    double beatAtStart = 0.0;
    double barStart = 0.0;
    int beatsPerBar = 4;
    int beatUnit = 4;
    int threads = 0;
    const std::uint8_t* urgency = nullptr;
    const std::vector<float>* contentAhead = nullptr;
    int contentAheadFrames = 0;
    std::function<void(std::shared_ptr<PhraseCache>)> onStreamStart;
    std::function<void(double, double)> onReady;
    double listenTime = 0.0;
    std::function<void(double, double)> onSecondRegion;
    int aiSungParts = 0;
};

// Progress and cancel flag of a running render, lent by the caller.
struct StudioProgress {
    std::atomic<float> fraction{0.0f};
    std::atomic<std::uint8_t> cancel{0};
    std::atomic<double> secondsReady{0.0};
};

struct StudioResult {
    struct Voice {
        int slot = 0;
        std::string singer;
        float tract = 1.0f;
    };
    std::shared_ptr<PhraseCache> cache;
    std::string message;
    double secondsGuides = 0.0, secondsContent = 0.0, secondsSinging = 0.0, secondsTotal = 0.0;
    std::vector<Voice> voices;
};

inline StudioResult renderStudio(const StudioVoices& voices, const StudioJob& job,
                                 std::unique_ptr<CapturedPerformance> performance,
                                 std::shared_ptr<const SingerSourceBank> bank, StudioProgress* progress) {
    (void)voices, (void)job, (void)performance, (void)bank, (void)progress;
    StudioResult result;
    result.message = "the studio render is not available in this build";
    return result;
}

} // namespace quillmora::studio
