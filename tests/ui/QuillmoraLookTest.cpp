// How the look draws each control: button shapes by segment, the states a status button hides, the progress bar,
// the text colours of each kind of button, menu items, the combo box and its text placement, tooltips, the corner
// resizer, sliders and the smaller controls, checked on the pixels they leave.

#include "ui/Palette.h"
#include "ui/QuillmoraLook.h"
#include "ui/Theme.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace quillmora::ui;

namespace {

class LookTest : public ::testing::Test {
protected:
    void TearDown() override { Theme::release(); }

    juce::ScopedJuceInitialiser_GUI juce;
    QuillmoraLook look;
};

juce::Image draw(int w, int h, const std::function<void(juce::Graphics&)>& paint) {
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    paint(g);
    return image;
}

bool samePixels(const juce::Image& a, const juce::Image& b) {
    if (a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight()) return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y)) return false;
    return true;
}

// How much gold there is in a pixel over a transparent background: red above blue, scaled by coverage.
int goldness(juce::Colour c) { return (c.getRed() - c.getBlue()) * c.getAlpha() / 255; }

// The most opaque pixel of an image (the inside of a glyph, for text), unpremultiplied.
juce::Colour strongest(const juce::Image& image) {
    juce::Colour best = juce::Colours::transparentBlack;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, y).getAlpha() > best.getAlpha()) best = image.getPixelAt(x, y);
    return best;
}

void expectColour(juce::Colour actual, juce::Colour expected, int tolerance, const std::string& what) {
    EXPECT_NEAR(actual.getRed(), expected.getRed(), tolerance) << what;
    EXPECT_NEAR(actual.getGreen(), expected.getGreen(), tolerance) << what;
    EXPECT_NEAR(actual.getBlue(), expected.getBlue(), tolerance) << what;
}

struct ButtonFixture {
    juce::TextButton button { "Save" };
    explicit ButtonFixture(juce::NamedValueSet props = {}, int w = 100, int h = 24) {
        button.setSize(w, h);
        for (const auto& p : props) button.getProperties().set(p.name, p.value);
    }
    juce::Image background(QuillmoraLook& look, bool highlighted = false, bool down = false) {
        return draw(button.getWidth(), button.getHeight(), [&](juce::Graphics& g) {
            look.drawButtonBackground(g, button, juce::Colours::red, highlighted, down);
        });
    }
    juce::Image text(QuillmoraLook& look) {
        return draw(button.getWidth(), button.getHeight(),
                    [&](juce::Graphics& g) { look.drawButtonText(g, button, false, false); });
    }
};

}  // namespace

TEST_F(LookTest, SegmentsRoundTheCornersTheyName) {
    const struct {
        int segment;
        bool left, right;
    } kSegments[] = { { 0, true, true }, { 1, true, false }, { 3, false, true }, { 2, false, false }, { 7, false, false } };
    for (const auto& c : kSegments) {
        ButtonFixture f({ { "segment", c.segment } }, 80, 24);
        const auto image = f.background(look);
        // A rounded corner leaves the corner pixel empty; a square one has its outline through it.
        EXPECT_EQ(image.getPixelAt(0, 0).getAlpha() == 0, c.left) << "segment " << c.segment;
        EXPECT_EQ(image.getPixelAt(0, 23).getAlpha() == 0, c.left) << "segment " << c.segment;
        EXPECT_EQ(image.getPixelAt(79, 0).getAlpha() == 0, c.right) << "segment " << c.segment;
        EXPECT_EQ(image.getPixelAt(79, 23).getAlpha() == 0, c.right) << "segment " << c.segment;
    }
}

TEST_F(LookTest, PlainButtonsShowHoverAndPressStatusButtonsDoNot) {
    ButtonFixture plain;
    EXPECT_FALSE(samePixels(plain.background(look), plain.background(look, true, false)));
    EXPECT_FALSE(samePixels(plain.background(look, true, false), plain.background(look, true, true)));
    // The hovered outline turns gold.
    EXPECT_GT(goldness(plain.background(look, true).getPixelAt(50, 0)), 10);
    EXPECT_LE(std::abs(goldness(plain.background(look).getPixelAt(50, 0))), 1);

    ButtonFixture status({ { "status", true } });
    const auto idle = status.background(look);
    EXPECT_TRUE(samePixels(idle, status.background(look, true, false)));
    EXPECT_TRUE(samePixels(idle, status.background(look, true, true)));
    EXPECT_GT(idle.getPixelAt(50, 0).getAlpha(), 0);  // its idle outline is drawn
    // ... and so is its progress bar.
    ButtonFixture busy({ { "status", true }, { "progress", 1.0 } });
    EXPECT_GT(goldness(busy.background(look, true, true).getPixelAt(90, 12)), 25);
}

TEST_F(LookTest, ProgressBarFillsItsFractionOfAPlainButton) {
    // Gold well beyond what the passing shine alone leaves (at most alpha 0x33) marks the bar.
    const auto barAt = [&](const juce::var& progress, int x) {
        ButtonFixture f({ { "progress", progress } });
        return goldness(f.background(look).getPixelAt(x, 12)) > 30;
    };
    EXPECT_TRUE(barAt(1.7, 96));  // past 1 the bar spans the full width
    EXPECT_TRUE(barAt(1.0, 96));
    EXPECT_TRUE(barAt(0.5, 45));
    EXPECT_FALSE(barAt(0.5, 80));
    EXPECT_FALSE(barAt(0.0, 50));

    // Negative or absent: no bar and no shine, the plain button unchanged.
    ButtonFixture none;
    ButtonFixture negative({ { "progress", -1.0 } });
    EXPECT_TRUE(samePixels(none.background(look), negative.background(look)));
}

TEST_F(LookTest, ProgressDrawsNothingOnAccentRecordToggledOrDisabledButtons) {
    const std::function<void(juce::TextButton&)> kinds[] = {
        [](juce::TextButton& b) { b.getProperties().set("accent", true); },
        [](juce::TextButton& b) { b.getProperties().set("record", true); },
        [](juce::TextButton& b) { b.setToggleState(true, juce::dontSendNotification); },
        [](juce::TextButton& b) { b.setEnabled(false); },
    };
    for (const auto& kind : kinds) {
        ButtonFixture without, with({ { "progress", 0.5 } });
        kind(without.button);
        kind(with.button);
        EXPECT_TRUE(samePixels(without.background(look), with.background(look)));
    }
}

TEST_F(LookTest, DisabledButtonsOfEveryKindLookTheSame) {
    ButtonFixture plain, record({ { "record", true } }), accent({ { "accent", true } });
    for (auto* f : { &plain, &record, &accent }) f->button.setEnabled(false);
    const auto image = plain.background(look);
    EXPECT_TRUE(samePixels(image, record.background(look)));
    EXPECT_TRUE(samePixels(image, accent.background(look)));
    // A faint white fill (alpha 0x08) under a faint edge.
    EXPECT_NEAR(image.getPixelAt(50, 12).getAlpha(), 0x08, 1);
    expectColour(image.getPixelAt(50, 12), juce::Colours::white, 8, "disabled fill");
}

TEST_F(LookTest, ButtonBackgroundsByKind) {
    ButtonFixture record({ { "record", true } }), accent({ { "accent", true } }), plain;
    // Record: ember, lighter at the top than at the bottom.
    const auto r = record.background(look);
    EXPECT_GT(r.getPixelAt(50, 3).getRed(), r.getPixelAt(50, 21).getRed());
    expectColour(r.getPixelAt(50, 12), colour::ember, 40, "record body");
    // Accent and toggled: gold, brighter when hovered, deeper when pressed.
    const auto a = accent.background(look);
    expectColour(a.getPixelAt(50, 12), colour::gold.interpolatedWith(colour::goldDeep, 0.5f), 40, "accent body");
    EXPECT_GT(accent.background(look, true).getPixelAt(50, 4).getBrightness(), a.getPixelAt(50, 4).getBrightness());
    EXPECT_LT(accent.background(look, false, true).getPixelAt(50, 20).getBrightness(),
              a.getPixelAt(50, 20).getBrightness());
    // Plain: white at alpha 0x0d, 0x17 hovered, 0x21 pressed.
    EXPECT_NEAR(plain.background(look).getPixelAt(50, 12).getAlpha(), 0x0d, 1);
    EXPECT_NEAR(plain.background(look, true).getPixelAt(50, 12).getAlpha(), 0x17, 1);
    EXPECT_NEAR(plain.background(look, true, true).getPixelAt(50, 12).getAlpha(), 0x21, 1);
}

TEST_F(LookTest, ButtonTextColourFollowsTheKind) {
    const struct {
        const char* what;
        std::function<void(juce::TextButton&)> make;
        juce::Colour colour;
    } kKinds[] = {
        { "plain", [](juce::TextButton&) {}, colour::text },
        { "record", [](juce::TextButton& b) { b.getProperties().set("record", true); }, juce::Colours::white },
        { "accent", [](juce::TextButton& b) { b.getProperties().set("accent", true); }, juce::Colour(0xff17130cu) },
        { "toggled", [](juce::TextButton& b) { b.setToggleState(true, juce::dontSendNotification); },
          juce::Colour(0xff17130cu) },
        { "disabled record",
          [](juce::TextButton& b) {
              b.getProperties().set("record", true);
              b.setEnabled(false);
          },
          colour::dim.withAlpha(static_cast<juce::uint8>(0x80)) },
    };
    for (const auto& k : kKinds) {
        ButtonFixture f({}, 120, 30);
        k.make(f.button);
        const auto ink = strongest(f.text(look));
        expectColour(ink, k.colour, 6, k.what);
        EXPECT_NEAR(ink.getAlpha(), k.colour.getAlpha(), 8) << k.what;
    }
}

TEST_F(LookTest, ButtonFontIsCapsScaledToTheHeight) {
    juce::TextButton b("x");
    const struct {
        int height;
        float size;
    } kSizes[] = { { 20, 10.0f }, { 30, 11.4f }, { 40, 12.5f } };
    for (const auto& c : kSizes) {
        const auto f = look.getTextButtonFont(b, c.height);
        EXPECT_NEAR(f.getHeight(), c.size, 1e-4) << c.height;
        EXPECT_FLOAT_EQ(f.getExtraKerningFactor(), 0.14f);
        EXPECT_EQ(f.getTypefacePtr(), Theme::get()->typefaces[2]);
    }
}

TEST_F(LookTest, PopupItemSizes) {
    int w = 0, h = 0;
    for (int standard : { 20, 40 }) {
        look.getIdealPopupMenuItemSize("anything", true, standard, w, h);
        EXPECT_EQ(w, 50);
        EXPECT_EQ(h, 9);
    }
    look.getIdealPopupMenuItemSize("Evening Hymn", false, 20, w, h);
    EXPECT_EQ(h, 28);
    EXPECT_EQ(w, static_cast<int>(std::ceil(Theme::get()->font(13.5f, 0).getStringWidthFloat("Evening Hymn"))) + 52);
    look.getIdealPopupMenuItemSize("Evening Hymn", false, 34, w, h);
    EXPECT_EQ(h, 34);
    EXPECT_EQ(look.getPopupMenuFont().getHeight(), 13.5f);
}

TEST_F(LookTest, PopupItemHighlightTickColourAndArrow) {
    const juce::Rectangle<int> area(0, 0, 300, 28);
    const auto item = [&](bool active, bool highlighted, bool ticked, bool sub, const juce::Colour* colour) {
        return draw(300, 28, [&](juce::Graphics& g) {
            look.drawPopupMenuItem(g, area, false, active, highlighted, ticked, sub, "Hymn", "Ctrl+H", nullptr, colour);
        });
    };
    // Highlighted and active: a faint gold fill across the item; highlighted but inactive: none, and dim text.
    const auto lit = item(true, true, false, false, nullptr);
    EXPECT_NEAR(lit.getPixelAt(200, 14).getAlpha(), 0x24, 1);
    expectColour(lit.getPixelAt(200, 14), colour::gold, 6, "highlight");
    const auto inactive = item(false, true, false, false, nullptr);
    EXPECT_EQ(inactive.getPixelAt(200, 14).getAlpha(), 0);
    const auto dimInk = strongest(inactive);
    expectColour(dimInk, colour::dim, 8, "inactive text");
    EXPECT_NEAR(dimInk.getAlpha(), 0x99, 10);
    // Text: white when highlighted, the item's own colour when it has one; the shortcut is not drawn.
    expectColour(strongest(item(true, false, false, false, nullptr)), colour::text, 6, "text");
    const auto mine = colour::gold;
    expectColour(strongest(item(true, true, false, false, &mine)), colour::gold, 10, "item colour");
    EXPECT_EQ(item(true, false, false, false, nullptr).getPixelAt(270, 14).getAlpha(), 0);
    // Ticked: a gold dot at (r.x + 11, cy) in its glow.
    const auto ticked = item(true, false, true, false, nullptr);
    expectColour(ticked.getPixelAt(16, 14), colour::gold, 6, "tick");
    EXPECT_EQ(ticked.getPixelAt(16, 14).getAlpha(), 255);
    EXPECT_EQ(item(true, false, false, false, nullptr).getPixelAt(16, 14).getAlpha(), 0);
    // A sub-menu arrow near the right end.
    const auto sub = item(true, false, false, true, nullptr);
    EXPECT_GT(goldness(sub.getPixelAt(283, 14)), 20);
    // Separator: a faint line across the middle.
    const auto separator = draw(300, 9, [&](juce::Graphics& g) {
        look.drawPopupMenuItem(g, { 0, 0, 300, 9 }, true, true, false, false, false, {}, {}, nullptr, nullptr);
    });
    EXPECT_NEAR(separator.getPixelAt(150, 4).getAlpha(), 0x14, 1);
    EXPECT_EQ(separator.getPixelAt(5, 4).getAlpha(), 0);
}

TEST_F(LookTest, TooltipSitsBesideThePointerAndInsideTheArea) {
    const juce::String tip("Zoom in (or pinch, or Cmd-scroll).");
    const juce::Rectangle<int> area(0, 0, 1000, 800);
    // Right and lower half: up and to the left, 12 and 8 away.
    const auto upLeft = look.getTooltipBounds(tip, { 900, 700 }, area);
    EXPECT_EQ(upLeft.getRight(), 900 - 12);
    EXPECT_EQ(upLeft.getBottom(), 700 - 8);
    // Left and upper half: 12 to the right of it and 20 below.
    const auto downRight = look.getTooltipBounds(tip, { 100, 100 }, area);
    EXPECT_EQ(downRight.getPosition(), juce::Point<int>(112, 120));
    EXPECT_EQ(downRight.getWidth(), upLeft.getWidth());
    EXPECT_GT(downRight.getWidth(), 26);
    // Near an edge, pushed back inside; larger than the area, cut to it.
    const auto pushed = look.getTooltipBounds(tip, { 30, 20 }, { 0, 0, 180, 400 });
    EXPECT_TRUE(juce::Rectangle<int>(0, 0, 180, 400).contains(pushed));
    EXPECT_EQ(pushed.getWidth(), 180);
    // A long tip wraps within 296 units.
    const auto longTip = look.getTooltipBounds(juce::String::repeatedString("choir ", 60), { 100, 100 }, area);
    EXPECT_LE(longTip.getWidth(), 296 + 26);
    EXPECT_GT(longTip.getHeight(), 3 * 12);
}

TEST_F(LookTest, CornerResizerDotsFormATriangle) {
    const auto resizer = [&](bool over) {
        return draw(16, 16, [&](juce::Graphics& g) { look.drawCornerResizer(g, 16, 16, over, false); });
    };
    const auto idle = resizer(false);
    // Dots at 11, 7 and 3: (11,11) (11,7) (7,11) (11,3) (7,7) (3,11), each 2 by 2.
    for (auto [x, y] : { std::pair { 11, 11 }, { 11, 7 }, { 7, 11 }, { 11, 3 }, { 7, 7 }, { 3, 11 } })
        EXPECT_GT(idle.getPixelAt(x, y).getAlpha(), 0) << x << "," << y;
    for (auto [x, y] : { std::pair { 3, 3 }, { 3, 7 }, { 7, 3 }, { 0, 0 }, { 15, 15 } })
        EXPECT_EQ(idle.getPixelAt(x, y).getAlpha(), 0) << x << "," << y;
    EXPECT_LE(std::abs(goldness(idle.getPixelAt(11, 11))), 6);
    EXPECT_GT(goldness(resizer(true).getPixelAt(11, 11)), goldness(idle.getPixelAt(11, 11)) + 10);
}

TEST_F(LookTest, RotarySliderAtZeroHasNoValueArc) {
    juce::Slider slider(juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox);
    slider.setSize(100, 100);
    const float start = juce::MathConstants<float>::pi * 1.2f, end = juce::MathConstants<float>::pi * 2.8f;
    const auto rotary = [&](float proportion) {
        return draw(100, 100, [&](juce::Graphics& g) {
            look.drawRotarySlider(g, 0, 0, 100, 100, proportion, start, end, slider);
        });
    };
    // A point on the arc a tenth of the way round: faint white track at 0, gold at 0.5.
    const float R = 50 - 6, a = start + 0.1f * (end - start);
    const int px = static_cast<int>(50 + R * std::sin(a)), py = static_cast<int>(50 - R * std::cos(a));
    const auto zero = rotary(0.0f), half = rotary(0.5f);
    EXPECT_LE(zero.getPixelAt(px, py).getAlpha(), 0x14);
    EXPECT_GT(zero.getPixelAt(px, py).getAlpha(), 0);
    EXPECT_GT(goldness(half.getPixelAt(px, py)), 60);
    // The knob face, at full opacity, and the pointer at the start angle.
    EXPECT_EQ(zero.getPixelAt(50, 50).getAlpha(), 255);
    const float k = R - 9, d = 0.66f * k;
    const auto pointer = zero.getPixelAt(static_cast<int>(50 + d * std::sin(start)), static_cast<int>(50 - d * std::cos(start)));
    EXPECT_GT(pointer.getBrightness(), 0.8f);
}

TEST_F(LookTest, LinearSliderDrawsTrackFillAndThumb) {
    juce::Slider slider(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
    slider.setSize(200, 20);
    const auto image = draw(200, 20, [&](juce::Graphics& g) {
        look.drawLinearSlider(g, 0, 0, 200, 20, 120.0f, 0, 0, juce::Slider::LinearHorizontal, slider);
    });
    EXPECT_GT(goldness(image.getPixelAt(100, 10)), 40);               // the filled part
    EXPECT_NEAR(image.getPixelAt(160, 10).getAlpha(), 0x17, 2);        // the bare track
    expectColour(image.getPixelAt(120, 10), juce::Colour(0xfff4ead6u), 6, "thumb");
    // Other styles are the base class's.
    const auto vertical = draw(20, 200, [&](juce::Graphics& g) {
        look.drawLinearSlider(g, 0, 0, 20, 200, 100.0f, 0, 0, juce::Slider::LinearVertical, slider);
    });
    EXPECT_GT(strongest(vertical).getAlpha(), 0);
}

TEST_F(LookTest, ComboBoxFillCaptionArrowAndText) {
    juce::ComboBox hero, plain, compact;
    hero.getProperties().set("hero", true);
    hero.getProperties().set("caption", "CHOIR");
    compact.getProperties().set("compact", true);
    hero.setSize(300, 36);
    plain.setSize(200, 28);
    compact.setSize(120, 24);
    const auto box = [&](juce::ComboBox& b) {
        return draw(b.getWidth(), b.getHeight(), [&](juce::Graphics& g) {
            look.drawComboBox(g, b.getWidth(), b.getHeight(), false, 0, 0, 0, 0, b);
        });
    };
    EXPECT_NEAR(box(hero).getPixelAt(200, 18).getAlpha(), 0x11, 1);
    EXPECT_NEAR(box(plain).getPixelAt(100, 14).getAlpha(), 0x0d, 1);
    // The caption in gold at alpha 0xcc, or 0x66 when disabled, and the arrow in gold, or dim when disabled.
    const auto captionArea = [](const juce::Image& image) { return image.getClippedImage({ 18, 0, 50, 36 }); };
    EXPECT_NEAR(strongest(captionArea(box(hero))).getAlpha(), 0xcc, 10);
    expectColour(strongest(captionArea(box(hero))), colour::gold, 8, "caption");
    const auto arrowArea = [](const juce::Image& image) { return image.getClippedImage({ 270, 10, 20, 16 }); };
    expectColour(strongest(arrowArea(box(hero))), colour::gold, 8, "arrow");
    hero.setEnabled(false);
    EXPECT_NEAR(strongest(captionArea(box(hero))).getAlpha(), 0x66, 10);
    expectColour(strongest(arrowArea(box(hero))), colour::dim, 8, "disabled arrow");
    // The compact arrow sits 13 in from the right.
    EXPECT_GT(strongest(box(compact).getClippedImage({ 103, 8, 8, 8 })).getAlpha(), 200);

    // Fonts and text places.
    auto* theme = Theme::get();
    EXPECT_EQ(look.getComboBoxFont(hero), theme->font(15, 2));
    EXPECT_EQ(look.getComboBoxFont(compact), theme->font(11.5f, 1));
    EXPECT_EQ(look.getComboBoxFont(plain), theme->font(12.5f, 1));
    juce::Label label;
    look.positionComboBoxText(compact, label);
    EXPECT_EQ(label.getBounds(), juce::Rectangle<int>(7, 1, 120 - 29, 22));
    look.positionComboBoxText(plain, label);
    EXPECT_EQ(label.getBounds(), juce::Rectangle<int>(14 + 2 - 4, 1, 200 - 16 - 14 - 14, 26));
    look.positionComboBoxText(hero, label);
    const int e = 18 + static_cast<int>(std::ceil(theme->caps(9.5f).getStringWidthFloat("CHOIR"))) + 10;
    EXPECT_EQ(label.getBounds(), juce::Rectangle<int>(e - 4, 1, 300 - e - 18 - 14, 34));
    EXPECT_EQ(label.getFont(), theme->font(15, 2));
    EXPECT_EQ(label.getJustificationType(), juce::Justification::centredLeft);
}

TEST_F(LookTest, ComboMenusOpenInsideTheMenuParent) {
    juce::Component outer, content, row;
    juce::ComboBox box;
    outer.addChildComponent(content);
    content.addChildComponent(row);
    row.addChildComponent(box);
    box.setSize(240, 30);
    juce::Label label;
    label.setSize(200, 28);

    EXPECT_EQ(menuParentFor(box), nullptr);
    box.getProperties().set("menuParent", true);  // the box itself does not count
    EXPECT_EQ(menuParentFor(box), nullptr);
    content.getProperties().set("menuParent", true);
    outer.getProperties().set("menuParent", true);
    EXPECT_EQ(menuParentFor(box), &content);  // the nearest one up

    const auto options = look.getOptionsForComboBoxPopupMenu(box, label);
    EXPECT_EQ(options.getParentComponent(), &content);
    EXPECT_EQ(options.getTargetComponent(), &box);
    EXPECT_EQ(options.getMinimumWidth(), 240);
    EXPECT_EQ(options.getMaximumNumColumns(), 1);
    EXPECT_EQ(options.getStandardItemHeight(), 28);
    label.setSize(200, 20);
    EXPECT_EQ(look.getOptionsForComboBoxPopupMenu(box, label).getStandardItemHeight(), 26);
    EXPECT_EQ(options.getPreferredPopupDirection(), juce::PopupMenu::Options::PopupDirection::downwards);

    EXPECT_FALSE(prop(box, "hero"));
    box.getProperties().set("hero", 1);
    EXPECT_TRUE(prop(box, "hero"));
}

TEST_F(LookTest, ToggleSwitchAndTextField) {
    juce::ToggleButton toggle("Breaths");
    toggle.setSize(140, 28);
    const auto paintToggle = [&] {
        return draw(140, 28, [&](juce::Graphics& g) { look.drawToggleButton(g, toggle, false, false); });
    };
    const auto off = paintToggle();
    toggle.setToggleState(true, juce::dontSendNotification);
    const auto on = paintToggle();
    expectColour(on.getPixelAt(8, 14), colour::gold, 6, "on track");
    expectColour(on.getPixelAt(22, 14), juce::Colour(0xff17130cu), 6, "on thumb");
    EXPECT_GT(off.getPixelAt(10, 14).getBrightness(), 0.8f);  // the thumb at the left
    EXPECT_NEAR(off.getPixelAt(22, 14).getAlpha(), 0x1c, 1);

    juce::TextEditor field;
    field.setSize(200, 36);
    field.setColour(juce::TextEditor::backgroundColourId, juce::Colour(0xff0b0c0fu));
    const auto box = draw(200, 36, [&](juce::Graphics& g) {
        look.fillTextEditorBackground(g, 200, 36, field);
        look.drawTextEditorOutline(g, 200, 36, field);
    });
    EXPECT_EQ(box.getPixelAt(0, 0).getAlpha(), 0);  // rounded corners
    expectColour(box.getPixelAt(100, 18), juce::Colour(0xff0b0c0fu), 2, "field");
    EXPECT_LE(std::abs(goldness(box.getPixelAt(100, 0))), 6);  // not focused: a grey edge, not a gold one
    EXPECT_GT(box.getPixelAt(100, 0).getBrightness(), box.getPixelAt(100, 18).getBrightness());
}

TEST_F(LookTest, ScrollBarThumbAndSmallerControls) {
    EXPECT_EQ(look.getDefaultScrollbarWidth(), 8);
    juce::ScrollBar bar(true);
    const auto thumb = [&](bool over, bool down) {
        return draw(8, 100, [&](juce::Graphics& g) { look.drawScrollbar(g, bar, 0, 0, 8, 100, true, 20, 40, over, down); });
    };
    EXPECT_NEAR(thumb(false, false).getPixelAt(4, 40).getAlpha(), 0x1f, 1);
    EXPECT_NEAR(thumb(true, false).getPixelAt(4, 40).getAlpha(), 0x38, 1);
    EXPECT_NEAR(thumb(true, true).getPixelAt(4, 40).getAlpha(), 0x4c, 1);
    EXPECT_EQ(thumb(false, false).getPixelAt(4, 10).getAlpha(), 0);  // no track

    juce::Slider slider(juce::Slider::LinearHorizontal, juce::Slider::TextBoxRight);
    std::unique_ptr<juce::Label> box(look.createSliderTextBox(slider));
    EXPECT_EQ(box->getFont(), Theme::get()->font(11.5f, 1));
    EXPECT_EQ(box->findColour(juce::Label::textColourId), colour::text.withAlpha(static_cast<juce::uint8>(0xcc)));
    EXPECT_EQ(box->getJustificationType(), juce::Justification::centredRight);

    // A label keeps its own font (JUCE 7 fonts always have a typeface and a positive height).
    juce::Label label;
    EXPECT_EQ(look.getLabelFont(label), label.getFont());
    label.setFont(Theme::get()->font(17, 1));
    EXPECT_EQ(look.getLabelFont(label), Theme::get()->font(17, 1));
}
