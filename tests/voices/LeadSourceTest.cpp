/*
 * Checks how LeadSource turns a lead voice into pitch frames and pitch marks. A source is prepared
 * with a sample rate and a hop, then takes audio samples and numbered analysis frames. From these
 * it places marks, one per period while voiced and at a fixed spacing otherwise. Some tests feed
 * synthetic vowels or noise through the support helpers and inspect the marks; others push frames
 * by hand to reach the octave guard, envelope, low-pass and note histogram. Frame k stands for
 * sample position k times the hop, which is how lookups by position find it.
 */
#include "voices/LeadSource.h"

#include "tests/support/AllocationCounter.h"
#include "tests/support/LeadTestUtil.h"
#include "tests/support/TrackerSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace quillmora;

namespace {

// A source prepared for one sample rate with the matching hop, so each test starts from fresh
// state.
struct Lead {
    LeadSource source;
    Lead(double rate) { source.prepare(rate, test::leadHop(rate)); }
};

// Pushes `count` frames from `first` with the same values.
void pushFrames(LeadSource& lead, std::int64_t first, int count, float f0, float level = 0.1f, float clarity = 0.9f) {
    // Level and clarity swap places here: this helper takes level first, while pushFrame expects
    // clarity first. Swapped by mistake, the values would still compile.
    for (int i = 0; i < count; ++i)
        lead.pushFrame(first + i, f0, clarity, level, false);
}

// Mark numbers keep counting up over the life of the source, so the copy starts at the newest
// kMarkCount marks and runs oldest to newest.
std::vector<LeadSource::Mark> marksOf(const LeadSource& lead) {
    std::vector<LeadSource::Mark> out;
    const std::int64_t first = std::max<std::int64_t>(0, lead.markCount() - LeadSource::kMarkCount);
    for (std::int64_t n = first; n < lead.markCount(); ++n)
        out.push_back(lead.mark(n));
    return out;
}

// Marks never come closer than 0.6 of the period after a voiced mark, or 0.3 of the unvoiced spacing.
void expectSpacingFloor(const std::vector<LeadSource::Mark>& marks, double unvoicedSpacing) {
    // At 48 kHz and 220 Hz the period is 218.2 samples, so two voiced marks must be at least 130.9
    // apart. After an unvoiced mark with a spacing of 240, the floor is 72. An unvoiced mark only
    // has to lie later than the one before it. The 1e-9 absorbs rounding.
    for (std::size_t i = 1; i < marks.size(); ++i) {
        const double gap = marks[i].position - marks[i - 1].position;
        if (marks[i].voiced)
            EXPECT_GE(gap, marks[i - 1].voiced ? 0.6 * marks[i].period - 1e-9 : 0.3 * unvoicedSpacing - 1e-9)
                << "mark " << i;
        else
            EXPECT_GT(gap, 0.0);
    }
}

} // namespace

// A 220 Hz vowel between silences: unvoiced marks every 5 ms in the silence, one mark per period while it
// sings, each on the same point of the waveform.
TEST(LeadSource, MarksOfASyntheticLeadAreOnePeriodApart) {
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        Lead lead(rate);
        auto pitch = [](double t) { return t >= 0.2 && t < 1.4 ? 220.0 : 0.0; };
        const auto audio = test::sungVowel(rate, 1.7, pitch);
        test::feedKnownLead(lead.source, audio, pitch);

        const auto marks = marksOf(lead.source);
        const double period = rate / 220.0;
        // The unvoiced spacing is a whole number of samples: 220.5 is cut to 220 at 44.1 kHz, and
        // 48 kHz gives exactly 240.
        const double spacing = std::trunc(0.005 * rate);
        int voiced = 0;
        std::vector<double> gaps;
        for (std::size_t i = 1; i < marks.size(); ++i) {
            const auto& m = marks[i];
            const double t = m.position / rate;
            if (t < 0.18) {
                EXPECT_FALSE(m.voiced) << t;
            }
            if (!m.voiced && !marks[i - 1].voiced) {
                EXPECT_NEAR(m.position - marks[i - 1].position, spacing, 1e-9);
            }
            // Singing lasts from 0.2 to 1.4 s; the window stays 0.1 s clear of both ends, where
            // marks are still changing between voiced and unvoiced. It is one second long, hence
            // about 220 marks.
            if (t > 0.3 && t < 1.3) {
                EXPECT_TRUE(m.voiced) << t;
                EXPECT_FLOAT_EQ(m.period, static_cast<float>(period));
                EXPECT_FALSE(m.breath);
                ++voiced;
                gaps.push_back(m.position - marks[i - 1].position);
            }
            if (t > 1.5) {
                EXPECT_FALSE(m.voiced) << t;
            }
        }
        // About one mark per period through the second of steady singing.
        EXPECT_NEAR(voiced, 220, 3);
        // The mean is held to 0.2 percent and single gaps to 1 percent, so small jitter passes but
        // a steady drift away from the true period does not.
        double mean = 0.0;
        for (double g : gaps)
            mean += g;
        mean /= static_cast<double>(gaps.size());
        EXPECT_NEAR(mean, period, 0.002 * period);
        for (double g : gaps)
            EXPECT_NEAR(g, period, 0.01 * period);
        // Once the small energy-centre nudge has settled (a few tenths of a second after the onset), every
        // mark sits at the same phase of the 220 Hz wave.
        std::size_t reference = 0;
        while (marks[reference].position < 0.7 * rate)
            ++reference;
        const double settledPhase = std::fmod(marks[reference].position, period);
        for (const auto& m : marks)
            if (m.position / rate > 0.7 && m.position / rate < 1.3) {
                // Phases wrap around, so the difference is reduced to the nearest equivalent. With
                // a period of 218.2, a raw difference of 216 becomes about -2.2, which is the real
                // distance between the two points.
                double d = std::fmod(m.position, period) - settledPhase;
                d -= period * std::round(d / period);
                EXPECT_LT(std::fabs(d), 0.005 * period);
            }
        expectSpacingFloor(marks, spacing);
        EXPECT_NEAR(lead.source.centreMidi(), 57.0f, 0.0f); // 220 Hz is A3
    }
}

// Voicing starts on the largest low-passed sample within one period after the last unvoiced mark (then the
// phase measure corrects it), so the first voiced mark lands near a waveform peak of the low-passed lead.
TEST(LeadSource, FirstVoicedMarkSitsNearTheLowPassedPeak) {
    const double rate = 48000.0;
    Lead lead(rate);
    auto pitch = [](double t) { return t >= 0.1 ? 150.0 : 0.0; };
    const auto audio = test::sungVowel(rate, 0.4, pitch);
    test::feedKnownLead(lead.source, audio, pitch, 256);
    const auto marks = marksOf(lead.source);
    std::size_t first = 0;
    // Finds the onset. At least one unvoiced mark must come before it, because the bounds below
    // are measured from that mark.
    while (first < marks.size() && !marks[first].voiced)
        ++first;
    ASSERT_LT(first, marks.size());
    ASSERT_GT(first, 0u);
    const double b = marks[first - 1].position;
    const double P = rate / 150.0;
    const double q = marks[first].position;
    // With a spacing of 240 and a period of 320 samples, the first voiced mark must fall between
    // 72 and 600 samples after the last unvoiced one.
    EXPECT_GE(q, b + 0.3 * lead.source.unvoicedSpacing());
    EXPECT_LE(q, b + 0.5 * lead.source.unvoicedSpacing() + 1.5 * P);
    // The next voiced marks follow one period apart.
    for (std::size_t i = first + 1; i < first + 20 && i < marks.size(); ++i)
        EXPECT_NEAR(marks[i].position - marks[i - 1].position, P, 0.02 * P);
}

// Without a correlated waveform (noise that the frames call voiced), the marks keep the predicted position
// give or take the small phase nudge.
TEST(LeadSource, UncorrelatedAudioKeepsThePredictedSpacing) {
    const double rate = 48000.0;
    Lead lead(rate);
    const auto audio = test::whiteNoise(static_cast<std::size_t>(rate), 0.2f, 77);
    // Every frame claims a voiced 200 Hz although the audio is noise, so the prediction from the
    // frames alone has to carry the marks.
    test::feedLead(
        lead.source, audio, 128,
        [&](std::int64_t) { return test::LeadFrame{200.0f, 0.9f, 0.1f, false}; }, [](std::int64_t, int) {});
    const auto marks = marksOf(lead.source);
    const double P = rate / 200.0;
    int checked = 0;
    // Three voiced marks in a row are required, which leaves out the gaps right at an onset, where
    // the mark is placed by searching for a peak.
    for (std::size_t i = 2; i < marks.size(); ++i)
        if (marks[i].voiced && marks[i - 1].voiced && marks[i - 2].voiced) {
            EXPECT_NEAR(marks[i].position - marks[i - 1].position, P, 0.05 * P);
            ++checked;
        }
    // One second at 200 Hz gives about 200 marks; the minimum keeps the loop from passing because
    // it checked almost nothing.
    EXPECT_GT(checked, 150);
}

// A jump close to two or three times the reference, or to half of it, is first reported as the old
// pitch. The frames reported that way keep the old value even after the new pitch is accepted.
TEST(LeadSource, OctaveJumpsAreHeldBackFor50Milliseconds) {
    const double rate = 48000.0;
    const int hop = test::leadHop(rate);                             // 192
    const int hold = static_cast<int>(std::ceil(0.05 * rate / hop)); // 13 frames
    struct Case {
        float to;
        bool doubted;
    };
    // From 220 Hz, 450 is 12.4 semitones up and still counts as an octave error, while 480 is 13.5
    // up and is believed at once. 330 is a fifth and is not doubted.
    for (const Case c : {Case{440.0f, true}, Case{110.0f, true}, Case{660.0f, true}, Case{330.0f, false},
                         Case{450.0f, true}, Case{480.0f, false}}) {
        SCOPED_TRACE(c.to);
        Lead lead(rate);
        pushFrames(lead.source, 0, 20, 220.0f);
        pushFrames(lead.source, 20, 30, c.to);
        // The new pitch starts at frame 20 and the hold lasts 13 frames, so frames 20 to 32 report
        // 220 and frame 33 is the first with the new value.
        for (int k = 20; k < 50; ++k) {
            const float f0 = lead.source.frameAt(static_cast<double>(k) * hop).f0;
            if (c.doubted && k < 20 + hold)
                EXPECT_EQ(f0, 220.0f) << k;
            else
                EXPECT_EQ(f0, c.to) << k;
        }
        // Once the hold is over, the accepted pitch is the reference for later jumps.
        EXPECT_EQ(lead.source.pitchRef(), c.to);
    }
}

TEST(LeadSource, A100MillisecondPauseForgetsTheOctaveReference) {
    const double rate = 48000.0;
    const int hop = test::leadHop(rate);
    const int forget = static_cast<int>(0.1 * rate / hop); // 25 frames
    // One frame either side of the limit: after 24 unvoiced frames the jump to 440 is still
    // doubted and reads 220, after 26 it is taken as it is.
    for (int pause : {forget - 1, forget + 1}) {
        SCOPED_TRACE(pause);
        Lead lead(rate);
        pushFrames(lead.source, 0, 10, 220.0f);
        pushFrames(lead.source, 10, pause, 0.0f, 0.01f, 0.0f);
        const std::int64_t k = 10 + pause;
        pushFrames(lead.source, k, 1, 440.0f);
        const float f0 = lead.source.frameAt(static_cast<double>(k) * hop).f0;
        EXPECT_EQ(f0, pause > forget ? 440.0f : 220.0f);
    }
}

TEST(LeadSource, FrameGapsAndLookups) {
    const double rate = 48000.0;
    const int hop = test::leadHop(rate);
    Lead lead(rate);
    auto f0At = [&](std::int64_t k) { return lead.source.frameAt(static_cast<double>(k) * hop).f0; };
    EXPECT_EQ(lead.source.frameAt(1000.0).f0, 0.0f); // no frame yet
    EXPECT_EQ(lead.source.frameAt(1000.0).level, 0.0f);

    pushFrames(lead.source, 0, 10, 200.0f);
    // Frames 10 to 14 were never pushed and take the values of frame 15, not those of frame 9.
    lead.source.pushFrame(15, 230.0f, 0.9f, 0.1f, false); // a gap of 5 frames is filled
    for (std::int64_t k = 10; k <= 15; ++k)
        EXPECT_EQ(f0At(k), 230.0f) << k;
    // Frames 16 to 31 are skipped and not filled. They read as zero because nothing had been
    // written there before.
    lead.source.pushFrame(32, 240.0f, 0.9f, 0.1f, false); // a gap of 17 leaves the old frames
    for (std::int64_t k = 16; k < 32; ++k)
        EXPECT_EQ(f0At(k), 0.0f) << k;
    EXPECT_EQ(f0At(32), 240.0f);
    lead.source.pushFrame(-3, 500.0f, 0.9f, 0.1f, false); // ignored
    EXPECT_EQ(lead.source.lastFrame(), 32);

    // Nearest frame by rounding, limited to the frames held.
    EXPECT_EQ(lead.source.frameAt(9.0 * hop + 0.49 * hop).f0, 200.0f);
    // A position exactly halfway between frames 9 and 10 rounds up to frame 10, which holds 230 Hz
    // from the filled gap.
    EXPECT_EQ(lead.source.frameAt(9.0 * hop + 0.5 * hop).f0, 230.0f);
    EXPECT_EQ(lead.source.frameAt(-1e9).f0, 200.0f);
    EXPECT_EQ(lead.source.frameAt(1e12).f0, 240.0f);
    // A NaN position gives the newest frame, the same as one far past the end.
    EXPECT_EQ(lead.source.frameAt(std::numeric_limits<double>::quiet_NaN()).f0, 240.0f);

    // Only the newest 4096 frames are held.
    pushFrames(lead.source, 33, 5000, 300.0f);
    // With frame 5033 the oldest frame held is 5033 - 4095 = 938. Position 0 is limited to that
    // frame and reads 300, neither the 200 Hz once stored for frame 0 nor the newest 310.
    lead.source.pushFrame(5033, 310.0f, 0.9f, 0.1f, false);
    EXPECT_EQ(lead.source.frameAt(0.0).f0, 300.0f);
}

TEST(LeadSource, UnvoicedAndBreathFramesAndBadValues) {
    const double rate = 44100.0;
    Lead lead(rate);
    const int hop = test::leadHop(rate);
    lead.source.pushFrame(0, 200.0f, 0.0f, 0.1f, false);                                       // no clarity
    lead.source.pushFrame(1, std::numeric_limits<float>::quiet_NaN(), 0.9f, 0.1f, true);      // breath
    // An infinite pitch makes the frame unvoiced, and a NaN level is stored as zero, so neither
    // reaches later arithmetic.
    lead.source.pushFrame(2, std::numeric_limits<float>::infinity(), 0.9f, std::nanf(""), false);
    EXPECT_EQ(lead.source.frameAt(0.0).f0, 0.0f);
    EXPECT_EQ(lead.source.frameAt(1.0 * hop).f0, 0.0f);
    EXPECT_EQ(lead.source.frameAt(1.0 * hop).breath, 1);
    EXPECT_EQ(lead.source.frameAt(2.0 * hop).f0, 0.0f);
    EXPECT_EQ(lead.source.frameAt(2.0 * hop).level, 0.0f);
    // None of the three frames counts as voiced, so no note enters the histogram.
    EXPECT_EQ(lead.source.histogramTotal(), 0.0f);
}

TEST(LeadSource, EnvelopeWeighsUnvoicedLevelsAndHasFloors) {
    const double rate = 48000.0;
    const int hop = test::leadHop(rate);
    // The envelope falls by half a decibel per second: 20 times 0.025. At a hop of 192 that is a
    // factor of 10 to the power -0.0001 per frame, applied in the same push that raises it.
    const float decay = static_cast<float>(std::pow(10.0, -0.025 * hop / rate));
    Lead lead(rate);
    EXPECT_EQ(lead.source.envelope(), 0.02f);
    lead.source.pushFrame(0, 0.0f, 0.0f, 0.01f, false); // before any voice: ten times
    EXPECT_FLOAT_EQ(lead.source.envelope(), 0.1f * decay);
    lead.source.pushFrame(1, 220.0f, 0.9f, 0.5f, false);
    EXPECT_FLOAT_EQ(lead.source.peak(), 0.5f);
    EXPECT_FLOAT_EQ(lead.source.envelope(), 0.5f * decay);
    // Twice 0.3 is 0.6, which lies above the decayed 0.5 and replaces it. The recorded peak stays
    // at 0.5, as the floor checked below shows.
    lead.source.pushFrame(2, 0.0f, 0.0f, 0.3f, false); // afterwards: twice
    EXPECT_FLOAT_EQ(lead.source.envelope(), 0.6f * decay);
    // About 80 s of silence would take 0.6 down by 40 dB to 0.006, so the floor of 0.5 / 5 = 0.1
    // decides the result.
    for (int k = 3; k < 20000; ++k)
        lead.source.pushFrame(k, 0.0f, 0.0f, 0.0f, false);
    EXPECT_FLOAT_EQ(lead.source.envelope(), 0.1f); // a fifth of the peak

    // Without any voiced frame there is no peak to take a fifth of, and a fixed floor of 0.004
    // applies. Decay alone would bring the initial 0.02 to 0.0002.
    Lead quiet(rate);
    for (int k = 0; k < 20000; ++k)
        quiet.source.pushFrame(k, 0.0f, 0.0f, 0.0f, false);
    EXPECT_FLOAT_EQ(quiet.source.envelope(), 0.004f);
}

TEST(LeadSource, LowPassFollowsThePitch) {
    const double rate = 48000.0;
    Lead lead(rate);
    EXPECT_EQ(lead.source.lowPassHz(), 300.0f);
    struct Step {
        float f0, lowPass;
    };
    // The target is 1.4 times the pitch, limited to 90 to 1500 Hz, and a change within 4 percent
    // is ignored. So 250 gives 350; 255 asks for 357 and stays at 350; 1100 asks for 1540 and is
    // capped; 50 asks for 70 and is raised. The order of the steps matters, since each starts from
    // the previous cutoff.
    for (const Step s : {Step{220.0f, 300.0f} /* 308 is within 4 % */, Step{250.0f, 350.0f},
                         Step{255.0f, 350.0f}, Step{400.0f, 560.0f}, Step{1100.0f, 1500.0f}, Step{50.0f, 90.0f}}) {
        // A pause first, so that no pitch is doubted as an octave error.
        pushFrames(lead.source, lead.source.lastFrame() + 1, 30, 0.0f, 0.0f, 0.0f);
        lead.source.pushFrame(lead.source.lastFrame() + 1, s.f0, 0.9f, 0.1f, false);
        EXPECT_FLOAT_EQ(lead.source.lowPassHz(), s.lowPass) << s.f0;
    }
}

TEST(LeadSource, CentreNoteIsTheHistogramMedian) {
    const double rate = 48000.0;
    Lead lead(rate);
    EXPECT_EQ(lead.source.centreMidi(), 60.0f);
    pushFrames(lead.source, 0, 300, 220.0f); // A3 = 57
    pushFrames(lead.source, 300, 100, 329.63f); // E4 = 64
    // The older 300 frames still weigh about 235 after decay against 95 for the newer 100, so the
    // median stays on A3.
    EXPECT_EQ(lead.source.centreMidi(), 57.0f);
    // The histogram decays with a 4 s time constant.
    const float decay = static_cast<float>(std::exp(-test::leadHop(rate) / (4.0 * rate)));
    float expected = 0.0f;
    // Each voiced frame first decays the whole histogram and then adds one, which gives a total
    // near 330 here instead of 400.
    for (int i = 0; i < 400; ++i)
        expected = expected * decay + 1.0f;
    EXPECT_NEAR(lead.source.histogramTotal(), expected, 1e-3f);
    // Once the new note dominates, the median moves to it.
    pushFrames(lead.source, 400, 600, 329.63f);
    // After 600 more frames, E4 weighs about 503 against 129 for A3, so more than half the weight
    // lies on E4.
    EXPECT_EQ(lead.source.centreMidi(), 64.0f);
}

TEST(LeadSource, AudioIsGuardedAndMarksFollowARingThatWraps) {
    const double rate = 48000.0;
    Lead lead(rate);
    // Finite samples are limited to plus or minus 4, but NaN and infinity become zero, so an
    // infinite sample does not turn into a loud 4.
    const float odd[] = {std::nanf(""), 9.0f, -7.0f, std::numeric_limits<float>::infinity(), 0.5f};
    lead.source.pushAudio(odd, 5);
    EXPECT_EQ(lead.source.audio()[0], 0.0f);
    EXPECT_EQ(lead.source.audio()[1], 4.0f);
    EXPECT_EQ(lead.source.audio()[2], -4.0f);
    EXPECT_EQ(lead.source.audio()[3], 0.0f);
    EXPECT_EQ(lead.source.audio()[4], 0.5f);
    EXPECT_TRUE(std::isfinite(lead.source.filtered()[4]));
    // A null pointer or a negative count adds nothing, so the total stays at the five samples
    // already taken.
    lead.source.pushAudio(nullptr, 10);
    lead.source.pushAudio(odd, -1);
    EXPECT_EQ(lead.source.total(), 5);

    // Thirteen seconds of singing run past the end of the 2^19-sample ring; marks keep their period.
    lead.source.reset();
    auto pitch = [](double) { return 196.0; };
    const auto audio = test::sungVowel(rate, 13.0, pitch);
    test::feedKnownLead(lead.source, audio, pitch, 512);
    const auto marks = marksOf(lead.source);
    const double P = rate / 196.0;
    // Only marks more than 1000 samples past the ring's length count, so the audio around them was
    // written after the wrap. Up to 12.5 s there are about 74700 samples, or some 305 periods of
    // 245 samples, hence the minimum of 280.
    int late = 0;
    for (std::size_t i = 1; i < marks.size(); ++i)
        if (marks[i].position > LeadSource::kAudioLength + 1000.0 && marks[i].position < 12.5 * rate) {
            EXPECT_TRUE(marks[i].voiced);
            EXPECT_NEAR(marks[i].position - marks[i - 1].position, P, 0.01 * P);
            ++late;
        }
    EXPECT_GT(late, 280);
}

TEST(LeadSource, MarkPlacerSkipsAheadOfALongBacklog) {
    const double rate = 48000.0;
    Lead lead(rate);
    const int hop = test::leadHop(rate);
    std::vector<float> block(200000, 0.0f);
    lead.source.pushAudio(block.data(), static_cast<int>(block.size()));
    // 200000 / 192 gives 1041 whole hops; five fewer leaves the last frame shortly before the end
    // of the audio, so the frames span nearly the whole backlog.
    pushFrames(lead.source, 0, static_cast<int>(block.size()) / hop - 5, 0.0f, 0.0f, 0.0f);
    lead.source.update();
    ASSERT_GT(lead.source.markCount(), 0);
    const double newest = static_cast<double>(lead.source.total() - 3);
    // Placement does not begin at sample 0. It starts kMaxMarkLag behind the newest usable sample,
    // and the first mark follows one unvoiced spacing later.
    EXPECT_DOUBLE_EQ(lead.source.mark(0).position, newest - LeadSource::kMaxMarkLag + lead.source.unvoicedSpacing());
}

TEST(LeadSource, PushingAndMarkingAllocateNothing) {
    const double rate = 48000.0;
    Lead lead(rate);
    auto pitch = [](double t) { return t > 0.1 ? 180.0 + 40.0 * t : 0.0; };
    const auto audio = test::sungVowel(rate, 0.6, pitch);
    const int hop = test::leadHop(rate);
    std::vector<test::LeadFrame> frames;
    // The frames are computed in advance because growing this vector allocates. They run ten hops
    // past the audio so that the feed does not run out of them at the end.
    for (std::int64_t k = 0; k * hop < static_cast<std::int64_t>(audio.size()) + 10 * hop; ++k)
        frames.push_back(test::knownFrame(audio, rate, hop, pitch, k));
    // Counting starts only after the source is prepared and the test data is built. From here on,
    // pushing, marking, frame lookups and the centre note are all covered.
    test::AllocationCounter counter;
    test::feedLead(
        lead.source, audio, 128, [&](std::int64_t k) { return frames[static_cast<std::size_t>(k)]; },
        [&](std::int64_t start, int) { (void)lead.source.frameAt(static_cast<double>(start)); });
    (void)lead.source.centreMidi();
    EXPECT_EQ(counter.count(), 0u);
    // Shows that marks really were placed while allocations were being counted; half a second of
    // singing near 194 Hz alone gives about 97.
    EXPECT_GT(lead.source.markCount(), 50);
}
