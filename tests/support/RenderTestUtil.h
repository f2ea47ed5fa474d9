#pragma once

// For tests of the studio render flow, the export and the timer: a hold on the worker's queue so that a test
// runs the queued jobs itself, a learned vocal and performance put straight into a processor, phrase caches of
// a chosen size and key, and the process-wide studio voices put in place as if they had loaded.

#include "app/processor/PluginProcessor.h"
#include "harmony/CapturedPerformance.h"
#include "tests/support/BankTestUtil.h"

#include <memory>
#include <mutex>
#include <vector>

namespace quillmora::test {

// While it lives, the worker cannot take a job off the queue: jobs a test causes stay queued for the test to
// inspect and run by hand on its own thread. It must end before the processor does; it leaves the queue empty.
class HeldQueue {
public:
    explicit HeldQueue(QuillmoraProcessor& p) : p_(p), lock_(p.jobLock) {}
    ~HeldQueue() { p_.jobQueue.clear(); }
    HeldQueue(const HeldQueue&) = delete;
    HeldQueue& operator=(const HeldQueue&) = delete;

    // The queued codes, emptying the queue.
    std::vector<int> take() {
        std::vector<int> codes;
        codes.swap(p_.jobQueue);
        return codes;
    }

private:
    QuillmoraProcessor& p_;
    std::lock_guard<std::recursive_mutex> lock_;
};

// A two-second sung phrase of four chords, as the learn flow would publish it.
inline std::unique_ptr<CapturedPerformance> lyricPerformance(double rate = 48000.0, double secondsPerChord = 0.5) {
    PerformanceBuildOptions options;
    options.chordText = "C F G C";
    options.secondsPerChord = secondsPerChord;
    return buildPerformanceFromLyrics("we will rise again", rate, options);
}

// Puts a learned vocal and its published performance into the processor, as learning leaves them.
inline void putLearned(QuillmoraProcessor& p, const CapturedPerformance& performance, std::vector<float> vocal,
                       std::int64_t start = 0, std::int64_t trim = 0) {
    const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
    p.performance = std::make_unique<CapturedPerformance>(performance);
    p.performanceReady = true;
    ++p.performanceCount;
    p.studioVocalSamples = std::move(vocal);
    p.studioVocalStart = start;
    p.studioVocalTrim = trim;
}

// A render of `samples` samples per track on the first `tracks` singers.
inline std::shared_ptr<PhraseCache> makeRender(std::uint64_t key, std::int64_t startOffset = 0,
                                               double rate = 48000.0, std::size_t samples = 0, int tracks = 1) {
    auto cache = std::make_shared<PhraseCache>();
    cache->key = key;
    cache->startOffset = startOffset;
    cache->sampleRate = rate;
    cache->source = "studio";
    for (int i = 0; i < tracks && samples > 0; ++i)
        cache->allocateTrack(i, samples);
    return cache;
}

// The studio voices as if a load had succeeded; the last processor to go drops them again.
inline void putStudioVoices() {
    const std::lock_guard<std::mutex> lock(QuillmoraProcessor::studioVoicesLock());
    QuillmoraProcessor::studioVoicesHolder() = std::make_shared<const studio::StudioVoices>();
}

inline std::vector<std::uint64_t> keysOf(const std::vector<std::shared_ptr<const PhraseCache>>& renders) {
    std::vector<std::uint64_t> keys;
    for (const auto& r : renders)
        keys.push_back(r != nullptr ? r->key : 0);
    return keys;
}

} // namespace quillmora::test
