#pragma once
// The few newer JUCE calls the editor is written against, in terms of the JUCE 7 we build with.
// Each one keeps the newer call's shape, so code written with it reads the same on either version.

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <utility>

namespace quillmora::ui::compat {

// A font description: a typeface (or the default sans-serif with style flags), a height and a kerning factor.
class FontOptions {
public:
    FontOptions() = default;
    explicit FontOptions(juce::Typeface::Ptr face) : typeface(std::move(face)) {}
    FontOptions(float heightIn, int styleFlagsIn) : height(heightIn), styleFlags(styleFlagsIn) {}

    FontOptions withHeight(float h) const { auto o = *this; o.height = h; return o; }
    FontOptions withStyle(int flags) const { auto o = *this; o.styleFlags = flags; return o; }
    FontOptions withKerningFactor(float k) const { auto o = *this; o.kerning = k; return o; }

    juce::Typeface::Ptr getTypeface() const { return typeface; }
    float getHeight() const { return height; }
    float getKerningFactor() const { return kerning; }

    juce::Font toFont() const {
        juce::Font f = typeface != nullptr ? juce::Font(typeface) : juce::Font(height, styleFlags);
        f.setHeight(height);
        if (kerning != 0.0f) f.setExtraKerningFactor(kerning);
        return f;
    }
    operator juce::Font() const { return toFont(); }

private:
    juce::Typeface::Ptr typeface;
    float height = 14.0f;
    int styleFlags = juce::Font::plain;
    float kerning = 0.0f;
};

// The width of a line of text in a font, without a glyph arrangement of one's own.
inline float stringWidth(const juce::Font& font, const juce::String& text) { return font.getStringWidthFloat(text); }

// A double as the shortest text that reads back to the same value, as JUCE's own value serialiser writes it.
inline juce::String serialiseDouble(double value) { return juce::var(value).toString(); }

// The per-display-frame callback with the frame's time stamp in seconds. JUCE 7 passes no time stamp, so the
// high-resolution clock at the moment of the callback stands in for it.
class VBlankAttachment {
public:
    VBlankAttachment() = default;
    VBlankAttachment(juce::Component* owner, std::function<void(double)> callback)
        : attachment(owner, [cb = std::move(callback)] {
              if (cb) cb(juce::Time::getMillisecondCounterHiRes() / 1000.0);
          }) {}

    bool isEmpty() { return attachment.isEmpty(); }

private:
    juce::VBlankAttachment attachment;
};

}  // namespace quillmora::ui::compat
