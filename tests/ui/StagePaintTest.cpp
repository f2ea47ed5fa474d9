// The stage's painting: the figure image caches (sizes, tints, greying, the bound), the backdrop's cover placement
// and bottom fade, the zoom threshold between the cached and the zoomed backdrop, and the depth order in which
// figures and the listener are drawn.

#include "tests/support/StageTestUtil.h"

#include "ui/Palette.h"
#include "ui/FrameLook.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

using namespace quillmora;
using quillmora::test::StageFixture;

namespace {

class StagePaint : public StageFixture {
protected:
    // A stand-in figure: opaque in its middle, transparent around.
    static juce::Image figure(int w, int h, juce::Colour c = juce::Colours::white) {
        juce::Image image(juce::Image::ARGB, w, h, true);
        juce::Graphics g(image);
        g.setColour(c);
        g.fillRect(w / 4, h / 8, w / 2, 3 * h / 4);
        return image;
    }
    juce::Image paintAt(float scale) {
        const int w = static_cast<int>(std::lround(static_cast<float>(view->getWidth()) * scale));
        const int h = static_cast<int>(std::lround(static_cast<float>(view->getHeight()) * scale));
        juce::Image image(juce::Image::ARGB, w, h, true);
        juce::Graphics g(image);
        g.addTransform(juce::AffineTransform::scale(scale));
        view->paintEntireComponent(g, true);
        return image;
    }
    // Every layer painted afresh, the still layer left as it is for the next cached paint.
    juce::Image paintFresh(float scale) {
        view->stillLayerEnabled = view->glowCacheEnabled = false;
        juce::Image image = paintAt(scale);
        view->stillLayerEnabled = view->glowCacheEnabled = true;
        return image;
    }
    // How two paints differ: the largest difference of any channel of any pixel, and the share of channels that
    // differ by more than one unit.
    struct Difference {
        int largest = 256;
        double beyondOne = 1.0;
    };
    static Difference difference(const juce::Image& a, const juce::Image& b) {
        Difference d;
        if (a.getBounds() != b.getBounds()) return d;
        const juce::Image::BitmapData pa(a, juce::Image::BitmapData::readOnly), pb(b, juce::Image::BitmapData::readOnly);
        d.largest = 0;
        std::int64_t beyond = 0, all = 0;
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth() * pa.pixelStride; ++x, ++all) {
                const int step = std::abs(static_cast<int>(pa.getLinePointer(y)[x]) - static_cast<int>(pb.getLinePointer(y)[x]));
                d.largest = std::max(d.largest, step);
                if (step > 1) ++beyond;
            }
        d.beyondOne = static_cast<double>(beyond) / static_cast<double>(std::max<std::int64_t>(all, 1));
        return d;
    }
    static int largestDifference(const juce::Image& a, const juce::Image& b) { return difference(a, b).largest; }
    // A choir that sings at many levels, with a section hovered, one singer selected and the tenors muted.
    EngineDebug singingFixture() {
        EngineDebug d = choir();
        for (int i = 0; i < 96; ++i) d.singers[static_cast<std::size_t>(i)].singerLevel = 0.05f * static_cast<float>(i % 13);
        d.leadLevelDb = -20.0f;
        processor->setParam("t_mute", 1.0f);
        view->selection.set(3);
        view->hovered = 26;
        return d;
    }
    // Paints twice through the caches (the still layer is made on the second paint with the same view), checking
    // that both paints agree with a fresh one within rounding.
    void expectCachedMatchesFresh(float scale, const char* what) {
        const juce::Image fresh = paintFresh(scale);
        const juce::Image first = paintAt(scale);
        const juce::Image second = paintAt(scale);
        for (const auto* cached : { &first, &second }) {
            const Difference d = difference(*cached, fresh);
            const char* which = cached == &first ? " (first paint)" : " (second paint)";
            EXPECT_LE(d.largest, kLargestStep) << what << which << " at scale " << scale;
            EXPECT_LT(d.beyondOne, kShareBeyondOne) << what << which << " at scale " << scale;
        }
        EXPECT_TRUE(view->stillValid && view->poolInStill) << what << ": the still layer was not used";
    }
    // The still layer holds the pool blended over the backdrop, and the frame's shadows and glows are blended
    // over that; afresh, they are blended over the pool on the half-resolution layer first. The same blends in
    // another order round differently: where a bright glow lies on the pool a channel may move by a few units
    // (up to 7 seen), and about 0.2 % of the channels move by more than one.
    static constexpr int kLargestStep = 8;
    static constexpr double kShareBeyondOne = 0.005;
};

TEST_F(StagePaint, SizedHeightsAreEvenAtLeastFourAndNeverAboveTheSource) {
    const juce::Image src = figure(62, 200);
    struct Case {
        int height, expected;
    };
    const Case cases[] = { { 3, 4 }, { -7, 4 }, { 0, 4 }, { 4, 4 }, { 5, 6 }, { 101, 102 }, { 102, 102 },
                           { 199, 200 }, { 500, 200 }, { 2147483647, 200 } };
    for (const Case& c : cases) {
        const juce::Image out = view->sized(src, c.height, 0);
        EXPECT_EQ(out.getHeight(), c.expected) << c.height;
        EXPECT_NEAR(out.getWidth(), std::lround(62.0 * c.expected / 200.0), 1) << c.height;
    }
    // Neighbouring odd and even requests share one cached image.
    EXPECT_EQ(view->sized(src, 101, 2).getPixelData(), view->sized(src, 102, 2).getPixelData());
    // A source smaller than four pixels is not enlarged.
    EXPECT_EQ(view->sized(figure(2, 3), 1, 0).getHeight(), 3);
    EXPECT_FALSE(view->sized(juce::Image(), 40, 0).isValid());
}

TEST_F(StagePaint, TintsAreClampedAndOnlyATintCopies) {
    const juce::Image src = figure(62, 200);
    EXPECT_EQ(view->sized(src, 200, 9).getPixelData(), view->sized(src, 200, 7).getPixelData());
    EXPECT_EQ(view->sized(src, 200, -3).getPixelData(), view->sized(src, 200, 0).getPixelData());
    // At the source's own height and no tint the source itself is returned.
    EXPECT_EQ(view->sized(src, 200, 0).getPixelData(), src.getPixelData());

    // Tint 7 darkens the figure by 52.5 % towards ink, and leaves the transparent surround alone.
    const juce::Colour dark = view->sized(src, 200, 7).getPixelAt(31, 100);
    EXPECT_NEAR(dark.getRed(), 255 * 0.475 + 7 * 0.525, 2.0);
    EXPECT_EQ(dark.getAlpha(), 255);
    EXPECT_EQ(view->sized(src, 200, 7).getPixelAt(2, 2).getAlpha(), 0);
    // A tint is applied to the reduction level, whatever the final size.
    const juce::Colour small = view->sized(src, 60, 4).getPixelAt(9, 30);
    EXPECT_NEAR(small.getRed(), 255 * (1 - 0.3) + 7 * 0.3, 4.0);
}

TEST_F(StagePaint, TheSizedCacheIsEmptiedWhenFull) {
    const juce::Image a = figure(20, 200), b = figure(20, 200, juce::Colours::red);
    int made = 0;
    for (const auto* src : { &a, &b })
        for (int h = 4; h <= 200 && made < 1501; h += 2)
            for (int tint = 0; tint < 8 && made < 1501; ++tint, ++made) view->sized(*src, h, tint);
    ASSERT_EQ(made, 1501);
    EXPECT_EQ(view->sizedCache.size(), 1501u);
    view->sized(b, 4, 0);  // already held: a lookup
    EXPECT_EQ(view->sizedCache.size(), 1501u);
    view->sized(b, 198, 7);  // the next new one starts afresh
    EXPECT_EQ(view->sizedCache.size(), 1u);
}

TEST_F(StagePaint, GreyedFiguresAreDimGreyAndFainter) {
    juce::Image src(juce::Image::ARGB, 3, 1, true);
    src.setPixelAt(0, 0, juce::Colours::white);
    src.setPixelAt(1, 0, juce::Colour(0xffff0000u));
    const juce::Image grey = view->greyed(src);
    EXPECT_EQ(grey.getPixelAt(0, 0).getAlpha(), 204);
    EXPECT_NEAR(grey.getPixelAt(0, 0).getRed(), 140, 1);
    EXPECT_NEAR(grey.getPixelAt(0, 0).getBlue(), 140, 1);
    EXPECT_NEAR(grey.getPixelAt(1, 0).getGreen(), std::lround(0.55 * 0.3 * 255), 1);
    EXPECT_EQ(grey.getPixelAt(2, 0).getAlpha(), 0);
    EXPECT_EQ(view->greyed(src).getPixelData(), grey.getPixelData());  // made once
    EXPECT_FALSE(view->greyed(juce::Image()).isValid());
}

TEST(StageBackdrop, ThePhotoCoversTheViewWithItsFloorLineAtFiftySevenPercent) {
    struct Case {
        float w, h;
    };
    for (const Case c : { Case{ 1180, 632 }, Case{ 885, 474 }, Case{ 2000, 300 }, Case{ 300, 900 } }) {
        const auto t = ui::backdropPlacement(c.w, c.h, 3072, 1280);
        float x0 = 0, y0 = 0, x1 = 3072, y1 = 1280, xf = 0, yf = 0.648f * 1280;
        t.transformPoint(x0, y0);
        t.transformPoint(x1, y1);
        t.transformPoint(xf, yf);
        EXPECT_LE(x0, 1e-3f) << c.w;
        EXPECT_GE(x1, c.w - 1e-3f) << c.w;
        EXPECT_NEAR((x0 + x1) / 2.0f, c.w / 2.0f, 1e-2f);
        EXPECT_GE(y1, c.h - 1e-2f) << c.h;
        EXPECT_NEAR(yf, 0.575f * c.h, 1e-2f);
    }
    // Here the floor rule's scale (0.5961) beats the width's (1180 / 3072 = 0.384): the photo overflows the sides.
    const auto t = ui::backdropPlacement(1180, 632, 3072, 1280);
    EXPECT_NEAR(t.mat00, 0.425f * 632 / (0.352f * 1280), 1e-5f);
}

TEST(StageBackdrop, TheBottomRowsFadeAlongASmoothstep) {
    juce::Image image(juce::Image::ARGB, 4, 200, true);
    image.clear(image.getBounds(), juce::Colour(0xff808080u));
    ui::fadeBottomRows(image, 120);
    const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::readOnly);
    const auto alphaAt = [&](int y) { return static_cast<int>(pixels.getPixelPointer(0, y)[juce::PixelARGB::indexA]); };
    const auto redAt = [&](int y) { return static_cast<int>(pixels.getPixelPointer(0, y)[juce::PixelARGB::indexR]); };
    EXPECT_EQ(alphaAt(79), 255);  // above the fade
    EXPECT_EQ(alphaAt(80), 255);  // t = 1: m = 256
    const int y = 140;            // t = 0.5: m = 128, so 255 becomes 127 and 128 becomes 64
    EXPECT_EQ(alphaAt(y), 255 * 128 / 256);
    EXPECT_EQ(redAt(y), 128 * 128 / 256);
    EXPECT_EQ(alphaAt(199), 255 * (static_cast<int>(255.0 * (1 / 120.0) * (1 / 120.0) * (3 - 2 / 120.0)) + 1) / 256);
    EXPECT_LE(alphaAt(199), 1);
}

TEST(StageBackdrop, TheOpaquePartLeavesOutWhatIsNotQuiteOpaque) {
    struct Case {
        const char* what;
        std::function<void(juce::Image&)> spoil;
        juce::Rectangle<int> expected;
    };
    const Case cases[] = {
        { "all opaque", [](juce::Image&) {}, { 0, 0, 40, 30 } },
        { "the last column a unit short", [](juce::Image& i) { for (int y = 0; y < 30; ++y) i.setPixelAt(39, y, juce::Colour(0xfe808080u)); }, { 0, 0, 39, 30 } },
        // The fade's first row keeps all of its alpha.
        { "faded bottom rows", [](juce::Image& i) { ui::fadeBottomRows(i, 12); }, { 0, 0, 40, 19 } },
        { "a clear pixel in the middle", [](juce::Image& i) { i.setPixelAt(10, 5, juce::Colours::transparentBlack); }, { 11, 0, 29, 30 } },
        { "all clear", [](juce::Image& i) { i.clear(i.getBounds()); }, {} },
    };
    for (const Case& c : cases) {
        juce::Image image(juce::Image::ARGB, 40, 30, true);
        image.clear(image.getBounds(), juce::Colour(0xff808080u));
        c.spoil(image);
        EXPECT_EQ(ui::opaqueArea(image), c.expected) << c.what;
    }
    EXPECT_EQ(ui::opaqueArea(juce::Image(juce::Image::RGB, 5, 4, true)), juce::Rectangle<int>(0, 0, 5, 4));
    EXPECT_TRUE(ui::opaqueArea(juce::Image()).isEmpty());
}

TEST_F(StagePaint, TheBackdropsOpaquePartIsCopiedAsItWouldBeBlended) {
    settle(choir());
    for (const float scale : { 1.0f, 2.0f }) {
        paintAt(scale);
        const juce::Image& backdrop = view->backdrop;
        const auto area = view->backdropOpaqueArea;
        // Nearly all of the backdrop above its bottom fade, whose first row is still opaque (the photo's edge
        // may cost a column).
        EXPECT_GE(area.getWidth(), backdrop.getWidth() - 2) << scale;
        EXPECT_EQ(area.getHeight(), backdrop.getHeight() - static_cast<int>(std::lround(120.0f * scale)) + 1) << scale;
        EXPECT_EQ(view->backdropOpaque.getFormat(), juce::Image::RGB);
        juce::Image blended(juce::Image::ARGB, backdrop.getWidth(), backdrop.getHeight(), true), copied = blended.createCopy();
        for (auto* target : { &blended, &copied }) {
            juce::Graphics g(*target);
            g.fillAll(juce::Colour(0xff203040u));
            g.drawImageAt(backdrop, 0, 0);
            if (target == &copied) g.drawImageAt(view->backdropOpaque, area.getX(), area.getY());
        }
        EXPECT_EQ(largestDifference(blended, copied), 0) << scale;
    }
}

TEST_F(StagePaint, AScaleChangeAboveOneHundredthRebuildsTheBackdrop) {
    settle(choir());
    paintAt(1.0f);
    const auto first = view->backdrop.getPixelData();
    EXPECT_EQ(view->backdrop.getWidth(), 1180);
    EXPECT_EQ(view->topFade.getHeight(), 120);
    paintAt(1.01f);
    EXPECT_EQ(view->backdrop.getPixelData(), first);
    paintAt(1.011f);
    EXPECT_NE(view->backdrop.getPixelData(), first);
    paintAt(2.0f);
    EXPECT_EQ(view->backdrop.getWidth(), 2360);
    EXPECT_EQ(view->topFade.getHeight(), 240);
}

TEST_F(StagePaint, ZoomAboveOneThousandthTakesTheZoomedBackdrop) {
    settle(choir());
    view->zoom = 1.001f;
    paintAt(1.0f);
    EXPECT_EQ(view->lastKey, 0u);
    EXPECT_FALSE(view->backdropPending);
    view->zoom = 1.002f;
    paintAt(1.0f);
    EXPECT_NE(view->lastKey, 0u);
    EXPECT_TRUE(view->backdropPending);  // drawn live until the view has been still for 150 ms
    EXPECT_FALSE(view->zoomedBackdrop.isValid());
    view->keyChangedAt -= 151.0;
    paintAt(1.0f);
    EXPECT_FALSE(view->backdropPending);
    EXPECT_TRUE(view->zoomedBackdrop.isValid());
}

TEST_F(StagePaint, FiguresAreDrawnBackToFrontWithTheListenerInItsPlace) {
    EngineDebug d;
    const float ys[] = { 5.0f, 2.0f, 7.5f, 2.0f, 0.2f, 3.3f };
    const int seats[] = { 0, 1, 25, 50, 51, 80 };
    for (int k = 0; k < 6; ++k) {
        auto& s = d.singers[static_cast<std::size_t>(seats[k])];
        s.seatActive = 1;
        s.x = static_cast<float>(k) - 2.5f;
        s.y = ys[k];
    }
    d.micLayout[1] = 2.5f;                 // the listener between the rows
    processor->setParam("leady", 3.0f);    // the lead at mainy 0 + 0.4 + 3 = 3.4
    settle(d);
    const auto order = view->depthOrder();
    ASSERT_EQ(order.size(), 7u);
    for (std::size_t i = 1; i < order.size(); ++i) EXPECT_GE(order[i - 1].first, order[i].first);
    EXPECT_EQ(order[0].second, 25);
    EXPECT_EQ(order[1].second, 0);
    EXPECT_EQ(order[2].second, -1);
    EXPECT_NEAR(order[2].first, 3.4f, 1e-3f);
    EXPECT_EQ(order[3].second, 80);
    EXPECT_EQ(order[6].second, 51);
    // Drawn after every figure at or behind its depth, before every one in front of it.
    const std::size_t slot = ui::StageView::listenerSlot(order, view->mainMic().y);
    EXPECT_EQ(slot, 4u);
    EXPECT_EQ(ui::StageView::listenerSlot(order, -10.0f), order.size());
    EXPECT_EQ(ui::StageView::listenerSlot(order, 100.0f), 0u);
}

TEST_F(StagePaint, MutedSectionsAreDrawnFromGreyedFigures) {
    EngineDebug d = choir();
    for (auto& s : d.singers) s.singerLevel = 0.4f;
    settle(d);
    paintAt(1.0f);
    const auto* theme = ui::Theme::get();
    EXPECT_TRUE(view->greyCache.empty());
    processor->setParam("t_mute", 1.0f);
    paintAt(1.0f);
    EXPECT_EQ(view->greyCache.size(), 1u);
    EXPECT_EQ(view->greyCache.count(theme->singers[4].getPixelData()), 1u);
    // Lead solo greys every section, but not the lead.
    processor->setParam("t_mute", 0.0f);
    processor->setParam("leadsolo", 1.0f);
    paintAt(1.0f);
    EXPECT_EQ(view->greyCache.size(), 4u);
    EXPECT_EQ(view->greyCache.count(theme->singers[8].getPixelData()), 0u);
}

TEST_F(StagePaint, ShadowsDarkenTheFloorUnderTheFeetAndSingingGlows) {
    EngineDebug d = choir();
    settle(d);
    paintAt(2.0f);
    const float gs = view->paintScale / 2.0f;
    const auto foot = view->toScreen(view->position(0));
    const juce::Colour under = view->glowLayer.getPixelAt(static_cast<int>(foot.x * gs), static_cast<int>(foot.y * gs) + 1);
    EXPECT_GT(under.getAlpha(), 90);
    EXPECT_LT(under.getBrightness(), 0.35f);
    // Singing lights the same place up in the section's colour.
    for (auto& s : d.singers) s.singerLevel = 0.625f;
    settle(d, 2);
    paintAt(2.0f);
    const juce::Colour lit = view->glowLayer.getPixelAt(static_cast<int>(foot.x * gs), static_cast<int>(foot.y * gs) - 20);
    EXPECT_GT(lit.getRed(), lit.getBlue());
}

TEST_F(StagePaint, ASnapshotWithBrokenNumbersStillPaints) {
    EngineDebug d = choir();
    d.singers[0].x = std::nanf("");
    d.singers[1].y = 1e30f;
    d.singers[2].singerLevel = std::nanf("");
    d.singers[3].x = -1e30f;
    d.leadLevelDb = std::nanf("");
    view->selection.set(1);
    view->hovered = 0;
    processor->setParam("s_mute", 1.0f);
    settle(d, 3);
    EXPECT_EQ(view->leadLight, 0.0f);
    paintAt(1.0f);
    paintAt(2.0f);
    EXPECT_TRUE(view->backdrop.isValid());
}

TEST_F(StagePaint, TheStillLayerPaintsWhatTheLayersPaintAfresh) {
    settle(singingFixture());
    for (const float scale : { 1.0f, 2.0f, 1.5f }) expectCachedMatchesFresh(scale, "singing choir");
    // At scale 2 the lead's and the listener's large glows come from device-resolution images.
    view->glowCache.clear();
    expectCachedMatchesFresh(2.0f, "large glows");
    EXPECT_GE(view->glowCache.size(), 2u);

    // It is really drawn from: a layer painted over shows through.
    paintAt(2.0f);
    paintAt(2.0f);
    ASSERT_TRUE(view->stillValid);
    const juce::Image fresh = paintFresh(2.0f);
    view->stillOpaque.clear(view->stillOpaque.getBounds(), juce::Colours::red);
    EXPECT_GT(largestDifference(paintAt(2.0f), fresh), 100);
}

TEST_F(StagePaint, BandsPaintWhatOneThreadPaints) {
    // A second view of the same stage painted by one thread, frame for frame beside the one painted in bands
    // through a window's context: both make their layers and caches on the same paints, so the frames must agree
    // over what the editor painted beneath them too, with the view off the image's corner. A band draws its paths
    // from another origin, so an edge pixel may round the other way (seen: one or two pixels a frame, one unit).
    const EngineDebug d = singingFixture();
    ui::StageView single(*processor);
    single.setBounds(view->getBounds());
    single.selection = view->selection;
    single.hovered = view->hovered;
    single.bandsEnabled = false;
    view->bandMinPixels = 0.0f;  // band at every size, not only at large ones
    for (int i = 0; i < 400; ++i) {
        view->refresh(d, 1.0f / 60.0f);
        single.refresh(d, 1.0f / 60.0f);
    }
    ui::FrameLook look;
    const juce::Point<int> corner{ 5, 7 };
    const auto paint = [&look, corner](ui::StageView& v, float scale, bool window) {
        juce::Image image(juce::Image::ARGB, static_cast<int>(std::lround(kW * scale)) + 2 * corner.x,
                          static_cast<int>(std::lround(kH * scale)) + 2 * corner.y, true);
        image.clear(image.getBounds(), juce::Colour(0xff1c2430u));
        const auto low = window ? look.createGraphicsContext(image, {}, juce::RectangleList<int>(image.getBounds()))
                                : image.createLowLevelContext();
        juce::Graphics g(*low);
        g.setOrigin(corner);
        g.addTransform(juce::AffineTransform::scale(scale));
        g.reduceClipRegion(v.getLocalBounds());  // as the editor clips its children
        v.paintEntireComponent(g, true);
        return image;
    };
    for (const float scale : { 1.0f, 2.0f, 1.5f }) {
        // The first paint at a scale draws afresh (and is banded as well), the second makes the still layer, the
        // third reuses it; then a frame whose levels change.
        for (int frame = 0; frame < 4; ++frame) {
            if (frame == 3) {
                EngineDebug louder = d;
                for (auto& singer : louder.singers) singer.singerLevel = std::min(singer.singerLevel + 0.2f, 1.0f);
                view->refresh(louder, 1.0f / 60.0f);
                single.refresh(louder, 1.0f / 60.0f);
            }
            const int bandedBefore = view->bandedFrames;
            const juce::Image banded = paint(*view, scale, true), one = paint(single, scale, false);
            EXPECT_LE(largestDifference(banded, one), 1) << "scale " << scale << ", frame " << frame;
            EXPECT_EQ(view->bandedFrames - bandedBefore, 1) << "scale " << scale << ", frame " << frame;
        }
    }
    // Zoomed out (the rings' labels show, drawn afresh on the first frame), then zoomed in: the photo drawn live
    // while the zoom is new, then from the zoomed backdrop once it has settled.
    for (const float zoom : { 0.7f, 1.6f }) {
        view->zoom = view->zoomTarget = single.zoom = single.zoomTarget = zoom;
        for (int frame = 0; frame < 3; ++frame) {
            if (frame == 2) juce::Thread::sleep(200);
            const juce::Image banded = paint(*view, 2.0f, true), one = paint(single, 2.0f, false);
            EXPECT_LE(largestDifference(banded, one), 1) << "zoom " << zoom << ", frame " << frame;
        }
    }
    view->zoom = view->zoomTarget = single.zoom = single.zoomTarget = 1.0f;
    // A context that does not say which pixels it draws on, or a part of the view, is painted by one thread.
    const int bandedBefore = view->bandedFrames;
    paint(*view, 2.0f, false);
    view->repaint();
    juce::Image image(juce::Image::ARGB, static_cast<int>(2 * kW), static_cast<int>(2 * kH), true);
    {
        const auto low = look.createGraphicsContext(image, {}, juce::RectangleList<int>(image.getBounds()));
        juce::Graphics g(*low);
        g.addTransform(juce::AffineTransform::scale(2.0f));
        g.reduceClipRegion(0, 0, static_cast<int>(kW / 2), static_cast<int>(kH));
        view->paintEntireComponent(g, true);
    }
    EXPECT_EQ(view->bandedFrames, bandedBefore);
    EXPECT_EQ(single.bandedFrames, 0);
}

TEST_F(StagePaint, AStageInMotionPaintsAfreshUntilItStandsStill) {
    EngineDebug d = singingFixture();
    settle(d);
    paintAt(1.0f);
    EXPECT_FALSE(view->stillValid);  // first sight of this view: painted afresh
    paintAt(1.0f);
    EXPECT_TRUE(view->stillValid);
    const auto made = view->stillOpaque.getPixelData();
    paintAt(1.0f);
    EXPECT_EQ(view->stillOpaque.getPixelData(), made);  // reused

    // A moving singer moves the pool: every frame differs, so none is cached.
    for (int frame = 0; frame < 3; ++frame) {
        d.singers[0].x += 0.5f;
        view->refresh(d, 1.0f / 60.0f);
        paintAt(1.0f);
        EXPECT_FALSE(view->stillValid) << frame;
        EXPECT_FALSE(view->poolInStill) << frame;
    }
    // Zoomed in, the backdrop moves with the view and the still layer is left aside.
    settle(d);
    view->zoom = 1.3f;
    paintAt(1.0f);
    paintAt(1.0f);
    EXPECT_FALSE(view->poolInStill);
}

TEST_F(StagePaint, AViewWithoutSizeOrSingersStillPaints) {
    settle(EngineDebug{});  // nobody on the stage: no pool
    expectCachedMatchesFresh(2.0f, "an empty stage");
    view->setBounds(0, 0, 0, 0);
    juce::Image image(juce::Image::ARGB, 8, 8, true);
    for (int paint = 0; paint < 3; ++paint) {
        juce::Graphics g(image);
        g.addTransform(juce::AffineTransform::scale(2.0f));
        view->paintEntireComponent(g, true);
    }
    EXPECT_TRUE(view->backdrop.isValid());
}

TEST_F(StagePaint, TheStillLayerFollowsWhatItShows) {
    EngineDebug d = singingFixture();
    settle(d);
    expectCachedMatchesFresh(1.0f, "before any change");
    struct Change {
        const char* what;
        std::function<void()> apply;
        float scale;
    };
    const Change changes[] = {
        { "pixel scale", [] {}, 2.0f },
        { "size", [&] { view->setBounds(0, 0, 1000, 700); settle(d, 3); }, 2.0f },
        { "listener moved", [&] { d.micLayout[0] = 1.5f; d.micLayout[1] = 1.0f; settle(d); }, 2.0f },
        { "singers moved", [&] { for (int i = 0; i < 12; ++i) d.singers[static_cast<std::size_t>(i)].y += 1.0f; settle(d); }, 2.0f },
        { "zoomed in and out", [&] { view->zoom = 1.3f; paintAt(2.0f); paintAt(2.0f); view->zoom = 1.0f; }, 2.0f },
        { "zoomed out", [&] { view->zoomTarget = 0.8f; settle(d); }, 2.0f },
        { "panned", [&] { view->setPan(1.5f, 0.5f); settle(d); }, 2.0f },
        { "lead moved and louder", [&] { processor->setParam("leadx", 1.0f); d.leadLevelDb = -14.0f; settle(d); }, 2.0f },
        { "sections muted and levels changed", [&] {
              processor->setParam("t_mute", 0.0f);
              processor->setParam("s_mute", 1.0f);
              for (auto& s : d.singers) s.singerLevel = 0.6f - s.singerLevel;
              settle(d, 2);
          }, 2.0f },
        { "back to scale one", [] {}, 1.0f },
    };
    for (const Change& c : changes) {
        const std::uint64_t before = view->stillKey;
        c.apply();
        expectCachedMatchesFresh(c.scale, c.what);
        // Zooming back to where it was, mutes, levels and the lead (not on the layer) leave the layer as it was;
        // everything else remakes it.
        const std::string what = c.what;
        if (what != "zoomed in and out" && what != "sections muted and levels changed" && what != "lead moved and louder") {
            EXPECT_NE(view->stillKey, before) << c.what;
        } else {
            EXPECT_EQ(view->stillKey, before) << c.what;
        }
    }
}

TEST_F(StagePaint, NoHintWhileDragging) {
    settle(choir());
    view->hovered = 2;
    juce::Point<float> anchor;
    EXPECT_TRUE(view->hintText(anchor).startsWith("SOPRANOS  -  drag to move"));
    processor->setParam("s_mute", 1.0f);
    EXPECT_TRUE(view->hintText(anchor).startsWith("SOPRANOS  (MUTED)"));
    view->hovered = -1;
    view->leadHovered = true;
    processor->setParam("leadmute", 1.0f);
    EXPECT_EQ(view->hintText(anchor), juce::String("LEAD  (MUTED)  -  double-click to hear your vocal again"));

    // The panel is drawn over the stage only without a drag: compare the pixels under it.
    view->leadHovered = false;
    view->hovered = 2;
    const juce::Image with = paintAt(1.0f);
    view->dragMode = 1;
    const juce::Image without = paintAt(1.0f);
    view->dragMode = 0;
    view->hintText(anchor);
    const int x = static_cast<int>(anchor.x), y = static_cast<int>(std::max(anchor.y - 21.0f, 85.0f));
    EXPECT_NE(with.getPixelAt(x, y), without.getPixelAt(x, y));
}

}  // namespace
