#pragma once
// The editor's shared visual stock: the embedded typefaces and images, the singer outline mask used for hit
// testing, the two font makers, and two cached drawing helpers (a glass panel with a soft drop shadow, a soft
// elliptical glow). One theme is shared by every open editor window and released when the last one closes.
//
// Message thread only: the singleton, the window count, the resize flag and the image caches are unguarded.

#include "ui/Palette.h"

#include <juce_graphics/juce_graphics.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmora::ui {

class Theme {
public:
    // The singleton, built on first use (fonts, images and the mask are loaded then).
    static Theme* get();

    // Editor windows count themselves here; when the last one closes the theme and both caches are freed.
    static void windowOpened();
    static void windowClosed();
    static int openWindows();
    // Deletes the theme and empties both image caches; the next get() loads everything again.
    static void release();

    // While the user resizes a window the cached drawings keep the last pixel scale, so that every
    // intermediate size does not fill the caches with images of passing scales.
    static void setResizing(bool resizing);
    static bool isResizing();
    static float lastScale();
    // The pixel scale cached drawings use for this context: its physical scale (at least 1), which becomes the
    // last scale, or the last scale unchanged while a resize is in progress.
    static float cacheScale(juce::Graphics& g);

    // What the caches hold, for tests and diagnostics.
    static std::size_t panelCount();
    static std::int64_t panelPixels();
    static std::size_t glowCount();
    static std::int64_t glowPixels();

    // Whether the normalised point (u, v) of a singer figure (0..1 across and down the image) is inside it.
    bool singerOutlineAt(float u, float v) const;

    // A font of the given height from typeface `weight` (0 regular, 1 medium, 2 semibold, 3 display).
    juce::Font font(float size, int weight) const;
    // Letter-spaced capitals of the given height; every call gets the semibold typeface whatever the weight.
    juce::Font caps(float size, int weight = 2) const;

    // A translucent dark panel over `area` with a soft shadow around and below it.
    void glassPanel(juce::Graphics& g, juce::Rectangle<float> area, float radius, float strength);
    // A soft glow that falls off linearly from full `colour` at the centre to nothing at the ellipse.
    void glowEllipse(juce::Graphics& g, juce::Point<float> centre, float radiusX, float radiusY, juce::Colour colour);

    // The outline mask of a figure image: one byte per pixel, 1 where its alpha is above 64.
    static std::vector<std::uint8_t> outlineOf(const juce::Image& figure);

    std::array<juce::Typeface::Ptr, 4> typefaces;  // regular, medium, semibold, display
    juce::Image nave;     // stage backdrop
    juce::Image ambient;  // window background
    juce::Image knob;     // rotary slider face
    juce::Image logo;     // header emblem
    juce::Image mic;      // the listener's microphone on the stage
    // Rest and lit figure of each section (rose, amber, jade, sapphire), then of the lead; all share one outline.
    std::array<juce::Image, 10> singers;
    std::vector<std::uint8_t> outline;  // mask of singers[0], row-major
    int outlineWidth = 0;
    int outlineHeight = 0;

private:
    Theme();
};

}  // namespace quillmora::ui
