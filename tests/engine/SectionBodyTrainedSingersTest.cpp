// The trained-singers flag set both ways: while the lead's own voice is sung, untrained singers keep within
// about an octave below the lead's register, trained ones may use their sections' whole ranges.

#include "engine/OfflineRender.h"
#include "engine/StudioSingers.h"
#include "voices/DemoVocal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>

namespace quillmora {
namespace {

// Lowest and highest note each section is given while the demo lead is arranged.
std::array<std::array<int, 2>, 4> arrangedSpan(bool trained) {
    // Put back to untrained however the render ends, so no other test inherits the flag.
    struct Restore {
        ~Restore() { setStudioTrainedSingers(false); }
    } restore;
    setStudioTrainedSingers(trained);
    const double rate = 48000.0;
    const DemoVocal demo = renderDemoVocal(demoWeWillRiseAgain(), rate);
    auto e = std::make_unique<ChoirEngine>();
    e->prepare(rate, 512);
    OfflineJob job;
    job.leadAudio = demo.audio;
    job.params.mode = 1; // ARRANGE
    job.params.source = 0;
    job.params.voicesource = 0; // the lead's own voice, so the lead register counts
    job.params.key = 0;
    job.tail = 0.3;
    std::array<std::array<int, 2>, 4> span{};
    for (auto& s : span)
        s = {200, -1};
    ChoirEngine* engine = e.get();
    job.blockHook = [engine, &span](double, EngineParams&) {
        for (std::size_t s = 0; s < 4; ++s)
            for (int k = 0; k < engine->sectionNotes.count[s]; ++k) {
                const int n = engine->sectionNotes.notes[s][static_cast<std::size_t>(k)];
                span[s][0] = std::min(span[s][0], n);
                span[s][1] = std::max(span[s][1], n);
            }
    };
    renderOffline(*e, job);
    return span;
}

TEST(TrainedSingers, WidenTheRangesOfAnArrangement) {
    const auto untrained = arrangedSpan(false);
    const auto trained = arrangedSpan(true);
    // The demo lead sings C4 to A4 (60..69): untrained, no section goes more than 13 semitones below its
    // centre; the trained basses go down into their own register.
    for (std::size_t s = 0; s < 4; ++s) {
        ASSERT_GE(untrained[s][1], 0) << "section " << s << " sings";
        ASSERT_GE(trained[s][1], 0) << "section " << s << " sings";
        EXPECT_GE(untrained[s][0], 47) << "section " << s;
    }
    EXPECT_LT(trained[3][0], 47);
    EXPECT_LT(trained[3][0], untrained[3][0]);
    EXPECT_FALSE(studioTrainedSingers());
}

} // namespace
} // namespace quillmora
