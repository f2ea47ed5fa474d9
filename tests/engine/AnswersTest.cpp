/*
 * Plans answers to live phrases by calling the engine's note capture and phrase planning directly,
 * with no audio rendered. Notes go in through captureAnswerNote, planLiveAnswer then receives the
 * phrase end, and the tests read the planned start, delay, end and note count from a ring of four
 * slots. The echo timings work the other way round: a captured note opens the slot and
 * planLiveAnswer closes it. phraseStart has to be set before the notes of a phrase are captured.
 */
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
// Truncates to a whole sample; the 1e-4 s tolerances below allow 4.8 samples at this rate.
constexpr std::int64_t at(double seconds) { return static_cast<std::int64_t>(seconds * kRate); }

// The values go into params.answertime as plain integers, so they must keep the engine's own
// numbering.
enum Timing { RightAfter = 0, NextBeat = 1, NextBar = 2, OneBarLater = 3, TwoBarsLater = 4, EchoWord = 5, EchoQuarter = 7 };

// An engine answering live phrases with a beat grid of 120 bpm in 4/4 whose bars start at engine sample 0.
std::unique_ptr<ChoirEngine> answeringEngine(int timing, bool grid = true) {
    auto e = preparedEngine(kRate, 128);
    e->params.answer = true;
    e->params.answertime = timing;
    e->params.source = 0;
    // The anchor fields below are filled even when grid is false, so this flag alone tells the
    // engine there is no grid.
    e->tempoAnchorValid = grid;
    e->anchorBpm = 120.0;
    e->anchorSample = 0;
    e->anchorPpq = 0.0;
    e->anchorBarPpq = 0.0;
    e->anchorNumerator = 4;
    e->anchorDenominator = 4;
    e->phraseStart = 0;
    return e;
}

void sing(ChoirEngine& e, const std::vector<double>& onsets) {
    for (double t : onsets)
        e.captureAnswerNote(at(t), 64, false, 0.8f);
}

// Needs at least one queued answer: with answerFirst 0 and an empty queue the index would be -1.
// The modulo wraps the ring, so answerFirst 3 with two answers gives slot 0.
const ChoirEngine::LiveAnswer& newest(const ChoirEngine& e) {
    return e.answerSlots[static_cast<std::size_t>((e.answerFirst + e.answerCount - 1) % 4)];
}

TEST(AnswersTest, PhraseAnswersStartWhereTheirTimingSays) {
    struct Case {
        int timing;
        bool grid;
        double start; // seconds
    };
    // A phrase from 1.0 s ending at 2.2 s, 0.2 s after the bar line at 2 s.
    const std::vector<Case> cases = {
        {RightAfter, true, 2.2 + 0.12},
        {NextBeat, true, 2.5},
        {NextBar, true, 4.0},
        {OneBarLater, true, 6.0},
        {TwoBarsLater, true, 8.0},
        {NextBar, false, 2.2 + 0.12}, // no grid: right after the phrase
    };
    for (const Case& c : cases) {
        auto e = answeringEngine(c.timing, c.grid);
        sing(*e, {1.0, 1.4, 1.8});
        e->planLiveAnswer(at(2.2));
        ASSERT_EQ(e->answerCount, 1) << c.timing;
        const auto& a = newest(*e);
        EXPECT_NEAR(static_cast<double>(a.start) / kRate, c.start, 1e-4) << c.timing << " grid " << c.grid;
        EXPECT_EQ(a.delay, a.start - at(1.0));
        EXPECT_EQ(a.end, a.start + at(2.2) - at(1.0));
        EXPECT_EQ(a.count, 3);
    }
}

TEST(AnswersTest, ShortPhrasesAndAFifthQueuedPhraseGetNoAnswer) {
    auto e = answeringEngine(NextBar);
    sing(*e, {1.0, 1.1});
    e->planLiveAnswer(at(1.25)); // 0.25 s long
    EXPECT_EQ(e->answerCount, 0);

    // Five phrases of 0.8 s are long enough to be answered, but the count stops at the four slots.
    for (int k = 0; k < 5; ++k) {
        const double t0 = 2.0 + 2.0 * k;
        e->phraseStart = at(t0);
        sing(*e, {t0, t0 + 0.4});
        e->planLiveAnswer(at(t0 + 0.8));
    }
    EXPECT_EQ(e->answerCount, 4);
}

// The phrase ends at 4.0 s, so the window opens at 1.5 s: the notes at 0.5 and 1.0 s drop out and
// three remain.
TEST(AnswersTest, LongPhrasesAreAnsweredFromTheirLastTwoAndAHalfSeconds) {
    auto e = answeringEngine(RightAfter);
    sing(*e, {0.5, 1.0, 2.0, 3.0, 3.5});
    e->planLiveAnswer(at(4.0));
    ASSERT_EQ(e->answerCount, 1);
    const auto& a = newest(*e);
    EXPECT_EQ(a.notes[0].sample, at(2.0));
    EXPECT_EQ(a.count, 3);
}

TEST(AnswersTest, DelayLimitAtFortyEightKilohertz) {
    auto e = answeringEngine(TwoBarsLater);
    EXPECT_EQ(e->answerDelayLimit(), 471859);
    // At 20 bpm two bars later lies far beyond the limit: no answer.
    e->anchorBpm = 20.0;
    // A bar lasts 12 s at 20 bpm. The next bar line after 2.0 s is at 12 s and two bars later is
    // 36 s, a delay of 35 s or 1680000 samples.
    sing(*e, {1.0, 1.5});
    e->planLiveAnswer(at(2.0));
    EXPECT_EQ(e->answerCount, 0);
}

TEST(AnswersTest, EchoOfOneWordRunsTheMedianOnsetSpacingBehind) {
    struct Case {
        double spacing;
        double delay;
    };
    // Even spacing makes the median plain. Onsets 0.5 s apart give that delay, while 2.0 s apart
    // gives 0.45 s instead of the spacing.
    for (const Case c : {Case{0.5, 0.5}, Case{2.0, 0.45}}) {
        auto e = answeringEngine(EchoWord);
        sing(*e, {0.0, c.spacing, 2 * c.spacing, 3 * c.spacing});
        e->planLiveAnswer(at(4 * c.spacing)); // closes the first echo
        EXPECT_EQ(e->echoSlot, -1);
        const double t = 5 * c.spacing;
        // One note is enough to open an echo, before the phrase end is known, hence the open end
        // below. With 0.5 s spacing it falls at 2.5 s and the echo starts at 3.0 s.
        sing(*e, {t});
        ASSERT_GE(e->echoSlot, 0);
        const auto& a = e->answerSlots[static_cast<std::size_t>(e->echoSlot)];
        EXPECT_NEAR(static_cast<double>(a.delay) / kRate, c.delay, 1e-4) << c.spacing;
        EXPECT_EQ(a.start, at(t) + a.delay);
        EXPECT_EQ(a.end, ChoirEngine::kOpenAnswerEnd);
    }
}

TEST(AnswersTest, EchoNoteValuesFollowTheGrid) {
    auto e = answeringEngine(EchoQuarter);
    // The 0.45 passed in has no effect on a note value.
    EXPECT_EQ(e->echoDelay(EchoQuarter, 0.45), at(0.5)); // a beat at 120 bpm
    e->tempoAnchorValid = false;
    EXPECT_EQ(e->echoDelay(EchoQuarter, 0.45), at(0.5)); // without a grid a beat is 0.5 s too
    EXPECT_EQ(e->echoDelay(9, 0.45), at(2.0));           // ECHO 1 BAR: four beats
}

TEST(AnswersTest, RightAfterGivesWayWhenTheLeadSingsAgain) {
    auto e = answeringEngine(RightAfter);
    sing(*e, {1.0, 1.4});
    e->planLiveAnswer(at(1.8));
    ASSERT_EQ(e->answerCount, 1);
    // The answer was due at 1.92 s, 0.12 s after the phrase; this note comes 0.02 s before it.
    sing(*e, {1.9});
    EXPECT_EQ(e->answerCount, 0);

    // Later timings are not cancelled by the lead singing again.
    auto bar = answeringEngine(NextBar);
    sing(*bar, {1.0, 1.4});
    bar->planLiveAnswer(at(1.8));
    // This answer is due on the bar line at 2.0 s, so it too is still waiting when the note
    // arrives, yet it stays queued.
    sing(*bar, {1.9});
    EXPECT_EQ(bar->answerCount, 1);
}

} // namespace
} // namespace quillmora

namespace quillmora {
namespace {

TEST(AnswersResetTest, ResetClearsQueuedAnswersAndTheLeadLag) {
    auto e = test::preparedEngine(48000.0, 128);
    e->params.answer = true;
    e->params.answertime = 2;
    e->phraseStart = 0;
    e->captureAnswerNote(48000, 64, false, 0.8f);
    e->captureAnswerNote(60000, 65, false, 0.8f);
    e->planLiveAnswer(72000);
    ASSERT_EQ(e->answerCount, 1);
    // A lag other than zero is set first, so the zeros expected after reset, in the engine and in
    // a performer, show that it was cleared.
    e->setAnswerLag(1000.0f);
    e->reset();
    EXPECT_EQ(e->answerCount, 0);
    EXPECT_EQ(e->answerRingCount, 0);
    EXPECT_EQ(e->answerDelay, 0.0f);
    EXPECT_EQ(e->performers[5].answerDelay, 0.0f);
    EXPECT_FALSE(e->timelinePlaying);
}

} // namespace
} // namespace quillmora
