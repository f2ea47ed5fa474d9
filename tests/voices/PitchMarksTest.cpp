// Pitch marks of voiced units and their level corrections.

#include "voices/PitchMarks.h"
#include "voices/VocalUnit.h"

#include "tests/support/TrackerSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace quillmora;
using namespace quillmora::test;

namespace {

constexpr double kRate = 48000.0;

// Narrow pulses of the given sign at first + k x period, smoothed so they look like glottal closures.
std::vector<float> pulseTrain(std::size_t n, double first, double period, float sign) {
    std::vector<float> x(n, 0.0f);
    for (double c = first; c < static_cast<double>(n) + 40.0; c += period)
        for (int j = -40; j <= 40; ++j) {
            const double at = std::round(c) + j;
            if (at < 0.0 || at >= static_cast<double>(n))
                continue;
            const double d = at - c;
            x[static_cast<std::size_t>(at)] += sign * static_cast<float>(std::exp(-d * d / 50.0));
        }
    return x;
}

std::vector<float> marksOf(const std::vector<float>& x, float pitchHz, double rate = kRate) {
    return computePitchMarks(x.data(), static_cast<int>(x.size()), rate, pitchHz);
}

TEST(PitchMarks, ShortOrSilentUnitsGetNoMarks) {
    const auto tone = sineTone(kRate, 0.5, 200.0);
    EXPECT_TRUE(computePitchMarks(tone.data(), 63, kRate, 200.0f).empty());
    EXPECT_FALSE(computePitchMarks(tone.data(), 64 * 10, kRate, 200.0f).empty());
    const std::vector<float> silence(24000, 0.0f);
    EXPECT_TRUE(marksOf(silence, 0.0f).empty()) << "no pitch to be found";
    EXPECT_TRUE(computePitchMarks(nullptr, 1000, kRate, 200.0f).empty());
}

TEST(PitchMarks, ASteady200HzToneIsMarkedOncePerPeriodOnItsDominantPeaks) {
    // Glottal-like pulses are negative: the marks sit on the downward peaks, not on the ringing between.
    const double first = 130.3;
    const auto x = pulseTrain(48000, first, 240.0, -1.0f);
    for (const float pitch : {200.0f, 0.0f}) { // given, or estimated from the middle of the unit
        const auto marks = marksOf(x, pitch);
        ASSERT_GT(marks.size(), 190u) << pitch;
        EXPECT_LT(marks.front(), first + 240.0 * 1.3);
        EXPECT_GT(marks.back(), 48000.0 - 240.0 * 1.3);
        for (std::size_t i = 0; i < marks.size(); ++i) {
            const double k = std::round((marks[i] - first) / 240.0);
            EXPECT_NEAR(marks[i], first + 240.0 * k, 0.6) << "mark " << i;
            if (i > 0) {
                EXPECT_NEAR(marks[i] - marks[i - 1], 240.0, 1.2) << "mark " << i;
            }
        }
    }
    // The same pulses the other way up are marked on their upward peaks.
    const auto up = marksOf(pulseTrain(48000, first, 240.0, 1.0f), 200.0f);
    EXPECT_NEAR(up[up.size() / 2], first + 240.0 * std::round((up[up.size() / 2] - first) / 240.0), 0.6);
}

TEST(PitchMarks, FractionalPositionsComeFromTheParabola) {
    const auto marks = marksOf(pulseTrain(24000, 100.25, 240.5, -1.0f), 48000.0f / 240.5f);
    ASSERT_GT(marks.size(), 90u);
    int fractional = 0;
    for (const float m : marks) {
        const float f = m - std::round(m);
        EXPECT_LE(std::fabs(f), 0.5f);
        fractional += std::fabs(f) > 0.05f ? 1 : 0;
    }
    EXPECT_GT(fractional, 20) << "positions between samples are found";
}

TEST(PitchMarks, TheWalksStopNearTheEnds) {
    // The anchor (the stronger first pulse) lies within 0.6 periods of the start: no backward marks, then
    // one forward mark.
    auto x = pulseTrain(380, 60.0, 240.0, -1.0f);
    for (std::size_t i = 0; i < 180; ++i)
        x[i] *= 1.5f;
    const auto marks = marksOf(x, 200.0f);
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_NEAR(marks[0], 60.0f, 1.0f);
    EXPECT_NEAR(marks[1], 300.0f, 1.0f);

    // Every mark lies inside the unit, also when the last period would start past its end.
    for (std::size_t n = 24000; n < 24240; n += 5) {
        const auto m = marksOf(pulseTrain(n, 100.0, 240.0, -1.0f), 200.0f);
        ASSERT_FALSE(m.empty());
        EXPECT_GE(m.front(), 0.0f);
        EXPECT_LE(m.back(), static_cast<float>(n - 1)) << n;
        EXPECT_GT(m.back(), static_cast<float>(n) - 1.0f - 240.0f * 1.3f) << n;
    }
}

TEST(PitchMarks, UnusableRatesAndPitchesGiveNoMarks) {
    const auto x = pulseTrain(24000, 100.0, 240.0, -1.0f);
    for (const double rate : {0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(), 1e12})
        EXPECT_TRUE(marksOf(x, 200.0f, rate).empty()) << rate;
    for (const float pitch : {std::numeric_limits<float>::infinity(), 1e9f, 1e-6f})
        EXPECT_TRUE(marksOf(x, pitch).empty()) << pitch;
    auto noisy = x;
    noisy[5000] = std::numeric_limits<float>::quiet_NaN();
    for (const float m : marksOf(noisy, 200.0f)) {
        EXPECT_GE(m, 0.0f);
        EXPECT_LT(m, 24000.0f);
    }
}

SampleData rampedUnit() {
    // Grows louder through the unit: the corrections pull the sustained part to the unit's level.
    SampleData d;
    d.sampleRate = kRate;
    d.samples = pulseTrain(48000, 100.0, 240.0, -1.0f);
    for (std::size_t i = 0; i < d.samples.size(); ++i)
        d.samples[i] *= static_cast<float>(0.5 + static_cast<double>(i) / 48000.0);
    d.marks = computePitchMarks(d.samples.data(), 48000, kRate, 200.0f);
    d.loopStart = 12000;
    d.loopEnd = 40000;
    double sum = 0.0;
    for (int i = d.loopStart; i < d.loopEnd; ++i)
        sum += static_cast<double>(d.samples[static_cast<std::size_t>(i)]) * d.samples[static_cast<std::size_t>(i)];
    d.rms = static_cast<float>(std::sqrt(sum / (d.loopEnd - d.loopStart)));
    return d;
}

TEST(PitchMarks, MarkGainsEvenOutTheSustainAndKeepTheAttack) {
    SampleData d = rampedUnit();
    computeMarkGains(d);
    ASSERT_EQ(d.markGains.size(), d.marks.size());
    for (std::size_t i = 0; i < d.marks.size(); ++i) {
        const float g = d.markGains[i];
        EXPECT_GE(g, 0.5f);
        EXPECT_LE(g, 2.0f);
        if (d.marks[i] <= 0.5f * static_cast<float>(d.loopStart)) {
            EXPECT_EQ(g, 1.0f) << "the attack keeps its shape";
        }
    }
    // In the loop, quiet marks are raised and loud ones lowered.
    auto gainNear = [&](float at) {
        std::size_t best = 0;
        for (std::size_t i = 0; i < d.marks.size(); ++i)
            if (std::fabs(d.marks[i] - at) < std::fabs(d.marks[best] - at))
                best = i;
        return d.markGains[best];
    };
    EXPECT_GT(gainNear(13000.0f), 1.05f);
    EXPECT_LT(gainNear(39000.0f), 0.95f);
    EXPECT_NEAR(gainNear(26000.0f), 1.0f, 0.05f);
}

TEST(PitchMarks, MarkGainsNeedEnoughMarksALoopAndOrderedMarks) {
    SampleData d = rampedUnit();
    SampleData few = d;
    few.marks.resize(7);
    computeMarkGains(few);
    EXPECT_TRUE(few.markGains.empty());

    SampleData noLoop = d;
    noLoop.loopEnd = noLoop.loopStart;
    noLoop.markGains.assign(3, 2.0f);
    computeMarkGains(noLoop);
    EXPECT_TRUE(noLoop.markGains.empty());

    SampleData shuffled = d;
    std::swap(shuffled.marks[10], shuffled.marks[40]);
    computeMarkGains(shuffled);
    EXPECT_TRUE(shuffled.markGains.empty());

    // Marks outside the samples are read as the nearest end.
    SampleData outside = d;
    outside.marks.front() = -1e9f;
    outside.marks.back() = 1e9f;
    computeMarkGains(outside);
    EXPECT_EQ(outside.markGains.size(), outside.marks.size());
}

} // namespace
