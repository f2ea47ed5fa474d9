// The parametric voice against its own design, worked out independently of the renderer: one period of the
// polynomial glottal pulse with its band-limited closing step, transformed by a plain DFT, then the two tilt
// low-passes, the five formant resonators in cascade beside the presence path, the output gain and the DC block,
// all evaluated in double precision at each harmonic. A held vowel rendered without jitter, shimmer or breath
// must show the same harmonic levels. The measured level of the bands above 4 kHz is printed, since the
// development bank is what a user hears until a recorded bank is loaded. The consonant noises are held to their
// recipes the same way: white noise through the band-pass, with some of the white itself, minus the low cut.

#include "tests/support/UnitRendererTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <vector>

using namespace quillmora;
using namespace quillmora::test;

namespace {

using cplx = std::complex<double>;
constexpr double kPi = std::numbers::pi;

struct Held {
    int section;
    int period; // samples at 48 kHz, so the voice repeats exactly
    int vowel;
    float effort;
};

constexpr Held kHeld[] = {
    {3, 400, 0, 0.5f},  // bass, 120 Hz, AA
    {3, 400, 10, 0.8f}, // bass, 120 Hz, UW
    {2, 240, 7, 0.5f},  // tenor, 200 Hz, IY
    {1, 160, 4, 0.3f},  // alto, 300 Hz, EH
    {0, 120, 0, 0.7f},  // soprano, 400 Hz, AA
    {0, 96, 7, 0.9f},   // soprano, 500 Hz, IY
};

double onePole(double corner, double fs) {
    const double f = std::min(std::max(corner, 1.0), 0.49 * fs);
    return 1.0 - std::exp(-2.0 * kPi * f / fs);
}

cplx lowPass(double c, cplx z1) { return c / (1.0 - (1.0 - c) * z1); }

// Harmonic h of the expected output, as a complex amplitude per unit of the voice's steady amplitude.
struct Design {
    double fs = kRenderRate;
    double f0 = 0.0;
    std::vector<cplx> pulse; // DFT of one period, by harmonic
    double cornerA = 0.0, cornerB = 0.0, presence = 0.0, gain = 0.0;
    double hz[5]{}, bw[5]{};

    cplx at(int h) const {
        const double w = 2.0 * kPi * h * f0 / fs;
        const cplx z1 = std::polar(1.0, -w), z2 = z1 * z1;
        cplx tract = 1.0;
        for (int k = 0; k < 5; ++k) {
            const double r = std::exp(-kPi * bw[k] / fs);
            const double a1 = 2.0 * r * std::cos(2.0 * kPi * hz[k] / fs), a2 = -r * r;
            tract *= (1.0 - a1 - a2) / (1.0 - a1 * z1 - a2 * z2);
        }
        const cplx tilt = lowPass(onePole(cornerA, fs), z1) * lowPass(onePole(cornerB, fs), z1);
        const cplx presencePath = presence * (1.0 - lowPass(onePole(4200.0, fs), z1));
        const cplx dcBlock = (1.0 - z1) / (1.0 - 0.995 * z1);
        return pulse[static_cast<std::size_t>(h)] * tilt * (tract + presencePath) * gain * dcBlock;
    }
};

Design designFor(const SourceIdentity& id, const VoiceFrame& frame, int period) {
    Design d;
    d.f0 = d.fs / period;
    const double e = std::clamp(static_cast<double>(frame.effort), 0.0, 1.0);
    const double q = std::clamp(id.openQuotient + 0.36 * (0.5 - e), 0.36, 0.86);
    const double t = std::clamp(e + 0.15 * id.tilt, 0.0, 1.2);
    d.cornerA = 300.0 * std::exp2(4.5 * t);
    d.cornerB = 2500.0 * std::exp2(2.5 * t);
    d.presence = 0.1 * e + 0.03;
    // The loudness normalisation is a constant factor on a held note; harmonic levels are compared relative to
    // the strongest, so only its presence, not its value, matters here.
    d.gain = 1.0;

    // The formants of the one vowel sung, spaced and limited as designed; bandwidths widen at low effort.
    const VowelRecipe& v = id.vowels[frame.vowels[0]];
    const double lo = 150.0, hi = 0.45 * d.fs;
    d.hz[0] = std::clamp(0.95 * v.formantHz[0] < d.f0 ? 1.05 * d.f0 : static_cast<double>(v.formantHz[0]), lo, hi);
    for (int k = 1; k < 5; ++k)
        d.hz[k] = std::clamp(std::max(static_cast<double>(v.formantHz[k]), d.hz[k - 1] + 120.0), lo, hi);
    d.bw[0] = std::clamp(static_cast<double>(v.bandwidthHz[0]), 30.0, 900.0);
    for (int k = 1; k < 5; ++k)
        d.bw[k] = std::clamp((1.35 - 0.6 * e) * v.bandwidthHz[k], 30.0, 900.0);

    // One period of the glottal flow derivative sampled as the renderer steps its phase, with the closing
    // step smoothed over one sample on either side.
    const double dPhase = 1.0 / period;
    std::vector<double> p(static_cast<std::size_t>(period));
    for (int i = 0; i < period; ++i) {
        const double ph = i * dPhase;
        const double u = ph / q;
        double value = u < 1.0 ? 2.0 * u - 3.0 * u * u : 0.0;
        double delta = ph - q;
        if (delta < 0.0)
            delta += 1.0;
        if (delta < dPhase) {
            const double x = delta / dPhase;
            value += 0.5 * (2.0 * x - x * x - 1.0);
        } else if (delta > 1.0 - dPhase) {
            const double x = (delta - 1.0) / dPhase;
            value += 0.5 * (x * x + 2.0 * x + 1.0);
        }
        p[static_cast<std::size_t>(i)] = value;
    }
    const int harmonics = period / 2;
    d.pulse.assign(static_cast<std::size_t>(harmonics + 1), cplx{});
    for (int h = 0; h <= harmonics; ++h) {
        cplx s = 0.0;
        for (int i = 0; i < period; ++i)
            s += p[static_cast<std::size_t>(i)] * std::polar(1.0, -2.0 * kPi * h * i / period);
        d.pulse[static_cast<std::size_t>(h)] = s;
    }
    return d;
}

// Harmonic amplitudes of the rendered voice: a rectangular window over a whole number of periods puts every
// harmonic on its own bin, so a plain DFT at that bin reads its amplitude exactly.
std::vector<double> measuredHarmonics(const std::vector<float>& x, std::size_t from, int period, int periods,
                                      int harmonics) {
    const std::size_t n = static_cast<std::size_t>(period) * static_cast<std::size_t>(periods);
    std::vector<double> out(static_cast<std::size_t>(harmonics + 1), 0.0);
    for (int h = 1; h <= harmonics; ++h) {
        cplx s = 0.0;
        const cplx step = std::polar(1.0, -2.0 * kPi * h / period);
        cplx rot = 1.0;
        for (std::size_t i = 0; i < n; ++i) {
            s += static_cast<double>(x[from + i]) * rot;
            rot *= step;
            if ((i & 255u) == 255u)
                rot /= std::abs(rot);
        }
        out[static_cast<std::size_t>(h)] = std::abs(s) / static_cast<double>(n);
    }
    return out;
}

double db(double v) { return 20.0 * std::log10(std::max(v, 1e-30)); }

// Power of the harmonics whose frequency lies in [lo, hi), in dB against the strongest harmonic's power.
double bandDb(const std::vector<double>& amp, double f0, double lo, double hi) {
    double peak = 0.0, sum = 0.0;
    for (std::size_t h = 1; h < amp.size(); ++h) {
        peak = std::max(peak, amp[h] * amp[h]);
        const double f = static_cast<double>(h) * f0;
        if (f >= lo && f < hi)
            sum += amp[h] * amp[h];
    }
    return 10.0 * std::log10(std::max(sum, 1e-30) / std::max(peak, 1e-30));
}

TEST(ParametricSpectrum, HeldVowelsMatchTheVoicesTransferFunctionHarmonicByHarmonic) {
    for (const Held& held : kHeld) {
        // The singer's recipe without the random parts of the source, so the voice repeats exactly.
        SourceIdentity id = *developmentBank().identity(held.section, 2);
        id.jitter = 0.0f;
        id.shimmer = 0.0f;
        id.aspiration = 0.0f;
        VoiceFrame frame = sungFrame(static_cast<float>(kRenderRate / held.period), held.vowel, 0.8f, held.effort);
        frame.breathiness = 0.0f;
        auto r = boundRenderer(&id);
        const int periods = static_cast<int>(std::lround(0.5 * kRenderRate / held.period));
        const auto out = renderHeld(*r, frame, 1.0);
        ASSERT_TRUE(allFinite(out));

        const Design design = designFor(id, frame, held.period);
        const int harmonics = static_cast<int>(0.45 * kRenderRate / design.f0);
        const auto measured = measuredHarmonics(out, out.size() - static_cast<std::size_t>(held.period * periods),
                                                held.period, periods, harmonics);
        std::vector<double> expected(static_cast<std::size_t>(harmonics + 1), 0.0);
        for (int h = 1; h <= harmonics; ++h)
            expected[static_cast<std::size_t>(h)] = std::abs(design.at(h));
        const double measuredPeak = *std::max_element(measured.begin(), measured.end());
        const double expectedPeak = *std::max_element(expected.begin(), expected.end());

        int compared = 0;
        for (int h = 1; h <= harmonics; ++h) {
            const double e = db(expected[static_cast<std::size_t>(h)] / expectedPeak);
            const double m = db(measured[static_cast<std::size_t>(h)] / measuredPeak);
            // Down to 70 dB below the peak the voice holds its design within a fraction of a decibel; below
            // that the float arithmetic of the renderer sets its own floor.
            if (e < -70.0)
                continue;
            ++compared;
            EXPECT_NEAR(m, e, e > -40.0 ? 0.5 : 1.5)
                << id.name << " vowel " << held.vowel << " at " << design.f0 << " Hz, harmonic " << h << " ("
                << h * design.f0 << " Hz)";
        }
        EXPECT_GT(compared, 5) << id.name << " vowel " << held.vowel;

        std::printf("%-10s vowel %2d %5.0f Hz effort %.1f: 4-5 kHz %6.1f dB (design %6.1f), 6-8 kHz %6.1f dB "
                    "(design %6.1f) against the strongest harmonic\n",
                    id.name.c_str(), held.vowel, design.f0, static_cast<double>(held.effort),
                    bandDb(measured, design.f0, 4000.0, 5000.0), bandDb(expected, design.f0, 4000.0, 5000.0),
                    bandDb(measured, design.f0, 6000.0, 8000.0), bandDb(expected, design.f0, 6000.0, 8000.0));
    }
}

// Power response of a synthetic consonant noise: the trapezoidal band-pass is the bilinear image of
// s / (s^2 + k s + 1) with its centre prewarped, scaled by k to unity at the centre, plus the white share, and
// then the one-pole low cut taken away.
double noisePower(const NoiseRecipe& r, double f, double fs) {
    const double fc = std::min(std::max(std::min(0.45 * fs, static_cast<double>(r.centreHz)), 10.0), 0.49 * fs);
    const double g = std::tan(kPi * fc / fs);
    const double k = 1.0 / std::max(static_cast<double>(r.q), 0.05);
    const double w = 2.0 * kPi * f / fs;
    const cplx s(0.0, std::tan(0.5 * w) / g);
    const cplx shaped = static_cast<double>(r.whiteMix) + k * s / (s * s + k * s + 1.0);
    const double fl = std::min(std::max(std::min(0.4 * fs, static_cast<double>(r.lowCutHz)), 1.0), 0.49 * fs);
    const cplx lowCut = 1.0 - lowPass(1.0 - std::exp(-2.0 * kPi * fl / fs), std::polar(1.0, -w));
    return std::norm(shaped * lowCut);
}

TEST(ParametricSpectrum, ConsonantNoisesFollowTheirRecipesBandByBand) {
    const SourceIdentity& id = *developmentBank().identity(1, 4);
    constexpr int kBits = 13;
    constexpr std::size_t kLength = std::size_t{1} << kBits;
    const double fs = kRenderRate;
    // Half-octave bands from 177 Hz to the top.
    std::vector<double> edges;
    for (double e = 125.0 * std::sqrt(2.0); e < 0.5 * fs; e *= std::sqrt(2.0))
        edges.push_back(e);
    edges.push_back(0.5 * fs);
    for (const NoiseUnit unit : {NoiseUnit::Hiss, NoiseUnit::Hush, NoiseUnit::FV, NoiseUnit::TH, NoiseUnit::BurstTD,
                                 NoiseUnit::BurstKG, NoiseUnit::BurstPB, NoiseUnit::Affricate}) {
        const NoiseRecipe& recipe = id.noises[static_cast<std::size_t>(unit)];
        std::vector<double> power(kLength / 2 + 1, 0.0);
        for (int take = 0; take < 60; ++take) {
            auto r = boundRenderer(&id, 100 + static_cast<std::uint64_t>(take));
            r->triggerNoise(unit, 1.0f, 1.0f, 40.0f, static_cast<unsigned>(take));
            VoiceFrame silent = sungFrame(220.0f, 2, 0.0f);
            const auto out = renderHeld(*r, silent, static_cast<double>(kLength) / fs);
            ASSERT_TRUE(allFinite(out));
            // The noise starts and ends inside the window, so a plain transform of it is its spectrum.
            std::vector<float> re(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kLength)), im(kLength, 0.0f);
            FFT(kBits).forward(re.data(), im.data());
            for (std::size_t j = 0; j <= kLength / 2 && j < kLength; ++j) {
                const std::size_t at = j == kLength / 2 ? 0 : j;
                if (j < kLength / 2)
                    power[j] += static_cast<double>(re[at]) * re[at] + static_cast<double>(im[at]) * im[at];
            }
        }
        std::vector<double> measured(edges.size() - 1, 0.0), expected(edges.size() - 1, 0.0);
        double measuredAll = 0.0, expectedAll = 0.0, centroid = 0.0, above8k = 0.0;
        for (std::size_t j = 1; j < kLength / 2; ++j) {
            const double f = static_cast<double>(j) * fs / static_cast<double>(kLength);
            const double e = noisePower(recipe, f, fs);
            measuredAll += power[j];
            expectedAll += e;
            centroid += f * power[j];
            if (f >= 8000.0)
                above8k += power[j];
            for (std::size_t b = 0; b + 1 < edges.size(); ++b)
                if (f >= edges[b] && f < edges[b + 1]) {
                    measured[b] += power[j];
                    expected[b] += e;
                }
        }
        for (std::size_t b = 0; b + 1 < edges.size(); ++b) {
            const double e = 10.0 * std::log10(expected[b] / expectedAll);
            if (e < -35.0)
                continue;
            EXPECT_NEAR(10.0 * std::log10(measured[b] / measuredAll), e, 1.5)
                << "noise " << static_cast<int>(unit) << ", " << edges[b] << " to " << edges[b + 1] << " Hz";
        }
        std::printf("noise %2d (centre %5.0f Hz): spectral centroid %5.0f Hz, %.0f%% of the power above 8 kHz\n",
                    static_cast<int>(unit), static_cast<double>(recipe.centreHz), centroid / measuredAll,
                    100.0 * above8k / measuredAll);
    }
}

} // namespace

