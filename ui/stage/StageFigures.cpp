// The figure layer: a warm pool of light under the choir, floor shadows and singing glows on one half-resolution
// layer, then every singer, the lead and the listener's microphone drawn back to front, with outlines for what is
// selected or hovered and the YOU tag last.

#include "ui/stage/StageView.h"

#include "ui/Palette.h"
#include "ui/Theme.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

namespace quillmora::ui {

namespace {

const juce::Colour kAccent = colour::gold;
const juce::Colour kLeadColour{ 0xfff0e6d4u };
constexpr std::size_t kShadowLimit = 1500;
constexpr std::size_t kRimLimit = 500;
constexpr std::size_t kGlowLimit = 64;
constexpr int kStretchedGlow = 256;  // the theme's largest glow image, in pixels

juce::Colour hexAlpha(juce::Colour c, int alpha) { return c.withAlpha(static_cast<juce::uint8>(alpha)); }

// Halves away from zero; a coordinate that is not a number or is far off screen stays a finite integer.
int roundAway(float v) {
    if (!(std::fabs(v) < 1.0e9f)) return std::isnan(v) ? 0 : (v > 0.0f ? 1000000000 : -1000000000);
    return static_cast<int>(std::round(v));
}

// Up to the next even number, and at least 2.
int evenAtLeastTwo(int v) { return std::max(v + (v & 1), 2); }

float smoothstep(float x) { return x * x * (3.0f - 2.0f * x); }

// The figure geometry at a stage point: foot point, pixels per metre, floor squash.
struct Geometry {
    juce::Point<float> foot;
    float ppm = 0.0f, squash = 0.0f;
};

constexpr float kHaloDirections[8][2] = { { -1, 0 }, { 1, 0 }, { 0, -1 }, { 0, 1 },
                                          { -0.7f, -0.7f }, { 0.7f, -0.7f }, { -0.7f, 0.7f }, { 0.7f, 0.7f } };

juce::AffineTransform placing(const juce::Image& image, juce::Rectangle<float> r) {
    return juce::AffineTransform::scale(r.getWidth() / static_cast<float>(image.getWidth()),
                                        r.getHeight() / static_cast<float>(image.getHeight()))
        .translated(r.getX(), r.getY());
}

// The white rim of an outline halo, drawn offscreen around `image` with a margin of m pixels on every side:
// the image's shape stamped at eight offsets of `offset` image pixels. A plain rim holds the stamps at `alpha`,
// laid over each other as they would be on the stage; a faint (muted) rim holds them in opaque white, so that
// overlapping stamps do not add up, with the figure's own shape cut out, and is drawn at `alpha` instead.
juce::Image makeRim(const juce::Image& image, float alpha, float offset, bool faint, int m) {
    juce::Image rim(juce::Image::ARGB, image.getWidth() + 2 * m, image.getHeight() + 2 * m, true);
    {
        juce::Graphics rg(rim);
        rg.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
        for (const auto& d : kHaloDirections) {
            rg.saveState();
            const float dx = faint ? static_cast<float>(roundAway(d[0] * offset)) : d[0] * offset;
            const float dy = faint ? static_cast<float>(roundAway(d[1] * offset)) : d[1] * offset;
            rg.reduceClipRegion(image, juce::AffineTransform::translation(static_cast<float>(m) + dx, static_cast<float>(m) + dy));
            rg.setColour(faint ? juce::Colours::white : withAlphaFraction(juce::Colours::white, alpha));
            rg.fillAll();
            rg.restoreState();
        }
    }
    if (faint) {
        juce::Image::BitmapData rimPixels(rim, juce::Image::BitmapData::readWrite);
        const juce::Image::BitmapData figure(image, juce::Image::BitmapData::readOnly);
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x) {
                const int a = figure.getPixelPointer(x, y)[juce::PixelARGB::indexA];
                if (a <= 0) continue;
                juce::uint8* p = rimPixels.getPixelPointer(x + m, y + m);
                for (int c = 0; c < 4; ++c) p[c] = static_cast<juce::uint8>(p[c] * (256 - a) / 256);
            }
    }
    return rim;
}

// A white rim around image `image` drawn at `r`: the image's shape stamped at eight offsets; the image drawn
// afterwards covers the middle. A faint (muted) rim is made offscreen instead (see makeRim).
void halo(juce::Graphics& g, const juce::Image& image, juce::Rectangle<float> r, float alpha, float offset, bool faint) {
    if (!image.isValid() || r.isEmpty()) return;
    if (!faint || image.getFormat() != juce::Image::ARGB) {
        for (const auto& d : kHaloDirections) {
            const auto stamp = r.translated(d[0] * offset, d[1] * offset);
            g.saveState();
            // The stamp's own rectangle first (a pixel wider than the image reaches): the image mask is then
            // built over that small area instead of over the whole figure layer.
            g.reduceClipRegion(stamp.expanded(1.0f).getSmallestIntegerContainer());
            g.reduceClipRegion(image, placing(image, stamp));
            g.setColour(withAlphaFraction(juce::Colours::white, alpha));
            g.fillAll();
            g.restoreState();
        }
        return;
    }
    const float k = std::max(static_cast<float>(image.getWidth()) / r.getWidth(),
                             static_cast<float>(image.getHeight()) / r.getHeight());
    if (!(k > 0.0f && k < 64.0f)) return;
    const int m = static_cast<int>(std::ceil(2.0f * k)) + 1;
    const juce::Image rim = makeRim(image, alpha, offset * k, true, m);
    const float sx = r.getWidth() / static_cast<float>(image.getWidth()), sy = r.getHeight() / static_cast<float>(image.getHeight());
    g.setOpacity(std::clamp(alpha, 0.0f, 1.0f));
    g.drawImageTransformed(rim, juce::AffineTransform::translation(static_cast<float>(-m), static_cast<float>(-m))
                                    .scaled(sx, sy)
                                    .translated(r.getX(), r.getY()));
    g.setOpacity(1.0f);
}

}  // namespace

std::vector<std::pair<float, int>> StageView::depthOrder() const {
    std::vector<std::pair<float, int>> order;
    order.reserve(kSingers + 1);
    for (int i = 0; i < kSingers; ++i)
        if (active(i)) order.emplace_back(position(i).y, i);
    order.emplace_back(leadAnchor.y, -1);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return order;
}

std::size_t StageView::listenerSlot(const std::vector<std::pair<float, int>>& order, float micY) {
    for (std::size_t i = 0; i < order.size(); ++i)
        if (order[i].first < micY) return i;
    return order.size();
}

juce::Rectangle<float> StageView::micRect() const {
    const auto* theme = Theme::get();
    const Pt m = mainMic();
    const Pt p = toScreen(m);
    const float d = std::max(m.y - camY, 0.25f);
    const float hm = std::max(12.0f, figureScale * 0.85f * 1.12f * focalPx / d);
    const float h = 0.98f * hm;
    const float am = theme->mic.isValid() && theme->mic.getHeight() > 0
                         ? static_cast<float>(theme->mic.getWidth()) / static_cast<float>(theme->mic.getHeight())
                         : 0.35f;
    return { p.x - am * h / 2.0f, p.y + 0.035f * hm - h, am * h, h };
}

void StageView::paintFigures(juce::Graphics& g) {
    auto* theme = Theme::get();
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    const auto order = depthOrder();
    const auto geometry = [this](Pt at) {
        Geometry geo;
        geo.foot = toScreen(at);
        const float d = std::max(at.y - camY, 0.25f);
        geo.ppm = focalPx / d;
        const float q = floorK / (d * focalPx);
        geo.squash = q < 0.05f ? 0.065f : 1.3f * std::min(1.0f, q);
        return geo;
    };
    const bool solo = paramOn("leadsolo");
    const bool sectionMuted[4] = { solo || paramOn(kSectionMuteIds[0]), solo || paramOn(kSectionMuteIds[1]),
                                   solo || paramOn(kSectionMuteIds[2]), solo || paramOn(kSectionMuteIds[3]) };
    const auto mutedSection = [&sectionMuted](int section) { return sectionMuted[section]; };
    const auto intensity = [&](int i) {
        return mutedSection(i / kSeats) ? 0.0f : std::clamp(1.6f * debug.singers[static_cast<std::size_t>(i)].singerLevel, 0.0f, 1.0f);
    };

    // Pool, shadows and glows on one half-resolution layer.
    const float gs = paintScale / 2.0f;
    const int gw = std::max(static_cast<int>(std::ceil(w * gs)), 1), gh = std::max(static_cast<int>(std::ceil(h * gs)), 1);
    juce::Rectangle<int> dirty;  // the rest of the layer is still clear from before
    if (!glowLayer.isValid() || glowLayer.getWidth() != gw || glowLayer.getHeight() != gh)
        glowLayer = juce::Image(juce::Image::ARGB, gw, gh, true);
    else
        dirty = glowDirty.getIntersection(glowLayer.getBounds());
    // While a frame is recorded for bands the layer is recorded as well, then cleared and painted in bands of
    // its rows; otherwise it is painted here.
    std::unique_ptr<PaintRecorder> glowRecording;
    if (bandsNow != nullptr)
        glowRecording = std::make_unique<PaintRecorder>(1.0f, glowLayer.getBounds());
    else if (!dirty.isEmpty())
        glowLayer.clear(dirty);
    // Where the layer holds anything, in component pixels: only that part is composited (the rest is clear).
    juce::Rectangle<float> touched;
    const auto touch = [&touched](Pt c, float rx, float ry) {
        touched = touched.getUnion(juce::Rectangle<float>(c.x - rx, c.y - ry, 2.0f * rx, 2.0f * ry));
    };
    {
        std::optional<juce::Graphics> layerGraphics;
        if (glowRecording != nullptr)
            layerGraphics.emplace(*glowRecording);
        else
            layerGraphics.emplace(glowLayer);
        juce::Graphics& gl = *layerGraphics;
        gl.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
        Pt pool;
        float poolRx = 0.0f, poolRy = 0.0f;
        if (!poolInStill && poolShape(pool, poolRx, poolRy)) {
            updatePool(pool, poolRx, poolRy, gs);
            if (!poolAt.isEmpty()) gl.drawImageAt(poolImage, poolAt.getX(), poolAt.getY());
            touch(pool, poolRx, poolRy);
        }
        for (const auto& [key, i] : order) {
            if (i < 0) continue;
            const int section = i / kSeats;
            const Geometry geo = geometry(position(i));
            const float hf = std::max(12.0f, figureScale * 0.85f * geo.ppm);
            const float rx = 0.5f * hf, ry = geo.squash * rx;
            const int sw = evenAtLeastTwo(static_cast<int>(std::lround(2.0f * rx * gs)));
            const int sh = evenAtLeastTwo(static_cast<int>(std::lround(2.0f * ry * gs)));
            auto& stamp = shadowStamps[static_cast<std::size_t>(section)];
            if (!stamp.isValid()) {
                stamp = juce::Image(juce::Image::ARGB, 160, 160, true);
                juce::Graphics sg(stamp);
                theme->glowEllipse(sg, { 80.0f, 80.0f }, 80.0f, 80.0f, hexAlpha(colour::section[section], 0x1a));
                theme->glowEllipse(sg, { 80.0f, 81.0f }, 43.2f, 43.2f, hexAlpha(juce::Colours::black, 0x99));
            }
            const auto shadowKey = std::make_tuple(section, sw, sh);
            auto found = shadowCache.find(shadowKey);
            if (found == shadowCache.end()) {
                if (shadowCache.size() > kShadowLimit) shadowCache.clear();
                juce::Image shadow(juce::Image::ARGB, sw, sh, true);
                {
                    juce::Graphics sg(shadow);
                    sg.setImageResamplingQuality(juce::Graphics::mediumResamplingQuality);
                    sg.drawImage(stamp, 0, 0, sw, sh, 0, 0, 160, 160);
                }
                found = shadowCache.emplace(shadowKey, shadow).first;
            }
            gl.setOpacity(mutedSection(section) ? 0.12f : 1.0f);
            const int sx = roundAway(geo.foot.x * gs - static_cast<float>(sw) / 2.0f);
            const int sy = roundAway(geo.foot.y * gs - static_cast<float>(sh) / 2.0f);
            gl.drawImageAt(found->second, sx, sy);
            touched = touched.getUnion(juce::Rectangle<float>(static_cast<float>(sx), static_cast<float>(sy),
                                                              static_cast<float>(sw), static_cast<float>(sh)) / gs);
            gl.setOpacity(1.0f);

            const float e = intensity(i);
            if (e > 0.02f) {
                // Given in layer pixels, so that the glow images are made at the layer's resolution and copied
                // one to one, rather than made at component resolution and shrunk every frame.
                const Pt head{ geo.foot.x, geo.foot.y - 0.5f * hf };
                theme->glowEllipse(gl, geo.foot * gs, rx * gs, ry * gs, withAlphaFraction(colour::section[section], 0.28f * e));
                theme->glowEllipse(gl, head * gs, 0.9f * hf * gs, 0.9f * hf * gs, withAlphaFraction(colour::section[section], 0.22f * e));
                touch(geo.foot, rx, ry);
                touch(head, 0.9f * hf, 0.9f * hf);
            }
        }
    }
    if (glowRecording != nullptr) {
        replayInBands(*bandsNow, *glowRecording, glowLayer, glowLayer.getBounds(), 4 * (bandsNow->size() + 1), {},
                      [&dirty](juce::Image& view, juce::Rectangle<int> rows) {
                          if (const auto stale = dirty.getIntersection(rows); !stale.isEmpty())
                              view.clear(stale - rows.getPosition());
                      });
    }
    const auto composited = touched.expanded(2.0f / gs + 2.0f).getSmallestIntegerContainer();
    glowDirty = touched.isEmpty() ? juce::Rectangle<int>() : (composited.toFloat() * gs).getSmallestIntegerContainer().expanded(2);
    if (!touched.isEmpty()) compositeGlow(g, composited);

    // Figures, back to front, the listener in its place among them.
    const std::size_t youAt = listenerSlot(order, mainMic().y);
    const float ps = paintScale;
    for (std::size_t n = 0; n <= order.size(); ++n) {
        if (n == youAt) paintYou(g);
        if (n == order.size()) break;
        const int i = order[n].second;
        if (i < 0) {
            const bool muted = paramOn("leadmute");
            const float l = muted ? 0.0f : leadLight;
            const Geometry geo = geometry(leadAnchor);
            const float hf = std::max(12.0f, figureScale * 0.85f * 1.06f * geo.ppm);
            const Pt p = geo.foot;
            deviceGlow(g, p, 0.56f * hf, 0.56f * hf * geo.squash,
                               withAlphaFraction(kLeadColour, muted ? 0.03f : 0.12f + 0.26f * l));
            deviceGlow(g, { p.x, p.y + 0.01f * hf }, 0.27f * hf, 0.27f * hf * geo.squash,
                               hexAlpha(juce::Colours::black, 0x99));
            if (l > 0.02f)
                deviceGlow(g, { p.x, p.y - 0.5f * hf }, 0.95f * hf, 0.95f * hf, withAlphaFraction(kLeadColour, 0.2f * l));
            const auto bounds = leadBounds();
            const int px = static_cast<int>(std::lround(bounds.getHeight() * ps));
            const juce::Image rest = sized(muted ? greyed(theme->singers[8]) : theme->singers[8], px, 0);
            if (!rest.isValid()) continue;
            if (leadSelected) {
                const float rx = 0.38f * hf, ry = rx * geo.squash;
                g.setColour(hexAlpha(juce::Colours::white, 0xe6));
                g.drawEllipse(p.x - rx, p.y - ry, 2.0f * rx, 2.0f * ry, 1.4f);
            }
            if (leadSelected || leadHovered)
                halo(g, rest, bounds, (leadSelected ? 0.95f : 0.55f) * (muted ? 0.35f : 1.0f), leadSelected ? 1.4f : 1.0f,
                     muted);
            g.setOpacity(muted ? 0.28f : 1.0f);
            g.drawImageTransformed(rest, placing(rest, bounds));
            if (l > 0.01f) {
                const juce::Image lit = sized(theme->singers[9], px, 0);
                if (lit.isValid()) {
                    g.setOpacity(smoothstep(l));
                    g.drawImageTransformed(lit, placing(lit, bounds));
                }
            }
            g.setOpacity(1.0f);
            continue;
        }

        const int section = i / kSeats;
        const bool muted = mutedSection(section);
        const float e = intensity(i);
        const bool selected = selection[static_cast<std::size_t>(i)];
        const bool sectionHovered = hovered >= 0 && hovered / kSeats == section && dragMode == 0;
        const Pt at = position(i);
        const Geometry geo = geometry(at);
        const float hf = std::max(12.0f, figureScale * 0.85f * geo.ppm);
        g.saveState();
        g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
        const float depthShare = std::clamp((at.y - viewBox[2]) / std::max(viewBox[3] - viewBox[2], 0.5f), 0.0f, 1.0f);
        const int tint = selected ? 0 : static_cast<int>(std::lround(4.0f * depthShare));
        const int px = static_cast<int>(std::lround(0.96f * hf * ps));
        const auto& restSource = theme->singers[static_cast<std::size_t>(2 * section)];
        const juce::Image rest = sized(muted ? greyed(restSource) : restSource, px, tint);
        if (selected) {
            const float rx = 0.36f * hf, ry = rx * geo.squash;
            g.setColour(hexAlpha(juce::Colours::white, 0xe6));
            g.drawEllipse(geo.foot.x - rx, geo.foot.y - ry, 2.0f * rx, 2.0f * ry, 1.4f);
        }
        if (rest.isValid()) {
            const auto r = figureBounds(i);
            const int ix = roundAway(r.getCentreX() * ps - static_cast<float>(rest.getWidth()) / 2.0f);
            const int iy = roundAway(r.getCentreY() * ps - static_cast<float>(rest.getHeight()) / 2.0f);
            if (selected || sectionHovered) {
                // The singer's image sits on whole device pixels, so its rim is the same every frame: made once.
                const float alpha = (selected ? 0.95f : 0.5f) * (muted ? 0.35f : 1.0f);
                const bool faint = muted && rest.getFormat() == juce::Image::ARGB;
                const int m = static_cast<int>(std::ceil(2.0f * ps)) + 1;
                const juce::Image rim = outlineRim(rest, alpha, (selected ? 1.4f : 1.0f) * ps, faint, m);
                g.setOpacity(faint ? std::clamp(alpha, 0.0f, 1.0f) : 1.0f);
                g.drawImageTransformed(rim, juce::AffineTransform::translation(static_cast<float>(ix - m), static_cast<float>(iy - m))
                                                .scaled(1.0f / ps));
            }
            const auto onePixelEach = juce::AffineTransform::translation(static_cast<float>(ix), static_cast<float>(iy))
                                          .scaled(1.0f / ps);
            g.setOpacity(muted ? 0.28f : 1.0f);
            g.drawImageTransformed(rest, onePixelEach);
            if (e > 0.01f) {
                const juce::Image lit = sized(theme->singers[static_cast<std::size_t>(2 * section + 1)], px, tint);
                if (lit.isValid()) {
                    g.setOpacity(smoothstep(e));
                    g.drawImageTransformed(lit, onePixelEach);
                }
            }
            g.setOpacity(1.0f);
        }
        g.restoreState();
    }

    if (!textDeferred) paintYouTag(g);
}

void StageView::paintYouTag(juce::Graphics& g) {
    auto* theme = Theme::get();
    const auto mic = micRect();
    const juce::Rectangle<float> tag{ mic.getRight() + 5.0f, mic.getY() - 19.0f, 38.0f, 16.0f };
    g.setColour(hexAlpha(colour::ink, 0xc7));
    g.fillRoundedRectangle(tag, 8.0f);
    g.setColour(hexAlpha(kAccent, 0x73));
    g.drawRoundedRectangle(tag.getX() + 0.5f, tag.getY() + 0.5f, 37.0f, 15.0f, 8.0f, 0.8f);
    g.setColour(kAccent);
    g.setFont(theme->caps(9.0f));
    g.drawText("YOU", juce::Rectangle<float>(tag.getX() + 0.6f, tag.getY(), 38.0f, 16.0f), juce::Justification::centred, true);
}

juce::Image StageView::outlineRim(const juce::Image& image, float alpha, float offset, bool faint, int margin) const {
    const auto key = std::make_tuple(image.getPixelData(), withAlphaFraction(juce::Colours::white, alpha).getAlpha() * 2 + (faint ? 1 : 0),
                                     static_cast<int>(std::lround(offset * 256.0f)), margin);
    if (const auto found = rimCache.find(key); found != rimCache.end()) return found->second.image;
    if (rimCache.size() >= kRimLimit) rimCache.clear();
    const juce::Image rim = makeRim(image, alpha, offset, faint, margin);
    rimCache[key] = { image, rim };
    return rim;
}

bool StageView::poolShape(Pt& centre, float& rx, float& ry) const {
    int count = 0;
    Pt mean;
    for (int i = 0; i < kSingers; ++i)
        if (active(i)) {
            mean += position(i);
            ++count;
        }
    if (count == 0) return false;
    mean /= static_cast<float>(count);
    centre = toScreen(mean);
    const float d = std::max(mean.y - camY, 0.25f);
    const float q = floorK / (d * focalPx);
    rx = (viewBox[1] - viewBox[0]) / 2.0f * focalPx / d;
    ry = rx * 1.4f * (q < 0.05f ? 0.05f : std::min(1.0f, q));
    return true;
}

void StageView::updatePool(Pt p, float rx, float ry, float gs) {
    // The pool spans most of the stage and is drawn stretched; it changes only with the layout, so its pixels
    // are kept and copied in while it stays the same.
    const std::array<float, 5> key{ p.x, p.y, rx, ry, gs };
    if (key == poolKey && poolImage.isValid()) return;
    poolKey = key;
    const auto box = juce::Rectangle<float>((p.x - rx) * gs, (p.y - ry) * gs, 2.0f * rx * gs, 2.0f * ry * gs).expanded(4.0f);
    poolAt = box.getIntersection(glowLayer.getBounds().toFloat()).getSmallestIntegerContainer().getIntersection(glowLayer.getBounds());
    poolImage = juce::Image(juce::Image::ARGB, std::max(poolAt.getWidth(), 1), std::max(poolAt.getHeight(), 1), true);
    if (poolAt.isEmpty()) return;
    juce::Graphics pg(poolImage);
    pg.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
    pg.addTransform(juce::AffineTransform::scale(gs).translated(static_cast<float>(-poolAt.getX()), static_cast<float>(-poolAt.getY())));
    Theme::get()->glowEllipse(pg, p, rx, ry, hexAlpha(kAccent, 0x26));
}

void StageView::compositeGlow(juce::Graphics& g, juce::Rectangle<int> area, const juce::Image& layer) {
    // The layer has half the device resolution, so every layer pixel covers 2 x 2 device pixels. Letting the
    // renderer scale it up costs a resampled blend over the whole area each frame; instead the layer is doubled
    // here by plain pixel copies into a device-resolution image, whose pieces are then blended one pixel per
    // pixel: for each band of rows only the stretch that holds anything (a clear pixel leaves the stage as is).
    const float gs = paintScale / 2.0f;
    const int gw = layer.getWidth(), gh = layer.getHeight();
    if (area.isEmpty() || gw <= 0 || gh <= 0) return;
    if (!glowFull.isValid() || glowFull.getWidth() != 2 * gw || glowFull.getHeight() != 2 * gh)
        glowFull = juce::Image(juce::Image::ARGB, 2 * gw, 2 * gh, true);

    const auto layerIndex = [gs](int component, int limit) {
        return std::clamp(static_cast<int>(std::floor(static_cast<float>(component) * gs)), 0, limit);
    };
    const int c0 = layerIndex(area.getX(), gw), c1 = std::min(layerIndex(area.getRight(), gw) + 1, gw);
    const int rows0 = layerIndex(area.getY(), gh), rows1 = std::min(layerIndex(area.getBottom(), gh) + 1, gh);
    if (c1 <= c0 || rows1 <= rows0) return;

    constexpr int kBand = 4;  // layer rows per band
    struct Piece {
        int x, y, w, h;  // device pixels
    };
    std::vector<Piece> pieces;
    {
        const juce::Image::BitmapData pixels(layer, juce::Image::BitmapData::readOnly);
        juce::Image::BitmapData full(glowFull, juce::Image::BitmapData::readWrite);
        // Doubles the bands of rows from..to (layer rows, from on the band grid) into `out`.
        const auto doubleRows = [&](int from, int to, std::vector<Piece>& out) {
            for (int r0 = from; r0 < to; r0 += kBand) {
                const int r1 = std::min(r0 + kBand, to);
                int first = c1, last = c0 - 1;
                for (int y = r0; y < r1; ++y) {
                    const auto* row = reinterpret_cast<const juce::uint32*>(pixels.getLinePointer(y));
                    int x = c0;
                    while (x < c1 && row[x] == 0) ++x;
                    if (x == c1) continue;
                    first = std::min(first, x);
                    int end = c1 - 1;
                    while (end > last && row[end] == 0) --end;
                    last = std::max(last, end);
                }
                if (last < first) continue;
                for (int y = r0; y < r1; ++y) {
                    const auto* row = reinterpret_cast<const juce::uint32*>(pixels.getLinePointer(y));
                    auto* upper = reinterpret_cast<juce::uint32*>(full.getLinePointer(2 * y));
                    auto* lower = reinterpret_cast<juce::uint32*>(full.getLinePointer(2 * y + 1));
                    for (int x = first; x <= last; ++x) {
                        const juce::uint32 p = row[x];
                        upper[2 * x] = upper[2 * x + 1] = lower[2 * x] = lower[2 * x + 1] = p;
                    }
                }
                out.push_back({ 2 * first, 2 * r0, 2 * (last - first + 1), 2 * (r1 - r0) });
            }
        };
        const int bandTotal = (rows1 - rows0 + kBand - 1) / kBand;
        if (bandsNow != nullptr && bandTotal >= 16) {
            // Threads write disjoint rows of glowFull; the pieces are put together in row order.
            const int n = std::min(4 * (bandsNow->size() + 1), bandTotal);
            std::vector<std::vector<Piece>> parts(static_cast<std::size_t>(n));
            bandsNow->run(n, [&](int k) {
                const int from = rows0 + kBand * (bandTotal * k / n), to = std::min(rows0 + kBand * (bandTotal * (k + 1) / n), rows1);
                doubleRows(from, to, parts[static_cast<std::size_t>(k)]);
            });
            for (const auto& part : parts) pieces.insert(pieces.end(), part.begin(), part.end());
        } else {
            pieces.reserve(static_cast<std::size_t>(bandTotal));
            doubleRows(rows0, rows1, pieces);
        }
    }
    g.saveState();
    g.reduceClipRegion(area);
    g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
    for (const auto& piece : pieces)
        g.drawImageTransformed(glowFull.getClippedImage({ piece.x, piece.y, piece.w, piece.h }),
                               juce::AffineTransform::translation(static_cast<float>(piece.x), static_cast<float>(piece.y))
                                   .scaled(1.0f / paintScale));
    g.restoreState();
}

void StageView::deviceGlow(juce::Graphics& g, Pt centre, float rx, float ry, juce::Colour colour) {
    auto* theme = Theme::get();
    const float s = paintScale;
    // Small glows are already copied one device pixel per pixel by the theme; only a glow larger than its
    // largest glow image is drawn stretched, resampled on every paint.
    const bool large = 2.0f * rx * s > static_cast<float>(kStretchedGlow) || 2.0f * ry * s > static_cast<float>(kStretchedGlow);
    const juce::Rectangle<float> device = juce::Rectangle<float>(centre.x - rx, centre.y - ry, 2.0f * rx, 2.0f * ry) * s;
    if (!glowCacheEnabled || !large || colour.getAlpha() == 0 || !device.isFinite() || device.getWidth() > 8192.0f ||
        device.getHeight() > 8192.0f) {
        theme->glowEllipse(g, centre, rx, ry, colour);
        return;
    }
    const auto bits = [](float v) {
        std::uint32_t u = 0;
        std::memcpy(&u, &v, sizeof u);
        return u;
    };
    const GlowKey key{ bits(centre.x), bits(centre.y), bits(rx), bits(ry), bits(s), colour.withAlpha(static_cast<juce::uint8>(255)).getARGB() };
    auto found = glowCache.find(key);
    if (found == glowCache.end()) {
        // A glow in motion changes every frame: it is kept once it has been asked for twice.
        if (glowSeen.size() > kGlowLimit) glowSeen.clear();
        if (glowSeen.insert(key).second) {
            theme->glowEllipse(g, centre, rx, ry, colour);
            return;
        }
        if (glowCache.size() >= kGlowLimit) glowCache.clear();
        // The stretched glow at full strength, drawn as the stage would draw it but shifted by whole device
        // pixels into an image of its own; the stage then receives it at the glow's opacity, pixel for pixel.
        const auto area = device.getSmallestIntegerContainer();
        juce::Image image(juce::Image::ARGB, std::max(area.getWidth(), 1), std::max(area.getHeight(), 1), true);
        {
            juce::Graphics ig(image);
            ig.addTransform(juce::AffineTransform::scale(s).translated(static_cast<float>(-area.getX()), static_cast<float>(-area.getY())));
            theme->glowEllipse(ig, centre, rx, ry, colour.withAlpha(static_cast<juce::uint8>(255)));
        }
        found = glowCache.emplace(key, std::make_pair(area.getPosition(), image)).first;
    }
    const auto& [at, image] = found->second;
    g.saveState();
    g.setOpacity(colour.getFloatAlpha());
    g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
    g.drawImageTransformed(image, juce::AffineTransform::translation(static_cast<float>(at.x), static_cast<float>(at.y)).scaled(1.0f / s));
    g.restoreState();
}

void StageView::paintYou(juce::Graphics& g) {
    auto* theme = Theme::get();
    const Pt m = mainMic();
    const Pt p = toScreen(m);
    const float d = std::max(m.y - camY, 0.25f);
    const float ppm = focalPx / d;
    const float q = floorK / (d * focalPx);
    const float b = std::max(16.0f, figureScale * 0.85f * 1.12f * ppm);
    const float rx = 0.55f * b, ry = 1.3f * rx * (q < 0.05f ? 0.05f : std::min(1.0f, q));

    deviceGlow(g, p, 1.7f * rx, 1.7f * ry, hexAlpha(kAccent, 0x4c));
    g.setColour(hexAlpha(kAccent, 0xcc));
    g.drawEllipse(p.x - rx, p.y - ry, 2.0f * rx, 2.0f * ry, 1.2f);

    const auto mic = micRect();
    deviceGlow(g, { mic.getX() + 0.5f * mic.getWidth(), mic.getY() + 0.13f * mic.getHeight() }, 0.32f * mic.getHeight(),
                       0.32f * mic.getHeight(), hexAlpha(kAccent, youHovered || youSelected ? 0x99 : 0x59));
    if (youSelected) {
        g.setColour(hexAlpha(juce::Colours::white, 0xe6));
        g.drawEllipse(p.x - rx - 4.0f, p.y - ry - 3.0f, 2.0f * rx + 8.0f, 2.0f * ry + 6.0f, 1.4f);
    }
    const juce::Image image = sized(theme->mic, static_cast<int>(std::lround(mic.getHeight() * paintScale)), 0);
    g.setOpacity(1.0f);
    if (image.isValid()) g.drawImageTransformed(image, placing(image, mic));
}

}  // namespace quillmora::ui
