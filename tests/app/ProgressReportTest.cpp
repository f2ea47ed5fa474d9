// The lines a headless run prints as the main job moves, and the outcome that ends such a run: read from a
// processor whose worker is stopped, so that each step is set by hand as the jobs would leave it.

#include "app/processor/ProgressReport.h"
#include "tests/support/LearningTestUtil.h"

#include <functional>
#include <mutex>

namespace quillmora {
namespace {

using test::ProcessorSandbox;

class ProgressReportTest : public ProcessorSandbox {
protected:
    void SetUp() override {
        ProcessorSandbox::SetUp();
        fresh();
    }
    // A processor that does nothing by itself: no worker, no timer.
    void fresh() {
        owner = std::make_unique<QuillmoraProcessor>();
        test::stopWorker(*owner);
        owner->stopTimer();
    }
    QuillmoraProcessor& p() { return *owner; }
    void learned(double seconds, const juce::String& key) {
        const std::lock_guard<std::recursive_mutex> lock(p().stateLock);
        p().vocalOverview.seconds = seconds;
        p().vocalOverview.title = key;
        p().studioVocalSamples.assign(48000, 0.1f);
    }
    void exported(const juce::File& folder) {
        const std::lock_guard<std::recursive_mutex> lock(p().stateLock);
        p().exportFiles = {{"Full Choir", folder.getChildFile("A - Full Choir.wav")},
                           {"Sopranos", folder.getChildFile("A - Sopranos.wav")}};
    }
    std::unique_ptr<QuillmoraProcessor> owner;
};

TEST_F(ProgressReportTest, EachStepOfTheMainJobIsOneLineAndTheExportEndsIt) {
    ProgressReport report(p());
    EXPECT_TRUE(report.poll(0.0).isEmpty());

    p().analysing.store(true);
    EXPECT_EQ(report.poll(200.0), juce::StringArray("Learning the vocal..."));
    EXPECT_TRUE(report.poll(400.0).isEmpty()) << "told once";

    learned(75.9, "A Minor");
    p().analysing.store(false);
    p().learnsEnded.store(1);
    EXPECT_EQ(report.poll(600.0), juce::StringArray("Learned the vocal: 1:15 (75.9 s), key A Minor."));

    // The render's percentage comes at once, then at most every five seconds and only when it moved.
    p().studioState.store(1);
    p().studioProgress.fraction.store(0.0f);
    EXPECT_EQ(report.poll(800.0), juce::StringArray("Rendering the choir: 0%"));
    p().studioProgress.fraction.store(0.2f);
    EXPECT_TRUE(report.poll(5000.0).isEmpty());
    EXPECT_EQ(report.poll(5800.0), juce::StringArray("Rendering the choir: 20%"));
    EXPECT_TRUE(report.poll(10900.0).isEmpty()) << "the percentage has not moved";
    p().studioProgress.fraction.store(0.999f);
    EXPECT_EQ(report.poll(11000.0), juce::StringArray("Rendering the choir: 99%"));

    p().setStatus("The choir is ready: 96 singers rendered in 35.2 s.");
    p().studioState.store(2);
    EXPECT_EQ(report.poll(11200.0), juce::StringArray("Rendered the choir: 96 singers rendered in 35.2 s."));
    EXPECT_EQ(report.outcome(), ProgressReport::Outcome::running);

    p().exportState.store(1);
    EXPECT_EQ(report.poll(13400.0), juce::StringArray("Exporting the stems..."));
    const juce::File folder("/music/Pellavine/2026-12-27 ABBEY 24");
    exported(folder);
    p().exportState.store(2);
    EXPECT_EQ(report.poll(13600.0), juce::StringArray("Exported the stems to " + folder.getFullPathName()));
    EXPECT_EQ(report.outcome(), ProgressReport::Outcome::exported);
    EXPECT_TRUE(report.poll(13800.0).isEmpty());
}

TEST_F(ProgressReportTest, ALearnThatPassedBetweenTwoLooksIsStillToldAsBothSteps) {
    ProgressReport report(p());
    learned(8.3, "D Major");
    p().learnsEnded.store(1);
    const juce::StringArray lines = report.poll(0.0);
    EXPECT_EQ(lines.joinIntoString("|"), "Learning the vocal...|Learned the vocal: 0:08 (8.3 s), key D Major.");
}

// Each failure ends the job with the status line that says why; a render or export that failed while another
// one is queued or running is not a failure yet, as that one takes its place.
TEST_F(ProgressReportTest, AFailedLearnRenderOrExportFailsTheJobWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(QuillmoraProcessor&)> failure;
        int pendingJob; // job queued while the failure is seen first, 0 for none
        const char* line;
    };
    const Case cases[] = {
        {"learn",
         [](QuillmoraProcessor& q) {
             q.setStatus("Could not read vocal.wav");
             q.learnsFailed.store(1);
             q.learnsEnded.store(1);
         },
         0, "Learning failed: Could not read vocal.wav"},
        {"render",
         [](QuillmoraProcessor& q) {
             q.setStatus("The choir's render stopped: cancelled");
             q.studioState.store(3);
         },
         kJobStudioRender, "Rendering failed: The choir's render stopped: cancelled"},
        {"export",
         [](QuillmoraProcessor& q) {
             q.setStatus("Could not write the stems to /full/disk");
             q.exportState.store(3);
         },
         kJobExport, "Export failed: Could not write the stems to /full/disk"},
    };
    for (const Case& c : cases) {
        fresh();
        SCOPED_TRACE(c.name);
        ProgressReport report(p());
        if (c.pendingJob != 0) {
            // Taken off the queue and running, as the worker leaves its record while the job runs.
            p().jobRecords[static_cast<std::size_t>(c.pendingJob)].runs.store(1);
            c.failure(p());
            EXPECT_TRUE(report.poll(0.0).isEmpty());
            EXPECT_EQ(report.outcome(), ProgressReport::Outcome::running);
            p().jobRecords[static_cast<std::size_t>(c.pendingJob)].ends.store(1);
        } else {
            c.failure(p());
        }
        const juce::StringArray lines = report.poll(200.0);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines[lines.size() - 1], c.line);
        EXPECT_EQ(report.outcome(), ProgressReport::Outcome::failed);
        EXPECT_TRUE(report.poll(400.0).isEmpty()) << "told once";
    }
}

TEST_F(ProgressReportTest, ThereIsWorkWhileAVocalIsToBeLearnedOrIsHeld) {
    ProgressReport report(p());
    EXPECT_FALSE(report.hasWork());
    {
        const std::lock_guard<std::recursive_mutex> lock(p().jobLock);
        p().jobQueue.push_back(kJobLoadVocalFile);
    }
    EXPECT_TRUE(report.hasWork()) << "a vocal file waits";
    {
        const std::lock_guard<std::recursive_mutex> lock(p().jobLock);
        p().jobQueue.clear();
        p().jobRecords[kJobDemoVocal].runs.store(1);
    }
    EXPECT_TRUE(report.hasWork()) << "the demo is being learned";
    p().jobRecords[kJobDemoVocal].ends.store(1);
    EXPECT_FALSE(report.hasWork()) << "not counted as a learn: nothing learned, nothing pending";
    learned(3.0, "C Major");
    EXPECT_TRUE(report.hasWork()) << "a vocal is held";
}

} // namespace
} // namespace quillmora
