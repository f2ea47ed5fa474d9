// The stage view's interaction: hit tests through the figure mask, the selection rules of plain, Shift and
// Command clicks, dragging with its inverse projection and stage-size compensation, the lead and the listener,
// keys, zoom limits, the context menu and putting things back.

#include "tests/support/StageTestUtil.h"

#include <cmath>

using namespace quillmora;
using quillmora::test::StageFixture;
using Pt = juce::Point<float>;

namespace {

// Holds no flags at all, not even the left button, while the two constants below carry it as a
// real click would. JUCE maps commandModifier to Command on the Mac and to Ctrl elsewhere.
const juce::ModifierKeys kPlain;
const juce::ModifierKeys kShift(juce::ModifierKeys::shiftModifier | juce::ModifierKeys::leftButtonModifier);
const juce::ModifierKeys kCommand(juce::ModifierKeys::commandModifier | juce::ModifierKeys::leftButtonModifier);

// Each test starts from the same choir, already settled into the view. The snapshot stays in d so
// that a test can copy and alter it, or feed it to the view again later.
class StageInput : public StageFixture {
protected:
    void SetUp() override {
        StageFixture::SetUp();
        d = choir();
        settle(d);
    }
    int selectedCount() const { return static_cast<int>(view->selection.count()); }
    EngineParams params() const {
        EngineParams p;
        processor->snapshotParams(p);
        return p;
    }
    // Drags the grabbed thing by a stage delta, through the pointer.
    void dragBy(Pt from, Pt anchor, Pt delta) {
        // The projection is in perspective, so one stage unit covers a different number of pixels
        // at each depth. The delta is therefore projected at the anchor, and only the resulting
        // pixel difference is added to the pointer, which keeps the distance between the pointer
        // and the anchor.
        view->dragTo(from + (view->toScreen(anchor + delta) - view->toScreen(anchor)));
    }

    EngineDebug d;
};

TEST_F(StageInput, HitsFollowTheOutlineMaskNotTheRectangle) {
    const auto r = view->figureBounds(0);
    EXPECT_TRUE(view->figureContains(0, onSinger(0)));
    // The top corners of the rectangle are background of the figure image.
    EXPECT_FALSE(view->figureContains(0, r.getTopLeft() + Pt(1.0f, 1.0f)));
    EXPECT_FALSE(view->figureContains(0, r.getTopRight() + Pt(-1.0f, 1.0f)));
    // Far outside the rectangle grown by 2 pixels nothing hits, even where the mask would.
    EXPECT_FALSE(view->figureContains(0, onSinger(0) + Pt(0.0f, r.getHeight())));
    EXPECT_FALSE(view->figureContains(0, onSinger(0) + Pt(r.getWidth(), 0.0f)));
}

TEST_F(StageInput, TheSingerNearestTheAudienceWins) {
    // Singer 4 stands right behind singer 0: where both figures cover the point, the front one is hit.
    EngineDebug behind = d;
    // Only x is copied. Singer 4 keeps its own depth and so stays behind singer 0 instead of
    // coinciding with it.
    behind.singers[4].x = behind.singers[0].x;
    settle(behind);
    const Pt p = onSinger(0);
    // Makes sure singer 4 can be hit at all; otherwise singer 0 would win below merely for want of
    // a rival.
    ASSERT_TRUE(view->figureContains(4, p) || view->figureContains(4, onSinger(4)));
    view->hoverAt(p);
    EXPECT_EQ(view->hovered, 0);
    EXPECT_FALSE(view->leadHovered);
    EXPECT_FALSE(view->youHovered);
}

TEST_F(StageInput, HoverOnTheListenerAndTheLead) {
    // Where the lead's body covers the marker the lead wins; once the lead steps aside the marker is hit.
    view->hoverAt(view->youBounds().getCentre());
    EXPECT_TRUE(view->leadHovered);
    EXPECT_FALSE(view->youHovered);
    // leadx is measured from the listener, so 2 moves the lead two units to the side and leaves
    // the marker where it was.
    processor->setParam("leadx", 2.0f);
    settle(d, 60);
    view->hoverAt(view->youBounds().getCentre());
    EXPECT_TRUE(view->youHovered);
    EXPECT_EQ(view->hovered, -1);
    view->hoverAt(view->leadTagBox().getCentre());
    EXPECT_TRUE(view->leadHovered);
    EXPECT_FALSE(view->youHovered);
    const int before = view->repaintRequests;
    view->hoverAt(view->leadTagBox().getCentre());
    EXPECT_EQ(view->repaintRequests, before);  // nothing changed, nothing repainted
}

TEST_F(StageInput, PlainClicksSelectSectionsAndKeepAMultiSectionSelection) {
    view->pressAt(onSinger(1), kPlain);
    // A press on one singer takes its whole section: here slots 0 to 11. dragMode is 1 while a
    // press holds something that can be dragged and 0 otherwise.
    EXPECT_EQ(selectedCount(), 12);
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(view->selection[static_cast<std::size_t>(i)]);
    EXPECT_EQ(view->dragMode, 1);
    view->release();

    // The altos are section 1, yet singer 24 is one of them. A section index is thus not the
    // singer index divided by 12, which would give 2.
    view->pressAt(onSinger(24), kShift);  // add the altos
    view->release();
    EXPECT_EQ(selectedCount(), 24);
    view->pressAt(onSinger(25), kPlain);  // a plain click inside the selection drags all of it
    EXPECT_EQ(selectedCount(), 24);
    EXPECT_EQ(view->dragMode, 1);
    view->release();

    view->pressAt({ 40.0f, 80.0f }, kPlain);  // empty stage
    EXPECT_EQ(selectedCount(), 0);
    EXPECT_EQ(view->dragMode, 0);
}

TEST_F(StageInput, ShiftAndCommandToggleSectionsWithoutClearing) {
    for (const auto& toggle : { kShift, kCommand }) {
        // The previous round ends with singer 30 still selected; without the reset the first press
        // would count 13, not 12.
        view->selection.reset();
        view->pressAt(onSinger(0), toggle);
        EXPECT_EQ(selectedCount(), 12);
        // A toggle that adds a section also grabs it for dragging, while one that removes it
        // leaves nothing to drag.
        EXPECT_EQ(view->dragMode, 1);
        view->release();
        view->pressAt(onSinger(0), toggle);  // deselects all 24 and starts no drag
        EXPECT_EQ(selectedCount(), 0);
        EXPECT_EQ(view->dragMode, 0);
        // Set directly because a click selects a whole section. A count of 1 afterwards shows that
        // the miss neither cleared the selection nor extended it.
        view->selection.set(30);
        view->pressAt({ 40.0f, 80.0f }, toggle);  // empty stage: no change
        EXPECT_EQ(selectedCount(), 1);
    }
    // Singer 30 is still selected from the loop, so this also checks that adding the lead leaves
    // the singers' selection alone.
    view->leadSelected = false;
    view->pressAt(view->leadTagBox().getCentre(), kShift);
    EXPECT_TRUE(view->leadSelected);
    EXPECT_TRUE(view->selection[30]);
}

TEST_F(StageInput, OnlyThePlatformPopupClickOpensTheMenu) {
    using M = juce::ModifierKeys;
    EXPECT_TRUE(ui::StageView::isPopupClick(M(M::rightButtonModifier)));
    EXPECT_FALSE(ui::StageView::isPopupClick(M(M::leftButtonModifier)));
#if JUCE_MAC
    EXPECT_TRUE(ui::StageView::isPopupClick(M(M::ctrlModifier | M::leftButtonModifier)));
#else
    // Ctrl is the Command key here, so Ctrl-click toggles rather than opening the menu.
    EXPECT_FALSE(ui::StageView::isPopupClick(M(M::ctrlModifier | M::leftButtonModifier)));
    // This is why the modifiers alone decide the case: outside the Mac, JUCE gives Ctrl and
    // Command the same flag.
    EXPECT_TRUE(M(M::ctrlModifier).isCommandDown());
#endif
}

TEST_F(StageInput, DraggingFollowsThePointerAtEveryStageSize) {
    // k is the factor from a stored offset to the distance on the stage sideways; in depth the
    // factor is its square root. A drag has to divide by it to keep the figure under the pointer.
    // With k = 2.5, one stage unit stores 0.4 in x and about 0.632 in y; with k = 0.45 it stores
    // about 2.222 and 1.491.
    struct Case {
        float stagesize, k;
    };
    const Case cases[] = { { 0.0f, 0.45f }, { 0.5f, 1.0f }, { 1.0f, 2.5f } };
    for (const Case& c : cases) {
        processor->setParam("stagesize", c.stagesize);
        // The offsets live in the processor and would carry the previous case's drag into this
        // one.
        for (auto& o : processor->singerOffsets) o = { 0.0f, 0.0f };
        // Starting away from zero shows that a drag adds to the offset already stored rather than
        // replacing it.
        processor->singerOffsets[3] = { 0.2f, -0.1f };
        view->selection.reset();
        const Pt p = onSinger(3);
        view->pressAt(p, kPlain);
        ASSERT_EQ(view->dragMode, 1);
        dragBy(p, view->grabAnchor, { 1.0f, 1.0f });
        // dragDelta is in stage units, so getting 1 back means the inverse projection undoes the
        // projection made in dragBy.
        EXPECT_NEAR(view->dragDelta.x, 1.0f, 1e-3f);
        EXPECT_NEAR(view->dragDelta.y, 1.0f, 1e-3f);
        EXPECT_NEAR(processor->singerOffsets[3].first, 0.2f + 1.0f / c.k, 1e-3f) << c.stagesize;
        EXPECT_NEAR(processor->singerOffsets[3].second, -0.1f + 1.0f / std::sqrt(c.k), 1e-3f) << c.stagesize;
        EXPECT_NEAR(processor->singerOffsets[0].first, 1.0f / c.k, 1e-3f);  // the whole section moves
        // Singer 24 is an alto and outside the selection, so the drag must not touch it.
        EXPECT_FLOAT_EQ(processor->singerOffsets[24].first, 0.0f);
        // The dragged figures follow at once, in the model and in the next frames.
        EXPECT_NEAR(view->position(3).x, view->positionsAtGrab[3].x + 1.0f, 1e-3f);
        // d still holds the positions from before the drag. A view that simply took them over
        // would make the figure jump back until the engine caught up.
        view->refresh(d, 1.0f / 60.0f);
        EXPECT_NEAR(view->position(3).x, view->positionsAtGrab[3].x + 1.0f, 1e-3f);
        view->release();
        EXPECT_EQ(view->dragMode, 0);
    }
}

TEST_F(StageInput, APointerAboveTheHorizonPlacesAtTheFarthestDepth) {
    const Pt p = onSinger(0);
    view->pressAt(p, kPlain);
    view->dragTo({ p.x, -500.0f });
    // The height that counts is that of the grabbed point, not of the pointer: the offset kept
    // since the press is added first.
    const float q = -500.0f + view->grabOffset.y;
    ASSERT_LT(q, view->originY + 3.0f);
    // Depth comes from dividing floorK by the distance below originY. That distance is held at 3
    // pixels or more, since at zero the depth would be infinite and above the horizon it would
    // change sign.
    EXPECT_NEAR(view->grabAnchor.y + view->dragDelta.y, view->floorK / 3.0f + view->camY, 1e-2f);
}

TEST_F(StageInput, TheLeadStopsAtTheMicrophonesDepth) {
    processor->setParam("leady", 1.0f);
    settle(d, 5);
    const Pt p = view->leadTagBox().getCentre();
    view->pressAt(p, kPlain);
    ASSERT_TRUE(view->leadSelected);
    ASSERT_EQ(view->dragMode, 1);
    // Asks for a leady of 1 - 3 = -2, which is held at -0.4. The sideways part is not limited with
    // it and arrives in full.
    dragBy(p, view->leadAnchor, { 0.5f, -3.0f });
    EXPECT_NEAR(params().leady, -0.4f, 1e-3f);
    EXPECT_NEAR(params().leadx, 0.5f, 1e-3f);
    // At a leady of -0.4 the lead's anchor is level with the listener, so the anchor's depth is
    // not simply mainy plus leady.
    EXPECT_NEAR(view->leadAnchor.y, params().mics.mainy, 1e-3f);
}

TEST_F(StageInput, TheListenerAloneLeavesTheLeadStandingAndBothMoveTogether) {
    processor->setParam("leadx", 1.0f);
    settle(d, 5);
    const Pt leadBefore = view->leadAnchor;
    // The selection is set before the press because a plain press on something already selected
    // keeps the selection as it is.
    view->youSelected = true;
    view->selection.reset();
    view->leadSelected = false;
    view->pressAt(view->youBounds().getCentre(), kPlain);
    ASSERT_TRUE(view->youSelected);
    // leadx is relative to the listener, so moving the listener by 2 must take leadx from 1 to -1
    // for the lead to stand still.
    view->moveSelection(2.0f, 1.0f);
    EXPECT_NEAR(params().mics.mainx, 2.0f, 1e-3f);
    EXPECT_NEAR(params().mics.mainy, 1.0f, 1e-3f);
    EXPECT_NEAR(view->leadAnchor.x, leadBefore.x, 1e-3f);
    EXPECT_NEAR(view->leadAnchor.y, leadBefore.y, 1e-3f);
    view->release();

    // Beyond the parameter's range the listener stops, and the lead is compensated by what was let through.
    view->pressAt(view->youBounds().getCentre(), kPlain);
    // The listener starts this drag at 2 and stops at 10, so youDelta is 8 and not 30. Subtracting
    // the requested 30 from leadx would push the lead off its spot.
    view->moveSelection(30.0f, 0.0f);
    EXPECT_NEAR(params().mics.mainx, 10.0f, 1e-3f);
    EXPECT_NEAR(view->youDelta.x, 8.0f, 1e-3f);
    EXPECT_NEAR(view->leadAnchor.x, leadBefore.x, 1e-3f);
    view->release();

    // With both selected the offset stays untouched, because the lead is carried along by the
    // listener it is measured from. Compensating here as well would leave the lead behind.
    view->leadSelected = true;
    const EngineParams before = params();
    view->pressAt(view->youBounds().getCentre(), kPlain);
    view->moveSelection(-1.0f, 0.5f);
    EXPECT_FLOAT_EQ(params().leadx, before.leadx);
    EXPECT_FLOAT_EQ(params().leady, before.leady);
    EXPECT_NEAR(view->leadAnchor.x, before.mics.mainx - 1.0f + before.leadx, 1e-3f);
    view->release();
}

TEST_F(StageInput, TheKeyTable) {
    using K = juce::KeyPress;
    const juce::ModifierKeys command(juce::ModifierKeys::commandModifier);
    EXPECT_TRUE(view->keyPressed(K('a', command, 'a')));
    // Selecting everything takes the 48 singers and the lead but leaves out the listener, so a
    // following drag does not move the microphone.
    EXPECT_EQ(selectedCount(), 48);
    EXPECT_TRUE(view->leadSelected);
    EXPECT_FALSE(view->youSelected);
    EXPECT_TRUE(view->keyPressed(K(K::escapeKey)));
    EXPECT_EQ(selectedCount(), 0);
    EXPECT_FALSE(view->leadSelected);
    // Returning false lets JUCE offer the key to the parent components; a combination that merely
    // resembles a known one must not be swallowed.
    EXPECT_FALSE(view->keyPressed(K('a', juce::ModifierKeys(juce::ModifierKeys::shiftModifier | juce::ModifierKeys::commandModifier), 'A')));
    EXPECT_EQ(selectedCount(), 0);

    EXPECT_TRUE(view->keyPressed(K('=', {}, '=')));
    // Each key press multiplies or divides the target by 1.3, so two presses give 1.69 and one
    // back gives 1.3 again.
    EXPECT_NEAR(view->zoomTarget, 1.3f, 1e-5f);
    EXPECT_TRUE(view->keyPressed(K('+', juce::ModifierKeys(juce::ModifierKeys::shiftModifier), '+')));
    EXPECT_NEAR(view->zoomTarget, 1.69f, 1e-4f);
    EXPECT_TRUE(view->keyPressed(K('-', {}, '-')));
    EXPECT_NEAR(view->zoomTarget, 1.3f, 1e-4f);
    EXPECT_EQ(view->zoom, 1.0f);  // keys only set targets; the view eases there
    EXPECT_TRUE(view->keyPressed(K('0', {}, '0')));
    EXPECT_EQ(view->zoomTarget, 1.0f);
    EXPECT_EQ(view->offsetTarget, Pt());

    // Arrows with nothing selected pan by four steps; with a selection they nudge it.
    EXPECT_TRUE(view->keyPressed(K(K::rightKey)));
    // A step is 0.25, so four make 1; Shift makes the pan four times as large.
    EXPECT_NEAR(view->panTarget.x, 1.0f, 1e-5f);
    EXPECT_TRUE(view->keyPressed(K(K::upKey, juce::ModifierKeys(juce::ModifierKeys::shiftModifier), 0)));
    EXPECT_NEAR(view->panTarget.y, 4.0f, 1e-5f);
    // Clears the pan so that the check after the nudges can show that arrows leave it alone while
    // something is selected.
    view->setPan(0, 0);
    view->pressAt(onSinger(0), kPlain);
    view->release();
    EXPECT_TRUE(view->keyPressed(K(K::leftKey)));
    EXPECT_TRUE(view->keyPressed(K(K::leftKey)));
    // Two nudges of 0.25 add up, and neither leaves a drag open.
    EXPECT_NEAR(processor->singerOffsets[0].first, -0.5f, 1e-4f);
    EXPECT_EQ(view->dragMode, 0);
    EXPECT_EQ(view->panTarget, Pt());
    EXPECT_TRUE(view->keyPressed(K(K::deleteKey)));
    EXPECT_FLOAT_EQ(processor->singerOffsets[0].first, 0.0f);
    EXPECT_FALSE(view->keyPressed(K('q', {}, 'q')));
}

TEST_F(StageInput, ZoomStaysWithinItsLimitsAndTheStageCoversTheView) {
    // Twenty steps of 1.3 would magnify about 190 times, and the forty back would go far below the
    // lower limit, so both ends are certain to be reached.
    for (int i = 0; i < 20; ++i) view->zoomAbout(1.3f, { 0.0f, 0.0f }, false);
    EXPECT_FLOAT_EQ(view->zoomTarget, 3.0f);
    for (int i = 0; i < 40; ++i) view->zoomAbout(1.0f / 1.3f, { 0.0f, 0.0f }, false);
    EXPECT_FLOAT_EQ(view->zoomTarget, 0.6f);
    // A shrunken stage stays inside the view.
    EXPECT_GE(view->offsetTarget.x, 0.0f);
    // At a zoom of 0.6 the stage leaves 0.4 of the width free; an offset between 0 and that keeps
    // both of its edges in view.
    EXPECT_LE(view->offsetTarget.x, 0.4f * kW + 1e-3f);

    view->zoomTarget = 1.0f;
    view->offsetTarget = {};
    // The wheel's factor is exp(1.2 * delta), so this delta doubles the zoom exactly. Keeping the
    // point p under the pointer then needs an offset of p - 2p, which is -p.
    view->wheelAt({ 1100.0f, 600.0f }, juce::ModifierKeys(juce::ModifierKeys::ctrlModifier), 0.0f, std::log(2.0f) / 1.2f);
    EXPECT_NEAR(view->zoom, 2.0f, 1e-4f);  // the wheel zooms at once, about the pointer
    EXPECT_NEAR(view->offset.x, -1100.0f, 1e-2f);
    EXPECT_NEAR(view->offset.y, -600.0f, 1e-2f);
    view->magnifyAt({ 1180.0f, 632.0f }, 1.0f);
    EXPECT_NEAR(view->offset.x, -1100.0f, 1e-2f);
    view->magnifyAt({ 5000.0f, 5000.0f }, 1.2f);  // about a point far outside: held at the stage's edge
    EXPECT_NEAR(view->zoom, 2.4f, 1e-4f);
    // An offset of (1 - zoom) times the size puts the stage's far edge on the view's far edge;
    // anything lower would uncover a strip beyond it.
    EXPECT_NEAR(view->offset.x, (1.0f - 2.4f) * kW, 1e-2f);
    EXPECT_NEAR(view->offset.y, (1.0f - 2.4f) * kH, 1e-2f);
    // Factors of zero or below are ignored, as they would collapse or mirror the stage.
    view->magnifyAt({ 10.0f, 10.0f }, 0.0f);
    view->magnifyAt({ 10.0f, 10.0f }, -2.0f);
    EXPECT_NEAR(view->zoom, 2.4f, 1e-4f);

    // No zoom or pan while a drag is in progress.
    view->pressAt(onSinger(0), kPlain);
    view->magnifyAt({ 10.0f, 10.0f }, 1.1f);
    view->wheelAt({ 10.0f, 10.0f }, {}, 0.5f, 0.5f);
    EXPECT_NEAR(view->zoom, 2.4f, 1e-4f);
    EXPECT_EQ(view->panTarget, Pt());
    view->release();

    // A plain wheel pans.
    view->wheelAt({ 10.0f, 10.0f }, {}, 0.0f, 1.0f);
    // The distance is divided by the zoom so that a wheel turn feels the same at every
    // magnification: at 2.4 it is 6 / 2.4 = 2.5 units.
    EXPECT_NEAR(view->panTarget.y, 6.0f / view->zoomTarget, 1e-4f);
    EXPECT_EQ(view->pan, view->panTarget);
}

std::vector<std::pair<juce::String, bool>> itemsOf(const juce::PopupMenu& menu) {
    std::vector<std::pair<juce::String, bool>> items;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();) {
        const auto& item = it.getItem();
        items.emplace_back(item.isSeparator ? juce::String("---") : item.text, item.isEnabled);
    }
    return items;
}

TEST_F(StageInput, TheContextMenuTextsFollowTheState) {
    using Items = std::vector<std::pair<juce::String, bool>>;
    // The lead's offsets are still zero, so there is nothing to put back and that item is
    // disabled. The item for everybody stays enabled regardless.
    EXPECT_EQ(itemsOf(view->buildMenu(0)), (Items{ { "Mute the sopranos", true },
                                                   { "Put the sopranos back in place", true },
                                                   { "---", true },
                                                   { "Mute the lead (your vocal)", true },
                                                   { "Put the lead back at the microphone", false },
                                                   { "Put everybody back in place (the lead too)", true } }));
    processor->setParam("b_mute", 1.0f);
    processor->setParam("leadmute", 1.0f);
    // Even a hundredth of a unit counts as moved and enables the item.
    processor->setParam("leadx", 0.01f);
    EXPECT_EQ(itemsOf(view->buildMenu(3)), (Items{ { "Unmute the basses", true },
                                                   { "Put the basses back in place", true },
                                                   { "---", true },
                                                   { "Unmute the lead (your vocal)", true },
                                                   { "Put the lead back at the microphone", true },
                                                   { "Put everybody back in place (the lead too)", true } }));
    // Without a section the two section items and the separator drop out, leaving the three that
    // concern the lead and everybody.
    EXPECT_EQ(itemsOf(view->buildMenu(-1)).size(), 3u);
}

TEST_F(StageInput, TheContextMenuActions) {
    // The first argument is the section, -1 for none, and the second the item: 1 mutes or unmutes
    // the section, 2 puts singers back, 3 mutes the lead, 4 puts the lead back and 5 everybody.
    view->menuChosen(1, 1);
    EXPECT_TRUE(view->paramOn("a_mute"));
    view->menuChosen(1, 1);
    EXPECT_FALSE(view->paramOn("a_mute"));
    view->menuChosen(-1, 1);  // no section: nothing
    view->menuChosen(0, 99);
    for (const char* id : ui::kSectionMuteIds) EXPECT_FALSE(view->paramOn(id));
    view->menuChosen(-1, 3);
    EXPECT_TRUE(view->paramOn("leadmute"));

    processor->setParam("leadx", 2.0f);
    processor->setParam("leady", 1.0f);
    view->menuChosen(-1, 4);
    EXPECT_EQ(params().leadx, 0.0f);
    EXPECT_EQ(params().leady, 0.0f);

    processor->setParam("leadx", 2.0f);
    processor->setParam("mainx", 1.5f);
    processor->singerOffsets[7] = { 1.0f, 1.0f };
    // Slot 70 lies beyond the 48 singers that can be selected here; the reset goes through every
    // slot all the same.
    processor->singerOffsets[70] = { -1.0f, 2.0f };
    view->menuChosen(-1, 5);
    for (const auto& o : processor->singerOffsets) EXPECT_EQ(o, std::make_pair(0.0f, 0.0f));
    EXPECT_EQ(params().leadx, 0.0f);
    EXPECT_NEAR(params().mics.mainx, 1.5f, 1e-4f);  // the listener stays

    processor->singerOffsets[30] = { 1.0f, 1.0f };
    // Singer 2 is displaced but not selected, so its offset has to survive.
    processor->singerOffsets[2] = { 1.0f, 1.0f };
    view->selection.reset();
    view->selection.set(30);
    view->menuChosen(1, 2);  // put the selection back
    EXPECT_EQ(processor->singerOffsets[30], std::make_pair(0.0f, 0.0f));
    EXPECT_EQ(processor->singerOffsets[2], std::make_pair(1.0f, 1.0f));
}

TEST_F(StageInput, PuttingTheListenerBackKeepsTheLeadOnTheStage) {
    const EngineParams home = params();
    processor->setParam("mainx", home.homeMicX + 2.0f);
    processor->setParam("mainy", home.homeMicY + 1.0f);
    processor->setParam("leadx", 1.0f);
    processor->setParam("leady", 0.5f);
    const EngineParams moved = params();
    // The lead's place on the stage is the sum of the listener's position and its own offset.
    // Moving the listener back by 2 and 1 must therefore raise leadx from 1 to 3 and leady from
    // 0.5 to 1.5.
    const float leadStageX = moved.mics.mainx + moved.leadx, leadStageY = moved.mics.mainy + moved.leady;
    view->putYouBack();
    EXPECT_NEAR(params().mics.mainx, home.homeMicX, 1e-3f);
    EXPECT_NEAR(params().mics.mainy, home.homeMicY, 1e-3f);
    EXPECT_NEAR(params().mics.mainx + params().leadx, leadStageX, 1e-3f);
    EXPECT_NEAR(params().mics.mainy + params().leady, leadStageY, 1e-3f);

    // A lead standing at the microphone goes with it.
    processor->setParam("mainx", home.homeMicX + 2.0f);
    // Both offsets at zero mark the exception: compensating here would leave leadx at 2 and the
    // lead standing alone.
    processor->setParam("leadx", 0.0f);
    processor->setParam("leady", 0.0f);
    view->youSelected = true;
    view->putSelectedBack();
    EXPECT_NEAR(params().mics.mainx, home.homeMicX, 1e-3f);
    EXPECT_EQ(params().leadx, 0.0f);
    EXPECT_EQ(params().leady, 0.0f);
}

TEST_F(StageInput, DoubleClicksMuteAndRestoreTheFraming) {
    view->doubleClickAt(view->leadTagBox().getCentre());
    EXPECT_TRUE(view->paramOn("leadmute"));
    view->doubleClickAt(onSinger(26));
    EXPECT_TRUE(view->paramOn("a_mute"));
    view->doubleClickAt(onSinger(26));
    EXPECT_FALSE(view->paramOn("a_mute"));

    processor->setParam("mainx", params().homeMicX + 1.0f);
    settle(d, 60);
    view->doubleClickAt(view->youBounds().getCentre());
    EXPECT_NEAR(params().mics.mainx, params().homeMicX, 1e-3f);

    // Moves zoom, offset and pan away from their defaults first, so that the double click on empty
    // stage has all three to restore.
    view->zoomAbout(1.3f, { 10.0f, 10.0f }, false);
    view->setPan(1.0f, 1.0f);
    view->doubleClickAt({ 40.0f, 80.0f });
    EXPECT_EQ(view->zoomTarget, 1.0f);
    EXPECT_EQ(view->panTarget, Pt());
    EXPECT_EQ(view->offsetTarget, Pt());
}

}  // namespace
