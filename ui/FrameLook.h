#pragma once
// The look a window paints through when it should let a view find the window's own pixels under its painting:
// the stage paints a large frame in bands on several threads straight into them.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace quillmora::ui {

// The software renderer, keeping track of the transform from user space to the pixels of the image it was made
// over. A window paints through the context its top-level component's look-and-feel makes, so where that is
// FrameLook, the stage can find the window's pixels under its own painting and fill its bands there directly.
class FrameContext final : public juce::LowLevelGraphicsSoftwareRenderer {
public:
    FrameContext(const juce::Image& image, juce::Point<int> origin, const juce::RectangleList<int>& initialClip);

    const juce::Image& image() const noexcept { return target; }
    // User space to the image's pixels, as this context maps it now.
    const juce::AffineTransform& transform() const noexcept { return states.back().transform; }
    // False inside a transparency layer, which is drawn on an image of its own.
    bool drawsOnImage() const noexcept { return states.back().layers == 0; }

    void setOrigin(juce::Point<int>) override;
    void addTransform(const juce::AffineTransform&) override;
    void saveState() override;
    void restoreState() override;
    void beginTransparencyLayer(float opacity) override;
    void endTransparencyLayer() override;

private:
    struct State {
        juce::AffineTransform transform;
        int layers = 0;
    };
    juce::Image target;
    std::vector<State> states;
};

// JUCE's own look, whose windows paint through a FrameContext (the editor's look is one too).
class FrameLook : public juce::LookAndFeel_V4 {
public:
    std::unique_ptr<juce::LowLevelGraphicsContext> createGraphicsContext(const juce::Image& imageToRenderOn, juce::Point<int> origin,
                                                                         const juce::RectangleList<int>& initialClip) override;
};

}  // namespace quillmora::ui
