// The figure image caches: greyed copies of the theme's figures, and figures already scaled to the height they
// are drawn at and darkened by a tint level, reached through a chain of half-octave reductions.

#include "ui/stage/StageView.h"

#include "ui/Palette.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quillmora::ui {

namespace {

// One over the square root of two: two steps halve the height.
constexpr float kHalfOctave = 0.70710677f;
constexpr std::size_t kSizedLimit = 1501;

// Copies of an Image share their pixel data, so they also share cache entries. Since the key is a
// mere address, each entry stores the source beside the result; a source freed earlier could pass
// its address on to another image.
const void* identityOf(const juce::Image& image) { return image.getPixelData(); }

std::uint8_t byte(float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

}  // namespace

juce::Image StageView::greyed(const juce::Image& src) const {
    if (!src.isValid()) return {};
    auto& entry = greyCache[identityOf(src)];
    if (entry.image.isValid()) return entry.image;

    juce::Image grey(juce::Image::ARGB, src.getWidth(), src.getHeight(), true);
    {
        // The context is closed before the pixels are opened below, so that all drawing has
        // reached them.
        juce::Graphics g(grey);
        g.drawImageAt(src, 0, 0);
    }
    juce::Image::BitmapData pixels(grey, juce::Image::BitmapData::readWrite);
    for (int y = 0; y < grey.getHeight(); ++y)
        for (int x = 0; x < grey.getWidth(); ++x) {
            const juce::Colour c = pixels.getPixelColour(x, y);
            // The weights add up to 1. Opaque white gives a luma of 1, a level of 140 and an alpha
            // of 204.
            const float luma = (0.3f * c.getRed() + 0.59f * c.getGreen() + 0.11f * c.getBlue()) / 255.0f;
            const std::uint8_t level = byte(0.55f * luma);
            const std::uint8_t alpha = byte(0.8f * static_cast<float>(c.getAlpha()) / 255.0f);
            pixels.setPixelColour(x, y, juce::Colour(level, level, level, alpha));
        }
    entry = { src, grey };
    return grey;
}

juce::Image StageView::sized(const juce::Image& src, int height, int tint) const {
    if (!src.isValid()) return {};
    const int srcH = src.getHeight(), srcW = src.getWidth();
    // Heights are rounded to even numbers so that neighbouring requests share an entry; never above the
    // source (nothing is enlarged) and never below 4 pixels unless the source itself is smaller.
    const std::int64_t even = ((static_cast<std::int64_t>(height) + 1) >> 1) << 1;
    // A height of 101 becomes 102, or 81 when the source is only 81 high; a height of 1 becomes 4.
    const int target = static_cast<int>(std::min<std::int64_t>(srcH, std::max<std::int64_t>(even, 4)));
    const int k = std::clamp(tint, 0, 7);
    const void* id = identityOf(src);

    // The tint fills 0 to 7, so no two pairs collide: height 102 with tint 3 gives 819.
    const auto sizedKey = std::make_pair(id, k + 8 * target);
    if (const auto found = sizedCache.find(sizedKey); found != sizedCache.end()) return found->second.image;

    int n = 0;
    float mipH = static_cast<float>(srcH);
    // Stops at the last step not below the target. From 400 to 150 it goes 282.8, 200 and stops,
    // as 141.4 would be too small; n is 2.
    while (n < 20 && mipH * kHalfOctave >= static_cast<float>(target)) {
        mipH *= kHalfOctave;
        ++n;
    }

    const auto mipKey = std::make_pair(id, 8 * n + k);
    juce::Image level;
    if (const auto found = mipCache.find(mipKey); found != mipCache.end()) {
        level = found->second.image;
    } else {
        if (n >= 1) {
            const int hm = std::max(static_cast<int>(std::lround(mipH)), 4);
            const int wm = std::max(static_cast<int>(std::lround(static_cast<double>(hm) * srcW / srcH)), 1);
            // Each level is reduced from the source itself, so resampling losses do not add up
            // along the chain.
            level = src.rescaled(wm, hm, juce::Graphics::highResamplingQuality);
        } else {
            level = src;
        }
        if (k > 0) {
            // A copy is needed because without reduction `level` shares its pixels with the
            // source. The untinted level then serves as the clip, which keeps the ink off the
            // transparent surroundings; tint 7 covers with 0.525.
            juce::Image tinted = level.createCopy();
            {
                juce::Graphics g(tinted);
                g.reduceClipRegion(level, {});
                g.setColour(colour::ink.withAlpha(0.075f * static_cast<float>(k)));
                g.fillAll();
            }
            level = tinted;
        }
        mipCache[mipKey] = { src, level };
    }

    // When the heights agree the result shares pixels with the cached level, perhaps even with the
    // source, so callers must not draw into it.
    juce::Image result = level;
    if (level.getHeight() != target) {
        const int w = std::max(
            static_cast<int>(std::lround(static_cast<double>(level.getWidth()) * target / level.getHeight())), 1);
        result = juce::Image(juce::Image::ARGB, w, target, true);
        juce::Graphics g(result);
        g.setImageResamplingQuality(juce::Graphics::mediumResamplingQuality);
        g.drawImage(level, 0, 0, w, target, 0, 0, level.getWidth(), level.getHeight());
    }
    // Emptied as a whole. The reduced levels in mipCache remain, so refilling needs no new
    // high-quality reduction of those.
    if (sizedCache.size() >= kSizedLimit) sizedCache.clear();
    sizedCache[sizedKey] = { src, result };
    return result;
}

}  // namespace quillmora::ui
