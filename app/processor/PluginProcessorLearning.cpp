// Learning a vocal and the jobs that lead to it.

#include "app/processor/PluginProcessor.h"

namespace quillmora {

void QuillmoraProcessor::jobAnalyseCapture(double deviceRate) { juce::ignoreUnused(deviceRate); }

void QuillmoraProcessor::jobLoadVocalFile(double deviceRate, juce::AudioFormatManager& formats) {
    juce::ignoreUnused(deviceRate, formats);
}

void QuillmoraProcessor::jobRearrange(double deviceRate) { juce::ignoreUnused(deviceRate); }

void QuillmoraProcessor::jobDemoVocal(double deviceRate) { juce::ignoreUnused(deviceRate); }

void QuillmoraProcessor::jobLoadStudioVoices() {}

PerformanceBuildOptions QuillmoraProcessor::currentOptions() const { return {}; }

} // namespace quillmora
