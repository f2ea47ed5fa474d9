/*
 * Shadows the software renderer's state stack, so that a painter can ask where its user space
 * falls on the target image. Each override calls the renderer first and then makes the same change
 * to states, which keeps both stacks in step.
 */
#include "ui/FrameLook.h"

namespace quillmora::ui {

FrameContext::FrameContext(const juce::Image& image, juce::Point<int> origin, const juce::RectangleList<int>& initialClip)
    : juce::LowLevelGraphicsSoftwareRenderer(image, origin, initialClip), target(image) {
    states.push_back({ juce::AffineTransform::translation(origin.toFloat()), 0 });
}

void FrameContext::setOrigin(juce::Point<int> o) {
    juce::LowLevelGraphicsSoftwareRenderer::setOrigin(o);
    // The new step goes before the existing transform: under a scale of 2, origin (10, 0) lands on
    // pixel 20.
    states.back().transform = juce::AffineTransform::translation(o.toFloat()).followedBy(states.back().transform);
}

void FrameContext::addTransform(const juce::AffineTransform& t) {
    juce::LowLevelGraphicsSoftwareRenderer::addTransform(t);
    states.back().transform = t.followedBy(states.back().transform);
}

void FrameContext::saveState() {
    juce::LowLevelGraphicsSoftwareRenderer::saveState();
    states.push_back(states.back());
}

void FrameContext::restoreState() {
    juce::LowLevelGraphicsSoftwareRenderer::restoreState();
    // The bottom entry is never popped, because transform() and drawsOnImage() read states.back().
    if (states.size() > 1) states.pop_back();
}

void FrameContext::beginTransparencyLayer(float opacity) {
    juce::LowLevelGraphicsSoftwareRenderer::beginTransparencyLayer(opacity);
    states.push_back(states.back());
    // The count is copied with the entry, so nested layers add up and a pop restores the outer
    // value.
    ++states.back().layers;
}

void FrameContext::endTransparencyLayer() {
    juce::LowLevelGraphicsSoftwareRenderer::endTransparencyLayer();
    if (states.size() > 1) states.pop_back();
}

std::unique_ptr<juce::LowLevelGraphicsContext> FrameLook::createGraphicsContext(const juce::Image& imageToRenderOn, juce::Point<int> origin,
                                                                                const juce::RectangleList<int>& initialClip) {
    return std::make_unique<FrameContext>(imageToRenderOn, origin, initialClip);
}

}  // namespace quillmora::ui
