/*
 * Feeds pitch deviations in cents to VibratoAnalyzer one hop at a time and checks the rate, depth
 * and half-cycle count it leaves in its public fields. The synthetic cases use a sine, so the
 * expected figures are the sine's own; the last case starts from rendered audio and goes through
 * PitchTracker and NoteTracker into the analyser. All state lives in the analyser between hops, so
 * a plain copy forks a warmed-up state into independent scenarios.
 */
#include "analysis/VibratoAnalyzer.h"

#include "analysis/NoteTracker.h"
#include "analysis/PitchTracker.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/TrackerSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

using namespace quillmora;

namespace {

// One hop is 4 ms; a 5 Hz half cycle spans 25 hops.
constexpr float kFrameRate = 250.0f;

VibratoAnalyzer prepared() {
    VibratoAnalyzer v;
    v.prepare(kFrameRate);
    return v;
}

// The phase comes from the absolute hop number, so calls with consecutive hops form one continuous
// sine. offsetCents moves its middle away from zero, as for a singer who is off pitch.
float vibratoCents(int hop, double rateHz, double depthCents, double offsetCents = 0.0) {
    return static_cast<float>(offsetCents +
                              depthCents * std::sin(2.0 * std::numbers::pi * rateHz * hop / kFrameRate));
}

} // namespace

TEST(VibratoAnalyzer, PrepareAndReset) {
    VibratoAnalyzer v;
    // Non-zero values are planted first, so the zeros checked after prepare come from prepare
    // itself and not from construction.
    v.rate = 5.0f;
    v.depth = 30.0f;
    v.goodHalves = 4;
    v.prepare(kFrameRate);
    EXPECT_EQ(v.frameRate, kFrameRate);
    // A quarter-second time constant is 62.5 hops here, giving 1 - exp(-0.016), about 0.0159 per
    // hop.
    EXPECT_FLOAT_EQ(v.centreCoef, static_cast<float>(1.0 - std::exp(-1.0 / (0.25 * 250.0))));
    EXPECT_EQ(v.rate, 0.0f);
    EXPECT_EQ(v.depth, 0.0f);
    EXPECT_EQ(v.goodHalves, 0);
    v.prepare(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(v.frameRate, 1.0f);
    EXPECT_TRUE(std::isfinite(v.centreCoef));
}

TEST(VibratoAnalyzer, MeasuresRateAndDepthInTheVibratoRange) {
    struct Case {
        double rate, depth, offset;
    };
    for (const Case& c : {Case{5.5, 40, 0}, Case{4.0, 80, 15}, Case{7.0, 25, -30}, Case{8.5, 12, 0}}) {
        VibratoAnalyzer v = prepared();
        for (int hop = 0; hop < 750; ++hop)
            v.process(vibratoCents(hop, c.rate, c.depth, c.offset), true);
        // A half cycle lasts 14.7 hops at 8.5 Hz but 31 at 4 Hz, so an error of one hop weighs
        // more at fast rates. The tolerance grows to match, from 0.2 Hz to 0.425 Hz.
        EXPECT_NEAR(v.rate, c.rate, 0.25 * c.rate / 5.0) << c.rate << " Hz";
        EXPECT_NEAR(v.depth, c.depth, 0.12 * c.depth) << c.rate << " Hz";
    }
}

TEST(VibratoAnalyzer, ReportedFromTheThirdGoodHalfCycle) {
    VibratoAnalyzer v = prepared();
    int crossings = 0;
    float previous = 0.0f;
    // Stops at the first hop with a rate; 200 hops are four cycles at 5 Hz, enough for three good
    // half cycles.
    for (int hop = 0; hop < 200 && v.rate == 0.0f; ++hop) {
        v.process(vibratoCents(hop, 5.0, 40.0), true);
        if (v.hopsSinceCrossing == 0)
            ++crossings;
        previous = v.rate;
    }
    EXPECT_EQ(previous, v.rate);
    EXPECT_GT(v.rate, 0.0f);
    // The opening upswing leaves zero at once (too fast a half cycle); two good half cycles follow before
    // the third one reports.
    EXPECT_EQ(crossings, 4);
    EXPECT_EQ(v.goodHalves, 3);
}

TEST(VibratoAnalyzer, OutOfRangeOrShallowWobbleIsNotVibrato) {
    struct Case {
        double rate, depth;
    };
    // One case per limit: half cycles of 62.5 hops are too slow, those of about 10 hops too fast,
    // and 4 cents is too shallow at an otherwise good rate.
    for (const Case& c : {Case{2.0, 50}, Case{12.0, 50}, Case{5.5, 4}}) {
        VibratoAnalyzer v = prepared();
        for (int hop = 0; hop < 1000; ++hop)
            v.process(vibratoCents(hop, c.rate, c.depth), true);
        EXPECT_EQ(v.rate, 0.0f) << c.rate << " Hz, " << c.depth << " cents";
        EXPECT_LT(v.depth, 1.0f) << c.rate << " Hz, " << c.depth << " cents";
    }
}

TEST(VibratoAnalyzer, DepthDecaysOnSteadyToneBreaksAndOddHalves) {
    VibratoAnalyzer v = prepared();
    int hop = 0;
    for (; hop < 500; ++hop)
        v.process(vibratoCents(hop, 5.5, 40.0), true);
    const float rate = v.rate;
    ASSERT_GT(v.depth, 30.0f);

    // No crossing for 0.3 s: 2% per hop from then on; the rate is kept.
    VibratoAnalyzer steady = v;
    // Staying on the side where the curve last was avoids a crossing. The last one lies at most 23
    // hops back and 0.3 s is 75 hops, so the depth must hold for the 40 hops checked; the loop
    // then runs on well into the decay.
    const float held = steady.previous > 0.0f ? 60.0f : -60.0f;
    float before = 0.0f;
    for (int i = 0; i < 120; ++i) {
        before = steady.depth;
        steady.process(held, true);
        if (i < 40) { // the last crossing was at most one vibrato half cycle ago
            ASSERT_EQ(steady.depth, before) << i;
        }
    }
    EXPECT_FLOAT_EQ(steady.depth, before * 0.98f);
    EXPECT_EQ(steady.rate, rate);
    EXPECT_EQ(steady.goodHalves, 0);

    // An unvoiced hop: 10% off and the half-cycle count restarts.
    VibratoAnalyzer pause = v;
    pause.process(0.0f, false);
    EXPECT_FLOAT_EQ(pause.depth, v.depth * 0.9f);
    EXPECT_EQ(pause.goodHalves, 0);
    EXPECT_EQ(pause.rate, rate);
    pause.process(std::numeric_limits<float>::quiet_NaN(), true); // not finite: as unvoiced
    EXPECT_FLOAT_EQ(pause.depth, v.depth * 0.81f);

    // A half cycle far too short for vibrato cuts the depth by 30% at its crossing.
    VibratoAnalyzer odd = v;
    // Jumping to the opposite side of the centre forces a crossing on this very hop.
    const float sign = odd.previous > 0.0f ? -1.0f : 1.0f;
    odd.process(odd.centre + sign * 50.0f, true); // ends the current half cycle
    ASSERT_EQ(odd.hopsSinceCrossing, 0);
    // Taken after the first forced crossing, which may change the depth too, so that only the cut
    // made by the one-hop half cycle is measured.
    const float depth = odd.depth;
    odd.process(odd.centre - sign * 50.0f, true); // and one hop later the next: 125 Hz
    EXPECT_FLOAT_EQ(odd.depth, depth * 0.7f);
    EXPECT_EQ(odd.goodHalves, 0);
}

TEST(VibratoAnalyzer, SyntheticVibratoToneGivesNotesRateAndDepth) {
    // Two sung notes with 5.5 Hz, +-50 cent vibrato, separated by a rest, analysed every 4 ms.
    const double rate = 16000.0;
    struct Sung {
        double start, end, hz;
    };
    const Sung notes[] = {{0.2, 1.4, 220.0}, {1.6, 2.8, 261.63}};
    auto curve = [&](double t) {
        for (const Sung& n : notes)
            if (t >= n.start && t < n.end)
                return n.hz * std::exp2(50.0 / 1200.0 * std::sin(2.0 * std::numbers::pi * 5.5 * (t - n.start)));
        return 0.0;
    };
    auto audio = test::harmonicTone(rate, 3.0, curve, test::sawtoothAmplitudes(8));

    PitchTracker pitch;
    pitch.prepare(rate, 62.0f, 1100.0f, 40.0f);
    NoteTracker tracker;
    tracker.prepare(kFrameRate);
    VibratoAnalyzer vibrato = prepared();
    // 64 samples at 16 kHz are 4 ms, matching kFrameRate. The window is centred on the hop and
    // needs half its length on both sides: earlier hops keep a default estimate, and the loop
    // bound stops before the window would pass the end.
    const int hop = 64, half = pitch.window() / 2;
    std::vector<NoteDecision> ons, offs;
    std::vector<float> rateAtEnd, depthAtEnd;
    // Room is reserved before counting starts and the size checks in the loop keep the vectors
    // within it, so these lists add nothing to the allocation count.
    ons.reserve(8);
    offs.reserve(8);
    rateAtEnd.reserve(2);
    depthAtEnd.reserve(2);

    test::AllocationCounter counter;
    for (int k = 0; (k + 1) * hop + half <= static_cast<int>(audio.size()); ++k) {
        PitchEstimate e;
        if (k * hop >= half)
            e = pitch.estimate(audio.data() + k * hop - half);
        const bool voiced = e.hz > 0.0f && e.clarity > 0.62f;
        const NoteDecision d = tracker.process(k, e.hz, voiced, e.clarity);
        // Needs the tracker's result for the same hop. Hops without an active note reach the
        // analyser as unvoiced.
        vibrato.process(d.cents, voiced && tracker.active);
        if (d.noteOn && ons.size() < 8)
            ons.push_back(d);
        if (d.noteOff && offs.size() < 8)
            offs.push_back(d);
        // Hops 340 and 690 are 1.36 s and 2.76 s, 40 ms before each note ends, so the vibrato has
        // settled and the note still sounds.
        if (rateAtEnd.size() < 2 && (k == 340 || k == 690)) {
            rateAtEnd.push_back(vibrato.rate);
            depthAtEnd.push_back(vibrato.depth);
        }
    }
    EXPECT_EQ(counter.count(), 0u);

    ASSERT_EQ(ons.size(), 2u);
    EXPECT_EQ(ons[0].note, 57);
    EXPECT_EQ(ons[1].note, 60);
    EXPECT_FALSE(ons[1].continuation);
    EXPECT_NEAR(ons[0].hop, 50, 6); // 0.2 s
    EXPECT_NEAR(ons[1].hop, 400, 6); // 1.6 s
    ASSERT_GE(offs.size(), 1u);
    EXPECT_NEAR(offs[0].hop, 350, 6); // 1.4 s
    ASSERT_EQ(rateAtEnd.size(), 2u);
    for (int n = 0; n < 2; ++n) {
        EXPECT_NEAR(rateAtEnd[n], 5.5f, 0.3f) << "note " << n;
        EXPECT_NEAR(depthAtEnd[n], 50.0f, 10.0f) << "note " << n;
    }
}
