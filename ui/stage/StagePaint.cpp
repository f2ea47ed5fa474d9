// The stage's painting, back to front: the photographed hall (cached at the display's pixel scale, with its top
// darkened and its bottom faded out), the distance rings around the listener, the figure layer with the LEAD tag,
// and the hint panel for what is under the pointer.

#include "ui/stage/StageView.h"

#include "ui/Palette.h"
#include "ui/Theme.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace quillmora::ui {

namespace {

const juce::Colour kAccent = colour::gold;
const juce::Colour kText = colour::text;
const juce::Colour kDim = colour::dim;
const juce::Colour kLeadColour{ 0xfff0e6d4u };

constexpr double kSettleMs = 150.0;

juce::Colour hexAlpha(juce::Colour c, int alpha) { return c.withAlpha(static_cast<juce::uint8>(alpha)); }

}  // namespace

juce::Colour withAlphaFraction(juce::Colour c, float a) {
    const int byte = !(a > 0.0f) ? 0 : a >= 1.0f ? 255 : static_cast<int>(std::nearbyint(255.0f * a));
    return c.withAlpha(static_cast<juce::uint8>(byte));
}

juce::AffineTransform backdropPlacement(float w, float h, int iw, int ih) {
    if (iw <= 0 || ih <= 0) return {};
    const float fw = static_cast<float>(iw), fh = static_cast<float>(ih);
    // The photo's floor line (64.8 % of its height) lands at 57.5 % of the view; it spans the width and reaches
    // the bottom.
    const float k = std::max(w / fw, 0.425f * h / (0.352f * fh));
    return juce::AffineTransform::scale(k).translated((w - fw * k) / 2.0f, 0.575f * h - 0.648f * fh * k);
}

void fadeBottomRows(juce::Image& image, int rows) {
    if (!image.isValid() || rows <= 0) return;
    const int h = image.getHeight();
    juce::Image::BitmapData pixels(image, juce::Image::BitmapData::readWrite);
    for (int y = std::max(h - rows, 0); y < h; ++y) {
        const double t = static_cast<double>(h - y) / rows;
        const int m = static_cast<int>(255.0 * t * t * (3.0 - 2.0 * t)) + 1;
        juce::uint8* line = pixels.getLinePointer(y);
        const int bytes = image.getWidth() * pixels.pixelStride;
        for (int i = 0; i < bytes; ++i) line[i] = static_cast<juce::uint8>(line[i] * m / 256);
    }
}

void StageView::paint(juce::Graphics& g) {
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    paintScale = Theme::cacheScale(g);
    if (!backdrop.isValid() || std::fabs(paintScale - backdropScale) > 0.01f) buildBackdrop(w, h);
    if (paintInBands(g, w, h)) return;
    paintLayers(g, w, h);
    paintText(g, w, h);
}

void StageView::paintLayers(juce::Graphics& g, float w, float h) {
    poolInStill = paintStill(g, w, h);
    if (!poolInStill) {
        paintBackdrop(g, w, h);
        paintRings(g, w, h);
    }
    g.saveState();
    g.reduceClipRegion(0, 60, getWidth(), std::max(getHeight() - 102, 0));
    paintFigures(g);
}

void StageView::paintText(juce::Graphics& g, float w, float h) {
    // Within the figure layer's clip, which the caller has set on a saved state.
    if (textDeferred) {
        g.saveState();
        g.reduceClipRegion(0, 60, getWidth(), std::max(getHeight() - 102, 0));
        paintYouTag(g);
    }
    paintLeadTag(g);
    g.restoreState();

    if (dragMode == 0) paintHint(g, w, h);
}

bool StageView::paintInBands(juce::Graphics& g, float w, float h) {
    // Bands pay only for a large frame painted whole. They are painted straight into the pixels under `g`, so
    // only where `g` says which those are (a window's context, FrameContext), and only where the view lands on
    // whole device pixels of that image.
    const float s = paintScale;
    const int dw = static_cast<int>(std::lround(w * s)), dh = static_cast<int>(std::lround(h * s));
    if (!bandsEnabled || s != g.getInternalContext().getPhysicalPixelScaleFactor() ||
        static_cast<float>(dw) * static_cast<float>(dh) < bandMinPixels || g.getClipBounds() != getLocalBounds())
        return false;
    auto* frame = dynamic_cast<FrameContext*>(&g.getInternalContext());
    if (frame == nullptr || !frame->drawsOnImage() || !frame->image().isValid()) return false;
    const auto& t = frame->transform();
    const float tx = t.getTranslationX(), ty = t.getTranslationY();
    if (t.mat00 != s || t.mat11 != s || t.mat01 != 0.0f || t.mat10 != 0.0f || !(std::fabs(tx) < 1.0e6f && std::fabs(ty) < 1.0e6f) ||
        tx != std::round(tx) || ty != std::round(ty))
        return false;
    const juce::Point<int> at(static_cast<int>(tx), static_cast<int>(ty));
    const juce::Rectangle<int> device = juce::Rectangle<int>(at.x, at.y, dw, dh).getIntersection(frame->image().getBounds());
    if (device.isEmpty()) return false;
    if (bandCount == 0) {
        const int hardware = static_cast<int>(std::thread::hardware_concurrency());
        bandCount = std::clamp(hardware, 1, 8);
        if (bandCount > 1) bandWorkers = std::make_unique<BandWorkers>(bandCount - 1);
    }
    if (bandCount < 2 || bandWorkers == nullptr) return false;

    // Recording makes everything the frame reads (the still layer, the glow layer, the figure and glow images)
    // and holds everything it draws but the text of the tags and the hint, which comes last anyway. Glyphs go
    // through caches the whole program shares, so the rings' labels are recorded as images (see paintRings).
    PaintRecorder recorder(s, getLocalBounds());
    {
        juce::Graphics rg(recorder);
        bandsNow = bandWorkers.get();
        textDeferred = true;
        paintLayers(rg, w, h);
        textDeferred = false;
        rg.restoreState();
        bandsNow = nullptr;
    }
    const bool banded = !recorder.drewText();
    if (banded) {
        // More bands than threads, taken in turn by whichever thread is free: the figures crowd a few rows.
        replayInBands(*bandWorkers, recorder, frame->image(), device, 4 * bandCount,
                      juce::AffineTransform::scale(s).translated(static_cast<float>(at.x), static_cast<float>(at.y)));
    } else {
        // Text that is not for threads after all: the frame is drawn here as recorded.
        recorder.replay(g.getInternalContext());
    }
    // Then the text, on this thread through `g` itself.
    textDeferred = true;
    paintText(g, w, h);
    textDeferred = false;
    if (banded) ++bandedFrames;
    return true;
}

void StageView::buildBackdrop(float w, float h) {
    const auto* theme = Theme::get();
    const float s = paintScale;
    photoLayer = juce::Image(juce::Image::ARGB, std::max(static_cast<int>(std::lround(w * s)), 1),
                             std::max(static_cast<int>(std::lround(h * s)), 1), true);
    backdropScale = s;
    {
        juce::Graphics pg(photoLayer);
        pg.addTransform(juce::AffineTransform::scale(s));
        if (!theme->nave.isValid()) {
            pg.fillAll(colour::ink);
        } else {
            pg.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
            pg.drawImageTransformed(theme->nave, backdropPlacement(w, h, theme->nave.getWidth(), theme->nave.getHeight()));
        }
    }
    backdrop = photoLayer.createCopy();
    ++backdropBuilds;

    const int fadeRows = static_cast<int>(std::lround(120.0f * s));
    if (!topFade.isValid() || topFade.getWidth() != backdrop.getWidth() || topFade.getHeight() != std::max(fadeRows, 1)) {
        topFade = juce::Image(juce::Image::ARGB, backdrop.getWidth(), std::max(fadeRows, 1), true);
        juce::Graphics tg(topFade);
        tg.addTransform(juce::AffineTransform::scale(s));
        juce::ColourGradient fade(hexAlpha(colour::ink, 0xeb), 0.0f, 0.0f, hexAlpha(colour::ink, 0), 0.0f, 120.0f, false);
        fade.addColour(0.45, hexAlpha(colour::ink, 0x9e));
        tg.setGradientFill(fade);
        tg.fillRect(0.0f, 0.0f, w, 120.0f);
    }
    {
        juce::Graphics bg(backdrop);
        bg.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
        bg.drawImageAt(topFade, 0, 0);
    }
    fadeBottomRows(backdrop, fadeRows);

    // Most of the backdrop is opaque: that part is kept once more without alpha and copied onto the stage
    // instead of blended, which is most of the backdrop's cost per frame. The photo's edge may leave a column
    // a unit short of opaque, so the opaque part is the widest run of opaque columns above the first row that
    // breaks it.
    backdropOpaqueArea = opaqueArea(backdrop);
    backdropOpaque = backdropOpaqueArea.isEmpty() ? juce::Image()
                                                  : backdrop.getClippedImage(backdropOpaqueArea).convertedToFormat(juce::Image::RGB);
}

juce::Rectangle<int> opaqueArea(const juce::Image& image) {
    if (!image.isValid() || image.getFormat() != juce::Image::ARGB) return image.isValid() ? image.getBounds() : juce::Rectangle<int>();
    const int w = image.getWidth(), h = image.getHeight();
    const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::readOnly);
    const auto opaqueAt = [&pixels](int x, int y) { return pixels.getPixelPointer(x, y)[juce::PixelARGB::indexA] == 255; };
    // Rows from the top while most of the row is opaque; then the run of columns opaque over all of them.
    int rows = 0;
    for (; rows < h; ++rows) {
        int solid = 0;
        for (int x = 0; x < w; ++x) solid += opaqueAt(x, rows) ? 1 : 0;
        if (solid * 2 < w) break;
    }
    int bestX = 0, bestW = 0;
    for (int x = 0; x < w;) {
        const auto columnSolid = [&](int c) {
            for (int y = 0; y < rows; ++y)
                if (!opaqueAt(c, y)) return false;
            return true;
        };
        if (!columnSolid(x)) {
            ++x;
            continue;
        }
        int end = x;
        while (end < w && columnSolid(end)) ++end;
        if (end - x > bestW) {
            bestX = x;
            bestW = end - x;
        }
        x = end;
    }
    return bestW > 0 && rows > 0 ? juce::Rectangle<int>(bestX, 0, bestW, rows) : juce::Rectangle<int>();
}

void StageView::blitSplit(juce::Graphics& g, const juce::Image& opaque, const juce::Image& whole, float w, float h) const {
    // `opaque` covers `backdropOpaqueArea` of `whole`; the rest of `whole` is drawn in up to four pieces around it.
    g.saveState();
    g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
    const auto placed = juce::AffineTransform::scale(w / static_cast<float>(whole.getWidth()), h / static_cast<float>(whole.getHeight()));
    const auto at = [&placed](juce::Point<int> p) {
        return juce::AffineTransform::translation(static_cast<float>(p.x), static_cast<float>(p.y)).followedBy(placed);
    };
    juce::RectangleList<int> rest(whole.getBounds());
    if (opaque.isValid() && !backdropOpaqueArea.isEmpty()) {
        g.drawImageTransformed(opaque, at(backdropOpaqueArea.getPosition()));
        rest.subtract(backdropOpaqueArea);
    }
    for (const auto& piece : rest) g.drawImageTransformed(whole.getClippedImage(piece), at(piece.getPosition()));
    g.restoreState();
}

std::uint64_t StageView::stillLayerKey() const {
    const auto bits = [](float v) {
        std::uint32_t u = 0;
        std::memcpy(&u, &v, sizeof u);
        return static_cast<std::uint64_t>(u);
    };
    std::uint64_t key = static_cast<std::uint64_t>(backdropBuilds);
    const auto mix = [&key](std::uint64_t v) { key = stageHashMix(key, v); };
    mix(bits(backdropScale));
    mix(static_cast<std::uint64_t>(getWidth()) * 7919u + static_cast<std::uint64_t>(getHeight()));
    for (const float v : { zoom, offset.x, offset.y, camX, camY, focalPx, floorK, originX, originY, mainMic().x, mainMic().y })
        mix(bits(v));
    Pt pool;
    float rx = 0.0f, ry = 0.0f;
    if (poolShape(pool, rx, ry)) {
        for (const float v : { pool.x, pool.y, rx, ry }) mix(bits(v));
    } else {
        mix(0x706f6f6cu);  // no pool
    }
    return key;
}

bool StageView::paintStill(juce::Graphics& g, float w, float h) {
    // Only where the layer lands one device pixel per pixel: not zoomed in (the zoomed backdrop moves), at the
    // scale the backdrop was built for, and at a size that is a whole number of device pixels.
    const float bw = w * backdropScale, bh = h * backdropScale;
    if (!stillLayerEnabled || zoom > 1.001f || paintScale != backdropScale || !backdrop.isValid() ||
        std::fabs(bw - std::round(bw)) > 1.0e-3f || std::fabs(bh - std::round(bh)) > 1.0e-3f || g.getClipBounds().isEmpty())
        return false;
    const std::uint64_t key = stillLayerKey();
    if (!stillValid || key != stillKey) {
        // A stage in motion changes the key every frame; the layer is made once the same key comes twice.
        if (key != stillSeenKey) {
            stillSeenKey = key;
            stillValid = false;
            return false;
        }
        buildStill(w, h);
        stillKey = key;
    }
    blitSplit(g, stillOpaque, stillWhole, w, h);
    return true;
}

void StageView::buildStill(float w, float h) {
    stillOpaque = backdropOpaque.isValid() ? backdropOpaque.createCopy() : juce::Image();
    stillWhole = backdrop.createCopy();
    // Both receive the rings and the pool as the stage would, the opaque part shifted by its corner: whole device
    // pixels, so every edge falls on the same pixels.
    for (auto* part : { &stillOpaque, &stillWhole }) {
        if (!part->isValid()) continue;
        const juce::Point<int> corner = part == &stillOpaque ? backdropOpaqueArea.getPosition() : juce::Point<int>();
        juce::Graphics lg(*part);
        lg.addTransform(juce::AffineTransform::scale(backdropScale)
                            .translated(static_cast<float>(-corner.x), static_cast<float>(-corner.y)));
        paintRings(lg, w, h);
        compositePool(lg, w, h);
    }
    stillValid = true;
}

void StageView::compositePool(juce::Graphics& g, float w, float h) {
    Pt centre;
    float rx = 0.0f, ry = 0.0f;
    if (!poolShape(centre, rx, ry)) return;
    const float gs = paintScale / 2.0f;
    const int gw = std::max(static_cast<int>(std::ceil(w * gs)), 1), gh = std::max(static_cast<int>(std::ceil(h * gs)), 1);
    if (!glowLayer.isValid() || glowLayer.getWidth() != gw || glowLayer.getHeight() != gh)
        glowLayer = juce::Image(juce::Image::ARGB, gw, gh, true);
    updatePool(centre, rx, ry, gs);
    if (poolAt.isEmpty()) return;
    juce::Image layer(juce::Image::ARGB, gw, gh, true);
    {
        juce::Graphics lg(layer);
        lg.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
        lg.drawImageAt(poolImage, poolAt.getX(), poolAt.getY());
    }
    const auto touched = juce::Rectangle<float>(centre.x - rx, centre.y - ry, 2.0f * rx, 2.0f * ry);
    g.saveState();
    g.reduceClipRegion(0, 60, getWidth(), std::max(getHeight() - 102, 0));
    compositeGlow(g, touched.expanded(2.0f / gs + 2.0f).getSmallestIntegerContainer(), layer);
    g.restoreState();
}

void StageView::paintBackdrop(juce::Graphics& g, float w, float h) {
    const juce::Rectangle<float> all{ 0.0f, 0.0f, w, h };
    if (g.getClipBounds().isEmpty()) return;
    if (zoom <= 1.001f) {
        blitSplit(g, backdropOpaque, backdrop, w, h);
        return;
    }

    const auto* theme = Theme::get();
    const auto q = [](double v, double quantum) { return static_cast<std::uint64_t>(stageQuantise(v, quantum)); };
    std::uint64_t key = q(zoom, 0.0005);
    key = stageHashMix(key, q(offset.x, 0.05));
    key = stageHashMix(key, q(offset.y, 0.05));
    key = stageHashMix(key, q(backdropScale, 0.01));
    key = stageHashMix(key, static_cast<std::uint64_t>(getWidth()) * 7919u + static_cast<std::uint64_t>(getHeight()));
    const double now = juce::Time::getMillisecondCounterHiRes();
    if (key != lastKey) {
        lastKey = key;
        keyChangedAt = now;
    }
    const bool photo = theme->nave.isValid();
    const auto zoomed = [&] {
        return backdropPlacement(w, h, theme->nave.getWidth(), theme->nave.getHeight())
            .scaled(zoom)
            .translated(offset.x, offset.y);
    };

    if (now - keyChangedAt >= kSettleMs || !photo) {
        if (!zoomedBackdrop.isValid() || zoomedBackdrop.getBounds() != photoLayer.getBounds() || zoomedKey != key) {
            if (!zoomedBackdrop.isValid() || zoomedBackdrop.getBounds() != photoLayer.getBounds())
                zoomedBackdrop = juce::Image(juce::Image::ARGB, photoLayer.getWidth(), photoLayer.getHeight(), true);
            else
                zoomedBackdrop.clear(zoomedBackdrop.getBounds());
            juce::Graphics zg(zoomedBackdrop);
            zg.addTransform(juce::AffineTransform::scale(backdropScale));
            zg.setImageResamplingQuality(juce::Graphics::mediumResamplingQuality);
            if (!photo)
                zg.fillAll(colour::ink);
            else
                zg.drawImageTransformed(theme->nave, zoomed());
            zoomedKey = key;
            backdropPending = false;
        }
        g.saveState();
        g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
        g.drawImage(zoomedBackdrop, all);
        g.restoreState();
    } else {
        // While the gesture goes on the photo is drawn live and cheaply; refresh repaints once it settles.
        backdropPending = true;
        lastLiveBackdrop = now;
        g.saveState();
        g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
        g.drawImageTransformed(theme->nave, zoomed());
        g.restoreState();
    }

    if (topFade.isValid() && backdropScale > 0.0f) {
        g.saveState();
        g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
        g.drawImageTransformed(topFade, juce::AffineTransform::scale(1.0f / backdropScale));
        g.restoreState();
    }
    juce::ColourGradient fade(hexAlpha(colour::ink, 0), 0.0f, h - 120.0f, colour::ink, 0.0f, h, false);
    fade.addColour(0.25, hexAlpha(colour::ink, 0x28));
    fade.addColour(0.5, hexAlpha(colour::ink, 0x80));
    fade.addColour(0.75, hexAlpha(colour::ink, 0xd7));
    g.setGradientFill(fade);
    g.fillRect(0.0f, h - 120.0f, w, 120.0f);
}

void StageView::paintRings(juce::Graphics& g, float w, float h) {
    const Pt centre = mainMic();
    const int top = static_cast<int>(std::lround(h * zoom * 0.575f + offset.y)) - 6;
    g.saveState();
    g.reduceClipRegion(0, top, getWidth(), std::max(getHeight() - top, 0));
    g.setFont(Theme::get()->font(10.0f, 0));
    for (const int radius : { 2, 5 }) {
        const float r = static_cast<float>(radius);
        juce::Path path;
        bool drawing = false, anyLine = false;
        for (int i = 0; i <= 96; ++i) {
            const float a = juce::MathConstants<float>::twoPi * static_cast<float>(i) / 96.0f;
            const float x = centre.x + r * std::cos(a), y = centre.y + r * std::sin(a);
            if (y - camY < 0.6f) {
                drawing = false;
                continue;
            }
            const Pt p = toScreen(x, y);
            if (!drawing)
                path.startNewSubPath(p);
            else {
                path.lineTo(p);
                anyLine = true;
            }
            drawing = true;
        }
        g.setColour(withAlphaFraction(kAccent, 0.16f));
        if (anyLine) g.strokePath(path, juce::PathStrokeType(1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));

        if (centre.y - camY >= 0.6f) {
            const Pt p = toScreen(centre.x + r, centre.y);
            if (p.x >= 40.0f && p.x < std::max(w - 80.0f, 0.0f) + 40.0f && p.y >= 0.0f && p.y < h && p.y < h - 50.0f) {
                const juce::String label = juce::String(radius) + " m";
                const juce::Rectangle<float> box(p.x + 5.0f, p.y - 13.0f, 40.0f, 12.0f);
                g.setColour(hexAlpha(kAccent, 0x73));
                if (bandsNow == nullptr) {
                    g.drawText(label, box, juce::Justification::centredLeft, true);
                } else {
                    // Recorded for bands: the label is drawn on this thread into an image of its own, shifted
                    // by whole device pixels (so its glyphs fall on the same pixels), and that image recorded.
                    const float s = paintScale;
                    const auto area = (box * s).getSmallestIntegerContainer().expanded(2);
                    if (!area.isEmpty() && area.getWidth() < 4096 && area.getHeight() < 4096) {
                        juce::Image image(juce::Image::ARGB, area.getWidth(), area.getHeight(), true);
                        {
                            juce::Graphics lg(image);
                            lg.addTransform(juce::AffineTransform::scale(s).translated(static_cast<float>(-area.getX()),
                                                                                        static_cast<float>(-area.getY())));
                            lg.setFont(g.getCurrentFont());
                            lg.setColour(hexAlpha(kAccent, 0x73));
                            lg.drawText(label, box, juce::Justification::centredLeft, true);
                        }
                        g.saveState();
                        g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
                        g.setOpacity(1.0f);
                        g.drawImageTransformed(image, juce::AffineTransform::translation(static_cast<float>(area.getX()),
                                                                                         static_cast<float>(area.getY()))
                                                          .scaled(1.0f / s));
                        g.restoreState();
                    }
                }
            }
        }
    }
    g.restoreState();
}

juce::String StageView::hintText(Pt& anchor) const {
    if (youHovered) {
        const auto b = youBounds();
        anchor = { b.getCentreX(), b.getY() };
        return "YOU  -  drag to hear the choir from somewhere else  -  double-click to put it back";
    }
    if (leadHovered) {
        const auto b = leadBounds();
        anchor = { b.getCentreX(), b.getY() - 16.0f };
        return paramOn("leadmute") ? "LEAD  (MUTED)  -  double-click to hear your vocal again"
                                   : "LEAD  -  drag to move  -  double-click to mute your vocal";
    }
    if (hovered >= 0 && hovered < kSingers && active(hovered)) {
        const auto b = figureBounds(hovered);
        anchor = { b.getCentreX(), b.getY() };
        const bool muted = paramOn(kSectionMuteIds[hovered / kSeats]);
        return sectionLabel(hovered / kSeats) +
               (muted ? "  (MUTED)  -  double-click to unmute" : "  -  drag to move  -  double-click to mute");
    }
    return {};
}

void StageView::paintHint(juce::Graphics& g, float w, float h) {
    Pt a;
    const juce::String text = hintText(a);
    if (text.isEmpty()) return;
    auto* theme = Theme::get();
    const juce::Font font = theme->font(12.0f, 1);
    const float pw = std::ceil(font.getStringWidthFloat(text)) + 24.0f;
    const float mx = std::max(w - 16.0f, 0.0f);
    const float my = std::max(std::max(h - 16.0f, 0.0f) - 64.0f, 0.0f);
    const float left = std::clamp(a.x - pw / 2.0f, 8.0f, std::max(mx - pw, 0.0f) + 8.0f);
    const float top = std::clamp(a.y - 34.0f, 72.0f, std::max(my - 26.0f, 0.0f) + 72.0f);
    const juce::Rectangle<float> panel{ left, top, std::min(pw, mx), std::min(26.0f, my) };
    theme->glassPanel(g, panel, 13.0f, 1.0f);
    g.setColour(kText);
    g.setFont(font);
    g.drawText(text, panel, juce::Justification::centred, true);
}

void StageView::paintLeadTag(juce::Graphics& g) {
    const auto b = leadBounds();
    const Pt o{ b.getX() + b.getWidth() / 2.0f - 22.0f, b.getY() - 19.0f };
    const juce::Colour c = paramOn("leadmute") ? kDim : kLeadColour;
    g.setColour(hexAlpha(colour::ink, 0xc7));
    g.fillRoundedRectangle(o.x, o.y, 44.0f, 16.0f, 8.0f);
    g.setColour(hexAlpha(c, 0x80));
    g.drawRoundedRectangle(o.x + 0.5f, o.y + 0.5f, 43.0f, 15.0f, 8.0f, 0.8f);
    g.setColour(c);
    g.setFont(Theme::get()->caps(9.0f));
    g.drawText("LEAD", juce::Rectangle<float>(o.x + 0.6f, o.y, 44.0f, 16.0f), juce::Justification::centred, true);
}

}  // namespace quillmora::ui
