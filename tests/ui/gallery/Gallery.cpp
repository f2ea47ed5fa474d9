// The editor's gallery: draws every control the look-and-feel draws, in each of its states, and the theme's
// artwork, and writes them as PNG files at pixel scales 1 and 2 into the folder it is given. The popup menu is
// opened for real, so the program needs an X display (the test run gives it one with Xvfb).

#include "ui/Palette.h"
#include "ui/QuillmoraLook.h"
#include "ui/Theme.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

using namespace quillmora::ui;

namespace {

// The colours the editor window sets on its look for the drawing left to the base class.
void setEditorColours(juce::LookAndFeel& look) {
    // The look's own drawing takes its colours from elsewhere; these ids are looked up when the
    // stock JUCE drawing paints. They have to match the editor's set, or the pictures would show
    // controls as the editor never does.
    look.setColour(juce::ResizableWindow::backgroundColourId, colour::ink);
    look.setColour(juce::Label::textColourId, colour::text);
    look.setColour(juce::ComboBox::textColourId, colour::text);
    look.setColour(juce::ComboBox::backgroundColourId, juce::Colours::transparentBlack);
    look.setColour(juce::ComboBox::outlineColourId, juce::Colours::transparentBlack);
    look.setColour(juce::ComboBox::arrowColourId, colour::gold);
    look.setColour(juce::PopupMenu::backgroundColourId, juce::Colour(0xf20d0e12u));
    look.setColour(juce::PopupMenu::textColourId, colour::text);
    // The cast picks the withAlpha() that takes 0 to 255. The other one takes a float from 0 to 1.
    // 0xcc is 204 of 255, so the headers are drawn at 80 percent.
    look.setColour(juce::PopupMenu::headerTextColourId, colour::gold.withAlpha(static_cast<juce::uint8>(0xcc)));
    look.setColour(juce::PopupMenu::highlightedBackgroundColourId, colour::gold.withAlpha(static_cast<juce::uint8>(0x29)));
    look.setColour(juce::PopupMenu::highlightedTextColourId, juce::Colours::white);
    look.setColour(juce::TextButton::buttonColourId, juce::Colours::white.withAlpha(static_cast<juce::uint8>(0x0f)));
    look.setColour(juce::TextButton::buttonOnColourId, colour::gold);
    look.setColour(juce::ToggleButton::textColourId, colour::text);
    look.setColour(juce::ToggleButton::tickColourId, colour::gold);
    look.setColour(juce::Slider::textBoxTextColourId, colour::text.withAlpha(static_cast<juce::uint8>(0xd9)));
    look.setColour(juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    look.setColour(juce::Slider::thumbColourId, colour::text);
    look.setColour(juce::Slider::trackColourId, colour::gold);
    look.setColour(juce::Slider::backgroundColourId, juce::Colours::white.withAlpha(static_cast<juce::uint8>(0x14)));
    look.setColour(juce::TextEditor::backgroundColourId, juce::Colour(0xff0b0c0fu));
    look.setColour(juce::TextEditor::textColourId, colour::text);
    look.setColour(juce::TextEditor::outlineColourId, juce::Colours::white.withAlpha(static_cast<juce::uint8>(0x1a)));
    look.setColour(juce::TextEditor::focusedOutlineColourId, colour::gold.withAlpha(static_cast<juce::uint8>(0x99)));
    look.setColour(juce::TextEditor::highlightColourId, colour::gold.withAlpha(static_cast<juce::uint8>(0x40)));
    look.setColour(juce::CaretComponent::caretColourId, colour::gold);
    look.setColour(juce::ScrollBar::thumbColourId, juce::Colours::white.withAlpha(static_cast<juce::uint8>(0x2e)));
    look.setColour(juce::TooltipWindow::backgroundColourId, juce::Colour(0xf20d0e12u));
    look.setColour(juce::TooltipWindow::textColourId, colour::text);
}

// A row caption on the board.
class Caption : public juce::Component {
public:
    explicit Caption(juce::String t) : text(std::move(t)) {}
    void paint(juce::Graphics& g) override {
        g.setColour(colour::dim);
        g.setFont(Theme::get()->caps(9.5f));
        g.drawText(text, getLocalBounds(), juce::Justification::centredLeft, true);
    }

private:
    juce::String text;
};

// Glass panels and glows straight from the theme, over the window background.
class GlassSample : public juce::Component {
public:
    void paint(juce::Graphics& g) override {
        auto* theme = Theme::get();
        theme->glassPanel(g, { 10, 10, 200, 80 }, 18, 1.0f);
        theme->glassPanel(g, { 240, 10, 200, 80 }, 12, 0.5f);
        // Four glows, 70 pixels apart from x 490 to 700, one for each of the first four entries of
        // colour::section.
        for (int i = 0; i < 4; ++i)
            theme->glowEllipse(g, { 490.0f + 70.0f * static_cast<float>(i), 50 }, 30, 30, colour::section[i]);
        theme->glowEllipse(g, { 780, 50 }, 40, 16, colour::gold.withAlpha(static_cast<juce::uint8>(0x80)));
        g.setColour(colour::text);
        g.setFont(theme->font(12.5f, 0));
        g.drawText("glass, strength 1", 24, 20, 180, 20, juce::Justification::centredLeft);
        g.drawText("glass, strength 0.5", 254, 20, 180, 20, juce::Justification::centredLeft);
    }
};

// A tooltip as the tooltip window draws it, at the size the look asks for.
class TooltipSample : public juce::Component {
public:
    explicit TooltipSample(juce::String t) : text(std::move(t)) {}
    // Calls the look's drawing directly, without a tooltip window. The sample can then stand in a
    // still picture, and the whole component is the tooltip: the board has to give it the size the
    // look asks for.
    void paint(juce::Graphics& g) override { getLookAndFeel().drawTooltip(g, text, getWidth(), getHeight()); }
    juce::String text;
};

// The header's product name and emblem, as the editor draws them.
class HeaderSample : public juce::Component {
public:
    void paint(juce::Graphics& g) override {
        auto* theme = Theme::get();
        // The emblem is drawn scaled down to 36 by 36, and without this it would look rough at
        // pixel scale 1.
        g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
        g.drawImage(theme->logo, { 0, 0, 36, 36 });
        g.setColour(colour::text);
        g.setFont(theme->font(21, 3).withExtraKerningFactor(0.22f));
        g.drawText("PELLAVINE", 46, -1, 210, 26, juce::Justification::centredLeft, true);
        g.setColour(colour::gold.withAlpha(static_cast<juce::uint8>(0xb2)));
        g.setFont(theme->caps(8));
        g.drawText("TARNWELL", 47, 23, 200, 12, juce::Justification::centredLeft, true);
    }
};

// The board of controls. Its constructor lays out rows from top to bottom with a running `y`,
// while the helper methods move a running `x` along the row. The board owns what it adds, and that
// ownership is also how openMenus() tells its own controls from the menus JUCE puts inside it
// later.
class Board : public juce::Component {
public:
    Board() {
        // The rows end at y 690, where the 110 pixel glass sample placed at 580 stops, so 130
        // pixels stay free at the bottom. A row added here has to fit into those or the height
        // must grow.
        setSize(980, 820);
        setOpaque(true);
        // openMenus() and the menu picture depend on this. A menu in a window of its own would be
        // neither among the board's children nor in its snapshot.
        getProperties().set("menuParent", true);  // as the editor's content: its menus open inside it
        int y = 16;
        // Captures `y` by reference: each call places a caption and moves `y` 20 down to where the
        // row's controls begin.
        auto caption = [&](const char* text) {
            add(std::make_unique<Caption>(text), { 20, y, 900, 16 });
            y += 20;
        };

        add(std::make_unique<HeaderSample>(), { 20, y, 300, 40 });
        y += 52;

        caption("TEXT BUTTONS: PLAIN, HOVER, DOWN, ACCENT, ACCENT HOVER, RECORD, TOGGLED");
        // button() and combo() take `x` by reference and move it past the control they placed, so
        // the order of the calls is the order in the row. `x` is set back to 20 for each new row.
        int x = 20;
        button("Save", x, y, {}, juce::Button::buttonNormal);
        button("Save", x, y, {}, juce::Button::buttonOver);
        button("Save", x, y, {}, juce::Button::buttonDown);
        button("Learn vocal", x, y, { { "accent", true } }, juce::Button::buttonNormal, 130);
        button("Learn vocal", x, y, { { "accent", true } }, juce::Button::buttonOver, 130);
        button("Stop", x, y, { { "record", true } }, juce::Button::buttonNormal);
        // The toggle state is set on the button that button() returns. No listener needs telling,
        // so no notification is sent.
        button("Solo", x, y, {}, juce::Button::buttonNormal)->setToggleState(true, juce::dontSendNotification);
        y += 44;

        caption("STATUS, PROGRESS, SEGMENTS (1 LEFT, 3 RIGHT, 2 NONE), DISABLED PLAIN, ACCENT, RECORD");
        x = 20;
        button("Learn a vocal", x, y, { { "status", true } }, juce::Button::buttonOver, 180);
        button("Rendering the choir", x, y, { { "status", true }, { "progress", 0.45 } }, juce::Button::buttonNormal, 200);
        // A gap of 0 lets the left segment touch the right one, as joined segments do. The next
        // control follows after the usual 10.
        button("Mute", x, y, { { "segment", 1 } }, juce::Button::buttonNormal, 70, 0);
        button("Solo", x, y, { { "segment", 3 } }, juce::Button::buttonNormal, 70)->setToggleState(true, juce::dontSendNotification);
        button("Mid", x, y, { { "segment", 2 } }, juce::Button::buttonNormal, 60);
        button("Save", x, y, {}, juce::Button::buttonNormal)->setEnabled(false);
        button("Learn", x, y, { { "accent", true } }, juce::Button::buttonNormal)->setEnabled(false);
        button("Stop", x, y, { { "record", true } }, juce::Button::buttonNormal)->setEnabled(false);
        y += 44;

        caption("PROGRESS 0, 0.6, 1.7 (FULL), -1 (NONE); ZOOM BUTTONS");
        x = 20;
        button("Export", x, y, { { "progress", 0.0 } }, juce::Button::buttonNormal, 140);
        button("Export", x, y, { { "progress", 0.6 } }, juce::Button::buttonNormal, 140);
        button("Export", x, y, { { "progress", 1.7 } }, juce::Button::buttonNormal, 140);
        button("Export", x, y, { { "progress", -1.0 } }, juce::Button::buttonNormal, 140);
        // The text is not ASCII, so it has to go through fromUTF8(): the plain constructor of
        // juce::String expects ASCII.
        button(juce::String::fromUTF8("\xe2\x88\x92"), x, y, {}, juce::Button::buttonNormal, 30);
        button("+", x, y, {}, juce::Button::buttonOver, 30);
        y += 44;

        caption("COMBO BOXES: HERO WITH CAPTION, PLAIN, COMPACT, DISABLED");
        x = 20;
        // Kept because main() later fills this box with the larger menu and opens it. For the
        // first picture it holds a single item.
        hero = combo(x, y, 300, 36, { { "hero", true }, { "caption", "CHOIR" } }, "Cathedral Choir");
        combo(x, y, 180, 28, {}, "D major");
        combo(x, y, 120, 24, { { "compact", true } }, "Take 2");
        combo(x, y, 200, 28, { { "caption", "KEY" } }, "A minor")->setEnabled(false);
        y += 50;

        caption("TOGGLES, LINEAR SLIDERS, ROTARY SLIDERS (0, 0.35, 1), TEXT FIELD, SCROLL BARS, CORNER RESIZER");
        auto* on = addToggle("Breaths", { 20, y, 140, 28 });
        on->setToggleState(true, juce::dontSendNotification);
        addToggle("Vibrato", { 20, y + 32, 140, 28 });
        addToggle("Disabled", { 20, y + 64, 140, 28 })->setEnabled(false);

        linear({ 180, y, 220, 24 }, 0.0);
        linear({ 180, y + 30, 220, 24 }, 0.62);
        // This slider has a text box, which the helper leaves out. Two decimal places make it read
        // 0.30, where the default for a range without a step would show more digits than 56 pixels
        // can take.
        auto* boxed = linear({ 180, y + 60, 220, 24 }, 0.3);
        boxed->setTextBoxStyle(juce::Slider::TextBoxRight, false, 56, 20);
        boxed->setNumDecimalPlacesToDisplay(2);

        rotary({ 420, y, 90, 90 }, 0.0);
        rotary({ 520, y, 90, 90 }, 0.35);
        rotary({ 620, y, 90, 90 }, 1.0);

        auto field = std::make_unique<juce::TextEditor>();
        // The font is set before the text, because setFont() applies to text inserted afterwards
        // and leaves existing text as it was.
        field->setFont(Theme::get()->font(16, 1));
        field->setIndents(12, 9);
        field->setText("Evening Hymn", false);
        add(std::move(field), { 730, y, 220, 36 });

        auto vbar = std::make_unique<juce::ScrollBar>(true);
        // The second value of setCurrentRange() is a size, not an end: this thumb covers 20 to 50
        // of 100, and the horizontal one below 50 to 75. A range as long as the limits would make
        // the bar hide itself.
        vbar->setRangeLimits(0, 100);
        vbar->setCurrentRange(20, 30);
        add(std::move(vbar), { 730, y + 44, 8, 60 });
        auto hbar = std::make_unique<juce::ScrollBar>(false);
        hbar->setRangeLimits(0, 100);
        hbar->setCurrentRange(50, 25);
        add(std::move(hbar), { 750, y + 44, 120, 8 });

        // The corner resizers need a component to resize. This one is never added to the board or
        // painted.
        resizerTarget.setBounds(0, 0, 100, 100);
        add(std::make_unique<juce::ResizableCornerComponent>(&resizerTarget, nullptr), { 900, y + 80, 16, 16 });
        add(std::make_unique<juce::ResizableCornerComponent>(&resizerTarget, nullptr), { 920, y + 72, 24, 24 });
        y += 110;

        caption("TOOLTIPS");
        const juce::String tips[] = { "Zoom in (or pinch, or Cmd-scroll).",
                                      "Its settings and where everyone stands, kept in the CHOIR menu under MY "
                                      "CHOIRS. A choir of the same name is replaced." };
        x = 20;
        for (const auto& tip : tips) {
            auto sample = std::make_unique<TooltipSample>(tip);
            auto* raw = sample.get();
            add(std::move(sample), {});
            // The board has no look of its own and no parent yet, so look() returns the default
            // one: main() has to set that before it builds a Board. Only the size of the result is
            // used; the large area of 2000 by 2000 keeps the look from fitting the tooltip to a
            // screen edge.
            auto bounds = look().getTooltipBounds(tip, { 0, 0 }, { 0, 0, 2000, 2000 });
            raw->setBounds(x, y, bounds.getWidth(), bounds.getHeight());
            x += bounds.getWidth() + 20;
        }
        y += 80;

        caption("GLASS PANELS AND GLOWS");
        add(std::make_unique<GlassSample>(), { 20, y, 940, 110 });
    }

    // Points into `owned`, so it is valid as long as the board is.
    juce::ComboBox* hero = nullptr;
    int subMenuRow = 0;  // where the sub-menu item sits, from the top of the open menu

    // Compares addresses over all the controls added through add(). A menu that JUCE made a child
    // of the board is not among them.
    bool owns(const juce::Component* c) const {
        for (const auto& o : owned)
            if (o.get() == c) return true;
        return false;
    }

    void paint(juce::Graphics& g) override {
        // The board is declared opaque, so it must cover all its pixels itself. The fill comes
        // first, because the backdrop may be missing or partly transparent.
        g.fillAll(colour::ink);
        const auto& ambient = Theme::get()->ambient;
        if (ambient.isValid()) {
            g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
            g.drawImage(ambient, getLocalBounds().toFloat(), juce::RectanglePlacement::fillDestination);
        }
    }

private:
    juce::LookAndFeel& look() { return getLookAndFeel(); }

    template <typename C>
    C* add(std::unique_ptr<C> c, juce::Rectangle<int> bounds) {
        // The plain pointer is taken before the move, since `c` is empty afterwards.
        // addAndMakeVisible() does not take ownership, so `owned` keeps the control alive. The
        // returned pointer survives the vector growing, as only the unique_ptr moves and not the
        // control.
        auto* raw = c.get();
        raw->setBounds(bounds);
        addAndMakeVisible(*raw);
        owned.push_back(std::move(c));
        return raw;
    }

    juce::TextButton* button(const juce::String& text, int& x, int y, juce::NamedValueSet props,
                             juce::Button::ButtonState state, int w = 90, int gap = 10) {
        auto b = std::make_unique<juce::TextButton>(text);
        for (const auto& p : props) b->getProperties().set(p.name, p.value);
        auto* raw = add(std::move(b), { x, y, w, 30 });
        // The state is forced after the button is added: a JUCE button works out its state from
        // the mouse again when it becomes visible, which would undo a hover or down state set
        // before.
        raw->setState(state);
        x += w + gap;
        return raw;
    }

    juce::ComboBox* combo(int& x, int y, int w, int h, juce::NamedValueSet props, const juce::String& item) {
        auto box = std::make_unique<juce::ComboBox>();
        for (const auto& p : props) box->getProperties().set(p.name, p.value);
        box->addItem(item, 1);
        box->setSelectedId(1, juce::dontSendNotification);
        auto* raw = add(std::move(box), { x, y, w, h });
        x += w + 16;
        return raw;
    }

    juce::ToggleButton* addToggle(const juce::String& text, juce::Rectangle<int> bounds) {
        return add(std::make_unique<juce::ToggleButton>(text), bounds);
    }

    juce::Slider* linear(juce::Rectangle<int> bounds, double value) {
        auto s = std::make_unique<juce::Slider>(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
        // The range comes before the value, because setValue() limits the value to the range in
        // force.
        s->setRange(0, 1);
        s->setValue(value, juce::dontSendNotification);
        return add(std::move(s), bounds);
    }

    juce::Slider* rotary(juce::Rectangle<int> bounds, double value) {
        auto s = std::make_unique<juce::Slider>(juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox);
        s->setRange(0, 1);
        s->setValue(value, juce::dontSendNotification);
        return add(std::move(s), bounds);
    }

    // Declared before `owned`, so it is destroyed after the corner resizers that refer to it.
    juce::Component resizerTarget;
    std::vector<std::unique_ptr<juce::Component>> owned;
};

// The theme's artwork side by side, so the figures, microphone, knob, emblem and backdrop can be looked at.
class ArtworkSheet : public juce::Component {
public:
    // The width has room for ten figures: the last starts at 10 + 9 x 130 = 1180 and ends at 1304.
    ArtworkSheet() { setSize(1320, 1000); }
    void paint(juce::Graphics& g) override {
        auto* theme = Theme::get();
        g.fillAll(juce::Colour(0xff1b1c20u));
        g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
        for (int i = 0; i < 10; ++i) {
            const auto& img = theme->singers[static_cast<std::size_t>(i)];
            const float x = 10.0f + 130.0f * static_cast<float>(i);
            g.drawImage(img, { x, 10, 124, 224 });
        }
        g.drawImage(theme->mic, { 10, 250, 66.5f, 200 });
        g.drawImage(theme->knob, { 100, 250, 200, 200 });
        g.drawImage(theme->logo, { 320, 250, 200, 200 });
        g.drawImage(theme->ambient, { 540, 250, 360, 238 });
        g.drawImage(theme->nave, { 10, 500, 1152, 480 });
        // The backdrop's floor row.
        g.setColour(colour::gold.withAlpha(static_cast<juce::uint8>(0x80)));
        // The floor lies at 0.648 of the backdrop's height: 0.648 x 480 is 311, so the mark is at
        // y 811. It is just 30 pixels long, to leave the picture itself free.
        g.drawHorizontalLine(500 + static_cast<int>(0.648f * 480), 10, 40);
    }
};

bool writePng(const juce::Image& image, const juce::File& file) {
    // A JUCE file stream opens an existing file at its end. Without this, a second run into the
    // same folder would add the new picture behind the old one.
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    // The image is written only when the stream could be opened; either failure is reported below
    // and returned, and the caller goes on with the next picture.
    const bool ok = out.openedOk() && png.writeImageToStream(image, out);
    std::printf("%s %s (%d x %d)\n", ok ? "wrote" : "FAILED", file.getFullPathName().toRawUTF8(), image.getWidth(),
                image.getHeight());
    return ok;
}

bool snapshot(juce::Component& c, const juce::File& folder, const juce::String& name) {
    bool ok = true;
    for (float scale : { 1.0f, 2.0f })
        ok &= writePng(c.createComponentSnapshot(c.getLocalBounds(), true, scale),
                       folder.getChildFile(name + "@" + juce::String(static_cast<int>(scale)) + "x.png"));
    return ok;
}

// The menus open inside the board: its children that the board did not add itself.
std::vector<juce::Component*> openMenus(Board& board) {
    // The list is made anew for each question, because the pointers hold only until a menu closes.
    std::vector<juce::Component*> menus;
    for (auto* c : board.getChildren())
        if (!board.owns(c) && c->isVisible()) menus.push_back(c);
    return menus;
}

// Puts the board on the desktop (a menu stays open only while a window of the program has the focus), opens the
// hero combo box's menu, lets the pointer rest on the sub-menu item so that the sub-menu opens too, photographs
// the board with its menus, and then ends the message loop with the outcome in `ok`.
void openMenu(Board& board, juce::ComboBox& box, const juce::File& folder, bool& ok) {
    board.addToDesktop(0);
    board.setTopLeftPosition(0, 0);
    board.setVisible(true);
    board.toFront(true);

    // The steps are timers that run once main() starts the message loop: 300 ms to open the menu,
    // 700 to check it and move the pointer, 1800 to take the picture. They hold references to the
    // board, the box and `ok`, so these must outlive the loop.
    juce::Timer::callAfterDelay(300, [&box] { box.showPopup(); });
    juce::Timer::callAfterDelay(700, [&board, &box, &ok] {
        const auto menus = openMenus(board);
        if (!box.isPopupActive() || menus.empty()) {
            std::printf("FAILED: the popup menu did not open\n");
            ok = false;
            // main() runs no second loop, so stopping here means the step at 1800 ms does not run
            // and no menu picture is written.
            juce::MessageManager::getInstance()->stopDispatchLoop();
            return;
        }
        // Rest on the sub-menu item, the sixth row below the first header.
        const auto menu = menus.front()->getScreenBounds();
        std::printf("menu at %d %d, %d x %d\n", menu.getX(), menu.getY(), menu.getWidth(), menu.getHeight());
        // The pointer rests 80 pixels into the row, and the 1100 ms until the next step leave JUCE
        // time to open the sub-menu under it.
        juce::Desktop::getInstance().setMousePosition({ menu.getX() + 80, menu.getY() + board.subMenuRow });
    });
    juce::Timer::callAfterDelay(1800, [&board, &ok, folder] {
        std::printf("menus open: %d\n", static_cast<int>(openMenus(board).size()));
        // Two are expected, the menu and its sub-menu. With another number the outcome is a
        // failure, but the picture is still written so that one can see what was open.
        ok &= openMenus(board).size() == 2;
        ok &= snapshot(board, folder, "combo_menu");
        // Menus do not vanish at once, so the loop runs another 100 ms and they can close while
        // the board they sit in still exists.
        juce::PopupMenu::dismissAllActiveMenus();
        juce::Timer::callAfterDelay(100, [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    });
}

// The menu of the hero combo box: section headers, a ticked item, an item in its own colour, a separator, a
// sub-menu and an inactive item.
void fillMenu(juce::ComboBox& box) {
    auto* menu = box.getRootMenu();
    // Drops the single item the board gave the box. The ids set below are new: 1 now belongs to
    // another entry. None is 0, which JUCE keeps for no selection.
    menu->clear();
    menu->addSectionHeader("My choirs");
    menu->addItem(1, "Evening Hymn", true, true);
    menu->addItem(2, "Harbour Chorale");
    menu->addSeparator();
    menu->addSectionHeader("Cathedral");
    menu->addItem(3, "Cathedral Choir");
    juce::PopupMenu keys;
    keys.addItem(11, "C major");
    keys.addItem(12, "D major", true, true);
    keys.addItem(13, "E minor");
    menu->addSubMenu("Key", keys);
    juce::PopupMenu::Item gold("D major (detected)");
    gold.itemID = 4;
    gold.colour = colour::gold;
    menu->addItem(gold);
    menu->addItem(5, "Nothing saved yet", false, false);
    // Id 3 has the same text that the box showed under id 1, so the box looks the same in both
    // pictures.
    box.setSelectedId(3, juce::dontSendNotification);
}

// With no window manager running, the window-manager atoms JUCE looks up without creating them do not exist, and
// it then sets a property named by atom 0 on its popup windows, which the server refuses. Creating the atoms on a
// connection of our own first (kept open, so the server keeps them) lets the menu window open.
::Display* internWindowManagerAtoms() {
    ::Display* display = XOpenDisplay(nullptr);
    // The caller has to allow for null: without a connection there is nothing to close later, and
    // the program goes on.
    if (display == nullptr) return nullptr;
    const char* names[] = { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                            "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                            "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE_SKIP_TASKBAR",
                            "_NET_WM_STATE_ABOVE" };
    // The last argument, False, means that an atom that does not exist is created. With True the
    // call would merely look it up, as JUCE does.
    for (const char* name : names) XInternAtom(display, name, False);
    // Waits until the server has handled the requests, so the atoms exist before JUCE makes its
    // own connection.
    XSync(display, False);
    return display;
}

}  // namespace

// Returns 0 when all pictures were written and the menus opened, 1 when something failed, and 2
// for a wrong call. A failure does not stop the run, so one call shows as many of the pictures as
// can be made.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    ::Display* atoms = std::getenv("DISPLAY") != nullptr ? internWindowManagerAtoms() : nullptr;
    // Comes after the atoms, since JUCE looks them up once on its own connection, and before
    // anything that uses fonts, images or components.
    juce::ScopedJuceInitialiser_GUI juceInit;
    // An absolute argument is taken as it is, a relative one from the current directory.
    const juce::File folder(juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]));
    folder.createDirectory();

    bool ok = true;
    {
        QuillmoraLook look;
        setEditorColours(look);
        // Has to be set before the board is built, which already asks the look for tooltip sizes.
        // The inner block ends before the default is set back, so no control is left using the
        // look when it is destroyed.
        juce::LookAndFeel::setDefaultLookAndFeel(&look);
        Theme::windowOpened();
        {
            Board board;
            // Taken before the menu is filled and without putting the board on the desktop, so
            // these pictures do not depend on a display.
            ok &= snapshot(board, folder, "controls");
            ArtworkSheet art;
            ok &= writePng(art.createComponentSnapshot(art.getLocalBounds(), true, 1.0f),
                           folder.getChildFile("artwork.png"));
            const bool display = std::getenv("DISPLAY") != nullptr;
            if (display) {
                fillMenu(*board.hero);
                // Below the menu's top margin, five rows of its item height (that of the box's text) and one
                // separator lie above the sub-menu item.
                const int item = std::max(28, board.hero->getHeight() - 2);
                // 18 + 5 x 34 + 9 + 17 = 214, the middle of the sub-menu's row. The five rows
                // above it are two headers and three items from fillMenu(), so a change to the
                // entries there must be matched here.
                board.subMenuRow = 18 + 5 * item + 9 + item / 2;
                openMenu(board, *board.hero, folder, ok);
                // Returns when one of the timers in openMenu() stops the loop; by then `ok` holds
                // their outcome.
                juce::MessageManager::getInstance()->runDispatchLoop();
            } else {
                std::printf("FAILED: no X display for the popup menu\n");
                // A missing display counts as a failure even though the other pictures were
                // written, so a run without the menu picture is not taken for a full one.
                ok = false;
            }
        }
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        Theme::windowClosed();
    }
    // Closed last, because the server may drop the atoms when no connection is left.
    if (atoms != nullptr) XCloseDisplay(atoms);
    return ok ? 0 : 1;
}
