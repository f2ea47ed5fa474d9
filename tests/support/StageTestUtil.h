#pragma once

// A stage view on a sandboxed processor, with a small choir of engine snapshots to show it: sections of
// twelve in rows, the lead and the listener at the front, and helpers that find a point on a figure through
// the theme's outline mask.

#include "tests/support/ProcessorTestUtil.h"
#include "ui/Theme.h"
#include "ui/stage/StageView.h"

#include <gtest/gtest.h>

#include <memory>

namespace quillmora::test {

class StageFixture : public ProcessorSandbox {
protected:
    static constexpr float kW = 1180.0f, kH = 632.0f;

    void SetUp() override {
        ProcessorSandbox::SetUp();
        processor = std::make_unique<QuillmoraProcessor>();
        for (const char* id : { "mainx", "mainy", "leadx", "leady", "s_mute", "a_mute", "t_mute", "b_mute", "leadmute",
                                "leadsolo", "choir" })
            processor->setParam(id, 0.0f);
        processor->setParam("stagesize", 0.5f);
        view = std::make_unique<ui::StageView>(*processor);
        view->setBounds(0, 0, static_cast<int>(kW), static_cast<int>(kH));
    }
    void TearDown() override {
        view.reset();
        processor.reset();
        ui::Theme::release();
        ProcessorSandbox::TearDown();
    }

    // Sections side by side, `perSection` singers each in rows of four, 0.8 m apart; the front row at y = 3.
    static EngineDebug choir(int perSection = 12) {
        EngineDebug d;
        for (int s = 0; s < 4; ++s)
            for (int j = 0; j < perSection; ++j) {
                auto& r = d.singers[static_cast<std::size_t>(s * 24 + j)];
                r.seatActive = 1;
                r.x = -6.0f + 3.2f * static_cast<float>(s) + 0.8f * static_cast<float>(j % 4);
                r.y = 3.0f + 1.0f * static_cast<float>(j / 4);
                r.singerLevel = 0.0f;
            }
        d.leadLevelDb = -100.0f;
        return d;
    }

    // Shows `d` long enough for every eased value to settle.
    void settle(const EngineDebug& d, int frames = 400) {
        for (int i = 0; i < frames; ++i)
            view->refresh(d, 1.0f / 60.0f);
    }

    // A point of the figure in `r` that the outline mask marks as inside: the middle of the body.
    static juce::Point<float> onFigure(juce::Rectangle<float> r) {
        const auto* theme = ui::Theme::get();
        for (float v = 0.55f; v < 0.95f; v += 0.01f)
            if (theme->singerOutlineAt(0.5f, v)) return { r.getX() + 0.5f * r.getWidth(), r.getY() + v * r.getHeight() };
        ADD_FAILURE() << "no opaque point down the figure's middle";
        return r.getCentre();
    }
    juce::Point<float> onSinger(int i) const { return onFigure(view->figureBounds(i)); }

    std::unique_ptr<QuillmoraProcessor> processor;
    std::unique_ptr<ui::StageView> view;
};

} // namespace quillmora::test
