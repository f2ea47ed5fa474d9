#include "studio/VoiceShaping.h"

#include "analysis/Fft.h"
#include "analysis/PitchTracker.h"
#include "studio/MelSpectrum.h"
#include "studio/Resample.h"
#include "tests/support/TrackerSignals.h"
#include "tests/support/UnitRendererTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

using namespace quillmora;
using namespace quillmora::studio;

namespace {

constexpr double kRate = 44100.0;

struct Formant {
    double hz, width, gain;
};

// A sung vowel: a glottal-like pulse train (harmonics falling 12 dB per octave) through formant resonances.
std::vector<float> vowel(double hz, double seconds, const std::vector<Formant>& formants, double rate = kRate,
                         float gain = 0.3f) {
    std::vector<float> amplitudes;
    for (int k = 1; k * hz < 0.48 * rate && k <= 200; ++k) {
        const double f = k * hz;
        double shape = 0.02;
        for (const Formant& fm : formants)
            shape += fm.gain / std::sqrt(1.0 + ((f - fm.hz) / fm.width) * ((f - fm.hz) / fm.width));
        amplitudes.push_back(static_cast<float>(shape / (1.0 + (f / 300.0) * (f / 300.0)) * 4.0));
    }
    return test::harmonicTone(rate, seconds, [hz](double) { return hz; }, amplitudes, gain);
}

const std::vector<Formant> kAh = {{750, 90, 1.0}, {1200, 110, 0.7}, {2600, 160, 0.3}};
const std::vector<Formant> kEe = {{300, 60, 1.0}, {2300, 140, 0.8}, {3000, 180, 0.4}};

std::vector<float> zeros(int frames) { return std::vector<float>(static_cast<std::size_t>(frames) * 128, 0.0f); }

std::vector<float> constant(int frames, float v) {
    return std::vector<float>(static_cast<std::size_t>(frames) * 128, v);
}

int melFrames(std::size_t samples) { return static_cast<int>(samples / 512); }

double maxDifference(const std::vector<float>& a, const std::vector<float>& b, double scale = 1.0) {
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - scale * b[i]));
    return worst;
}

double rmsOf(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (std::size_t i = from; i < to; ++i)
        s += static_cast<double>(x[i]) * x[i];
    return std::sqrt(s / static_cast<double>(to - from));
}

// Median pitch of the voiced frames, as the analysis hears it.
double heardPitch(const std::vector<float>& x, double rate = kRate) {
    std::vector<float> hz, clarity;
    trackPitch(x, rate, hz, clarity);
    std::vector<float> voiced;
    for (std::size_t i = 10; i + 10 < hz.size(); ++i)
        if (hz[i] > 0.0f)
            voiced.push_back(hz[i]);
    if (voiced.empty())
        return 0.0;
    std::nth_element(voiced.begin(), voiced.begin() + static_cast<std::ptrdiff_t>(voiced.size() / 2), voiced.end());
    return voiced[voiced.size() / 2];
}

// Level (dB) of harmonic k of a note at hz, from a 16384-point Hann spectrum of the steady middle.
double harmonicDb(const std::vector<float>& x, double hz, int k, double rate = kRate) {
    const FFT fft(14);
    const auto n = static_cast<std::size_t>(fft.size());
    const std::size_t from = x.size() / 2 - n / 2;
    std::vector<float> re(n), im(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        re[i] = x[from + i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
    fft.forward(re.data(), im.data());
    const double binHz = rate / static_cast<double>(n);
    double best = 0.0;
    for (long j = std::lround((k * hz - 15.0) / binHz); j <= std::lround((k * hz + 15.0) / binHz); ++j)
        best = std::max(best, std::hypot(static_cast<double>(re[static_cast<std::size_t>(j)]),
                                         static_cast<double>(im[static_cast<std::size_t>(j)])));
    return 20.0 * std::log10(best + 1e-12);
}

// Mean absolute distance between two envelopes over the middle frames and the bands up to about 8 kHz.
double envelopeDistance(const std::vector<float>& a, const std::vector<float>& b, int frames) {
    double sum = 0.0;
    int count = 0;
    for (int band = 2; band < 100; ++band)
        for (int i = 5; i < frames - 5; ++i) {
            const std::size_t at = static_cast<std::size_t>(band) * static_cast<std::size_t>(frames) +
                                   static_cast<std::size_t>(i);
            sum += std::fabs(a[at] - b[at]);
            ++count;
        }
    return sum / count;
}

std::vector<float> envelopeOf(const std::vector<float>& audio, const std::vector<float>& f0, int& frames) {
    const auto mel = melSpectrum(audio, frames);
    return spectralEnvelope(mel, f0, frames);
}

} // namespace

TEST(VoiceShaping, ZeroCorrectionReturnsTheInput) {
    for (double rate : {44100.0, 48000.0, 16000.0}) {
        for (std::size_t n : {1u, 100u, 511u, 512u, 513u, 2048u, 5000u, 44100u}) {
            const auto x = test::whiteNoise(n, 0.5f, n + 1);
            const int frames = std::max(1, melFrames(n));
            const auto y = applyEnvelope(x, rate, zeros(frames), frames);
            ASSERT_EQ(y.size(), x.size());
            EXPECT_LT(maxDifference(y, x), 2e-6) << rate << " Hz, " << n << " samples";
        }
    }
}

TEST(VoiceShaping, CorrectionOfLnTwoDoublesTheAmplitude) {
    for (std::size_t n : {300u, 4000u, 30000u}) {
        const auto x = test::whiteNoise(n, 0.25f, 5);
        const int frames = std::max(1, melFrames(n));
        const auto y = applyEnvelope(x, kRate, constant(frames, std::log(2.0f)), frames);
        EXPECT_LT(maxDifference(y, x, 2.0), 4e-6) << n;
    }
    // A correction of more frames than asked for is read by its own rows: their first frames count.
    const auto x = test::whiteNoise(3000, 0.25f, 6);
    std::vector<float> wider(128 * 9, 5.0f);
    for (int b = 0; b < 128; ++b)
        for (int i = 0; i < 5; ++i)
            wider[static_cast<std::size_t>(b * 9 + i)] = std::log(2.0f);
    EXPECT_LT(maxDifference(applyEnvelope(x, kRate, wider, 5), x, 2.0), 4e-6);
}

TEST(VoiceShaping, PhaseScrambleIsSeededAndKeepsPitchAndLevel) {
    const auto x = vowel(220.0, 1.0, kAh);
    const int frames = melFrames(x.size());
    const auto plain = applyEnvelope(x, kRate, zeros(frames), frames);
    VoiceShaping a, b, zero;
    a.phaseSeed = 0x1234;
    b.phaseSeed = 0x9876;
    zero.phaseSeed = 0;
    const auto ya = applyEnvelope(x, kRate, zeros(frames), frames, a);
    EXPECT_EQ(ya, applyEnvelope(x, kRate, zeros(frames), frames, a));
    EXPECT_GT(maxDifference(ya, applyEnvelope(x, kRate, zeros(frames), frames, b)), 0.01);
    EXPECT_EQ(applyEnvelope(x, kRate, zeros(frames), frames, zero), plain);
    EXPECT_GT(maxDifference(ya, plain), 0.01); // the waveform changes ...
    const std::size_t from = 4410, to = x.size() - 4410;
    EXPECT_NEAR(20.0 * std::log10(rmsOf(ya, from, to) / rmsOf(x, from, to)), 0.0, 0.5); // ... its level does not
    EXPECT_NEAR(test::centsBetween(heardPitch(ya), heardPitch(x)), 0.0, 5.0);
}

TEST(VoiceShaping, ShapingAVowelMovesItsEnvelopeTowardTheTarget) {
    struct Case {
        double hz;
        const std::vector<Formant>* from;
        const std::vector<Formant>* toward;
    };
    for (const Case c : {Case{220.0, &kAh, &kEe}, Case{220.0, &kEe, &kAh}, Case{130.0, &kAh, &kEe},
                         Case{330.0, &kEe, &kAh}}) {
        const auto source = vowel(c.hz, 1.2, *c.from);
        const auto model = vowel(c.hz, 1.2, *c.toward);
        const int frames = melFrames(source.size());
        const std::vector<float> f0(static_cast<std::size_t>(frames), static_cast<float>(c.hz));
        int tf = 0;
        const auto target = envelopeOf(model, f0, tf);
        ASSERT_EQ(tf, frames);
        int mf = 0;
        const auto mel = melSpectrum(source, mf);
        const auto correction = profileCorrection(target, mel, f0, frames);
        ASSERT_EQ(correction.size(), target.size());
        for (float v : correction)
            ASSERT_LE(std::fabs(v), 2.3f);
        const auto shaped = applyEnvelope(source, kRate, correction, frames);
        ASSERT_EQ(shaped.size(), source.size()); // the length is unchanged

        int sf = 0;
        const double before = envelopeDistance(envelopeOf(source, f0, sf), target, frames);
        const double after = envelopeDistance(envelopeOf(shaped, f0, sf), target, frames);
        EXPECT_LT(after, 0.5 * before) << c.hz << " Hz: " << before << " -> " << after;
        EXPECT_NEAR(test::centsBetween(heardPitch(shaped), c.hz), 0.0, 5.0) << c.hz;
        EXPECT_NEAR(test::centsBetween(heardPitch(shaped), heardPitch(source)), 0.0, 5.0) << c.hz;
    }
}

// A singer of the development bank (its parametric voice at 48 kHz, taken to 44.1 kHz) sings AA; shaped toward
// the envelope of the same singer's IY, and back the other way, its envelope comes nearer the other vowel's
// while its pitch and length stay.
TEST(VoiceShaping, ShapingARenderedSingerTowardAnotherVowel) {
    constexpr int kAA = 0, kIY = 7;
    const SourceIdentity* id = test::developmentBank().identity(2, 3);
    auto sing = [&](int vowelTract) {
        auto r = test::boundRenderer(id);
        const auto out = test::renderHeld(*r, test::sungFrame(220.0f, vowelTract), 1.2);
        return resample(out, test::kRenderRate, kRate);
    };
    for (const auto& [from, toward] : {std::pair{kAA, kIY}, std::pair{kIY, kAA}}) {
        const auto source = sing(from);
        const auto model = sing(toward);
        int frames = 0;
        const auto mel = melSpectrum(source, frames);
        const std::vector<float> f0(static_cast<std::size_t>(frames), 220.0f);
        int tf = 0;
        const auto target = envelopeOf(model, f0, tf);
        ASSERT_EQ(tf, frames);
        const auto shaped = applyEnvelope(source, kRate, profileCorrection(target, mel, f0, frames), frames);
        ASSERT_EQ(shaped.size(), source.size());
        int sf = 0;
        const double before = envelopeDistance(envelopeOf(source, f0, sf), target, frames);
        const double after = envelopeDistance(envelopeOf(shaped, f0, sf), target, frames);
        EXPECT_LT(after, 0.5 * before) << from << " -> " << toward << ": " << before << " -> " << after;
        EXPECT_NEAR(test::centsBetween(heardPitch(shaped), heardPitch(source)), 0.0, 5.0) << from;
        EXPECT_NEAR(test::centsBetween(heardPitch(shaped), 220.0), 0.0, 5.0) << from;
    }
}

TEST(VoiceShaping, EnvelopeCorrectionBetweenSpectra) {
    const auto x = vowel(200.0, 0.5, kAh);
    int frames = 0;
    const auto mel = melSpectrum(x, frames);
    const std::vector<float> f0(static_cast<std::size_t>(frames), 200.0f);
    for (float v : envelopeCorrection(mel, mel, f0, frames))
        EXPECT_NEAR(v, 0.0f, 1e-6f);
    // A spectrum louder by a constant factor is a constant correction, clamped to +-2.3.
    for (float shift : {0.7f, -1.1f, 3.5f}) {
        std::vector<float> louder = mel;
        for (auto& v : louder)
            v += shift;
        for (float v : envelopeCorrection(louder, mel, f0, frames))
            EXPECT_NEAR(v, std::clamp(shift, -2.3f, 2.3f), 2e-5f) << shift;
    }
    EXPECT_TRUE(envelopeCorrection(mel, std::vector<float>(10), f0, frames).empty());
    EXPECT_TRUE(envelopeCorrection(mel, mel, f0, 0).empty());
}

TEST(VoiceShaping, ProfileCorrectionClampsThenAveragesFiveFrames) {
    const auto x = test::whiteNoise(5 * 512, 0.2f, 9);
    int frames = 0;
    const auto mel = melSpectrum(x, frames);
    ASSERT_EQ(frames, 5);
    const std::vector<float> f0(5, 0.0f);
    const auto env = spectralEnvelope(mel, f0, frames);
    for (float v : profileCorrection(env, mel, f0, frames))
        EXPECT_NEAR(v, 0.0f, 1e-6f);

    // Differences d of 0, 1, 4 (clamped to 2.3), -1, 0.5 along every band row.
    const float d[5] = {0.0f, 1.0f, 4.0f, -1.0f, 0.5f};
    const float c[5] = {0.0f, 1.0f, 2.3f, -1.0f, 0.5f};
    std::vector<float> target = env;
    for (int b = 0; b < 128; ++b)
        for (int i = 0; i < 5; ++i)
            target[static_cast<std::size_t>(b * 5 + i)] += d[i];
    const auto out = profileCorrection(target, mel, f0, frames);
    // Indices reflect with the edge repeated: -1 -> 0, -2 -> 1, 5 -> 4, 6 -> 3.
    const float expected[5] = {(c[1] + c[0] + c[0] + c[1] + c[2]) / 5, (c[0] + c[0] + c[1] + c[2] + c[3]) / 5,
                               (c[0] + c[1] + c[2] + c[3] + c[4]) / 5, (c[1] + c[2] + c[3] + c[4] + c[4]) / 5,
                               (c[2] + c[3] + c[4] + c[4] + c[3]) / 5};
    for (int b = 0; b < 128; ++b)
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR(out[static_cast<std::size_t>(b * 5 + i)], expected[i], 1e-5f) << b << ", " << i;
}

TEST(VoiceShaping, FiveFrameMeanOfVeryShortRows) {
    const std::vector<float> f0(2, 0.0f);
    for (int frames : {1, 2}) {
        const auto x = test::whiteNoise(static_cast<std::size_t>(frames) * 512, 0.2f, 4);
        int got = 0;
        const auto mel = melSpectrum(x, got);
        ASSERT_EQ(got, frames);
        auto target = spectralEnvelope(mel, f0, frames);
        const float a = 0.9f, b = -0.6f;
        for (int band = 0; band < 128; ++band) {
            target[static_cast<std::size_t>(band * frames)] += a;
            if (frames == 2)
                target[static_cast<std::size_t>(band * frames + 1)] += b;
        }
        const auto out = profileCorrection(target, mel, f0, frames);
        for (int band = 0; band < 128; ++band) {
            if (frames == 1) {
                EXPECT_NEAR(out[static_cast<std::size_t>(band)], a, 1e-5f); // the single value five times
            } else {
                EXPECT_NEAR(out[static_cast<std::size_t>(band * 2)], (2 * a + 3 * b) / 5, 1e-5f);
                EXPECT_NEAR(out[static_cast<std::size_t>(band * 2 + 1)], (3 * a + 2 * b) / 5, 1e-5f);
            }
        }
    }
}

TEST(VoiceShaping, FormantShiftReadsTheEnvelopeLowerDown) {
    const auto x = vowel(180.0, 0.6, kAh);
    const int frames = melFrames(x.size());
    const std::vector<float> f0(static_cast<std::size_t>(frames), 180.0f);
    for (float v : formantShift(x, f0, frames, 1.0f))
        EXPECT_NEAR(v, 0.0f, 1e-5f);

    // With ratio 1.2 band i takes the envelope found at centre(i) / 1.2, between the two bands around it.
    const auto shift = formantShift(x, f0, frames, 1.2f);
    int ef = 0;
    const auto env = envelopeOf(x, f0, ef);
    const MelBank& bank = melBank();
    const auto F = static_cast<std::size_t>(frames);
    for (int i : {10, 40, 70, 100}) {
        const double o = bank.centre(i) / 1.2;
        int r = 0;
        while (bank.centre(r + 1) < o)
            ++r;
        const double u = (o - bank.centre(r)) / (bank.centre(r + 1) - bank.centre(r));
        const std::size_t l = F / 2;
        const double want = (1 - u) * env[static_cast<std::size_t>(r) * F + l] +
                            u * env[static_cast<std::size_t>(r + 1) * F + l] - env[static_cast<std::size_t>(i) * F + l];
        EXPECT_NEAR(shift[static_cast<std::size_t>(i) * F + l], std::clamp(want, -2.3, 2.3), 1e-4) << i;
    }

    // Heard: the first formant peak of a low, densely harmonic vowel rises (less than the full ratio: the
    // measured envelope is smoothed across bands, and so is the correction's effect on it).
    const auto open = vowel(100.0, 0.6, {{600, 80, 1.0}, {2500, 150, 0.3}});
    const std::vector<float> low(static_cast<std::size_t>(frames), 100.0f);
    const auto raised = applyEnvelope(open, kRate, formantShift(open, low, frames, 1.2f), frames);
    int lf = 0;
    const auto envOpen = envelopeOf(open, low, lf);
    const auto envRaised = envelopeOf(raised, low, lf);
    auto firstFormant = [&](const std::vector<float>& e) {
        int best = 0;
        for (int b = 0; b < 128; ++b)
            if (bank.centre(b) > 300.0 && bank.centre(b) < 1200.0 &&
                e[static_cast<std::size_t>(b) * F + F / 2] > e[static_cast<std::size_t>(best) * F + F / 2])
                best = b;
        return bank.centre(best);
    };
    EXPECT_GT(firstFormant(envRaised), 1.03 * firstFormant(envOpen));
    EXPECT_LT(firstFormant(envRaised), 1.2 * firstFormant(envOpen));
    // Lowering by the same ratio moves it the other way.
    const auto lowered = applyEnvelope(open, kRate, formantShift(open, low, frames, 1.0f / 1.2f), frames);
    EXPECT_LT(firstFormant(envelopeOf(lowered, low, lf)), 0.97 * firstFormant(envOpen));

    // Nothing to shift: zeros of the frames asked for.
    EXPECT_EQ(formantShift(std::vector<float>(511, 0.1f), f0, 3, 1.2f), zeros(3));
    EXPECT_EQ(formantShift(x, {}, 3, 1.2f), zeros(3));
    for (float bad : {0.0f, -1.2f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
        EXPECT_EQ(formantShift(x, f0, frames, bad), zeros(frames)) << bad;
    EXPECT_TRUE(formantShift(x, f0, 0, 1.2f).empty());
    // A short pitch track is extended by its last value; frames beyond the mel's repeat its last frame.
    EXPECT_EQ(formantShift(x, {180.0f}, frames, 1.2f), shift);
    const auto longer = formantShift(x, f0, frames + 3, 1.2f);
    for (int b = 0; b < 128; ++b)
        EXPECT_EQ(longer[static_cast<std::size_t>(b) * (F + 3) + F + 2],
                  shift[static_cast<std::size_t>(b) * F + F - 1]);
}

TEST(VoiceShaping, GuardJudgesHighNotesAgainstTheirTargets) {
    // 440 Hz is note 69: full weight, lower target row with q = 0.5; the H1-H2 target is 5.1 dB for a
    // classical choir and 3.2 + 1.6 x 0.5 = 4.0 dB for a contemporary one.
    const auto x = vowel(440.0, 1.0, kAh);
    const int frames = melFrames(x.size());
    const std::vector<float> f0(static_cast<std::size_t>(frames), 440.0f);
    for (const auto& [contemporary, target] : {std::pair{0.0f, 5.1}, std::pair{1.0f, 4.0}, std::pair{7.0f, 4.0},
                                             std::pair{0.5f, 4.55}}) {
        HighNoteStats stats;
        VoiceShaping s;
        s.f0 = &f0;
        s.guard = true;
        s.contemporary = contemporary;
        s.stats = &stats;
        const auto y = applyEnvelope(x, kRate, zeros(frames), frames, s);
        ASSERT_GT(stats.frames, frames / 2) << contemporary;
        EXPECT_NEAR(stats.target / stats.frames, target, 1e-5) << contemporary;
        EXPECT_NEAR(stats.measuredH1H2 / stats.frames, harmonicDb(x, 440.0, 1) - harmonicDb(x, 440.0, 2), 1.5);
        EXPECT_NEAR(test::centsBetween(heardPitch(y), 440.0), 0.0, 5.0);
    }
}

TEST(VoiceShaping, GuardSteepensHarmonicsThatFallTooGently) {
    // A 440 Hz note whose harmonics fall by 3 dB per octave falls far too gently (against a target near -12 dB
    // per octave): the guard steepens the upper harmonics by its full 5 dB per octave. The second and fourth
    // harmonics lie outside the lifted region, so their distance grows by 5 dB (one octave).
    std::vector<float> gentle(20);
    for (std::size_t k = 0; k < gentle.size(); ++k)
        gentle[k] = 1.0f / std::sqrt(static_cast<float>(k + 1));
    const auto x = test::harmonicTone(kRate, 1.5, [](double) { return 440.0; }, gentle, 0.1f);
    const int frames = melFrames(x.size());
    const std::vector<float> f0(static_cast<std::size_t>(frames), 440.0f);
    HighNoteStats stats;
    VoiceShaping s;
    s.f0 = &f0;
    s.guard = true;
    s.stats = &stats;
    const auto y = applyEnvelope(x, kRate, zeros(frames), frames, s);
    ASSERT_GT(stats.frames, frames / 2);
    EXPECT_NEAR(stats.extraFall / stats.frames, 5.0, 0.01);
    const double before = harmonicDb(x, 440.0, 2) - harmonicDb(x, 440.0, 4);
    const double after = harmonicDb(y, 440.0, 2) - harmonicDb(y, 440.0, 4);
    EXPECT_NEAR(after - before, 5.0, 1.0) << before << " -> " << after;
    EXPECT_NEAR(test::centsBetween(heardPitch(y), heardPitch(x)), 0.0, 5.0);
    EXPECT_NEAR(test::centsBetween(heardPitch(y), 440.0), 0.0, 5.0);
}

TEST(VoiceShaping, GuardLeavesNotesBelowItsRangeAlone) {
    // 262 Hz is not analysed, and nothing has been lifted before, so the output is the unguarded one.
    const auto x = vowel(262.0, 0.5, kAh);
    const int frames = melFrames(x.size());
    const std::vector<float> f0(static_cast<std::size_t>(frames), 262.0f);
    HighNoteStats stats;
    VoiceShaping s;
    s.f0 = &f0;
    s.guard = true;
    s.stats = &stats;
    const auto correction = constant(frames, -0.3f);
    EXPECT_EQ(applyEnvelope(x, kRate, correction, frames, s), applyEnvelope(x, kRate, correction, frames));
    EXPECT_EQ(stats.frames, 0);

    // At 8 kHz a 700 Hz note has only four harmonics below 0.45 x rate: never judged.
    const auto low = vowel(700.0, 0.5, kAh, 8000.0);
    const std::vector<float> high(static_cast<std::size_t>(frames), 700.0f);
    s.f0 = &high;
    HighNoteStats lowStats;
    s.stats = &lowStats;
    applyEnvelope(low, 8000.0, zeros(frames), frames, s);
    EXPECT_EQ(lowStats.frames, 0);
}

TEST(VoiceShaping, GuardKeepsTheFundamentalOfAHighNote) {
    // D5 (587 Hz) shaped toward a profile that thins the low end: the correction cuts the fundamental's region
    // by 20 dB. Unguarded, the first harmonic falls far below the second; the guard lifts it back toward its
    // target while the note keeps its pitch and its loudness.
    const double hz = 587.33;
    const auto x = vowel(hz, 1.5, kAh);
    const int frames = melFrames(x.size());
    const std::vector<float> f0(static_cast<std::size_t>(frames), static_cast<float>(hz));
    std::vector<float> correction = zeros(frames);
    const MelBank& bank = melBank();
    for (int b = 0; b < 128; ++b)
        if (bank.centre(b) < 800.0)
            for (int i = 0; i < frames; ++i)
                correction[static_cast<std::size_t>(b * frames + i)] = -2.3f;
    const auto plain = applyEnvelope(x, kRate, correction, frames);
    HighNoteStats stats;
    VoiceShaping s;
    s.f0 = &f0;
    s.guard = true;
    s.stats = &stats;
    const auto guarded = applyEnvelope(x, kRate, correction, frames, s);

    const double plainH1H2 = harmonicDb(plain, hz, 1) - harmonicDb(plain, hz, 2);
    const double guardedH1H2 = harmonicDb(guarded, hz, 1) - harmonicDb(guarded, hz, 2);
    EXPECT_GT(guardedH1H2, plainH1H2 + 9.0) << plainH1H2 << " -> " << guardedH1H2;
    EXPECT_GT(stats.corrected, frames / 2);
    EXPECT_NEAR(stats.lift / stats.frames, 12.0, 0.5); // far short of the target: the full lift
    EXPECT_NEAR(test::centsBetween(heardPitch(guarded), hz), 0.0, 5.0);
    const std::size_t from = x.size() / 4, to = 3 * x.size() / 4;
    EXPECT_NEAR(20.0 * std::log10(rmsOf(guarded, from, to) / rmsOf(plain, from, to)), 0.0, 1.0);
}

TEST(VoiceShaping, BadInputGivesDefinedResults) {
    const auto x = vowel(220.0, 0.3, kAh);
    const int frames = melFrames(x.size());
    const auto correction = constant(frames, 0.2f);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double rate : {0.0, -44100.0, nan, std::numeric_limits<double>::infinity(), 1e12, 10.0})
        EXPECT_EQ(applyEnvelope(x, rate, correction, frames), x) << rate;
    EXPECT_EQ(applyEnvelope(x, kRate, correction, 0), x);
    EXPECT_EQ(applyEnvelope(x, kRate, correction, -4), x);
    EXPECT_EQ(applyEnvelope(x, kRate, std::vector<float>(100, 0.2f), frames), x); // too few values
    EXPECT_TRUE(applyEnvelope({}, kRate, correction, frames).empty());

    // Non-finite samples count as silence.
    auto dirty = x;
    dirty[500] = std::numeric_limits<float>::quiet_NaN();
    dirty[900] = std::numeric_limits<float>::infinity();
    auto clean = x;
    clean[500] = clean[900] = 0.0f;
    const auto shapedDirty = applyEnvelope(dirty, kRate, correction, frames);
    const auto shapedClean = applyEnvelope(clean, kRate, correction, frames);
    for (std::size_t i = 0; i < x.size(); ++i)
        if (i != 500 && i != 900) {
            ASSERT_EQ(shapedDirty[i], shapedClean[i]) << i;
        }

    // The guard without a usable pitch track runs as no guard; non-finite or absurd pitches stay defined.
    VoiceShaping s;
    s.guard = true;
    const auto unguarded = applyEnvelope(x, kRate, correction, frames);
    EXPECT_EQ(applyEnvelope(x, kRate, correction, frames, s), unguarded);
    const std::vector<float> shortTrack(static_cast<std::size_t>(frames - 1), 500.0f);
    s.f0 = &shortTrack;
    EXPECT_EQ(applyEnvelope(x, kRate, correction, frames, s), unguarded);
    std::vector<float> wild(static_cast<std::size_t>(frames), 500.0f);
    wild[1] = std::numeric_limits<float>::quiet_NaN();
    wild[2] = std::numeric_limits<float>::infinity();
    wild[3] = 3e38f;
    wild[4] = -1e30f;
    s.f0 = &wild;
    s.contemporary = std::numeric_limits<float>::quiet_NaN();
    HighNoteStats stats;
    s.stats = &stats;
    for (float v : applyEnvelope(x, kRate, correction, frames, s))
        ASSERT_TRUE(std::isfinite(v));
}

namespace {

// Power of x between lo and hi Hz against its whole power, in dB, from one long FFT.
double bandShareDb(const std::vector<float>& x, double lo, double hi) {
    const int order = 16;
    const std::size_t n = std::size_t{1} << order;
    std::vector<float> re(n, 0.0f), im(n, 0.0f);
    for (std::size_t i = 0; i < std::min(n, x.size()); ++i)
        re[i] = x[i];
    FFT(order).forward(re.data(), im.data());
    double band = 0.0, all = 0.0;
    for (std::size_t j = 1; j < n / 2; ++j) {
        const double p = static_cast<double>(re[j]) * re[j] + static_cast<double>(im[j]) * im[j];
        const double f = static_cast<double>(j) * kRate / static_cast<double>(n);
        all += p;
        if (f >= lo && f < hi)
            band += p;
    }
    return 10.0 * std::log10(band / all);
}

double rmsOf(const std::vector<float>& x) {
    double s = 0.0;
    for (float v : x)
        s += static_cast<double>(v) * v;
    return std::sqrt(s / static_cast<double>(std::max<std::size_t>(x.size(), 1)));
}

} // namespace

// A voice with air above 4 kHz, shaped toward a profile that measured nothing up there: the air keeps its level
// against the rest of the voice once the result has the voice's loudness again, however the measured bands
// move, also when narrow low bands and wide high ones move apart (the change of the voice's power must be
// its real one, not a count of bands). A profile that did measure a very low level up there still pulls the
// air down, as it should.
TEST(VoiceShaping, BandsAProfileNeverMeasuredKeepTheVoicesAirAtItsLevel) {
    struct Move {
        const char* name;
        float below1k, from1kTo2k, from2kTo4k;
    };
    const Move moves[] = {
        {"all below 2 kHz down", -1.5f, -1.5f, 0.0f}, {"none", 0.0f, 0.0f, 0.0f},
        {"all below 2 kHz up", 1.0f, 1.0f, 0.0f},     {"low up, middle down", 1.5f, -1.0f, -1.0f},
        {"low down, middle up", -1.5f, 0.8f, 0.8f},
    };
    const MelBank& bank = melBank();
    for (const double hz : {220.0, 523.0}) {
        auto voice = vowel(hz, 1.5, kAh);
        const auto air = test::whiteNoise(voice.size(), 0.05f, 31);
        const auto hiss = applyEnvelope(air, kRate, [&] {
            // Noise kept above about 4 kHz only.
            std::vector<float> c(static_cast<std::size_t>(melFrames(air.size())) * 128, -kCorrectionLimit);
            for (int b = 0; b < 128; ++b)
                if (bank.centre(b) > 4000.0)
                    std::fill_n(c.begin() + static_cast<std::ptrdiff_t>(b) * melFrames(air.size()), melFrames(air.size()), 0.0f);
            return c;
        }(), melFrames(air.size()));
        for (std::size_t i = 0; i < voice.size(); ++i)
            voice[i] += hiss[i];

        int frames = 0;
        const auto mel = melSpectrum(voice, frames);
        const std::vector<float> f0(static_cast<std::size_t>(frames), static_cast<float>(hz));
        const auto own = spectralEnvelope(mel, f0, frames);
        const double airBefore = bandShareDb(voice, 4000.0, 8000.0);
        const auto withLevel = [&](const std::vector<float>& x) {
            const double scale = rmsOf(voice) / rmsOf(x);
            std::vector<float> y(voice.size());
            for (std::size_t i = 0; i < y.size(); ++i)
                y[i] = static_cast<float>(x[i] * scale);
            return y;
        };
        for (const Move& m : moves) {
            std::vector<float> target = own, measuredLow = own;
            for (int b = 0; b < 128; ++b)
                for (int i = 0; i < frames; ++i) {
                    const std::size_t at = static_cast<std::size_t>(b) * static_cast<std::size_t>(frames) + static_cast<std::size_t>(i);
                    const double c = bank.centre(b);
                    const float move = c < 1000.0 ? m.below1k : c < 2000.0 ? m.from1kTo2k : m.from2kTo4k;
                    if (c <= 4000.0) {
                        target[at] += move;
                        measuredLow[at] += move;
                    } else {
                        target[at] = kUnmeasuredBand;
                        measuredLow[at] = kUnmeasuredBand + 0.05f;
                    }
                }
            const auto shaped = withLevel(applyEnvelope(voice, kRate, profileCorrection(target, mel, f0, frames), frames));
            EXPECT_NEAR(bandShareDb(shaped, 4000.0, 8000.0), airBefore, 0.5) << hz << " Hz, " << m.name;

            const auto pulled = withLevel(applyEnvelope(voice, kRate, profileCorrection(measuredLow, mel, f0, frames), frames));
            EXPECT_LT(bandShareDb(pulled, 4000.0, 8000.0), airBefore - 6.0) << hz << " Hz, " << m.name;
        }
    }
}
