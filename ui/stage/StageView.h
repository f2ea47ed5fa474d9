#pragma once
// The stage at the top of the editor: every singer of the four sections standing in the hall, the lead (the
// user's own vocal, at the main microphone) and the listener (YOU, the main microphone array through which the
// choir is heard), seen through a perspective camera that frames them all.
//
// The view follows the engine through `refresh`, called once per display frame with a fresh copy of the
// engine's snapshot: positions are smoothed, the camera eases towards its framing, and the view repaints only
// when a hash over everything it shows has changed. The mouse, the keys and a context menu select, drag, zoom,
// pan, mute and put back; dragging writes the processor's stored singer offsets (sent to the engine through its
// command ring) and the lead and microphone parameters.
//
// Message thread only. Of the processor the view reads parameter values (without locks) and its stored singer
// offsets, which only the message thread writes.

#include "app/processor/PluginProcessor.h"
#include "engine/EngineDebug.h"
#include "ui/FrameLook.h"
#include "ui/stage/StageBands.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace quillmora::ui {

// The mute parameter of sections 0 to 3.
inline constexpr const char* kSectionMuteIds[4] = { "s_mute", "a_mute", "t_mute", "b_mute" };

// The step that folds one value into a 64-bit change-detecting hash (splitmix64 finaliser of its argument plus
// the golden-ratio constant).
std::uint64_t stageHashMix(std::uint64_t h, std::uint64_t v) noexcept;
// llround(value / quantum) as a signed 64-bit integer, so small numeric noise does not change a hash; values
// out of range (or not numbers) quantise to fixed sentinels instead of undefined behaviour.
std::int64_t stageQuantise(double value, double quantum) noexcept;

// A colour with its alpha byte replaced by round(255 a) (halves to even), 0 at or below 0 and 255 at or above 1.
juce::Colour withAlphaFraction(juce::Colour c, float a);
// Where the hall photo (iw x ih pixels) goes in a view of w x h: it spans the width and reaches the bottom, its
// floor line (64.8 % of its height) at 57.5 % of the view height.
juce::AffineTransform backdropPlacement(float w, float h, int iw, int ih);
// Fades the image's bottom `rows` rows to transparent along a smoothstep, in place (premultiplied pixels).
void fadeBottomRows(juce::Image& image, int rows);
// The part of the image that is opaque, to be copied rather than blended: the rows from the top while most of
// each row is opaque, narrowed to the widest run of columns opaque over all of them (empty when there is none).
juce::Rectangle<int> opaqueArea(const juce::Image& image);

class StageView : public juce::Component {
public:
    static constexpr int kSingers = EngineDebug::kSingers;
    static constexpr int kSeats = 24;
    using Pt = juce::Point<float>;
    using Box = std::array<float, 4>;  // xmin, xmax, ymin, ymax

    explicit StageView(QuillmoraProcessor& processor);
    ~StageView() override;

    // --- Component ---------------------------------------------------------------------------------------
    void mouseMove(const juce::MouseEvent&) override;
    void mouseEnter(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
    void mouseDown(const juce::MouseEvent&) override;
    void mouseDrag(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;
    void mouseDoubleClick(const juce::MouseEvent&) override;
    void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void mouseMagnify(const juce::MouseEvent&, float scale) override;
    void paint(juce::Graphics&) override;
    bool keyPressed(const juce::KeyPress&) override;
    void resized() override;

    // --- Model and refresh -------------------------------------------------------------------------------
    // Once per display frame: a fresh engine snapshot and the seconds since the previous frame.
    void refresh(const EngineDebug& d, float dt);
    // Eases the view one step and recomputes the camera.
    void updateView();
    // Stage metres to component pixels through the perspective camera.
    Pt toScreen(float x, float y) const;
    Pt toScreen(Pt p) const { return toScreen(p.x, p.y); }
    void setPan(float x, float y);
    juce::Rectangle<float> youBounds() const;
    juce::Rectangle<float> leadBounds() const;
    // Singer i's figure rectangle at its displayed position.
    juce::Rectangle<float> figureBounds(int singer) const;
    // The section's name for the current choir type, in capitals; empty when the type leaves it unnamed.
    juce::String sectionLabel(int section) const;

    // --- Interaction ---------------------------------------------------------------------------------------
    bool figureContains(int singer, Pt p) const;
    bool leadContains(Pt p) const;
    bool onYou(Pt p, bool leadHit) const;
    bool onYouRing(Pt p) const;
    juce::Rectangle<float> leadTagBox() const;
    void moveSelection(float dx, float dy);
    void putSelectedBack();
    void putYouBack();
    void showMenu(int section);
    // The context menu's items for a section (-1: none), and what choosing item `id` does.
    juce::PopupMenu buildMenu(int section) const;
    void menuChosen(int section, int id);

    // The pointer gestures by position and modifiers, which the mouse callbacks forward to (tests call them
    // directly, since X11 never delivers a pinch).
    void hoverAt(Pt p);
    void pressAt(Pt p, juce::ModifierKeys mods);
    void dragTo(Pt p);
    void release();
    void doubleClickAt(Pt p);
    void wheelAt(Pt p, juce::ModifierKeys mods, float deltaX, float deltaY);
    void magnifyAt(Pt p, float scale);
    // Zoom by factor f about anchor a: eased (keys, buttons) or at once (wheel, pinch).
    void zoomAbout(float f, Pt a, bool immediate);
    // Whether a press opens the context menu rather than selecting: the platform's popup click (the right
    // button; on macOS also a Ctrl-click). On Linux and Windows Ctrl is the Command key, so Ctrl-click toggles.
    static bool isPopupClick(const juce::ModifierKeys& mods);

    // --- Figure image caches -----------------------------------------------------------------------------------
    juce::Image greyed(const juce::Image& src) const;
    juce::Image sized(const juce::Image& src, int height, int tint) const;

    // --- Painting ----------------------------------------------------------------------------------------------
    void paintLeadTag(juce::Graphics& g);
    void paintFigures(juce::Graphics& g);
    void paintYou(juce::Graphics& g);
    // The YOU tag above and right of the microphone, the last thing of the figure layer.
    void paintYouTag(juce::Graphics& g);
    // The outline rim of a figure image (offset in image pixels, margin m on every side), kept in `rimCache`.
    juce::Image outlineRim(const juce::Image& image, float alpha, float offset, bool faint, int margin) const;
    // Blends `layer` (a half-resolution layer the size of `glowLayer`) onto the stage within `area` (component
    // pixels), one device pixel per pixel.
    void compositeGlow(juce::Graphics& g, juce::Rectangle<int> area, const juce::Image& layer);
    void compositeGlow(juce::Graphics& g, juce::Rectangle<int> area) { compositeGlow(g, area, glowLayer); }
    // The pool of light under the choir: its centre and radii in component pixels; false when no singer is active.
    bool poolShape(Pt& centre, float& rx, float& ry) const;
    // Brings `poolImage` and `poolAt` up to date for that shape on a layer of scale gs.
    void updatePool(Pt centre, float rx, float ry, float gs);
    // The key of everything the still layer shows: the backdrop it was made from, the pixel scale, the size, the
    // camera, the listener's rings and the pool. Exact values, so a layer is only reused for the same pixels.
    std::uint64_t stillLayerKey() const;
    // The figures in the order they are drawn: (stage y of the foot point, index), farthest first; index -1 is
    // the lead.
    std::vector<std::pair<float, int>> depthOrder() const;
    // Where in that order the listener is drawn: before the first figure nearer than the microphone.
    static std::size_t listenerSlot(const std::vector<std::pair<float, int>>& order, float micY);
    // A glow of the theme's (as `Theme::glowEllipse` draws it) straight onto the stage: one too large for the
    // theme's glow images, which the theme would stretch on every paint, is kept stretched at device resolution
    // once it has been drawn twice at the same place, and copied.
    void deviceGlow(juce::Graphics& g, Pt centre, float rx, float ry, juce::Colour colour);
    // The listener's microphone figure rectangle.
    juce::Rectangle<float> micRect() const;
    // The hint for what is under the pointer and the point it is anchored to; empty when there is none.
    juce::String hintText(Pt& anchor) const;

    // Helpers over the processor's parameters: a raw value by id (0 when the id is unknown) and "is on".
    float param(const char* id) const;
    bool paramOn(const char* id) const { return param(id) >= 0.5f; }
    Pt mainMic() const { return { debug.micLayout[0], debug.micLayout[1] }; }
    void setMainMic(Pt p) {
        debug.micLayout[0] = p.x;
        debug.micLayout[1] = p.y;
    }
    bool active(int i) const { return debug.singers[static_cast<std::size_t>(i)].seatActive != 0; }
    Pt position(int i) const {
        const auto& s = debug.singers[static_cast<std::size_t>(i)];
        return { s.x, s.y };
    }
    void setPosition(int i, Pt p) {
        auto& s = debug.singers[static_cast<std::size_t>(i)];
        s.x = p.x;
        s.y = p.y;
    }
    std::uint64_t layoutHash() const;
    // How many repaints `refresh` and the handlers have asked for (diagnostics and tests).
    int repaintRequests = 0;

    // --- State, in declaration order (open to the painters of this folder and to tests) -------------------------
    std::uint64_t lastHash = 0;
    float ease = 0.3f;
    std::array<Pt, kSingers> smoothed{};
    Pt smoothedYou{};
    std::bitset<kSingers> smoothedValid;
    bool youSmoothed = false;
    std::array<juce::Image, 4> shadowStamps;
    juce::Image zoomedBackdrop;
    std::uint64_t zoomedKey = 0, lastKey = 0;
    double keyChangedAt = 0.0;
    struct CachedImage {
        juce::Image source;  // held so its identity cannot be reused while the entry lives
        juce::Image image;
    };
    mutable std::map<const void*, CachedImage> greyCache;
    juce::Image glowLayer;
    mutable std::map<std::tuple<const void*, int, int, int>, CachedImage> rimCache;
    juce::Rectangle<int> glowDirty;  // the part of glowLayer the last paint may have drawn on
    juce::Image poolImage;           // the pool of light as drawn on glowLayer, at poolAt
    juce::Rectangle<int> poolAt;
    std::array<float, 5> poolKey{};  // centre, radii and layer scale it was drawn for
    juce::Image glowFull;  // glowLayer doubled to device pixels, where it is composited
    // What does not change from frame to frame while the stage stands still (the backdrop, the rings around the
    // listener and the pool of light), composed once at device resolution so that a frame starts with one copy:
    // `stillOpaque` holds its opaque part without alpha, `stillWhole` all of it (drawn around that part). Made on
    // the second paint with the same `stillLayerKey` (a stage in motion would only rebuild it every frame) and
    // only while not zoomed in.
    bool stillLayerEnabled = true;  // off: every layer is painted afresh (tests compare the two)
    juce::Image stillOpaque, stillWhole;  // the opaque part (at backdropOpaqueArea) and the whole layer
    std::uint64_t stillKey = 0, stillSeenKey = 0;
    bool stillValid = false;
    bool poolInStill = false;  // this paint's backdrop, rings and pool came from the still layer (not glowLayer)
    // Large glows stretched to device pixels (see deviceGlow): centre, radii, scale (as bits) and colour, to
    // where the image goes (device pixels) and the image; and the keys seen once.
    using GlowKey = std::array<std::uint32_t, 6>;
    bool glowCacheEnabled = true;  // off: every glow is drawn by the theme (tests compare the two)
    std::map<GlowKey, std::pair<juce::Point<int>, juce::Image>> glowCache;
    std::set<GlowKey> glowSeen;
    // A large frame (some 2.5 million device pixels, as at scale 2) painted through a window's context is painted
    // in horizontal bands on several threads: the frame is recorded once on the message thread (which makes every
    // cache and layer it needs, the glow layer itself in bands), the recording is replayed in parallel straight
    // into the window's pixels, each band through a view of its own rows; the text is drawn afterwards through
    // the window's context on the message thread.
    bool bandsEnabled = true;  // off: the message thread paints the whole frame (tests compare the two)
    float bandMinPixels = 2.5e6f;  // the device pixels from which a frame is banded
    int bandCount = 0;             // threads that paint a frame's bands, the message thread's included; 0 until the first
    std::unique_ptr<BandWorkers> bandWorkers;
    BandWorkers* bandsNow = nullptr;  // while a frame is recorded for bands: the threads it may also use
    bool textDeferred = false;  // while recording for the bands: the YOU tag is left to the text pass
    int bandedFrames = 0;       // frames painted in bands (diagnostics and tests)
    int backdropBuilds = 0;  // counts backdrop rebuilds, so the still layer's key changes with each
    QuillmoraProcessor& processor;
    EngineDebug debug{};
    bool youHovered = false, viewReady = false, leadHovered = false;
    Pt leadAnchor{};
    float leadLight = 0.0f;
    Pt leadAtGrab{}, micAtGrab{};
    bool leadSelected = false, youSelected = false;
    Box viewBox{ -8.0f, 8.0f, -3.0f, 10.0f };
    Box easedBox{ -8.0f, 8.0f, -3.0f, 10.0f };
    Pt panTarget{}, pan{};
    bool soloFramed = false;
    float zoomTarget = 1.0f, zoom = 1.0f;
    float focal = 300.0f;
    float figureScale = 1.0f;
    Pt offsetTarget{}, offset{};
    juce::Image photoLayer;
    juce::TextButton zoomOutButton, zoomInButton;
    float camX = 0.0f, camY = 0.0f, focalPx = 0.0f, floorK = 0.0f, originX = 0.0f, originY = 0.0f;
    juce::Image backdrop;
    juce::Image backdropOpaque;  // backdrop's opaque part (backdropOpaqueArea), without alpha
    juce::Rectangle<int> backdropOpaqueArea;
    float backdropScale = 0.0f, paintScale = 1.0f;
    mutable std::map<std::pair<const void*, int>, CachedImage> sizedCache, mipCache;
    std::map<std::tuple<int, int, int>, juce::Image> shadowCache;
    juce::Image topFade;
    bool backdropPending = false;
    double lastLiveBackdrop = 0.0;
    int dragMode = 0;
    Pt grabOffset{}, grabAnchor{};
    std::bitset<kSingers> selection;
    std::array<Pt, kSingers> offsetsAtGrab{}, positionsAtGrab{};
    Pt youAtGrab{}, dragDelta{}, youDelta{};
    int hovered = -1;

private:
    void redraw();
    void beginGrab();
    void beginDrag(Pt anchor, Pt p);
    void selectSection(int section);
    void toggleParam(const char* id);
    // What is under the pointer: the nearest singer, whether the lead and the listener are hit.
    struct Hit {
        int singer = -1;
        bool lead = false, you = false;
    };
    Hit hitAt(Pt p) const;
    bool outlineTest(juce::Rectangle<float> r, Pt p) const;
    void paintBackdrop(juce::Graphics& g, float w, float h);
    void buildBackdrop(float w, float h);
    void paintRings(juce::Graphics& g, float w, float h);
    // Draws the backdrop from the still layer (made or remade when its key calls for it); false when this paint
    // must draw its layers afresh.
    bool paintStill(juce::Graphics& g, float w, float h);
    void buildStill(float w, float h);
    // Draws `whole` (an image of the backdrop's size) scaled to the component: its opaque part from `opaque`
    // (copied, not blended), the rest from `whole` itself.
    void blitSplit(juce::Graphics& g, const juce::Image& opaque, const juce::Image& whole, float w, float h) const;
    // The pool alone on a cleared half-resolution layer, composited onto `g` inside the figure layer's clip.
    void compositePool(juce::Graphics& g, float w, float h);
    void paintHint(juce::Graphics& g, float w, float h);
    // Paints the frame in bands (see bandsEnabled); false when this frame is not one to band, nothing drawn then.
    bool paintInBands(juce::Graphics& g, float w, float h);
    // The backdrop, rings and figures, leaving the figure layer's clip set on a saved state for paintText.
    void paintLayers(juce::Graphics& g, float w, float h);
    // What the frame draws after its figures: the YOU and LEAD tags within the figure layer, then the hint.
    void paintText(juce::Graphics& g, float w, float h);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(StageView)
};

}  // namespace quillmora::ui
