// The vocal strip over a real processor: its buttons and layout, the capture's live peaks and pitch points,
// the playhead band, what the editor's tick copies and sets, LEARN and CLEAR, and the drag-out gesture. The
// processor's state is set directly, as its own flows would leave it.

#include "tests/support/ProcessorTestUtil.h"
#include "ui/strip/StripRules.h"
#include "ui/strip/VocalStrip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace quillmora::test {
namespace {

using ui::VocalStrip;

// Fixture for driving the strip by hand: a test writes the processor's fields, calls a strip
// method such as captureFrame(), update() or learn() itself, and reads the result at once. Some
// state is read live from the processor (learnState, analysing, captureLength), the rest through
// copies that update() takes, so a test has to know which of the two it is setting.
class VocalStripTest : public ProcessorSandbox {
protected:
    void SetUp() override {
        ProcessorSandbox::SetUp();
        makeStrip();
    }
    // A processor (of the given wrapper type) whose states are driven by hand, since its own worker would
    // learn a take at once, and the strip over it.
    void makeStrip(juce::AudioProcessor::WrapperType wrapper = juce::AudioProcessor::wrapperType_Undefined) {
        // JUCE hands this static value to the next processor constructed, so it is set just before
        // the constructor runs and put back just after. Left at standalone, it would also mark any
        // processor built later on this thread.
        juce::AudioProcessor::setTypeOfNextNewPlugin(wrapper);
        processor = std::make_unique<QuillmoraProcessor>();
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        // The exit flag goes up before the event is signalled, so that a worker woken by the event
        // finds the flag already set. The wait has no time limit (-1), so once it returns no
        // worker can change the state a test sets up.
        processor->signalThreadShouldExit();
        processor->jobEvent.signal();
        processor->waitForThreadToExit(-1);
        // This stores the rate and block size without preparing the processor, so the capture
        // buffer stays empty until a test assigns one. The processor's own sampleRate field is
        // separate, and the header test sets it itself.
        processor->setRateAndBufferSizeDetails(48000.0, 512);
        strip = std::make_unique<VocalStrip>(*processor);
        // The pixel positions in the tests follow from this size. The content area runs from x 206
        // to 1132, 16 short of the right edge, and the waveform body inside it starts at x 220 and
        // is 898 wide.
        strip->setBounds(0, 0, 1148, 120);
    }
    void TearDown() override {
        // The strip was built on a reference to the processor, so it goes first.
        strip.reset();
        processor.reset();
        ProcessorSandbox::TearDown();
    }

    // Leaves a learned vocal in the processor: an overview of 120 equal peaks and a note display
    // whose length counts samples at 48 kHz, so 480000 stands for 10 seconds. The strip's own
    // copies do not change until update() runs.
    void learnedVocal(double seconds, std::int64_t length) {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        processor->vocalOverview.seconds = seconds;
        processor->vocalOverview.peaks = std::vector<float>(120, 0.3f);
        processor->noteDisplay.sampleRate = 48000.0;
        processor->noteDisplay.length = length;
    }
    // Leaves a finished export and a finished studio render under the given key. The strip offers
    // the files when update() is called with that same key, and any other key makes them out of
    // date.
    void exported(std::uint64_t key) {
        {
            const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
            processor->exportFiles = { { "Full Choir", juce::File("/tmp/x/Full Choir.wav") },
                                       { "Alto", juce::File("/tmp/x/Alto.wav") } };
        }
        processor->exportedKey.store(key);
        processor->exportState.store(2);
        processor->studioState.store(2);
        // As the audio thread reports while it plays the finished render.
        processor->engine.cacheMatches.store(true);
    }
    // Builds a mouse event as the strip would receive it, in its own coordinates. `at` is where
    // the pointer is now and `down` where the button went down; the distance between them is the
    // drag distance, and the event counts as dragged when the two differ.
    juce::MouseEvent mouse(juce::Point<float> at, juce::Point<float> down) {
        return { juce::Desktop::getInstance().getMainMouseSource(),
                 at,
                 {},
                 0.0f,
                 0.0f,
                 0.0f,
                 0.0f,
                 0.0f,
                 strip.get(),
                 strip.get(),
                 juce::Time::getCurrentTime(),
                 down,
                 juce::Time::getCurrentTime(),
                 1,
                 at != down };
    }
    void setSource(int value) { processor->setParam("source", static_cast<float>(value)); }
    EngineParams params() const {
        EngineParams p;
        processor->snapshotParams(p);
        return p;
    }

    std::unique_ptr<QuillmoraProcessor> processor;
    std::unique_ptr<VocalStrip> strip;
    // The engine's report that the tests pass to captureFrame() and update(). It starts with
    // default values, and a test fills in the fields it needs, such as the lead pitch or the
    // timeline position.
    EngineDebug frame;
};

TEST_F(VocalStripTest, ButtonsCarryTheirCaptionsTooltipsAndPlaces) {
    EXPECT_EQ(strip->learnButton.getButtonText(), "LEARN VOCAL");
    EXPECT_TRUE(static_cast<bool>(strip->learnButton.getProperties()["accent"]));
    EXPECT_EQ(strip->learnButton.getTooltip(),
              "Press, then play your song in the DAW: Pellavine listens to the vocal and learns it (melody, words, "
              "phrasing). It is learned when you stop.");
    EXPECT_EQ(strip->clearButton.getButtonText(), "CLEAR");
    EXPECT_EQ(strip->clearButton.getTooltip(), "Forget the learned vocal (and its choir).");
    EXPECT_TRUE(strip->learnButton.isVisible());
    // The places add up from the strip's 1148 by 120: LEARN ends at y 56 and CLEAR starts 10 below
    // it, both end at x 188, and the content area starts 18 further right and stops 12 above the
    // bottom edge.
    EXPECT_EQ(strip->learnButton.getBounds(), juce::Rectangle<int>(16, 12, 172, 44));
    EXPECT_EQ(strip->clearButton.getBounds(), juce::Rectangle<int>(16, 66, 172, 28));
    EXPECT_EQ(strip->contentArea, juce::Rectangle<int>(206, 12, 926, 96));
}

TEST_F(VocalStripTest, CapturePeaksPerBlockAndRestart) {
    // The first four blocks of 512 samples have peaks of 0.25, 0.5, 0.75 and 1.0. The spikes are
    // negative and the largest positive sample is 0.01, so a peak found without taking the
    // magnitude would come out as 0.01.
    processor->captureBuffer.assign(48000, 0.0f);
    // One negative spike per block, louder in each block.
    for (int i = 0; i < 2048; ++i)
        processor->captureBuffer[static_cast<std::size_t>(i)] = (i % 512 == 100) ? -0.25f * (1 + i / 512) : 0.01f;
    processor->learnState.store(1);

    // One sample short of a block. A peak is added for whole blocks only, so nothing appears yet.
    processor->captureLength.store(511);
    strip->captureFrame(frame);
    EXPECT_TRUE(strip->livePeaks.empty());
    processor->captureLength.store(1024);
    strip->captureFrame(frame);
    ASSERT_EQ(strip->livePeaks.size(), 2u);
    EXPECT_FLOAT_EQ(strip->livePeaks[0], 0.25f);
    EXPECT_FLOAT_EQ(strip->livePeaks[1], 0.5f);
    EXPECT_EQ(strip->consumedSamples, 1024);
    // 2047 samples are three whole blocks and 511 samples over. The rest waits for its block to
    // fill, which keeps a peak from being taken over half a block and then never corrected.
    processor->captureLength.store(2047);
    strip->captureFrame(frame);
    EXPECT_EQ(strip->livePeaks.size(), 3u);

    // The processor restarted the capture: the waveform starts again.
    processor->captureLength.store(600);
    // The count fell from 2047 to 600, and a falling count is how the strip notices a restart. The
    // old peaks go and the 600 samples are read from the start of the buffer, giving one whole
    // block and its peak of 0.25 again.
    strip->captureFrame(frame);
    ASSERT_EQ(strip->livePeaks.size(), 1u);
    EXPECT_FLOAT_EQ(strip->livePeaks[0], 0.25f);

    // Listening ends, and the next capture starts from nothing.
    processor->learnState.store(0);
    // The strip has to see the end of listening in a frame of its own: this call drops
    // `capturing`, so that the next frame with learnState 1 begins a fresh capture.
    strip->captureFrame(frame);
    EXPECT_FALSE(strip->capturing);
    processor->learnState.store(1);
    processor->captureLength.store(0);
    strip->captureFrame(frame);
    EXPECT_TRUE(strip->livePeaks.empty());
    EXPECT_EQ(strip->lastCaptureCount, 0);
}

TEST_F(VocalStripTest, CaptureCountPastTheBufferReadsOnlyTheBuffer) {
    processor->captureBuffer.assign(1000, 0.5f);
    processor->learnState.store(1);
    // The count claims about a thousand million samples while the buffer holds 1000. The strip has
    // to limit it to the buffer's size, which leaves one whole block of 512 and 488 samples over.
    processor->captureLength.store(1 << 30);
    strip->captureFrame(frame);
    EXPECT_EQ(strip->livePeaks.size(), 1u);
}

TEST_F(VocalStripTest, PitchPointsNeedPitchClarityAndNewSamples) {
    processor->captureBuffer.assign(48000, 0.0f);
    processor->learnState.store(1);
    struct Case {
        float f0, clarity;
        bool added;
    };
    // Both limits are exclusive: exactly 50 Hz and exactly 0.5 clarity are refused, while 50.5 Hz
    // and 0.51 pass. A frequency of 0 is refused even at full clarity, as it has no note to be
    // drawn at.
    const Case cases[] = { { 50.0f, 0.9f, false }, { 220.0f, 0.5f, false }, { 0.0f, 1.0f, false },
                           { 220.0f, 0.51f, true }, { 50.5f, 0.9f, true } };
    int count = 0;
    std::size_t expected = 0;
    for (const auto& c : cases) {
        // Each case brings 0.1 s of new samples, including the refused ones, so a missing point
        // can be put down to pitch or clarity and not to a count that stood still.
        count += 4800;
        processor->captureLength.store(count);
        frame.leadF0 = c.f0;
        frame.leadClarity = c.clarity;
        strip->captureFrame(frame);
        if (c.added) ++expected;
        ASSERT_EQ(strip->pitchTrace.size(), expected) << c.f0 << " " << c.clarity;
    }
    // The first accepted case is the fourth, so its point sits at 4 x 4800 = 19200 samples, or 0.4
    // s. Refused frames leave a gap in time and do not shift later points.
    EXPECT_FLOAT_EQ(strip->pitchTrace[0].first, 4.0f * 4800.0f / 48000.0f);
    // Pitch is kept as a MIDI note number: 220 Hz is one octave below the 440 Hz of note 69, hence
    // 57.
    EXPECT_NEAR(strip->pitchTrace[0].second, 57.0f, 1e-4);
    // No new samples, no new point.
    strip->captureFrame(frame);
    EXPECT_EQ(strip->pitchTrace.size(), expected);
}

TEST_F(VocalStripTest, PlayheadAreaOnlyWhilePlayingALearnedVocal) {
    // The notes and the timeline are the strip's own copies, so they are set on the strip without
    // an update(). The learn state and `analysing` further down are read from the processor at the
    // moment of the call.
    strip->notes.sampleRate = 48000.0;
    strip->notes.length = 480000;
    strip->debug.timelineSeconds = 2.5;
    EXPECT_TRUE(strip->playheadArea().isEmpty());
    strip->debug.timelineActive = 1;
    // 2.5 s of a vocal of 480000 / 48000 = 10 s is a quarter of the way, the fraction given to
    // playheadBand().
    EXPECT_EQ(strip->playheadArea(), ui::playheadBand(strip->contentArea, 0.25));
    processor->learnState.store(1);
    EXPECT_TRUE(strip->playheadArea().isEmpty());
    processor->learnState.store(0);
    processor->analysing.store(true);
    EXPECT_TRUE(strip->playheadArea().isEmpty());
    processor->analysing.store(false);
    // With a rate of 0 the vocal's length in seconds cannot be worked out, so no band is given
    // although the timeline is still active.
    strip->notes.sampleRate = 0.0;
    EXPECT_TRUE(strip->playheadArea().isEmpty());
}

TEST_F(VocalStripTest, FollowPlayheadCopiesOnlyAMove) {
    EngineDebug fresh;
    EXPECT_FALSE(strip->followPlayhead(fresh));
    // A move below 0.0001 s is ignored and also not stored. Later positions are therefore compared
    // with the last one copied: 0.0001 counts as a move from 0, whereas measured from 0.00009 it
    // would be too small, and a slow playhead could stand still for good.
    fresh.timelineSeconds = 0.00009;
    EXPECT_FALSE(strip->followPlayhead(fresh));
    EXPECT_EQ(strip->debug.timelineSeconds, 0.0);
    fresh.timelineSeconds = 0.0001;
    EXPECT_TRUE(strip->followPlayhead(fresh));
    EXPECT_EQ(strip->debug.timelineSeconds, 0.0001);
    // Starting or stopping counts as a change on its own, even at the same position, because the
    // playhead has to appear or disappear.
    fresh.timelineActive = 1;
    EXPECT_TRUE(strip->followPlayhead(fresh));
    EXPECT_EQ(strip->debug.timelineActive, 1);
}

TEST_F(VocalStripTest, TickSetsTheButtonsByTheLearnState) {
    struct Case {
        int learnState, count;
        bool analysing;
        double seconds;
        const char* caption;
        bool learnEnabled, record, clearEnabled;
    };
    // All rows run on one strip in this order, so each also shows that the row before left nothing
    // behind: the fourth has to drop the "record" property that the second and third set. CLEAR
    // needs a vocal with a length above 0 and no listening, which is why it is off in the third
    // row despite the 12 seconds.
    const Case cases[] = {
        { 0, 0, false, 0.0, "LEARN VOCAL", true, false, false },
        { 1, 0, false, 0.0, "WAITING  -  STOP", true, true, false },
        { 1, 9, false, 12.0, "LISTENING  -  STOP", true, true, false },
        { 2, 9, false, 12.0, "LEARNING...", false, false, true },
        { 0, 9, true, 0.0, "LEARNING...", false, false, false },
        { 0, 9, false, 12.0, "LEARN AGAIN", true, false, true },
    };
    for (const auto& c : cases) {
        processor->learnState.store(c.learnState);
        processor->captureLength.store(c.count);
        processor->analysing.store(c.analysing);
        {
            const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
            processor->vocalOverview.seconds = c.seconds;
        }
        strip->update(frame, 0);
        EXPECT_EQ(strip->learnButton.getButtonText(), juce::String(c.caption)) << c.caption;
        EXPECT_EQ(strip->learnButton.isEnabled(), c.learnEnabled) << c.caption;
        EXPECT_EQ(static_cast<bool>(strip->learnButton.getProperties()["record"]), c.record) << c.caption;
        EXPECT_EQ(strip->clearButton.isEnabled(), c.clearEnabled) << c.caption;
    }
}

TEST_F(VocalStripTest, TickCopiesTheDisplayAndTheRehearsalTakesSteps) {
    // The length is cut to whole seconds and not rounded, so 75.9 s must read 1:15. The note
    // display has a slightly different length, 75 s exactly, so the two copies cannot be mistaken
    // for each other.
    learnedVocal(75.9, 75 * 48000);
    for (int t = 0; t < 4; ++t) {
        ArrangementStep step;
        // The takes get melody notes 60, 61, 62 and 63, so the note found in the strip tells which
        // take was copied. Parameter value 2 picks index 2, note 62.
        step.melody = 60 + t;
        processor->takeSteps[static_cast<std::size_t>(t)] = { step };
    }
    processor->setParam("take", 2.0f);
    frame.timelineSeconds = 3.0;
    const int before = strip->frameCounter;
    strip->update(frame, 0);
    EXPECT_EQ(strip->frameCounter, before + 1);
    EXPECT_EQ(strip->debug.timelineSeconds, 3.0);
    EXPECT_EQ(strip->overview.seconds, 75.9);
    EXPECT_EQ(strip->overview.peaks.size(), 120u);
    EXPECT_EQ(strip->notes.length, 75 * 48000);
    ASSERT_EQ(strip->noteSteps.size(), 1u);
    EXPECT_EQ(strip->noteSteps[0].melody, 62);
    EXPECT_EQ(strip->headerText(), "YOUR VOCAL  1:15");
}

TEST_F(VocalStripTest, TickOffersTheLastFullChoirWhileTheExportIsCurrent) {
    learnedVocal(10.0, 480000);
    exported(77);
    {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        // A second file of the same name is added behind the first. The later one must win, and
        // the different folder shows which was taken. The Alto file is never offered.
        processor->exportFiles.push_back({ "Full Choir", juce::File("/tmp/y/Full Choir.wav") });
    }
    strip->update(frame, 77);
    EXPECT_TRUE(strip->dragReady);
    EXPECT_EQ(strip->dragFiles, juce::StringArray("/tmp/y/Full Choir.wav"));
    EXPECT_TRUE(strip->dragLabel.isEmpty());
    EXPECT_EQ(strip->dragProgress, -1.0f);

    // The settings moved on since the export: the files are not offered as ready.
    strip->update(frame, 78);
    EXPECT_FALSE(strip->dragReady);
    EXPECT_EQ(strip->dragLabel, "PREPARING THE CHOIR...");

    // A running export outweighs a matching key: with 77 passed again the old file list is still
    // emptied, and the label and progress take the place of the offer. The -1 seen earlier means
    // that there is no progress to show.
    processor->exportState.store(1);
    processor->exportProgress.store(0.35f);
    strip->update(frame, 77);
    EXPECT_FALSE(strip->dragReady);
    EXPECT_TRUE(strip->dragFiles.isEmpty());
    EXPECT_EQ(strip->dragLabel, "PREPARING THE CHOIR TO DRAG");
    EXPECT_FLOAT_EQ(strip->dragProgress, 0.35f);
}

TEST_F(VocalStripTest, TickFollowsTheStudioRender) {
    learnedVocal(10.0, 480000);
    processor->studioState.store(1);
    // The three fractions differ so that a mix-up would show: everything up to 0.3 is rendered,
    // and a separate span from 0.5 to 0.6 is ready as well.
    processor->studioReadyFraction.store(0.3f);
    processor->studioRangeFrom.store(0.5f);
    processor->studioRangeTo.store(0.6f);
    strip->update(frame, 0);
    EXPECT_TRUE(strip->rendering);
    EXPECT_TRUE(strip->isRendering());
    EXPECT_FLOAT_EQ(strip->renderedTo, 0.3f);
    EXPECT_FLOAT_EQ(strip->renderedSpanStart, 0.5f);
    EXPECT_FLOAT_EQ(strip->renderedSpanEnd, 0.6f);
    EXPECT_EQ(strip->dragLabel, "PRESS PLAY  -  HEAR IT AS IT RENDERS");
    processor->studioState.store(3);
    strip->update(frame, 0);
    EXPECT_FALSE(strip->rendering);
    EXPECT_EQ(strip->dragLabel, "THE CHOIR COULD NOT RENDER");
}

TEST_F(VocalStripTest, HeaderFollowsTheState) {
    processor->learnState.store(1);
    EXPECT_EQ(strip->headerText(), ui::waitingHeader());
    // 75 s and 47000 samples are 75.98 s, yet the text must equal the one for 75.9 s. A header
    // that rounded to the nearest tenth or showed more digits would differ.
    processor->captureLength.store(48000 * 75 + 47000);
    EXPECT_EQ(strip->headerText(), ui::listeningHeader(75.9));
    processor->learnState.store(3);
    // update() raises this counter once per tick; here it is set by hand because the learning
    // header is made from it.
    strip->frameCounter = 5;
    EXPECT_EQ(strip->headerText(), ui::learningHeader(5));
    processor->learnState.store(0);
    EXPECT_EQ(strip->headerText(), "YOUR VOCAL");
    strip->overview.seconds = 30.0;
    // The start in the song comes from the processor's own rate: 96000 samples at 48000 are 2 s,
    // shown as 0:02.
    processor->sampleRate = 48000.0;
    strip->setAlignment(2, 96000);
    EXPECT_EQ(strip->headerText(), "YOUR VOCAL  0:30   -   STARTS AT 0:02 IN YOUR SONG");
    // Typed words take over the whole header: the length and the alignment are both still set and
    // neither is shown.
    strip->overview.typed = true;
    EXPECT_EQ(strip->headerText(), ui::typedWordsHeader());
}

TEST_F(VocalStripTest, TypedWordsAreTheTimelinesSyllables) {
    {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        processor->timeline = std::make_unique<PhonemeTimeline>(
            PhonemeTimeline::fromLyrics("amazing grace", 48000.0, 0.5, 0));
        processor->vocalOverview.typed = true;
        processor->vocalOverview.seconds = 3.0;
    }
    strip->update(frame, 0);
    // The syllables are joined by this separator, so finding it shows that the words were split.
    // The button stays at LEARN VOCAL although the overview has a length of 3 s, since typed words
    // do not count as a learned vocal.
    EXPECT_TRUE(strip->typedWords.contains("  .  "));
    EXPECT_EQ(strip->learnButton.getButtonText(), "LEARN VOCAL");
}

TEST_F(VocalStripTest, LearnStartsListeningOnlyWithACaptureBuffer) {
    setSource(choice::kStep);
    processor->setParam("mode", 2.0f);
    // Both states start as finished, so the first press, which cannot listen, can be seen to leave
    // the render alone, and the second, which does listen, to drop it.
    processor->studioState.store(2);
    processor->exportState.store(2);
    strip->livePeaks = { 0.5f };
    strip->learn();
    // Not prepared: the parameters switch, listening does not start.
    EXPECT_EQ(params().source, choice::kLiveInput);
    EXPECT_EQ(processor->learnState.load(), 0);
    EXPECT_TRUE(strip->livePeaks.empty());
    EXPECT_EQ(processor->studioState.load(), 2);

    processor->captureBuffer.assign(4800, 0.0f);
    // A left-over count, which the press has to set back to 0. Otherwise the strip would take the
    // earlier samples for the start of the new take.
    processor->captureLength.store(99);
    strip->setAlignment(2, 5);
    strip->learn();
    EXPECT_EQ(processor->learnState.load(), 1);
    EXPECT_EQ(processor->captureLength.load(), 0);
    EXPECT_TRUE(processor->captureRestart.load());
    EXPECT_EQ(strip->alignState, 0);
    EXPECT_EQ(processor->studioState.load(), 0);
    EXPECT_EQ(processor->exportState.load(), 0);
    EXPECT_EQ(processor->status(),
              "LEARN VOCAL: play the song in your DAW. The vocal is learned when you stop (or press STOP).");

    // The second press ends the take.
    strip->learn();
    EXPECT_EQ(processor->learnState.load(), 2);
    // While analysis is requested or running, a press does nothing.
    strip->learn();
    EXPECT_EQ(processor->learnState.load(), 2);
    processor->learnState.store(0);
    // The learn state alone looks idle here, so learn() has to check `analysing` as well, or a
    // press would start a take while the last one is still being analysed.
    processor->analysing.store(true);
    strip->learn();
    EXPECT_EQ(processor->learnState.load(), 0);
}

// In the standalone application there is no DAW to press play in: the take listens from the press, and the
// strip, its button and the status line say so.
TEST_F(VocalStripTest, InTheStandaloneApplicationLearnListensFromThePressAndNeverMentionsADaw) {
    // SetUp() has already made a plug-in pair. makeStrip() replaces the processor before the
    // strip, so without this the old strip would for a moment refer to a destroyed processor.
    strip.reset();
    processor.reset();
    makeStrip(juce::AudioProcessor::wrapperType_Standalone);
    EXPECT_FALSE(strip->learnButton.getTooltip().contains("DAW")) << strip->learnButton.getTooltip();

    processor->captureBuffer.assign(4800, 0.0f);
    strip->learn();
    ASSERT_EQ(processor->learnState.load(), 1);
    EXPECT_EQ(processor->status(), "LEARN VOCAL: sing or play the vocal into the audio input, then press STOP.");
    // With no samples captured a plug-in would show the waiting header. Here the listening one
    // appears at once with a time of 0, as there is no transport to wait for.
    EXPECT_EQ(strip->headerText(), ui::untimedListeningHeader(0.0)) << "nothing captured yet";
    strip->update(frame, 0);
    EXPECT_EQ(strip->learnButton.getButtonText(), "LISTENING  -  STOP");
    processor->captureLength.store(48000 * 75 + 47000);
    EXPECT_EQ(strip->headerText(), ui::untimedListeningHeader(75.9));
    EXPECT_FALSE(strip->headerText().contains("DAW"));
}

TEST_F(VocalStripTest, LearnLeavesOtherSourcesAlone) {
    // learn() moved the step source to live input in the test above, but the captured source
    // already has its own meaning and stays as chosen while listening starts all the same.
    setSource(choice::kCaptured);
    processor->captureBuffer.assign(4800, 0.0f);
    strip->learn();
    EXPECT_EQ(params().source, choice::kCaptured);
    EXPECT_EQ(processor->learnState.load(), 1);
}

TEST_F(VocalStripTest, ClearForgetsTheVocalItsRenderAndItsFiles) {
    learnedVocal(10.0, 480000);
    exported(5);
    {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        // Every field below gets a value that differs from its cleared one, so the checks after
        // clear() would catch any that was forgotten. The render is held twice, as the current one
        // and in the kept list, and both have to let go of it.
        processor->timeline = std::make_unique<PhonemeTimeline>();
        processor->performanceReady = true;
        processor->performanceSummary = "summary";
        processor->vocalFile = "/tmp/vocal.wav";
        processor->vocalOverview.typed = true;
        processor->studioVocalSamples = { 0.1f, 0.2f };
        processor->studioVocalTrim = 44;
        processor->performance = std::make_unique<CapturedPerformance>();
        processor->currentRender = std::make_shared<PhraseCache>();
        processor->keptRenders = { processor->currentRender };
        processor->noteDisplay.description = "notes";
    }
    // publish() hands over new audio and adopt() makes it current, the step the audio thread takes
    // in its block. This gives the player something that clear() has to replace; clear() only
    // publishes, hence the second adopt() before the last check of the samples.
    processor->playerSwap.publish(std::make_unique<QuillmoraProcessor::PlayerAudio>(
        QuillmoraProcessor::PlayerAudio{ { 0.5f, 0.5f } }));
    processor->playerSwap.adopt();
    strip->livePeaks = { 0.2f };
    strip->pitchTrace = { { 0.1f, 60.0f } };
    strip->setAlignment(2, 9);

    strip->clear();

    {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        EXPECT_EQ(processor->timeline, nullptr);
        EXPECT_FALSE(processor->performanceReady);
        EXPECT_TRUE(processor->performanceSummary.isEmpty());
        EXPECT_TRUE(processor->vocalFile.isEmpty());
        EXPECT_EQ(processor->vocalOverview.seconds, 0.0);
        EXPECT_TRUE(processor->vocalOverview.peaks.empty());
        EXPECT_FALSE(processor->vocalOverview.typed);
        // The note display keeps its rate. Its zero length and empty description are what say that
        // nothing is learned.
        EXPECT_EQ(processor->noteDisplay.sampleRate, 48000.0);
        EXPECT_EQ(processor->noteDisplay.length, 0);
        EXPECT_TRUE(processor->noteDisplay.description.isEmpty());
        EXPECT_TRUE(processor->studioVocalSamples.empty());
        EXPECT_EQ(processor->studioVocalTrim, 0);
        EXPECT_EQ(processor->performance, nullptr);
        EXPECT_EQ(processor->currentRender, nullptr);
        EXPECT_TRUE(processor->keptRenders.empty());
        EXPECT_TRUE(processor->exportFiles.empty());
    }
    EXPECT_EQ(processor->exportState.load(), 0);
    EXPECT_EQ(processor->studioState.load(), 0);
    EXPECT_EQ(processor->status(), "The learned vocal is cleared.");
    EXPECT_EQ(strip->alignState, 0);
    EXPECT_TRUE(strip->livePeaks.empty());
    EXPECT_TRUE(strip->pitchTrace.empty());
    // The audio thread's next block takes an empty learned vocal.
    processor->playerSwap.adopt();
    ASSERT_NE(processor->playerSwap.current(), nullptr);
    EXPECT_TRUE(processor->playerSwap.current()->samples.empty());

    // The next tick shows nothing learned and offers nothing.
    strip->update(frame, 5);
    EXPECT_EQ(strip->headerText(), "YOUR VOCAL");
    EXPECT_FALSE(strip->dragReady);
    EXPECT_TRUE(strip->dragFiles.isEmpty());
    EXPECT_FALSE(strip->clearButton.isEnabled());
}

TEST_F(VocalStripTest, HoverShowsTheBoxOnlyOverALearnedVocal) {
    learnedVocal(10.0, 480000);
    strip->update(frame, 0);
    // x 100 lies over the buttons and x 500 inside the content area, which starts at 206.
    strip->mouseMove(mouse({ 100, 50 }, { 100, 50 }));
    EXPECT_FALSE(strip->hovering);
    strip->mouseMove(mouse({ 500, 50 }, { 500, 50 }));
    EXPECT_TRUE(strip->hovering);
    EXPECT_EQ(strip->mousePos, juce::Point<float>(500, 50));
    strip->mouseExit(mouse({ 500, 50 }, { 500, 50 }));
    EXPECT_FALSE(strip->hovering);

    // With typed words the box never shows; nor while listening.
    {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        processor->vocalOverview.typed = true;
    }
    strip->update(frame, 0);
    strip->mouseMove(mouse({ 500, 50 }, { 500, 50 }));
    EXPECT_FALSE(strip->hovering);
    {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        processor->vocalOverview.typed = false;
    }
    strip->update(frame, 0);
    // No update() follows this change: mouseMove() has to ask the processor for the learn state
    // itself, or the box could still open in the time between the press and the next tick.
    processor->learnState.store(1);
    strip->mouseMove(mouse({ 500, 50 }, { 500, 50 }));
    EXPECT_FALSE(strip->hovering);
}

TEST_F(VocalStripTest, DragStartsAfterFourPixelsWithTheFullChoir) {
    learnedVocal(10.0, 480000);
    exported(9);
    juce::StringArray started;
    std::function<void()> ended;
    int starts = 0;
    // Takes the place of the real drag to other programs. It keeps the `done` callback so the test
    // can decide when the drag ends.
    strip->externalDrag = [&](const juce::StringArray& files, std::function<void()> done) {
        started = files;
        ended = std::move(done);
        ++starts;
    };
    const juce::Point<float> down(500, 60);

    // Not yet current: no drag.
    strip->update(frame, 10);
    // The file was exported under key 9 and the strip was last updated with 10, so even 20 pixels
    // start nothing.
    strip->mouseMove(mouse(down, down));
    strip->mouseDrag(mouse({ 520, 60 }, down));
    EXPECT_EQ(starts, 0);

    strip->update(frame, 9);
    strip->mouseMove(mouse(down, down));
    // Three pixels are still a click. The export folder must not be marked as kept either, which
    // happens when a drag really starts.
    strip->mouseDrag(mouse({ 503, 60 }, down));
    EXPECT_EQ(starts, 0);
    EXPECT_FALSE(processor->exportFolderKept.load());
    // The straight distance counts, not either axis: 2.4 across and 3.2 down give the square root
    // of 5.76 + 10.24, which is 4. Reaching the limit is enough.
    strip->mouseDrag(mouse({ 502.4f, 63.2f }, down));  // 4.0 pixels
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(started, juce::StringArray("/tmp/x/Full Choir.wav"));
    EXPECT_TRUE(strip->dragging);
    EXPECT_TRUE(processor->exportFolderKept.load());
    // One drag at a time.
    strip->mouseDrag(mouse({ 540, 60 }, down));
    EXPECT_EQ(starts, 1);
    // The drag lasts until the receiver reports back through this callback, and `dragging` blocks
    // a second one until then.
    ended();
    EXPECT_FALSE(strip->dragging);
}

TEST_F(VocalStripTest, PaintsEveryStateWithHostileValues) {
    // Each state painted from values no sound flow makes: NaN and huge numbers, a playhead far past the end,
    // a peak list longer than the pixels, and sizes down to nothing.
    processor->captureBuffer.assign(4096, 0.0f);
    // These go straight into the strip's own fields, and neither update() nor captureFrame() is
    // called afterwards, since they would overwrite them with ordinary values. What is tested is
    // that painting comes to an end at all; no pixels are checked.
    strip->livePeaks = { 5.0f, std::nanf(""), -1.0f, 1.0e30f };
    strip->pitchTrace = { { 0.0f, std::nanf("") }, { 0.01f, 1.0e9f }, { 0.02f, -40.0f } };
    strip->overview.peaks.assign(5000, std::nanf(""));
    strip->overview.peaks[7] = 1.0e30f;
    strip->notes.sampleRate = 48000.0;
    // A length of 0 with an active timeline makes the playhead's position a division by zero
    // unless the paint code guards it.
    strip->notes.length = 0;
    strip->debug.timelineActive = 1;
    strip->debug.timelineSeconds = 1.0e300;
    strip->dragProgress = std::nanf("");
    strip->dragLabel = "PREPARING THE CHOIR TO DRAG";
    strip->hovering = true;
    strip->rendering = true;
    strip->renderedTo = std::nanf("");
    const auto paintAll = [&] {
        for (int learnState : { 1, 2, 0 })
            for (int count : { 0, 4096, 1 << 30 }) {
                processor->learnState.store(learnState);
                processor->captureLength.store(count);
                for (double seconds : { 0.0, 12.0, std::nan(""), 1.0e300 }) {
                    strip->overview.seconds = seconds;
                    for (bool typed : { false, true }) {
                        strip->overview.typed = typed;
                        const auto image = strip->createComponentSnapshot(strip->getLocalBounds(), true, 1.0f);
                        EXPECT_EQ(image.getWidth(), std::max(1, strip->getWidth()));
                    }
                }
            }
    };
    paintAll();
    strip->dragReady = true;
    // Much smaller than the layout: the content area normally starts at x 206, so at a width of 40
    // no room is left for it.
    strip->setBounds(0, 0, 40, 30);
    paintAll();
}

TEST_F(VocalStripTest, PlayheadAndWaveformLandWhereTheirRulesPutThem) {
    // Learned and playing at a quarter of the vocal: a bright line at trunc(px) inside the body, the band
    // around it inside playheadArea, and nothing bright far from it.
    learnedVocal(10.0, 480000);
    {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        // Without peaks no waveform bars are drawn, so any brightness near the playhead comes from
        // the playhead.
        processor->vocalOverview.peaks.clear();
    }
    strip->update(frame, 0);
    // Set after update(), which copies the frame's timeline into `debug` and would set these back
    // to a playhead that is not running.
    strip->debug.timelineActive = 1;
    strip->debug.timelineSeconds = 2.5;
    const auto image = strip->createComponentSnapshot(strip->getLocalBounds(), true, 1.0f);
    // 0.25 x 898 + 220 = 444.5, cut to 444: the body starts at x 220 and is 898 wide.
    const int px = static_cast<int>(0.25f * 898.0f + 220.0f);
    const auto line = image.getPixelAt(px, 70);
    EXPECT_GT(line.getBrightness(), 0.8f);
    EXPECT_TRUE(strip->playheadArea().contains(px - 2, 38));
    EXPECT_TRUE(strip->playheadArea().contains(px + 2, 99));
    EXPECT_LT(image.getPixelAt(px + 40, 70).getBrightness(), 0.3f);
    EXPECT_LT(image.getPixelAt(px, 30).getBrightness(), 0.3f);  // the header row is above the body

    // Listening to 1.2 s of a full-scale block pattern: bars in the columns of the blocks, none past them.
    processor->captureBuffer.assign(57600, 0.8f);
    processor->learnState.store(1);
    processor->captureLength.store(57600);
    // Painting draws the collected peaks and does not read the buffer itself, so the frame has to
    // be captured first.
    strip->captureFrame(frame);
    const auto live = strip->createComponentSnapshot(strip->getLocalBounds(), true, 1.0f);
    // 57600 samples hold 112 whole blocks, 1.19 s of a view that spans 10 s, so the bars fill 107
    // of the 898 columns. The two probes lie at x 273, amid the bars, and at x 347, beyond them.
    const int filled = static_cast<int>(112 * 512.0 / 48000.0 / 10.0 * 898.0);
    EXPECT_GT(live.getPixelAt(220 + filled / 2, 69).getBrightness(), 0.3f);
    EXPECT_LT(live.getPixelAt(220 + filled + 20, 69).getBrightness(), 0.1f);
}

}  // namespace
}  // namespace quillmora::test
