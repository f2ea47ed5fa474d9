/*
 * Keeps the stage's camera and moving figures, and decides when a repaint is due. refresh drives
 * it: it applies a drag, smooths positions, sets framing targets, calls updateView, and repaints
 * if layoutHash differs from the last one. updateView writes the projection fields that toScreen
 * and the bounds methods read, so those need a completed updateView first. During a drag
 * updateView returns early, so the camera holds still while the dragged things move.
 */
#include "ui/stage/StageView.h"

#include "analysis/Random.h"
#include "ui/Theme.h"
#include "voices/Choir.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmora::ui {

namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;

// The added constant keeps a zero input from reaching the mixer as zero.
std::uint64_t finalise(std::uint64_t x) noexcept { return quillmora::mix(x + kGolden); }

float aspectOf(const juce::Image& image, float fallback) {
    if (!image.isValid() || image.getHeight() <= 0) return fallback;
    return static_cast<float>(image.getWidth()) / static_cast<float>(image.getHeight());
}

// A rectangle of height hr and the given aspect, centred on the foot point and reaching `drop` below it.
juce::Rectangle<float> standing(StageView::Pt foot, float aspect, float hr, float drop) {
    const float wr = aspect * hr;
    return { foot.x - wr / 2.0f, foot.y + drop - hr, wr, hr };
}

}  // namespace

// The shifts apply to h alone, so the arguments are not interchangeable and the order in which
// values are mixed in counts.
std::uint64_t stageHashMix(std::uint64_t h, std::uint64_t v) noexcept {
    return finalise(h ^ (finalise(v) + kGolden + (h << 6) + (h >> 2)));
}

// Counts whole quanta, rounded to nearest: 0.012 at 0.005 gives 2. NaN gets the lowest integer to
// itself, and overflow stops short of llround's range, with the negative end one higher so it
// stays distinct from NaN.
std::int64_t stageQuantise(double value, double quantum) noexcept {
    const double q = value / quantum;
    if (std::isnan(q)) return std::numeric_limits<std::int64_t>::min();
    if (q >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (q <= -9.2e18) return std::numeric_limits<std::int64_t>::min() + 1;
    return static_cast<std::int64_t>(std::llround(q));
}

StageView::StageView(QuillmoraProcessor& p) : processor(p) {
    setWantsKeyboardFocus(true);
    zoomOutButton.setButtonText(juce::String::charToString(static_cast<juce::juce_wchar>(0x2212)));
    zoomInButton.setButtonText("+");
    zoomOutButton.setTooltip("Zoom out (or pinch, or Cmd-scroll).");
    zoomInButton.setTooltip("Zoom in (or pinch, or Cmd-scroll).");
    // Held as fractions and turned into pixels at each click, so the anchor follows a resize.
    const Pt keyAnchor{ 0.5f, 0.62f };
    zoomOutButton.onClick = [this, keyAnchor] {
        zoomAbout(1.0f / 1.3f, { keyAnchor.x * static_cast<float>(getWidth()), keyAnchor.y * static_cast<float>(getHeight()) }, false);
    };
    zoomInButton.onClick = [this, keyAnchor] {
        zoomAbout(1.3f, { keyAnchor.x * static_cast<float>(getWidth()), keyAnchor.y * static_cast<float>(getHeight()) }, false);
    };
    addAndMakeVisible(zoomOutButton);
    addAndMakeVisible(zoomInButton);
}

StageView::~StageView() = default;

// An unknown id reads as 0, so a mistyped one looks like a parameter at zero.
float StageView::param(const char* id) const {
    const std::atomic<float>* raw = processor.parameters.getRawParameterValue(id);
    return raw != nullptr ? raw->load() : 0.0f;
}

void StageView::redraw() {
    ++repaintRequests;
    repaint();
}

void StageView::resized() {
    // paint rebuilds only for an invalid backdrop or a changed pixel scale, so a new size must
    // invalidate it here.
    backdrop = {};
    // Makes updateView jump to the new framing instead of easing from the old one.
    viewReady = false;
    updateView();
    const int w = getWidth(), h = getHeight();
    zoomInButton.setBounds(w - 46, h - 40, 26, 26);
    zoomOutButton.setBounds(w - 46 - 30, h - 40, 26, 26);
}

// Perspective division by the distance from the camera: 2 m to the side at distance 4 with focalPx
// 400 lands 200 pixels from originX. The 0.25 floor keeps points at or behind the camera from
// dividing by zero or flipping over.
StageView::Pt StageView::toScreen(float x, float y) const {
    const float d = std::max(y - camY, 0.25f);
    return { (x - camX) * focalPx / d + originX, floorK / d + originY };
}

void StageView::setPan(float x, float y) {
    // Setting the target too leaves updateView no pan to ease.
    panTarget = pan = { std::clamp(x, -30.0f, 30.0f), std::clamp(y, -8.0f, 16.0f) };
    updateView();
    redraw();
}

// Each call that gets past the early return advances the easing by one step of `ease`, including
// those from setPan.
void StageView::updateView() {
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    if (dragMode != 0 || w <= 0.0f || h <= 0.0f) return;
    const Pt L = mainMic(), P = leadAnchor;

    // Order is xmin, xmax, ymin, ymax. The margins around the microphone alone make the box at
    // least 4.9 m deep, which keeps the camera in front of it.
    Box b{ std::min(P.x, L.x) - 3.0f, std::max(P.x, L.x) + 3.0f, std::min(P.y, L.y) - 0.9f,
           std::max(P.y + 1.2f, L.y + 4.0f) };
    for (int i = 0; i < kSingers; ++i) {
        if (!active(i)) continue;
        const Pt s = position(i);
        b[0] = std::min(b[0], s.x - 1.0f);
        b[1] = std::max(b[1], s.x + 1.0f);
        b[2] = std::min(b[2], s.y - 1.0f);
        b[3] = std::max(b[3], s.y + 1.2f);
    }

    const float k = viewReady ? ease : 1.0f;
    for (std::size_t i = 0; i < 4; ++i) easedBox[i] += k * (b[i] - easedBox[i]);
    pan += (panTarget - pan) * k;
    // Easing alone only creeps towards its target; the snap ends it.
    if (std::fabs(panTarget.x - pan.x) < 0.002f) pan.x = panTarget.x;
    if (std::fabs(panTarget.y - pan.y) < 0.002f) pan.y = panTarget.y;
    viewBox = { easedBox[0] + pan.x, easedBox[1] + pan.x, easedBox[2] + pan.y, easedBox[3] + pan.y };

    zoom += k * (zoomTarget - zoom);
    offset += (offsetTarget - offset) * k;
    if (std::fabs(zoomTarget - zoom) < 0.0005f && offsetTarget.getDistanceFrom(offset) < 0.05f) {
        zoom = zoomTarget;
        offset = offsetTarget;
    }

    // The floor between the front of the box (at h - 68) and its back (at 0.575 h), the back 1.6 times as deep.
    const float xmin = viewBox[0], xmax = viewBox[1], ymin = viewBox[2], ymax = viewBox[3];
    const float front = h - 68.0f, back = 0.575f * h;
    // With h = 800, front is 732, back 460 and horizon about 6.7. A box 6 m deep puts the camera
    // 10 m from its near edge and 16 m from its far one; floorConstant is then about 7253, and
    // 7253 / 10 + 6.7 gives back 732.
    const float horizon = (1.6f * back - front) / 0.6f;
    const float depth = (ymax * (back - horizon) - ymin * (front - horizon)) / (back - front);
    const float floorConstant = (front - horizon) * (ymin - depth);
    const float cx = (xmin + xmax) / 2.0f;
    // Caps the scale at 165 pixels per metre at the near edge, before zoom.
    const float limit = 165.0f * (ymin - depth);

    // Every figure, padded by 0.6 m, stays 80 pixels inside the sides; the fit ignores the pan.
    float f = limit;
    // Panning moves cx and depth by exactly the pan, so subtracting it restores the unpanned
    // camera.
    const float cx0 = cx - pan.x, m0 = depth - pan.y;
    const auto fit = [&](Pt s) {
        // With w = 1000, a singer 3.4 m off centre at distance 12 allows 12 * 420 / 4 = 1260.
        f = std::min(f, std::max(s.y - m0, 0.5f) * (w / 2.0f - 80.0f) / (std::fabs(s.x - cx0) + 0.6f));
    };
    fit(L);
    for (int i = 0; i < kSingers; ++i)
        if (active(i)) fit(position(i));
    if (viewReady) f = focal + ease * (f - focal);
    focal = f;
    // Wins back part of the size lost when the side fit lowers the focal length: at limit / 1.44
    // figures grow by 1.2. The floor of 1 covers a view too narrow for the side margins.
    figureScale = std::clamp(std::sqrt(limit / std::max(f, 1.0f)), 1.0f, 1.35f);

    camX = cx;
    camY = depth;
    // Zoom and offset enter all four terms so that a floor point moves exactly as the photo does
    // in paintBackdrop: unzoomed position times zoom, plus offset.
    focalPx = f * zoom;
    floorK = floorConstant * zoom;
    originX = zoom * w / 2.0f + offset.x;
    originY = zoom * horizon + offset.y;
    viewReady = true;
}

juce::Rectangle<float> StageView::leadBounds() const {
    const auto* theme = Theme::get();
    const Pt p = toScreen(leadAnchor);
    // The same distance floor as toScreen, so size and foot point agree.
    const float d = std::max(leadAnchor.y - camY, 0.25f);
    const float hf = std::max(figureScale * 0.85f * 1.06f * focalPx / d, 12.0f);
    return standing(p, aspectOf(theme->singers[0], 0.52f), 0.96f * hf, 0.035f * hf);
}

juce::Rectangle<float> StageView::youBounds() const {
    const auto* theme = Theme::get();
    const Pt m = mainMic();
    const Pt p = toScreen(m);
    const float d = std::max(m.y - camY, 0.25f);
    const float hm = std::max(figureScale * 0.85f * 1.12f * focalPx / d, 12.0f);
    const float hr = 0.98f * hm;
    auto r = standing(p, aspectOf(theme->mic, 0.35f), hr, 0.035f * hm);
    // A narrow picture is widened about its centre: at the fallback aspect, 100 high is 35 wide,
    // becomes 55, and the final margin makes it 61 by 106.
    const float wide = std::max(r.getWidth(), 0.55f * hr);
    r = r.withSizeKeepingCentre(wide, r.getHeight());
    return r.expanded(3.0f);
}

juce::Rectangle<float> StageView::figureBounds(int singer) const {
    const auto* theme = Theme::get();
    const Pt s = position(singer);
    const float d = std::max(s.y - camY, 0.25f);
    // focalPx / d is pixels per metre, zoom included: 1200 at distance 12 gives a figure of 85
    // pixels at figureScale 1.
    const float hf = std::max(figureScale * 0.85f * focalPx / d, 12.0f);
    return standing(toScreen(s), aspectOf(theme->singers[0], 0.52f), 0.96f * hf, 0.035f * hf);
}

juce::String StageView::sectionLabel(int section) const {
    const float raw = param("choir");
    // NaN or infinity falls back to type 0, since converting either to int is undefined.
    const int type = std::isfinite(raw) ? std::clamp(static_cast<int>(raw), 0, 10) : 0;
    const auto& profile = choirTypeProfile(static_cast<ChoirType>(type));
    const char* name = profile.sections[static_cast<std::size_t>(std::clamp(section, 0, 3))].label;
    if (name == nullptr) return {};
    return juce::String(name).toUpperCase();
}

void StageView::refresh(const EngineDebug& d, float dt) {
    if (!(dt > 0.0f)) dt = 0.0f;  // negative or not a number
    // After a stall the eases still stop short of their targets: 0.25 s gives an alpha of about
    // 0.96.
    dt = std::min(dt, 0.25f);
    debug = d;

    // The dragged things follow the pointer at once.
    if (dragMode == 1) {
        // Grab position plus the whole delta, so neither rounding nor earlier smoothing builds up.
        for (int i = 0; i < kSingers; ++i)
            if (selection[static_cast<std::size_t>(i)]) setPosition(i, positionsAtGrab[static_cast<std::size_t>(i)] + dragDelta);
        if (youSelected) setMainMic(youAtGrab + youDelta);
    }

    // An 80 ms time constant whatever the call rate; at 60 calls a second about 19 % of the gap
    // closes each time.
    const float alpha = 1.0f - std::exp(-dt / 0.08f);
    for (int i = 0; i < kSingers; ++i) {
        const auto u = static_cast<std::size_t>(i);
        if (!active(i)) {
            // A seat that fills again then starts at its place instead of gliding from its old
            // one.
            smoothedValid[u] = false;
            continue;
        }
        const Pt target = position(i);
        if (!smoothedValid[u] || (dragMode == 1 && selection[u])) {
            smoothed[u] = target;
            smoothedValid[u] = true;
        } else {
            smoothed[u] += (target - smoothed[u]) * alpha;
        }
        setPosition(i, smoothed[u]);
    }
    if (!youSmoothed || (dragMode == 1 && youSelected))
        smoothedYou = mainMic();
    else
        smoothedYou += (mainMic() - smoothedYou) * alpha;
    setMainMic(smoothedYou);
    youSmoothed = true;

    // Once a gesture ends the hash may stop changing, so this repaint is what replaces the live
    // photo with the settled one.
    if (backdropPending && juce::Time::getMillisecondCounterHiRes() - lastLiveBackdrop > 150.0) {
        backdropPending = false;
        redraw();
    }

    // Closes 30 % of the gap per fifteenth of a second.
    ease = 1.0f - std::pow(0.7f, 15.0f * dt);

    for (int i = 0; i < kSingers; ++i)
        if (d.singers[static_cast<std::size_t>(i)].seatActive == 0) selection[static_cast<std::size_t>(i)] = false;
    if (hovered >= 0 && hovered < kSingers && d.singers[static_cast<std::size_t>(hovered)].seatActive == 0) hovered = -1;

    EngineParams params;
    processor.snapshotParams(params);
    // The lead is stored relative to the main microphone, so moving that carries the lead along.
    leadAnchor = { params.mics.mainx + params.leadx, params.mics.mainy + 0.4f + params.leady };
    // -48 dB gives 0, -30 dB 0.5 and -12 dB 1; NaN is caught apart because clamp would let it
    // through.
    const float light = (d.leadLevelDb + 48.0f) / 36.0f;
    leadLight = std::isnan(light) ? 0.0f : std::clamp(light, 0.0f, 1.0f);

    // Lead solo frames the lead; leaving it frames the whole stage again. Waits while a drag is in progress.
    const bool solo = paramOn("leadsolo");
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    if (solo != soloFramed && viewReady && w > 0.0f && dragMode == 0) {
        soloFramed = solo;
        if (solo) {
            const auto b = leadBounds();
            // Current zoom and offset are divided out, as the targets are measured from the
            // unzoomed view.
            const float hb = b.getHeight() / zoom;
            const Pt c = (b.getCentre() - offset) / zoom;
            zoomTarget = std::clamp((h - 114.0f) * 0.4f / std::max(hb, 1.0f), 1.5f, 3.0f);
            const Pt o = Pt{ w / 2.0f, (h + 14.0f) / 2.0f } - c * zoomTarget;
            // Keeps the zoomed stage covering the view: at zoom 2.4 and width 1000, x stays within
            // -1400 and 0.
            offsetTarget = { std::clamp(o.x, (1.0f - zoomTarget) * w, 0.0f), std::clamp(o.y, (1.0f - zoomTarget) * h, 0.0f) };
        } else {
            panTarget = {};
            zoomTarget = 1.0f;
            offsetTarget = {};
        }
    }

    updateView();

    const std::uint64_t hash = layoutHash();
    if (hash != lastHash) {
        lastHash = hash;
        redraw();
    }
}

// Quantised so that invisible drift causes no repaint. A newly painted state needs mixing in here,
// or its change alone will not make refresh repaint.
std::uint64_t StageView::layoutHash() const {
    const auto q = [](double v, double quantum) { return static_cast<std::uint64_t>(stageQuantise(v, quantum)); };
    std::uint64_t h = q(leadAnchor.x, 0.005);
    const auto mix = [&h](std::uint64_t v) { h = stageHashMix(h, v); };
    mix(q(leadAnchor.y, 0.005));
    mix(q(leadLight, 0.02));
    for (int i = 0; i < kSingers; ++i) {
        if (!active(i)) continue;
        const auto& s = debug.singers[static_cast<std::size_t>(i)];
        // The index ties each position to its seat, since inactive seats are skipped.
        mix(static_cast<std::uint64_t>(i));
        mix(q(s.x, 0.005));
        mix(q(s.y, 0.005));
        mix(q(s.singerLevel, 0.01));
    }
    const Pt m = mainMic();
    mix(q(m.x, 0.005));
    mix(q(m.y, 0.005));
    mix(static_cast<std::uint64_t>((hovered + 1) * 31 + dragMode));
    mix(q(floorK, 0.1));
    for (float v : viewBox) mix(q(v, 0.002));
    mix(q(focalPx, 0.1));
    mix(q(originX, 0.1));
    mix(q(originY, 0.1));
    // Two words give each of up to 128 singers a bit of its own.
    std::uint64_t low = 0, high = 0;
    for (int i = 0; i < kSingers; ++i)
        if (selection[static_cast<std::size_t>(i)]) (i < 64 ? low : high) |= 1ull << (i % 64);
    mix(stageHashMix(low, high));
    std::uint64_t mutes = 0;
    for (int s = 0; s < 4; ++s)
        if (paramOn(kSectionMuteIds[s])) mutes |= 1ull << s;
    if (paramOn("leadmute")) mutes |= 1ull << 4;
    if (paramOn("leadsolo")) mutes |= 1ull << 5;
    mix(mutes);
    mix((leadSelected ? 1u : 0u) | (youSelected ? 2u : 0u) | (youHovered ? 4u : 0u) | (leadHovered ? 8u : 0u));
    mix(static_cast<std::uint64_t>(getWidth()) * 7919u + static_cast<std::uint64_t>(getHeight()));
    return h;
}

}  // namespace quillmora::ui
