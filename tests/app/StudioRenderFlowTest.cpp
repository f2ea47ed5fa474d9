// The studio render flow with a fake render in place of the studio: what the job hands the render, the texts
// and figures of a running render, cancelling, reusing a kept render, the kept-render list and its size
// limit, and the process-wide studio voices.

#include "tests/support/ProcessorTestUtil.h"
#include "tests/support/RenderTestUtil.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace quillmora {
namespace {

using test::HeldQueue;
using test::keysOf;
using test::makeRender;

// Drives the processor's studio render job on the test thread, with a scripted function standing
// where the real render would be called. A test puts voices on disk and a learned vocal into the
// processor, installs its fake, then calls jobStudioRender directly. The fake receives the job
// with its callbacks, so it can read state and status while the render is still running.
// Afterwards the tests compare studioState, the status text, currentRender, keptRenders and the
// cache the engine took up. Installing the fake and the vocal has to come before the job, since
// the job runs to its end within the call.
constexpr double kRate = 48000.0;

// Shared fixture. Caches are mostly compared by pointer, because two renders may carry the same
// key and still be different objects.
class StudioRenderFlow : public test::ProcessorSandbox {
protected:
    void SetUp() override {
        ProcessorSandbox::SetUp();
        p = std::make_unique<QuillmoraProcessor>();
        held = std::make_unique<HeldQueue>(*p);
        perf = test::lyricPerformance(kRate);
        // The same bank goes into the processor in learn() and into the key in jobKey(). If the
        // two differed, the key worked out here would not match the job's, and the tests on reuse
        // would see a new render instead.
        devBank = std::shared_ptr<const SingerSourceBank>(
            SingerSourceBank::createDevelopmentBank(ChoirEngine::kDevelopmentSingers, ChoirEngine::kDevelopmentSeed));
    }
    void TearDown() override {
        // The queue was made from *p, so it goes first, and both are gone before the sandbox is
        // taken down.
        held.reset();
        p.reset();
        ProcessorSandbox::TearDown();
    }

    // Puts a 220 Hz vowel into the processor as the learned vocal, starting at sample `start`,
    // then replaces the bank under stateLock. With start = 96000 the lead begins 2 s into the song
    // at 48 kHz.
    void learn(double seconds = 1.0, std::int64_t start = 0) {
        test::putLearned(*p, *perf, test::sungVowel(Phoneme::AA, 220.0, seconds, kRate), start);
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        p->bank = devBank;
    }

    // The key the job computes for the current settings.
    std::uint64_t jobKey() const {
        // Works on a copy, so that filling in the digest leaves the fixture's performance alone.
        // The parameters are read at the moment of the call, so a key taken before a setParam no
        // longer fits the job that follows it.
        CapturedPerformance copy = *perf;
        copy.digest = ChoirEngine::performanceDigest(copy);
        EngineParams snapshot;
        p->snapshotParams(snapshot);
        return ChoirEngine::phraseCacheKey(copy, snapshot, devBank.get());
    }

    // A fake render that succeeds with a cache made for the job, as the studio's would be.
    static studio::StudioResult finished(const studio::StudioJob& job, const CapturedPerformance& performance,
                                         const SingerSourceBank& bank, int voices = 96, double seconds = 41.3) {
        studio::StudioResult result;
        // The key comes from the job's own parameters and performance, along with its lead start
        // and rate. That is what lets a later job with the same settings find this render among
        // the kept ones.
        result.cache = makeRender(ChoirEngine::phraseCacheKey(performance, job.params, &bank), job.leadStart,
                                  job.leadRate, 64);
        // Only the number of voices matters here: it becomes the singer count in the status text,
        // as 96 does in "96 singers".
        result.voices.resize(static_cast<std::size_t>(voices));
        result.secondsTotal = seconds;
        return result;
    }

    // Counts the calls that reach the fake. It stays unchanged when the job stops early or brings
    // back a kept render, which is how the tests tell those cases from a real render.
    int calls = 0;
    // Installs a fake render that answers every call with `answer`.
    void fakeRender(std::function<studio::StudioResult(const studio::StudioJob&, const CapturedPerformance&,
                                                       const SingerSourceBank&, studio::StudioProgress&)>
                        answer) {
        // `answer` is copied into the seam, but it may itself hold references to a test's locals.
        // A test that installs it inside a loop has to install a new one on each pass, before the
        // next job runs.
        p->studioRenderSeam = [this, answer](const studio::StudioVoices&, const studio::StudioJob& job,
                                             std::unique_ptr<CapturedPerformance> performance,
                                             std::shared_ptr<const SingerSourceBank> bank,
                                             studio::StudioProgress* progress) {
            ++calls;
            EXPECT_NE(performance, nullptr);
            EXPECT_NE(bank, nullptr);
            // It has to be the processor's own progress object, because renderStudio() raises the
            // cancel flag there and a render given another one would not see it.
            EXPECT_EQ(progress, &p->studioProgress);
            return answer(job, *performance, *bank, *progress);
        };
    }
    void fakeSuccess() {
        fakeRender([](const studio::StudioJob& job, const CapturedPerformance& performance,
                      const SingerSourceBank& bank, studio::StudioProgress&) { return finished(job, performance, bank); });
    }

    // The cache the processor's engine plays, after one block of adoption.
    const PhraseCache* enginesCache() {
        // The engine is prepared on the first call only; later calls go on with the same engine,
        // including any fade under way.
        if (!prepared) {
            p->engine.prepare(kRate, 256);
            prepared = true;
        }
        std::array<float*, ChoirEngine::kChannels> outputs{};
        EngineParams params;
        // Running one block of 256 samples is what makes the engine take up the cache handed to
        // it. Each call also moves a running fade on by one block, which the fade test uses to
        // reach its end.
        p->engine.process(nullptr, nullptr, outputs.data(), 256, params, nullptr, 0, TransportInfo{});
        return p->engine.cache;
    }

    // Declared before `held`, so even without TearDown the queue would be destroyed before the
    // processor, as members go in reverse order.
    std::unique_ptr<QuillmoraProcessor> p;
    std::unique_ptr<HeldQueue> held;
    std::unique_ptr<CapturedPerformance> perf;
    std::shared_ptr<const SingerSourceBank> devBank;
    bool prepared = false;
};

// The voices are present and the fake would succeed, so the missing vocal is the only thing that
// can stop the job. It stops before the render is called and leaves state 3 with a text telling
// the user what to do.
TEST_F(StudioRenderFlow, WithoutALearnedVocalTheRenderAsksForOne) {
    test::putStudioVoices();
    fakeSuccess();
    p->jobStudioRender(kRate);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(p->studioState.load(), 3);
    EXPECT_EQ(p->status(), "Learn your vocal first: press LEARN VOCAL and play your song.");
}

// The reverse of the case above: a vocal but no voices. The part in brackets is the same text that
// sharedStudioVoices gives when its load fails.
TEST_F(StudioRenderFlow, MissingVoicesAreReportedWithTheLoadersReason) {
    learn();
    fakeSuccess();
    p->jobStudioRender(kRate);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(p->studioState.load(), 3);
    EXPECT_EQ(p->status(), "Pellavine's voices are not installed on this computer (cannot open " +
                               voicesFolder().getChildFile("content.qvw").getFullPathName() + ").");
}

TEST_F(StudioRenderFlow, TheJobHandsTheRenderTheVocalTransportContentAndListeningPoint) {
    struct Case {
        double bpm;
        // At 120 bpm and 48 kHz a beat lasts 24000 samples. The lead starts 96000 - 24000 = 72000
        // samples after the host's position, which is 3 beats, so beat 8 becomes beat 11 at the
        // lead's start. The bar start is passed on as 6. Without a tempo the host's beat, bar and
        // time signature are dropped together, giving 0, 0 and 4/4.
        double expectedBpm, expectedBeat, expectedBar;
        int expectedNumerator, expectedDenominator;
    };
    // Lead start 96000 at 48 kHz; the host is at sample 24000, beat 8, bar start 6, in 3/8.
    const Case cases[] = {
        {120.0, 120.0, 8.0 + 72000.0 / 24000.0, 6.0, 3, 8},
        {1.0, 0.0, 0.0, 0.0, 4, 4}, // a tempo of 1 bpm or less counts as none
    };
    test::putStudioVoices();
    learn(1.0, 96000);
    {
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        // 3 frames of 768 values, 2304 in all; the fake checks that this size agrees with the
        // frame count the job passes beside it.
        p->studioVocalContent.assign(768 * 3, 0.25f);
        p->studioVocalFrames = 3;
    }
    // 120000 samples past the lead's start is 2.5 s at 48 kHz, the listening time expected below.
    p->leadPosition.store(96000 + 120000);
    p->hostTimeSamples.store(24000);
    p->hostPpq.store(8.0);
    p->hostBarStartPpq.store(6.0);
    p->hostTimeSigNumerator.store(3);
    p->hostTimeSigDenominator.store(8);
    // Both passes compare with this copy, so the first job must leave the learned samples in place
    // for the second.
    const std::vector<float> vocal = p->studioVocalSamples;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.bpm);
        p->hostBpm.store(c.bpm);
        studio::StudioJob seen;
        std::uint64_t digest = 0;
        // Takes over the fields one at a time for checking after the job. What the content pointer
        // leads to is checked in here, while the job that supplied it is still alive.
        fakeRender([&](const studio::StudioJob& job, const CapturedPerformance& performance,
                       const SingerSourceBank& bank, studio::StudioProgress&) {
            seen.lead = job.lead;
            seen.params = job.params;
            seen.leadStart = job.leadStart;
            seen.leadRate = job.leadRate;
            seen.bpm = job.bpm;
            seen.beatAtStart = job.beatAtStart;
            seen.barStart = job.barStart;
            seen.beatsPerBar = job.beatsPerBar;
            seen.beatUnit = job.beatUnit;
            seen.threads = job.threads;
            seen.urgency = job.urgency;
            seen.contentAhead = job.contentAhead;
            seen.contentAheadFrames = job.contentAheadFrames;
            seen.listenTime = job.listenTime;
            seen.aiSungParts = job.aiSungParts;
            EXPECT_EQ(job.contentAhead != nullptr ? job.contentAhead->size() : 0u, 768u * 3u);
            EXPECT_TRUE(job.onStreamStart && job.onReady && job.onSecondRegion);
            // The fake runs inside the job, so this is the state and text a user would see during
            // a render.
            EXPECT_EQ(p->studioState.load(), 1);
            EXPECT_EQ(p->status(), "Rendering the choir...");
            digest = performance.digest;
            studio::StudioResult result = finished(job, performance, bank, 96, 41.3);
            return result;
        });
        {
            // A new render each time: nothing kept matches.
            const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
            p->keptRenders.clear();
        }
        p->jobStudioRender(kRate);
        EXPECT_EQ(seen.lead, vocal);
        EXPECT_EQ(seen.leadStart, 96000);
        EXPECT_EQ(seen.leadRate, kRate);
        EXPECT_DOUBLE_EQ(seen.bpm, c.expectedBpm);
        EXPECT_DOUBLE_EQ(seen.beatAtStart, c.expectedBeat);
        EXPECT_DOUBLE_EQ(seen.barStart, c.expectedBar);
        EXPECT_EQ(seen.beatsPerBar, c.expectedNumerator);
        EXPECT_EQ(seen.beatUnit, c.expectedDenominator);
        EXPECT_EQ(seen.threads, 0);
        // The job gets the address of the processor's own flag, not a copy of its value, so a
        // change made during the render can be seen by it.
        EXPECT_EQ(seen.urgency, reinterpret_cast<const std::uint8_t*>(&p->liveLead));
        EXPECT_EQ(seen.contentAheadFrames, 3);
        EXPECT_DOUBLE_EQ(seen.listenTime, 2.5);
        EXPECT_EQ(seen.aiSungParts, 10);
        // The digest is filled in by the time the render gets the performance, and equals the one
        // worked out anew from the fixture's performance.
        EXPECT_EQ(digest, ChoirEngine::performanceDigest(*perf));
        EngineParams now;
        p->snapshotParams(now);
        EXPECT_TRUE(seen.params == now);

        EXPECT_EQ(p->studioState.load(), 2);
        EXPECT_EQ(p->status(), "The choir is ready: 96 singers rendered in 41.3 s.");
        // currentRender and keptRenders are read under the same lock the test uses to change them.
        // The finished render must be one object in three places: current, first in the kept list,
        // and playing in the engine.
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        ASSERT_NE(p->currentRender, nullptr);
        ASSERT_EQ(p->keptRenders.size(), 1u);
        EXPECT_EQ(p->keptRenders.front(), p->currentRender);
        EXPECT_EQ(enginesCache(), p->currentRender.get());
    }
}

// The position 1000 lies 95000 samples before the lead, which would be about -1.98 s; the job
// gives 0 instead of a negative time. Both locals start with values the checks reject, so the test
// cannot pass if the fake is never called.
TEST_F(StudioRenderFlow, AListeningPointBeforeTheLeadAndNoContentGiveZeroAndNone) {
    test::putStudioVoices();
    learn(1.0, 96000);
    p->leadPosition.store(1000);
    double listen = -1.0;
    bool content = true;
    fakeRender([&](const studio::StudioJob& job, const CapturedPerformance& performance,
                   const SingerSourceBank& bank, studio::StudioProgress&) {
        listen = job.listenTime;
        content = job.contentAhead != nullptr || job.contentAheadFrames != 0;
        return finished(job, performance, bank);
    });
    p->jobStudioRender(kRate);
    EXPECT_EQ(listen, 0.0);
    EXPECT_FALSE(content);
}

// Seconds are cut, not rounded, so 59.99 stays 0:59. Minutes run on past the hour: 3725 s is 62 *
// 60 + 5, shown as 62:05. Negative and NaN times show as 0:00.
TEST(RenderTimeText, MinutesAndTwoDigitSeconds) {
    const std::pair<double, const char*> cases[] = {
        {75.9, "1:15"}, {9.0, "0:09"},  {0.0, "0:00"},   {59.99, "0:59"}, {60.0, "1:00"},
        {3725.0, "62:05"}, {-3.0, "0:00"}, {std::numeric_limits<double>::quiet_NaN(), "0:00"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(QuillmoraProcessor::renderTimeText(seconds), text) << seconds;
}

// Reads the figures and the status after each step inside the fake, since the job replaces the
// status as soon as the render returns.
TEST_F(StudioRenderFlow, ProgressReachesTheFiguresAndTheStatusAtMostOnceASecond) {
    struct Seen {
        float ready, from, to;
        juce::String status;
    };
    std::vector<Seen> seen;
    test::putStudioVoices();
    learn();
    const auto look = [&] {
        seen.push_back({p->studioReadyFraction.load(), p->studioRangeFrom.load(), p->studioRangeTo.load(),
                        p->status()});
    };
    fakeRender([&](const studio::StudioJob& job, const CapturedPerformance&, const SingerSourceBank&,
                   studio::StudioProgress&) {
        // The region is given in seconds and the total comes with onReady. By the first look, 30
        // to 45 s of 100 s has become 0.3 to 0.45, and the status names that range instead of the
        // first 10 s.
        job.onSecondRegion(30.0, 45.0);
        job.onReady(10.0, 100.0);
        look();
        // The figures are not held back like the text: the ready fraction goes from 0.1 to 0.2 at
        // once.
        job.onReady(20.0, 100.0); // well within a second of the last status
        look();
        // From and to both go back to 0, and the text returns to its plain "up to" form.
        job.onSecondRegion(50.0, 50.0); // an empty range is none
        job.onReady(100.0, 100.0);      // complete: shown at once
        look();
        // 0.0005 / 0.001 gives the fraction 0.5. As the ready time is not below the total of 0,
        // this also counts as complete and the text is shown without waiting.
        job.onReady(0.0005, 0.0); // a total of 0 divides by 0.001
        look();
        // A result without a cache is a failure. Its message is put after "The choir's render
        // stopped: ".
        studio::StudioResult failed;
        failed.message = "out of singers";
        return failed;
    });
    p->jobStudioRender(kRate);
    // Stops the test here if a look is missing, because the lines below index into the list.
    ASSERT_EQ(seen.size(), 4u);
    const char* fromListening = "Rendering the choir from where you are listening... ready to play from 0:30 to 0:45 "
                                "of 1:40 (the start comes next).";
    EXPECT_FLOAT_EQ(seen[0].ready, 0.1f);
    EXPECT_FLOAT_EQ(seen[0].from, 0.3f);
    EXPECT_FLOAT_EQ(seen[0].to, 0.45f);
    EXPECT_EQ(seen[0].status, fromListening);
    EXPECT_FLOAT_EQ(seen[1].ready, 0.2f);
    EXPECT_EQ(seen[1].status, fromListening);
    EXPECT_FLOAT_EQ(seen[2].ready, 1.0f);
    EXPECT_EQ(seen[2].from, 0.0f);
    EXPECT_EQ(seen[2].to, 0.0f);
    EXPECT_EQ(seen[2].status, "Rendering the choir... ready to play up to 1:40 of 1:40.");
    EXPECT_FLOAT_EQ(seen[3].ready, 0.5f);
    EXPECT_EQ(seen[3].status, "Rendering the choir... ready to play up to 0:00 of 0:00.");
    EXPECT_EQ(p->studioState.load(), 3);
    EXPECT_EQ(p->status(), "The choir's render stopped: out of singers");
}

// A failure must not cost the user the earlier render: currentRender and the kept list stay as
// they were, and the partial cache is not added to the list. The engine still plays the partial
// one, as it was handed over while the render ran.
TEST_F(StudioRenderFlow, AFailedRenderKeepsTheRendersAndTheEngineKeepsThePartialCache) {
    test::putStudioVoices();
    learn();
    // The key 12345 is not the job's, so the job cannot reuse this render and has to call the
    // fake.
    const auto earlier = makeRender(12345, 0, kRate, 16);
    {
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        p->currentRender = earlier;
        p->keptRenders = {earlier};
    }
    // Taken after learn(), so that the key is made from the settings and bank the job will use.
    const auto partial = makeRender(jobKey(), 0, kRate, 16);
    fakeRender([&](const studio::StudioJob& job, const CapturedPerformance&, const SingerSourceBank&,
                   studio::StudioProgress&) {
        job.onStreamStart(partial);
        studio::StudioResult failed;
        failed.message = "the machine-learning runtime is missing";
        return failed;
    });
    p->jobStudioRender(kRate);
    EXPECT_EQ(p->studioState.load(), 3);
    EXPECT_EQ(p->status(), "The choir's render stopped: the machine-learning runtime is missing");
    EXPECT_EQ(p->currentRender, earlier);
    EXPECT_EQ(keysOf(p->keptRenders), std::vector<std::uint64_t>{12345});
    EXPECT_EQ(enginesCache(), partial.get());
}

// A streaming render's finished cache replaces the partial one the engine plays through a fade from it, and
// once the fade is over the engine holds the partial one no longer. A render whose final pass fills the
// partial cache itself and returns it has nothing to fade from.
TEST_F(StudioRenderFlow, AStreamedRenderFadesFromThePartialCacheToTheFinishedOne) {
    test::putStudioVoices();
    learn();
    const auto partial = makeRender(jobKey(), 0, kRate, 16);
    std::shared_ptr<const PhraseCache> result;
    fakeRender([&](const studio::StudioJob& job, const CapturedPerformance& performance,
                   const SingerSourceBank& bank, studio::StudioProgress&) {
        // Handing the cache over takes effect during the render: the next engine block already
        // plays it.
        job.onStreamStart(partial);
        EXPECT_EQ(enginesCache(), partial.get()) << "the partial cache plays while the render streams";
        studio::StudioResult done = finished(job, performance, bank);
        // Kept outside the fake, so that the checks below can tell this very object from the
        // partial one.
        result = done.cache;
        return done;
    });
    p->jobStudioRender(kRate);
    EXPECT_EQ(p->studioState.load(), 2);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(p->currentRender, result);
    EXPECT_EQ(enginesCache(), result.get());
    ASSERT_NE(p->engine.cacheRef, nullptr);
    // The engine's reference holds the partial cache as well as the finished one, so the old audio
    // stays alive for as long as the fade reads it.
    EXPECT_EQ(p->engine.cacheRef->fadeFrom, partial);
    EXPECT_TRUE(p->engine.cacheFading);

    // Each call is one block of 256 samples, so 20 calls allow 5120 samples, about 107 ms at 48
    // kHz. The limit lets a fade that never ends fail the check below instead of hanging the test.
    for (int i = 0; i < 20 && p->engine.cacheFading; ++i)
        enginesCache();
    EXPECT_FALSE(p->engine.cacheFading);
    p->timerTick(1000.0); // the timer's collection hands the finished cache over again without the partial
    EXPECT_EQ(enginesCache(), result.get());
    EXPECT_EQ(p->engine.cacheRef->fadeFrom, nullptr);

    // The final pass returns the streamed cache itself: handed over as it is, without a fade.
    const auto same = makeRender(jobKey(), 0, kRate, 16);
    fakeRender([&](const studio::StudioJob& job, const CapturedPerformance&, const SingerSourceBank&,
                   studio::StudioProgress&) {
        job.onStreamStart(same);
        // Lets the engine take up the streamed cache first, so that the result handed over at the
        // end is the object already playing.
        enginesCache();
        studio::StudioResult done;
        done.cache = same;
        done.voices.resize(96);
        return done;
    });
    {
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        p->keptRenders.clear(); // or the first render would come back without singing
    }
    p->jobStudioRender(kRate);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(p->studioState.load(), 2);
    EXPECT_EQ(enginesCache(), same.get());
    EXPECT_EQ(p->engine.cacheRef->fadeFrom, nullptr);
    EXPECT_FALSE(p->engine.cacheFading);
}

// The requests are made from inside the first render, while the state is 1. They raise the cancel
// flag and queue one job between them. That job does not run by itself here, so the test runs the
// second render by hand.
TEST_F(StudioRenderFlow, TwoRequestsDuringARenderCancelItAndOneNewRenderFollows) {
    test::putStudioVoices();
    learn();
    p->setParam("source", 0.0f); // LIVE INPUT: a render request moves it to CAPTURED
    int attempt = 0;
    fakeRender([&](const studio::StudioJob& job, const CapturedPerformance& performance,
                   const SingerSourceBank& bank, studio::StudioProgress& progress) {
        ++attempt;
        // Matters on the second attempt: the first one ended with the flag at 1, and a flag left
        // standing would stop the new render at once.
        EXPECT_EQ(progress.cancel.load(), 0) << "every render starts uncancelled";
        if (attempt == 1) {
            p->renderStudio();
            p->renderStudio();
            EXPECT_EQ(progress.cancel.load(), 1);
            studio::StudioResult stopped;
            stopped.message = "cancelled";
            return stopped;
        }
        return finished(job, performance, bank, 80, 2.04);
    });
    p->jobStudioRender(kRate);
    EXPECT_EQ(p->studioState.load(), 3);
    EXPECT_EQ(p->status(), "The choir's render stopped: cancelled");
    EXPECT_EQ(p->parameters.getRawParameterValue("source")->load(), 1.0f);
    // A request notes the key of the settings it was made for, which here are still the current
    // ones.
    EXPECT_EQ(p->renderSettingsKey.load(), p->settingsKey());
    // Two requests leave a single job, so the choir is not rendered twice for the same settings.
    EXPECT_EQ(held->take(), std::vector<int>{kJobStudioRender});

    p->jobStudioRender(kRate);
    EXPECT_EQ(attempt, 2);
    EXPECT_EQ(p->studioState.load(), 2);
    // The time is shown with one decimal, so 2.04 s reads 2.0 s.
    EXPECT_EQ(p->status(), "The choir is ready: 80 singers rendered in 2.0 s.");
}

// The three states here are the ones other than 1, the running state. The flag stays 0 in each,
// and the three requests again end up as one queued job.
TEST_F(StudioRenderFlow, ARequestWhileNoRenderRunsCancelsNothing) {
    for (const int state : {0, 2, 3}) {
        p->studioState.store(state);
        p->studioProgress.cancel.store(0);
        p->renderStudio();
        EXPECT_EQ(p->studioProgress.cancel.load(), 0) << state;
    }
    EXPECT_EQ(held->take(), std::vector<int>{kJobStudioRender});
}

TEST_F(StudioRenderFlow, SettingsRenderedBeforeComeBackWithoutSingingAgain) {
    test::putStudioVoices();
    learn();
    fakeSuccess();
    p->jobStudioRender(kRate);
    const std::shared_ptr<const PhraseCache> first = p->currentRender;
    ASSERT_NE(first, nullptr);

    const float tightness = p->parameters.getRawParameterValue("tightness")->load();
    // Picks a value at least 0.3 away from the present one, whatever the default is, so the
    // settings and with them the key really change.
    p->setParam("tightness", tightness > 0.5f ? 0.2f : 0.8f);
    p->jobStudioRender(kRate);
    ASSERT_EQ(calls, 2);
    const std::shared_ptr<const PhraseCache> second = p->currentRender;
    EXPECT_NE(second->key, first->key);
    EXPECT_EQ(p->keptRenders, (std::vector<std::shared_ptr<const PhraseCache>>{second, first}));

    p->setParam("tightness", tightness);
    // Clears the 2 left by the last render, so that the 2 found below must have been set by the
    // job that reused a render.
    p->studioState.store(0);
    p->jobStudioRender(kRate);
    EXPECT_EQ(calls, 2) << "nothing is sung again";
    EXPECT_EQ(p->studioState.load(), 2);
    EXPECT_EQ(p->status(), "The choir is back as it was rendered (nothing to sing again).");
    EXPECT_EQ(p->currentRender, first);
    // Reuse also moves the render to the front, ahead of the one made after it.
    EXPECT_EQ(p->keptRenders, (std::vector<std::shared_ptr<const PhraseCache>>{first, second}));
    EXPECT_EQ(enginesCache(), first.get());
}

// The lead was learned at sample 0 and 48 kHz. A kept render must start at exactly the same
// sample, while its rate may differ by less than 0.5 Hz: 48000.4 is reused, 48000.5 is not. A
// start 480 samples later, 10 ms, is enough to need a new render.
TEST_F(StudioRenderFlow, AKeptRenderIsReusedOnlyForItsLeadStartAndRate) {
    struct Case {
        std::int64_t startOffset;
        double rate;
        bool reused;
    };
    const Case cases[] = {
        {0, kRate, true},     {0, kRate + 0.4, true}, {0, kRate - 0.4, true},
        {0, kRate + 0.5, false}, {0, kRate - 0.5, false}, {480, kRate, false},
    };
    test::putStudioVoices();
    learn();
    fakeSuccess();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.startOffset << " " << c.rate);
        // The key fits in every case, so only the start or the rate can turn the render down.
        const auto kept = makeRender(jobKey(), c.startOffset, c.rate, 8);
        {
            const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
            // A render with another key stands in front, so the job has to look past the first
            // entry to find the fitting one. currentRender is emptied so that it can only be
            // `kept` if the job put it there.
            p->keptRenders = {makeRender(777, 0, kRate, 8), kept};
            p->currentRender.reset();
        }
        const int before = calls;
        p->jobStudioRender(kRate);
        // Calls add up over the cases, so the difference is what tells whether this case rendered.
        EXPECT_EQ(calls - before, c.reused ? 0 : 1);
        EXPECT_EQ(p->currentRender == kept, c.reused);
        EXPECT_EQ(p->keptRenders.front(), p->currentRender) << "the render in use is first";
    }
}

TEST_F(StudioRenderFlow, KeepingPutsTheRenderFirstAndReplacesOneOfTheSameKeyAndStart) {
    // Held for the whole test, as it changes and reads the kept list directly. The mutex is
    // recursive, so code called on this thread may lock it again.
    const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
    const auto a = makeRender(1, 0), b = makeRender(2, 0), c = makeRender(3, 0);
    // A null render is ignored, here with an empty list and at the end with a full one.
    p->keepRender(nullptr);
    EXPECT_TRUE(p->keptRenders.empty());
    p->keepRender(a);
    p->keepRender(b);
    p->keepRender(c);
    EXPECT_EQ(keysOf(p->keptRenders), (std::vector<std::uint64_t>{3, 2, 1}));
    p->keepRender(a); // the same object moves to the front
    EXPECT_EQ(p->keptRenders, (std::vector<std::shared_ptr<const PhraseCache>>{a, c, b}));
    // A new object with the key and start of b. Comparing pointers is needed here, since the keys
    // alone would look the same whether or not b was replaced.
    const auto b2 = makeRender(2, 0);
    p->keepRender(b2); // same key and start: replaces b
    EXPECT_EQ(p->keptRenders, (std::vector<std::shared_ptr<const PhraseCache>>{b2, a, c}));
    // Starts 4800 samples later, so it is a render of another place in the song and does not push
    // out b2.
    const auto b3 = makeRender(2, 4800);
    p->keepRender(b3); // same key, another start: both stay
    EXPECT_EQ(p->keptRenders, (std::vector<std::shared_ptr<const PhraseCache>>{b3, b2, a, c}));
    p->keepRender(nullptr);
    EXPECT_EQ(p->keptRenders.size(), 4u);
}

TEST(KeptRenderTrim, TheNewestStaysAndOlderOnesFitTheBudget) {
    // Sizes in units of 4000 bytes (1000 samples on one track); the budget of 15 units stands for 1.5 GiB.
    constexpr std::uint64_t kUnit = 4000;
    struct Case {
        // Counted from the front, adding up sizes until the next would pass 15. In {0, 15, 1} the
        // first two make exactly 15 and stay, and the last would make 16 and goes. In {20, 1} the
        // first is over the budget by itself but stays, and nothing fits after it.
        std::vector<int> units; // newest first
        std::size_t kept;
    };
    const Case cases[] = {
        {{6, 6, 6}, 2},     // 6 + 6 <= 15, + 6 > 15
        {{20}, 1},          // the newest alone, however large
        {{20, 1}, 1},       // past the budget at once
        {{5, 5, 5, 1}, 3},  // exactly 15 fits; 16 does not
        {{1, 2, 3, 4}, 4},
        {{0, 15, 1}, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::shared_ptr<const PhraseCache>> renders;
        // Keys run from 1, so that no two renders in a case share one.
        for (std::size_t i = 0; i < c.units.size(); ++i)
            renders.push_back(makeRender(i + 1, 0, kRate, static_cast<std::size_t>(c.units[i]) * 1000));
        // One unit is 1000 samples at 4 bytes, so 6 units must be counted as 24000 bytes.
        EXPECT_EQ(QuillmoraProcessor::renderBytes(*renders[0]), static_cast<std::uint64_t>(c.units[0]) * kUnit);
        QuillmoraProcessor::trimRenders(renders, 15 * kUnit);
        EXPECT_EQ(renders.size(), c.kept) << testing::PrintToString(c.units);
    }
}

// 96 tracks of 250 samples at 4 bytes make 96000 bytes. The real budget is 1536 MiB, which is the
// 1.5 GiB the scaled test above stands for.
TEST(KeptRenderTrim, EveryTrackCountsFourBytesASample) {
    const auto render = makeRender(1, 0, kRate, 250, 96);
    EXPECT_EQ(QuillmoraProcessor::renderBytes(*render), 96u * 250u * 4u);
    EXPECT_EQ(QuillmoraProcessor::kKeptRenderBytes, 1536ull * 1024 * 1024);
}

// With false the call only asks: it returns null and does not touch the message. With true it
// tries to load, and a failure writes the reason. The order matters, as both of these have to run
// before voices are put on disk.
TEST_F(StudioRenderFlow, SharedVoicesAreNotLoadedWhenOnlyAsked) {
    juce::String message = "untouched";
    EXPECT_EQ(sharedStudioVoices(message, false), nullptr);
    EXPECT_EQ(message, "untouched");
    EXPECT_EQ(sharedStudioVoices(message, true), nullptr);
    EXPECT_EQ(message, "cannot open " + voicesFolder().getChildFile("content.qvw").getFullPathName());

    test::putStudioVoices();
    // Held for the rest of the test. Both forms now return this same object, and as nothing fails
    // the message keeps its text.
    const auto voices = QuillmoraProcessor::studioVoicesHolder();
    message = "untouched";
    EXPECT_EQ(sharedStudioVoices(message, false), voices);
    EXPECT_EQ(sharedStudioVoices(message, true), voices);
    EXPECT_EQ(message, "untouched");
}

} // namespace
} // namespace quillmora
