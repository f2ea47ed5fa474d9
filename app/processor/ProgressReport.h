#pragma once

// What a terminal is told while the application runs without anyone watching its window: the main job's steps
// (learning, learned, rendering, rendered, exported) as one line each, and whether the job has finished with
// the stems written or has failed. It only reads the processor, on the message thread (the application polls
// it from a timer); it never asks for work.

#include "app/processor/PluginProcessor.h"

#include <juce_core/juce_core.h>

namespace quillmora {

class ProgressReport {
public:
    enum class Outcome { running, exported, failed };

    // Render progress is told at most this often, and only when its percentage has moved.
    static constexpr double kRenderLineMs = 5000.0;

    explicit ProgressReport(QuillmoraProcessor& processor);

    // One look at the processor at `nowMs` (any monotonic millisecond clock): the lines to print, oldest first,
    // possibly none. The lines go on as long as the processor does; the outcome is the first finished export
    // or failure and stays.
    juce::StringArray poll(double nowMs);
    Outcome outcome() const noexcept { return result; }
    // Whether there is a vocal to take to the end: one being learned or waiting to be, or one held already.
    bool hasWork() const;

    // The export folder of a finished export: the folder of its first stem (empty before one).
    static juce::File exportedFolder(const QuillmoraProcessor& processor);

private:
    // The failure, with the status line that says why; the first failure or finished export is the outcome.
    void fail(juce::StringArray& lines, const juce::String& what);
    // The job of that code is queued or running.
    bool pending(int code) const;

    QuillmoraProcessor& processor;
    Outcome result = Outcome::running;
    bool learningTold = false, renderFailureTold = false, exportFailureTold = false;
    int learnsEnded = 0, learnsFailed = 0;
    int studioState = 0, exportState = 0;
    int renderPercent = -1;
    double renderLineAt = 0.0;
};

} // namespace quillmora
