#include "engine/ChoirEngine.h"

#include "tests/support/EngineBlockTestUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace quillmora {
namespace {
using namespace test;

constexpr double kRate = 48000.0;
constexpr std::int64_t at(double seconds) { return static_cast<std::int64_t>(seconds * kRate); }

// A live lead answered by the choir, on a 120 bpm 4/4 grid whose bars start at engine sample 0.
std::unique_ptr<ChoirEngine> answeringEngine(int timing) {
    auto e = preparedEngine(kRate, 128);
    e->params.answer = true;
    e->params.answertime = timing;
    e->params.source = 0;
    e->params.mode = 1;
    e->tempoAnchorValid = true;
    e->anchorBpm = 120.0;
    e->anchorSample = 0;
    e->anchorPpq = 0.0;
    e->anchorBarPpq = 0.0;
    e->anchorNumerator = 4;
    e->anchorDenominator = 4;
    return e;
}

// The analyser's callbacks for a phrase of notes.
void singPhrase(ChoirEngine& e, const std::vector<double>& onsets, double end) {
    e.onPhrase(at(onsets.front()), true);
    for (double t : onsets)
        e.onNote(at(t), 64, false, 0.8f);
    e.onPhrase(at(end), false);
}

TEST(AnswersLeadTest, APhraseSungLiveIsAnsweredWhereItsTimingSays) {
    struct Case {
        int timing;
        double start;
    };
    // A phrase from 1.0 s ending at 2.2 s, 0.2 s after a bar line: NEXT BAR answers on the next bar line, 1 BAR
    // LATER one bar after it, RIGHT AFTER 0.12 s after the phrase.
    for (const Case c : {Case{2, 4.0}, Case{3, 6.0}, Case{0, 2.32}}) {
        auto e = answeringEngine(c.timing);
        singPhrase(*e, {1.0, 1.4, 1.8}, 2.2);
        ASSERT_EQ(e->answerCount, 1) << c.timing;
        const auto& a = e->answerSlots[static_cast<std::size_t>(e->answerFirst)];
        EXPECT_NEAR(static_cast<double>(a.start) / kRate, c.start, 1e-4) << c.timing;
        EXPECT_EQ(a.delay, a.start - at(1.0));
        EXPECT_EQ(a.count, 3);
    }
}

TEST(AnswersLeadTest, WithoutAnswersTheLeadIsNotRecordedAndTheChoirReleasesAtThePhraseEnd) {
    auto e = answeringEngine(2);
    e->params.answer = false;
    singPhrase(*e, {1.0, 1.4, 1.8}, 2.2);
    EXPECT_EQ(e->answerRingCount, 0);
    EXPECT_EQ(e->answerCount, 0);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(e->sectionNotes.count[static_cast<std::size_t>(s)], 0) << s;
}

TEST(AnswersLeadTest, MidiModeRecordsNoAnswer) {
    auto e = answeringEngine(2);
    e->params.mode = 2;
    singPhrase(*e, {1.0, 1.4, 1.8}, 2.2);
    EXPECT_EQ(e->answerRingCount, 0);
    EXPECT_EQ(e->answerCount, 0);
}

TEST(AnswersLeadTest, AnEchoOpensWithTheFirstNoteAndClosesAtThePhraseEnd) {
    auto e = answeringEngine(7); // ECHO 1/4: one beat, 0.5 s
    e->onPhrase(at(1.0), true);
    e->onNote(at(1.0), 64, false, 0.8f);
    ASSERT_GE(e->echoSlot, 0);
    const auto& a = e->answerSlots[static_cast<std::size_t>(e->echoSlot)];
    EXPECT_EQ(a.start, at(1.5));
    EXPECT_EQ(a.end, ChoirEngine::kOpenAnswerEnd);
    e->onNote(at(1.3), 66, false, 0.8f);
    e->onPhrase(at(1.8), false);
    EXPECT_EQ(e->echoSlot, -1);
    EXPECT_EQ(a.end, at(1.8) + at(0.5));
    EXPECT_EQ(a.count, 2);
}

} // namespace
} // namespace quillmora
