// The editor's 66 ms timer: it polls the processor and the engine and brings the window into line with them. Every
// text, tooltip, property, toggle, visibility and enabled state is written only when it differs from what is shown,
// so an idle window does not repaint. Message thread only; each copy of the processor's texts and lists is taken in
// its own short hold of `stateLock`, its atomics are read without a lock.

#include "params/ChoirPresets.h"
#include "ui/PluginEditor.h"
#include "ui/QuillmoraLook.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace quillmora::ui {

namespace {

constexpr const char* kRenderAgain = "RENDER AGAIN";
constexpr const char* kRenderingTheChoir = "RENDERING THE CHOIR";
constexpr const char* kChoirReady = "CHOIR READY";

double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

float rawValue(const QuillmoraProcessor& processor, const char* id) {
    const std::atomic<float>* raw = processor.parameters.getRawParameterValue(id);
    return raw != nullptr ? raw->load() : 0.0f;
}

bool hasLearnedVocal(const QuillmoraProcessor& processor) {
    const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
    return !processor.studioVocalSamples.empty();
}

// Each returns whether it changed what is shown.
bool showEnabled(juce::Component& c, bool on) {
    if (c.isEnabled() == on) return false;
    c.setEnabled(on);
    return true;
}
bool showVisible(juce::Component& c, bool on) {
    if (c.isVisible() == on) return false;
    c.setVisible(on);
    return true;
}
bool showTooltip(juce::SettableTooltipClient& c, const juce::String& tip) {
    if (c.getTooltip() == tip) return false;
    c.setTooltip(tip);
    return true;
}
bool showText(juce::Button& b, const juce::String& text) {
    if (b.getButtonText() == text) return false;
    b.setButtonText(text);
    b.repaint();
    return true;
}
bool showToggle(juce::Button& b, bool on) {
    if (b.getToggleState() == on) return false;
    b.setToggleState(on, juce::dontSendNotification);
    return true;
}
bool showFlag(juce::Component& c, const char* name, bool on) {
    if (c.getProperties().contains(name) && prop(c, name) == on) return false;
    c.getProperties().set(name, on);
    c.repaint();
    return true;
}

juce::String presetName(int index) { return juce::String::fromUTF8(preset(index).name.c_str()); }

}  // namespace

void QuillmoraEditor::timerCallback() {
    EngineDebug d;
    processor.engine.getDebug(d);

    juce::String userChoir;
    {
        const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
        userChoir = processor.userChoirName;
    }
    syncChoirBox(userChoir);

    const juce::String text = syncStatusButton(hasLearnedVocal(processor));
    syncSaveMuteSolo(text);
    syncRenderProgress(text);

    const double now = nowMs();
    if (now - lastFrameTime > 200.0) fallbackAnimation(d, now);

    updateVocalStrip(makeStripFeed(d, stripFeed));
}

void QuillmoraEditor::syncChoirBox(const juce::String& userChoir) {
    const int id = choirMenuId();
    // The menu and its selection wait while the popup is open, and catch up on the first tick after it closes.
    if (!choirBox.isPopupActive()) {
        if (keyMenuState() != builtKeyState) {
            fillChoirMenu();
            ++timerRepaints;
        }
        if (choirBox.getSelectedId() != id) {
            choirBox.setSelectedId(id, juce::dontSendNotification);
            ++timerRepaints;
        }
    }

    // Nothing else may be chosen while a vocal is captured, analysed or waiting to be analysed.
    if (showEnabled(choirBox, processor.learnState.load() == 0 && !processor.analysing.load())) ++timerRepaints;

    const int current = processor.currentPreset.load();
    const bool listed = userChoir.isNotEmpty() && userChoirNames.contains(userChoir, false);
    const juce::String tip = listed ? userChoir + ": your choir (MY CHOIRS), made from " + presetName(current)
                                    : presetName(current) + ": " +
                                          juce::String::fromUTF8(preset(current).description.c_str());
    if (showTooltip(choirBox, tip)) ++timerRepaints;
}

juce::String QuillmoraEditor::syncStatusButton(bool learned) {
    const int learn = processor.learnState.load();
    const bool analysing = processor.analysing.load();
    const int studio = processor.studioState.load();

    juce::String text;
    if (learn == 1 || learn == 2 || learn == 3 || analysing)
        text = "LEARNING";
    else if (!learned)
        text = "LEARN A VOCAL";
    else if (studio == 3)
        text = kRenderAgain;
    else if (studio == 1)
        text = kRenderingTheChoir;
    else if (studio == 2 && processor.engine.cacheMatches.load())
        text = kChoirReady;
    else
        text = "RENDERING";

    const bool again = text == kRenderAgain;
    if (showText(statusButton, text)) ++timerRepaints;
    // Only RENDER AGAIN is an action; every other text is a state display.
    if (showFlag(statusButton, "status", !again)) ++timerRepaints;
    if (showTooltip(statusButton, again ? "The choir's render did not finish: click to render it again."
                                       : "The choir for your learned vocal. It renders by itself when you learn a "
                                         "vocal and when you choose another choir."))
        ++timerRepaints;
    if (showEnabled(statusButton, learned && !analysing && learn < 2)) ++timerRepaints;
    return text;
}

void QuillmoraEditor::syncSaveMuteSolo(const juce::String& statusText) {
    if (showVisible(saveButton, statusText == kChoirReady)) ++timerRepaints;
    if (showToggle(muteButton, rawValue(processor, "leadmute") >= 0.5f)) ++timerRepaints;
    if (showToggle(soloButton, rawValue(processor, "leadsolo") >= 0.5f)) ++timerRepaints;
}

void QuillmoraEditor::syncRenderProgress(const juce::String& statusText) {
    auto& props = statusButton.getProperties();
    if (processor.studioState.load() == 1 && statusText == kRenderingTheChoir) {
        const float p = processor.studioProgress.fraction.load();
        float d = displayedProgress;
        if (!progressShown || d > p + 0.25f) d = 0.0f;  // a new render starts from nothing
        if (p - 0.01f > d)
            d += (p - d) * 0.2f;  // catch up with what the render reports
        else
            d += std::max(0.0f, p + 0.1f - d) * 0.0015f / 0.11f;  // creep while it reports nothing
        d = std::min(0.99f, d);  // a running render never shows as finished, even when it reports 1
        displayedProgress = d;
        progressShown = true;
        const double shown = static_cast<double>(d);
        if (!props.contains("progress") || static_cast<double>(props["progress"]) != shown) {
            props.set("progress", shown);
            statusButton.repaint();
            ++timerRepaints;
        }
    } else {
        if (props.contains("progress")) {
            props.remove("progress");
            statusButton.repaint();
            ++timerRepaints;
        }
        progressShown = false;
    }
}

void QuillmoraEditor::fallbackAnimation(const EngineDebug& d, double now) {
    // No display frame lately (the window hidden, the display asleep): the stage and the strip still advance, a
    // timer tick at a time. `lastFrameTime` stays, so this repeats until display frames return.
    stageView.refresh(d, 1.0f / 15.0f);
    stripFrame(d);
    settleResize(now);
}

QuillmoraEditor::StripFeed QuillmoraEditor::makeStripFeed(const EngineDebug& d, const StripFeed& previous) const {
    StripFeed f;
    f.debug = d;
    f.frameCounter = previous.frameCounter + 1;

    // Read once more: the strip's decisions all use this one value.
    const int learn = processor.learnState.load();
    const bool analysing = processor.analysing.load();
    const int captured = processor.captureLength.load();
    const int studio = processor.studioState.load();
    const int exported = processor.exportState.load();
    {
        const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
        f.overview = processor.vocalOverview;
    }
    const float takeValue = rawValue(processor, "take");
    const int take = std::isfinite(takeValue) ? static_cast<int>(std::clamp(takeValue, 0.0f, 3.0f)) : 0;
    {
        const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
        f.notes = processor.noteDisplay;
        f.noteSteps = processor.takeSteps[static_cast<std::size_t>(take)];
    }

    const bool busy = analysing || learn >= 2;
    if (learn == 1 && captured == 0)
        f.learnText = "WAITING  -  STOP";
    else if (learn == 1)
        f.learnText = "LISTENING  -  STOP";
    else if (busy)
        f.learnText = "LEARNING...";
    else if (!(f.overview.seconds > 0.0) || f.overview.typed)
        f.learnText = "LEARN VOCAL";
    else
        f.learnText = "LEARN AGAIN";
    f.learnEnabled = !busy || learn == 1;  // STOP stays available while capturing
    f.learnRecord = learn == 1;

    // Only the full-choir stem is offered; of several such entries the last one wins.
    if (exported == 2) {
        const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
        for (const auto& entry : processor.exportFiles)
            if (entry.name == "Full Choir") f.dragFiles = juce::StringArray(entry.file.getFullPathName());
    }
    f.dragReady = exported == 2 && !f.dragFiles.isEmpty() &&
                  processor.exportedKey.load() == processor.currentExportKey();
    f.dragProgress = -1.0f;
    f.rendering = !busy && studio == 1 && learn != 1;
    f.renderedTo = processor.studioReadyFraction.load();
    f.renderedSpanStart = processor.studioRangeFrom.load();
    f.renderedSpanEnd = processor.studioRangeTo.load();

    const bool cacheCurrent = processor.engine.cacheMatches.load();
    if (f.dragReady) {
        f.dragLabel = {};
    } else if (exported == 1) {
        f.dragLabel = "PREPARING THE CHOIR TO DRAG";
        f.dragProgress = processor.exportProgress.load();
    } else if (studio == 3) {
        f.dragLabel = "THE CHOIR COULD NOT RENDER";
    } else if (f.rendering && (f.renderedTo > 0.01f || f.renderedSpanStart < f.renderedSpanEnd)) {
        f.dragLabel = "PRESS PLAY  -  HEAR IT AS IT RENDERS";
    } else if (studio != 2 || !cacheCurrent) {
        f.dragLabel = "RENDERING THE CHOIR";
    } else if (exported == 3) {
        f.dragLabel = "THE CHOIR'S FILE COULD NOT BE MADE";
    } else {
        f.dragLabel = "PREPARING THE CHOIR...";
    }

    f.clearEnabled = f.overview.seconds > 0.0 && learn != 1;

    f.learnState = learn;
    f.analysing = analysing;
    f.captureCount = captured;
    return f;
}

bool QuillmoraEditor::sameContent(const StripFeed& a, const StripFeed& b) {
    const auto& oa = a.overview;
    const auto& ob = b.overview;
    const bool learningA = a.analysing || a.learnState >= 2;
    const bool learningB = b.analysing || b.learnState >= 2;
    // The learning banner's dots step every fourth tick; the frame counter shows nowhere else.
    const int dotsA = learningA ? (a.frameCounter / 4) % 4 : -1;
    const int dotsB = learningB ? (b.frameCounter / 4) % 4 : -1;
    return oa.peaks == ob.peaks && oa.seconds == ob.seconds && oa.title == ob.title && oa.detail == ob.detail &&
           oa.lyricsText == ob.lyricsText && oa.noteCount == ob.noteCount && oa.wordCount == ob.wordCount &&
           oa.typed == ob.typed && a.notes.sampleRate == b.notes.sampleRate && a.notes.length == b.notes.length &&
           a.dragFiles == b.dragFiles && a.dragReady == b.dragReady && a.dragProgress == b.dragProgress &&
           a.rendering == b.rendering && a.renderedTo == b.renderedTo &&
           a.renderedSpanStart == b.renderedSpanStart && a.renderedSpanEnd == b.renderedSpanEnd &&
           a.dragLabel == b.dragLabel && a.learnState == b.learnState && a.analysing == b.analysing &&
           a.captureCount == b.captureCount && dotsA == dotsB;
}

// --- The vocal strip's side ---------------------------------------------------------------------------------
// The strip is not in this window yet: these keep its feed and stand where the calls into it go.
//
// updateVocalStrip: after the playhead check, copy `debug`, `frameCounter`, `overview`, `notes` (with `noteSteps`)
// and the drag-out fields into the strip; set `learnButton`'s text, enabled state and `record` property and
// `clearButton`'s enabled state, each only when it differs; repaint the strip's `contentArea`, cut to its bounds,
// only when the content changed.
// followPlayhead: repaint the strip's old `playheadArea()`, copy the two fields into its `debug`, repaint the new
// `playheadArea()`, each area cut to the strip's bounds.
// stripFrame: the playhead check, then the strip's `captureFrame(d)`.

void QuillmoraEditor::updateVocalStrip(const StripFeed& feed) {
    // The content is no longer repainted on every tick, so a playhead that moved between display frames (or
    // with none arriving) is repainted here, as a frame would.
    followPlayhead(feed.debug);
    const bool changed = !sameContent(stripFeed, feed) || stripFeed.learnText != feed.learnText ||
                         stripFeed.learnEnabled != feed.learnEnabled || stripFeed.learnRecord != feed.learnRecord ||
                         stripFeed.clearEnabled != feed.clearEnabled;
    stripFeed = feed;
    if (changed) repaintStripContent();
}

bool QuillmoraEditor::playheadMoved(const EngineDebug& shown, const EngineDebug& d) {
    return (d.timelineActive != 0) != (shown.timelineActive != 0) ||
           std::abs(d.timelineSeconds - shown.timelineSeconds) >= 0.0001;
}

void QuillmoraEditor::followPlayhead(const EngineDebug& d) {
    if (!playheadMoved(stripFeed.debug, d)) return;
    stripFeed.debug.timelineActive = d.timelineActive;
    stripFeed.debug.timelineSeconds = d.timelineSeconds;
    vocalStrip.repaint();
    ++timerRepaints;
}

void QuillmoraEditor::stripFrame(const EngineDebug& d) { followPlayhead(d); }

void QuillmoraEditor::repaintStripContent() {
    vocalStrip.repaint();
    ++timerRepaints;
}

}  // namespace quillmora::ui
