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

    vocalStrip.update(d, processor.currentExportKey());
}

void QuillmoraEditor::syncChoirBox(const juce::String& userChoir) {
    const int id = choirMenuId();
    // The menu and its selection wait while the popup is open or a pick from it is still to be told, and catch
    // up on the first tick after.
    if (!choirBox.isPopupActive() && !choirPickPending()) {
        if (keyMenuState() != builtKeyState) {
            fillChoirMenu();
            ++timerRepaints;
        }
        if (choirBox.getSelectedId() != id) {
            showChoir(id);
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
    vocalStrip.followPlayhead(d);
    vocalStrip.captureFrame(d);
    settleResize(now);
}

}  // namespace quillmora::ui
