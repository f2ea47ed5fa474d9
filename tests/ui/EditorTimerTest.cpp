// The editor's timer as a user sees its effect: the status button through a vocal's life (text, tooltip, whether
// it is an action, its progress), SAVE, MUTE and SOLO, the CHOIR box, what the vocal strip is handed each tick
// (LEARN and CLEAR, the one full-choir file to drag, the drag label), that an idle window repaints nothing, and that
// the stage follows the engine, by display frames and by the timer when frames stop.

#include "tests/support/EditorTestUtil.h"
#include "tests/support/LearningTestUtil.h"

#include "params/ChoirPresets.h"
#include "ui/QuillmoraLook.h"

#include <algorithm>
#include <mutex>
#include <cmath>
#include <vector>

namespace quillmora {
namespace {

using test::EditorSandbox;
using ui::QuillmoraEditor;

class EditorTimer : public EditorSandbox {
protected:
    // The tests set the processor's states themselves, as its worker would; the worker is stopped so that it
    // cannot act on them meanwhile (it would take a take marked ended, 3, and analyse it).
    QuillmoraEditor& window() {
        test::stopWorker(*processor);
        auto& e = open();
        e.lastFrameTime = 1e300;  // display frames arrive: no fallback animation unless a test asks for it
        return e;
    }
    void learnVocal(bool learned = true) {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        processor->studioVocalSamples.assign(learned ? 4800 : 0, 0.1f);
    }
    void overview(double seconds, bool typed = false) {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        processor->vocalOverview.seconds = seconds;
        processor->vocalOverview.typed = typed;
        processor->vocalOverview.peaks.assign(seconds > 0.0 ? 20 : 0, 0.4f);
    }
    void exportFiles(std::vector<std::pair<const char*, const char*>> entries) {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        processor->exportFiles.clear();
        for (const auto& [name, path] : entries) processor->exportFiles.push_back({ name, juce::File(path) });
    }
    void states(int learn, bool analysing, int studio, bool cacheCurrent = false, int exported = 0) {
        processor->learnState = learn;
        processor->analysing = analysing;
        processor->studioState = studio;
        processor->engine.cacheMatches = cacheCurrent;
        processor->exportState = exported;
    }
};

constexpr const char* kAgainTip = "The choir's render did not finish: click to render it again.";
constexpr const char* kStatusTip =
    "The choir for your learned vocal. It renders by itself when you learn a vocal and when you choose another choir.";

TEST_F(EditorTimer, StatusButtonFollowsTheVocalAndItsRender) {
    struct Case {
        int learn;
        bool analysing, learned;
        int studio;
        bool cacheCurrent;
        const char* text;
        bool enabled;
    };
    const Case cases[] = {
        { 0, false, false, 0, false, "LEARN A VOCAL", false },
        { 1, false, true, 2, true, "LEARNING", true },  // capturing: STOP is the strip's; the status stays usable
        { 2, false, true, 2, true, "LEARNING", false },
        { 3, false, true, 0, false, "LEARNING", false },
        { 0, true, true, 0, false, "LEARNING", false },
        { 0, false, true, 3, false, "RENDER AGAIN", true },
        { 0, false, true, 1, false, "RENDERING THE CHOIR", true },
        { 0, false, true, 2, true, "CHOIR READY", true },
        { 0, false, true, 2, false, "RENDERING", true },  // finished, but no longer matching the settings
        { 0, false, true, 0, false, "RENDERING", true },  // learned, never rendered
        { 0, false, false, 3, false, "LEARN A VOCAL", false },
    };
    auto& e = window();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        learnVocal(c.learned);
        states(c.learn, c.analysing, c.studio, c.cacheCurrent);
        e.timerCallback();
        EXPECT_EQ(e.statusButton.getButtonText(), c.text);
        const bool again = juce::String(c.text) == "RENDER AGAIN";
        EXPECT_EQ(ui::prop(e.statusButton, "status"), !again);
        EXPECT_EQ(e.statusButton.getTooltip(), again ? kAgainTip : kStatusTip);
        EXPECT_EQ(e.statusButton.isEnabled(), c.enabled);
        EXPECT_EQ(e.saveButton.isVisible(), juce::String(c.text) == "CHOIR READY");
    }
}

TEST_F(EditorTimer, RenderAgainClickStartsARenderAndTheNextTickShowsIt) {
    auto& e = window();
    learnVocal();
    states(0, false, 3);
    e.timerCallback();
    ASSERT_EQ(e.statusButton.getButtonText(), "RENDER AGAIN");
    {
        const std::lock_guard<std::recursive_mutex> lock(processor->jobLock);
        e.statusClicked();
        EXPECT_NE(std::find(processor->jobQueue.begin(), processor->jobQueue.end(), kJobStudioRender),
                  processor->jobQueue.end());
        processor->jobQueue.clear();
    }
    processor->studioState = 1;                   // as the worker sets it when the job runs
    e.timerCallback();
    EXPECT_EQ(e.statusButton.getButtonText(), "RENDERING THE CHOIR");
    EXPECT_TRUE(ui::prop(e.statusButton, "status"));
}

TEST_F(EditorTimer, RenderProgressCatchesUpCreepsAndRestartsForANewRender) {
    auto& e = window();
    learnVocal();
    states(0, false, 1);
    const auto shown = [&] { return static_cast<double>(e.statusButton.getProperties()["progress"]); };

    processor->studioProgress.fraction = 0.5f;
    e.timerCallback();
    EXPECT_NEAR(shown(), 0.1, 1e-6);  // from 0, a fifth of the way
    e.timerCallback();
    EXPECT_NEAR(shown(), 0.18, 1e-6);
    for (int i = 0; i < 60; ++i) e.timerCallback();
    EXPECT_GT(shown(), 0.49);

    // A new render reports 0.2: more than 0.25 below what is shown, so the display starts again from 0.
    processor->studioProgress.fraction = 0.2f;
    e.timerCallback();
    EXPECT_NEAR(shown(), 0.04, 1e-6);

    // Stuck at p: creeps toward p + 0.1 by 0.0015 / 0.11 of the remaining gap per tick.
    processor->studioProgress.fraction = 0.3f;
    e.displayedProgress = 0.3f;
    e.timerCallback();
    EXPECT_NEAR(shown(), 0.3 + 0.1 * 0.0015 / 0.11, 1e-6);

    // ... and never passes 0.99.
    processor->studioProgress.fraction = 0.98f;
    e.displayedProgress = 0.985f;
    for (int i = 0; i < 400; ++i) e.timerCallback();
    EXPECT_NEAR(shown(), 0.99, 1e-6);

    // Nor does catching up with a render that reports 1.
    processor->studioProgress.fraction = 1.0f;
    e.displayedProgress = 0.989f;
    e.timerCallback();
    EXPECT_NEAR(shown(), 0.99, 1e-6);

    // The render ends: the progress leaves the button; the next render starts from 0 again.
    processor->studioState = 2;
    e.timerCallback();
    EXPECT_FALSE(e.statusButton.getProperties().contains("progress"));
    EXPECT_FALSE(e.progressShown);
    processor->studioState = 1;
    processor->studioProgress.fraction = 0.9f;
    e.timerCallback();
    EXPECT_NEAR(shown(), 0.18, 1e-6);
}

TEST_F(EditorTimer, MuteAndSoloLightFromTheParametersWhoeverSetsThem) {
    auto& e = window();
    const struct {
        float mute, solo;
    } cases[] = { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 }, { 0, 0 } };
    for (const auto& c : cases) {
        processor->setParam("leadmute", c.mute);
        processor->setParam("leadsolo", c.solo);
        e.timerCallback();
        EXPECT_EQ(e.muteButton.getToggleState(), c.mute >= 0.5f);
        EXPECT_EQ(e.soloButton.getToggleState(), c.solo >= 0.5f);
    }
}

TEST_F(EditorTimer, ChoirBoxIsLockedWhileAVocalIsLearnedAndNamesTheChoir) {
    writeChoirFile("evening.xml", "<?xml version=\"1.0\"?>\n<PELLAVINE_CHOIR name=\"EVENING CHOIR\" preset=\"2\"/>\n");
    auto& e = window();
    const struct {
        int learn;
        bool analysing, enabled;
    } locks[] = { { 0, false, true }, { 1, false, false }, { 2, false, false }, { 3, false, false }, { 0, true, false } };
    for (const auto& c : locks) {
        states(c.learn, c.analysing, 0);
        e.timerCallback();
        EXPECT_EQ(e.choirBox.isEnabled(), c.enabled) << c.learn << c.analysing;
    }
    states(0, false, 0);

    const int p = presetTable().lineup.at(1);
    processor->currentPreset = p;
    e.timerCallback();
    EXPECT_EQ(e.choirBox.getSelectedId(), p + 1);
    const juce::String name = juce::String::fromUTF8(preset(p).name.c_str());
    EXPECT_EQ(e.choirBox.getTooltip(), name + ": " + juce::String::fromUTF8(preset(p).description.c_str()));

    // A listed user choir names itself and the preset it was made from; an unlisted name does not count.
    ASSERT_EQ(e.userChoirNames, juce::StringArray("EVENING CHOIR"));
    {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        processor->userChoirName = "EVENING CHOIR";
    }
    e.timerCallback();
    EXPECT_EQ(e.choirBox.getTooltip(), "EVENING CHOIR: your choir (MY CHOIRS), made from " + name);
    EXPECT_EQ(e.choirBox.getSelectedId(), QuillmoraEditor::kUserChoirIdBase);
    {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        processor->userChoirName = "evening choir";
    }
    e.timerCallback();
    EXPECT_TRUE(e.choirBox.getTooltip().startsWith(name + ": "));
    EXPECT_EQ(e.choirBox.getSelectedId(), p + 1);
}

TEST_F(EditorTimer, KeyMenuIsBuiltAgainOnlyWhenTheKeyStateChanges) {
    auto& e = window();
    e.timerCallback();
    const juce::String before = e.builtKeyState;
    const int items = e.choirBox.getRootMenu()->getNumItems();
    e.timerCallback();
    EXPECT_EQ(e.builtKeyState, before);

    processor->setParam("key", 3.0f);
    e.timerCallback();
    EXPECT_NE(e.builtKeyState, before);
    EXPECT_EQ(e.builtKeyState, e.keyMenuState());
    EXPECT_EQ(e.choirBox.getRootMenu()->getNumItems(), items);

    {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        processor->vocalOverview.detail = "D MINOR";
    }
    e.timerCallback();
    EXPECT_TRUE(e.builtKeyState.startsWith("D MINOR"));
}

// The box's menu sets its pick and tells of it on a later message; a tick in between, even one that builds the
// menu again for a key detected while it was open, must leave the pick for that message to apply.
TEST_F(EditorTimer, APickFromTheChoirMenuOutlivesATickBeforeItsChangeMessage) {
    auto& e = window();
    e.timerCallback();
    const int before = processor->currentPreset.load();
    int target = -1;
    for (const int p : presetTable().lineup)
        if (p != before) {
            target = p;
            break;
        }
    ASSERT_GE(target, 0);

    for (const bool keyDetected : { false, true }) {
        SCOPED_TRACE(keyDetected ? "a key was detected while the menu was open" : "nothing else changed");
        const int from = processor->currentPreset.load();
        const int to = from == target ? before : target;
        if (keyDetected) {
            const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
            processor->vocalOverview.detail = "E MINOR";
        }
        e.choirBox.setSelectedId(to + 1, juce::sendNotificationAsync);  // as the closing menu does
        e.timerCallback();
        EXPECT_EQ(e.choirBox.getSelectedId(), to + 1);
        EXPECT_EQ(processor->currentPreset.load(), from);

        e.choirBox.onChange();  // the change message
        EXPECT_EQ(processor->currentPreset.load(), to);
        e.timerCallback();
        EXPECT_EQ(e.choirBox.getSelectedId(), to + 1);
        if (keyDetected) {
            EXPECT_TRUE(e.builtKeyState.startsWith("E MINOR"));
        }
    }

    // Afterwards the box follows the choir again when it changes elsewhere.
    processor->currentPreset = before;
    e.timerCallback();
    EXPECT_EQ(e.choirBox.getSelectedId(), before + 1);
}

TEST_F(EditorTimer, LearnAndClearButtonsOfTheStrip) {
    struct Case {
        int learn, captured;
        bool analysing;
        double seconds;
        bool typed;
        const char* text;
        bool enabled, record, clear;
    };
    const Case cases[] = {
        { 1, 0, false, 0.0, false, "WAITING  -  STOP", true, true, false },
        { 1, 1, false, 0.0, false, "LISTENING  -  STOP", true, true, false },
        { 1, 4800, false, 12.0, false, "LISTENING  -  STOP", true, true, false },  // a learned vocal: no CLEAR now
        { 2, 4800, false, 0.0, false, "LEARNING...", false, false, false },
        { 3, 4800, false, 0.0, false, "LEARNING...", false, false, false },
        { 0, 0, true, 12.0, false, "LEARNING...", false, false, true },
        { 0, 0, false, 0.0, false, "LEARN VOCAL", true, false, false },
        { 0, 0, false, 12.0, true, "LEARN VOCAL", true, false, true },  // typed words are not a learned vocal
        { 0, 0, false, 12.0, false, "LEARN AGAIN", true, false, true },
    };
    auto& e = window();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        states(c.learn, c.analysing, 0);
        processor->captureLength = c.captured;
        overview(c.seconds, c.typed);
        e.timerCallback();
        EXPECT_EQ(e.vocalStrip.learnButton.getButtonText(), c.text);
        EXPECT_EQ(e.vocalStrip.learnButton.isEnabled(), c.enabled);
        EXPECT_EQ(static_cast<bool>(e.vocalStrip.learnButton.getProperties()["record"]), c.record);
        EXPECT_EQ(e.vocalStrip.clearButton.isEnabled(), c.clear);
        EXPECT_EQ(e.vocalStrip.overview.seconds, c.seconds);
    }
}

TEST_F(EditorTimer, OnlyTheLastFullChoirStemIsOfferedAndOnlyWhileItIsCurrent) {
    auto& e = window();
    learnVocal();
    overview(10.0);
    exportFiles({ { "Sopranos", "/tmp/a/Sopranos.wav" },
                  { "Full Choir", "/tmp/a/Full Choir 1.wav" },
                  { "Full Choir", "/tmp/a/Full Choir 2.wav" },
                  { "Room", "/tmp/a/Room.wav" } });
    states(0, false, 2, true, 2);
    processor->exportedKey = processor->currentExportKey();
    e.timerCallback();
    EXPECT_EQ(e.vocalStrip.dragFiles, juce::StringArray("/tmp/a/Full Choir 2.wav"));
    EXPECT_TRUE(e.vocalStrip.dragReady);
    EXPECT_EQ(e.vocalStrip.dragLabel, "");
    EXPECT_EQ(e.vocalStrip.dragProgress, -1.0f);

    // A change the export depends on makes the files stale: still listed, no longer ready.
    processor->setParam("people", 20.0f);
    e.timerCallback();
    EXPECT_EQ(e.vocalStrip.dragFiles.size(), 1);
    EXPECT_FALSE(e.vocalStrip.dragReady);
    EXPECT_EQ(e.vocalStrip.dragLabel, "PREPARING THE CHOIR...");

    // No full-choir stem, no drag, even with a current key.
    exportFiles({ { "Sopranos", "/tmp/a/Sopranos.wav" } });
    processor->exportedKey = processor->currentExportKey();
    e.timerCallback();
    EXPECT_TRUE(e.vocalStrip.dragFiles.isEmpty());
    EXPECT_FALSE(e.vocalStrip.dragReady);

    // Files are offered only from a finished export.
    exportFiles({ { "Full Choir", "/tmp/a/Full Choir.wav" } });
    processor->exportState = 3;
    e.timerCallback();
    EXPECT_TRUE(e.vocalStrip.dragFiles.isEmpty());
}

TEST_F(EditorTimer, DragLabelSaysWhatTheChoirIsWaitingFor) {
    struct Case {
        int learn;
        bool analysing;
        int studio, exported;
        bool cacheCurrent;
        float renderedTo, from, to;
        const char* label;
        bool rendering;
        float progress;
    };
    const Case cases[] = {
        { 0, false, 2, 1, true, 0, 0, 0, "PREPARING THE CHOIR TO DRAG", false, 0.4f },
        { 0, false, 3, 0, false, 0, 0, 0, "THE CHOIR COULD NOT RENDER", false, -1 },
        { 0, false, 1, 0, false, 0.02f, 0, 0, "PRESS PLAY  -  HEAR IT AS IT RENDERS", true, -1 },
        { 0, false, 1, 0, false, 0, 0.3f, 0.5f, "PRESS PLAY  -  HEAR IT AS IT RENDERS", true, -1 },
        { 0, false, 1, 0, false, 0.01f, 0.5f, 0.5f, "RENDERING THE CHOIR", true, -1 },
        { 1, false, 1, 0, false, 0.5f, 0, 0, "RENDERING THE CHOIR", false, -1 },  // listening: no shimmer
        { 0, true, 1, 0, false, 0.5f, 0, 0, "RENDERING THE CHOIR", false, -1 },
        { 0, false, 0, 0, false, 0, 0, 0, "RENDERING THE CHOIR", false, -1 },
        { 0, false, 2, 0, false, 0, 0, 0, "RENDERING THE CHOIR", false, -1 },
        { 0, false, 2, 3, true, 0, 0, 0, "THE CHOIR'S FILE COULD NOT BE MADE", false, -1 },
        { 0, false, 2, 0, true, 0, 0, 0, "PREPARING THE CHOIR...", false, -1 },
    };
    auto& e = window();
    learnVocal();
    overview(10.0);
    processor->exportProgress = 0.4f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        states(c.learn, c.analysing, c.studio, c.cacheCurrent, c.exported);
        processor->studioReadyFraction = c.renderedTo;
        processor->studioRangeFrom = c.from;
        processor->studioRangeTo = c.to;
        e.timerCallback();
        EXPECT_EQ(e.vocalStrip.dragLabel, c.label);
        EXPECT_EQ(e.vocalStrip.rendering, c.rendering);
        EXPECT_EQ(e.vocalStrip.dragProgress, c.progress);
        EXPECT_EQ(e.vocalStrip.renderedTo, c.renderedTo);
        EXPECT_EQ(e.vocalStrip.renderedSpanStart, c.from);
        EXPECT_EQ(e.vocalStrip.renderedSpanEnd, c.to);
    }
}

TEST_F(EditorTimer, StripGetsTheNotesOfTheRehearsalTakeAndACounterThatTicks) {
    auto& e = window();
    {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        for (int t = 0; t < 4; ++t) processor->takeSteps[static_cast<std::size_t>(t)].resize(static_cast<std::size_t>(t + 1));
        processor->noteDisplay.length = 96000;
        processor->noteDisplay.sampleRate = 44100.0;
    }
    for (int t = 0; t < 4; ++t) {
        processor->setParam("take", static_cast<float>(t));
        e.timerCallback();
        EXPECT_EQ(e.vocalStrip.noteSteps.size(), static_cast<std::size_t>(t + 1)) << t;
        EXPECT_EQ(e.vocalStrip.notes.length, 96000);
        EXPECT_EQ(e.vocalStrip.notes.sampleRate, 44100.0);
    }
    const int before = e.vocalStrip.frameCounter;
    e.timerCallback();
    e.timerCallback();
    EXPECT_EQ(e.vocalStrip.frameCounter, before + 2);
}

TEST_F(EditorTimer, AnIdleWindowRepaintsNothing) {
    auto& e = window();
    learnVocal();
    overview(10.0);
    states(0, false, 2, true, 0);
    for (int i = 0; i < 3; ++i) e.timerCallback();
    const int settled = e.timerRepaints;
    for (int i = 0; i < 20; ++i) e.timerCallback();
    EXPECT_EQ(e.timerRepaints, settled);

    // One change shows once, then the window is idle again.
    processor->setParam("leadmute", 1.0f);
    e.timerCallback();
    EXPECT_EQ(e.timerRepaints, settled + 1);
    for (int i = 0; i < 5; ++i) e.timerCallback();
    EXPECT_EQ(e.timerRepaints, settled + 1);
    // While a vocal is learned the status button says so once; the strip's banner animates on its own.
    states(0, true, 0);
    e.timerCallback();
    const int learning = e.timerRepaints;
    for (int i = 0; i < 16; ++i) e.timerCallback();
    EXPECT_EQ(e.timerRepaints, learning);
}

TEST_F(EditorTimer, TheStripsPlayheadIsFollowedWhenItMovesAndOnlyThen) {
    auto& e = window();
    e.timerCallback();
    EngineDebug d = e.vocalStrip.debug;
    struct Step {
        bool playing;
        double seconds;
        bool moves;
    };
    const Step steps[] = {
        { true, 0.0, true },        // starts playing
        { true, 0.00005, false },   // too small a move to show
        { true, 0.00011, true },
        { true, 0.00011, false },   // still
        { true, 2.5, true },
        { false, 2.5, true },       // stops
    };
    for (const Step& s : steps) {
        d.timelineActive = s.playing ? 1 : 0;
        d.timelineSeconds = s.seconds;
        EXPECT_EQ(e.vocalStrip.followPlayhead(d), s.moves) << s.playing << " " << s.seconds;
    }
    EXPECT_EQ(e.vocalStrip.debug.timelineSeconds, 2.5);
    EXPECT_EQ(e.vocalStrip.debug.timelineActive, 0);
}

TEST_F(EditorTimer, WhileARenderRunsFramesRepaintTheShimmerAtMostEvery30Ms) {
    auto& e = window();
    e.frame(100.0);
    const int still = e.timerRepaints;
    e.frame(100.02);
    EXPECT_EQ(e.timerRepaints, still);  // nothing renders: no shimmer

    e.vocalStrip.rendering = true;
    e.lastProgressRepaint = 0.0;
    e.frame(100.04);
    EXPECT_EQ(e.timerRepaints, still + 1);
    EXPECT_EQ(e.lastProgressRepaint, e.lastFrameTime);
    e.lastProgressRepaint = juce::Time::getMillisecondCounterHiRes();
    e.frame(100.06);  // well within 30 ms of the last repaint on the clock
    EXPECT_EQ(e.timerRepaints, still + 1);
    e.lastProgressRepaint -= 30.0;
    e.frame(100.08);
    EXPECT_EQ(e.timerRepaints, still + 2);
}

TEST_F(EditorTimer, WithoutDisplayFramesTheTimerEndsALiveResize) {
    auto& e = window();
    const double now = juce::Time::getMillisecondCounterHiRes();
    e.resizePending = true;
    e.resizeTime = now - 160.0;
    e.timerCallback();
    EXPECT_TRUE(e.resizePending);  // display frames are arriving: settling is theirs

    e.lastFrameTime = now - 250.0;
    e.timerCallback();
    EXPECT_FALSE(e.resizePending);
    EXPECT_EQ(e.lastFrameTime, now - 250.0);  // the fallback leaves the frame time alone
}

TEST_F(EditorTimer, AStillStageIsNotRepaintedByTheTimersFallback) {
    auto& e = window();
    e.lastFrameTime = 0.0;  // no display frame ever: the timer animates the stage
    for (int i = 0; i < 150; ++i) e.timerCallback();
    const int settled = e.stageView.repaintRequests;
    const int shown = e.timerRepaints;
    for (int i = 0; i < 20; ++i) e.timerCallback();
    EXPECT_EQ(e.stageView.repaintRequests, settled);
    EXPECT_EQ(e.timerRepaints, shown);
}

TEST_F(EditorTimer, StageFollowsTheEngineByDisplayFramesAndByTheTimerWhenTheyStop) {
    processor->setParam("mode", static_cast<float>(choice::kMidiMode));
    processor->setParam("people", 48.0f);
    processor->engine.prepare(48000.0, 512);
    EngineParams params;
    processor->snapshotParams(params);
    for (int b = 0; b < 40; ++b) processor->engine.process(nullptr, nullptr, nullptr, 512, params, nullptr, 0, TransportInfo{});
    EngineDebug engine;
    processor->engine.getDebug(engine);
    int onStage = 0;
    for (const auto& s : engine.singers) onStage += s.seatActive;
    ASSERT_GT(onStage, 0);

    auto& e = window();
    EXPECT_EQ(e.stageView.getBounds(), juce::Rectangle<int>(0, 0, 1180, 632));
    EXPECT_EQ(e.stageView.getParentComponent(), &e.contentComponent);
    e.frame(100.0);
    for (int i = 0; i < 96; ++i) {
        const auto& s = engine.singers[static_cast<std::size_t>(i)];
        EXPECT_EQ(e.stageView.active(i), s.seatActive != 0) << i;
        if (s.seatActive != 0) {  // the first sight of a singer is taken as it is
            EXPECT_FLOAT_EQ(e.stageView.position(i).x, s.x) << i;
            EXPECT_FLOAT_EQ(e.stageView.position(i).y, s.y) << i;
        }
    }

    // While display frames arrive the timer leaves the stage to them.
    int moved = -1;
    for (int i = 0; i < 96 && moved < 0; ++i)
        if (engine.singers[static_cast<std::size_t>(i)].seatActive != 0) moved = i;
    const float before = e.stageView.position(moved).x;
    processor->engine.setSingerOffset(moved, 1.0f, 0.0f);
    for (int b = 0; b < 4; ++b) processor->engine.process(nullptr, nullptr, nullptr, 512, params, nullptr, 0, TransportInfo{});
    processor->engine.getDebug(engine);
    const float target = engine.singers[static_cast<std::size_t>(moved)].x;
    ASSERT_GT(std::abs(target - before), 0.1f);
    e.lastFrameTime = juce::Time::getMillisecondCounterHiRes();
    e.timerCallback();
    EXPECT_FLOAT_EQ(e.stageView.position(moved).x, before);

    // Frames stop: each tick moves the stage a fifteenth of a second toward the engine (time constant 0.08 s).
    e.lastFrameTime = juce::Time::getMillisecondCounterHiRes() - 201.0;
    e.timerCallback();
    const float alpha = 1.0f - std::exp(-(1.0f / 15.0f) / 0.08f);
    EXPECT_NEAR(e.stageView.position(moved).x, before + alpha * (target - before), 1e-4f);
    e.timerCallback();
    EXPECT_NEAR(e.stageView.position(moved).x, target - (1.0f - alpha) * (1.0f - alpha) * (target - before), 1e-4f);
}

}  // namespace
}  // namespace quillmora
