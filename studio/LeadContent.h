#pragma once

// The content features of the lead, computed while the user is still singing. `ContentAhead` encodes each
// 30 s window of the growing take as soon as every capture sample its resampling kernel reaches has arrived,
// so the window equals what the finished take would give; `finish` then encodes only the rest (the last,
// shorter window) and joins everything. `leadContent` encodes a whole lead in one go.
//
// `step` runs on the processor's worker thread while a take is captured, `finish` on one side thread after it
// ended; one ContentAhead is never touched by both at once. The workers of `finish` and `leadContent` share
// only an atomic to-do counter, read the lead and the held windows, and write their own slots.

#include "studio/ContentEncoder.h"

#include <cstdint>
#include <vector>

namespace quillmora::studio {

class StudioVoices;

// Worker count when the caller passes none: 1 below four hardware threads, else min(hc / 2, 4) - 1.
int defaultStudioThreads(unsigned hardwareThreads);
int defaultStudioThreads();
// Workers while the user waits for a render: all hardware threads but two, at most 6, never fewer than the
// default count.
int studioThreadsWaiting(unsigned hardwareThreads);
int studioThreadsWaiting();

class ContentAhead {
public:
    explicit ContentAhead(double sampleRate) : rate(sampleRate) {}

    // With the lead captured so far (n samples at `rate`): encodes the next window when the lead reaches far
    // enough for it; true when it did. False without a loaded content encoder.
    bool step(const StudioVoices& voices, const float* samples, std::int64_t n);

    // The content of the finished lead (frames x 768, frame-major), reusing every window held; frames gets
    // the frame count (0, with an empty result, without a loaded encoder or lead). Threads below 1 mean the
    // default count.
    std::vector<float> finish(const StudioVoices& voices, const std::vector<float>& lead, int& frames, int threads);

    std::size_t windowsHeld() const noexcept { return windows.size(); }

    double rate;
    std::vector<ContentEncoder::Window> windows; // window k: 16 kHz samples 448000 k .. 448000 k + 479999
};

// The content of a whole lead at `rate`: resampled to 16 kHz and encoded window by window on `threads`
// workers (below 1: the default count). Empty with frames 0 without a loaded encoder, an empty lead or an
// unusable rate.
std::vector<float> leadContent(const StudioVoices& voices, const std::vector<float>& lead, double rate, int& frames,
                               int threads);

} // namespace quillmora::studio
