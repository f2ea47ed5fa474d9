/*
 * Checks the tone table and the equaliser built from it. toneSettings turns a tone and a voice
 * kind into up to four bands plus formant and breath factors, and ToneEq::set designs one biquad
 * section per band. The tests judge these sections in two ways: by evaluating the transfer
 * function of their coefficients, and by running signals through process or processInPlace.
 * Coefficients and filter state are treated separately, since a change of tone may replace the
 * first but has to keep the second.
 */
#include "voices/ToneEq.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

using namespace quillmora;

namespace {

// Magnitude in dB of one section at `hz`.
double responseDb(const BiquadCoefs& c, double hz, double rate) {
    // z1 is one sample of delay on the unit circle: 1 at 0 Hz and -1 at half the rate. The
    // coefficients are widened to double so that the evaluation adds almost no rounding of its
    // own.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
    const std::complex<double> num = static_cast<double>(c.b0) + static_cast<double>(c.b1) * z1 +
                                     static_cast<double>(c.b2) * z1 * z1;
    // The leading 1.0 stands for a0, so the coefficients are expected in normalised form, with a1
    // and a2 added and not subtracted.
    const std::complex<double> den = 1.0 + static_cast<double>(c.a1) * z1 + static_cast<double>(c.a2) * z1 * z1;
    return 20.0 * std::log10(std::abs(num / den));
}

// Gain in dB of a steady sine through the whole equaliser.
double sineGainDb(ToneEq eq, double hz, double rate) {
    // Half a second, 24000 samples at 48 kHz. The equaliser is taken by value, so a measurement
    // leaves the caller's filter state alone.
    const int n = static_cast<int>(rate * 0.5);
    double in = 0.0, out = 0.0;
    for (int i = 0; i < n; ++i) {
        const float x = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * hz * i / rate));
        const float y = eq.process(x);
        // The first half lets the filters settle. The 12000 samples left at 48 kHz hold 825 cycles
        // of 3300 Hz or 212.5 of 850 Hz, both whole numbers of half cycles, so the energy sums are
        // not skewed by a cut period.
        if (i >= n / 2) {
            in += static_cast<double>(x) * x;
            out += static_cast<double>(y) * y;
        }
    }
    // in and out are energies, hence the factor 10 and not 20.
    return 10.0 * std::log10(out / in);
}

} // namespace

TEST(ToneSettings, NaturalAndUnknownTonesAreFlat) {
    for (int t : {0, 5, 200})
        for (VoiceKind kind : {VoiceKind::Women, VoiceKind::Men, VoiceKind::Children}) {
            const ToneSettings s = toneSettings(static_cast<VoiceTone>(t), kind);
            EXPECT_EQ(s.bandCount, 0);
            EXPECT_EQ(s.formantShift, 1.0f);
            EXPECT_EQ(s.breathScale, 1.0f);
            // The band slots keep their defaults even though bandCount is 0, so nothing of another
            // tone shows through.
            for (const ToneBand& b : s.bands) {
                EXPECT_EQ(b.type, ToneBand::Peaking);
                EXPECT_EQ(b.frequency, 1000.0f);
                EXPECT_EQ(b.q, 1.0f);
                EXPECT_EQ(b.gainDb, 0.0f);
            }
        }
}

TEST(ToneSettings, TableRows) {
    struct Row {
        VoiceTone tone;
        VoiceKind kind;
        int band;
        std::uint8_t type;
        float hz, q, db, formantShift, breathScale;
    };
    // The rows are samples of the table. Some tones appear with several kinds: their bands differ,
    // while formantShift and breathScale stay the same.
    const Row rows[] = {
        {VoiceTone::Operatic, VoiceKind::Women, 0, ToneBand::LowShelf, 393, 0.707f, -4.3f, 0.95f, 0.6f},
        {VoiceTone::Operatic, VoiceKind::Women, 3, ToneBand::HighShelf, 12000, 0.707f, -1.4f, 0.95f, 0.6f},
        {VoiceTone::Operatic, VoiceKind::Men, 1, ToneBand::Peaking, 1124, 1.33f, 4.1f, 0.95f, 0.6f},
        {VoiceTone::Operatic, VoiceKind::Children, 2, ToneBand::Peaking, 3823, 0.4f, 8.1f, 0.95f, 0.6f},
        {VoiceTone::Belt, VoiceKind::Women, 1, ToneBand::Peaking, 1824, 1.6f, 5.0f, 1.04f, 0.5f},
        {VoiceTone::Belt, VoiceKind::Men, 3, ToneBand::HighShelf, 7588, 0.707f, 3.0f, 1.04f, 0.5f},
        {VoiceTone::OpenChest, VoiceKind::Women, 0, ToneBand::LowShelf, 244, 0.707f, -8.3f, 1.02f, 0.6f},
        {VoiceTone::OpenChest, VoiceKind::Men, 2, ToneBand::Peaking, 2677, 1.07f, 3.5f, 1.02f, 0.6f},
        {VoiceTone::Nasal, VoiceKind::Children, 0, ToneBand::Peaking, 300, 1.4f, 2.0f, 1.0f, 0.7f},
        {VoiceTone::Nasal, VoiceKind::Men, 1, ToneBand::Peaking, 700, 1.0f, -4.0f, 1.0f, 0.7f},
        {VoiceTone::Nasal, VoiceKind::Men, 3, ToneBand::HighShelf, 7000, 0.707f, -2.0f, 1.0f, 0.7f},
    };
    for (const Row& r : rows) {
        const ToneSettings s = toneSettings(r.tone, r.kind);
        const ToneBand& b = s.bands[static_cast<std::size_t>(r.band)];
        SCOPED_TRACE(testing::Message() << "tone " << static_cast<int>(r.tone) << " kind "
                                        << static_cast<int>(r.kind) << " band " << r.band);
        EXPECT_EQ(s.bandCount, 4);
        EXPECT_EQ(b.type, r.type);
        EXPECT_FLOAT_EQ(b.frequency, r.hz);
        EXPECT_FLOAT_EQ(b.q, r.q);
        EXPECT_FLOAT_EQ(b.gainDb, r.db);
        EXPECT_FLOAT_EQ(s.formantShift, r.formantShift);
        EXPECT_FLOAT_EQ(s.breathScale, r.breathScale);
    }
}

// Every designed band reaches its own gain where the cookbook says it does: a peak at its centre, a low
// shelf at 0 Hz and a high shelf at half the rate, with the centre limited to 0.49 x the rate.
TEST(ToneEq, BandsReachTheirGains) {
    // The lower rate brings the frequency limit into play: 0.49 x 22050 = 10804.5 is below the
    // 12000 Hz shelf of the operatic women's tone.
    for (double rate : {22050.0, 48000.0})
        for (int t = 1; t <= 4; ++t)
            for (VoiceKind kind : {VoiceKind::Women, VoiceKind::Men}) {
                ToneEq eq;
                eq.set(static_cast<VoiceTone>(t), kind, rate);
                ASSERT_EQ(eq.activeSections, 4);
                const ToneSettings s = toneSettings(static_cast<VoiceTone>(t), kind);
                for (std::size_t b = 0; b < 4; ++b) {
                    const ToneBand& band = s.bands[b];
                    const BiquadCoefs& c = eq.sections[b].c;
                    const double centre = std::min(static_cast<double>(band.frequency), 0.49 * rate);
                    SCOPED_TRACE(testing::Message() << "rate " << rate << " tone " << t << " band " << b);
                    // Each type is measured where its own gain is complete, section by section,
                    // because the whole chain would mix in the other bands. At 0 Hz the terms of a
                    // low shelf nearly cancel, which magnifies the rounding of float coefficients;
                    // the 0.02 dB leaves room for that.
                    if (band.type == ToneBand::Peaking)
                        EXPECT_NEAR(responseDb(c, centre, rate), band.gainDb, 0.02);
                    else if (band.type == ToneBand::LowShelf)
                        EXPECT_NEAR(responseDb(c, 0.0, rate), band.gainDb, 0.02);
                    else
                        EXPECT_NEAR(responseDb(c, 0.5 * rate, rate), band.gainDb, 0.02);
                }
            }
}

TEST(ToneEq, OperaticHighShelfAt22050IsDesignedBelowNyquist) {
    ToneEq eq;
    eq.set(VoiceTone::Operatic, VoiceKind::Women, 22050.0);
    // 10804.5 is 0.49 x 22050; the 12000 Hz of the table would lie above half the rate, 11025.
    // 0.70710678 is 1/sqrt(2), the Q of a shelf with slope 1.
    const BiquadCoefs want = BiquadCoefs::highShelf(22050.0f, 10804.5f, 0.70710678f, -1.4f);
    const BiquadCoefs& got = eq.sections[3].c;
    EXPECT_FLOAT_EQ(got.b0, want.b0);
    EXPECT_FLOAT_EQ(got.b1, want.b1);
    EXPECT_FLOAT_EQ(got.b2, want.b2);
    EXPECT_FLOAT_EQ(got.a1, want.a1);
    EXPECT_FLOAT_EQ(got.a2, want.a2);
    // Halfway down the shelf the slope-1 shelf gives half the gain in dB.
    EXPECT_NEAR(responseDb(got, 10804.5, 22050.0), -0.7, 0.05);
}

TEST(ToneEq, NaturalPassesTheSignalUntouchedAndKeepsCoefficients) {
    ToneEq eq;
    std::vector<float> x(512);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)) * 0.7);
    std::vector<float> y = x;
    eq.processInPlace(y.data(), static_cast<int>(y.size()));
    // An equaliser that was never set must return the exact input values, so no tolerance is used.
    EXPECT_EQ(x, y);

    // Belt loads real coefficients first, so the checks after the switch to Natural can tell
    // keeping them from resetting them.
    eq.set(VoiceTone::Belt, VoiceKind::Men, 48000.0);
    const BiquadCoefs before = eq.sections[2].c;
    eq.set(VoiceTone::Natural, VoiceKind::Men, 48000.0);
    EXPECT_EQ(eq.activeSections, 0);
    EXPECT_EQ(eq.sections[2].c.b0, before.b0);
    EXPECT_EQ(eq.sections[2].c.a1, before.a1);
    y = x;
    eq.processInPlace(y.data(), static_cast<int>(y.size()));
    EXPECT_EQ(x, y);
}

TEST(ToneEq, ChangingTheToneKeepsTheFilterState) {
    ToneEq eq;
    eq.set(VoiceTone::Operatic, VoiceKind::Women, 48000.0);
    for (int i = 0; i < 300; ++i)
        eq.process(static_cast<float>(std::sin(0.1 * i)));
    const float s1 = eq.sections[0].s1, s2 = eq.sections[3].s2;
    // Without a nonzero state the comparison below would also pass if set() cleared it.
    ASSERT_NE(s1, 0.0f);
    // Both tones use four sections, so the state carries over one to one. Clearing it during a
    // sounding note would make the output jump.
    eq.set(VoiceTone::Nasal, VoiceKind::Men, 48000.0);
    EXPECT_EQ(eq.sections[0].s1, s1);
    EXPECT_EQ(eq.sections[3].s2, s2);
}

TEST(ToneEq, ShapesASineAsTheBandsSay) {
    // NASAL for women: +6 dB around 3.3 kHz, -4 dB around 850 Hz.
    ToneEq eq;
    eq.set(VoiceTone::Nasal, VoiceKind::Women, 48000.0);
    const double at3300 = sineGainDb(eq, 3300.0, 48000.0);
    const double at850 = sineGainDb(eq, 850.0, 48000.0);
    // The sections run in series and their gains in dB add up, so neighbouring bands shift the
    // measured values; the limits therefore sit 1.5 dB inside the nominal +6 and -4.
    EXPECT_GT(at3300, 4.5);
    EXPECT_LT(at850, -2.5);
}

TEST(ToneEq, FlushZeroesTinyStatesAndNothingAllocates) {
    ToneEq eq;
    // Created before set(), so the design of the bands is counted as well as the processing.
    test::AllocationCounter counter;
    eq.set(VoiceTone::OpenChest, VoiceKind::Children, 44100.0);
    float block[64] = {1.0f};
    eq.processInPlace(block, 64);
    EXPECT_EQ(counter.count(), 0u);
    // The two tiny values, one of them negative, must go and 1e-3 must stay, which places the
    // cutoff on the magnitude somewhere between 3e-21 and 1e-3.
    eq.sections[1].s1 = 1e-25f;
    eq.sections[1].s2 = -3e-21f;
    eq.sections[2].s1 = 1e-3f;
    eq.flush();
    EXPECT_EQ(eq.sections[1].s1, 0.0f);
    EXPECT_EQ(eq.sections[1].s2, 0.0f);
    EXPECT_EQ(eq.sections[2].s1, 1e-3f);
}
