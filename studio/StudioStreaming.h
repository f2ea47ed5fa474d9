#pragma once

// The streaming half of the studio render: the studio cache is handed to the player at once, with every
// AI-sung track silent, and the neural singers then advance chunk by chunk in rounds. Each round shapes the new
// audio of every stream again with 12 s of context before it (aligned to 5.12 s blocks), publishes it into the
// playing cache and moves the cache's playable positions on. Made parts of the faster plan are read out of their
// sources' held output as far as that reaches. When the user is listening somewhere later, a second set of
// streams starts there, so that the place being heard becomes playable first.
//
// Runs on the render's thread, which fans each round out to the pool (studio/StudioWorkers.h). While the player
// may read the cache, a round writes only samples at or beyond each stream's published end and advances
// `gapStart` and `readyCount` after the round's writes. The streamed cache is never rewritten once published:
// the final pass (every part sung whole, its chunks now coming from the chunk cache) fills a new cache, which
// becomes the render's result and replaces the streamed one at the player.

#include "studio/AiParts.h"
#include "studio/FasterPlan.h"
#include "studio/StudioRender.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillmora::studio {

// Samples at the guide rate of one 5.12 s shaping block, of the 12 s context reshaped before new audio, and of
// the 0.25 s a still-singing stream holds back.
std::int64_t streamBlock(double rate) noexcept;
std::int64_t streamContext(double rate) noexcept;
std::int64_t streamHoldBack(double rate) noexcept;

// Where a second set of streams starts (guide-rate samples, a whole number of blocks) for a listening position
// of `listenTime` seconds in a render `total` samples long at `rate`; 0 for none. None when the singer's chunk
// leaves no room beyond its one-second overlap (`chunkFrames` of 100 or fewer), for no listening position, for a
// start before 10 s, or for one within 2 s of the end.
std::int64_t secondStartOf(int chunkFrames, double listenTime, double rate, std::int64_t total) noexcept;
// The singer frame at which the second streams start singing for a second start `start`: the chunk grid's
// frame at or before it, so that their chunks are those of a stream from frame 0 (and come from the chunk cache
// in the final pass).
int secondStartFrame(std::int64_t start, double rate, int chunkFrames) noexcept;

// Samples over which a publication fades from the previous round's own shaping of the same samples into its
// new one, so that consecutive rounds join without a step.
std::int64_t streamSeam(double rate) noexcept;

// Everything the streaming stage reads and writes; owned by the render.
struct StreamingInputs {
    const StudioVoices* voices = nullptr;
    const StudioJob* job = nullptr;
    StudioWork* work = nullptr;
    AiPreparation* prep = nullptr;
    const FasterPlan* plan = nullptr; // null without the faster plan
    const PlanInputs* planInputs = nullptr;
    std::vector<std::vector<float>>* finished = nullptr; // per part: the STUDIO voice of parts without AiPrep
    StudioProgress* progress = nullptr;
    int workers = 1;
    bool profile = false;
    std::chrono::steady_clock::time_point contentEnd;
};

// Streams the prepared parts into the work's studio cache, then runs the final pass. Returns the finished cache
// (null with `message` set to "cancelled" when the render was cancelled during the rounds).
std::shared_ptr<PhraseCache> streamParts(const StreamingInputs& in, std::string& message);

} // namespace quillmora::studio
