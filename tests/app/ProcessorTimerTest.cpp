// The processor timer driven tick by tick on a clock of the test's choosing: the settings it holds, when it asks
// for a render, an export and a re-arrangement, and when it does not.

#include "tests/support/ProcessorTestUtil.h"
#include "tests/support/RenderTestUtil.h"

#include <memory>
#include <vector>

namespace quillmora {
namespace {

using test::HeldQueue;

// Each test puts the processor into a state by hand, through its atomics, parameters and
// lock-guarded fields, then calls timerTick() with a chosen time and looks at the job codes it
// queued. The fixture stops the real timer and attaches a HeldQueue, from which tick() takes the
// codes of one tick. requests() repeats that every 200 ms and keeps the times at which one
// particular code appeared. The expected times follow from two waits: 400 ms before a render and
// 2000 ms before an export, each counted from the first tick that finds a need.
constexpr double kRate = 48000.0;
// Clock readings start well above 0, which means "not waiting".
constexpr double kStart = 100000.0;

class ProcessorTimer : public test::ProcessorSandbox {
protected:
    void SetUp() override {
        ProcessorSandbox::SetUp();
        p = std::make_unique<QuillmoraProcessor>();
        p->stopTimer(); // the test is the clock
        held = std::make_unique<HeldQueue>(*p);
        perf = test::lyricPerformance(kRate);
    }
    void TearDown() override {
        // The queue was built on a reference to the processor, so it has to go first.
        held.reset();
        p.reset();
        ProcessorSandbox::TearDown();
    }

    // Gives the processor a synthetic half-second vowel at 220 Hz as its learned vocal, together
    // with the performance made in SetUp(). Tests that leave this out run without a vocal.
    void learn() { test::putLearned(*p, *perf, test::sungVowel(Phoneme::AA, 220.0, 0.5, kRate)); }

    float value(const char* id) const { return p->parameters.getRawParameterValue(id)->load(); }

    // One tick at kStart + ms; the jobs it queued.
    std::vector<int> tick(double ms) {
        // The offset keeps a recorded wait start apart from the idle value: a wait begun at
        // tick(0) is stored as 100000, not 0.
        p->timerTick(kStart + ms);
        return held->take();
    }

    // The times (ms after kStart) of the ticks, every 200 ms up to `untilMs`, that queued `code`; `before`
    // runs ahead of each tick.
    std::vector<double> requests(int code, double fromMs, double untilMs,
                                 const std::function<void(double)>& before = {}) {
        std::vector<double> at;
        // The upper bound is included: 0 to 400 means ticks at 0, 200 and 400. Steps of 200 are
        // exact in a double, so the last tick is not lost to rounding.
        for (double t = fromMs; t <= untilMs; t += 200.0) {
            if (before)
                before(t);
            // A pending status holds requests back, as the re-arrangement test shows. Clearing it
            // after the callback also covers a status that the callback's own changes leave
            // behind.
            p->statusDirty.store(false); // the worker would have written the status file
            for (int queued : tick(t))
                if (queued == code)
                    at.push_back(t);
        }
        return at;
    }

    std::unique_ptr<QuillmoraProcessor> p;
    std::unique_ptr<HeldQueue> held;
    std::unique_ptr<CapturedPerformance> perf;
};

TEST_F(ProcessorTimer, WithoutAVocalItOnlyHoldsTheWorkingSettings) {
    p->setParam("quality", 0.0f);
    p->setParam("mode", static_cast<float>(choice::kMidiMode));
    p->setParam("source", static_cast<float>(choice::kStep));
    // One tick must correct all three parameters together, and correcting them must not queue a
    // job.
    EXPECT_TRUE(tick(0).empty());
    EXPECT_EQ(value("quality"), 1.0f);
    EXPECT_EQ(value("mode"), static_cast<float>(choice::kArrangeMode));
    EXPECT_EQ(value("source"), static_cast<float>(choice::kCaptured));

    p->setParam("source", static_cast<float>(choice::kLiveInput));
    p->setParam("mode", static_cast<float>(choice::kFollowMode));
    // Fifteen ticks, well past the 400 ms after which a render would be asked for if a vocal were
    // there.
    EXPECT_TRUE(requests(kJobStudioRender, 200, 3000).empty());
    EXPECT_EQ(value("source"), static_cast<float>(choice::kLiveInput)) << "live input stays without a vocal";
    EXPECT_EQ(value("mode"), static_cast<float>(choice::kFollowMode)) << "follow is a working mode";
    EXPECT_EQ(p->renderWaitStart, 0.0);
    EXPECT_EQ(p->exportWaitStart, 0.0);

    learn();
    p->studioState.store(2); // keep the render step quiet
    // An unmatched cache keeps the export step from starting. It also calls for a new render, but
    // only after a 400 ms wait, so the single tick below queues none.
    p->engine.cacheMatches.store(false);
    tick(3200);
    EXPECT_EQ(value("source"), static_cast<float>(choice::kCaptured)) << "a vocal makes the source CAPTURED";
}

TEST_F(ProcessorTimer, EveryTickFreesWhatTheAudioThreadLetGo) {
    // This thread stands in for the audio thread: it adopts, and so retires what it held before.
    for (int i = 0; i < 2; ++i) {
        p->playerSwap.publish(std::make_unique<QuillmoraProcessor::PlayerAudio>());
        p->playerSwap.adopt();
        p->engine.setSharedPhraseCache(test::makeRender(static_cast<std::uint64_t>(i + 1)), 0);
        p->engine.adoptCache();
    }
    // Without this check the zeros after the tick could also mean that nothing had been retired.
    ASSERT_EQ(p->playerSwap.retiredWaiting(), 1u);
    ASSERT_EQ(p->engine.cacheSwap.retiredWaiting(), 1u);
    tick(0);
    EXPECT_EQ(p->playerSwap.retiredWaiting(), 0u);
    EXPECT_EQ(p->engine.cacheSwap.retiredWaiting(), 0u);
}

TEST_F(ProcessorTimer, MidiModeReturnsToArrangeAtTheNextTick) {
    learn();
    p->setParam("mode", static_cast<float>(choice::kMidiMode));
    tick(0);
    EXPECT_EQ(value("mode"), static_cast<float>(choice::kArrangeMode));
}

TEST_F(ProcessorTimer, ALearnedVocalWithoutARenderIsRenderedAtTheThirdTick) {
    learn();
    EXPECT_TRUE(tick(0).empty());
    // The first tick only notes the time. At 200 the wait is still too short; at 400 the job is
    // queued and the wait start goes back to 0.
    EXPECT_EQ(p->renderWaitStart, kStart);
    EXPECT_TRUE(tick(200).empty());
    EXPECT_EQ(tick(400), std::vector<int>{kJobStudioRender});
    EXPECT_EQ(p->renderWaitStart, 0.0);
    // The request remembers the key of the settings it was made for, which is how a later tick
    // tells a changed setting from one already being rendered.
    EXPECT_EQ(p->renderSettingsKey.load(), p->settingsKey());
    // The comparison above would also hold if both keys were 0.
    EXPECT_NE(p->renderSettingsKey.load(), 0u);
}

TEST_F(ProcessorTimer, NoRenderIsAskedForWhileATakeIsCapturedOrAnalysed) {
    learn();
    struct Case {
        int learnState;
        bool analysing;
        bool performanceReady;
    };
    // Each case spoils one condition and leaves the other two in order, so each is shown to block
    // the render alone.
    const Case cases[] = {{1, false, true}, {0, true, true}, {0, false, false}};
    for (const Case& c : cases) {
        p->learnState.store(c.learnState);
        p->analysing.store(c.analysing);
        {
            // Unlike the two atomics above, this flag is a plain field and is written under the
            // state lock.
            const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
            p->performanceReady = c.performanceReady;
        }
        // Set by hand so that the 0 checked below proves the ticks cleared it, rather than that no
        // wait ever began.
        p->renderWaitStart = kStart; // a wait under way is broken off
        EXPECT_TRUE(requests(kJobStudioRender, 0, 2000).empty()) << c.learnState << c.analysing;
        EXPECT_EQ(p->renderWaitStart, 0.0);
    }
}

TEST_F(ProcessorTimer, ASettingChangedAtEveryTickRestartsTheRenderAboutEvery600Ms) {
    learn();
    p->studioState.store(1); // a render runs
    p->renderSettingsKey.store(p->settingsKey());
    int cancels = 0;
    const std::vector<double> at = requests(kJobStudioRender, 0, 3000, [&](double t) {
        // The callback runs before the tick, so it collects the flag raised by the previous one,
        // and the exchange resets it so that no request counts twice. The tick at 3000 has no
        // callback after it, hence the extra exchange below the loop.
        cancels += p->studioProgress.cancel.exchange(0);
        // The value climbs from 0.1 at 0 ms to 0.4 at 3000 ms, so the settings key differs at
        // every tick.
        p->setParam("tightness", static_cast<float>(0.1 + t / 10000.0));
    });
    cancels += p->studioProgress.cancel.exchange(0);
    // The wait starts at 0 and ends at 400, although the setting moved again at 200 and 400: a
    // change during the wait does not restart it. The request stores the key of that moment, the
    // change at 600 starts the next wait, and 600 + 400 gives 1000.
    EXPECT_EQ(at, (std::vector<double>{400, 1000, 1600, 2200, 2800}));
    EXPECT_EQ(cancels, 5) << "each request stops the running render";
}

TEST_F(ProcessorTimer, ARenderThatFailedWaitsForOtherSettings) {
    learn();
    p->studioState.store(3);
    // The stored key equals the current one, so the failure belongs to these very settings and
    // asking again would repeat it.
    p->renderSettingsKey.store(p->settingsKey());
    EXPECT_TRUE(requests(kJobStudioRender, 0, 2000).empty());
    p->setParam("tightness", 0.9f);
    // The changed key is first seen at 2200, and the usual 400 ms wait leads to 2600.
    EXPECT_EQ(requests(kJobStudioRender, 2200, 4000), std::vector<double>{2600});
}

TEST_F(ProcessorTimer, AReadyRenderIsRenderedAgainOnlyWhenTheEnginesCacheNoLongerMatches) {
    learn();
    p->studioState.store(2);
    p->engine.cacheMatches.store(true);
    p->exportState.store(2);
    p->exportedKey.store(p->currentExportKey()); // keep the export step quiet
    EXPECT_TRUE(requests(kJobStudioRender, 0, 2000).empty());
    p->engine.cacheMatches.store(false);
    EXPECT_EQ(requests(kJobStudioRender, 2200, 3000), std::vector<double>{2600});
}

TEST_F(ProcessorTimer, TheFirstExportStartsTwoSecondsAfterTheRenderIsReady) {
    learn();
    p->studioState.store(2);
    p->engine.cacheMatches.store(true);
    // The wait begins at the first tick. The window runs on to 4000 to show that the request is
    // not repeated while the export is under way.
    EXPECT_EQ(requests(kJobExport, 0, 4000), std::vector<double>{2000});
    EXPECT_EQ(p->exportState.load(), 1);
    EXPECT_EQ(p->exportRequestKey.load(), p->currentExportKey());
    EXPECT_EQ(p->exportProgress.load(), 0.0f);
    EXPECT_EQ(p->exportWaitStart, 0.0) << "a requested export waits for nothing";

    // The export finished; nothing more until a setting the stems depend on changes.
    p->exportedKey.store(p->exportRequestKey.load());
    p->exportState.store(2);
    EXPECT_TRUE(requests(kJobExport, 4200, 8000).empty());
    p->setParam("leadmute", 1.0f);
    p->setParam("leadsolo", 1.0f);
    EXPECT_TRUE(requests(kJobExport, 8200, 12000).empty()) << "lead mute and solo are not in the stems";
    p->setParam("reverb", 40.0f);
    // The change is first seen at 12200, and a full two seconds pass again before the request.
    EXPECT_EQ(requests(kJobExport, 12200, 16000), std::vector<double>{14200});
}

TEST_F(ProcessorTimer, AnExportIsAskedForAgainOnlyWhenItsKeyMoves) {
    learn();
    p->studioState.store(2);
    p->engine.cacheMatches.store(true);
    struct Case {
        int exportState;
        bool keyMoved;
        bool requested;
    };
    const Case cases[] = {
        {0, false, true}, // abandoned: asked for again
        {1, false, false}, {1, true, true}, {3, false, false}, {3, true, true}, {2, false, false}, {2, true, true},
    };
    double t = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.exportState << " " << c.keyMoved);
        const std::uint64_t key = p->currentExportKey();
        // Adding 1 only serves to make a key that differs from the current one. The requested and
        // the exported key move together, so a case holds whichever of them the timer compares in
        // that state.
        p->exportRequestKey.store(c.keyMoved ? key + 1 : key);
        p->exportedKey.store(c.keyMoved ? key + 1 : key);
        p->exportState.store(c.exportState);
        // 2400 ms covers the two-second wait with two ticks to spare, so a second request would be
        // counted as well. The next case starts 200 ms after this one's last tick, which keeps the
        // clock moving forward.
        EXPECT_EQ(requests(kJobExport, t, t + 2400).size(), c.requested ? 1u : 0u);
        t += 2600;
    }
}

TEST_F(ProcessorTimer, NoExportWithoutAReadyPlayingRender) {
    learn();
    struct Case {
        int studioState;
        bool cacheMatches;
    };
    // The first case has a finished render that the engine's cache does not match; the others have
    // a matching cache but a render that is not ready.
    for (const Case& c : {Case{2, false}, Case{1, true}, Case{3, true}, Case{0, true}}) {
        p->studioState.store(c.studioState);
        p->engine.cacheMatches.store(c.cacheMatches);
        p->renderSettingsKey.store(p->settingsKey());
        EXPECT_TRUE(requests(kJobExport, 0, 3000).empty()) << c.studioState;
        EXPECT_EQ(p->exportWaitStart, 0.0);
    }
}

TEST_F(ProcessorTimer, ChangedArrangementSettingsQueueARearrangement) {
    {
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        p->timeline = std::make_unique<PhonemeTimeline>();
        p->performanceReady = true;
        // With the recorded options equal to the current settings, the ticks below find no
        // difference and queue nothing.
        p->performanceOptions = PerformanceBuildOptions{}; // what the default settings build
    }
    EXPECT_TRUE(requests(kJobRearrange, 0, 400).empty());

    struct Case {
        const char* id;
        float value;
        bool queued;
    };
    const Case cases[] = {
        {"melody", 3.0f, true},
        {"style", 1.0f, true},    {"copyruns", 1.0f, true}, {"key", 3.0f, true},
        {"scale", 2.0f, false},   // the scale counts only with a chosen key
        {"tightness", 0.1f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const float before = value(c.id);
        p->setParam(c.id, c.value);
        p->statusDirty.store(true);
        EXPECT_TRUE(tick(0).empty()) << "nothing while a job's status is pending";
        p->statusDirty.store(false);
        // Nothing rebuilds the performance here, so the recorded options stay at their defaults
        // and each case is compared with the same starting point once its parameter is put back.
        EXPECT_EQ(tick(200), c.queued ? std::vector<int>{kJobRearrange} : std::vector<int>{});
        p->setParam(c.id, before);
    }

    p->setParam("key", 3.0f);
    {
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        // Parameter value 3 agrees with key 2 in the options, one lower, as the empty tick at 400
        // confirms. Only then can the scale be tested by itself.
        p->performanceOptions.key = 2;
    }
    p->statusDirty.store(false);
    EXPECT_TRUE(tick(400).empty());
    p->setParam("scale", 2.0f);
    p->statusDirty.store(false);
    // Queued at the first tick after the change: a re-arrangement has no waiting time like that of
    // a render.
    EXPECT_EQ(tick(600), std::vector<int>{kJobRearrange}) << "with a chosen key the scale counts";

    p->seed.store(p->seed.load() + 1);
    {
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        // Brings the recorded scale in line with the parameter. Otherwise the old difference would
        // queue the job and the seed would prove nothing.
        p->performanceOptions.scale = static_cast<ScaleType>(2);
    }
    p->statusDirty.store(false);
    EXPECT_EQ(tick(800), std::vector<int>{kJobRearrange}) << "a new seed";
}

} // namespace
} // namespace quillmora
