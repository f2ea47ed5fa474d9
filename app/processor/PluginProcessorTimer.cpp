// The processor timer.

#include "app/processor/PluginProcessor.h"

namespace quillmora {

void QuillmoraProcessor::timerCallback() {}

} // namespace quillmora
