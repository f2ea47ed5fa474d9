#pragma once
// What a large stage frame needs to be painted in horizontal bands on several threads: a graphics context that
// records what the painting code draws (so that every cache, glow and layer the frame needs is made once, on the
// message thread, while recording) and replays it onto each band's own context, and a few persistent threads to
// replay on.

#include <juce_graphics/juce_graphics.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmora::ui {

// Records every drawing call made through it, to be replayed onto other contexts. It keeps the transform and a
// clip of its own (device pixels, from the rectangles and bounds clipped to: never smaller than the real clip),
// so that the painting code sees the scale and the clip bounds it would see on the real context.
class PaintRecorder final : public juce::LowLevelGraphicsContext {
public:
    PaintRecorder(float scale, juce::Rectangle<int> bounds);

    // Replays everything recorded onto `context`, which may already carry a transform of its own. Only reads.
    void replay(juce::LowLevelGraphicsContext& context) const;
    // Whether text was drawn: glyphs go through caches shared by the whole program, so text is not replayed on
    // other threads.
    bool drewText() const noexcept { return text; }

    bool isVectorDevice() const override { return false; }
    void setOrigin(juce::Point<int>) override;
    void addTransform(const juce::AffineTransform&) override;
    float getPhysicalPixelScaleFactor() override;
    bool clipToRectangle(const juce::Rectangle<int>&) override;
    bool clipToRectangleList(const juce::RectangleList<int>&) override;
    void excludeClipRectangle(const juce::Rectangle<int>&) override;
    void clipToPath(const juce::Path&, const juce::AffineTransform&) override;
    void clipToImageAlpha(const juce::Image&, const juce::AffineTransform&) override;
    bool clipRegionIntersects(const juce::Rectangle<int>&) override;
    juce::Rectangle<int> getClipBounds() const override;
    bool isClipEmpty() const override;
    void saveState() override;
    void restoreState() override;
    void beginTransparencyLayer(float opacity) override;
    void endTransparencyLayer() override;
    void setFill(const juce::FillType&) override;
    void setOpacity(float) override;
    void setInterpolationQuality(juce::Graphics::ResamplingQuality) override;
    void fillAll() override;
    void fillRect(const juce::Rectangle<int>&, bool replaceExistingContents) override;
    void fillRect(const juce::Rectangle<float>&) override;
    void fillRectList(const juce::RectangleList<float>&) override;
    void fillPath(const juce::Path&, const juce::AffineTransform&) override;
    void drawImage(const juce::Image&, const juce::AffineTransform&) override;
    void drawLine(const juce::Line<float>&) override;
    void setFont(const juce::Font&) override;
    const juce::Font& getFont() override;
    void drawGlyph(int glyphNumber, const juce::AffineTransform&) override;

private:
    struct State {
        juce::AffineTransform transform;  // user space to device pixels
        juce::Rectangle<int> clip;        // device pixels
        juce::Font font;
    };
    State& top() { return states.back(); }
    const State& top() const { return states.back(); }
    bool clipTo(juce::Rectangle<float> user, const juce::AffineTransform& extra);
    void record(std::function<void(juce::LowLevelGraphicsContext&)> op) { ops.push_back(std::move(op)); }

    std::vector<State> states;
    std::vector<std::function<void(juce::LowLevelGraphicsContext&)>> ops;
    bool text = false;
};

// A rectangle of another image's pixels under pixel data of their own, so that each band draws through a view
// that holds only its rows (a context's work follows the size of its image, not of its clip), and no two threads
// share the pixel data object a context is made over.
class SharedPixels final : public juce::ImagePixelData {
public:
    SharedPixels(const juce::Image& target, juce::Rectangle<int> area);
    static juce::Image over(const juce::Image& target, juce::Rectangle<int> area) {
        return juce::Image(new SharedPixels(target, area.getIntersection(target.getBounds())));
    }

    std::unique_ptr<juce::LowLevelGraphicsContext> createLowLevelContext() override;
    void initialiseBitmapData(juce::Image::BitmapData&, int x, int y, juce::Image::BitmapData::ReadWriteMode) override;
    juce::ImagePixelData::Ptr clone() override;
    std::unique_ptr<juce::ImageType> createType() const override;

private:
    juce::Image target;  // held so its pixels outlive this view
    juce::Rectangle<int> area;
    juce::uint8* data = nullptr;
    int lineStride = 0, pixelStride = 0;
};

// A few threads kept for the life of their owner that run the bands of one frame.
class BandWorkers {
public:
    explicit BandWorkers(int threads);
    ~BandWorkers();
    // Calls job(0) to job(count - 1) on the calling thread and the workers, each job taken by whichever thread is
    // free, and returns once all of them have returned.
    void run(int count, const std::function<void(int)>& job);
    int size() const noexcept { return static_cast<int>(threads.size()); }

private:
    void loop();

    std::mutex lock;
    std::condition_variable wake, finished;
    const std::function<void(int)>* current = nullptr;
    int count = 0, pending = 0;  // jobs of this run, and workers still at them
    std::atomic<int> next{ 0 };
    std::uint64_t generation = 0;
    bool stopping = false;
    std::vector<std::thread> threads;

    JUCE_DECLARE_NON_COPYABLE(BandWorkers)
};

// Replays `recording` onto `area` of `target` in up to `count` bands of its rows on `workers` (the calling thread
// among them), each band through a view of its own rows, with `toTarget` (user space to the target's pixels)
// ahead of the recording. `prepare`, when set, is called first on each band's thread with its view and its rows
// in the target.
void replayInBands(BandWorkers& workers, const PaintRecorder& recording, const juce::Image& target,
                   juce::Rectangle<int> area, int count, const juce::AffineTransform& toTarget,
                   const std::function<void(juce::Image& view, juce::Rectangle<int> rows)>& prepare = nullptr);

}  // namespace quillmora::ui
