// The recording context and the band threads of a large stage frame.

#include "ui/stage/StageBands.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillmora::ui {

// The scale goes into the tracked state but not into the recorded operations, so whoever replays
// has to supply it. This first state is the one that restoring does not remove, which keeps top()
// valid.
PaintRecorder::PaintRecorder(float scale, juce::Rectangle<int> bounds) {
    const auto transform = juce::AffineTransform::scale(scale);
    states.push_back({ transform, bounds.toFloat().transformedBy(transform).getSmallestIntegerContainer(), juce::Font() });
    ops.reserve(1024);
}

// The operations hold their arguments by value, as the caller's objects may be gone by now.
// Nothing is changed here, so several threads can replay the same recording at once.
void PaintRecorder::replay(juce::LowLevelGraphicsContext& context) const {
    for (const auto& op : ops) op(context);
}

void PaintRecorder::setOrigin(juce::Point<int> o) {
    record([o](auto& c) { c.setOrigin(o); });
    // The new step applies before the existing transform: at scale 2 an origin of (10, 5) moves
    // drawing by (20, 10) device pixels. The clip needs no change because it is kept in device
    // pixels.
    top().transform = juce::AffineTransform::translation(o.toFloat()).followedBy(top().transform);
}

void PaintRecorder::addTransform(const juce::AffineTransform& t) {
    record([t](auto& c) { c.addTransform(t); });
    top().transform = t.followedBy(top().transform);
}

// The determinant is the area scale, so its root is the length scale: 4 gives 2. With unequal axes
// it is their geometric mean.
float PaintRecorder::getPhysicalPixelScaleFactor() { return std::sqrt(std::abs(top().transform.getDeterminant())); }

bool PaintRecorder::clipTo(juce::Rectangle<float> user, const juce::AffineTransform& extra) {
    auto& s = top();
    // `extra` applies first, then the current transform. A rotated shape counts with its whole
    // bounding box, rounded outwards, so the tracked clip errs on the large side.
    s.clip = s.clip.getIntersection(user.transformedBy(extra.followedBy(s.transform)).getSmallestIntegerContainer());
    return !s.clip.isEmpty();
}

bool PaintRecorder::clipToRectangle(const juce::Rectangle<int>& r) {
    record([r](auto& c) { c.clipToRectangle(r); });
    return clipTo(r.toFloat(), {});
}

bool PaintRecorder::clipToRectangleList(const juce::RectangleList<int>& list) {
    record([list](auto& c) { c.clipToRectangleList(list); });
    // Gaps between the rectangles count as inside here, while the replayed clip leaves them out.
    return clipTo(list.getBounds().toFloat(), {});
}

void PaintRecorder::excludeClipRectangle(const juce::Rectangle<int>& r) {
    // The bounds stay as they are: they may only be larger than the real clip.
    record([r](auto& c) { c.excludeClipRectangle(r); });
}

void PaintRecorder::clipToPath(const juce::Path& path, const juce::AffineTransform& t) {
    record([path, t](auto& c) { c.clipToPath(path, t); });
    clipTo(path.getBounds(), t);
}

void PaintRecorder::clipToImageAlpha(const juce::Image& image, const juce::AffineTransform& t) {
    // Capturing an Image copies a reference, not its pixels. An image used in a recording must
    // therefore stay unchanged until the last replay.
    record([image, t](auto& c) { c.clipToImageAlpha(image, t); });
    clipTo(image.getBounds().toFloat(), t);
}

bool PaintRecorder::clipRegionIntersects(const juce::Rectangle<int>& r) {
    const auto& s = top();
    // May answer yes for an area the real clip leaves out, which costs some painting but loses
    // none.
    return s.clip.intersects(r.toFloat().transformedBy(s.transform).getSmallestIntegerContainer());
}

juce::Rectangle<int> PaintRecorder::getClipBounds() const {
    const auto& s = top();
    return s.clip.toFloat().transformedBy(s.transform.inverted()).getSmallestIntegerContainer();
}

bool PaintRecorder::isClipEmpty() const { return top().clip.isEmpty(); }

void PaintRecorder::saveState() {
    record([](auto& c) { c.saveState(); });
    // The pushed element lies in the same vector; push_back copes with that even when it
    // reallocates.
    states.push_back(top());
}

void PaintRecorder::restoreState() {
    record([](auto& c) { c.restoreState(); });
    if (states.size() > 1) states.pop_back();
}

void PaintRecorder::beginTransparencyLayer(float opacity) {
    record([opacity](auto& c) { c.beginTransparencyLayer(opacity); });
    // A layer has a state of its own, so clip and transform changes made inside it end with
    // endTransparencyLayer.
    states.push_back(top());
}

void PaintRecorder::endTransparencyLayer() {
    record([](auto& c) { c.endTransparencyLayer(); });
    if (states.size() > 1) states.pop_back();
}

void PaintRecorder::setFill(const juce::FillType& fill) {
    // Fill, opacity and quality are recorded without being tracked, since no method here has to
    // report them. The font differs: getFont must answer for it.
    record([fill](auto& c) { c.setFill(fill); });
}

void PaintRecorder::setOpacity(float opacity) {
    record([opacity](auto& c) { c.setOpacity(opacity); });
}

void PaintRecorder::setInterpolationQuality(juce::Graphics::ResamplingQuality quality) {
    record([quality](auto& c) { c.setInterpolationQuality(quality); });
}

void PaintRecorder::fillAll() {
    record([](auto& c) { c.fillAll(); });
}

void PaintRecorder::fillRect(const juce::Rectangle<int>& r, bool replace) {
    record([r, replace](auto& c) { c.fillRect(r, replace); });
}

void PaintRecorder::fillRect(const juce::Rectangle<float>& r) {
    record([r](auto& c) { c.fillRect(r); });
}

void PaintRecorder::fillRectList(const juce::RectangleList<float>& list) {
    record([list](auto& c) { c.fillRectList(list); });
}

void PaintRecorder::fillPath(const juce::Path& path, const juce::AffineTransform& t) {
    record([path, t](auto& c) { c.fillPath(path, t); });
}

void PaintRecorder::drawImage(const juce::Image& image, const juce::AffineTransform& t) {
    record([image, t](auto& c) { c.drawImage(image, t); });
}

void PaintRecorder::drawLine(const juce::Line<float>& line) {
    record([line](auto& c) { c.drawLine(line); });
}

void PaintRecorder::setFont(const juce::Font& font) {
    record([font](auto& c) { c.setFont(font); });
    top().font = font;
}

// The reference points into the state stack and may dangle after the next save or restore.
const juce::Font& PaintRecorder::getFont() { return top().font; }

void PaintRecorder::drawGlyph(int glyph, const juce::AffineTransform& t) {
    // One glyph marks the whole recording and nothing resets it. Ask drewText() before handing the
    // recording to replayInBands.
    text = true;
    record([glyph, t](auto& c) { c.drawGlyph(glyph, t); });
}

SharedPixels::SharedPixels(const juce::Image& image, juce::Rectangle<int> rect)
    : juce::ImagePixelData(image.getFormat(), rect.getWidth(), rect.getHeight()), target(image), area(rect) {
    // Only the addresses outlive this object, so the target must be an image whose pixels stay in
    // place in memory, as a software image's do. The rectangle must lie inside the image; over()
    // sees to that.
    const juce::Image::BitmapData pixels(target, area.getX(), area.getY(), area.getWidth(), area.getHeight(),
                                         juce::Image::BitmapData::readWrite);
    data = pixels.data;
    lineStride = pixels.lineStride;
    pixelStride = pixels.pixelStride;
}

std::unique_ptr<juce::LowLevelGraphicsContext> SharedPixels::createLowLevelContext() {
    sendDataChangeMessage();
    // The Image made here takes a counted reference to this object, so it must live on the heap
    // under such references, as over() creates it.
    return std::make_unique<juce::LowLevelGraphicsSoftwareRenderer>(juce::Image(this));
}

void SharedPixels::initialiseBitmapData(juce::Image::BitmapData& bitmap, int x, int y, juce::Image::BitmapData::ReadWriteMode mode) {
    // x and y count from the view's corner, where `data` already points. With strides of 4 and
    // 400, (2, 3) gives 1208.
    const auto offset = static_cast<std::size_t>(x) * static_cast<std::size_t>(pixelStride) +
                        static_cast<std::size_t>(y) * static_cast<std::size_t>(lineStride);
    bitmap.data = data + offset;
    // The last row counts only up to the view's right edge: 100 by 10 pixels with strides 4 and
    // 800 take 9 * 800 + 400 = 7600 bytes, not 8000.
    bitmap.size = static_cast<std::size_t>(height - y - 1) * static_cast<std::size_t>(lineStride) +
                  static_cast<std::size_t>(width - x) * static_cast<std::size_t>(pixelStride);
    bitmap.pixelFormat = pixelFormat;
    bitmap.lineStride = lineStride;
    bitmap.pixelStride = pixelStride;
    if (mode != juce::Image::BitmapData::readOnly) sendDataChangeMessage();
}

// A real copy: drawing into the clone does not reach the target.
juce::ImagePixelData::Ptr SharedPixels::clone() { return target.getClippedImage(area).createCopy().getPixelData(); }

std::unique_ptr<juce::ImageType> SharedPixels::createType() const { return std::make_unique<juce::SoftwareImageType>(); }

BandWorkers::BandWorkers(int count) {
    threads.reserve(static_cast<std::size_t>(count));
    // Each thread enters loop() at once. `threads` is the last member declared, so the mutex,
    // conditions and counters exist by then.
    for (int i = 0; i < count; ++i) threads.emplace_back([this] { loop(); });
}

BandWorkers::~BandWorkers() {
    {
        const std::lock_guard<std::mutex> hold(lock);
        // Set under the lock, so that a worker between testing its condition and going to sleep
        // cannot miss the wake-up.
        stopping = true;
    }
    wake.notify_all();
    for (auto& t : threads) t.join();
}

void BandWorkers::run(int n, const std::function<void(int)>& job) {
    {
        const std::lock_guard<std::mutex> hold(lock);
        current = &job;
        count = n;
        next.store(0);
        // Every worker has to report back, even one that finds no job left. Only then is it
        // certain that none still uses `job` or draws from `next` when a later run resets them.
        // Runs must therefore not overlap.
        pending = size();
        ++generation;
    }
    wake.notify_all();
    // fetch_add gives each index to one thread. Each thread also draws one index too many before
    // it stops: five jobs on three workers and the caller leave `next` at 9.
    for (int k = next.fetch_add(1); k < n; k = next.fetch_add(1)) job(k);
    std::unique_lock<std::mutex> hold(lock);
    finished.wait(hold, [this] { return pending == 0; });
    current = nullptr;
}

void BandWorkers::loop() {
    std::uint64_t seen = 0;
    for (;;) {
        const std::function<void(int)>* job = nullptr;
        int n = 0;
        {
            std::unique_lock<std::mutex> hold(lock);
            // Comparing generations covers false wake-ups and late arrivals: a worker not yet
            // waiting when run() notifies still sees the new number. It cannot skip a run, because
            // run() waits for it.
            wake.wait(hold, [&] { return stopping || generation != seen; });
            if (stopping) return;
            seen = generation;
            job = current;
            n = count;
        }
        for (int k = next.fetch_add(1); k < n; k = next.fetch_add(1)) (*job)(k);
        {
            const std::lock_guard<std::mutex> hold(lock);
            // Lowered under the lock, after the last use of `job`, since run() may return as soon
            // as this reaches 0.
            --pending;
        }
        finished.notify_one();
    }
}

void replayInBands(BandWorkers& workers, const PaintRecorder& recording, const juce::Image& target,
                   juce::Rectangle<int> area, int count, const juce::AffineTransform& toTarget,
                   const std::function<void(juce::Image& view, juce::Rectangle<int> rows)>& prepare) {
    area = area.getIntersection(target.getBounds());
    // No band is thinner than one row. An empty area or a count of 0 ends here.
    const int n = std::min(count, area.getHeight());
    if (n <= 0) return;
    // The views are made here: making one writes to the target's own pixel data, which is not for threads.
    std::vector<std::pair<juce::Rectangle<int>, juce::Image>> views;
    views.reserve(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        // Each band ends where the next begins, so no row is missed or written by two threads: 10
        // rows in 3 bands give 0 to 3, 3 to 6 and 6 to 10.
        const int y0 = area.getY() + area.getHeight() * k / n, y1 = area.getY() + area.getHeight() * (k + 1) / n;
        const juce::Rectangle<int> rows(area.getX(), y0, area.getWidth(), y1 - y0);
        views.emplace_back(rows, SharedPixels::over(target, rows));
    }
    // Capturing by reference works because run() returns only after every band is done, and each
    // band touches only its own entry in `views`.
    workers.run(n, [&](int k) {
        auto& [rows, view] = views[static_cast<std::size_t>(k)];
        // Comes before the replay, so whatever it paints lies beneath the recording.
        if (prepare) prepare(view, rows);
        juce::Graphics g(view);
        // The shift follows `toTarget`, so for a band starting at target row 300 that row becomes
        // row 0 of the view. Recorded transforms then build on this one.
        g.addTransform(toTarget.translated(static_cast<float>(-rows.getX()), static_cast<float>(-rows.getY())));
        recording.replay(g.getInternalContext());
    });
}

}  // namespace quillmora::ui
