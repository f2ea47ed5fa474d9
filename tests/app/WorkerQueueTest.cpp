// The worker and its queue: codes stand in the queue once, a code queued while it runs runs again, unknown codes
// are dropped, a take the audio thread ended waits for the running job, the status file is rewritten only when
// something changed, the live capture objects start afresh on a restart, and jobs queued before the device was
// known are made again at the device's rate.
//
// The worker is held inside a job through the processor's job-start hook where a test needs it standing still.

#include "tests/support/ProcessorTestUtil.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmora {
namespace {

using test::ProcessorSandbox;

class WorkerQueue : public ProcessorSandbox {
protected:
    std::string statusPath() const { return test::joined(home.str(), "status.txt"); }
    std::unique_ptr<QuillmoraProcessor> withStatusFile() {
        ::setenv("QUILLMORA_STATUS_FILE", statusPath().c_str(), 1);
        return std::make_unique<QuillmoraProcessor>();
    }
    static std::vector<int> queued(QuillmoraProcessor& p) {
        const std::lock_guard<std::recursive_mutex> lock(p.jobLock);
        return p.jobQueue;
    }
    static int runs(const QuillmoraProcessor& p, int code) {
        return p.jobRecords[static_cast<std::size_t>(code)].runs.load();
    }
    static double rateOf(const QuillmoraProcessor& p, int code) {
        return p.jobRecords[static_cast<std::size_t>(code)].lastRate.load();
    }
    // Holds the worker inside the next job it starts, from `holdInJob` until destroyed.
    class HeldJob {
    public:
        explicit HeldJob(QuillmoraProcessor& p) : p_(p), gate_(std::make_shared<Gate>()) {
            const std::lock_guard<std::recursive_mutex> lock(p.jobLock);
            p.jobStarting = [gate = gate_](int code) {
                if (gate->used.exchange(true))
                    return;
                gate->code.store(code);
                gate->held.signal();
                gate->release.wait(-1);
            };
        }
        ~HeldJob() {
            gate_->release.signal();
            const std::lock_guard<std::recursive_mutex> lock(p_.jobLock);
            p_.jobStarting = nullptr;
        }
        bool heldIn(int code) const { return gate_->held.wait(10000) && gate_->code.load() == code; }

    private:
        struct Gate {
            std::atomic<bool> used{false};
            std::atomic<int> code{0};
            juce::WaitableEvent held;
            juce::WaitableEvent release{true};
        };
        QuillmoraProcessor& p_;
        std::shared_ptr<Gate> gate_;
    };
    // Queues `code` and waits until the worker stands inside it.
    static std::unique_ptr<HeldJob> holdInJob(QuillmoraProcessor& p, int code) {
        auto held = std::make_unique<HeldJob>(p);
        p.queueJob(code);
        EXPECT_TRUE(held->heldIn(code));
        return held;
    }
};

TEST_F(WorkerQueue, ACodeQueuedThreeTimesBeforeTheWorkerLooksRunsOnce) {
    QuillmoraProcessor p;
    {
        const std::lock_guard<std::recursive_mutex> hold(p.jobLock);
        p.queueJob(kJobRearrange);
        p.queueJob(kJobRearrange);
        p.queueJob(kJobRearrange);
        EXPECT_EQ(p.jobQueue, std::vector<int>{kJobRearrange});
    }
    ASSERT_TRUE(waitFor([&p] { return runs(p, kJobRearrange) == 1; }));
    EXPECT_TRUE(queued(p).empty()); // nothing is left to run it again
    EXPECT_EQ(runs(p, kJobRearrange), 1);
}

TEST_F(WorkerQueue, CodesRunFirstInFirstOutAndAQueuedCodeKeepsItsPlace) {
    QuillmoraProcessor p;
    {
        const std::lock_guard<std::recursive_mutex> hold(p.jobLock);
        for (const int code : {kJobExport, kJobRearrange, kJobExport, kJobLoadStudioVoices, kJobRearrange})
            p.queueJob(code);
        EXPECT_EQ(p.jobQueue, (std::vector<int>{kJobExport, kJobRearrange, kJobLoadStudioVoices}));
    }
    ASSERT_TRUE(waitFor([&p] { return runs(p, kJobLoadStudioVoices) == 1; }));
    EXPECT_EQ(runs(p, kJobExport), 1);
    EXPECT_EQ(runs(p, kJobRearrange), 1);
}

TEST_F(WorkerQueue, ACodeQueuedWhileItRunsRunsAgainAfterwards) {
    QuillmoraProcessor p;
    {
        const auto held = holdInJob(p, kJobRearrange);
        EXPECT_TRUE(queued(p).empty());
        // The held worker cannot clear the flag, so a queued code that marks the status file dirty shows.
        p.statusDirty.store(false);
        p.queueJob(kJobRearrange);
        EXPECT_EQ(queued(p), std::vector<int>{kJobRearrange});
        EXPECT_TRUE(p.statusDirty.load());
    }
    ASSERT_TRUE(waitFor([&p] { return runs(p, kJobRearrange) == 2; }));
    EXPECT_TRUE(queued(p).empty());
}

TEST_F(WorkerQueue, CodesThatAreNoJobAreTakenOffAndIgnored) {
    QuillmoraProcessor p;
    {
        const std::lock_guard<std::recursive_mutex> hold(p.jobLock);
        for (const int code : {0, 4, 5, 9, -1, 42, static_cast<int>(kJobRearrange)})
            p.queueJob(code);
    }
    ASSERT_TRUE(waitFor([&p] { return runs(p, kJobRearrange) == 1; }));
    EXPECT_TRUE(queued(p).empty());
    for (std::size_t code = 0; code < p.jobRecords.size(); ++code)
        EXPECT_EQ(p.jobRecords[code].runs.load(), code == kJobRearrange ? 1 : 0) << code;
}

TEST_F(WorkerQueue, ATakeEndedDuringARenderIsAnalysedRightAfterIt) {
    QuillmoraProcessor p;
    {
        const auto held = holdInJob(p, kJobStudioRender);
        p.learnState.store(3); // the audio thread ended the take
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(queued(p).empty());
        EXPECT_EQ(p.learnState.load(), 3);
        EXPECT_EQ(runs(p, kJobAnalyseCapture), 0);
    }
    ASSERT_TRUE(waitFor([&p] { return runs(p, kJobAnalyseCapture) == 1; }));
    EXPECT_EQ(runs(p, kJobStudioRender), 1);
    EXPECT_GT(p.jobRecords[kJobAnalyseCapture].lastOrder.load(), p.jobRecords[kJobStudioRender].lastOrder.load());
}

TEST_F(WorkerQueue, ATakeEndedByTheButtonIsNotQueuedASecondTime) {
    QuillmoraProcessor p;
    // The button changed 1 to 2 and queued the analysis itself; the worker leaves state 2 alone.
    p.learnState.store(2);
    p.queueJob(kJobAnalyseCapture);
    ASSERT_TRUE(waitFor([&p] { return runs(p, kJobAnalyseCapture) == 1; }));
    p.queueJob(kJobRearrange); // one more pass of the loop after the analysis
    ASSERT_TRUE(waitFor([&p] { return runs(p, kJobRearrange) == 1; }));
    EXPECT_EQ(runs(p, kJobAnalyseCapture), 1);
}

TEST_F(WorkerQueue, AnIdleWorkerRewritesTheStatusFileOnlyWhenItIsDirty) {
    auto p = withStatusFile();
    const juce::File file{juce::String(statusPath())};
    p->statusDirty.store(true);
    p->jobEvent.signal();
    ASSERT_TRUE(waitFor([&] { return file.existsAsFile(); }, 5.0));
    ASSERT_TRUE(waitFor([&] { return !p->statusDirty.load(); }, 5.0));

    ASSERT_TRUE(file.deleteFile());
    std::this_thread::sleep_for(std::chrono::milliseconds(1200)); // more than two idle passes
    EXPECT_FALSE(file.existsAsFile());

    p->statusDirty.store(true);
    EXPECT_TRUE(waitFor([&] { return file.existsAsFile(); }, 5.0)); // within an idle wait, without a wake-up
}

// The live pass run on this thread while the worker is held in a job, so nothing else touches the live objects.
class LiveCapture : public WorkerQueue {
protected:
    // A take of `seconds` with a 220 Hz tone from `from` seconds on.
    static void fillTake(QuillmoraProcessor& p, double seconds, double from) {
        const int n = static_cast<int>(seconds * 48000.0);
        for (int i = 0; i < n; ++i)
            p.captureBuffer[static_cast<std::size_t>(i)] =
                i >= from * 48000.0 ? 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * i / 48000.0)) : 0.0f;
        p.captureLength.store(n);
    }
};

TEST_F(LiveCapture, ARestartMidTakeStartsFreshLiveObjectsAndAnEmptyTrimmedLead) {
    auto p = std::make_unique<QuillmoraProcessor>();
    p->prepareToPlay(48000.0, 512);
    const auto held = holdInJob(*p, kJobRearrange);

    p->captureRestart.store(true);
    p->learnState.store(1);
    fillTake(*p, 2.0, 0.5);
    p->followTake();
    EXPECT_FALSE(p->captureRestart.load());
    ASSERT_NE(p->leadSpan, nullptr);
    ASSERT_NE(p->liveAnalysis, nullptr);
    ASSERT_NE(p->contentAhead, nullptr);
    const std::int64_t firstTake = p->leadSpan->first;
    EXPECT_NEAR(static_cast<double>(firstTake), 24000.0, 480.0);
    // The span so far: from half a second before the first sung sample to the end of what was captured.
    EXPECT_EQ(static_cast<std::int64_t>(p->trimmedLead.size()), 96000 - (firstTake - 24000));
    EXPECT_EQ(p->liveAnalysis->fed(), static_cast<int>(p->trimmedLead.size()) / 4096 * 4096);
    EXPECT_DOUBLE_EQ(p->contentAhead->rate, 48000.0);

    // The next pass without a restart goes on from there.
    fillTake(*p, 2.5, 0.5);
    p->followTake();
    EXPECT_EQ(p->leadSpan->first, firstTake);
    EXPECT_EQ(static_cast<std::int64_t>(p->trimmedLead.size()), 120000 - (firstTake - 24000));

    // A new take that starts singing a second later, after a restart: everything begins again from it.
    p->captureRestart.store(true);
    fillTake(*p, 2.0, 1.5);
    p->followTake();
    EXPECT_FALSE(p->captureRestart.load());
    EXPECT_NEAR(static_cast<double>(p->leadSpan->first), 72000.0, 480.0);
    EXPECT_EQ(static_cast<std::int64_t>(p->trimmedLead.size()), 96000 - (p->leadSpan->first - 24000));
    EXPECT_EQ(p->liveAnalysis->fed(), static_cast<int>(p->trimmedLead.size()) / 4096 * 4096);
    for (int i = 0; i < 1000; ++i)
        ASSERT_FLOAT_EQ(p->trimmedLead[static_cast<std::size_t>(i)], 0.0f); // the half second before singing

    p->learnState.store(0);
}

TEST_F(LiveCapture, AfterARateChangeMidTakeTheLiveFeedStops) {
    auto p = std::make_unique<QuillmoraProcessor>();
    p->prepareToPlay(48000.0, 512);
    const auto held = holdInJob(*p, kJobRearrange);

    p->learnState.store(1);
    fillTake(*p, 1.0, 0.0);
    p->followTake();
    const std::size_t before = p->trimmedLead.size();
    const int fed = p->liveAnalysis->fed();
    ASSERT_GT(before, 0u);

    p->prepareToPlay(44100.0, 512); // the take keeps its buffer
    fillTake(*p, 2.0, 0.0);
    p->followTake();
    EXPECT_EQ(p->trimmedLead.size(), before);
    EXPECT_EQ(p->liveAnalysis->fed(), fed);
    p->learnState.store(0);
}

TEST_F(LiveCapture, TheLiveObjectsAreBuiltOnTheFirstCapturingPassOfTheWorker) {
    QuillmoraProcessor p;
    p.prepareToPlay(48000.0, 512);
    fillTake(p, 1.0, 0.0);
    p.captureRestart.store(true);
    p.learnState.store(1);
    p.jobEvent.signal();
    ASSERT_TRUE(waitFor([&p] { return !p.captureRestart.load(); }, 5.0));
    // Stop capturing and let a pass that may be under way end before looking.
    p.learnState.store(0);
    p.queueJob(kJobRearrange);
    ASSERT_TRUE(waitFor([&p] { return runs(p, kJobRearrange) == 1; }));
    ASSERT_NE(p.leadSpan, nullptr);
    EXPECT_GE(p.leadSpan->first, 0);
}

// Jobs the constructor queued run before the device is known; they are made again at its rate.
class EarlyJobs : public WorkerQueue {};

TEST_F(EarlyJobs, AnAutoloadedDemoIsMadeAgainAtTheRateOfTheDevice) {
    ::setenv("QUILLMORA_AUTOLOAD_DEMO", "1", 1);
    QuillmoraProcessor p;
    ASSERT_TRUE(waitFor([&p] { return runs(p, kJobDemoVocal) == 1; }));
    EXPECT_DOUBLE_EQ(rateOf(p, kJobDemoVocal), 48000.0);
    {
        const std::lock_guard<std::recursive_mutex> hold(p.jobLock);
        p.prepareToPlay(44100.0, 512);
        EXPECT_EQ(p.jobQueue, std::vector<int>{kJobDemoVocal});
    }
    ASSERT_TRUE(waitFor([&p] { return runs(p, kJobDemoVocal) == 2; }));
    EXPECT_DOUBLE_EQ(rateOf(p, kJobDemoVocal), 44100.0);

    // Only the first device start settles it: later restarts make nothing again (the learned demo's own render
    // request may still wait).
    const std::lock_guard<std::recursive_mutex> hold(p.jobLock);
    p.prepareToPlay(96000.0, 512);
    EXPECT_EQ(std::count(p.jobQueue.begin(), p.jobQueue.end(), static_cast<int>(kJobDemoVocal)), 0);
}

TEST_F(EarlyJobs, BothAutoloadJobsAreMadeAgainInTheirOrder) {
    const std::string wav = test::joined(home.str(), "lead.wav");
    writeWavMono(wav, std::vector<float>(4800, 0.1f), 48000.0);
    ::setenv("QUILLMORA_AUTOLOAD_DEMO", "1", 1);
    ::setenv("QUILLMORA_AUTOLOAD_FILE", wav.c_str(), 1);
    QuillmoraProcessor p;
    ASSERT_TRUE(waitFor([&p] { return runs(p, kJobDemoVocal) == 1 && runs(p, kJobLoadVocalFile) == 1; }));
    const std::lock_guard<std::recursive_mutex> hold(p.jobLock);
    p.prepareToPlay(96000.0, 512);
    EXPECT_EQ(p.jobQueue, (std::vector<int>{kJobDemoVocal, kJobLoadVocalFile}));
}

TEST_F(EarlyJobs, ADeviceAtTheDefaultRateMakesNothingAgain) {
    ::setenv("QUILLMORA_AUTOLOAD_DEMO", "1", 1);
    QuillmoraProcessor p;
    ASSERT_TRUE(waitFor([&p] { return runs(p, kJobDemoVocal) == 1; }));
    const std::lock_guard<std::recursive_mutex> hold(p.jobLock);
    p.prepareToPlay(48000.0, 512);
    // The learned demo may still wait for its own render; nothing is made again.
    EXPECT_EQ(std::count(p.jobQueue.begin(), p.jobQueue.end(), static_cast<int>(kJobDemoVocal)), 0);
}

TEST_F(EarlyJobs, AJobStillQueuedWhenTheDeviceStartsRunsOnceAtItsRate) {
    QuillmoraProcessor p;
    {
        const std::lock_guard<std::recursive_mutex> hold(p.jobLock);
        p.queueJob(kJobDemoVocal);
        p.prepareToPlay(44100.0, 512);
        EXPECT_EQ(p.jobQueue, std::vector<int>{kJobDemoVocal});
    }
    ASSERT_TRUE(waitFor([&p] { return runs(p, kJobDemoVocal) == 1; }));
    EXPECT_DOUBLE_EQ(rateOf(p, kJobDemoVocal), 44100.0);
    const std::vector<int> left = queued(p);
    EXPECT_EQ(std::count(left.begin(), left.end(), static_cast<int>(kJobDemoVocal)), 0);
}

TEST_F(EarlyJobs, JobsThatDoNotMakeAVocalAreNotRepeated) {
    QuillmoraProcessor p;
    p.queueJob(kJobLoadStudioVoices);
    p.queueJob(kJobExport);
    ASSERT_TRUE(waitFor([&p] { return runs(p, kJobExport) == 1; }));
    const std::lock_guard<std::recursive_mutex> hold(p.jobLock);
    p.prepareToPlay(44100.0, 512);
    EXPECT_TRUE(p.jobQueue.empty());
}

} // namespace
} // namespace quillmora
