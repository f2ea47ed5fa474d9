#pragma once

// Everything the studio render needs from disk, loaded once per process: the content encoder and the timbre
// profiles (required), and the optional pieces used by AI singing. Loaded on the processor's background
// threads, then shared read-only by every render.

#include "studio/AiContent.h"
#include "studio/ContentEncoder.h"
#include "studio/TimbreProfiles.h"
#include "studio/WeightFile.h"

#include <string>

namespace quillmora::studio {

class StudioVoices {
public:
    ContentEncoder encoder;
    TimbreProfiles profiles{64, 33, 3, 19};
    AiContent aiContent;
    WeightFile vowels;
    bool vowelsOk = false;
    // Why the AI singers are unavailable; empty when they loaded.
    std::string message;

    // True when the content encoder and the timbre profiles loaded from `folder`, whatever became of the
    // optional pieces; false with the reason in `err` otherwise.
    bool load(const std::string& folder, std::string& err);
};

} // namespace quillmora::studio
