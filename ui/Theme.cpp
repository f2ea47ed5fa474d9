/*
 * Loads the embedded fonts and images when a theme is built, and paints panels and glows from
 * images that are rendered on first need and then reused. get() builds the shared theme, and the
 * window count releases it with both caches when it falls to zero. glassPanel and glowEllipse take
 * their pixel scale from cacheScale, reduce the request to a key of whole numbers, render on a
 * miss, and draw the stored image scaled back to logical units. Each cache has a pixel total
 * beside it that must change with it, because eviction goes by the total.
 */
#include "ui/Theme.h"

#include "ui/JuceCompat.h"

#include "BinaryData.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace quillmora::ui {

namespace {

Theme* theme = nullptr;
int windows = 0;
bool resizing = false;
// Zero means no scale has been measured yet, so a resize that begins before the first paint still
// measures one.
float lastScaleUsed = 0.0f;

std::map<std::int64_t, juce::Image>& panelCache() {
    static std::map<std::int64_t, juce::Image> cache;
    return cache;
}
std::int64_t panelPixelCount = 0;

// Ordered by colour (unsigned), then width, then height.
using LightKey = std::tuple<std::uint32_t, int, int>;
std::map<LightKey, juce::Image>& lightCache() {
    static std::map<LightKey, juce::Image> cache;
    return cache;
}
std::int64_t lightPixelCount = 0;

// Budgets count pixels, not bytes: at four bytes per ARGB pixel, 24 million pixels take about 96
// MB. The panel test uses >=, so a total of exactly 24000000 still fits.
constexpr std::int64_t kPanelBudget = 24000001;
constexpr std::int64_t kLightBudget = 8000001;
constexpr int kLargestGlow = 256;

// Pixel sizes round half to even; the origins of drawn images round half away from zero.
int roundEven(double v) { return static_cast<int>(std::nearbyint(v)); }

juce::Image decode(const char* data, int size) { return juce::ImageCache::getFromMemory(data, size); }

// The result can be null when the data gives no usable typeface; font() and caps() test for that
// and fall back to a default one.
juce::Typeface::Ptr typefaceFrom(const char* data, int size) {
    return juce::Typeface::createSystemTypefaceFor(data, static_cast<std::size_t>(size));
}

}  // namespace

Theme::Theme() {
    typefaces[0] = typefaceFrom(BinaryData::InterRegular_ttf, BinaryData::InterRegular_ttfSize);
    typefaces[1] = typefaceFrom(BinaryData::InterMedium_ttf, BinaryData::InterMedium_ttfSize);
    typefaces[2] = typefaceFrom(BinaryData::InterSemiBold_ttf, BinaryData::InterSemiBold_ttfSize);
    typefaces[3] = typefaceFrom(BinaryData::Cinzel_ttf, BinaryData::Cinzel_ttfSize);

    nave = decode(BinaryData::nave_jpg, BinaryData::nave_jpgSize);
    ambient = decode(BinaryData::ambient_jpg, BinaryData::ambient_jpgSize);
    knob = decode(BinaryData::knob_png, BinaryData::knob_pngSize);
    logo = decode(BinaryData::logo_png, BinaryData::logo_pngSize);
    mic = decode(BinaryData::mic_png, BinaryData::mic_pngSize);

    // The order fixes the indices in singers: rest at twice the section number, lit one after it.
    // Jade is section 2, so its lit figure is 2 * 2 + 1 = 5; the lead has 8 and 9.
    const std::pair<const char*, int> figures[10] = {
        { BinaryData::singer_rose_rest_png, BinaryData::singer_rose_rest_pngSize },
        { BinaryData::singer_rose_lit_png, BinaryData::singer_rose_lit_pngSize },
        { BinaryData::singer_amber_rest_png, BinaryData::singer_amber_rest_pngSize },
        { BinaryData::singer_amber_lit_png, BinaryData::singer_amber_lit_pngSize },
        { BinaryData::singer_jade_rest_png, BinaryData::singer_jade_rest_pngSize },
        { BinaryData::singer_jade_lit_png, BinaryData::singer_jade_lit_pngSize },
        { BinaryData::singer_sapphire_rest_png, BinaryData::singer_sapphire_rest_pngSize },
        { BinaryData::singer_sapphire_lit_png, BinaryData::singer_sapphire_lit_pngSize },
        { BinaryData::singer_lead_rest_png, BinaryData::singer_lead_rest_pngSize },
        { BinaryData::singer_lead_lit_png, BinaryData::singer_lead_lit_pngSize },
    };
    for (std::size_t i = 0; i < singers.size(); ++i) singers[i] = decode(figures[i].first, figures[i].second);

    // If the first figure did not decode, the mask stays empty and singerOutlineAt answers false
    // for every point.
    if (singers[0].isValid()) {
        outline = outlineOf(singers[0]);
        outlineWidth = singers[0].getWidth();
        outlineHeight = singers[0].getHeight();
    }
}

// The pointer holds only until release(), so fetch it again rather than keep it past the last
// window's closing.
Theme* Theme::get() {
    if (theme == nullptr) theme = new Theme();
    return theme;
}

void Theme::windowOpened() { ++windows; }

// A close without a matching open would take the count to -1; resetting it to 0 lets the next
// windowOpened() count from 1 again.
void Theme::windowClosed() {
    if (--windows <= 0) {
        windows = 0;
        release();
    }
}

int Theme::openWindows() { return windows; }

// The totals are zeroed with the maps, or the next images would be charged for ones already freed.
// The resize flag and the last scale are kept.
void Theme::release() {
    delete theme;
    theme = nullptr;
    panelCache().clear();
    lightCache().clear();
    panelPixelCount = 0;
    lightPixelCount = 0;
}

void Theme::setResizing(bool r) { resizing = r; }
bool Theme::isResizing() { return resizing; }
float Theme::lastScale() { return lastScaleUsed; }

// With a last scale of 2.0, a context at 1.25 gets 2.0 during a resize; after it, the same context
// gets 1.25, which is then the last scale.
float Theme::cacheScale(juce::Graphics& g) {
    if (resizing && lastScaleUsed > 0.0f) return lastScaleUsed;
    lastScaleUsed = std::max(g.getInternalContext().getPhysicalPixelScaleFactor(), 1.0f);
    return lastScaleUsed;
}

std::size_t Theme::panelCount() { return panelCache().size(); }
std::int64_t Theme::panelPixels() { return panelPixelCount; }
std::size_t Theme::glowCount() { return lightCache().size(); }
std::int64_t Theme::glowPixels() { return lightPixelCount; }

std::vector<std::uint8_t> Theme::outlineOf(const juce::Image& figure) {
    std::vector<std::uint8_t> mask;
    if (!figure.isValid()) return mask;
    const int w = figure.getWidth(), h = figure.getHeight();
    mask.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
    const juce::Image::BitmapData pixels(figure, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            bool inside = true;  // an RGB image is opaque everywhere
            // The ARGB test compares the whole unsigned word: alpha 64 gives at most 0x40ffffff,
            // which is below 0x41000000, so the colour bytes cannot change the answer.
            if (figure.getFormat() == juce::Image::SingleChannel)
                inside = *pixels.getPixelPointer(x, y) > 64;
            else if (figure.getFormat() == juce::Image::ARGB)
                inside = pixels.getPixelColour(x, y).getARGB() >= 0x41000000u;
            mask[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
                inside ? 1 : 0;
        }
    }
    return mask;
}

// The negated test also rejects NaN. Keeping u and v below 1 keeps the index inside the mask: in
// one of 248 by 448, (0.5, 0.5) is row 224, column 124, byte 224 * 248 + 124 = 55676.
bool Theme::singerOutlineAt(float u, float v) const {
    if (!(u >= 0.0f && u < 1.0f && v >= 0.0f && v < 1.0f) || outline.empty()) return false;
    const auto row = static_cast<std::size_t>(v * static_cast<float>(outlineHeight));
    const auto column = static_cast<std::size_t>(u * static_cast<float>(outlineWidth));
    return outline[row * static_cast<std::size_t>(outlineWidth) + column] != 0;
}

// A weight outside 0..3 or a missing typeface gives the default font, bold for 2 and 3 and plain
// otherwise.
juce::Font Theme::font(float size, int weight) const {
    if (weight >= 0 && weight < 4 && typefaces[static_cast<std::size_t>(weight)] != nullptr)
        return compat::FontOptions(typefaces[static_cast<std::size_t>(weight)]).withHeight(size);
    const bool heavy = weight == 2 || weight == 3;
    return compat::FontOptions(size, heavy ? juce::Font::bold : juce::Font::plain);
}

// Sets only the spacing, as a fraction of the height: at size 10, 0.14 adds 1.4 units per
// character. The text must already be in capitals.
juce::Font Theme::caps(float size, int) const {
    if (typefaces[2] != nullptr)
        return compat::FontOptions(typefaces[2]).withHeight(size).withKerningFactor(0.14f);
    return compat::FontOptions(size, juce::Font::bold).withKerningFactor(0.12f);
}

void Theme::glassPanel(juce::Graphics& g, juce::Rectangle<float> area, float radius, float strength) {
    // Read before the checks, so even a panel that is then rejected updates the last scale.
    const float s = cacheScale(g);
    if (!area.isFinite() || !std::isfinite(radius) || !std::isfinite(strength)) return;
    const int pw = roundEven(area.getWidth() * s);
    const int ph = roundEven(area.getHeight() * s);
    if (pw < 1 || ph < 1) return;
    const float r = radius * s;
    // Position is left out, so a moved panel reuses its image. Radius counts in quarter pixels and
    // strength in 255ths: radius 12 at scale 1.5 is 18 pixels and enters as 72.
    const auto key = (static_cast<std::int64_t>(pw) << 40) ^ (static_cast<std::int64_t>(ph) << 24) ^
                     (static_cast<std::int64_t>(roundEven(4.0 * r)) << 12) ^
                     (static_cast<std::int64_t>(roundEven(255.0 * strength)) << 2) ^
                     static_cast<std::int64_t>(roundEven(4.0 * s));

    auto& cache = panelCache();
    auto found = cache.find(key);
    if (found == cache.end()) {
        const int m = roundEven(28.0 * s);  // shadow radius
        const int d = roundEven(6.0 * s);   // shadow drop
        const float M = static_cast<float>(m + 2);
        // The margin M on each side leaves room for the shadow, and the extra d below for its
        // drop. At scale 1, a 200 by 100 panel has m = 28, d = 6 and M = 30, so its image is 260
        // by 166.
        juce::Image image(juce::Image::ARGB, pw + 2 * m + 4, ph + d + 2 * m + 4, true);
        {
            juce::Graphics ig(image);
            const auto fw = static_cast<float>(pw), fh = static_cast<float>(ph);

            juce::Path shadow;
            shadow.addRoundedRectangle(M, M + static_cast<float>(d), fw, fh, r);
            juce::DropShadow(juce::Colours::black.withAlpha(0.55f * strength), m, {}).drawForPath(ig, shadow);

            const auto alpha = [](double a) { return static_cast<juce::uint8>(std::clamp(roundEven(a), 0, 255)); };
            ig.setGradientFill(juce::ColourGradient(juce::Colour(0x00101116u).withAlpha(alpha(208.0 * strength)), M, M,
                                                    juce::Colour(0x00090a0du).withAlpha(alpha(200.0 * strength)), M,
                                                    M + fh, false));
            ig.fillRoundedRectangle(M, M, fw, fh, r);

            ig.setGradientFill(juce::ColourGradient(juce::Colours::white.withAlpha(0.16f * strength), M, M,
                                                    juce::Colours::white.withAlpha(0.03f * strength), M, M + fh,
                                                    false));
            // The inset of half a line width keeps the stroke within the panel's bounds; the max
            // stops a panel thinner than the line from getting a negative size.
            ig.drawRoundedRectangle(M + s / 2, M + s / 2, std::max(0.0f, fw - s), std::max(0.0f, fh - s), r, s);
        }
        const auto pixels = static_cast<std::int64_t>(image.getWidth()) * image.getHeight();
        // Eviction drops the whole cache before the new image goes in, so the total restarts at
        // that image's own size. One that exceeds the budget alone is still stored and drawn.
        if (panelPixelCount + pixels >= kPanelBudget) {
            cache.clear();
            panelPixelCount = pixels;
        } else {
            panelPixelCount += pixels;
        }
        found = cache.emplace(key, image).first;
    }

    // Tested after the cache is filled, so a call with an empty clip still prepares the image for
    // a later paint.
    if (g.isClipEmpty()) return;
    const juce::Image& image = found->second;
    // Width has no shadow drop added, so half the surplus gives back M = m + 2 for cached images
    // too.
    const float M = static_cast<float>((image.getWidth() - pw) / 2);
    // Rounding in physical pixels puts the panel's corner on a whole pixel. With x = 10.3, s = 1.5
    // and M = 44, 15.45 becomes 15 and the image starts at (15 - 44) / 1.5, about -19.33.
    const float ox = (std::round(area.getX() * s) - M) / s;
    const float oy = (std::round(area.getY() * s) - M) / s;
    juce::Graphics::ScopedSaveState save(g);
    g.setOpacity(1.0f);  // the caller's current colour must not fade the panel
    g.drawImageTransformed(image, juce::AffineTransform::scale(1.0f / s).translated(ox, oy));
}

void Theme::glowEllipse(juce::Graphics& g, juce::Point<float> centre, float radiusX, float radiusY,
                        juce::Colour colour) {
    // Written as negated comparisons so that NaN radii are rejected too; infinite ones get past
    // here and stop at the next line.
    if (!(radiusX > 0.5f) || !(radiusY > 0.1f) || colour.getAlpha() == 0) return;
    if (!centre.isFinite() || !std::isfinite(radiusX) || !std::isfinite(radiusY)) return;
    const float s = cacheScale(g);
    const int w0 = roundEven(2.0 * radiusX * s);
    const int h0 = roundEven(2.0 * radiusY * s);
    // One long axis is enough to make both sides 256: radii 100 by 10 at scale 2 need 400 by 40,
    // so a 256 by 256 image is stretched over them.
    const bool stretched = w0 > kLargestGlow || h0 > kLargestGlow;
    const auto evenUp = [](int v) { return std::max(2, v + (v & 1)); };
    const int w = stretched ? kLargestGlow : evenUp(w0);
    const int h = stretched ? kLargestGlow : evenUp(h0);

    auto& cache = lightCache();
    // Alpha is left out of the key and applied as opacity when drawing, so a glow that fades in or
    // out keeps using one image.
    const LightKey key { colour.withAlpha(static_cast<juce::uint8>(0xff)).getARGB(), w, h };
    auto found = cache.find(key);
    if (found == cache.end()) {
        // Checked before the new image is added, so the total can pass the budget by at most one
        // image, 256 * 256 = 65536 pixels.
        if (lightPixelCount >= kLightBudget) {
            cache.clear();
            lightPixelCount = 0;
        }
        juce::Image image(juce::Image::ARGB, w, h, true);
        {
            juce::Image::BitmapData pixels(image, juce::Image::BitmapData::writeOnly);
            for (int y = 0; y < h; ++y) {
                // Distances run from pixel centres, scaled so the ellipse lies at 1. In a 4 by 4
                // image, pixel (1, 1) has dx = dy = -0.25, distance 0.354 and alpha 165; the
                // corners lie beyond 1 and clamp to 0.
                const double dy = (y + 0.5) / h * 2.0 - 1.0;
                for (int x = 0; x < w; ++x) {
                    const double dx = (x + 0.5) / w * 2.0 - 1.0;
                    const double fall = std::clamp(1.0 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
                    pixels.setPixelColour(x, y, colour.withAlpha(static_cast<juce::uint8>(roundEven(255.0 * fall))));
                }
            }
        }
        lightPixelCount += static_cast<std::int64_t>(w) * h;
        found = cache.emplace(key, image).first;
    }

    const juce::Image& image = found->second;
    juce::Rectangle<float> target;
    if (stretched) {
        target = { centre.x - radiusX, centre.y - radiusY, 2 * radiusX, 2 * radiusY };
    } else {
        // Snapped to whole physical pixels and sized from the image, not the radii, so at scale s
        // image pixels map one to one. A stretched glow is resampled anyway and keeps its exact
        // bounds.
        target = { std::round(centre.x * s - static_cast<float>(w) / 2) / s,
                   std::round(centre.y * s - static_cast<float>(h) / 2) / s, static_cast<float>(w) / s,
                   static_cast<float>(h) / s };
    }
    juce::Graphics::ScopedSaveState save(g);
    g.setOpacity(colour.getFloatAlpha());
    g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
    g.drawImageTransformed(image, juce::AffineTransform::scale(target.getWidth() / static_cast<float>(w),
                                                               target.getHeight() / static_cast<float>(h))
                                      .translated(target.getX(), target.getY()));
}

}  // namespace quillmora::ui
