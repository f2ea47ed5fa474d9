#include "analysis/FormantTracker.h"

#include "analysis/Phoneme.h"
#include "analysis/PitchTracker.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace quillmora {

LevinsonResult levinsonDurbin(const float* r, int order, float* a, float* reflection, float stopError,
                              float errorFloor) noexcept {
    LevinsonResult result;
    order = std::max(order, 0);
    a[0] = 1.0f;
    for (int i = 1; i <= order; ++i)
        a[i] = 0.0f;
    if (reflection != nullptr)
        for (int i = 0; i < order; ++i)
            reflection[i] = 0.0f;
    float err = r[0];
    result.error = err;
    if (!(err > 0.0f) || !std::isfinite(err))
        return result;

    for (int l = 1; l <= order; ++l) {
        if (stopError > 0.0f && err <= stopError)
            break;
        float acc = r[l];
        for (int i = 1; i < l; ++i)
            acc += a[i] * r[l - i];
        const float k = -acc / std::max(err, errorFloor);
        // a[i] += k a[l - i] from the old values, updated in mirrored pairs so no copy is needed.
        for (int i = 1, j = l - 1; i <= j; ++i, --j) {
            const float ai = a[i];
            const float aj = a[j];
            a[i] = ai + k * aj;
            if (i != j)
                a[j] = aj + k * ai;
        }
        a[l] = k;
        if (reflection != nullptr)
            reflection[l - 1] = k;
        err *= 1.0f - k * k;
        result.error = err;
        result.order = l;
        if (!(err > 0.0f) || !std::isfinite(err))
            return result;
    }
    result.valid = true;
    return result;
}

void FormantTracker::prepare(double sampleRate, float windowMs) {
    sampleRate_ = sampleRate;
    const double w = std::round(static_cast<double>(windowMs) * sampleRate * 0.001);
    if (!usableAnalysisRate(sampleRate) || !(w >= 1.0) || !(w <= kMaxWindow)) {
        window_ = 0;
        order_ = 10;
    } else {
        window_ = static_cast<int>(w);
        const long k = std::lround(sampleRate / 1000.0);
        order_ = k < 8 ? 10 : static_cast<int>(std::min(k, 16L)) + 2;
    }

    const auto W = static_cast<std::size_t>(window_);
    const auto taps = static_cast<std::size_t>(order_) + 1;
    hamming_.resize(W);
    const double span = std::max(1, window_ - 1);
    for (std::size_t i = 0; i < W; ++i)
        hamming_[i] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / span));
    weightedFrame_.assign(W, 0.0f);
    autocorrelation_.assign(taps, 0.0f);
    lpc_.assign(taps, 0.0f);
    envelope_.assign(kGridPoints, 0.0f);
    cosTable_.resize(kGridPoints * taps);
    sinTable_.resize(kGridPoints * taps);
    const float rate = static_cast<float>(usableAnalysisRate(sampleRate) ? sampleRate : 16000.0);
    for (int g = 0; g < kGridPoints; ++g) {
        const float f = kGridLowHz + static_cast<float>(g) * 4850.0f / 127.0f;
        const float u = 2.0f * std::numbers::pi_v<float> * f / rate;
        for (std::size_t l = 0; l < taps; ++l) {
            const float angle = static_cast<float>(l) * u;
            cosTable_[static_cast<std::size_t>(g) * taps + l] = std::cos(angle);
            sinTable_[static_cast<std::size_t>(g) * taps + l] = std::sin(angle);
        }
    }
}

bool FormantTracker::weigh(const float* x) noexcept {
    const int W = window_;
    if (W < 1 || weightedFrame_.size() < static_cast<std::size_t>(W))
        return false;
    float* frame = weightedFrame_.data();
    double energy = 0.0;
    float prior = x[0];
    for (int i = 0; i < W; ++i) {
        frame[i] = (x[i] - 0.97f * prior) * hamming_[static_cast<std::size_t>(i)];
        prior = x[i];
        energy += static_cast<double>(frame[i]) * frame[i];
    }
    return energy >= 1e-9 && std::isfinite(energy); // NaN fails the first test
}

FormantEstimate FormantTracker::assign(const float* peaks, int count) noexcept {
    FormantEstimate result;
    // The first peak at or above `from`, searched from index `start`; count when there is none.
    auto firstFrom = [&](int start, float from) {
        int i = start;
        while (i < count && peaks[i] < from)
            ++i;
        return i;
    };
    const int i1 = firstFrom(0, 220.0f);
    if (i1 >= count || peaks[i1] > 1150.0f)
        return result;
    const float f1 = peaks[i1];
    // F2 may lie as close as 100 Hz above F1: a sung back vowel's two low formants are often only 150-250 Hz
    // apart, and a wider rule takes its F3 for F2.
    const int i2 = firstFrom(i1 + 1, std::max(f1 + 100.0f, 500.0f));
    if (i2 >= count || peaks[i2] > 3200.0f)
        return result;
    const float f2 = peaks[i2];
    const int i3 = firstFrom(i2 + 1, f2 + 250.0f);
    result.f1 = f1;
    result.f2 = f2;
    if (i3 < count && peaks[i3] <= 4300.0f) {
        result.f3 = peaks[i3];
        result.measuredF3 = true;
    } else {
        result.f3 = std::max(f2 + 700.0f, 2500.0f);
    }
    result.valid = true;
    return result;
}

FormantEstimate FormantTracker::estimate(const float* x) noexcept {
    if (!weigh(x))
        return {};
    return fromPrediction();
}

FormantEstimate FormantTracker::fromPrediction() noexcept {
    const int W = window_;
    const int p = order_;
    const float* frame = weightedFrame_.data();
    float* r = autocorrelation_.data();
    for (int j = 0; j <= p; ++j) {
        float sum = 0.0f;
        for (int i = j; i < W; ++i)
            sum += frame[i] * frame[i - j];
        r[j] = sum;
    }
    r[0] *= 1.0005f;

    float* a = lpc_.data();
    if (!levinsonDurbin(r, p, a).valid)
        return {};

    const auto taps = static_cast<std::size_t>(p) + 1;
    float* env = envelope_.data();
    for (int g = 0; g < kGridPoints; ++g) {
        const float* cs = cosTable_.data() + static_cast<std::size_t>(g) * taps;
        const float* sn = sinTable_.data() + static_cast<std::size_t>(g) * taps;
        float re = 0.0f, im = 0.0f;
        for (std::size_t l = 0; l < taps; ++l) {
            re += a[l] * cs[l];
            im += a[l] * sn[l];
        }
        env[g] = -std::log(std::max(re * re + im * im, 1e-12f));
    }

    float peaks[kMaxPeaks];
    int count = 0;
    for (int g = 1; g < kGridPoints - 1 && count < kMaxPeaks; ++g) {
        const float lo = env[g - 1], mid = env[g], hi = env[g + 1];
        if (mid > lo && mid >= hi) {
            const float d = lo - 2.0f * mid + hi;
            const float delta = std::fabs(d) > 1e-9f ? std::clamp(0.5f * (lo - hi) / d, -0.5f, 0.5f) : 0.0f;
            peaks[count++] = (static_cast<float>(g) + delta) * kGridStepHz + kGridLowHz;
        }
    }
    return assign(peaks, count);
}

FormantEstimate FormantTracker::estimate(const float* x, float f0) noexcept {
    const bool harmonic = f0 >= kHarmonicFitHz && std::isfinite(f0);
    if (!weigh(x))
        return {};
    FormantEstimate fitted;
    if (harmonic && fromHarmonics(f0, fitted))
        return fitted;
    return fromPrediction();
}

namespace {

// Natural logarithm of a positive, normal float to about 1e-5, for the many resonance gains of a fit.
float fastLog(float x) noexcept {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int exponent = static_cast<int>((bits >> 23) & 255u) - 127;
    bits = (bits & 0x7FFFFFu) | 0x3F800000u;
    float m; // 1 <= m < 2
    std::memcpy(&m, &bits, sizeof m);
    const float t = (m - 1.0f) / (m + 1.0f), t2 = t * t;
    const float lnM = 2.0f * t * (1.0f + t2 * (1.0f / 3.0f + t2 * (0.2f + t2 * (1.0f / 7.0f))));
    return static_cast<float>(exponent) * 0.69314718f + lnM;
}

// Log power gain at f Hz of a resonance at F Hz with bandwidth B Hz, 1 at 0 Hz: one formant of a cascade.
float resonanceGain(float f, float F, float B) noexcept {
    const float d = F * F - f * f;
    return fastLog(F * F * F * F / (d * d + f * f * B * B));
}

// Candidate frequencies of the fit: F1 and F2 in steps of 4%, F3 in steps of 6%.
constexpr float kFitStep = 1.04f, kF3Step = 1.06f;
constexpr float kF1Low = 220.0f, kF2Low = 500.0f, kF3Low = 1900.0f;
constexpr int kF1Candidates = 42; // 220 .. 1124 Hz
constexpr int kF2Candidates = 47; // 500 .. 3082 Hz
constexpr int kF3Candidates = 14; // 1900 .. 4020 Hz
constexpr int kF3Start = 7;       // 2857 Hz
constexpr float kF1Bandwidth = 90.0f, kF2Bandwidth = 110.0f, kF3Bandwidth = 160.0f;
// Harmonics above this are left out of the fit: they lie among formants it does not model.
constexpr float kFitTopHz = 3800.0f;
constexpr int kMaxFitHarmonics = 12;

} // namespace

bool FormantTracker::fromHarmonics(float f0, FormantEstimate& out) noexcept {
    const int n = std::min(kMaxFitHarmonics, static_cast<int>(kFitTopHz / f0));
    if (n < 3 || static_cast<double>(n) * f0 >= 0.45 * sampleRate_)
        return false;

    // Levels (log power) at the harmonics, and at half and one and a half times the pitch, by Goertzel
    // recurrences run side by side across the frame.
    constexpr int kProbes = kMaxFitHarmonics + 2;
    const int probes = n + 2;
    float coef[kProbes], s1[kProbes] = {}, s2[kProbes] = {};
    for (int k = 0; k < probes; ++k) {
        const double hz = k < n ? (k + 1) * static_cast<double>(f0) : (k == n ? 0.5 : 1.5) * f0;
        coef[k] = static_cast<float>(2.0 * std::cos(2.0 * std::numbers::pi * hz / sampleRate_));
    }
    const float* frame = weightedFrame_.data();
    for (int i = 0; i < window_; ++i) {
        const float v = frame[i];
        for (int k = 0; k < probes; ++k) {
            const float s0 = v + coef[k] * s1[k] - s2[k];
            s2[k] = s1[k];
            s1[k] = s0;
        }
    }
    float level[kProbes];
    for (int k = 0; k < probes; ++k) {
        const float power = s1[k] * s1[k] + s2[k] * s2[k] - coef[k] * s1[k] * s2[k];
        level[k] = std::log(std::max(power, 1e-30f));
    }
    // A pitch read an octave too high leaves strong partials half-way between its harmonics; the harmonics
    // then miss half the spectrum, so such a frame keeps the prediction.
    if (std::max(level[n], level[n + 1]) > std::max(level[0], level[1]) - 4.6f) // 20 dB
        return false;

    // The levels are fitted by three cascade resonances, a gain and (with four harmonics or more) a tilt
    // across the harmonics that stands for the source and the formants above. A sung F1 does not lie below
    // the pitch.
    const bool tilted = n >= 4;
    float x[kMaxFitHarmonics];
    float xx = 0.0f;
    for (int k = 0; k < n; ++k) {
        x[k] = static_cast<float>(k) - 0.5f * static_cast<float>(n - 1);
        xx += x[k] * x[k];
    }
    float g1[kF1Candidates][kMaxFitHarmonics], g2[kF2Candidates][kMaxFitHarmonics];
    float g3[kF3Candidates][kMaxFitHarmonics];
    float f1At[kF1Candidates], f2At[kF2Candidates], f3At[kF3Candidates];
    float g2Sum[kF2Candidates], g2Tilt[kF2Candidates], g2Square[kF2Candidates];
    // Candidates the search skips (F1 below the pitch, F2 too close above that) get no gains.
    const float f1Floor = std::max(kF1Low, 0.95f * f0);
    float F = kF1Low;
    for (int c = 0; c < kF1Candidates; ++c, F *= kFitStep) {
        f1At[c] = F;
        if (F < f1Floor)
            continue;
        for (int k = 0; k < n; ++k)
            g1[c][k] = resonanceGain(static_cast<float>(k + 1) * f0, F, kF1Bandwidth);
    }
    F = kF2Low;
    for (int c = 0; c < kF2Candidates; ++c, F *= kFitStep) {
        f2At[c] = F;
        g2Sum[c] = g2Tilt[c] = g2Square[c] = 0.0f;
        if (F < f1Floor + 100.0f)
            continue;
        for (int k = 0; k < n; ++k) {
            const float g = resonanceGain(static_cast<float>(k + 1) * f0, F, kF2Bandwidth);
            g2[c][k] = g;
            g2Sum[c] += g;
            g2Tilt[c] += x[k] * g;
            g2Square[c] += g * g;
        }
    }
    F = kF3Low;
    for (int c = 0; c < kF3Candidates; ++c, F *= kF3Step) {
        f3At[c] = F;
        for (int k = 0; k < n; ++k)
            g3[c][k] = resonanceGain(static_cast<float>(k + 1) * f0, F, kF3Bandwidth);
    }
    // Squared misfit of a residual once the gain (its mean) and the tilt are taken out.
    const auto misfit = [&](float sum, float tilt, float square) {
        float e = square - sum * sum / static_cast<float>(n);
        if (tilted)
            e -= tilt * tilt / xx;
        return e;
    };

    int best1 = -1, best2 = -1, best3 = kF3Start;
    // The best F1 and F2 among candidates c1lo..c1hi and c2lo..c2hi in steps of `stride`, with F3 at best3.
    const auto searchPair = [&](int c1lo, int c1hi, int c2lo, int c2hi, int stride) {
        float bestError = 1e30f;
        const float* h3 = g3[best3];
        for (int c1 = std::max(c1lo, 0); c1 <= std::min(c1hi, kF1Candidates - 1); c1 += stride) {
            if (f1At[c1] < f1Floor)
                continue;
            float a[kMaxFitHarmonics];
            float aSum = 0.0f, aTilt = 0.0f, aSquare = 0.0f;
            for (int k = 0; k < n; ++k) {
                a[k] = level[k] - g1[c1][k] - h3[k];
                aSum += a[k];
                aTilt += x[k] * a[k];
                aSquare += a[k] * a[k];
            }
            // The residual is a - g2.
            for (int c2 = std::max(c2lo, 0); c2 <= std::min(c2hi, kF2Candidates - 1); c2 += stride) {
                if (f2At[c2] < f1At[c1] + 100.0f || f2At[c2] > f3At[best3] - 250.0f)
                    continue;
                float cross = 0.0f;
                for (int k = 0; k < n; ++k)
                    cross += a[k] * g2[c2][k];
                const float e = misfit(aSum - g2Sum[c2], aTilt - g2Tilt[c2], aSquare - 2.0f * cross + g2Square[c2]);
                if (e < bestError) {
                    bestError = e;
                    best1 = c1;
                    best2 = c2;
                }
            }
        }
    };
    // F1 and F2 over every other candidate, then around the best in single steps: first with F3 near
    // 2.9 kHz, then once more with the F3 that fits those best.
    const auto searchF1F2 = [&] {
        searchPair(0, kF1Candidates - 1, 0, kF2Candidates - 1, 2);
        if (best1 >= 0)
            searchPair(best1 - 2, best1 + 2, best2 - 2, best2 + 2, 1);
    };
    searchF1F2();
    if (best1 < 0)
        return false;
    float bestF3Error = 1e30f;
    const int chosen3 = best3;
    for (int c3 = 0; c3 < kF3Candidates; ++c3) {
        if (f3At[c3] < f2At[best2] + 250.0f)
            continue;
        float sum = 0.0f, tilt = 0.0f, square = 0.0f;
        for (int k = 0; k < n; ++k) {
            const float r = level[k] - g1[best1][k] - g2[best2][k] - g3[c3][k];
            sum += r;
            tilt += x[k] * r;
            square += r * r;
        }
        const float e = misfit(sum, tilt, square);
        if (e < bestF3Error) {
            bestF3Error = e;
            best3 = c3;
        }
    }
    if (best3 != chosen3)
        searchF1F2();

    out.f1 = f1At[best1];
    out.f2 = f2At[best2];
    // Two or three harmonics near F3 cannot place it well enough to learn the speaker's scale from.
    out.f3 = std::max(out.f2 + 700.0f, 2500.0f);
    out.measuredF3 = false;
    out.valid = true;
    return true;
}

void computeVowelWeights(float f1, float f2, float f0, std::uint8_t ids[3], float weights[3]) noexcept {
    const float l1 = std::log(f1 >= 100.0f ? f1 : 100.0f);
    const float l2 = std::log(f2 >= 300.0f ? f2 : 300.0f);
    const float pitch = f0 > 0.0f && std::isfinite(f0) ? f0 : 0.0f;

    float bestScore[3] = {0.0f, 0.0f, 0.0f};
    int bestTract[3] = {2, 2, 2};
    for (int t = 0; t < kVowelTracts; ++t) {
        const ReferenceTract& tract = kReference[t];
        const float d1 = (l1 - std::log(std::max(tract.f1, pitch))) / 0.22f;
        const float d2 = (l2 - std::log(tract.f2)) / 0.2f;
        const float score = std::exp(-0.5f * (d1 * d1 + d2 * d2));
        for (int slot = 0; slot < 3; ++slot) {
            if (score > bestScore[slot]) {
                for (int s = 2; s > slot; --s) {
                    bestScore[s] = bestScore[s - 1];
                    bestTract[s] = bestTract[s - 1];
                }
                bestScore[slot] = score;
                bestTract[slot] = t;
                break;
            }
        }
    }

    const float sum = bestScore[0] + bestScore[1] + bestScore[2];
    if (!(sum >= 1e-6f)) {
        for (int s = 0; s < 3; ++s)
            ids[s] = static_cast<std::uint8_t>(bestTract[0]);
        weights[0] = 1.0f;
        weights[1] = weights[2] = 0.0f;
        return;
    }
    for (int s = 0; s < 3; ++s) {
        ids[s] = static_cast<std::uint8_t>(bestTract[s]);
        weights[s] = bestScore[s] / sum;
    }
}

} // namespace quillmora
