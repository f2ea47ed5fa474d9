#pragma once
// The processor's window. Everything is laid out once in a fixed design space of 1180 by 780 units inside one
// root component, `Content`, which is scaled uniformly to the window; the window keeps the design's proportion
// between 0.75 and 2 times its size. It holds the stage, the CHOIR box with the choir and key menus, the status,
// MUTE, SOLO and SAVE buttons, the save-choir panel and the vocal strip.
//
// Message thread only (construction, paint, resize, the timer, the display-frame callback, clicks and menus).
// The editor changes the processor only through its parameters, presets and variations, `renderStudio`,
// `queueJob`, the user-choir file and the engine's singer offsets; texts and lists of the processor are read
// under its `stateLock`.

#include "app/processor/PluginProcessor.h"
#include "ui/JuceCompat.h"
#include "ui/QuillmoraLook.h"
#include "ui/editor/SaveChoirPanel.h"
#include "ui/stage/StageView.h"
#include "ui/strip/VocalStrip.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace quillmora::ui {

// Makes every processor open this editor as its window. The application calls it once before it creates the
// processor's window; until then a processor offers JUCE's generic editor.
void registerQuillmoraEditor();

class QuillmoraEditor : public juce::AudioProcessorEditor, public juce::Timer {
public:
    // Menu item ids of the CHOIR box: presets at their index + 1, the user's choirs from 10000, the key from 20000.
    static constexpr int kUserChoirIdBase = 10000;
    static constexpr int kKeyAutoId = 20000;
    static constexpr int kKeyIdLast = 20000 + 24;

    // The root of the design: the cached background (ambient picture, a darkening toward the bottom and the
    // vocal strip's glass) and, over the children, the header with the emblem, the product name and LEAD.
    class Content final : public juce::Component {
    public:
        ~Content() override;
        void paint(juce::Graphics&) override;
        void paintOverChildren(juce::Graphics&) override;
        void resized() override;

        juce::Image background;  // null while it must be drawn again
        float backgroundScale = 0.0f;
    };

    explicit QuillmoraEditor(QuillmoraProcessor& processor);
    ~QuillmoraEditor() override;

    void paint(juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

    // The CHOIR box's menu: MY CHOIRS, the preset groups of the lineup and the KEY menu, with the current choir
    // selected without notification.
    void fillChoirMenu();
    // The item id of the current choir: a listed user choir, else the current preset.
    int choirMenuId() const;
    // Detected key, "key" and "scale" as one text; the menu is built again when it changes.
    juce::String keyMenuState() const;
    // What choosing item `id` of the CHOIR box does.
    void choirChosen(int id);
    // Selects item `id` without notification, as the editor's own doing.
    void showChoir(int id);
    // Whether the box holds a pick from its menu that its change message has not yet brought to choirChosen.
    bool choirPickPending() const;

    // SAVE: opens the panel with a proposed name. The panel's callback writes the choir under the name given.
    void openSavePanel();
    void saveChoir(const juce::String& name);

    void statusClicked();
    void muteClicked();
    void soloClicked();

    // The display-frame callback with the frame's time stamp in seconds.
    void frame(double seconds);
    // Ends a live resize 150 ms after the last step and repaints at full quality.
    void settleResize(double nowMs);

    // --- The timer's steps, in the order a tick runs them ------------------------------------------------------
    void syncChoirBox(const juce::String& userChoir);
    // The status button's text, tooltip, properties and enabled state; returns the text.
    juce::String syncStatusButton(bool learned);
    void syncSaveMuteSolo(const juce::String& statusText);
    void syncRenderProgress(const juce::String& statusText);
    // Stage and strip steps of a display frame, run by the timer while no display frame arrives.
    void fallbackAnimation(const EngineDebug& d, double nowMs);

    // How many times the timer changed something of the editor's own on the screen (a text, tooltip, property,
    // toggle, visibility or enabled state) or a frame repainted the strip's shimmer; an idle window leaves it
    // alone. The strip keeps to the same rule for its own content.
    int timerRepaints = 0;

    // --- State, in declaration order (destroyed in reverse) -------------------------------------------------
    double lastVblank = 0.0;           // seconds; 0 = no frame yet
    double lastFrameTime = 0.0;        // milliseconds of the high-resolution counter
    double lastProgressRepaint = 0.0;  // milliseconds
    bool resizePending = false;
    double resizeTime = 0.0;  // milliseconds
    juce::String builtKeyState;
    // The CHOIR box's selection as the editor last set it. The box tells of a pick from its menu only on a later
    // message; until then the two differ, and the timer leaves the box alone so that the pick is not undone.
    int choirBoxShownId = 0;
    QuillmoraProcessor& processor;
    QuillmoraLook look;
    Content contentComponent;
    juce::TooltipWindow tooltipWindow;
    StageView stageView;
    juce::ComboBox choirBox;
    juce::TextButton statusButton { "LEARN A VOCAL" };
    float displayedProgress = 0.0f;
    bool progressShown = false;
    juce::TextButton muteButton { "MUTE" };
    juce::TextButton soloButton { "SOLO" };
    juce::TextButton saveButton { "SAVE" };
    SaveChoirPanel savePanel;
    juce::StringArray userChoirNames;
    VocalStrip vocalStrip;
    std::unique_ptr<compat::VBlankAttachment> vblank;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QuillmoraEditor)
};

}  // namespace quillmora::ui
