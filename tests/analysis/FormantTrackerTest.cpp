#include "analysis/FormantTracker.h"

#include "analysis/Phoneme.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/SungPhrase.h"
#include "tests/support/TrackerSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <vector>

using namespace quillmora;

namespace {

// A sung vowel: a 110 Hz pulse train with a glottal roll-off through a cascade of formant resonators
// (bandwidth 60 Hz + 5% of the frequency), normalised to a peak of 0.5.
std::vector<float> vowel(double rate, const std::vector<double>& formants, double f0 = 110.0, double seconds = 0.3) {
    const auto n = static_cast<std::size_t>(rate * seconds);
    std::vector<double> x(n, 0.0);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        phase += f0 / rate;
        if (phase >= 1.0) {
            phase -= 1.0;
            x[i] = 1.0;
        }
    }
    const double pole = std::exp(-2.0 * std::numbers::pi * 150.0 / rate);
    double s1 = 0.0, s2 = 0.0;
    for (auto& v : x) {
        s1 = (1.0 - pole) * v + pole * s1;
        s2 = (1.0 - pole) * s1 + pole * s2;
        v = s2;
    }
    for (double f : formants) {
        const double r = std::exp(-std::numbers::pi * (60.0 + 0.05 * f) / rate);
        const double c = 2.0 * r * std::cos(2.0 * std::numbers::pi * f / rate), d = -r * r;
        double y1 = 0.0, y2 = 0.0;
        for (auto& v : x) {
            const double y = (1.0 - c - d) * v + c * y1 + d * y2;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    double peak = 1e-30;
    for (double v : x)
        peak = std::max(peak, std::fabs(v));
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(0.5 * x[i] / peak);
    return out;
}

FormantTracker preparedTracker(double rate) {
    FormantTracker t;
    t.prepare(rate, 25.0f);
    return t;
}

// Envelope peaks of the last frame, by the same local-maximum rule as the tracker (grid points only).
std::vector<float> envelopePeaks(const FormantTracker& t) {
    const auto& env = t.envelope();
    std::vector<float> peaks;
    for (int g = 1; g + 1 < FormantTracker::kGridPoints; ++g)
        if (env[g] > env[g - 1] && env[g] >= env[g + 1])
            peaks.push_back(FormantTracker::kGridLowHz + g * FormantTracker::kGridStepHz);
    return peaks;
}

} // namespace

TEST(Levinson, SolvesKnownProcessesAndReportsCollapse) {
    // Autocorrelation of a first-order process x[n] = 0.9 x[n-1] + e[n].
    const float r[4] = {1.0f, 0.9f, 0.81f, 0.729f};
    float a[4], k[3];
    LevinsonResult res = levinsonDurbin(r, 3, a, k);
    EXPECT_TRUE(res.valid);
    EXPECT_EQ(res.order, 3);
    EXPECT_FLOAT_EQ(a[0], 1.0f);
    EXPECT_NEAR(a[1], -0.9f, 1e-6f);
    EXPECT_NEAR(a[2], 0.0f, 1e-6f);
    EXPECT_NEAR(a[3], 0.0f, 1e-6f);
    EXPECT_NEAR(k[0], -0.9f, 1e-6f);
    EXPECT_NEAR(k[1], 0.0f, 1e-6f);
    EXPECT_NEAR(res.error, 0.19f, 1e-6f);

    // Stopping early once the error is small enough leaves the remaining reflections at 0.
    res = levinsonDurbin(r, 3, a, k, 0.5f);
    EXPECT_TRUE(res.valid);
    EXPECT_EQ(res.order, 1);
    EXPECT_NEAR(k[0], -0.9f, 1e-6f);
    EXPECT_EQ(k[1], 0.0f);
    EXPECT_EQ(k[2], 0.0f);

    // A perfectly predictable signal drives the error to zero: a failure, never a division by zero.
    const float constant[3] = {1.0f, 1.0f, 1.0f};
    res = levinsonDurbin(constant, 2, a);
    EXPECT_FALSE(res.valid);
    EXPECT_EQ(res.order, 1);
    const float empty[3] = {0.0f, 0.0f, 0.0f};
    res = levinsonDurbin(empty, 2, a);
    EXPECT_FALSE(res.valid);
    EXPECT_EQ(res.order, 0);
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_EQ(a[1], 0.0f);
}

TEST(Levinson, MatchesTheNormalEquationsOnARealFrame) {
    const auto x = vowel(16000, {640, 1190, 2390});
    const int p = 12;
    std::vector<float> r(p + 1);
    for (int j = 0; j <= p; ++j)
        for (std::size_t i = 2000 + static_cast<std::size_t>(j); i < 2400; ++i)
            r[static_cast<std::size_t>(j)] += x[i] * x[i - static_cast<std::size_t>(j)];
    std::vector<float> a(p + 1);
    ASSERT_TRUE(levinsonDurbin(r.data(), p, a.data()).valid);
    // The prediction polynomial satisfies sum over i of a[i] r[|j - i|] = 0 for j = 1..p.
    for (int j = 1; j <= p; ++j) {
        double sum = 0.0;
        for (int i = 0; i <= p; ++i)
            sum += static_cast<double>(a[static_cast<std::size_t>(i)]) * r[static_cast<std::size_t>(std::abs(j - i))];
        EXPECT_NEAR(sum / r[0], 0.0, 2e-4) << "equation " << j;
    }
}

TEST(FormantTracker, PrepareChoosesWindowAndOrder) {
    struct Case {
        double rate;
        int window, order;
    };
    for (const Case& c : {Case{16000, 400, 18}, Case{14700, 368, 17}, Case{15000, 375, 17}, Case{8000, 200, 10},
                          Case{7000, 175, 10}, Case{44100, 1103, 18}}) {
        const FormantTracker t = preparedTracker(c.rate);
        EXPECT_EQ(t.window(), c.window) << c.rate;
        EXPECT_EQ(t.order(), c.order) << c.rate;
        EXPECT_EQ(t.envelope().size(), 128u);
    }
    const auto frame = vowel(16000, {700, 1200, 2600});
    for (double bad : {0.0, -16000.0, std::numeric_limits<double>::quiet_NaN(), 1e12}) {
        FormantTracker t = preparedTracker(bad);
        EXPECT_EQ(t.window(), 0) << bad;
        EXPECT_FALSE(t.estimate(frame.data()).valid) << bad;
    }
    FormantTracker huge;
    huge.prepare(16000, 1e9f);
    EXPECT_EQ(huge.window(), 0);
    FormantTracker unprepared;
    EXPECT_FALSE(unprepared.estimate(frame.data()).valid);
}

TEST(FormantTracker, FindsTheFormantsOfSungVowels) {
    for (double rate : {16000.0, 14700.0}) {
        FormantTracker tracker = preparedTracker(rate);
        for (int t = 0; t < kVowelTracts; ++t) {
            const ReferenceTract& ref = kReference[t];
            const auto audio = vowel(rate, {ref.f1, ref.f2, ref.f3, 3500.0});
            for (std::size_t at = 1000; at + static_cast<std::size_t>(tracker.window()) < audio.size(); at += 211) {
                const FormantEstimate e = tracker.estimate(audio.data() + at);
                ASSERT_TRUE(e.valid) << "tract " << t << " at " << rate;
                EXPECT_NEAR(e.f1 / ref.f1, 1.0f, 0.1f) << "tract " << t << " at " << rate;
                EXPECT_NEAR(e.f2 / ref.f2, 1.0f, 0.05f) << "tract " << t << " at " << rate;
                EXPECT_TRUE(e.measuredF3);
                if (t != 5) { // ER's third formant sits too close to its second to be resolved
                    EXPECT_NEAR(e.f3 / ref.f3, 1.0f, 0.08f) << "tract " << t << " at " << rate;
                }

                std::uint8_t ids[3];
                float weights[3];
                computeVowelWeights(e.f1, e.f2, ids, weights);
                EXPECT_EQ(ids[0], t) << "vowel heard as tract " << int(ids[0]) << " at " << rate;
            }
        }
    }
}

bool sameEstimate(const FormantEstimate& a, const FormantEstimate& b) {
    return a.valid == b.valid && a.measuredF3 == b.measuredF3 &&
           (!a.valid || (a.f1 == b.f1 && a.f2 == b.f2 && a.f3 == b.f3));
}

TEST(FormantTracker, HighNotesAreFittedAtTheirHarmonics) {
    // Every vowel whose first formant lies at or above the note, sung from 330 Hz up as band-limited
    // harmonics through the vowel's resonances: the harmonics then lie wider apart than a formant, and the
    // prediction locks onto them. Counted within 15% on both formants.
    struct Tally {
        int held = 0, fitted = 0, predicted = 0;
    };
    for (double rate : {16000.0, 14700.0}) {
        Tally tally;
        FormantTracker tracker = preparedTracker(rate);
        for (double f0 : {330.0, 440.0, 587.0, 784.0}) {
            for (int t = 0; t < kVowelTracts; ++t) {
                const ReferenceTract& ref = kReference[t];
                if (ref.f1 < f0)
                    continue;
                const auto weights = test::harmonicWeights(tractTargetPhoneme(t), f0, rate);
                const auto audio = test::noteRun(rate, {{f0, 0.3}}, [&weights](double) { return weights; });
                const auto right = [&ref](const FormantEstimate& e) {
                    return e.valid && std::fabs(std::log(e.f1 / ref.f1)) < std::log(1.15f) &&
                           std::fabs(std::log(e.f2 / ref.f2)) < std::log(1.15f);
                };
                for (std::size_t at = 1000; at + static_cast<std::size_t>(tracker.window()) < audio.size(); at += 397) {
                    const FormantEstimate fitted = tracker.estimate(audio.data() + at, static_cast<float>(f0));
                    const FormantEstimate predicted = tracker.estimate(audio.data() + at);
                    ++tally.held;
                    tally.fitted += right(fitted);
                    tally.predicted += right(predicted);
                    ASSERT_TRUE(fitted.valid) << "tract " << t << " at " << f0 << " Hz";
                    EXPECT_GE(fitted.f1, 0.95f * static_cast<float>(f0)) << "tract " << t << " at " << f0 << " Hz";
                    EXPECT_FALSE(fitted.measuredF3);
                    EXPECT_EQ(fitted.f3, std::max(fitted.f2 + 700.0f, 2500.0f));
                }
            }
        }
        std::printf("at %.0f Hz: %d of %d frames fitted within 15%%, %d by prediction\n", rate, tally.fitted,
                    tally.held, tally.predicted);
        EXPECT_GE(tally.fitted, 3 * tally.held / 4) << rate;
        EXPECT_GT(tally.fitted, tally.predicted + tally.held / 5) << rate;
    }
}

TEST(FormantTracker, LowOrUnknownPitchesAndOctaveErrorsKeepThePrediction) {
    FormantTracker tracker = preparedTracker(16000);
    const ReferenceTract& ref = kReference[0];
    const auto low = vowel(16000, {ref.f1, ref.f2, ref.f3, 3500.0}, 220.0);
    const auto high = vowel(16000, {ref.f1, ref.f2, ref.f3, 3500.0}, 400.0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Below the fitting pitch, without a pitch, and at a pitch read an octave high (the partials half-way
    // between its harmonics are the voice's own).
    struct Case {
        const std::vector<float>* audio;
        float f0;
    };
    for (const Case& c : {Case{&low, 220.0f}, Case{&low, FormantTracker::kHarmonicFitHz - 1.0f}, Case{&low, 0.0f},
                          Case{&low, -300.0f}, Case{&low, nan}, Case{&high, inf}, Case{&high, 800.0f},
                          Case{&low, 440.0f}}) {
        const float* frame = c.audio->data() + 1000;
        const FormantEstimate predicted = tracker.estimate(frame);
        const FormantEstimate given = tracker.estimate(frame, c.f0);
        ASSERT_TRUE(predicted.valid) << c.f0;
        EXPECT_TRUE(sameEstimate(given, predicted)) << "pitch " << c.f0 << ": " << given.f1 << " / " << predicted.f1;
    }
    // At the right pitch the fit is used.
    EXPECT_FALSE(tracker.estimate(high.data() + 1000, 400.0f).measuredF3);
}

TEST(FormantTracker, FrequencyRulesDecideValidityAndTheThirdFormant) {
    FormantTracker tracker = preparedTracker(16000);
    auto analyse = [&](const std::vector<float>& audio) { return tracker.estimate(audio.data() + 2000); };

    // A hum below 220 Hz shows as an envelope peak that F1 skips.
    auto hummed = vowel(16000, {700, 1200, 2600});
    for (std::size_t i = 0; i < hummed.size(); ++i)
        hummed[i] += 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 190.0 * i / 16000.0));
    FormantEstimate e = analyse(hummed);
    ASSERT_TRUE(e.valid);
    EXPECT_LT(envelopePeaks(tracker).front(), 220.0f);
    EXPECT_NEAR(e.f1, 700.0f, 50.0f);
    EXPECT_NEAR(e.f2, 1200.0f, 60.0f);

    // The first candidate above 1150 Hz makes the frame invalid although later peaks exist.
    e = analyse(vowel(16000, {1300, 2000, 2800}));
    EXPECT_FALSE(e.valid);
    EXPECT_GE(envelopePeaks(tracker).size(), 3u);

    // F2 above 3200 Hz is no second formant.
    EXPECT_FALSE(analyse(vowel(16000, {500, 3400, 4200})).valid);

    // No third peak up to 4300 Hz: F3 falls back to max(F2 + 700, 2500).
    e = analyse(vowel(16000, {300, 2400, 3000}));
    ASSERT_TRUE(e.valid);
    EXPECT_FALSE(e.measuredF3);
    EXPECT_FLOAT_EQ(e.f3, std::max(e.f2 + 700.0f, 2500.0f));
    e = analyse(vowel(16000, {1000, 1400, 2500}));
    ASSERT_TRUE(e.valid);
    EXPECT_TRUE(e.measuredF3);
    EXPECT_NEAR(e.f3, 2500.0f, 150.0f);
}

TEST(FormantTracker, ABackVowelsCloseLowFormantsStayFirstAndSecond) {
    // A sung AO's first two formants lie 150-250 Hz apart; the second must not be skipped for the third.
    FormantTracker tracker = preparedTracker(16000);
    for (const double gap : {150.0, 200.0, 250.0}) {
        const auto audio = vowel(16000, {600.0, 600.0 + gap, 2410.0, 3500.0});
        const FormantEstimate e = tracker.estimate(audio.data() + 2000);
        ASSERT_TRUE(e.valid) << gap;
        const auto peaks = envelopePeaks(tracker);
        ASSERT_GE(peaks.size(), 3u) << gap;
        EXPECT_NEAR(e.f1, 600.0f, 60.0f) << gap;
        EXPECT_NEAR(e.f2, 600.0 + gap, 60.0) << gap;
        EXPECT_NEAR(e.f3, 2410.0f, 150.0f) << gap;
    }
}

TEST(FormantTracker, SilentOrBrokenFramesAreInvalid) {
    FormantTracker tracker = preparedTracker(16000);
    const auto w = static_cast<std::size_t>(tracker.window());
    const auto audio = vowel(16000, {640, 1190, 2390});
    std::vector<std::vector<float>> frames;
    frames.emplace_back(w, 0.0f);
    frames.emplace_back(w, 1e-7f);
    frames.emplace_back(w, 0.25f); // DC only: no resonance to find
    auto nan = std::vector<float>(audio.begin() + 2000, audio.begin() + 2000 + static_cast<std::ptrdiff_t>(w));
    nan[50] = std::numeric_limits<float>::quiet_NaN();
    frames.push_back(nan);
    auto inf = nan;
    inf[50] = -std::numeric_limits<float>::infinity();
    frames.push_back(inf);
    frames.emplace_back(w, 3e38f);
    for (const auto& f : frames)
        EXPECT_FALSE(tracker.estimate(f.data()).valid);
}

TEST(VowelWeights, ReferenceFormantsNameTheirOwnTract) {
    for (int t = 0; t < kVowelTracts; ++t) {
        std::uint8_t ids[3];
        float weights[3];
        computeVowelWeights(kReference[t].f1, kReference[t].f2, ids, weights);
        EXPECT_EQ(ids[0], t);
        EXPECT_NE(ids[1], t);
        EXPECT_NE(ids[2], t);
        EXPECT_NE(ids[1], ids[2]);
        EXPECT_NEAR(weights[0] + weights[1] + weights[2], 1.0f, 1e-6f);
        EXPECT_GE(weights[0], weights[1]);
        EXPECT_GE(weights[1], weights[2]);
        EXPECT_GT(weights[2], 0.0f);
    }
    // Neighbours in the vowel space come next: AA's are AH then AO, IY's are IH then EH.
    std::uint8_t ids[3];
    float weights[3];
    computeVowelWeights(730.0f, 1090.0f, ids, weights);
    EXPECT_EQ(ids[1], 2);
    EXPECT_EQ(ids[2], 3);
    computeVowelWeights(270.0f, 2290.0f, ids, weights);
    EXPECT_EQ(ids[1], 6);
    EXPECT_EQ(ids[2], 4);

    // Half-way between two tracts in log frequency both weigh equally.
    const float f1 = std::sqrt(730.0f * 640.0f), f2 = std::sqrt(1090.0f * 1190.0f);
    computeVowelWeights(f1, f2, ids, weights);
    EXPECT_NEAR(weights[0], weights[1], 1e-4f);
    EXPECT_EQ(std::min(ids[0], ids[1]), 0);
    EXPECT_EQ(std::max(ids[0], ids[1]), 2);
}

TEST(VowelWeights, NoReferenceFirstFormantLiesBelowThePitch) {
    std::uint8_t ids[3];
    float weights[3];
    // IY sung at 440 Hz: its first formant rides on the pitch. Unpitched it reads as IH; at its pitch the
    // reference IY is raised to meet it.
    computeVowelWeights(440.0f, 2290.0f, ids, weights);
    EXPECT_EQ(ids[0], 6);
    computeVowelWeights(440.0f, 2290.0f, 440.0f, ids, weights);
    EXPECT_EQ(ids[0], 7);
    // UW at 350 Hz likewise, rather than OW.
    computeVowelWeights(370.0f, 870.0f, 350.0f, ids, weights);
    EXPECT_EQ(ids[0], 10);

    // A pitch below every reference F1, or no usable pitch, changes nothing.
    for (const float pitch : {0.0f, 120.0f, 260.0f, -5.0f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity()}) {
        std::uint8_t plain[3], pitched[3];
        float plainWeights[3], pitchedWeights[3];
        for (int t = 0; t < kVowelTracts; ++t) {
            const float f1 = kReference[t].f1 * 1.1f, f2 = kReference[t].f2 * 0.95f;
            computeVowelWeights(f1, f2, plain, plainWeights);
            computeVowelWeights(f1, f2, pitch, pitched, pitchedWeights);
            for (int j = 0; j < 3; ++j) {
                EXPECT_EQ(plain[j], pitched[j]) << pitch << " tract " << t;
                EXPECT_EQ(plainWeights[j], pitchedWeights[j]) << pitch << " tract " << t;
            }
        }
    }
}

TEST(VowelWeights, FloorsAndVanishingScores) {
    std::uint8_t ids[3], ref[3];
    float weights[3], refWeights[3];
    // Below 100 Hz and 300 Hz the formants weigh as those; everything is far from every vowel there.
    computeVowelWeights(100.0f, 300.0f, ref, refWeights);
    EXPECT_EQ(ref[0], ref[1]);
    EXPECT_EQ(ref[1], ref[2]);
    EXPECT_EQ(refWeights[0], 1.0f);
    EXPECT_EQ(refWeights[1], 0.0f);
    EXPECT_EQ(refWeights[2], 0.0f);
    for (float low : {50.0f, 0.0f, -10.0f, std::numeric_limits<float>::quiet_NaN()}) {
        computeVowelWeights(low, low, ids, weights);
        EXPECT_EQ(ids[0], ref[0]) << low;
        EXPECT_EQ(weights[0], 1.0f) << low;
    }
    // Scores that underflow completely leave the list's starting entry, tract 2.
    computeVowelWeights(1e6f, 1e7f, ids, weights);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], 2);
    EXPECT_EQ(ids[2], 2);
    EXPECT_EQ(weights[0], 1.0f);
    computeVowelWeights(std::numeric_limits<float>::infinity(), 1000.0f, ids, weights);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(weights[0], 1.0f);
}

TEST(FormantTracker, EstimateAndWeightsAllocateNothingAfterPrepare) {
    FormantTracker tracker = preparedTracker(16000);
    const auto audio = vowel(16000, {530, 1840, 2480});
    test::AllocationCounter counter;
    int valid = 0;
    for (std::size_t at = 0; at + 400 <= audio.size(); at += 64) {
        const FormantEstimate e = tracker.estimate(audio.data() + at);
        std::uint8_t ids[3];
        float weights[3];
        computeVowelWeights(e.f1, e.f2, ids, weights);
        valid += e.valid ? 1 : 0;
        valid += tracker.estimate(audio.data() + at, 600.0f).valid ? 1 : 0;
    }
    EXPECT_GT(valid, 50);
    EXPECT_EQ(counter.count(), 0u);
}
