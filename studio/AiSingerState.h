#pragma once

// The inside of an AiSinger, shared by its loading and its chunk loop; nothing outside the singer's own
// sources includes this.

#include "studio/AiSinger.h"
#include "studio/WeightFile.h"

#include <atomic>
#include <mutex>

namespace quillmora::studio {

struct AiSinger::State {
    std::unique_ptr<AiModel> model;
    int chunkFrames = 0;
    WeightFile weights;
    std::vector<std::string> singers;
    int bank = 0;
    const Tensor* speakers = nullptr; // checked at load to hold a row per singer
    const Tensor* banks = nullptr;    // checked at load to hold `bank` rows per singer; null without a bank
    mutable std::mutex lock;          // serialises model calls
    std::string identity;
    ChunkCache cache;                 // counts with atomics; shared by every Singing
    // Test hook: every chunk of this speaker from this frame on fails (-1: none).
    std::atomic<int> failSpeaker{-1};
    std::atomic<int> failFrom{0};
};

} // namespace quillmora::studio
