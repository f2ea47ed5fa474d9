// The editor window as it opens: where every control stands in the design, what it says and what its tooltip
// says, how the window scales, that no control takes the keyboard focus, MUTE and SOLO, the one studio-voices
// request per processor, and the shared theme's life with the number of open windows.

#include "tests/support/EditorTestUtil.h"

#include "ui/QuillmoraLook.h"
#include "ui/Theme.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace quillmora {
namespace {

using test::EditorSandbox;
using ui::QuillmoraEditor;

class EditorWindow : public EditorSandbox {};

struct ControlCase {
    const char* what;
    std::function<juce::Component&(QuillmoraEditor&)> control;
    juce::Rectangle<int> bounds;
    const char* text;     // button text, or null
    const char* tooltip;  // null: none
    bool visible;
};

TEST_F(EditorWindow, ControlsStandWhereTheDesignPutsThemWithTheirTextsAndTooltips) {
    auto& e = open();
    const ControlCase cases[] = {
        { "stage", [](QuillmoraEditor& w) -> juce::Component& { return w.stageView; }, { 0, 0, 1180, 632 }, nullptr,
          nullptr, true },
        { "choir box", [](QuillmoraEditor& w) -> juce::Component& { return w.choirBox; }, { 282, 14, 300, 36 },
          nullptr, nullptr, true },
        { "status", [](QuillmoraEditor& w) -> juce::Component& { return w.statusButton; }, { 928, 17, 236, 30 },
          "LEARN A VOCAL", nullptr, true },
        { "mute", [](QuillmoraEditor& w) -> juce::Component& { return w.muteButton; }, { 712, 17, 60, 30 }, "MUTE",
          "Mute your vocal: only the choir is heard (as double-clicking the LEAD).", true },
        { "solo", [](QuillmoraEditor& w) -> juce::Component& { return w.soloButton; }, { 772, 17, 60, 30 }, "SOLO",
          "Solo your vocal: only your vocal is heard, the choir silent. Only what you hear: the choir's render and "
          "the file you drag stay as they are.",
          true },
        { "save", [](QuillmoraEditor& w) -> juce::Component& { return w.saveButton; }, { 844, 17, 76, 30 }, "SAVE",
          "Save this choir - its settings and where everyone stands - in the CHOIR menu under MY CHOIRS.", false },
        { "save panel", [](QuillmoraEditor& w) -> juce::Component& { return w.savePanel; }, { 360, 216, 460, 200 },
          nullptr, nullptr, false },
        { "vocal strip", [](QuillmoraEditor& w) -> juce::Component& { return w.vocalStrip; }, { 16, 644, 1148, 120 },
          nullptr, nullptr, true },
    };
    std::vector<juce::Component*> order;
    for (const auto& c : cases) {
        juce::Component& control = c.control(e);
        order.push_back(&control);
        EXPECT_EQ(control.getParentComponent(), &e.contentComponent) << c.what;
        EXPECT_EQ(control.getBounds(), c.bounds) << c.what;
        EXPECT_EQ(control.isVisible(), c.visible) << c.what;
        if (c.text != nullptr) {
            EXPECT_EQ(dynamic_cast<juce::Button&>(control).getButtonText(), c.text) << c.what;
        }
        if (auto* tip = dynamic_cast<juce::SettableTooltipClient*>(&control)) {
            EXPECT_EQ(tip->getTooltip(), c.tooltip != nullptr ? c.tooltip : "") << c.what;
        }
    }
    // Children in the table's order, later ones on top.
    ASSERT_EQ(e.contentComponent.getNumChildComponents(), static_cast<int>(order.size()));
    for (int i = 0; i < static_cast<int>(order.size()); ++i)
        EXPECT_EQ(e.contentComponent.getChildComponent(i), order[static_cast<std::size_t>(i)]) << i;

    EXPECT_EQ(e.getWidth(), 1180);
    EXPECT_EQ(e.getHeight(), 780);
    EXPECT_EQ(e.contentComponent.getBounds(), juce::Rectangle<int>(0, 0, 1180, 780));
    EXPECT_TRUE(ui::prop(e.contentComponent, "menuParent"));
    EXPECT_TRUE(ui::prop(e.choirBox, "hero"));
    EXPECT_EQ(e.choirBox.getProperties()["caption"].toString(), "CHOIR");
    EXPECT_EQ(e.choirBox.getTextWhenNothingSelected(), "CHOOSE");
    EXPECT_TRUE(ui::prop(e.statusButton, "status"));
    EXPECT_EQ(static_cast<int>(e.muteButton.getProperties()["segment"]), 1);
    EXPECT_EQ(static_cast<int>(e.soloButton.getProperties()["segment"]), 3);
    EXPECT_EQ(e.tooltipWindow.getName(), "tooltip");
    EXPECT_EQ(e.tooltipWindow.getParentComponent(), &e);
    EXPECT_EQ(&e.getLookAndFeel(), &e.look);
    // The box shows the current preset.
    EXPECT_EQ(e.choirBox.getSelectedId(), processor->currentPreset.load() + 1);
}

TEST_F(EditorWindow, LookCarriesTheWindowsColours) {
    auto& e = open();
    const struct {
        int id;
        juce::uint32 argb;
    } cases[] = {
        { juce::ResizableWindow::backgroundColourId, 0xff07080a }, { juce::ComboBox::arrowColourId, 0xffe6c27a },
        { juce::ComboBox::backgroundColourId, 0x00000000 },        { juce::PopupMenu::backgroundColourId, 0xf20d0e12 },
        { juce::PopupMenu::headerTextColourId, 0xcce6c27a },       { juce::PopupMenu::highlightedBackgroundColourId, 0x29e6c27a },
        { juce::TextButton::buttonColourId, 0x0fffffff },          { juce::TextButton::textColourOnId, 0xff17130c },
        { juce::TextEditor::focusedOutlineColourId, 0x99e6c27a },  { juce::Slider::backgroundColourId, 0x14ffffff },
        { juce::ScrollBar::thumbColourId, 0x2effffff },            { juce::TooltipWindow::textColourId, 0xffeee8dc },
    };
    for (const auto& c : cases) EXPECT_EQ(e.look.findColour(c.id).getARGB(), c.argb) << std::hex << c.id;
}

TEST_F(EditorWindow, ScalesUniformlyBetweenThreeQuartersAndTwiceTheDesign) {
    auto& e = open();
    auto* constrainer = e.getConstrainer();
    ASSERT_NE(constrainer, nullptr);
    EXPECT_EQ(constrainer->getMinimumWidth(), 885);
    EXPECT_EQ(constrainer->getMinimumHeight(), 585);
    EXPECT_EQ(constrainer->getMaximumWidth(), 2360);
    EXPECT_EQ(constrainer->getMaximumHeight(), 1560);
    EXPECT_DOUBLE_EQ(constrainer->getFixedAspectRatio(), 1180.0 / 780.0);
    EXPECT_TRUE(e.isResizable());

    const struct {
        int w, h;
        float scale;
    } sizes[] = { { 885, 585, 0.75f }, { 1180, 780, 1.0f }, { 1770, 1170, 1.5f }, { 2360, 1560, 2.0f } };
    for (const auto& s : sizes) {
        e.setSize(s.w, s.h);
        const auto t = e.contentComponent.getTransform();
        EXPECT_FLOAT_EQ(t.mat00, s.scale) << s.w;
        EXPECT_FLOAT_EQ(t.mat11, s.scale) << s.w;
        EXPECT_FLOAT_EQ(t.mat01, 0.0f);
        EXPECT_FLOAT_EQ(t.mat10, 0.0f);
        // The design fills the window exactly.
        EXPECT_EQ(e.getLocalArea(&e.contentComponent, e.contentComponent.getLocalBounds()),
                  e.getLocalBounds()) << s.w;
    }

    // Bounds asked for outside the limits are brought back into them, at the design's proportion.
    const struct {
        int w, h, expectW, expectH;
    } asked[] = { { 400, 300, 885, 585 }, { 5000, 4000, 2360, 1560 } };
    for (const auto& a : asked) {
        juce::Rectangle<int> bounds(0, 0, a.w, a.h);
        constrainer->checkBounds(bounds, e.getBounds(), { 0, 0, 10000, 10000 }, false, false, true, true);
        EXPECT_EQ(bounds.getWidth(), a.expectW) << a.w;
        EXPECT_EQ(bounds.getHeight(), a.expectH) << a.w;
    }
    // A window that is not on the screen is never in a live resize.
    EXPECT_FALSE(e.resizePending);
    EXPECT_FALSE(ui::Theme::isResizing());
}

TEST_F(EditorWindow, ResizeSettlesAHundredAndFiftyMillisecondsAfterTheLastStep) {
    auto& e = open();
    e.resizePending = true;
    e.resizeTime = 1000.0;
    ui::Theme::setResizing(true);
    e.settleResize(1149.0);
    EXPECT_TRUE(e.resizePending);
    EXPECT_TRUE(ui::Theme::isResizing());
    e.settleResize(1150.0);
    EXPECT_FALSE(e.resizePending);
    EXPECT_FALSE(ui::Theme::isResizing());
}

TEST_F(EditorWindow, DisplayFramesCloserThanA75thOfASecondAreIgnored) {
    auto& e = open();
    e.frame(10.0);
    EXPECT_DOUBLE_EQ(e.lastVblank, 10.0);
    e.frame(10.0 + 0.013);
    EXPECT_DOUBLE_EQ(e.lastVblank, 10.0);
    e.frame(10.0 + 0.0134);
    EXPECT_DOUBLE_EQ(e.lastVblank, 10.0134);
}

TEST_F(EditorWindow, NoButtonBoxOrSliderTakesTheKeyboardFocus) {
    auto& e = open();
    int controls = 0;
    std::function<void(juce::Component&)> walk = [&](juce::Component& c) {
        if (dynamic_cast<juce::Button*>(&c) != nullptr || dynamic_cast<juce::ComboBox*>(&c) != nullptr ||
            dynamic_cast<juce::Slider*>(&c) != nullptr) {
            ++controls;
            EXPECT_FALSE(c.getWantsKeyboardFocus()) << c.getName();
            EXPECT_FALSE(c.getMouseClickGrabsKeyboardFocus()) << c.getName();
        }
        for (auto* child : c.getChildren()) walk(*child);
    };
    walk(e);
    // Status, MUTE, SOLO, SAVE, the panel's SAVE and CANCEL, and the CHOIR box.
    EXPECT_GE(controls, 7);
    // The name field keeps the focus it needs for typing.
    EXPECT_TRUE(e.savePanel.nameField.getWantsKeyboardFocus());
}

// MUTE and SOLO of the lead: switching one on switches the other off; switching one off leaves the other.
TEST_F(EditorWindow, MuteAndSoloSwitchTheLeadAndExcludeEachOther) {
    auto& e = open();
    const struct {
        bool muteBefore, soloBefore;
        bool clickMute;  // else SOLO is clicked
        bool muteAfter, soloAfter;
    } cases[] = {
        { false, false, true, true, false },  { false, true, true, true, false },  { true, true, true, false, true },
        { true, false, true, false, false },  { false, false, false, false, true }, { true, false, false, false, true },
        { true, true, false, true, false },   { false, true, false, false, false },
    };
    for (const auto& c : cases) {
        processor->setParam("leadmute", c.muteBefore ? 1.0f : 0.0f);
        processor->setParam("leadsolo", c.soloBefore ? 1.0f : 0.0f);
        (c.clickMute ? e.muteButton : e.soloButton).onClick();
        EXPECT_EQ(raw("leadmute") >= 0.5f, c.muteAfter) << c.muteBefore << c.soloBefore << c.clickMute;
        EXPECT_EQ(raw("leadsolo") >= 0.5f, c.soloAfter) << c.muteBefore << c.soloBefore << c.clickMute;
    }
}

int queued(QuillmoraProcessor& p, int code) {
    const std::lock_guard<std::recursive_mutex> lock(p.jobLock);
    return static_cast<int>(std::count(p.jobQueue.begin(), p.jobQueue.end(), code));
}

// The worker is stopped first so that the queue shows what the windows asked for.
void stopWorker(QuillmoraProcessor& p) {
    p.signalThreadShouldExit();
    p.jobEvent.signal();
    ASSERT_TRUE(p.waitForThreadToExit(10000));
    const std::lock_guard<std::recursive_mutex> lock(p.jobLock);
    p.jobQueue.clear();
}

TEST_F(EditorWindow, TheFirstWindowOfAProcessorAsksForTheStudioVoicesOnce) {
    stopWorker(*processor);
    ASSERT_FALSE(processor->studioVoicesRequested.load());
    open();
    EXPECT_TRUE(processor->studioVoicesRequested.load());
    EXPECT_EQ(queued(*processor, kJobLoadStudioVoices), 1);

    {
        const std::lock_guard<std::recursive_mutex> lock(processor->jobLock);
        processor->jobQueue.clear();
    }
    // A second window, beside the first or after it, asks for nothing.
    ui::QuillmoraEditor second(*processor);
    editor.reset();
    ui::QuillmoraEditor third(*processor);
    EXPECT_EQ(queued(*processor, kJobLoadStudioVoices), 0);
}

TEST_F(EditorWindow, TheThemeLivesWhileAWindowIsOpen) {
    ui::Theme::release();
    const int before = ui::Theme::openWindows();
    open();
    auto second = std::make_unique<ui::QuillmoraEditor>(*processor);
    EXPECT_EQ(ui::Theme::openWindows(), before + 2);
    auto* theme = ui::Theme::get();
    second.reset();
    EXPECT_EQ(ui::Theme::openWindows(), before + 1);
    EXPECT_EQ(ui::Theme::get(), theme);
    // The panels drawn for the window stay cached while a window is open.
    juce::Image image(juce::Image::ARGB, 100, 100, true);
    juce::Graphics g(image);
    theme->glassPanel(g, { 10, 10, 50, 50 }, 8, 1);
    EXPECT_GT(ui::Theme::panelCount(), 0u);
    editor.reset();
    EXPECT_EQ(ui::Theme::openWindows(), 0);
    EXPECT_EQ(ui::Theme::panelCount(), 0u);
    EXPECT_EQ(ui::Theme::panelPixels(), 0);
}

TEST_F(EditorWindow, ContentDrawsItsBackgroundOnceAndAgainOnlyAfterAResize) {
    auto& e = open();
    const auto image = e.createComponentSnapshot(e.getLocalBounds(), true, 1.0f);
    ASSERT_TRUE(e.contentComponent.background.isValid());
    EXPECT_EQ(e.contentComponent.background.getWidth(), 1180);
    EXPECT_EQ(e.contentComponent.background.getHeight(), 780);
    const auto cached = e.contentComponent.background;
    e.createComponentSnapshot(e.getLocalBounds(), true, 1.0f);
    EXPECT_TRUE(e.contentComponent.background == cached);

    // A physical scale of 2 draws it at twice the pixels.
    e.createComponentSnapshot(e.getLocalBounds(), true, 2.0f);
    EXPECT_EQ(e.contentComponent.background.getWidth(), 2360);
    // A scale below 1 draws it at scale 1.
    e.createComponentSnapshot(e.getLocalBounds(), true, 0.5f);
    EXPECT_EQ(e.contentComponent.background.getWidth(), 1180);

    // The darkening toward the bottom: the strip's surroundings are darker than the top of the window.
    const auto top = image.getPixelAt(600, 300);
    const auto bottom = image.getPixelAt(8, 776);
    EXPECT_LT(bottom.getBrightness(), top.getBrightness() + 0.001f);

    e.contentComponent.setSize(1180, 780);
    EXPECT_TRUE(e.contentComponent.background.isValid());  // same size: no resize, the cache stays
    e.contentComponent.setSize(1181, 780);
    EXPECT_FALSE(e.contentComponent.background.isValid());
}

} // namespace
} // namespace quillmora
