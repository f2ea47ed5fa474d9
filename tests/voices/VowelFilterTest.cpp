/*
 * These tests drive VowelFilter through its public calls and compare the result with known
 * numbers. A filter is prepared for a sample rate, set() picks a design from vowel, voice kind,
 * scale and pitch, and process() then runs samples while coefficients and gain move to their
 * targets. Some tests read the design back through accessors such as designedFrequency() and
 * rampLeft(). Others measure what comes out, with outputPower() comparing input and output power
 * once the filter has settled. The order of calls matters, since the first set() after prepare()
 * takes effect at once and later redesigns glide.
 */
#include "voices/ToneEq.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace quillmora;

namespace {

VowelFilter prepared(double rate) {
    VowelFilter f;
    f.prepare(rate);
    return f;
}

// Mean square of the filter's output for a steady input over half a second, after a quarter second of settling.
template <class Signal>
double outputPower(VowelFilter& f, double rate, Signal signal, double& inputPower) {
    // At 48 kHz this is 12000 samples of settling and 24000 measured. The signal index runs on
    // across the boundary, so the tone has no phase jump where measuring starts.
    const int settle = static_cast<int>(0.25 * rate), n = static_cast<int>(0.5 * rate);
    double in = 0.0, out = 0.0;
    for (int i = 0; i < settle + n; ++i) {
        const float x = signal(i);
        const float y = f.process(x);
        if (i >= settle) {
            in += static_cast<double>(x) * x;
            out += static_cast<double>(y) * y;
        }
    }
    inputPower = in / n;
    return out / n;
}

// Takes the filter by value, so each measurement runs on its own copy and one designed filter can
// be probed at several frequencies. A whole number of hertz gives whole half cycles in the
// measured half second, so the mean square has no bias from a partial cycle.
double sinePowerGainDb(VowelFilter f, double hz, double rate) {
    double in = 0.0;
    const double out = outputPower(
        f, rate, [&](int i) { return static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * hz * i / rate)); },
        in);
    return 10.0 * std::log10(out / in);
}

} // namespace

// The second call changes kind, scale and pitch along with the vowel, so a redesign from any of
// them would show in the values saved before it. A ramp of 0 shows that no glide was started
// either.
TEST(VowelFilter, WordsChangesNothing) {
    VowelFilter f = prepared(48000.0);
    f.set(SingOn::Ooh, VoiceKind::Women, 1.0f, 220.0f);
    ASSERT_EQ(f.levelDb(), -2.0f);
    const float pitch = f.designedPitch(), a0 = f.coefA(0), b2 = f.coefB(2), gain = f.gainTarget();
    f.set(SingOn::Words, VoiceKind::Men, 1.3f, 440.0f);
    EXPECT_EQ(f.levelDb(), -2.0f);
    EXPECT_EQ(f.designedPitch(), pitch);
    EXPECT_EQ(f.coefA(0), a0);
    EXPECT_EQ(f.coefB(2), b2);
    EXPECT_EQ(f.gainTarget(), gain);
    EXPECT_EQ(f.rampLeft(), 0);
}

TEST(VowelFilter, FormantsOfTheRow) {
    struct Case {
        SingOn vowel;
        VoiceKind kind;
        float scale, pitch;
        float f1, f2, f5;
        float levelDb;
    };
    // In the first row 700 Hz lifts F1 to 700 * 1.05 = 735, and F2 stays at 1044 because it is
    // already more than 250 Hz higher. At 900 Hz F1 becomes 945, and F2 is pushed up to 945 + 250
    // = 1195.
    const Case cases[] = {
        // The first formant is lifted above a high fundamental, and the second follows it.
        {SingOn::Aah, VoiceKind::Men, 1.0f, 700.0f, 735.0f, 1044.0f, 3900.0f, 0.0f},
        {SingOn::Aah, VoiceKind::Men, 1.0f, 900.0f, 945.0f, 1195.0f, 3900.0f, 0.0f},
        // A hum keeps its own low resonance.
        {SingOn::Mm, VoiceKind::Men, 1.0f, 700.0f, 250.0f, 1250.0f, 3900.0f, -4.0f},
        // Scales are limited to 0.7..1.5.
        {SingOn::Oh, VoiceKind::Women, 0.5f, 0.0f, 536.0f * 0.7f, 952.0f * 0.7f, 4600.0f * 0.7f, -1.0f},
        {SingOn::Oh, VoiceKind::Women, 2.0f, 0.0f, 536.0f * 1.5f, 952.0f * 1.5f, 4600.0f * 1.5f, -1.0f},
        // Children sing the women's row raised.
        {SingOn::Ooh, VoiceKind::Children, 1.0f, 0.0f, 296.0f * 1.1367522f, 823.0f * 1.1367522f,
         4600.0f * 1.1367522f, -2.0f},
        // No lifting for a missing pitch.
        {SingOn::Ooh, VoiceKind::Men, 1.0f, -5.0f, 379.0f, 967.0f, 3900.0f, -2.0f},
    };
    for (const Case& c : cases) {
        // A fresh filter for each row makes its design the first one, so neither a glide nor the
        // tolerance for small changes can carry over from the row before.
        VowelFilter f = prepared(48000.0);
        f.set(c.vowel, c.kind, c.scale, c.pitch);
        SCOPED_TRACE(testing::Message() << "vowel " << static_cast<int>(c.vowel) << " pitch " << c.pitch);
        EXPECT_NEAR(f.designedFrequency(0), c.f1, 0.01f);
        EXPECT_NEAR(f.designedFrequency(1), c.f2, 0.01f);
        EXPECT_NEAR(f.designedFrequency(4), c.f5, 0.01f);
        EXPECT_EQ(f.levelDb(), c.levelDb);
        // A pitch of zero or below counts as missing, and the design then uses 30 Hz.
        EXPECT_EQ(f.designedPitch(), c.pitch > 0.0f ? c.pitch : 30.0f);
    }
}

TEST(VowelFilter, FormantsStayBelowTheBandEdge) {
    // At 8 kHz the edge is 3600 Hz: F1..F4 keep 800, 600, 400 and 200 Hz below it.
    VowelFilter f = prepared(8000.0);
    f.set(SingOn::Aah, VoiceKind::Women, 1.5f, 100.0f);
    // F1 at 1158 Hz and F2 at 1866 Hz lie under their limits of 2800 and 3000 Hz, so they keep the
    // plain scaled values. The three higher formants land on their limits.
    EXPECT_FLOAT_EQ(f.designedFrequency(0), 772.0f * 1.5f);
    EXPECT_FLOAT_EQ(f.designedFrequency(1), 1244.0f * 1.5f);
    EXPECT_FLOAT_EQ(f.designedFrequency(2), 3200.0f);
    EXPECT_FLOAT_EQ(f.designedFrequency(3), 3400.0f);
    EXPECT_FLOAT_EQ(f.designedFrequency(4), 3600.0f);
}

TEST(VowelFilter, SmallPitchChangesKeepTheDesign) {
    VowelFilter f = prepared(48000.0);
    f.set(SingOn::Ooh, VoiceKind::Men, 1.0f, 35.0f);
    EXPECT_EQ(f.designedPitch(), 35.0f);
    EXPECT_EQ(f.rampLeft(), 0); // the first design after preparation is immediate
    f.set(SingOn::Ooh, VoiceKind::Men, 1.0f, 36.0f);
    EXPECT_EQ(f.designedPitch(), 35.0f);
    EXPECT_EQ(f.rampLeft(), 0);
    // The step from 36 to 37 is as small as the one just ignored. It redesigns because the
    // comparison is with the designed pitch of 35, not with the last pitch passed in, so slow
    // drift cannot go unnoticed.
    f.set(SingOn::Ooh, VoiceKind::Men, 1.0f, 37.0f);
    EXPECT_EQ(f.designedPitch(), 37.0f);
    EXPECT_EQ(f.rampLeft(), 240); // later designs glide over 5 ms
    // A formant moved by more than 1.5 % also redesigns; the kind alone too.
    VowelFilter g = prepared(48000.0);
    g.set(SingOn::Aah, VoiceKind::Women, 1.0f, 200.0f);
    g.set(SingOn::Aah, VoiceKind::Women, 1.01f, 200.0f);
    EXPECT_EQ(g.rampLeft(), 0);
    // Again measured from the design: 1.02 is 2 % above the designed scale of 1.0, though only
    // about 1 % above the previous call.
    g.set(SingOn::Aah, VoiceKind::Women, 1.02f, 200.0f);
    EXPECT_EQ(g.rampLeft(), 240);
    VowelFilter h = prepared(48000.0);
    h.set(SingOn::Aah, VoiceKind::Women, 1.0f, 200.0f);
    // The scale cancels the children's raise, so the formants land on the women's values and only
    // the kind differs.
    h.set(SingOn::Aah, VoiceKind::Children, 1.0f / 1.1367522f, 200.0f);
    EXPECT_EQ(h.rampLeft(), 240);
}

TEST(VowelFilter, GlideEndsExactlyOnTheTargets) {
    VowelFilter f = prepared(48000.0);
    f.set(SingOn::Aah, VoiceKind::Men, 1.0f, 150.0f);
    f.set(SingOn::Ooh, VoiceKind::Men, 1.0f, 150.0f);
    VowelFilter direct = prepared(48000.0);
    direct.set(SingOn::Ooh, VoiceKind::Men, 1.0f, 150.0f);
    ASSERT_EQ(f.rampLeft(), 240);
    // Read before any sample is processed, so this is the value at the start of the glide. The
    // glide advances in process(), one step per sample.
    const float halfway = f.coefB(0);
    for (int i = 0; i < 120; ++i)
        f.process(0.0f);
    EXPECT_NE(f.coefB(0), halfway);
    EXPECT_NE(f.coefB(0), direct.coefB(0));
    for (int i = 0; i < 120; ++i)
        f.process(0.0f);
    EXPECT_EQ(f.rampLeft(), 0);
    // The comparison is exact, so rounding error built up over 240 steps would fail here. The end
    // of the glide has to match a filter that was designed for this vowel directly.
    for (int k = 0; k < VowelFilter::kResonators; ++k) {
        EXPECT_EQ(f.coefA(k), direct.coefA(k));
        EXPECT_EQ(f.coefB(k), direct.coefB(k));
        EXPECT_EQ(f.coefC(k), direct.coefC(k));
    }
}

// Over the sung harmonics the filter's mean power gain is 1: an equal-amplitude harmonic tone keeps its power.
TEST(VowelFilter, UnitPowerOverTheSungHarmonics) {
    for (double rate : {44100.0, 48000.0})
        for (SingOn vowel : {SingOn::Aah, SingOn::Ooh, SingOn::Oh, SingOn::Mm})
            for (float pitch : {110.0f, 262.0f}) { // whole cycles in half a second
                VowelFilter f = prepared(rate);
                f.set(vowel, VoiceKind::Women, 1.0f, pitch);
                // Counts the harmonics strictly below the limit, which is 12000 Hz at both rates.
                // For 110 Hz, 12000 / 110 = 109.1 rounds up to 110, less one gives 109. A harmonic
                // exactly on the limit is left out.
                const int harmonics = static_cast<int>(std::ceil(std::min(12000.0, 0.45 * rate) / pitch)) - 1;
                double in = 0.0;
                const double out = outputPower(
                    f, rate,
                    [&](int i) {
                        // The phase grows with the square of k, so the harmonics do not all peak
                        // together and the sum stays moderate. The phases do not alter the power
                        // of the tone.
                        double v = 0.0;
                        for (int k = 1; k <= harmonics; ++k)
                            v += std::sin(2.0 * std::numbers::pi * k * pitch * i / rate + 0.7 * k * k);
                        return static_cast<float>(0.02 * v);
                    },
                    in);
                SCOPED_TRACE(testing::Message() << "rate " << rate << " vowel " << static_cast<int>(vowel)
                                                << " pitch " << pitch);
                // 0.2 dB allows a power error of about 5 %.
                EXPECT_NEAR(10.0 * std::log10(out / in), 0.0, 0.2);
            }
}

// Only differences between gains of the same filter are compared, so its overall gain cancels out.
// The 120 Hz pitch is too low to lift F1, which stays at 645 Hz, and 1800 Hz lies well above F2 at
// 1044 Hz.
TEST(VowelFilter, ResonatesAtTheFormants) {
    VowelFilter f = prepared(48000.0);
    f.set(SingOn::Aah, VoiceKind::Men, 1.0f, 120.0f);
    const double atF1 = sinePowerGainDb(f, 645.0, 48000.0);
    const double between = sinePowerGainDb(f, 1800.0, 48000.0);
    const double atF2 = sinePowerGainDb(f, 1044.0, 48000.0);
    EXPECT_GT(atF1 - between, 12.0);
    EXPECT_GT(atF2 - between, 6.0);

    VowelFilter oo = prepared(48000.0);
    oo.set(SingOn::Ooh, VoiceKind::Men, 1.0f, 120.0f);
    // OOH has its first formant far lower than AAH.
    EXPECT_GT(sinePowerGainDb(oo, 379.0, 48000.0) - sinePowerGainDb(oo, 645.0, 48000.0), 3.0);
}

TEST(VowelFilter, GainFollowsItsTargetWithTenMilliseconds) {
    VowelFilter f = prepared(48000.0);
    f.set(SingOn::Aah, VoiceKind::Women, 1.0f, 200.0f);
    f.reset(); // jumps to the target gain
    const float first = f.gain();
    EXPECT_EQ(first, f.gainTarget());
    f.set(SingOn::Mm, VoiceKind::Women, 1.0f, 200.0f);
    const float target = f.gainTarget();
    // The measured fraction divides by this difference, so the two gains must be clearly apart for
    // it to mean anything.
    ASSERT_GT(std::fabs(target - first), 0.05f * first);
    for (int i = 0; i < 480; ++i)
        f.process(0.0f);
    // 480 samples are 10 ms at 48 kHz, one time constant, after which an exponential approach has
    // covered 1 - 1/e, about 63 % of the way.
    const float moved = (f.gain() - first) / (target - first);
    EXPECT_NEAR(moved, 1.0f - std::exp(-1.0f), 0.01f);
}

TEST(VowelFilter, ResetFlushAndNoAllocation) {
    VowelFilter f = prepared(48000.0);
    // Created after prepare(), so only set(), process() and flush() are held to zero allocations.
    test::AllocationCounter counter;
    f.set(SingOn::Oh, VoiceKind::Men, 1.1f, 180.0f);
    for (int i = 0; i < 2000; ++i)
        f.process(i % 200 == 0 ? 1.0f : 0.0f);
    // Starts a glide of 240 samples, of which 100 are used below. The later check for a ramp of 0
    // therefore shows that reset() ends a glide in progress.
    f.set(SingOn::Aah, VoiceKind::Men, 1.1f, 250.0f);
    for (int i = 0; i < 100; ++i)
        f.process(0.0f);
    f.flush();
    EXPECT_EQ(counter.count(), 0u);
    // The flush must leave a ringing filter alone; the last impulse was only 299 samples earlier.
    EXPECT_GT(f.maxState(), 0.0f);
    f.reset();
    EXPECT_EQ(f.maxState(), 0.0f);
    EXPECT_EQ(f.rampLeft(), 0);
    EXPECT_EQ(f.gain(), f.gainTarget());
    EXPECT_EQ(f.process(0.0f), 0.0f);

    // Decayed states are set to zero by the flush.
    VowelFilter g = prepared(48000.0);
    g.set(SingOn::Aah, VoiceKind::Women, 1.0f, 200.0f);
    // The input is tiny but still far above the smallest normal float, about 1.2e-38, so the flush
    // has to clear small ordinary values and not only denormal ones.
    g.process(1e-22f);
    ASSERT_GT(g.maxState(), 0.0f);
    g.flush();
    EXPECT_EQ(g.maxState(), 0.0f);
}
