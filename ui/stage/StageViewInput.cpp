// The stage's mouse, wheel, pinch and key handling, the context menu and the put-back operations.

#include "ui/stage/StageView.h"

#include "ui/QuillmoraLook.h"
#include "ui/Theme.h"

#include <algorithm>
#include <cmath>

namespace quillmora::ui {

namespace {

// Turns pointer, wheel, pinch and key input into selection, movement of figures and changes of the
// camera targets. A press runs the hit test, updates the selection and, when something selected
// was hit, records the starting state through `beginDrag` and `beginGrab`. Each later drag
// position is projected back onto the stage floor, and `moveSelection` applies the total
// displacement to that recorded state. Arrow keys use the same pair of calls without entering drag
// mode, so `beginGrab` has to come before `moveSelection` in both cases. Zoom and pan work on
// target values, which are either left to ease in or copied into the current view at once.
constexpr float kKeyZoom = 1.3f;

// The point's five samples around the pointer, so a thin arm or the gap between two figures is easy to hit.
constexpr float kSampleOffsets[5][2] = { { 0, 0 }, { -2, 0 }, { 2, 0 }, { 0, -2 }, { 0, 2 } };

// The left and top edges count as inside and the right and bottom edges as outside, so two
// rectangles sharing an edge never both claim a point.
bool insideHalfOpen(juce::Rectangle<float> r, juce::Point<float> p) {
    return p.x >= r.getX() && p.y >= r.getY() && p.x < r.getRight() && p.y < r.getBottom();
}

}  // namespace

bool StageView::isPopupClick(const juce::ModifierKeys& mods) { return mods.isPopupMenu(); }

bool StageView::outlineTest(juce::Rectangle<float> r, Pt p) const {
    // The box grows by 2 pixels because the samples reach that far from the pointer. Rejecting
    // empty rectangles here also keeps the divisions below from dividing by zero.
    if (!insideHalfOpen(r.expanded(2.0f), p) || r.getWidth() <= 0.0f || r.getHeight() <= 0.0f) return false;
    const auto* theme = Theme::get();
    for (const auto& o : kSampleOffsets) {
        // Position as a fraction of the figure rectangle. It can fall slightly outside 0 to 1: a
        // pointer 2 pixels left of a 40-pixel-wide figure, sampled another 2 pixels left, gives u
        // = -0.1.
        const float u = (p.x + o[0] - r.getX()) / r.getWidth();
        const float v = (p.y + o[1] - r.getY()) / r.getHeight();
        if (theme->singerOutlineAt(u, v)) return true;
    }
    return false;
}

bool StageView::figureContains(int singer, Pt p) const { return outlineTest(figureBounds(singer), p); }

bool StageView::leadContains(Pt p) const { return outlineTest(leadBounds(), p); }

juce::Rectangle<float> StageView::leadTagBox() const {
    const auto r = leadBounds();
    // A box of 48 by 20 pixels centred over the lead, its bottom edge 1 pixel above the top of the
    // figure.
    return { r.getX() + r.getWidth() / 2.0f - 24.0f, r.getY() - 21.0f, 48.0f, 20.0f };
}

// Tests the point against an ellipse around the microphone's foot point, computed from the current
// camera and sized a few pixels generously for easier grabbing.
bool StageView::onYouRing(Pt p) const {
    const Pt m = mainMic();
    const Pt c = toScreen(m);
    // Depth from the camera, kept at 0.25 or more so that the pixels per metre stay finite when
    // the microphone is at or behind the camera.
    const float d = std::max(m.y - camY, 0.25f);
    const float ppm = focalPx / d;
    const float radius = 0.55f * std::max(figureScale * 0.85f * 1.12f * ppm, 16.0f);
    // Foreshortening of the floor: a metre of depth covers about floorK / d² pixels and a metre
    // across covers focalPx / d, and this is their ratio.
    const float flat = std::clamp(floorK / (d * focalPx), 0.05f, 1.0f);
    // The minimum height keeps a very flat ring clickable: with radius 8.8 and flat 0.05 the
    // formula gives about 3.6 pixels, so 6 is used.
    const float rx = radius + 3.0f, ry = std::max(1.3f * flat * radius + 3.0f, 6.0f);
    const float ux = (p.x - c.x) / rx, uy = (p.y - c.y) / ry;
    return ux * ux + uy * uy <= 1.0f;
}

// With the lead also under the pointer, the microphone wins only on the part of its ring outside
// the lead's figure and tag. Otherwise its whole box or ring counts.
bool StageView::onYou(Pt p, bool leadHit) const {
    if (!leadHit) return insideHalfOpen(youBounds(), p) || onYouRing(p);
    if (insideHalfOpen(leadTagBox(), p)) return false;
    return onYouRing(p) && !leadContains(p);
}

// Several fields of the result can be set at once. Callers settle the overlap by taking the
// listener first, then the lead, then the singer.
StageView::Hit StageView::hitAt(Pt p) const {
    Hit hit;
    for (int i = 0; i < kSingers; ++i) {
        if (!active(i) || !figureContains(i, p)) continue;
        // A smaller y is nearer to the viewer, so the front figure wins; at equal depth the lower
        // index stays.
        if (hit.singer < 0 || position(i).y < position(hit.singer).y) hit.singer = i;
    }
    // The tag counts even with a singer behind it or in front of it, but the lead's body counts
    // only when the nearest singer hit stands strictly farther away.
    hit.lead = insideHalfOpen(leadTagBox(), p) ||
               (leadContains(p) && (hit.singer < 0 || position(hit.singer).y > leadAnchor.y));
    hit.you = onYou(p, hit.lead);
    return hit;
}

// --- Pointer ------------------------------------------------------------------------------------------------------

void StageView::hoverAt(Pt p) {
    const Hit hit = hitAt(p);
    // The same priority as in `pressAt`, so what lights up is what a press would take.
    const int nowHovered = hit.you || hit.lead ? -1 : hit.singer;
    const bool nowYou = hit.you, nowLead = hit.lead && !hit.you;
    const bool changed = nowHovered != hovered || nowYou != youHovered || nowLead != leadHovered;
    hovered = nowHovered;
    youHovered = nowYou;
    leadHovered = nowLead;
    if (changed) redraw();
    const bool grabbable = hit.you || hit.lead || hit.singer >= 0;
    setMouseCursor(grabbable ? juce::MouseCursor::DraggingHandCursor : juce::MouseCursor::NormalCursor);
}

// Replaces the whole selection, the lead and listener included, with the active seats of one
// section: section 2 covers indices 48 to 71.
void StageView::selectSection(int section) {
    selection.reset();
    for (int i = section * kSeats; i < (section + 1) * kSeats && i < kSingers; ++i)
        if (active(i)) selection[static_cast<std::size_t>(i)] = true;
    leadSelected = youSelected = false;
}

// Records the values that `moveSelection` adds its displacement to. Offsets are stored for
// selected singers only, so the selection must be final before this call.
void StageView::beginGrab() {
    for (int i = 0; i < kSingers; ++i) {
        const auto u = static_cast<std::size_t>(i);
        if (selection[u]) offsetsAtGrab[u] = { processor.singerOffsets[u].first, processor.singerOffsets[u].second };
        positionsAtGrab[u] = position(i);
    }
    youAtGrab = mainMic();
    dragDelta = youDelta = {};
    EngineParams params;
    processor.snapshotParams(params);
    leadAtGrab = { params.leadx, params.leady };
    micAtGrab = { params.mics.mainx, params.mics.mainy };
}

void StageView::beginDrag(Pt anchor, Pt p) {
    grabAnchor = anchor;
    // Keeps the distance between the pointer and the anchor's foot point. Pressing at (390, 260)
    // on a figure whose foot is at (400, 300) gives (10, 40), so the figure does not jump to the
    // pointer when the drag starts.
    grabOffset = toScreen(anchor) - p;
    dragMode = 1;
    beginGrab();
    redraw();
}

void StageView::pressAt(Pt p, juce::ModifierKeys mods) {
    dragMode = 0;
    if (isPopupClick(mods)) {
        const int singer = hitAt(p).singer;
        const int section = singer >= 0 ? singer / kSeats : -1;
        // The menu's put-back item acts on the selection, so an unselected singer's section is
        // selected before the menu opens. A singer already selected leaves a larger selection
        // intact.
        if (singer >= 0 && !selection[static_cast<std::size_t>(singer)]) {
            selectSection(section);
            redraw();
        }
        showMenu(section);
        return;
    }

    const Hit hit = hitAt(p);
    enum class Kind { nothing, you, lead, singer };
    const Kind kind = hit.you ? Kind::you : hit.lead ? Kind::lead : hit.singer >= 0 ? Kind::singer : Kind::nothing;
    const auto sectionOf = [](int singer) { return singer / kSeats; };
    const auto anchorOf = [&](Kind k) { return k == Kind::lead ? leadAnchor : k == Kind::you ? mainMic() : position(hit.singer); };

    // Shift or Command toggles what was hit and leaves the rest of the selection alone. A drag
    // starts only if the toggle ended in selected.
    if (mods.isShiftDown() || mods.isCommandDown()) {
        bool nowSelected = false;
        switch (kind) {
            case Kind::nothing: break;
            case Kind::lead: nowSelected = leadSelected = !leadSelected; break;
            case Kind::you: nowSelected = youSelected = !youSelected; break;
            case Kind::singer: {
                const int section = sectionOf(hit.singer);
                const bool was = selection[static_cast<std::size_t>(hit.singer)];
                // The clicked singer's state decides for the whole section, and seats without an
                // active singer are never switched on.
                for (int i = section * kSeats; i < (section + 1) * kSeats; ++i)
                    selection[static_cast<std::size_t>(i)] = was ? false : active(i);
                nowSelected = !was;
                break;
            }
        }
        if (nowSelected)
            beginDrag(anchorOf(kind), p);
        else
            redraw();
        return;
    }

    // A plain press on something already selected keeps the full selection, so a group can be
    // dragged by any member. Pressing something unselected replaces the selection, and pressing
    // empty stage clears it.
    switch (kind) {
        case Kind::nothing:
            selection.reset();
            leadSelected = youSelected = false;
            break;
        case Kind::lead:
            if (!leadSelected) {
                selection.reset();
                youSelected = false;
                leadSelected = true;
            }
            break;
        case Kind::you:
            if (!youSelected) {
                selection.reset();
                leadSelected = false;
                youSelected = true;
            }
            break;
        case Kind::singer:
            if (!selection[static_cast<std::size_t>(hit.singer)]) selectSection(sectionOf(hit.singer));
            break;
    }
    if (kind != Kind::nothing) beginDrag(anchorOf(kind), p);
    redraw();
}

// Inverts the floor projection for the pointer plus grab offset. With floorK 1200, a point 200
// pixels below originY lies at depth 6; at focalPx 300, 150 pixels right of originX is then 3 m
// across.
void StageView::dragTo(Pt p) {
    const Pt q = p + grabOffset;
    // Depth grows without limit towards originY and turns negative above it, so the point is held
    // at least 3 pixels below.
    const float sy = std::max(q.y, originY + 3.0f);
    const float depth = floorK / (sy - originY);
    const Pt s{ (q.x - originX) * depth / focalPx + camX, depth + camY };
    if (dragMode == 1) moveSelection(s.x - grabAnchor.x, s.y - grabAnchor.y);
}

// Takes the total displacement in stage metres since `beginGrab`, not a step since the last call.
// Repeated calls during one drag therefore replace each other and rounding does not build up.
void StageView::moveSelection(float dx, float dy) {
    // The engine scales offsets by k across and by sqrt(k) in depth about the main microphone, so the offset
    // moves by the inverse for the figure to follow the pointer.
    const float size = std::clamp(param("stagesize"), 0.0f, 1.0f);
    // A size of 0.5 gives k = 1, 1 gives 2.5 and 0 gives 0.45. At 2.5, dragging 1 m across changes
    // the stored offset by 0.4, and 1 m in depth changes it by about 0.63.
    const float k = size >= 0.5f ? std::pow(2.5f, 2.0f * (size - 0.5f)) : std::pow(0.45f, 2.0f * (0.5f - size));
    const Pt delta{ dx / k, dy / std::sqrt(k) };
    for (int i = 0; i < kSingers; ++i) {
        const auto u = static_cast<std::size_t>(i);
        if (!selection[u]) continue;
        const Pt o = offsetsAtGrab[u] + delta;
        processor.singerOffsets[u] = { o.x, o.y };
        processor.engine.setSingerOffset(i, o.x, o.y);
    }

    youDelta = {};
    if (youSelected) {
        processor.setParam("mainx", micAtGrab.x + dx);
        processor.setParam("mainy", micAtGrab.y + dy);
        EngineParams params;
        processor.snapshotParams(params);
        // The move is read back from the parameters instead of using dx and dy, so the figure and
        // the lead correction follow the value actually held if setting it limited the request.
        youDelta = Pt{ params.mics.mainx, params.mics.mainy } - micAtGrab;
    }
    // The lead's parameters are relative to the microphone, at mainy + 0.4 + leady in depth. The
    // floor of -0.4 therefore keeps a dragged lead from coming nearer than the microphone.
    if (leadSelected && !youSelected) {
        processor.setParam("leadx", leadAtGrab.x + dx);
        processor.setParam("leady", std::max(-0.4f, leadAtGrab.y + dy));
    } else if (youSelected && !leadSelected) {
        // When the microphone moves alone, the opposite change keeps the lead standing still: a
        // move of 1 m right turns a leadx of 0.5 into -0.5. With both selected, neither branch
        // runs and the lead travels along.
        processor.setParam("leadx", leadAtGrab.x - youDelta.x);
        processor.setParam("leady", leadAtGrab.y - youDelta.y);
    }
    if (leadSelected || youSelected) {
        EngineParams params;
        processor.snapshotParams(params);
        leadAnchor = { params.mics.mainx + params.leadx, params.mics.mainy + 0.4f + params.leady };
    }
    dragDelta = { dx, dy };

    // A pointer drag writes the displayed positions directly so the figures stay under the
    // pointer. Key steps run with dragMode 0 and leave these positions alone.
    if (dragMode == 1) {
        for (int i = 0; i < kSingers; ++i)
            if (selection[static_cast<std::size_t>(i)]) setPosition(i, positionsAtGrab[static_cast<std::size_t>(i)] + dragDelta);
        if (youSelected) setMainMic(youAtGrab + youDelta);
    }
    redraw();
}

void StageView::release() {
    // A command lost to a full ring is made good by sending every final offset once more.
    if (dragMode == 1)
        for (int i = 0; i < kSingers; ++i) {
            const auto u = static_cast<std::size_t>(i);
            if (selection[u]) processor.engine.setSingerOffset(i, processor.singerOffsets[u].first, processor.singerOffsets[u].second);
        }
    dragMode = 0;
    redraw();
}

void StageView::toggleParam(const char* id) { processor.setParam(id, paramOn(id) ? 0.0f : 1.0f); }

void StageView::doubleClickAt(Pt p) {
    const Hit hit = hitAt(p);
    // Mirrors the depth rule of `hitAt`: at equal depth the singer counts as in front of the lead.
    const bool singerInFront = hit.singer >= 0 && position(hit.singer).y <= leadAnchor.y;
    const bool onLeadBody = leadContains(p);
    const bool onTag = insideHalfOpen(leadTagBox(), p);
    if (onTag || (onLeadBody && !singerInFront)) {
        if (onYou(p, true))
            putYouBack();
        else {
            toggleParam("leadmute");
            redraw();
        }
        return;
    }
    // The microphone is tried before the singer, as on a press, so a double click where they
    // overlap puts it back and does not mute the section.
    if (onLeadBody && singerInFront) {
        if (onYou(p, false)) {
            putYouBack();
            return;
        }
    } else if (insideHalfOpen(youBounds(), p) || onYouRing(p)) {
        putYouBack();
        return;
    }
    if (hit.singer >= 0) {
        toggleParam(kSectionMuteIds[hit.singer / kSeats]);
        redraw();
        return;
    }
    // A double click on empty stage resets pan, zoom and offset. Only the targets change, so the
    // view eases back.
    panTarget = {};
    zoomTarget = 1.0f;
    offsetTarget = {};
}

void StageView::zoomAbout(float f, Pt a, bool immediate) {
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    const float z = std::clamp(zoomTarget * f, 0.6f, 3.0f);
    // The ratio comes from the clamped zoom. At a limit it is 1, which leaves the offset unchanged
    // instead of sliding the view.
    const float r = z / zoomTarget;
    // Keeps the content under the anchor in place: zooming from 1 to 1.5 about x = 400 with no
    // offset gives -200, and 1.5 * 400 - 200 is 400 again.
    Pt o = a * (1.0f - r) + offsetTarget * r;
    // Zoomed in, the scaled view must still cover the component: at zoom 2 and width 800 the
    // offset lies in -800 to 0. Zoomed out, it must stay inside: at 0.6 it lies in 0 to 320. The
    // bounds swap order at 1, and std::clamp needs the lower one first.
    if (z >= 1.0f) {
        o = { std::clamp(o.x, (1.0f - z) * w, 0.0f), std::clamp(o.y, (1.0f - z) * h, 0.0f) };
    } else {
        o = { std::clamp(o.x, 0.0f, (1.0f - z) * w), std::clamp(o.y, 0.0f, (1.0f - z) * h) };
    }
    zoomTarget = z;
    offsetTarget = o;
    if (immediate) {
        zoom = z;
        offset = o;
        updateView();
        redraw();
    }
}

void StageView::wheelAt(Pt p, juce::ModifierKeys mods, float deltaX, float deltaY) {
    // `dragTo` projects through the current camera, so moving the camera during a drag would shift
    // the stage point under a still pointer.
    if (dragMode != 0) return;
    if (mods.isCtrlDown() || mods.isCommandDown()) {
        const float d = deltaY != 0.0f ? deltaY : deltaX;
        // The exponential makes opposite scrolls cancel: 0.5 zooms by about 1.82 and -0.5 by about
        // 0.55, whose product is 1.
        zoomAbout(std::exp(1.2f * d), p, true);
        return;
    }
    const float width = easedBox[1] - easedBox[0];
    // Pan distance per unit of wheel travel shrinks with the zoom. A framed width of 16 at zoom 2
    // gives 4 m across and 3 m in depth.
    const float sx = std::max(width, 4.0f) * 0.5f / zoomTarget, sy = 6.0f / zoomTarget;
    const Pt to{ std::clamp(panTarget.x - deltaX * sx, -30.0f, 30.0f), std::clamp(panTarget.y + deltaY * sy, -8.0f, 16.0f) };
    panTarget = pan = to;
    updateView();
    redraw();
}

void StageView::magnifyAt(Pt p, float scale) {
    // Written as a negated comparison so that a scale that is not a number is rejected along with
    // zero and negative ones.
    if (!(scale > 0.0f) || dragMode != 0) return;
    zoomAbout(scale, p, true);
}

void StageView::mouseMove(const juce::MouseEvent& e) { hoverAt(e.position); }
void StageView::mouseEnter(const juce::MouseEvent&) { redraw(); }
void StageView::mouseExit(const juce::MouseEvent&) {
    youHovered = leadHovered = false;
    hovered = -1;
    redraw();
}
void StageView::mouseDown(const juce::MouseEvent& e) {
    // Without keyboard focus, `keyPressed` would not receive the selection and arrow keys.
    grabKeyboardFocus();
    pressAt(e.position, e.mods);
}
void StageView::mouseDrag(const juce::MouseEvent& e) { dragTo(e.position); }
void StageView::mouseUp(const juce::MouseEvent&) { release(); }
void StageView::mouseDoubleClick(const juce::MouseEvent& e) { doubleClickAt(e.position); }
void StageView::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) {
    wheelAt(e.position, e.mods, wheel.deltaX, wheel.deltaY);
}
void StageView::mouseMagnify(const juce::MouseEvent& e, float scale) { magnifyAt(e.position, scale); }

// --- Keys ------------------------------------------------------------------------------------------------------------

bool StageView::keyPressed(const juce::KeyPress& key) {
    const auto mods = key.getModifiers();
    const juce::juce_wchar typed = key.getTextCharacter();
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    // Keys have no pointer position to zoom about, so a fixed point slightly below the centre of
    // the view is used.
    const Pt keyAnchor{ 0.5f * w, 0.62f * h };
    const bool command = mods.isCommandDown();

    // The modifiers must match exactly, so Command with Shift or Alt falls through; mouse buttons
    // held at the time are ignored.
    if ((key.getKeyCode() == 'A' || key.getKeyCode() == 'a') &&
        mods.withoutMouseButtons() == juce::ModifierKeys(juce::ModifierKeys::commandModifier)) {
        selection.reset();
        for (int i = 0; i < kSingers; ++i)
            if (active(i)) selection[static_cast<std::size_t>(i)] = true;
        leadSelected = true;
        youSelected = false;
        redraw();
        return true;
    }
    if (key.getKeyCode() == juce::KeyPress::escapeKey && !mods.isShiftDown() && !mods.isCtrlDown() && !mods.isAltDown() &&
        !command) {
        selection.reset();
        leadSelected = youSelected = false;
        redraw();
        return true;
    }
    if ((typed == '+' || typed == '=') && !command) {
        zoomAbout(kKeyZoom, keyAnchor, false);
        return true;
    }
    if ((typed == '-' || typed == '_') && !command) {
        zoomAbout(1.0f / kKeyZoom, keyAnchor, false);
        return true;
    }
    if (typed == '0' && !command) {
        panTarget = {};
        zoomTarget = 1.0f;
        offsetTarget = {};
        return true;
    }
    if ((key.getKeyCode() == juce::KeyPress::backspaceKey || key.getKeyCode() == juce::KeyPress::deleteKey) &&
        !mods.isAnyModifierKeyDown()) {
        putSelectedBack();
        return true;
    }
    const int code = key.getKeyCode();
    if (code == juce::KeyPress::upKey || code == juce::KeyPress::downKey || code == juce::KeyPress::leftKey ||
        code == juce::KeyPress::rightKey) {
        // Step in metres for figures. Up means a larger y, away from the viewer.
        const float s = mods.isShiftDown() ? 1.0f : 0.25f;
        const Pt step = code == juce::KeyPress::upKey     ? Pt{ 0.0f, s }
                        : code == juce::KeyPress::downKey ? Pt{ 0.0f, -s }
                        : code == juce::KeyPress::leftKey ? Pt{ -s, 0.0f }
                                                          : Pt{ s, 0.0f };
        if (selection.any() || leadSelected || youSelected) {
            // Every key press takes a new starting state, so successive steps add up although
            // `moveSelection` works from the recorded values.
            beginGrab();
            moveSelection(step.x, step.y);
        } else {
            // With nothing selected the arrows pan by four times the step: 1 m, or 4 m with Shift.
            setPan(panTarget.x + 4.0f * step.x, panTarget.y + 4.0f * step.y);
        }
        return true;
    }
    return false;
}

// --- Context menu and putting back -------------------------------------------------------------------------------

juce::PopupMenu StageView::buildMenu(int section) const {
    juce::PopupMenu menu;
    if (section >= 0) {
        const juce::String label = sectionLabel(section).toLowerCase();
        const bool muted = paramOn(kSectionMuteIds[std::min(section, 3)]);
        menu.addItem(1, (muted ? "Unmute the " : "Mute the ") + label);
        menu.addItem(2, "Put the " + label + " back in place");
        menu.addSeparator();
    }
    menu.addItem(3, paramOn("leadmute") ? "Unmute the lead (your vocal)" : "Mute the lead (your vocal)");
    const float lx = param("leadx"), ly = param("leady");
    // The item is greyed out while the lead is within 5 mm of its place: offsets of 0.003 and
    // 0.003 give about 0.0042, which counts as being there.
    menu.addItem(4, "Put the lead back at the microphone", std::hypot(lx, ly) >= 0.005f);
    menu.addItem(5, "Put everybody back in place (the lead too)");
    return menu;
}

void StageView::menuChosen(int section, int id) {
    switch (id) {
        case 1:
            if (section >= 0 && section <= 3) {
                toggleParam(kSectionMuteIds[section]);
                redraw();
            }
            break;
        case 2: putSelectedBack(); break;
        case 3:
            toggleParam("leadmute");
            redraw();
            break;
        case 4:
            processor.setParam("leadx", 0.0f);
            processor.setParam("leady", 0.0f);
            redraw();
            break;
        case 5:
            // Clears the offsets of all singers, selected or not, with one engine command. The
            // microphone stays where it is.
            for (auto& o : processor.singerOffsets) o = { 0.0f, 0.0f };
            processor.engine.clearSingerOffsets();
            processor.setParam("leadx", 0.0f);
            processor.setParam("leady", 0.0f);
            redraw();
            break;
        default: break;
    }
}

void StageView::showMenu(int section) {
    auto options = juce::PopupMenu::Options().withTargetComponent(this).withMousePosition();
    if (auto* parent = menuParentFor(*this)) options = options.withParentComponent(parent);
    // The menu returns immediately and its callback runs later, when the view may already be gone;
    // the safe pointer is then null. An id of 0 means the menu was dismissed.
    juce::Component::SafePointer<StageView> view(this);
    buildMenu(section).showMenuAsync(options, [view, section](int id) {
        if (view != nullptr && id != 0) view->menuChosen(section, id);
    });
}

void StageView::putSelectedBack() {
    for (int i = 0; i < kSingers; ++i) {
        const auto u = static_cast<std::size_t>(i);
        if (!selection[u]) continue;
        processor.singerOffsets[u] = { 0.0f, 0.0f };
        processor.engine.setSingerOffset(i, 0.0f, 0.0f);
    }
    // `putYouBack` may rewrite the lead's offset to hold its place on the stage. A lead that is
    // selected too is then zeroed and ends at the microphone's home position.
    if (youSelected) putYouBack();
    if (leadSelected) {
        processor.setParam("leadx", 0.0f);
        processor.setParam("leady", 0.0f);
        redraw();
    }
    redraw();
}

void StageView::putYouBack() {
    EngineParams params;
    // The old microphone position must be read before it is overwritten, since the lead's
    // correction depends on it. With mainx 2, home 0 and leadx 0.5, the new leadx is 2.5, which
    // leaves the lead at 2.5 on the stage.
    processor.snapshotParams(params);
    const float homeX = params.homeMicX, homeY = params.homeMicY;
    const float mainx = params.mics.mainx, mainy = params.mics.mainy, leadx = params.leadx, leady = params.leady;
    processor.setParam("mainx", homeX);
    processor.setParam("mainy", homeY);
    // The lead keeps its place on the stage; a lead standing at the microphone moves with it.
    if (std::hypot(leadx, leady) >= 0.005f) {
        processor.setParam("leadx", leadx - (homeX - mainx));
        processor.setParam("leady", leady - (homeY - mainy));
    }
    redraw();
}

}  // namespace quillmora::ui
