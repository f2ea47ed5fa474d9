#include "engine/OfflineRender.h"

#include "harmony/CapturedPerformance.h"

#include "tests/support/EngineBlockTestUtil.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace quillmora
