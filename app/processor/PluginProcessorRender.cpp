// The studio render flow, kept renders and the process-wide studio voices.

#include "app/processor/PluginProcessor.h"

namespace quillmora {

void QuillmoraProcessor::forgetRender() {
    if (studioState.load() == 1)
        studioProgress.cancel.store(1);
    engine.setSharedPhraseCache(nullptr, 0);
    {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        currentRender.reset();
        keptRenders.clear();
    }
    studioState.store(0);
    exportState.store(0);
}

void QuillmoraProcessor::renderStudio() {}

std::uint64_t QuillmoraProcessor::settingsKey() const { return 0; }

void QuillmoraProcessor::keepRender(std::shared_ptr<const PhraseCache> render) { juce::ignoreUnused(render); }

void QuillmoraProcessor::jobStudioRender(double deviceRate) { juce::ignoreUnused(deviceRate); }

std::shared_ptr<const studio::StudioVoices> sharedStudioVoices(juce::String& message, bool load) {
    juce::ignoreUnused(load);
    message = "studio voices are not available in this build";
    return nullptr;
}

} // namespace quillmora
