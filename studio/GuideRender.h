#pragma once

// The guides of a studio render: the ordinary choir engine sings the whole performance offline, every singer
// dry on its own track, through the engine's phrase pre-rendering. Up to six guide threads share the work by
// stride (thread i sings slots i, i + T, i + 2T, ...), so every thread sings some of every section; each owns a
// private engine, its own copy of the job and of the performance, and only reads the shared bank. The results
// are merged into one guide cache with one request per sung slot.
//
// Called on the render's thread, which only waits for the guide threads. A guide thread that throws (memory
// exhaustion) ends its own share; after every thread is joined the first exception is raised again here.

#include "engine/OfflineRender.h"
#include "engine/PhrasePrerender.h"
#include "harmony/CapturedPerformance.h"
#include "voices/SingerSourceBank.h"

#include <array>
#include <cstdint>
#include <memory>

namespace quillmora::studio {

struct StudioJob;
struct StudioProgress;

inline constexpr int kMaxGuideThreads = 6;
inline constexpr double kGuideTail = 1.0; // seconds rendered after the lead
inline constexpr int kGuideBlock = 256;

// min(max(workers, 1), 6).
int guideThreadCount(int workers) noexcept;
// Slots i, i + threads, i + 2 threads, ... below 96.
SingerMask guideMask(int thread, int threads) noexcept;

// The offline job every guide thread copies: the job's lead, parameters with the lead silent (-60 dB) and the
// choir alone (blend 1), lead length plus 1 s, blocks of 256, the transport running from the job's start with
// its tempo and signature, no MIDI, no hooks, no stems.
OfflineJob guideJob(const StudioJob& job);

struct GuideRender {
    PrerenderResult result; // cache: one track per sung slot at leadRate; one request per sung slot
    std::array<const PrerenderResult::Request*, PhraseCache::kTracks> requests{}; // by slot, null where none
};

// Sings the guides on guideThreadCount(workers) threads. The threads follow `job.urgency`; with `progress`
// they publish the fraction up to `mark` as the blocks of all threads add up to T x (lead seconds + 1 s).
// The requests keep the engine's captured pieces only with `keepPieces` (the AI singers read them).
GuideRender renderGuides(OfflineJob offline, int workers, const StudioJob& job,
                         const std::shared_ptr<const SingerSourceBank>& bank, const CapturedPerformance* performance,
                         StudioProgress* progress, float mark, bool keepPieces = true);

} // namespace quillmora::studio
