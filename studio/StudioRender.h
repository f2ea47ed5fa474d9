#pragma once

// The studio render: the captured lead and its analysed performance in, one phrase cache of re-sung voices out,
// which the real-time engine then plays in place of its own synthesis. The processor builds a `StudioJob`,
// lends a `StudioProgress` and calls `renderStudio` on its worker thread, which blocks until the render ends;
// the render fans out to short-lived threads of its own (studio/StudioWorkers.h) and joins them all before it
// returns.
//
// Other threads see a running render only through the atomics of `StudioProgress` (progress, cancel, seconds
// ready) and, once streaming starts, the studio cache's atomic sample positions. Every ending is reported as
// plain text in `StudioResult::message`; nothing the render or its threads throw leaves the call.

#include "engine/PhraseCache.h"
#include "engine/PhrasePrerender.h"
#include "harmony/CapturedPerformance.h"
#include "params/EngineParams.h"
#include "studio/CompactGuides.h"
#include "studio/GuideRender.h"
#include "studio/SlotAnalysis.h"
#include "studio/StudioVoices.h"
#include "voices/SingerSourceBank.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillmora::studio {

struct StudioJob {
    EngineParams params;     // the render reads the choir type and the seed; the guides get the whole record
    std::vector<float> lead; // mono, at leadRate
    std::int64_t leadStart = 0; // host sample of the lead's first sample
    double leadRate = 48000.0;
    double bpm = 0.0; // 0: the host gave none
    double beatAtStart = 0.0;
    double barStart = 0.0;
    int beatsPerBar = 4;
    int beatUnit = 4;
    int threads = 0; // 0 or less: automatic
    // The caller may change this byte while the render runs; it selects the threads' class, and a non-zero
    // byte at the start the larger automatic worker count.
    const std::uint8_t* urgency = nullptr;
    const std::vector<float>* contentAhead = nullptr; // 768 values a frame, computed while the lead was captured
    int contentAheadFrames = 0;
    std::function<void(std::shared_ptr<PhraseCache>)> onStreamStart; // once, when streaming starts
    std::function<void(double, double)> onReady;        // (ready seconds, total seconds) after every round
    double listenTime = 0.0;                            // seconds from the lead's start; 0 = none
    std::function<void(double, double)> onSecondRegion; // (from, to) seconds of a second playable region
    int aiSungParts = 0; // parts the AI singers sing themselves in the faster plan; 0 = no faster plan
};

// Lent by the caller and shared with the render's threads.
struct StudioProgress {
    std::atomic<float> fraction{0.0f};     // 0..1, stored by exchange
    std::atomic<std::uint8_t> cancel{0};   // the caller stores 1 to stop the render
    std::atomic<double> secondsReady{0.0}; // playable from the start (streaming only)
};

struct StudioResult {
    struct Voice {
        int slot = 0;
        std::string singer; // the cast singer's name
        float tract = 1.0f; // vocal-tract factor
    };
    // Null unless the render succeeded. After streaming it is a new cache, not the one `onStreamStart` handed
    // out: that one may still be playing and is never rewritten, so the caller swaps this one in for it.
    std::shared_ptr<PhraseCache> cache;
    std::string message;                // empty on success, else why the render ended
    double secondsGuides = 0.0, secondsContent = 0.0, secondsSinging = 0.0, secondsTotal = 0.0;
    std::vector<Voice> voices; // one per rendered part, in slot order
};

// The state the stages of one render share, made stage by stage and dropped when the render returns.
struct StudioWork {
    GuideRender guides; // one track per sung slot at leadRate, and each slot's request
    // Without an AI singer the guides' tracks wait here instead, from the end of the guide stage on.
    CompactGuides compactGuides;
    bool compact = false;
    std::vector<float> content; // 768 values a frame, when the job brought none computed ahead
    int contentFrames = 0;
    std::vector<float> lead44k;
    std::vector<Part> parts; // in slot order
    std::vector<float> leadLoudness;
    std::vector<std::string> excluded; // singer names casting skipped
    std::vector<int> uses;             // adult parts cast per singer
    std::vector<std::int32_t> classes; // content class per content frame
    std::shared_ptr<PhraseCache> cache; // the studio cache
};

// The studio cache for a guide cache: its key, rate and start offset, source "studio", every track empty, and
// every sample position at its default (all playable).
std::unique_ptr<PhraseCache> makeStudioCache(const PhraseCache& guides);

// Hands the allocator's free pages back to the system (where the C library can); the render calls it as it
// returns, and a caller may after releasing other large work (an export's engine). Any thread.
void returnFreeMemory() noexcept;

// Makes the allocator map every block of 4 MB or more on its own, so that a freed track goes back to the system
// at once. The C library's own threshold rises to the largest block freed (up to 32 MB), after which a song's
// tracks come from its heaps and stay resident, scattered, after the stage that used them. Called once by the
// application at start-up; where the C library has no such setting it does nothing.
void keepLargeBlocksMapped() noexcept;

// Renders the job. `performance` is handed over; `bank` is shared read-only with the guide threads; `progress`
// may be null.
StudioResult renderStudio(const StudioVoices& voices, const StudioJob& job,
                          std::unique_ptr<CapturedPerformance> performance,
                          std::shared_ptr<const SingerSourceBank> bank, StudioProgress* progress);

} // namespace quillmora::studio
