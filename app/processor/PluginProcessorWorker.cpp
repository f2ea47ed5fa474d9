// The worker thread and its job queue.

#include "app/processor/PluginProcessor.h"

namespace quillmora {

void QuillmoraProcessor::queueJob(int code) {
    {
        const std::lock_guard<std::recursive_mutex> lock(jobLock);
        if (std::find(jobQueue.begin(), jobQueue.end(), code) == jobQueue.end())
            jobQueue.push_back(code);
    }
    statusDirty.store(true);
    jobEvent.signal();
}

void QuillmoraProcessor::run() {
    while (!threadShouldExit())
        jobEvent.wait(500);
}

void QuillmoraProcessor::runJob(int code, double deviceRate, juce::AudioFormatManager& formats) {
    juce::ignoreUnused(code, deviceRate, formats);
}

} // namespace quillmora
