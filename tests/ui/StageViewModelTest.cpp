// The stage view's model: the camera that frames lead, listener and choir, position smoothing and its time-step
// clamps, the lead-solo framing, and the layout hash that keeps a still stage from repainting.

#include "tests/support/StageTestUtil.h"

#include <cmath>

using namespace quillmora;
using quillmora::test::StageFixture;

namespace {

class StageModel : public StageFixture {};

TEST_F(StageModel, EmptyStageFramesLeadAndListenerOnTheWorkedCamera) {
    EngineDebug d;  // no singers; the listener at (0, 0), the lead at (0, 0.4)
    view->refresh(d, 1.0f / 60.0f);
    const auto& box = view->viewBox;
    EXPECT_NEAR(box[0], -3.0f, 1e-5f);
    EXPECT_NEAR(box[1], 3.0f, 1e-5f);
    EXPECT_NEAR(box[2], -0.9f, 1e-5f);
    EXPECT_NEAR(box[3], 4.0f, 1e-5f);

    // Front of the box at h - 68, its back at 0.575 h, the back 1.6 times as deep as the front.
    EXPECT_NEAR(view->toScreen(0.0f, -0.9f).y, kH - 68.0f, 1e-2f);
    EXPECT_NEAR(view->toScreen(0.0f, 4.0f).y, 0.575f * kH, 1e-2f);
    EXPECT_NEAR((4.0f - view->camY) / (-0.9f - view->camY), 1.6f, 1e-4f);
    // h = 632: horizon 29.067, camera depth -9.0667 m, and the 165 px/m limit binds (1347.5 px).
    EXPECT_NEAR(view->originY, 29.0667f, 1e-3f);
    EXPECT_NEAR(view->camY, -9.0667f, 1e-3f);
    EXPECT_NEAR(view->focalPx, 1347.5f, 0.05f);
    EXPECT_FLOAT_EQ(view->figureScale, 1.0f);
    EXPECT_NEAR(view->toScreen(0.0f, 0.0f).x, kW / 2.0f, 1e-3f);
}

TEST_F(StageModel, WideChoirIsFittedEightyPixelsInsideTheSides) {
    EngineDebug d = choir();
    d.singers[0].x = -14.0f;  // far out to the left, at the front
    settle(d);
    EXPECT_LT(view->focalPx, 165.0f * (view->viewBox[2] - view->camY));
    // The binding figure, padded by 0.6 m, touches the 80-pixel margin; nobody crosses it.
    EXPECT_NEAR(view->toScreen(-14.0f - 0.6f, d.singers[0].y).x, 80.0f, 0.05f);
    for (int i = 0; i < 96; ++i)
        if (d.singers[static_cast<std::size_t>(i)].seatActive) {
            EXPECT_GE(view->toScreen(d.singers[i].x - 0.6f, d.singers[i].y).x, 80.0f - 0.05f) << i;
            EXPECT_LE(view->toScreen(d.singers[i].x + 0.6f, d.singers[i].y).x, kW - 80.0f + 0.05f) << i;
        }
    EXPECT_GT(view->figureScale, 1.0f);
    EXPECT_LE(view->figureScale, 1.35f);
}

TEST_F(StageModel, PositionsAreSmoothedWithAnEightyMillisecondTimeConstant) {
    EngineDebug d = choir();
    view->refresh(d, 1.0f / 60.0f);
    EXPECT_FLOAT_EQ(view->position(0).x, d.singers[0].x);  // the first sight is taken as it is

    struct Case {
        float dt, expectedFraction, expectedEase;
    };
    const Case cases[] = {
        { 0.08f, 1.0f - std::exp(-1.0f), 1.0f - std::pow(0.7f, 1.2f) },
        { 0.4f, 1.0f - std::exp(-0.25f / 0.08f), 1.0f - std::pow(0.7f, 3.75f) },  // clamped to 0.25 s
        { -1.0f, 0.0f, 0.0f },                                                     // counts as 0
        { std::nanf(""), 0.0f, 0.0f },
    };
    for (const Case& c : cases) {
        view->smoothed[0] = { d.singers[0].x, d.singers[0].y };
        EngineDebug moved = d;
        moved.singers[0].x += 1.0f;
        view->refresh(moved, c.dt);
        EXPECT_NEAR(view->position(0).x - d.singers[0].x, c.expectedFraction, 1e-5f) << c.dt;
        EXPECT_NEAR(view->ease, c.expectedEase, 1e-6f) << c.dt;
    }

    // The listener is smoothed alike; a singer that comes back on stage is taken without smoothing.
    EngineDebug gone = d;
    gone.singers[5].seatActive = 0;
    view->refresh(gone, 1.0f / 60.0f);
    EXPECT_FALSE(view->smoothedValid[5]);
    EngineDebug back = d;
    back.singers[5].x = 7.5f;
    view->refresh(back, 1.0f / 60.0f);
    EXPECT_FLOAT_EQ(view->position(5).x, 7.5f);

    EngineDebug micMoved = back;
    micMoved.micLayout[0] = 1.0f;
    view->refresh(micMoved, 0.08f);
    EXPECT_NEAR(view->mainMic().x, 1.0f - std::exp(-1.0f), 1e-5f);
}

TEST_F(StageModel, LeavingTheStageDeselectsAndUnhovers) {
    EngineDebug d = choir();
    view->refresh(d, 1.0f / 60.0f);
    view->selection.set(3);
    view->selection.set(30);
    view->hovered = 3;
    d.singers[3].seatActive = 0;
    view->refresh(d, 1.0f / 60.0f);
    EXPECT_FALSE(view->selection[3]);
    EXPECT_TRUE(view->selection[30]);
    EXPECT_EQ(view->hovered, -1);
}

TEST_F(StageModel, LeadSoloFramesTheLeadAndLeavingItFramesTheStage) {
    const EngineDebug d = choir();
    settle(d);
    processor->setParam("leadsolo", 1.0f);
    view->refresh(d, 1.0f / 60.0f);
    ASSERT_TRUE(view->soloFramed);
    const auto b = view->leadBounds();
    const float hb = b.getHeight() / view->zoom;
    const auto c = (b.getCentre() - view->offset) / view->zoom;
    const float z = std::clamp((kH - 114.0f) * 0.4f / hb, 1.5f, 3.0f);
    EXPECT_NEAR(view->zoomTarget, z, 1e-4f);
    EXPECT_NEAR(view->offsetTarget.x, std::clamp(kW / 2.0f - z * c.x, (1.0f - z) * kW, 0.0f), 1e-2f);
    EXPECT_NEAR(view->offsetTarget.y, std::clamp((kH + 14.0f) / 2.0f - z * c.y, (1.0f - z) * kH, 0.0f), 1e-2f);
    EXPECT_EQ(view->panTarget, juce::Point<float>());

    // Leaving solo resets pan, zoom and offset even after the user zoomed and panned meanwhile.
    settle(d, 60);
    view->zoomAbout(1.3f, { 100.0f, 100.0f }, false);
    view->setPan(2.0f, 1.0f);
    processor->setParam("leadsolo", 0.0f);
    view->refresh(d, 1.0f / 60.0f);
    EXPECT_FLOAT_EQ(view->zoomTarget, 1.0f);
    EXPECT_EQ(view->offsetTarget, juce::Point<float>());
    EXPECT_EQ(view->panTarget, juce::Point<float>());
}

TEST_F(StageModel, SoloFramingWaitsForTheDragToEnd) {
    const EngineDebug d = choir();
    settle(d);
    view->pressAt(onSinger(0), {});
    ASSERT_EQ(view->dragMode, 1);
    processor->setParam("leadsolo", 1.0f);
    view->refresh(d, 1.0f / 60.0f);
    EXPECT_FALSE(view->soloFramed);
    EXPECT_FLOAT_EQ(view->zoomTarget, 1.0f);
    view->release();
    view->refresh(d, 1.0f / 60.0f);
    EXPECT_TRUE(view->soloFramed);
    EXPECT_GE(view->zoomTarget, 1.5f);
}

TEST_F(StageModel, AStillStageIsNotRepaintedAndNoiseBelowTheQuantaIsIgnored) {
    EngineDebug d = choir();
    settle(d);
    const int before = view->repaintRequests;
    view->refresh(d, 1.0f / 60.0f);
    view->refresh(d, 1.0f / 60.0f);
    EXPECT_EQ(view->repaintRequests, before);

    // A level wobble below 0.01 and a 1 mm shiver show nothing new; a real change repaints once.
    EngineDebug noisy = d;
    noisy.singers[2].singerLevel = 0.003f;
    noisy.singers[2].x += 0.0005f;
    view->refresh(noisy, 1.0f / 60.0f);
    EXPECT_EQ(view->repaintRequests, before);

    EngineDebug singing = d;
    singing.singers[2].singerLevel = 0.5f;
    view->refresh(singing, 1.0f / 60.0f);
    EXPECT_EQ(view->repaintRequests, before + 1);
    view->refresh(singing, 1.0f / 60.0f);
    EXPECT_EQ(view->repaintRequests, before + 1);

    // What the hash folds in beyond the snapshot: mutes, selection, hover.
    processor->setParam("a_mute", 1.0f);
    view->refresh(singing, 1.0f / 60.0f);
    EXPECT_EQ(view->repaintRequests, before + 2);
    view->selection.set(1);
    view->refresh(singing, 1.0f / 60.0f);
    EXPECT_EQ(view->repaintRequests, before + 3);
    view->hovered = 7;
    view->refresh(singing, 1.0f / 60.0f);
    EXPECT_EQ(view->repaintRequests, before + 4);
}

TEST_F(StageModel, AResizeSnapsInsteadOfEasing) {
    EngineDebug d = choir();
    settle(d);
    d.singers[0].x = -12.0f;
    view->refresh(d, 1.0f / 60.0f);  // eases towards the wider box
    EXPECT_GT(view->easedBox[0], -13.0f + 1e-3f);
    view->setBounds(0, 0, 900, 480);
    EXPECT_NEAR(view->easedBox[0], view->position(0).x - 1.0f, 1e-4f);
    EXPECT_EQ(view->zoomInButton.getBounds(), juce::Rectangle<int>(900 - 46, 480 - 40, 26, 26));
    EXPECT_EQ(view->zoomOutButton.getBounds(), juce::Rectangle<int>(900 - 76, 480 - 40, 26, 26));
}

TEST_F(StageModel, ZeroSizeChangesNothing) {
    view->setBounds(0, 0, 0, 0);
    const float camY = view->camY;
    view->refresh(choir(), 1.0f / 60.0f);
    EXPECT_EQ(view->camY, camY);
    EXPECT_FALSE(view->viewReady);
}

TEST_F(StageModel, SectionLabelsFollowTheChoirType) {
    struct Case {
        float choir;
        int section;
        const char* label;
    };
    const Case cases[] = { { 0, 0, "SOPRANOS" }, { 0, 3, "BASSES" }, { 0, 9, "BASSES" }, { -4, 1, "ALTOS" } };
    for (const Case& c : cases) {
        processor->setParam("choir", c.choir);
        EXPECT_EQ(view->sectionLabel(c.section), juce::String(c.label)) << c.choir << " " << c.section;
    }
}

TEST(StageHash, QuantisingNeverOverflows) {
    EXPECT_EQ(ui::stageQuantise(0.0124, 0.005), 2);
    EXPECT_EQ(ui::stageQuantise(-0.0126, 0.005), -3);
    EXPECT_NE(ui::stageQuantise(1e30, 0.005), ui::stageQuantise(-1e30, 0.005));
    EXPECT_NE(ui::stageQuantise(std::nan(""), 0.005), ui::stageQuantise(0.0, 0.005));
    EXPECT_NE(ui::stageHashMix(1, 2), ui::stageHashMix(2, 1));
}

}  // namespace
