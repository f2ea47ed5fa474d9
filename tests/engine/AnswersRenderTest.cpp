#include "engine/OfflineRender.h"

#include "harmony/CapturedPerformance.h"

#include "tests/support/EngineBlockTestUtil.h"
#include "tests/support/PitchNear.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quillmora {
namespace {
using namespace test;

constexpr double kRate = 48000.0;

// Level of the four section buses together over [from, to).
double sectionLevel(const OfflineResult& out, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (int s = 0; s < 4; ++s)
        sum += rms(out.channels[static_cast<std::size_t>(2 + 2 * s)], from, to);
    return sum;
}

TEST(AnswersRenderTest, ACapturedAnswerIsSungOnTheSectionBusesFromItsPlannedStart) {
    for (const int mode : {0, 1}) { // FOLLOW, ARRANGE
        PerformanceBuildOptions options;
        options.chordText = "C F G C";
        options.secondsPerChord = 1.0;
        auto built = buildPerformanceFromLyrics("we will rise again\nand sing once more", kRate, options);
        ASSERT_FALSE(built->answers.empty());
        const CapturedPerformance::Answer a = built->answers.front();
        const auto start = static_cast<std::size_t>(a.start + a.delay);
        const auto end = static_cast<std::size_t>(a.end + a.delay);

        auto engine = preparedEngine(kRate, 256);
        engine->setPerformance(std::move(built));
        OfflineJob job;
        job.params = choirOnlyParams();
        job.params.source = 1; // CAPTURED
        job.params.mode = static_cast<std::uint8_t>(mode);
        job.params.answer = true;
        job.params.answertime = 0; // RIGHT AFTER
        job.duration = static_cast<double>(end) / kRate + 0.5;
        job.blockLength = 256;
        job.transportPlaying = 1;
        job.stems = true;
        const OfflineResult out = renderOffline(*engine, job);
        for (int c = 0; c < 10; ++c)
            EXPECT_TRUE(allFinite(out.channels[static_cast<std::size_t>(c)])) << c;

        // 10 ms windows: the choir is quiet in the second before the answer, sounds from its start (within 20 ms)
        // and still sounds in its middle.
        const auto window = static_cast<std::size_t>(0.01 * kRate);
        std::size_t onset = 0;
        for (std::size_t from = start > kRate ? start - static_cast<std::size_t>(kRate) : 0; from + window < end;
             from += window)
            if (sectionLevel(out, from, from + window) > 1e-3) {
                onset = from;
                break;
            }
        ASSERT_GT(onset, 0u) << "mode " << mode << ": no singer sounds during the answer";
        EXPECT_NEAR(static_cast<double>(onset) / kRate, static_cast<double>(start) / kRate, 0.020) << mode;
        const std::size_t middle = (start + end) / 2;
        EXPECT_GT(sectionLevel(out, middle - 2400, middle + 2400), 1e-3) << mode;
    }
}

using test::pitchNear;

TEST(AnswersRenderTest, UnderCapturedAnswersTheDroneHoldsTheHomeNoteAndSingsTheChoirsWords) {
    PerformanceBuildOptions options;
    options.chordText = "C F G C";
    options.secondsPerChord = 1.0;
    auto built = buildPerformanceFromLyrics("we will rise again\nand sing once more", kRate, options);
    const CapturedPerformance perf = *built;
    ASSERT_FALSE(perf.answers.empty());
    const CapturedPerformance::Answer a = perf.answers.front();
    const auto start = static_cast<std::size_t>(a.start + a.delay);
    const auto end = static_cast<std::size_t>(a.end + a.delay);

    auto engine = preparedEngine(kRate, 256);
    engine->setPerformance(std::move(built));
    engine->phoneLogOn = true;
    engine->phoneLog.reserve(65536);
    OfflineJob job;
    job.params = choirOnlyParams();
    job.params.source = 1; // CAPTURED
    job.params.mode = 1;   // ARRANGE
    job.params.answer = true;
    job.params.answertime = 0; // RIGHT AFTER
    job.params.drone = 1;      // HOME NOTE
    job.params.key = 0;        // C major: the drone's home note is C
    job.duration = static_cast<double>(end) / kRate + 1.5;
    job.blockLength = 256;
    job.transportPlaying = 1;
    job.stems = true;
    const OfflineResult out = renderOffline(*engine, job);
    const auto& bass = out.channels[8];
    for (int c = 0; c < 10; ++c)
        EXPECT_TRUE(allFinite(out.channels[static_cast<std::size_t>(c)])) << c;

    // The drone starts with the answer's first notes: the basses are quiet while the lead sings its phrase.
    const auto window = static_cast<std::size_t>(0.1 * kRate);
    EXPECT_LT(rms(bass, start - 3 * window, start - window), 1e-5);
    // Through the answer the basses hold the home note (a C, whatever the chord), and they ring on alone
    // after the other sections have gone to rest.
    const std::size_t middle = (start + end) / 2;
    ASSERT_GT(rms(bass, middle - window, middle + window), 1e-4);
    ASSERT_EQ(engine->sectionNotes.count[3], 1);
    const int drone = engine->sectionNotes.notes[3][0];
    EXPECT_EQ(drone % 12, 0);
    EXPECT_NEAR(pitchNear(bass, middle - window, middle + window, drone), drone, 0.5);
    const std::size_t after = end + static_cast<std::size_t>(0.6 * kRate);
    EXPECT_GT(rms(bass, after, after + window), 1e-4);
    EXPECT_NEAR(pitchNear(bass, after, after + window, drone), drone, 0.5);
    for (int s = 0; s < 3; ++s)
        EXPECT_LT(rms(out.channels[static_cast<std::size_t>(2 + 2 * s)], after, after + window), 1e-5) << s;

    // The drone sings the same words as the rest of the choir, at the answer's time: the basses are given
    // exactly the phonemes the sopranos are, all of them the answered phrase's, none while the lead sings, and
    // the choir as a whole (the median singer) has each at its time shifted by the answer's delay within 20 ms.
    std::vector<std::vector<double>> late(perf.timeline.events.size());
    std::array<std::vector<int>, 4> words;
    for (const auto& entry : engine->phoneLog) {
        ASSERT_GE(entry.eventIndex, 0);
        ASSERT_LT(entry.eventIndex, static_cast<int>(late.size()));
        const PhonemeEvent& ev = perf.timeline.events[static_cast<std::size_t>(entry.eventIndex)];
        EXPECT_GE(ev.start, a.start);
        EXPECT_LT(ev.start, a.end);
        words[static_cast<std::size_t>(entry.singer / 24)].push_back(entry.eventIndex);
        late[static_cast<std::size_t>(entry.eventIndex)].push_back(
            static_cast<double>(entry.time - engine->leadDelay - (ev.start + a.delay)) / kRate);
    }
    for (auto& w : words) {
        std::sort(w.begin(), w.end());
        w.erase(std::unique(w.begin(), w.end()), w.end());
    }
    EXPECT_FALSE(words[3].empty());
    EXPECT_EQ(words[3], words[0]);
    for (std::size_t e = 0; e < late.size(); ++e) {
        auto& l = late[e];
        if (l.empty() || perf.timeline.events[e].phoneme == Phoneme::SIL)
            continue;
        std::nth_element(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(l.size() / 2), l.end());
        EXPECT_LT(std::fabs(l[l.size() / 2]), 0.020) << "event " << e;
    }
}

} // namespace
} // namespace quillmora
