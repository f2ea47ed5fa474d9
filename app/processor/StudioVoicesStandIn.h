#pragma once

// Stand-ins for the parts of the studio render that do not exist yet: voices that never load, the progress
// record a render is lent, and an empty content-ahead helper. They carry exactly what the processor needs to
// be built and destroyed; nothing here renders.

#include <atomic>
#include <cstdint>

#include <juce_core/juce_core.h>

#include "studio/LeadSpan.h"

namespace quillmora::studio {

// Studio voices that never load: `load` always fails, so the processor runs without a studio render.
class StudioVoices {
public:
    bool load(const juce::String& folder, juce::String& message) {
        juce::ignoreUnused(folder);
        message = "studio voices are not available in this build";
        return false;
    }
    bool loaded() const noexcept { return false; }
};

// Progress and cancel flag of a running render.
struct StudioProgress {
    std::atomic<float> fraction{0.0f};
    std::atomic<std::uint8_t> cancel{0};
    std::atomic<double> secondsReady{0.0};
};

// Capture-time content helper of the studio render; empty until it exists.
struct ContentAhead {};

} // namespace quillmora::studio
