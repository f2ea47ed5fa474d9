// A full repaint of the stage view at the editor's 1180 x 780 with the development bank's 48 singers singing,
// at pixel scales 1 and 2: what one display frame costs once the caches are warm (a frame lasts 16.7 ms), for
// the same frame again and for frames whose singers' levels change.

#include "app/processor/PluginProcessor.h"
#include "ui/Palette.h"
#include "ui/Theme.h"
#include "ui/FrameLook.h"
#include "ui/stage/StageView.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

using namespace quillmora;

namespace {

EngineDebug singingChoir() {
    EngineDebug d;
    for (int s = 0; s < 4; ++s)
        for (int j = 0; j < 12; ++j) {
            auto& r = d.singers[static_cast<std::size_t>(s * 24 + j)];
            r.seatActive = 1;
            r.x = -6.0f + 3.2f * static_cast<float>(s) + 0.8f * static_cast<float>(j % 4);
            r.y = 3.0f + static_cast<float>(j / 4);
            r.singerLevel = 0.05f * static_cast<float>(j % 12);
        }
    d.leadLevelDb = -20.0f;
    return d;
}

// Paints the stage at the pixel scale of the first argument; with a second argument of 1 the singers' levels
// change before every frame, as they do while the choir sings (what a repaint usually has to show). With a third
// argument of 1 the frame is painted through the context a window paints through (so a large frame is painted
// in bands), with 0 through a plain image's context by the message thread alone. The slowest
// frame is reported as well ("worst_ms"), since a display frame is missed by the slowest paint, not the mean.
void paintStage(benchmark::State& state) {
    const float scale = static_cast<float>(state.range(0));
    const bool singing = state.range(1) != 0;
    const bool bands = state.range(2) != 0;
    ui::FrameLook look;  // what a window's top-level component paints through
    const auto context = [&look](juce::Image& image) {
        return look.createGraphicsContext(image, {}, juce::RectangleList<int>(image.getBounds()));
    };
    juce::ScopedJuceInitialiser_GUI gui;
    const juce::File home = juce::File::createTempFile("stagebench");
    home.createDirectory();
    ::setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
    {
        auto processor = std::make_unique<QuillmoraProcessor>();
        ui::StageView view(*processor);
        view.setBounds(0, 0, 1180, 780);
        view.bandsEnabled = bands;
        const EngineDebug d = singingChoir();
        for (int i = 0; i < 200; ++i) view.refresh(d, 1.0f / 60.0f);
        view.hovered = 26;  // a section outlined and the hint panel shown
        juce::Image frame(juce::Image::ARGB, static_cast<int>(1180 * scale), static_cast<int>(780 * scale), true);
        // The first frames fill the backdrop and figure caches; a display frame after them is what is measured.
        for (int warm = 0; warm < 3; ++warm) {
            const auto low = context(frame);
            juce::Graphics g(*low);
            g.addTransform(juce::AffineTransform::scale(scale));
            view.paintEntireComponent(g, true);
        }
        int frameCount = 0;
        double worst = 0.0;  // the slowest frame, in milliseconds
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            if (singing) {
                ++frameCount;
                for (int i = 0; i < ui::StageView::kSingers; ++i)
                    view.debug.singers[static_cast<std::size_t>(i)].singerLevel = 0.05f * static_cast<float>((i + frameCount) % 12);
            }
            const auto low = bands ? context(frame) : frame.createLowLevelContext();
            juce::Graphics g(*low);
            g.fillAll(ui::colour::ink);
            g.addTransform(juce::AffineTransform::scale(scale));
            view.paintEntireComponent(g, true);
            benchmark::DoNotOptimize(frame.getPixelData());
            worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        state.counters["worst_ms"] = worst;
    }
    ui::Theme::release();
    home.deleteRecursively();
}

}  // namespace

BENCHMARK(paintStage)
    ->ArgNames({ "scale", "singing", "bands" })
    ->Args({ 1, 0, 1 })
    ->Args({ 1, 1, 1 })
    ->Args({ 2, 0, 1 })
    ->Args({ 2, 1, 1 })
    ->Args({ 2, 0, 0 })
    ->Args({ 2, 1, 0 })
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
