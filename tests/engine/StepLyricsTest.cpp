#include "engine/ChoirEngine.h"

#include "harmony/CapturedPerformance.h"

#include "tests/support/EngineBlockTestUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quillmora {
namespace {
using namespace test;

EngineParams stepParams() {
    EngineParams p = choirOnlyParams();
    p.source = 2; // STEP
    p.mode = 2;   // MIDI
    return p;
}

void runBlock(ChoirEngine& e, const EngineParams& p) {
    std::vector<float> silence(static_cast<std::size_t>(e.blockSize), 0.0f);
    e.process(silence.data(), nullptr, nullptr, e.blockSize, p, nullptr, 0, TransportInfo{});
}

bool scheduled(const ChoirEngine& e, Phoneme ph) {
    for (int k = 0; k < e.stepPhoneCount; ++k)
        if (e.stepPhones[static_cast<std::size_t>(k)].phoneme == ph)
            return true;
    return false;
}

TEST(StepLyricsTest, WithoutAPerformanceAChordSingsAhAndReleasingTheKeysReleasesTheChoir) {
    auto e = preparedEngine(48000.0, 128);
    const EngineParams p = stepParams();
    runBlock(*e, p);
    e->stepTrigger = true;
    e->stepTriggerTime = e->blockStart;
    runBlock(*e, p);
    EXPECT_EQ(e->stepSyllable, -1);
    EXPECT_TRUE(e->stepSounding);
    EXPECT_TRUE(scheduled(*e, Phoneme::AH));
    // The frames of the block carry the vowel.
    EXPECT_EQ(e->frameHistory[static_cast<std::size_t>(e->lastFrameIndex % ChoirEngine::kFrameHistory)].phoneme,
              Phoneme::AH);

    for (int s = 0; s < 4; ++s) {
        e->sectionNotes.notes[static_cast<std::size_t>(s)] = {60, -1, -1};
        e->sectionNotes.count[static_cast<std::size_t>(s)] = 1;
    }
    e->stepRelease = true;
    e->stepReleaseTime = e->blockStart;
    runBlock(*e, p);
    EXPECT_FALSE(e->stepSounding);
    EXPECT_TRUE(scheduled(*e, Phoneme::SIL));
    EXPECT_EQ(e->stepReleaseAt, -1); // applied within the block: no key is held
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(e->sectionNotes.count[static_cast<std::size_t>(s)], 0) << s;
}

TEST(StepLyricsTest, EachChordSingsTheNextSyllableOfTheLyrics) {
    auto e = preparedEngine(48000.0, 128);
    PerformanceBuildOptions options;
    auto perf = buildPerformanceFromLyrics("sing to me", 48000.0, options);
    const auto syllables = perf->timeline.syllables;
    ASSERT_GE(syllables.size(), 3u);
    e->setPerformance(std::move(perf));
    const EngineParams p = stepParams();
    runBlock(*e, p);
    for (int k = 0; k < 4; ++k) {
        e->stepTrigger = true;
        e->stepTriggerTime = e->blockStart;
        runBlock(*e, p);
        EXPECT_EQ(e->stepSyllable, k % static_cast<int>(syllables.size()));
        const Syllable& syl = syllables[static_cast<std::size_t>(e->stepSyllable)];
        EXPECT_TRUE(scheduled(*e, tractTargetPhoneme(syl.nucleus.tract))) << k;
        for (const ConsonantSegment& c : syl.onset)
            EXPECT_TRUE(scheduled(*e, c.phoneme)) << k;
        e->stepRelease = true;
        e->stepReleaseTime = e->blockStart;
        runBlock(*e, p);
    }
}

TEST(StepLyricsTest, HoldingASyllableLongerThan1200MsBreathesAtTheRelease) {
    for (const double held : {0.5, 1.3}) {
        auto e = preparedEngine(48000.0, 128);
        const EngineParams p = stepParams();
        runBlock(*e, p);
        e->stepTrigger = true;
        e->stepTriggerTime = e->blockStart;
        runBlock(*e, p);
        const auto blocks = static_cast<int>(held * 48000.0 / e->blockSize);
        for (int b = 0; b < blocks; ++b)
            runBlock(*e, p);
        const std::int32_t before = e->breathCount;
        e->stepRelease = true;
        e->stepReleaseTime = e->blockStart;
        runBlock(*e, p);
        EXPECT_EQ(e->breathCount > before, held > 1.2) << held;
    }
}

} // namespace
} // namespace quillmora
