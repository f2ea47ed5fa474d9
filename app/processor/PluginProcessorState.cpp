// The saved state.

#include "app/processor/PluginProcessor.h"

namespace quillmora {

void QuillmoraProcessor::getStateInformation(juce::MemoryBlock& destData) { juce::ignoreUnused(destData); }

void QuillmoraProcessor::setStateInformation(const void* data, int sizeInBytes) {
    juce::ignoreUnused(data, sizeInBytes);
}

} // namespace quillmora
