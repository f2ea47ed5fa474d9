// The export of stems.

#include "app/processor/PluginProcessor.h"

namespace quillmora {

void QuillmoraProcessor::exportAudio() {}

void QuillmoraProcessor::jobExport(double deviceRate) { juce::ignoreUnused(deviceRate); }

} // namespace quillmora
