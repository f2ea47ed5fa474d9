// The theme's stock: the four embedded typefaces, every embedded image at its size, the singer outline mask and
// the facts of the artwork the stage relies on, and the glass-panel and glow caches.

#include "ui/Theme.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include "BinaryData.h"

#include <gtest/gtest.h>

#include <cmath>

using quillmora::ui::Theme;

namespace {

class ThemeTest : public ::testing::Test {
protected:
    void SetUp() override { Theme::release(); }
    void TearDown() override {
        Theme::setResizing(false);
        Theme::release();
    }
    juce::ScopedJuceInitialiser_GUI juce;
};

// An image drawn through a context scaled by `scale`, as a display of that pixel scale would draw it.
template <typename Draw>
juce::Image drawAt(int w, int h, float scale, Draw&& draw) {
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    g.addTransform(juce::AffineTransform::scale(scale));
    draw(g);
    return image;
}

juce::Colour at(const juce::Image& image, int x, int y) { return image.getPixelAt(x, y); }

int opaquePixels(const juce::Image& image) {
    int n = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x) n += image.getPixelAt(x, y).getAlpha() > 0;
    return n;
}

}  // namespace

TEST_F(ThemeTest, CreatesTheFourTypefacesAndFontsFromThem) {
    const auto* theme = Theme::get();
    const char* families[4] = { "Inter", "Inter", "Inter", "Cinzel" };
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(theme->typefaces[static_cast<std::size_t>(i)], nullptr) << "typeface " << i;
        EXPECT_TRUE(theme->typefaces[static_cast<std::size_t>(i)]->getName().startsWith(families[i]))
            << theme->typefaces[static_cast<std::size_t>(i)]->getName();
        const auto font = theme->font(13.0f, i);
        EXPECT_FLOAT_EQ(font.getHeight(), 13.0f);
        EXPECT_EQ(font.getTypefacePtr(), theme->typefaces[static_cast<std::size_t>(i)]);
        EXPECT_GT(font.getStringWidthFloat("CHOIR"), 10.0f);  // the glyphs are really there
    }
    // The three Inter weights are three different faces: the heavier, the wider.
    const juce::String word("Pellavine");
    EXPECT_LT(theme->font(20, 0).getStringWidthFloat(word), theme->font(20, 2).getStringWidthFloat(word));
    EXPECT_NE(theme->typefaces[0]->getStyle(), theme->typefaces[2]->getStyle());
}

TEST(ThemeResources, LicenceTextsTravelWithTheFonts) {
    const juce::String inter(juce::CharPointer_UTF8(BinaryData::InterLicence_txt),
                             static_cast<std::size_t>(BinaryData::InterLicence_txtSize));
    const juce::String cinzel(juce::CharPointer_UTF8(BinaryData::CinzelLicence_txt),
                              static_cast<std::size_t>(BinaryData::CinzelLicence_txtSize));
    EXPECT_TRUE(inter.contains("Inter")) << inter.substring(0, 200);
    EXPECT_TRUE(inter.contains("OFL") || inter.contains("Open Font License"));
    EXPECT_TRUE(cinzel.contains("Cinzel"));
    EXPECT_TRUE(cinzel.contains("SIL Open Font License"));
}

TEST_F(ThemeTest, CapsAreLetterSpacedSemiboldWhateverTheWeight) {
    const auto* theme = Theme::get();
    for (int weight : { 0, 1, 2, 3 }) {
        const auto caps = theme->caps(9.5f, weight);
        EXPECT_EQ(caps.getTypefacePtr(), theme->typefaces[2]);
        EXPECT_FLOAT_EQ(caps.getHeight(), 9.5f);
        EXPECT_FLOAT_EQ(caps.getExtraKerningFactor(), 0.14f);
    }
}

TEST_F(ThemeTest, MissingTypefacesFallBackToTheDefaultSansSerif) {
    auto* theme = Theme::get();
    for (auto& face : theme->typefaces) face = nullptr;
    for (int weight : { 0, 1, 2, 3 }) {
        const auto font = theme->font(12.0f, weight);
        EXPECT_FLOAT_EQ(font.getHeight(), 12.0f);
        EXPECT_EQ(font.isBold(), weight >= 2) << "weight " << weight;
        EXPECT_EQ(font.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
    }
    const auto caps = theme->caps(10.0f);
    EXPECT_TRUE(caps.isBold());
    EXPECT_FLOAT_EQ(caps.getExtraKerningFactor(), 0.12f);
    // A weight outside the four is plain rather than out of bounds.
    EXPECT_FALSE(theme->font(12.0f, 7).isBold());
}

TEST_F(ThemeTest, DecodesEveryImageAtItsSize) {
    const auto* theme = Theme::get();
    const struct {
        const char* name;
        const juce::Image& image;
        int w, h;
        bool alpha;
    } kImages[] = {
        { "nave", theme->nave, 3072, 1280, false },       { "ambient", theme->ambient, 720, 476, false },
        { "knob", theme->knob, 256, 256, true },          { "logo", theme->logo, 288, 288, true },
        { "mic", theme->mic, 133, 400, true },            { "rose rest", theme->singers[0], 248, 448, true },
        { "rose lit", theme->singers[1], 248, 448, true }, { "amber rest", theme->singers[2], 248, 448, true },
        { "amber lit", theme->singers[3], 248, 448, true }, { "jade rest", theme->singers[4], 248, 448, true },
        { "jade lit", theme->singers[5], 248, 448, true }, { "sapphire rest", theme->singers[6], 248, 448, true },
        { "sapphire lit", theme->singers[7], 248, 448, true }, { "lead rest", theme->singers[8], 248, 448, true },
        { "lead lit", theme->singers[9], 248, 448, true },
    };
    for (const auto& c : kImages) {
        ASSERT_TRUE(c.image.isValid()) << c.name;
        EXPECT_EQ(c.image.getWidth(), c.w) << c.name;
        EXPECT_EQ(c.image.getHeight(), c.h) << c.name;
        EXPECT_EQ(c.image.hasAlphaChannel(), c.alpha) << c.name;
        if (c.alpha) {  // transparent in the corner, something drawn in the middle
            EXPECT_EQ(at(c.image, 0, 0).getAlpha(), 0) << c.name;
            EXPECT_EQ(at(c.image, c.w / 2, c.h / 2).getAlpha(), 255) << c.name;
        }
    }
}

TEST_F(ThemeTest, OutlineMaskComesFromTheRoseFigureAndFitsEveryFigure) {
    const auto* theme = Theme::get();
    ASSERT_EQ(theme->outlineWidth, 248);
    ASSERT_EQ(theme->outlineHeight, 448);
    ASSERT_EQ(theme->outline, Theme::outlineOf(theme->singers[0]));
    for (std::size_t i = 1; i < theme->singers.size(); ++i)
        EXPECT_EQ(Theme::outlineOf(theme->singers[i]), theme->outline) << "figure " << i << " has its own outline";

    // A figure fills a fair part of its image and stays off its sides.
    std::size_t inside = 0;
    for (auto b : theme->outline) inside += b;
    EXPECT_GT(inside, theme->outline.size() / 3);
    EXPECT_LT(inside, theme->outline.size() * 3 / 4);
    EXPECT_FALSE(theme->singerOutlineAt(0.02f, 0.5f));
    EXPECT_FALSE(theme->singerOutlineAt(0.98f, 0.5f));
    EXPECT_TRUE(theme->singerOutlineAt(0.5f, 0.5f));
    EXPECT_TRUE(theme->singerOutlineAt(0.5f, 0.15f));  // the head
}

TEST_F(ThemeTest, FiguresStandOnTheFootPointTheStagePlacesThem) {
    // The stage puts a figure's bottom 3.5 % of its drawn height (0.96) below the foot point: the feet rest at
    // 1 - 0.035 / 0.96 of the image height. Likewise the microphone's stand (0.98 of its height).
    const auto* theme = Theme::get();
    const auto lowestRow = [](const juce::Image& image) {
        for (int y = image.getHeight() - 1; y >= 0; --y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt(x, y).getAlpha() > 64) return y;
        return -1;
    };
    EXPECT_NEAR(lowestRow(theme->singers[0]), (1.0 - 0.035 / 0.96) * 448, 6.0);
    EXPECT_NEAR(lowestRow(theme->mic), (1.0 - 0.035 / 0.98) * 400, 6.0);
    // The microphone's head, where the stage puts its glow, 13 % from the top.
    EXPECT_EQ(theme->mic.getPixelAt(66, static_cast<int>(0.13 * 400)).getAlpha(), 255);
}

TEST_F(ThemeTest, BackdropFloorMeetsTheWallAtItsRow) {
    // The stage lines the photo's row at 64.8 % of its height up with the far edge of its floor: above that row
    // the dark nave, below it the lit floor.
    const auto* theme = Theme::get();
    const auto rowLight = [&](int y) {
        double sum = 0;
        for (int x = 1236; x < 1836; ++x) sum += theme->nave.getPixelAt(x, y).getBrightness();
        return sum / 600;
    };
    const int floorRow = static_cast<int>(0.648 * 1280);
    EXPECT_LT(rowLight(floorRow - 60), 0.3);
    EXPECT_GT(rowLight(floorRow + 120), rowLight(floorRow - 60) + 0.15);
    EXPECT_LT(rowLight(200), 0.2);
}

TEST_F(ThemeTest, KnobFaceFillsItsShareOfTheImage) {
    // The look draws the knob image 2k / 0.74 wide for a face of radius k.
    const auto& knob = Theme::get()->knob;
    EXPECT_EQ(knob.getPixelAt(128, 128 - 90).getAlpha(), 255);
    EXPECT_EQ(knob.getPixelAt(128 + 90, 128).getAlpha(), 255);
    EXPECT_LT(knob.getPixelAt(128, 128 + 120).getAlpha(), 255);
}

TEST(ThemeOutline, MaskRuleReadsAlphaAboveSixtyFour) {
    juce::Image argb(juce::Image::ARGB, 3, 1, true);
    argb.setPixelAt(0, 0, juce::Colours::white.withAlpha(static_cast<juce::uint8>(64)));
    argb.setPixelAt(1, 0, juce::Colours::black.withAlpha(static_cast<juce::uint8>(65)));
    argb.setPixelAt(2, 0, juce::Colours::red);
    EXPECT_EQ(Theme::outlineOf(argb), (std::vector<std::uint8_t> { 0, 1, 1 }));

    juce::Image rgb(juce::Image::RGB, 2, 2, true);  // black, but opaque
    EXPECT_EQ(Theme::outlineOf(rgb), (std::vector<std::uint8_t> { 1, 1, 1, 1 }));

    juce::Image single(juce::Image::SingleChannel, 2, 1, true);
    single.setPixelAt(0, 0, juce::Colours::white.withAlpha(static_cast<juce::uint8>(64)));
    single.setPixelAt(1, 0, juce::Colours::white.withAlpha(static_cast<juce::uint8>(65)));
    EXPECT_EQ(Theme::outlineOf(single), (std::vector<std::uint8_t> { 0, 1 }));

    EXPECT_TRUE(Theme::outlineOf(juce::Image()).empty());
}

TEST_F(ThemeTest, OutlineTestStaysInsideTheUnitSquare) {
    auto* theme = Theme::get();
    EXPECT_FALSE(theme->singerOutlineAt(1.0f, 0.5f));
    EXPECT_FALSE(theme->singerOutlineAt(0.5f, -0.01f));
    EXPECT_FALSE(theme->singerOutlineAt(std::nanf(""), 0.5f));
    // (0, 0) reads mask byte 0, and (u, v) the byte at trunc(v h) w + trunc(u w).
    EXPECT_FALSE(theme->singerOutlineAt(0.0f, 0.0f));
    theme->outline[0] = 1;
    EXPECT_TRUE(theme->singerOutlineAt(0.0f, 0.0f));
    theme->outline[3 * 248 + 5] = 1;
    EXPECT_TRUE(theme->singerOutlineAt(5.9f / 248, 3.9f / 448));
    EXPECT_FALSE(theme->singerOutlineAt(6.0f / 248, 3.9f / 448));
    // With no mask every test answers false.
    theme->outline.clear();
    EXPECT_FALSE(theme->singerOutlineAt(0.5f, 0.5f));
}

TEST_F(ThemeTest, GlassPanelLandsOnItsAreaWithAShadowBelow) {
    auto* theme = Theme::get();
    const auto image = drawAt(200, 160, 1.0f, [&](juce::Graphics& g) { theme->glassPanel(g, { 40, 30, 100, 50 }, 10, 1); });
    const auto body = at(image, 90, 55);
    // The body (alpha 208 at the top to 200 at the bottom) over its own shadow.
    EXPECT_GE(body.getAlpha(), 200);
    EXPECT_LE(body.getAlpha(), 245);
    EXPECT_LT(body.getBrightness(), 0.1f);
    EXPECT_GT(at(image, 90, 84).getAlpha(), at(image, 90, 26).getAlpha());  // the shadow drops below
    EXPECT_EQ(at(image, 90, 150).getAlpha(), 0);
    EXPECT_GT(at(image, 90, 30).getBrightness(), at(image, 90, 40).getBrightness());  // the lit top edge
    // One image of (pw + 2m + 4) by (ph + d + 2m + 4) pixels with m = 28 and d = 6.
    EXPECT_EQ(Theme::panelCount(), 1u);
    EXPECT_EQ(Theme::panelPixels(), 160 * 116);
}

TEST_F(ThemeTest, GlassPanelsShareImagesByKeyAndDropDegenerateOnes) {
    auto* theme = Theme::get();
    drawAt(400, 300, 1.0f, [&](juce::Graphics& g) {
        theme->glassPanel(g, { 0, 0, 0.4f, 100 }, 8, 1);  // under one pixel wide: nothing
        EXPECT_EQ(Theme::panelCount(), 0u);
        theme->glassPanel(g, { 10, 10, 120, 60 }, 12, 1);
        theme->glassPanel(g, { 200, 150, 120, 60 }, 12, 1);  // same size, radius and strength elsewhere
        EXPECT_EQ(Theme::panelCount(), 1u);
        theme->glassPanel(g, { 200, 150, 120, 60 }, 12, 0.5f);
        EXPECT_EQ(Theme::panelCount(), 2u);
    });
    drawAt(400, 300, 2.0f, [&](juce::Graphics& g) { theme->glassPanel(g, { 10, 10, 120, 60 }, 12, 1); });
    EXPECT_EQ(Theme::panelCount(), 3u);  // another pixel scale, another image
    EXPECT_FLOAT_EQ(Theme::lastScale(), 2.0f);
}

TEST_F(ThemeTest, PanelCacheIsEmptiedWholeAtItsBudget) {
    auto* theme = Theme::get();
    // Panels of 500 by 400 take 560 by 466 pixels each; the 92nd would pass 24,000,000 and starts afresh.
    const std::int64_t each = 560 * 466;
    drawAt(8, 8, 1.0f, [&](juce::Graphics& g) {
        for (int i = 0; i < 91; ++i) theme->glassPanel(g, { 0, 0, 500, 400 }, 10, 0.2f + 0.004f * static_cast<float>(i));
        EXPECT_EQ(Theme::panelCount(), 91u);
        EXPECT_EQ(Theme::panelPixels(), 91 * each);
        theme->glassPanel(g, { 0, 0, 500, 400 }, 10, 0.9f);
        EXPECT_EQ(Theme::panelCount(), 1u);
        EXPECT_EQ(Theme::panelPixels(), each);
    });
}

TEST_F(ThemeTest, ALiveResizeKeepsTheLastScale) {
    auto* theme = Theme::get();
    drawAt(300, 200, 1.0f, [&](juce::Graphics& g) { theme->glassPanel(g, { 10, 10, 100, 50 }, 10, 1); });
    Theme::setResizing(true);
    drawAt(600, 400, 2.0f, [&](juce::Graphics& g) {
        EXPECT_FLOAT_EQ(Theme::cacheScale(g), 1.0f);
        theme->glassPanel(g, { 10, 10, 100, 50 }, 10, 1);
    });
    EXPECT_EQ(Theme::panelCount(), 1u);
    Theme::setResizing(false);
    drawAt(600, 400, 2.0f, [&](juce::Graphics& g) { EXPECT_FLOAT_EQ(Theme::cacheScale(g), 2.0f); });
    // Below 1 the scale is held at 1.
    drawAt(60, 40, 0.5f, [&](juce::Graphics& g) { EXPECT_FLOAT_EQ(Theme::cacheScale(g), 1.0f); });
}

TEST_F(ThemeTest, GlowFallsOffFromItsCentreToTheEllipse) {
    auto* theme = Theme::get();
    const auto image = drawAt(100, 100, 1.0f, [&](juce::Graphics& g) {
        theme->glowEllipse(g, { 50, 50 }, 30, 20, juce::Colour(0xff62d6a6u));
    });
    EXPECT_GE(at(image, 50, 50).getAlpha(), 240);
    EXPECT_NEAR(at(image, 65, 50).getAlpha(), 128, 12);  // half way out along x
    EXPECT_NEAR(at(image, 50, 60).getAlpha(), 128, 12);  // half way out along y
    EXPECT_EQ(at(image, 82, 50).getAlpha(), 0);
    EXPECT_EQ(at(image, 50, 72).getAlpha(), 0);
    EXPECT_EQ(at(image, 50, 50).withAlpha(1.0f).getARGB() & 0xf0f0f0u, 0x60d0a0u);  // the colour's own RGB
    EXPECT_EQ(Theme::glowPixels(), 60 * 40);
}

TEST_F(ThemeTest, GlowSizesRoundUpToEvenAndLargeOnesStretch) {
    auto* theme = Theme::get();
    const struct {
        float radius;
        std::int64_t pixels;
    } kSizes[] = { { 10.2f, 20 * 20 }, { 10.3f, 22 * 22 }, { 0.6f, 2 * 2 }, { 200.0f, 256 * 256 } };
    for (const auto& c : kSizes) {
        Theme::release();
        theme = Theme::get();
        drawAt(10, 10, 1.0f, [&](juce::Graphics& g) { theme->glowEllipse(g, { 5, 5 }, c.radius, c.radius, juce::Colours::white); });
        EXPECT_EQ(Theme::glowPixels(), c.pixels) << "radius " << c.radius;
    }
    // The shared 256 by 256 image is stretched over the whole 400 by 400 glow.
    const auto image = drawAt(440, 440, 1.0f, [&](juce::Graphics& g) {
        theme->glowEllipse(g, { 220, 220 }, 200, 200, juce::Colours::white);
    });
    EXPECT_EQ(Theme::glowCount(), 1u);
    EXPECT_GT(at(image, 220 + 190, 220).getAlpha(), 0);
    EXPECT_EQ(at(image, 220 + 205, 220).getAlpha(), 0);
    EXPECT_NEAR(at(image, 320, 220).getAlpha(), 128, 12);
}

TEST_F(ThemeTest, GlowAlphaIsAnOpacityOverOneImagePerColour) {
    auto* theme = Theme::get();
    const auto gold = juce::Colour(0xffe6c27au);
    const auto half = drawAt(40, 40, 1.0f, [&](juce::Graphics& g) { theme->glowEllipse(g, { 20, 20 }, 16, 16, gold.withAlpha(static_cast<juce::uint8>(0x80))); });
    const auto full = drawAt(40, 40, 1.0f, [&](juce::Graphics& g) { theme->glowEllipse(g, { 20, 20 }, 16, 16, gold); });
    EXPECT_EQ(Theme::glowCount(), 1u);
    EXPECT_NEAR(half.getPixelAt(20, 20).getAlpha(), full.getPixelAt(20, 20).getAlpha() * 0x80 / 255.0, 2.0);
    drawAt(40, 40, 1.0f, [&](juce::Graphics& g) { theme->glowEllipse(g, { 20, 20 }, 16, 16, juce::Colour(0xffe2553fu)); });
    EXPECT_EQ(Theme::glowCount(), 2u);
}

TEST_F(ThemeTest, DegenerateGlowsDrawAndCacheNothing) {
    auto* theme = Theme::get();
    const auto image = drawAt(40, 40, 1.0f, [&](juce::Graphics& g) {
        theme->glowEllipse(g, { 20, 20 }, 0.5f, 10, juce::Colours::white);
        theme->glowEllipse(g, { 20, 20 }, 10, 0.1f, juce::Colours::white);
        theme->glowEllipse(g, { 20, 20 }, 10, 10, juce::Colours::transparentWhite);
        theme->glowEllipse(g, { 20, 20 }, std::nanf(""), 10, juce::Colours::white);
    });
    EXPECT_EQ(opaquePixels(image), 0);
    EXPECT_EQ(Theme::glowCount(), 0u);
}

TEST_F(ThemeTest, GlowCacheIsEmptiedWholeAtItsBudget) {
    auto* theme = Theme::get();
    // 123 glows of 256 by 256 pass 8,000,000 pixels; the next one starts the cache afresh.
    drawAt(8, 8, 1.0f, [&](juce::Graphics& g) {
        for (juce::uint32 i = 0; i < 123; ++i) theme->glowEllipse(g, { 4, 4 }, 300, 300, juce::Colour(0xff000000u | i));
        EXPECT_EQ(Theme::glowCount(), 123u);
        EXPECT_EQ(Theme::glowPixels(), 123 * 65536);
        theme->glowEllipse(g, { 4, 4 }, 300, 300, juce::Colour(0xff0000ffu));
        EXPECT_EQ(Theme::glowCount(), 1u);
        EXPECT_EQ(Theme::glowPixels(), 65536);
    });
}

TEST_F(ThemeTest, LastWindowReleasesTheThemeAndTheNextLoadsItAgain) {
    Theme::windowOpened();
    Theme::windowOpened();
    auto* theme = Theme::get();
    drawAt(100, 100, 1.0f, [&](juce::Graphics& g) {
        theme->glassPanel(g, { 10, 10, 50, 30 }, 6, 1);
        theme->glowEllipse(g, { 50, 50 }, 10, 10, juce::Colours::white);
    });
    theme->outlineWidth = -1;  // a mark on this instance
    Theme::windowClosed();
    EXPECT_EQ(Theme::openWindows(), 1);
    EXPECT_EQ(Theme::get()->outlineWidth, -1);
    EXPECT_EQ(Theme::panelCount(), 1u);

    Theme::windowClosed();
    EXPECT_EQ(Theme::openWindows(), 0);
    EXPECT_EQ(Theme::panelCount(), 0u);
    EXPECT_EQ(Theme::glowCount(), 0u);
    EXPECT_EQ(Theme::panelPixels(), 0);
    EXPECT_EQ(Theme::glowPixels(), 0);
    const auto* again = Theme::get();
    EXPECT_EQ(again->outlineWidth, 248);
    EXPECT_TRUE(again->nave.isValid());
    EXPECT_NE(again->typefaces[3], nullptr);
    // A stray extra close does not send the count below zero.
    Theme::windowClosed();
    EXPECT_EQ(Theme::openWindows(), 0);
}
