/*
 * Turns the processor's counters and state numbers into printable lines by comparing each look
 * with what the previous one remembered. A poll goes through learning, rendering and export in
 * that order, so lines from one look come out in job order. Failures and the finished export
 * settle one outcome, and whichever comes first keeps it. Values shared with the processor are
 * read as atomics or under its job and state locks.
 */
#include "app/processor/ProgressReport.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace quillmora {

namespace {

constexpr const char* kRenderedPrefix = "The choir is ready: ";

// Rounds down, so 0.999 gives 99 and 100 appears only at a full 1.0; a NaN or infinite fraction
// counts as 0.
int percentOf(float fraction) {
    const float f = std::isfinite(fraction) ? std::clamp(fraction, 0.0f, 1.0f) : 0.0f;
    return static_cast<int>(std::floor(f * 100.0f));
}

juce::String lengthText(double seconds) {
    const double s = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1.0e6) : 0.0;
    return QuillmoraProcessor::renderTimeText(s) + " (" + juce::String(s, 1) + " s)";
}

} // namespace

ProgressReport::ProgressReport(QuillmoraProcessor& owner) : processor(owner) {}

juce::File ProgressReport::exportedFolder(const QuillmoraProcessor& p) {
    const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
    return p.exportFiles.empty() ? juce::File() : p.exportFiles.front().file.getParentDirectory();
}

bool ProgressReport::pending(int code) const {
    auto& p = processor;
    const std::lock_guard<std::recursive_mutex> lock(p.jobLock);
    // The code indexes the records unchecked, so callers must pass a valid job code.
    const auto& record = p.jobRecords[static_cast<std::size_t>(code)];
    // A job taken off the queue still counts while its runs exceed its ends, such as 3 runs
    // against 2 ends.
    return std::find(p.jobQueue.begin(), p.jobQueue.end(), code) != p.jobQueue.end() ||
           record.runs.load() > record.ends.load();
}

bool ProgressReport::hasWork() const {
    for (const int code : {kJobAnalyseCapture, kJobLoadVocalFile, kJobDemoVocal})
        if (pending(code))
            return true;
    // An ended learn counts here even if it failed.
    if (processor.learnsEnded.load() > 0 || processor.learnState.load() != 0)
        return true;
    const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
    return !processor.studioVocalSamples.empty() || !processor.restoredVocal.empty();
}

void ProgressReport::fail(juce::StringArray& lines, const juce::String& what) {
    lines.add(what + ": " + processor.status());
    if (result == Outcome::running)
        result = Outcome::failed;
}

juce::StringArray ProgressReport::poll(double nowMs) {
    juce::StringArray lines;

    // Learning. A learn that began and ended between two looks is still told as both steps.
    const bool analysingNow = processor.analysing.load();
    if (analysingNow && !learningTold) {
        lines.add("Learning the vocal...");
        learningTold = true;
    }
    // The failures are counted before the ends, so reading the ends first sees every failure they include.
    const int ended = processor.learnsEnded.load();
    const int failed = processor.learnsFailed.load();
    // Several learns ending between two looks share one result line, and one failure among them
    // makes it the failure line: ended going 1 to 3 with failed going 0 to 1 reports a failure.
    if (ended > learnsEnded) {
        if (!learningTold)
            lines.add("Learning the vocal...");
        if (failed > learnsFailed) {
            fail(lines, "Learning failed");
        } else {
            double seconds = 0.0;
            juce::String key;
            {
                const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
                seconds = processor.vocalOverview.seconds;
                key = processor.vocalOverview.title;
            }
            lines.add("Learned the vocal: " + lengthText(seconds) + (key.isNotEmpty() ? ", key " + key : "") + ".");
        }
        learnsEnded = ended;
        learnsFailed = failed;
        learningTold = analysingNow;
    }

    // The studio render. A failed render that another one is about to replace is not a failure.
    const int studio = processor.studioState.load();
    if (studio == 1) {
        const int percent = percentOf(processor.studioProgress.fraction.load());
        // The first look at a render prints at once. After a line at 10000 ms with 12%, 20% at
        // 14000 ms stays silent and is printed at 15000 ms.
        if (studioState != 1 || (nowMs - renderLineAt >= kRenderLineMs && percent != renderPercent)) {
            lines.add("Rendering the choir: " + juce::String(percent) + "%");
            renderPercent = percent;
            renderLineAt = nowMs;
        }
    } else if (studio == 2 && studioState != 2) {
        const juce::String status = processor.status();
        lines.add(status.startsWith(kRenderedPrefix)
                      ? "Rendered the choir: " + status.fromFirstOccurrenceOf(kRenderedPrefix, false, false)
                      : juce::String("Rendered the choir."));
    }
    // A flag is needed because studioState becomes 3 even on a look where a queued render holds
    // the failure back; comparing states would then never report it.
    if (studio == 3 && !renderFailureTold && !pending(kJobStudioRender)) {
        fail(lines, "Rendering failed");
        renderFailureTold = true;
    }
    if (studio != 3)
        renderFailureTold = false;
    studioState = studio;

    // The export.
    const int exporting = processor.exportState.load();
    if (exporting == 1 && exportState != 1) {
        lines.add("Exporting the stems...");
    } else if (exporting == 2 && exportState != 2) {
        lines.add("Exported the stems to " + exportedFolder(processor).getFullPathName());
        // An export finishing after an earlier failure still prints its line but leaves the
        // outcome failed.
        if (result == Outcome::running)
            result = Outcome::exported;
    }
    if (exporting == 3 && !exportFailureTold && !pending(kJobExport)) {
        fail(lines, "Export failed");
        exportFailureTold = true;
    }
    // Leaving state 3 rearms the message, so a later failed export is told again.
    if (exporting != 3)
        exportFailureTold = false;
    exportState = exporting;
    return lines;
}

} // namespace quillmora
