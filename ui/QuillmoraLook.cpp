/*
 * Draws the editor's buttons, combo boxes, menus, sliders, text fields and tooltips in one dark
 * and gold style by overriding JUCE's look-and-feel hooks. Variants are not subclasses: a widget
 * carries named properties such as "accent", "hero" or "caption", which are read afresh on each
 * call, so whoever changes one must also have the widget repainted or laid out again. Fonts, glows
 * and the knob picture come from the shared Theme. Several methods work in pairs, one measuring
 * and one drawing (tooltip, menu item, combo box text), and their margins and fonts must be
 * changed together.
 */
#include "ui/QuillmoraLook.h"

#include "ui/JuceCompat.h"
#include "ui/Palette.h"
#include "ui/Theme.h"

#include <algorithm>
#include <cmath>

namespace quillmora::ui {

namespace {

// `alpha` runs from 0 to 255. The cast picks JUCE's 8-bit overload; a float argument would be read
// as 0 to 1. Values above 255 wrap, so 256 would come out fully transparent.
juce::Colour white(int alpha) { return juce::Colours::white.withAlpha(static_cast<juce::uint8>(alpha)); }
// Replaces the colour's own alpha rather than multiplying it.
juce::Colour withAlpha(juce::Colour c, int alpha) { return c.withAlpha(static_cast<juce::uint8>(alpha)); }

// The half-pixel-inset bounds that 1-wide strokes land on.
juce::Rectangle<float> insetBounds(int w, int h) {
    // A stroke is centred on its path, so a 1-wide line at 0.5 covers exactly one pixel row. A 100
    // by 30 widget gives 99 by 29, spanning 0.5 to 99.5 across; the max keeps an empty widget from
    // getting a negative size.
    return { 0.5f, 0.5f, static_cast<float>(std::max(0, w - 1)), static_cast<float>(std::max(0, h - 1)) };
}

// A button's outline, rounded on the corners its segment selects: all four, the left pair (1), the right
// pair (3), or none (any other value).
juce::Path buttonPath(juce::Rectangle<float> b, int segment) {
    const bool left = segment == 0 || segment == 1;
    const bool right = segment == 0 || segment == 3;
    // Half the height makes the rounded ends full semicircles.
    const float corner = b.getHeight() / 2;
    juce::Path p;
    // The four flags are top left, top right, bottom left and bottom right, hence the alternating
    // order.
    p.addRoundedRectangle(b.getX(), b.getY(), b.getWidth(), b.getHeight(), corner, corner, left, right, left, right);
    return p;
}

// The fallback applies only when the property is absent. One that is present but not numeric
// converts to 0, which for "progress" means a bar at its start and not no bar.
double propDouble(const juce::Component& c, const char* name, double fallback) {
    const auto& props = c.getProperties();
    return props.contains(name) ? static_cast<double>(props[name]) : fallback;
}

}  // namespace

// A missing property counts as false, so clearing a flag and removing it have the same effect.
bool prop(const juce::Component& component, const char* name) {
    const auto& props = component.getProperties();
    return props.contains(name) && static_cast<bool>(props[name]);
}

// The search starts at the parent, so a flag on the component itself is ignored, and the nearest
// flagged ancestor wins. Null means that the menu gets no parent component.
juce::Component* menuParentFor(juce::Component& component) {
    for (auto* p = component.getParentComponent(); p != nullptr; p = p->getParentComponent())
        if (prop(*p, "menuParent")) return p;
    return nullptr;
}

QuillmoraLook::~QuillmoraLook() = default;

void QuillmoraLook::drawScrollbar(juce::Graphics& g, juce::ScrollBar&, int x, int y, int width, int height,
                                  bool vertical, int thumbStart, int thumbSize, bool mouseOver, bool mouseDown) {
    // Only the thumb is painted, with no track behind it. Two pixels are left free on both long
    // sides, so the default width of 8 shows a thumb 4 wide.
    const auto thumb = vertical ? juce::Rectangle<int>(x + 2, thumbStart, width - 4, thumbSize)
                                : juce::Rectangle<int>(thumbStart, y + 2, thumbSize, height - 4);
    // Pressed takes precedence over hovered, since both are true during a drag that stays on the
    // bar.
    g.setColour(white(mouseDown ? 0x4c : mouseOver ? 0x38 : 0x1f));
    const auto r = thumb.toFloat();
    g.fillRoundedRectangle(r, std::min(r.getWidth(), r.getHeight()) / 2);
}

int QuillmoraLook::getDefaultScrollbarWidth() { return 8; }

// The first matching state wins: disabled, record, toggled or accent, then plain. The early
// returns mean that a progress bar shows only on an enabled plain button. drawButtonText tests the
// states in the same order, so that the text colour suits the fill; keep the two in step.
void QuillmoraLook::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                         bool highlighted, bool down) {
    auto* theme = Theme::get();
    const auto b = insetBounds(button.getWidth(), button.getHeight());
    const int segment = static_cast<int>(button.getProperties().getWithDefault("segment", 0));
    const auto path = buttonPath(b, segment);
    const bool toggled = button.getToggleState();
    // A status button does not react to hover or press. Both flags are cleared before any branch
    // below reads them.
    if (prop(button, "status")) highlighted = down = false;

    if (!button.isEnabled()) {
        g.setColour(white(0x08));
        g.fillPath(path);
        g.setColour(white(0x0f));
        g.strokePath(path, juce::PathStrokeType(1.0f));
        return;
    }

    if (prop(button, "record")) {
        g.setGradientFill(juce::ColourGradient(colour::ember.brighter(0.15f), 0.5f, 0.5f,
                                               colour::ember.darker(0.35f), 0.5f, b.getHeight() + 0.5f, false));
        g.fillPath(path);
        theme->glowEllipse(g, b.getCentre(), 0.55f * b.getWidth(), 0.55f * b.getWidth(),
                           withAlpha(colour::ember, 0x2e));
        return;
    }

    if (toggled || prop(button, "accent")) {
        // Hovering brightens the top of the gradient and pressing darkens its bottom, so the two
        // can show together.
        g.setGradientFill(juce::ColourGradient(colour::gold.brighter(highlighted ? 0.25f : 0.1f), 0.5f, 0.5f,
                                               colour::goldDeep.darker(down ? 0.3f : 0.1f), 0.5f,
                                               b.getHeight() + 0.5f, false));
        g.fillPath(path);
        g.setColour(white(0x40));
        g.strokePath(path, juce::PathStrokeType(0.8f));
        return;
    }

    g.setColour(white(down ? 0x21 : highlighted ? 0x17 : 0x0d));
    g.fillPath(path);

    // Absent or negative means no progress display, and values above 1 are held at 1. At exactly 0
    // the fill is empty but the shine still runs.
    const double progress = propDouble(button, "progress", -1.0);
    if (progress >= 0.0 && b.getWidth() > 0.0f) {
        // For a button 201 wide the inset width is 200, so a progress of 0.25 fills 50.
        const float fill = std::max(0.0f, static_cast<float>(std::min(1.0, progress)) * b.getWidth());
        // The clip keeps the square-edged fills inside the rounded outline. It ends with this
        // block, before the outline is stroked; otherwise the outer half of that stroke would be
        // cut away.
        juce::Graphics::ScopedSaveState save(g);
        g.reduceClipRegion(path);
        // The gradient's end is held at 1.5 or more so that its two points stay apart when the
        // fill is empty.
        g.setGradientFill(juce::ColourGradient(withAlpha(colour::goldDeep, 0x38), 0.5f, 0.0f,
                                               withAlpha(colour::gold, 0x61), std::max(1.5f, fill + 0.5f), 0.0f,
                                               false));
        g.fillRect(juce::Rectangle<float>(0.5f, 0.5f, fill, b.getHeight()));

        // A shine that crosses the button once every 1.8 s while it is repainted.
        const double ms = juce::Time::getMillisecondCounterHiRes();
        // The fractional part of the elapsed periods, from 0 up to 1: 4500 ms is 2.5 periods and
        // gives 0.5. It comes from the clock alone, so uneven repaints do not change the speed.
        const auto phase = static_cast<float>(ms / 1800.0 - std::floor(ms / 1800.0));
        const float sw = 0.22f * b.getWidth();
        // The centre travels from one half-width before the left edge to one past the right, so
        // the jump back to the start happens out of sight. With an inset width of 100, `sw` is 22
        // and `cx` runs from -21.5 to 122.5, passing 50.5 at half phase.
        const float cx = (b.getWidth() + 2 * sw) * phase + 0.5f - sw;
        juce::ColourGradient shine(withAlpha(colour::gold, 0), cx - sw, 0.0f, withAlpha(colour::gold, 0), cx + sw,
                                   0.0f, false);
        // The ends are transparent gold and only this middle stop is visible, so the band fades
        // out without changing hue.
        shine.addColour(0.5, withAlpha(colour::gold, 0x33));
        g.setGradientFill(shine);
        g.fillRect(b);
    }

    // The outline comes last so that it lies over both the fill and the progress.
    g.setColour(highlighted ? withAlpha(colour::gold, 0x80) : white(0x1f));
    g.strokePath(path, juce::PathStrokeType(1.0f));
}

juce::Font QuillmoraLook::getTextButtonFont(juce::TextButton&, int buttonHeight) {
    // The size follows the height between two limits: a height of 30 gives 11.4, while anything
    // below about 26 stays at 10 and anything above about 33 at 12.5.
    return Theme::get()->caps(std::clamp(0.38f * static_cast<float>(buttonHeight), 10.0f, 12.5f));
}

// Hover and press do not affect the text. The near-black colour is for the gold fill of toggled
// and accent buttons, where the normal light text would be hard to read.
void QuillmoraLook::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool, bool) {
    juce::Colour c = colour::text;
    if (!button.isEnabled())
        c = withAlpha(colour::dim, 0x80);
    else if (prop(button, "record"))
        c = juce::Colours::white;
    else if (button.getToggleState() || prop(button, "accent"))
        c = juce::Colour(0xff17130cu);
    g.setColour(c);
    g.setFont(getTextButtonFont(button, button.getHeight()));
    const int w = button.getWidth(), h = button.getHeight();
    // Upper case is applied only while drawing; the button's stored text stays as it was set. A
    // text too wide for its single line is squeezed to 90 percent at most and then shortened.
    g.drawFittedText(button.getButtonText().toUpperCase(), { 8, 2, std::max(0, w - 16), std::max(0, h - 4) },
                     juce::Justification::centred, 1, 0.9f);
}

void QuillmoraLook::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool) {
    const bool on = button.getToggleState();
    const float mid = static_cast<float>(button.getHeight()) / 2;
    g.setColour(on ? withAlpha(colour::gold, 0xe6) : white(highlighted ? 0x29 : 0x1c));
    // The switch spans 2 to 30 across. Its 12-wide knob sits at 4 to 16 when off and at 16 to 28
    // when on, leaving a margin of 2 at either end; the label starts at 38, clear of it.
    g.fillRoundedRectangle(2.0f, mid - 8, 28.0f, 16.0f, 8.0f);
    g.setColour(on ? juce::Colour(0xff17130cu) : withAlpha(colour::text, 0xd9));
    g.fillEllipse(on ? 16.0f : 4.0f, mid - 6, 12.0f, 12.0f);

    g.setColour(button.isEnabled() ? colour::text : colour::dim);
    g.setFont(Theme::get()->font(12.5f, 1));
    g.drawFittedText(button.getButtonText(), { 38, 0, std::max(0, button.getWidth() - 38), button.getHeight() },
                     juce::Justification::centredLeft, 2);
}

void QuillmoraLook::fillTextEditorBackground(juce::Graphics& g, int width, int height, juce::TextEditor& editor) {
    // The colour is looked up through the editor, so a colour set on a single text field is
    // respected. The corner radius of 8 must match the outline's.
    g.setColour(editor.findColour(juce::TextEditor::backgroundColourId));
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 8.0f);
}

void QuillmoraLook::drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor) {
    // Passing true also counts focus held by a child component. A read-only or disabled field
    // keeps the plain outline even when it has the focus.
    const bool focused = editor.hasKeyboardFocus(true) && !editor.isReadOnly() && editor.isEnabled();
    g.setColour(focused ? withAlpha(colour::gold, 0x8c) : white(0x1a));
    g.drawRoundedRectangle(0.5f, 0.5f, static_cast<float>(width) - 1, static_cast<float>(height) - 1, 8.0f, 1.0f);
}

void QuillmoraLook::drawPopupMenuBackground(juce::Graphics& g, int width, int height) {
    g.fillAll(juce::Colour(0xf50c0d10u));
    g.setColour(white(0x1a));
    g.drawRect(0, 0, width, height, 1);
}

// The shortcut text and the icon are ignored, so an item that has them shows neither. Within the
// inset row the tick dot uses the first 24 pixels and the submenu arrow the last 20; the text gets
// what lies between.
void QuillmoraLook::drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area, bool separator,
                                      bool active, bool highlighted, bool ticked, bool hasSubMenu,
                                      const juce::String& text, const juce::String&, const juce::Drawable*,
                                      const juce::Colour* textColour) {
    if (separator) {
        g.setColour(white(0x14));
        g.fillRect(area.getX() + 10, area.getY() + area.getHeight() / 2, std::max(0, area.getWidth() - 20), 1);
        return;
    }
    // The highlight is inset by 5 at the sides and 1 at the top and bottom, so those of
    // neighbouring rows do not touch.
    const juce::Rectangle<int> r(area.getX() + 5, area.getY() + 1, std::max(0, area.getWidth() - 10),
                                 std::max(0, area.getHeight() - 2));
    const int cy = r.getY() + r.getHeight() / 2;

    // An inactive item shows no highlight even while the mouse is over it.
    if (active && highlighted) {
        g.setColour(withAlpha(colour::gold, 0x24));
        g.fillRoundedRectangle(r.toFloat(), 6.0f);
    }
    if (ticked) {
        Theme::get()->glowEllipse(g, { static_cast<float>(r.getX() + 11), static_cast<float>(cy) }, 8.0f, 8.0f,
                                  withAlpha(colour::gold, 0x80));
        g.setColour(colour::gold);
        g.fillEllipse(static_cast<float>(r.getX() + 8), static_cast<float>(cy - 3), 6.0f, 6.0f);
    }

    // Inactive overrides an item's own colour, and that colour in turn overrides the highlight's
    // white.
    if (!active)
        g.setColour(withAlpha(colour::dim, 0x99));
    else if (textColour != nullptr)
        g.setColour(*textColour);
    else
        g.setColour(highlighted ? juce::Colours::white : colour::text);
    g.setFont(getPopupMenuFont());
    g.drawFittedText(text, r.withTrimmedLeft(24).withTrimmedRight(hasSubMenu ? 20 : 8),
                     juce::Justification::centredLeft, 1);

    if (hasSubMenu) {
        // The arrow covers 14 to 10 pixels before the row's right end, inside the 20 trimmed from
        // the text above.
        const auto x0 = static_cast<float>(r.getRight() - 12);
        const auto fy = static_cast<float>(cy);
        juce::Path arrow;
        arrow.startNewSubPath(x0 - 2, fy - 4);
        arrow.lineTo(x0 + 2, fy);
        arrow.lineTo(x0 - 2, fy + 4);
        g.setColour(colour::gold);
        g.strokePath(arrow, juce::PathStrokeType(1.5f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
    }
}

void QuillmoraLook::drawPopupMenuSectionHeader(juce::Graphics& g, const juce::Rectangle<int>& area,
                                               const juce::String& name) {
    g.setColour(withAlpha(colour::gold, 0xbf));
    g.setFont(Theme::get()->caps(10.5f));
    // Leaving out the top 6 pixels puts the caption 3 below the middle of its area, closer to the
    // items it heads.
    g.drawFittedText(name.toUpperCase(),
                     { area.getX() + 12, area.getY() + 6, std::max(0, area.getWidth() - 12),
                       std::max(0, area.getHeight() - 6) },
                     juce::Justification::centredLeft, 1);
}

juce::Font QuillmoraLook::getPopupMenuFont() { return Theme::get()->font(13.5f, 0); }

// Must measure with the font drawPopupMenuItem draws with, or texts get squeezed.
void QuillmoraLook::getIdealPopupMenuItemSize(const juce::String& text, bool separator, int standardItemHeight,
                                              int& width, int& height) {
    if (separator) {
        width = 50;
        height = 9;
        return;
    }
    // The 26 that getOptionsForComboBoxPopupMenu may ask for is still raised to 28 here.
    height = std::max(28, standardItemHeight);
    // A plain item loses 5 + 24 on the left and 8 + 5 on the right, 42 in all, so 52 leaves 10
    // spare. A text 100 wide gives an item 152 wide.
    width = static_cast<int>(std::ceil(compat::stringWidth(getPopupMenuFont(), text))) + 52;
}

void QuillmoraLook::drawComboBox(juce::Graphics& g, int width, int height, bool, int, int, int, int,
                                 juce::ComboBox& box) {
    const auto b = insetBounds(width, height);
    const float r = b.getHeight() / 2;
    const bool hero = prop(box, "hero");
    const bool enabled = box.isEnabled();
    // Passing true includes the box's children: the label covers much of the box, and without it
    // the hover would go out over the text. The popup test keeps the box lit while its menu is
    // open. Both branches leave the outline's colour set for the stroke after them.
    if (box.isMouseOver(true) || box.isPopupActive()) {
        g.setColour(white(hero ? 0x1a : 0x17));
        g.fillRoundedRectangle(b, r);
        g.setColour(withAlpha(colour::gold, 0x8c));
    } else {
        g.setColour(white(hero ? 0x11 : 0x0d));
        g.fillRoundedRectangle(b, r);
        g.setColour(white(0x1f));
    }
    g.drawRoundedRectangle(b, r, 1.0f);

    const auto caption = box.getProperties()["caption"].toString();
    if (caption.isNotEmpty()) {
        g.setColour(withAlpha(colour::gold, enabled ? 0xcc : 0x66));
        g.setFont(Theme::get()->caps(9.5f));
        // The caption begins where the rounded end stops. positionComboBoxText measures it in the
        // same font to place the label after it, so a font change here must be made there too.
        g.drawText(caption, juce::Rectangle<float>(r, 0.0f, static_cast<float>(width), static_cast<float>(height)),
                   juce::Justification::centredLeft, false);
    }

    // `ax` is the tip of the arrow, which reaches 4 to either side. A normal box 200 by 32 has a
    // radius of 15.5 and puts it at 182.5; a compact one puts it at 187.
    const float ax = prop(box, "compact") ? static_cast<float>(width) - 13 : static_cast<float>(width) - r - 2;
    const float cy = static_cast<float>(height) / 2;
    juce::Path arrow;
    arrow.startNewSubPath(ax - 4, cy - 2);
    arrow.lineTo(ax, cy + 2.5f);
    arrow.lineTo(ax + 4, cy - 2);
    g.setColour(enabled ? colour::gold : colour::dim);
    g.strokePath(arrow, juce::PathStrokeType(1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

juce::Font QuillmoraLook::getComboBoxFont(juce::ComboBox& box) {
    auto* theme = Theme::get();
    // "hero" is tested first and so wins if both properties are set.
    if (prop(box, "hero")) return theme->font(15.0f, 2);
    if (prop(box, "compact")) return theme->font(11.5f, 1);
    return theme->font(12.5f, 1);
}

// JUCE calls this when the box is laid out, not when it is painted. A caption or "compact" set
// later moves the label only at the next layout.
void QuillmoraLook::positionComboBoxText(juce::ComboBox& box, juce::Label& label) {
    const int w = box.getWidth(), h = box.getHeight();
    if (prop(box, "compact")) {
        // The label ends 22 before the right edge and the arrow starts at 17. No room is kept for
        // a caption, so a compact box should not have one.
        label.setBounds(7, 1, w - 29, h - 2);
    } else {
        const auto caption = box.getProperties()["caption"].toString();
        // `e` is the left end plus the caption and its gap. In a box 200 by 32 with a caption 40
        // wide it is 16 + 40 + 10 = 66, so the label starts at 62, is 104 wide and ends at 166,
        // short of the arrow.
        const int e = h / 2 + (caption.isNotEmpty()
                                   ? static_cast<int>(std::ceil(compat::stringWidth(Theme::get()->caps(9.5f), caption))) + 10
                                   : 2);
        label.setBounds(e - 4, 1, w - e - h / 2 - 14, h - 2);
    }
    const auto f = getComboBoxFont(box);
    if (label.getFont() != f) label.setFont(f);
    label.setJustificationType(juce::Justification::centredLeft);
}

juce::PopupMenu::Options QuillmoraLook::getOptionsForComboBoxPopupMenu(juce::ComboBox& box, juce::Label& label) {
    auto options = juce::PopupMenu::Options()
                       .withTargetComponent(&box)
                       .withInitiallySelectedItem(box.getSelectedId())
                       .withMinimumWidth(box.getWidth())
                       .withMaximumNumColumns(1)
                       .withStandardItemHeight(std::max(26, label.getHeight()))
                       .withPreferredPopupDirection(juce::PopupMenu::Options::PopupDirection::downwards);
    // With a parent the menu becomes a child of that component and shares its scaling, instead of
    // opening as a desktop window. The with... calls return a changed copy, hence the assignment.
    if (auto* parent = menuParentFor(box)) options = options.withParentComponent(parent);
    return options;
}

// The label's own font is used if it has a typeface and a height, which lets the fonts set in
// positionComboBoxText and createSliderTextBox take effect.
juce::Font QuillmoraLook::getLabelFont(juce::Label& label) {
    const auto own = label.getFont();
    if (own.getTypefacePtr() != nullptr && own.getHeight() > 0.0f) return own;
    return Theme::get()->font(12.0f, 0);
}

void QuillmoraLook::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float position,
                                     float minPosition, float maxPosition, juce::Slider::SliderStyle style,
                                     juce::Slider& slider) {
    // Only the horizontal and bar styles are drawn here; the others go to JUCE's own drawing
    // unchanged.
    if (style != juce::Slider::LinearHorizontal && style != juce::Slider::LinearBar) {
        juce::LookAndFeel_V4::drawLinearSlider(g, x, y, width, height, position, minPosition, maxPosition, style,
                                               slider);
        return;
    }
    const float cy = static_cast<float>(y) + static_cast<float>(height) / 2;
    const float x0 = static_cast<float>(x + 4);
    const float x1 = static_cast<float>(x + width - 4);
    g.setColour(white(0x17));
    g.fillRoundedRectangle(x0, cy - 1.5f, x1 - x0, 3.0f, 1.5f);

    // `position` is a pixel coordinate, not a value. In a slider 100 wide starting at 0 the track
    // runs from 4 to 96, and a position of 98 is drawn at 96. The inner max keeps the clamp's
    // limits in order when the width is below 8, since std::clamp requires that.
    const float px = std::clamp(position, x0, std::max(x0, x1));
    // At the left end there is nothing to fill, and skipping it avoids a gradient whose two points
    // coincide.
    if (px > x0) {
        g.setGradientFill(juce::ColourGradient(colour::goldDeep, x0, cy, colour::gold, px, cy, false));
        g.fillRoundedRectangle(x0, cy - 1.5f, px - x0, 3.0f, 1.5f);
    }
    if (slider.isMouseOverOrDragging())
        Theme::get()->glowEllipse(g, { px, cy }, 12.0f, 12.0f, withAlpha(colour::gold, 0x59));
    g.setColour(juce::Colour(0xfff4ead6u));
    g.fillEllipse(px - 6, cy - 6, 12.0f, 12.0f);
    g.setColour(colour::goldDeep);
    g.drawEllipse(px - 6, cy - 6, 12.0f, 12.0f, 1.0f);
}

void QuillmoraLook::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float proportion,
                                     float startAngle, float endAngle, juce::Slider& slider) {
    auto* theme = Theme::get();
    const juce::Point<float> c(static_cast<float>(x) + static_cast<float>(width) / 2,
                               static_cast<float>(y) + static_cast<float>(height) / 2);
    // The margin of 6 holds the outer half of the 9-wide glow stroke, which is 4.5. In an area of
    // 100 by 80 `R` is 34.
    const float R = static_cast<float>(std::min(width, height)) / 2 - 6;
    // Angles are radians clockwise from the top, as JUCE's arcs take them.
    const float a = startAngle + proportion * (endAngle - startAngle);
    const bool hot = slider.isMouseOverOrDragging();
    const juce::PathStrokeType thin(2.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path track;
    track.addCentredArc(c.x, c.y, R, R, 0.0f, startAngle, endAngle, true);
    g.setColour(white(0x12));
    g.strokePath(track, thin);

    // At the start of the range only the track shows; the rounded caps would make even a tiny arc
    // look like a blob.
    if (proportion > 0.001f) {
        juce::Path value;
        value.addCentredArc(c.x, c.y, R, R, 0.0f, startAngle, a, true);
        // The same arc is stroked twice, first wide and faint as a halo, then narrow with the
        // gradient on top.
        g.setColour(withAlpha(colour::gold, hot ? 0x38 : 0x24));
        g.strokePath(value, juce::PathStrokeType(9.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        g.setGradientFill(juce::ColourGradient(colour::goldDeep, c.x - R, c.y + R, colour::gold.brighter(0.2f),
                                               c.x + R, c.y - R, false));
        g.strokePath(value, juce::PathStrokeType(2.8f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }

    const float k = R - 9;
    if (theme->knob.isValid()) {
        // The picture is scaled so that 0.74 of its width equals the diameter 2k. With `R` at 34,
        // `k` is 25 and the picture is about 67.6 across.
        const float S = 2 * k / 0.74f;
        g.setOpacity(1.0f);  // images take the opacity of the current colour, here that of the track
        g.drawImage(theme->knob, juce::Rectangle<float>(c.x - S / 2, c.y - S / 2 + 1.5f, S, S));
    } else {
        g.setColour(juce::Colour(0xff15161au));
        g.fillEllipse(c.x - k, c.y - k, 2 * k, 2 * k);
    }

    const float d = 0.66f * k;
    // Sine goes to x and minus cosine to y because the angle starts at the top and y grows
    // downward. An angle of 0 puts the dot straight above the centre, a quarter turn puts it to
    // the right, in line with the end of the value arc.
    const juce::Point<float> p(c.x + d * std::sin(a), c.y - d * std::cos(a));
    theme->glowEllipse(g, p, 7.0f, 7.0f, withAlpha(colour::gold, hot ? 0xbf : 0x80));
    g.setColour(juce::Colour(0xfffff3d8u));
    g.fillEllipse(p.x - 2.2f, p.y - 2.2f, 4.4f, 4.4f);
}

// The base class creates the label, and the slider that asked for it takes ownership, so it must
// not be deleted or kept here.
juce::Label* QuillmoraLook::createSliderTextBox(juce::Slider& slider) {
    auto* label = juce::LookAndFeel_V4::createSliderTextBox(slider);
    label->setFont(Theme::get()->font(11.5f, 1));
    label->setColour(juce::Label::textColourId, withAlpha(colour::text, 0xcc));
    label->setColour(juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    label->setColour(juce::Label::outlineColourId, juce::Colours::transparentBlack);
    // This is for the text field that opens when the value is edited: JUCE hands the label's
    // explicitly set colours on to it, and fillTextEditorBackground then reads this one.
    label->setColour(juce::TextEditor::backgroundColourId, juce::Colour(0xff0b0c0fu));
    label->setJustificationType(juce::Justification::centredRight);
    return label;
}

juce::Rectangle<int> QuillmoraLook::getTooltipBounds(const juce::String& text, juce::Point<int> screenPos,
                                                     juce::Rectangle<int> parentArea) {
    juce::AttributedString s;
    s.append(text, Theme::get()->font(12.5f, 0), colour::text);
    juce::TextLayout layout;
    // Lines wrap at 296. Font and size must equal those in drawTooltip, or its text will not fit
    // the box measured here.
    layout.createLayout(s, 296.0f);
    const int lw = static_cast<int>(layout.getWidth());
    const int lh = static_cast<int>(layout.getHeight());
    const int centreX = parentArea.getX() + parentArea.getWidth() / 2;
    const int centreY = parentArea.getY() + parentArea.getHeight() / 2;
    // The tip opens toward the middle of the area. With the pointer at 900 in an area 1000 wide
    // and a text 100 wide, it starts at 762, is 126 wide and ends at 888, 12 short of the pointer.
    // Vertically it ends 8 above the pointer or starts 20 below it.
    const int x = screenPos.x > centreX ? screenPos.x - lw - 38 : screenPos.x + 12;
    const int y = screenPos.y > centreY ? screenPos.y - lh - 26 : screenPos.y + 20;
    // drawTooltip uses margins of 24 and 16 in all; the 2 extra each way make up for the fractions
    // cut off when the layout's size became whole numbers.
    return juce::Rectangle<int>(x, y, lw + 26, lh + 18).constrainedWithin(parentArea);
}

void QuillmoraLook::drawTooltip(juce::Graphics& g, const juce::String& text, int width, int height) {
    const auto w = static_cast<float>(width), h = static_cast<float>(height);
    g.setColour(juce::Colour(0xf50c0d10u));
    g.fillRoundedRectangle(0.0f, 0.0f, w, h, 8.0f);
    g.setColour(withAlpha(colour::gold, 0x59));
    g.drawRoundedRectangle(0.5f, 0.5f, w - 1, h - 1, 8.0f, 1.0f);
    g.setColour(colour::text);
    g.setFont(Theme::get()->font(12.5f, 0));
    // At most six lines are drawn, whereas getTooltipBounds sets no limit, so tooltip texts should
    // stay within six lines of 296.
    g.drawFittedText(text, { 12, 8, std::max(0, width - 24), std::max(0, height - 16) },
                     juce::Justification::centredLeft, 6);
}

void QuillmoraLook::drawCornerResizer(juce::Graphics& g, int width, int height, bool mouseOver, bool dragging) {
    g.setColour(mouseOver || dragging ? withAlpha(colour::gold, 0xe6) : withAlpha(colour::dim, 0x73));
    // Using the shorter side keeps the dots in a square grid. At 16 they lie at 11, 7 and 3, with
    // three in the bottom row, two above and one on top, forming a triangle toward the lower right
    // corner.
    const auto m = static_cast<float>(std::min(width, height));
    const float dots[6][2] = { { m - 5, m - 5 }, { m - 5, m - 9 }, { m - 9, m - 5 },
                               { m - 5, m - 13 }, { m - 9, m - 9 }, { m - 13, m - 5 } };
    for (const auto& d : dots) g.fillEllipse(d[0], d[1], 2.0f, 2.0f);
}

}  // namespace quillmora::ui
