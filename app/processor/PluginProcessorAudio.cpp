// The audio callback.

#include "app/processor/PluginProcessor.h"

namespace quillmora {

void QuillmoraProcessor::prepareToPlay(double rate, int samplesPerBlock) {
    juce::ignoreUnused(samplesPerBlock);
    sampleRate = rate;
}

void QuillmoraProcessor::releaseResources() {}

void QuillmoraProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) {
    buffer.clear();
    midi.clear();
}

} // namespace quillmora
