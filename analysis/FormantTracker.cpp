#include "analysis/FormantTracker.h"

#include "analysis/Phoneme.h"
#include "analysis/PitchTracker.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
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

FormantEstimate FormantTracker::estimate(const float* x) noexcept {
    FormantEstimate result;
    const int W = window_;
    const int p = order_;
    if (W < 1 || weightedFrame_.size() < static_cast<std::size_t>(W))
        return result;

    float* frame = weightedFrame_.data();
    double energy = 0.0;
    float prior = x[0];
    for (int i = 0; i < W; ++i) {
        frame[i] = (x[i] - 0.97f * prior) * hamming_[static_cast<std::size_t>(i)];
        prior = x[i];
        energy += static_cast<double>(frame[i]) * frame[i];
    }
    if (!(energy >= 1e-9) || !std::isfinite(energy)) // NaN fails the first test
        return result;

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
        return result;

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
