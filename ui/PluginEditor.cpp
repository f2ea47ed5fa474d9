/*
 * Builds the plug-in's window and keeps it moving. All controls sit in one content component laid
 * out at a fixed design size, and a single transform scales it to the window. The display callback
 * drives frame(), which takes one snapshot from the engine and hands it to the stage and the vocal
 * strip. Clicks go the other way, into the processor's parameters and jobs, and the processor
 * fields read here are copied under stateLock.
 */
#include "ui/PluginEditor.h"

#include "params/ChoirPresets.h"
#include "ui/Palette.h"
#include "ui/Theme.h"
#include "ui/editor/EditorLayout.h"
#include "ui/editor/UserChoirFile.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace quillmora::ui {

namespace {

// The cast selects JUCE's 8-bit overload, since an int fits it and the float one equally well.
// Alpha runs from 0 to 255, so 0x29 is 41 / 255, about 16 percent; larger values would wrap.
juce::Colour withAlpha(juce::Colour c, int alpha) { return c.withAlpha(static_cast<juce::uint8>(alpha)); }

// The colours are set on the look and not on single components, so a component that uses this look
// and has no colour of its own picks them up.
void setEditorColours(juce::LookAndFeel& look) {
    const auto white = juce::Colours::white;
    const auto clear = juce::Colours::transparentBlack;
    look.setColour(juce::ResizableWindow::backgroundColourId, colour::ink);
    look.setColour(juce::Label::textColourId, colour::text);
    look.setColour(juce::ComboBox::textColourId, colour::text);
    look.setColour(juce::ComboBox::backgroundColourId, clear);
    look.setColour(juce::ComboBox::outlineColourId, clear);
    look.setColour(juce::ComboBox::arrowColourId, colour::gold);
    look.setColour(juce::PopupMenu::backgroundColourId, juce::Colour(0xf20d0e12u));
    look.setColour(juce::PopupMenu::textColourId, colour::text);
    look.setColour(juce::PopupMenu::headerTextColourId, withAlpha(colour::gold, 0xcc));
    look.setColour(juce::PopupMenu::highlightedBackgroundColourId, withAlpha(colour::gold, 0x29));
    look.setColour(juce::PopupMenu::highlightedTextColourId, white);
    look.setColour(juce::TextButton::buttonColourId, withAlpha(white, 0x0f));
    look.setColour(juce::TextButton::buttonOnColourId, colour::gold);
    look.setColour(juce::TextButton::textColourOffId, colour::text);
    look.setColour(juce::TextButton::textColourOnId, juce::Colour(0xff17130cu));
    look.setColour(juce::ToggleButton::textColourId, colour::text);
    look.setColour(juce::ToggleButton::tickColourId, colour::gold);
    look.setColour(juce::Slider::textBoxTextColourId, withAlpha(colour::text, 0xd9));
    look.setColour(juce::Slider::textBoxOutlineColourId, clear);
    look.setColour(juce::Slider::thumbColourId, colour::text);
    look.setColour(juce::Slider::trackColourId, colour::gold);
    look.setColour(juce::Slider::backgroundColourId, withAlpha(white, 0x14));
    look.setColour(juce::TextEditor::backgroundColourId, juce::Colour(0xff0b0c0fu));
    look.setColour(juce::TextEditor::textColourId, colour::text);
    look.setColour(juce::TextEditor::outlineColourId, withAlpha(white, 0x1a));
    look.setColour(juce::TextEditor::focusedOutlineColourId, withAlpha(colour::gold, 0x99));
    look.setColour(juce::TextEditor::highlightColourId, withAlpha(colour::gold, 0x40));
    look.setColour(juce::CaretComponent::caretColourId, colour::gold);
    look.setColour(juce::ScrollBar::thumbColourId, withAlpha(white, 0x2e));
    look.setColour(juce::TooltipWindow::backgroundColourId, juce::Colour(0xf20d0e12u));
    look.setColour(juce::TooltipWindow::textColourId, colour::text);
}

// Buttons, boxes and sliders never take the keyboard focus, by click or by tabbing; text fields keep theirs.
void keepFocusOffControls(juce::Component& component) {
    if (dynamic_cast<juce::Button*>(&component) != nullptr || dynamic_cast<juce::ComboBox*>(&component) != nullptr ||
        dynamic_cast<juce::Slider*>(&component) != nullptr) {
        component.setWantsKeyboardFocus(false);
        component.setMouseClickGrabsKeyboardFocus(false);
    }
    // The walk goes on into the controls themselves, since sliders and boxes have children of
    // their own. It reaches only components that exist at the time of the call.
    for (auto* child : component.getChildren()) keepFocusOffControls(*child);
}

// Milliseconds, while the display callback passes frame() seconds. lastVblank is in seconds;
// resizeTime, lastFrameTime and lastProgressRepaint are in milliseconds, and the two must not be
// mixed.
double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

}  // namespace

void registerQuillmoraEditor() {
    setEditorFactory([](QuillmoraProcessor& p) -> juce::AudioProcessorEditor* { return new QuillmoraEditor(p); });
}

// --- Construction and destruction --------------------------------------------------------------------------

QuillmoraEditor::QuillmoraEditor(QuillmoraProcessor& p)
    : juce::AudioProcessorEditor(p), processor(p), tooltipWindow(this, 600), stageView(p), vocalStrip(p) {
    setEditorColours(look);
    tooltipWindow.setName("tooltip");

    vblank = std::make_unique<compat::VBlankAttachment>(this, [this](double seconds) { frame(seconds); });
    // Paired with Theme::windowClosed() in the destructor.
    Theme::windowOpened();

    addAndMakeVisible(contentComponent);
    contentComponent.getProperties().set("menuParent", true);
    contentComponent.addAndMakeVisible(stageView);

    choirBox.getProperties().set("hero", true);
    choirBox.getProperties().set("caption", "CHOIR");
    choirBox.setTextWhenNothingSelected("CHOOSE");
    fillChoirMenu();
    choirBox.onChange = [this] {
        choirBoxShownId = choirBox.getSelectedId();
        choirChosen(choirBoxShownId);
    };
    contentComponent.addAndMakeVisible(choirBox);

    // While this property is set the button only displays a state, and statusClicked() returns
    // without acting.
    statusButton.getProperties().set("status", true);
    statusButton.onClick = [this] { statusClicked(); };
    contentComponent.addAndMakeVisible(statusButton);

    muteButton.getProperties().set("segment", 1);
    soloButton.getProperties().set("segment", 3);
    muteButton.setTooltip("Mute your vocal: only the choir is heard (as double-clicking the LEAD).");
    soloButton.setTooltip("Solo your vocal: only your vocal is heard, the choir silent. Only what you hear: the "
                          "choir's render and the file you drag stay as they are.");
    muteButton.onClick = [this] { muteClicked(); };
    soloButton.onClick = [this] { soloClicked(); };
    contentComponent.addAndMakeVisible(muteButton);
    contentComponent.addAndMakeVisible(soloButton);

    saveButton.setTooltip("Save this choir - its settings and where everyone stands - in the CHOIR menu under MY "
                          "CHOIRS.");
    saveButton.onClick = [this] { openSavePanel(); };
    saveButton.setVisible(false);
    // addChildComponent leaves the component hidden, unlike addAndMakeVisible. The save panel
    // below is added the same way and appears when openSavePanel() shows it.
    contentComponent.addChildComponent(saveButton);

    savePanel.onSave = [this](const juce::String& name) { saveChoir(name); };
    contentComponent.addChildComponent(savePanel);
    contentComponent.addAndMakeVisible(vocalStrip);

    // The bounds that follow are in design units and are set just once. Resizing the window
    // changes the content's transform, not this layout.
    contentComponent.setSize(kDesignWidth, kDesignHeight);
    stageView.setBounds(kStageBounds);
    choirBox.setBounds(kChoirBoxBounds);
    statusButton.setBounds(kStatusBounds);
    muteButton.setBounds(kMuteBounds);
    soloButton.setBounds(kSoloBounds);
    saveButton.setBounds(kSaveBounds);
    savePanel.setBounds(kSavePanelBounds);
    vocalStrip.setBounds(kVocalGlass);

    setLookAndFeel(&look);
    setResizable(true, true);
    setResizeLimits(kMinWidth, kMinHeight, kMaxWidth, kMaxHeight);
    if (auto* constrainer = getConstrainer()) constrainer->setFixedAspectRatio(kAspect);
    // Runs resized(), which leaves the scale at 1. The window is not showing yet, so this does not
    // count as a resize in progress.
    setSize(kDesignWidth, kDesignHeight);

    startTimer(66);

    // The studio voices are asked for once per processor, by its first window, and only queued for loading
    // when nothing has loaded them yet.
    if (!processor.studioVoicesRequested.exchange(true)) {
        juce::String message;
        if (sharedStudioVoices(message, false) == nullptr) processor.queueJob(kJobLoadStudioVoices);
    }

    // Comes last because controls added after this call would keep their normal focus behaviour.
    keepFocusOffControls(*this);
}

QuillmoraEditor::~QuillmoraEditor() {
    stopTimer();
    // look is a member of this editor, so the component must let go of it before the members are
    // destroyed.
    setLookAndFeel(nullptr);
    Theme::windowClosed();
    // The callback captures this. Dropping it here means no frame() can arrive while the members
    // are being destroyed.
    vblank.reset();
}

// --- Painting and scaling -----------------------------------------------------------------------------------

void QuillmoraEditor::paint(juce::Graphics& g) { g.fillAll(colour::ink); }

// The width alone sets the scale for both axes, which works because the constrainer holds the
// aspect ratio. A window 1.5 times the design width gives k = 1.5.
void QuillmoraEditor::resized() {
    const float k = static_cast<float>(getWidth()) / static_cast<float>(kDesignWidth);
    contentComponent.setTransform(juce::AffineTransform::scale(k, k));
    if (isShowing()) {
        resizePending = true;
        // Every further size change restarts the wait in settleResize(), so a drag counts as one
        // long resize.
        resizeTime = nowMs();
        Theme::setResizing(true);
    }
}

// Called from each frame that is not skipped, and acts once 150 ms have passed since the last size
// change. With changes at 0 and 100 ms, the resize ends on the first such frame at 250 ms or
// later.
void QuillmoraEditor::settleResize(double now) {
    if (!resizePending || now - resizeTime < 150.0) return;
    resizePending = false;
    Theme::setResizing(false);
    repaint();
}

void QuillmoraEditor::frame(double seconds) {
    // Caps drawing at 75 frames a second. At 144 Hz callbacks come 6.9 ms apart, so one is skipped
    // and the next, at 13.9 ms, is drawn: 72 a second. A skipped callback leaves lastVblank alone,
    // so the time adds up and dt covers the whole gap.
    if (lastVblank > 0.0 && seconds - lastVblank < 1.0 / 75.0) return;
    // The first frame has no predecessor and assumes a sixtieth of a second.
    const float dt = lastVblank > 0.0 ? static_cast<float>(seconds - lastVblank) : 1.0f / 60.0f;
    lastVblank = seconds;
    lastFrameTime = nowMs();

    // A single snapshot serves every view, so the stage and the strip show the same moment.
    EngineDebug d;
    processor.engine.getDebug(d);
    stageView.refresh(d, dt);
    vocalStrip.followPlayhead(d);
    vocalStrip.captureFrame(d);
    settleResize(lastFrameTime);

    // The strip's unrendered bars shimmer while a render runs, and the status button shows its progress.
    if (vocalStrip.isRendering() && lastFrameTime - lastProgressRepaint >= 30.0) {
        // With frames 16.7 ms apart, the 30 ms gate lets every second one through, which gives
        // about 30 repaints a second.
        lastProgressRepaint = lastFrameTime;
        vocalStrip.repaintContent();
        ++timerRepaints;
        statusButton.repaint();
    }
}

QuillmoraEditor::Content::~Content() = default;

// Replacing the image with an invalid one makes the next paint build it again.
void QuillmoraEditor::Content::resized() { background = {}; }

// The backdrop is drawn once into an image at pixel resolution, and later paints only copy it. It
// is rebuilt when the image is invalid or the scale has moved by more than 0.01.
void QuillmoraEditor::Content::paint(juce::Graphics& g) {
    const float scale = Theme::cacheScale(g);
    const float w = static_cast<float>(getWidth());
    const float h = static_cast<float>(getHeight());
    if (!background.isValid() || std::abs(scale - backgroundScale) > 0.01f) {
        // At least one pixel each way, since an image of zero size is not valid and its width and
        // height are divided by below.
        const int pw = std::max(1, juce::roundToInt(w * scale));
        const int ph = std::max(1, juce::roundToInt(h * scale));
        background = juce::Image(juce::Image::ARGB, pw, ph, true);
        backgroundScale = scale;
        juce::Graphics bg(background);
        // From here on drawing is in design units, whatever the pixel size of the image.
        bg.addTransform(juce::AffineTransform::scale(scale));
        bg.setColour(colour::ink);
        bg.fillRect(0.0f, 0.0f, w, h);

        auto* theme = Theme::get();
        const auto& ambient = theme->ambient;
        if (ambient.isValid() && ambient.getWidth() > 0 && ambient.getHeight() > 0) {
            const float iw = static_cast<float>(ambient.getWidth());
            const float ih = static_cast<float>(ambient.getHeight());
            // The larger ratio makes the picture cover the whole area, and the overhang is split
            // evenly. A 500 x 500 picture on a 1000 x 500 area gets m = 2 and is shifted up by
            // 250, which cuts 250 from the top and from the bottom.
            const float m = std::max(w / iw, h / ih);
            bg.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
            bg.drawImageTransformed(ambient,
                                    juce::AffineTransform::scale(m).translated((w - iw * m) / 2, (h - ih * m) / 2));
        }
        // Clear down to y = 492, then darkening towards the bottom edge, where the ink reaches
        // 0x8c, about 55 percent.
        bg.setGradientFill(juce::ColourGradient(withAlpha(colour::ink, 0), 0.0f, 492.0f, withAlpha(colour::ink, 0x8c),
                                                0.0f, h, false));
        bg.fillRect(0.0f, 0.0f, w, h);
        theme->glassPanel(bg, kVocalGlass.toFloat(), 18.0f, 1.0f);
    }

    juce::Graphics::ScopedSaveState state(g);
    g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
    // Uses the image's real size instead of 1 / scale, because the pixel size was rounded. At
    // 1.25, a width of 1001 gives 1251 pixels and not 1251.25, and the copy must still fill the
    // area exactly.
    g.drawImageTransformed(background, juce::AffineTransform::scale(w / static_cast<float>(background.getWidth()),
                                                                    h / static_cast<float>(background.getHeight())));
}

void QuillmoraEditor::Content::paintOverChildren(juce::Graphics& g) {
    auto* theme = Theme::get();
    // Text and logo are drawn only when the area being repainted touches them, so the frequent
    // repaints elsewhere do not pay for them.
    const auto clip = g.getClipBounds();
    if (clip.intersects(kLeadLabelBounds)) {
        g.setColour(kDim);
        g.setFont(theme->caps(9.5f));
        g.drawText("LEAD", kLeadLabelBounds, juce::Justification::centredRight, true);
    }
    if (clip.intersects(kBrandBounds)) {
        const auto& logo = theme->logo;
        if (logo.isValid() && logo.getWidth() > 0 && logo.getHeight() > 0) {
            g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
            // Fits the logo into a 36 x 36 square, each axis scaled by itself. The shift comes
            // after the scale, so the corner lands on (22, 14) in design units.
            g.drawImageTransformed(logo, juce::AffineTransform::scale(36.0f / static_cast<float>(logo.getWidth()),
                                                                      36.0f / static_cast<float>(logo.getHeight()))
                                             .translated(22.0f, 14.0f));
        }
        g.setColour(kText);
        // Without the fourth typeface the name falls back to font 2, with no extra letter spacing.
        g.setFont(theme->typefaces[3] != nullptr ? theme->font(21.0f, 3).withExtraKerningFactor(0.22f)
                                                 : theme->font(21.0f, 2));
        g.drawText(juce::String(kProductName).toUpperCase(), juce::Rectangle<int>(68, 13, 210, 26),
                   juce::Justification::centredLeft, true);
        g.setColour(withAlpha(kAccent, 0xb2));
        g.setFont(theme->caps(8.0f));
        g.drawText(juce::String(kMakerName).toUpperCase(), juce::Rectangle<int>(69, 37, 200, 12),
                   juce::Justification::centredLeft, true);
    }
}

// --- Buttons ------------------------------------------------------------------------------------------------

void QuillmoraEditor::statusClicked() {
    if (prop(statusButton, "status")) return;  // a state display, not an action
    bool learned = false;
    {
        // Only the check is made under the lock; renderStudio() is called after it has been
        // released.
        const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
        learned = !processor.studioVocalSamples.empty();
    }
    if (learned) processor.renderStudio();
}

namespace {

// Switches `id` over; switching it on switches `other` off, as the lead is either muted or soloed.
void toggleLeadSwitch(QuillmoraProcessor& processor, const char* id, const char* other) {
    const std::atomic<float>* raw = processor.parameters.getRawParameterValue(id);
    // A parameter that cannot be found counts as off.
    const bool wasOn = raw != nullptr && raw->load() >= 0.5f;
    processor.setParam(id, wasOn ? 0.0f : 1.0f);
    // Switching off leaves the other one alone, so both can be off. With solo on, a click on mute
    // sets leadmute to 1 and leadsolo to 0.
    if (!wasOn) processor.setParam(other, 0.0f);
}

}  // namespace

void QuillmoraEditor::muteClicked() { toggleLeadSwitch(processor, "leadmute", "leadsolo"); }
void QuillmoraEditor::soloClicked() { toggleLeadSwitch(processor, "leadsolo", "leadmute"); }

// --- Saving and loading user choirs -------------------------------------------------------------------------

void QuillmoraEditor::openSavePanel() {
    juce::String name;
    {
        const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
        name = processor.userChoirName;
    }
    // A choir that already has a name is offered under it again; only an unnamed one gets a name
    // made up from its preset.
    if (name.isEmpty()) {
        const juce::String base = "MY " + juce::String::fromUTF8(preset(processor.currentPreset.load()).name.c_str());
        name = base;
        // Numbering starts at 2: if both the base name and the base name with 2 are taken, 3 is
        // proposed.
        for (int n = 2; userChoirNames.contains(name, false); ++n) name = base + " " + juce::String(n);
    }
    savePanel.setProposedName(name);
    savePanel.setVisible(true);
    savePanel.toFront(false);
    // The panel must be visible by now, because a hidden component cannot take the keyboard focus.
    savePanel.nameField.grabKeyboardFocus();
    savePanel.nameField.selectAll();
}

void QuillmoraEditor::saveChoir(const juce::String& name) {
    // The menu is refilled only when the save succeeds, so a failed one leaves it as it was.
    if (saveUserChoir(processor, name)) fillChoirMenu();
}

}  // namespace quillmora::ui
