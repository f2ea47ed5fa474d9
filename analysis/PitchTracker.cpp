#include "analysis/PitchTracker.h"

#include "analysis/Biquad.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <numbers>

namespace quillmora {

namespace {

// Eight independent partial sums so the compiler can keep the products in vector registers.
float dot(const float* a, const float* b, int n) noexcept {
    float acc[8] = {};
    int j = 0;
    for (; j + 8 <= n; j += 8)
        for (int l = 0; l < 8; ++l)
            acc[l] += a[j + l] * b[j + l];
    float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (; j < n; ++j)
        s += a[j] * b[j];
    return s;
}

bool within(int value, int target, int tolerance) noexcept { return std::abs(value - target) <= tolerance; }

// Vertex height of the parabola through three equally spaced values, the vertex kept within half a step of
// the middle one.
float parabolaHeight(float a, float b, float c) noexcept {
    const float d = a - 2.0f * b + c;
    const float delta = std::fabs(d) > 1e-9f ? std::clamp(0.5f * (a - c) / d, -0.5f, 0.5f) : 0.0f;
    return b - 0.25f * (a - c) * delta;
}

// Band-limited interpolation of the function between whole lags: a Kaiser-windowed sinc of kTaps / 2 lags a
// side, tabulated for the three quarter offsets (a quarter, a half and three quarters of a lag), each table
// scaled to unit sum so that a constant stays constant.
constexpr int kTaps = 24;

struct QuarterKernels {
    float at[3][kTaps]; // at[q][k] weighs lag base - kTaps / 2 + 1 + k for the point base + (q + 1) / 4
};

QuarterKernels makeQuarterKernels() {
    constexpr double kBeta = 8.0;
    const auto besselI0 = [](double v) {
        double sum = 1.0, term = 1.0;
        for (int k = 1; k < 40; ++k) {
            term *= 0.5 * v / k;
            sum += term * term;
        }
        return sum;
    };
    QuarterKernels kernels{};
    for (int q = 0; q < 3; ++q) {
        const double offset = 0.25 * (q + 1);
        double total = 0.0;
        for (int k = 0; k < kTaps; ++k) {
            const double x = offset - static_cast<double>(k - kTaps / 2 + 1); // distance from the tap
            const double r = x / (kTaps / 2);
            const double window = r * r < 1.0 ? besselI0(kBeta * std::sqrt(1.0 - r * r)) / besselI0(kBeta) : 0.0;
            const double sinc = std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            kernels.at[q][k] = static_cast<float>(sinc * window);
            total += sinc * window;
        }
        for (float& w : kernels.at[q])
            w = static_cast<float>(w / total);
    }
    return kernels;
}

const QuarterKernels kQuarterKernels = makeQuarterKernels();

// The function at base + quarters / 4 (quarters 0..3). Needs lags base - kTaps / 2 + 1 .. base + kTaps / 2.
float interpolated(const float* nsdf, int base, int quarters) noexcept {
    if (quarters == 0)
        return nsdf[base];
    const float* w = kQuarterKernels.at[quarters - 1];
    const float* f = nsdf + base - kTaps / 2 + 1;
    float s = 0.0f;
    for (int k = 0; k < kTaps; ++k)
        s += w[k] * f[k];
    return s;
}

// Height of the peak at whole lag L (a maximum of the function over the whole lags), read as the vertex of
// the parabola through the three highest points of a quarter-lag grid around it. Where the interpolation
// would reach past the function's ends (periods near the shortest and longest searched) it falls back to the
// parabola through the whole lags. `last` is the highest lag the function holds.
float refinedHeight(const float* nsdf, int L, int last) noexcept {
    if (L - 1 - (kTaps / 2 - 1) < 0 || L + kTaps / 2 > last)
        return parabolaHeight(nsdf[L - 1], nsdf[L], nsdf[L + 1]);
    // Values at L + j / 4 for j = -4..4; the whole lags need no interpolation.
    float v[9];
    const auto at = [nsdf, L](int j) {
        const int quarters = 4 * L + j;
        return interpolated(nsdf, quarters >> 2, quarters & 3);
    };
    v[0] = nsdf[L - 1];
    v[4] = nsdf[L];
    v[8] = nsdf[L + 1];
    v[2] = at(-2);
    v[6] = at(2);
    int centre = 4;
    if (v[2] > v[centre])
        centre = 2;
    if (v[6] > v[centre])
        centre = 6;
    v[centre - 1] = at(centre - 5);
    v[centre + 1] = at(centre - 3);
    int top = centre;
    if (v[centre - 1] > v[top])
        top = centre - 1;
    if (v[centre + 1] > v[top])
        top = centre + 1;
    return parabolaHeight(v[top - 1], v[top], v[top + 1]);
}

} // namespace

void PitchTracker::prepare(double sampleRate, float minHz, float maxHz, float windowMs) {
    sampleRate_ = sampleRate;
    lastLag_ = 0.0f;
    const double w = std::round(static_cast<double>(windowMs) * sampleRate * 0.001);
    const bool usable = usableAnalysisRate(sampleRate) && std::isfinite(minHz) && minHz > 0.0f &&
                        std::isfinite(maxHz) && maxHz > 0.0f && w >= 1.0 && w <= kMaxWindow;
    if (!usable) {
        window_ = 0;
        minLag_ = 2;
        maxLag_ = 0;
        nsdf_.assign(2, 0.0f);
        return;
    }
    window_ = static_cast<int>(w);
    const double shortest = std::floor(sampleRate / maxHz);
    minLag_ = static_cast<int>(std::clamp(shortest, 2.0, static_cast<double>(window_)));
    const double longest = std::ceil(sampleRate / minHz);
    maxLag_ = static_cast<int>(std::min(static_cast<double>(window_ / 2), longest));
    nsdf_.assign(static_cast<std::size_t>(maxLag_) + 2, 0.0f);
}

PitchEstimate PitchTracker::estimate(const float* x) noexcept {
    const int W = window_;
    if (W < 1 || nsdf_.size() < static_cast<std::size_t>(maxLag_) + 2)
        return fail();

    double energy = 0.0;
    for (int j = 0; j < W; ++j)
        energy += static_cast<double>(x[j]) * x[j];
    double m = 2.0 * energy;
    if (!(m >= 1e-7) || !(m <= FLT_MAX)) // NaN fails the first test
        return fail();

    float* nsdf = nsdf_.data();
    for (int t = 0; t <= maxLag_; ++t) {
        if (t > 0)
            m -= static_cast<double>(x[t - 1]) * x[t - 1] + static_cast<double>(x[W - t]) * x[W - t];
        const int overlap = W - t;
        const float r = overlap >= 1 ? 2.0f * dot(x, x + t, overlap) : 0.0f;
        nsdf[t] = m > 1e-9 ? static_cast<float>(r / m) : 0.0f;
    }

    // Peaks are the maxima of the positive lobes after the first zero crossing.
    int t = 1;
    while (t <= maxLag_ && nsdf[t] > 0.0f)
        ++t;
    if (t > maxLag_)
        return fail();

    int lags[kMaxPeaks];
    int count = 0;
    while (t <= maxLag_ && count < kMaxPeaks) {
        while (t <= maxLag_ && !(nsdf[t] > 0.0f))
            ++t;
        if (t > maxLag_)
            break;
        int best = t;
        while (t <= maxLag_ && nsdf[t] > 0.0f) {
            if (nsdf[t] > nsdf[best])
                best = t;
            ++t;
        }
        if (best >= minLag_ && best < maxLag_ && nsdf[best] >= nsdf[best - 1] && nsdf[best] >= nsdf[best + 1]) {
            lags[count] = best;
            ++count;
        }
    }
    if (count == 0)
        return fail();

    // Each peak's lag refined by the parabola through it and its neighbours, and its height read from the
    // band-limited function between the lags. A period half-way between two lags reads a few hundredths low
    // at the whole lags and one or two hundredths low under that parabola, more than the margins below, while
    // its multiple may land on a whole lag; so the choices compare heights read on a quarter-lag grid, where
    // the parabola through the three highest points is within about 0.001 of the function's own maximum.
    float lagAt[kMaxPeaks];
    float heights[kMaxPeaks];
    float highestHeight = 0.0f;
    for (int i = 0; i < count; ++i) {
        const int L = lags[i];
        const float a = nsdf[L - 1], b = nsdf[L], c = nsdf[L + 1];
        const float d = a - 2.0f * b + c;
        const float delta = std::fabs(d) > 1e-9f ? std::clamp(0.5f * (a - c) / d, -0.5f, 0.5f) : 0.0f;
        lagAt[i] = static_cast<float>(L) + delta;
        heights[i] = refinedHeight(nsdf, L, maxLag_ + 1);
        highestHeight = std::max(highestHeight, heights[i]);
    }

    int chosen = -1;
    if (lastLag_ > 0.0f) {
        for (int i = 0; i < count; ++i) {
            if (std::fabs(static_cast<float>(lags[i]) - lastLag_) < 0.12f * lastLag_ &&
                heights[i] >= 0.82f * highestHeight) {
                chosen = i;
                break;
            }
        }
        // Stay on the previous period unless it has become a whole multiple of a shorter one that is as
        // periodic: the voice has jumped up, or a window across a change of note was periodic at the two
        // notes' common period (four periods of one spanning five of the other, say) and that period must
        // not outlive the change. Half the held period must match it within 0.005, since a voice often
        // carries a faint component an octave below; a third of it or less gets 0.02, as a voice rarely
        // carries one that far below and such peaks can differ by that much through interpolation alone.
        if (chosen > 0) {
            const float lag = lagAt[chosen];
            const int tolerance = std::max(1, lags[chosen] / 25);
            for (int g = 0; g < chosen; ++g) {
                const float factor = std::round(lag / lagAt[g]);
                if (factor < 2.0f || std::fabs(lag - factor * lagAt[g]) > static_cast<float>(tolerance))
                    continue;
                const float margin = factor < 2.5f ? 0.005f : 0.02f;
                if (heights[g] >= heights[chosen] - margin && heights[g] >= 0.93f * highestHeight) {
                    chosen = g;
                    break;
                }
            }
        }
    }
    if (chosen < 0) {
        for (int i = 0; i < count; ++i) {
            if (heights[i] >= 0.93f * highestHeight) {
                chosen = i;
                break;
            }
        }
        if (chosen < 0)
            return fail();
    }

    // A weak period whose multiple is clearly stronger is an octave (or twelfth) error; triple first.
    if (heights[chosen] < 0.9f) {
        const int lag = lags[chosen];
        const float needed = heights[chosen] + 0.04f;
        int better = -1;
        for (int factor = 3; factor >= 2 && better < 0; --factor) {
            const int tolerance = std::max(1, (factor * lag) / 25);
            for (int i = chosen + 1; i < count; ++i) {
                if (within(lags[i], factor * lag, tolerance) && heights[i] > needed) {
                    better = i;
                    break;
                }
            }
        }
        if (better >= 0)
            chosen = better;
    }

    const float lag = lagAt[chosen];
    const float clarity = std::clamp(heights[chosen], 0.0f, 1.0f);
    lastLag_ = clarity > 0.5f ? lag : 0.0f;
    return {static_cast<float>(sampleRate_) / lag, clarity};
}

void trackPitch(const std::vector<float>& audio, double sampleRate, std::vector<float>& hzOut,
                std::vector<float>& clarityOut) {
    hzOut.clear();
    clarityOut.clear();
    if (audio.empty() || !usableAnalysisRate(sampleRate))
        return;

    constexpr double kRate = 16000.0;
    constexpr int kHop = 160;
    constexpr int kWindow = 640;

    const std::size_t count = audio.size();
    std::vector<float> x(count);
    const float sr = static_cast<float>(sampleRate);
    const float cutoff = std::min(0.49f * sr, 7000.0f);
    Biquad first{BiquadCoefs::lowPass(sr, cutoff, 0.54f)};
    Biquad second{BiquadCoefs::lowPass(sr, cutoff, 1.31f)};
    for (std::size_t i = 0; i < count; ++i) {
        const float v = audio[i];
        x[i] = second.process(first.process(std::isfinite(v) ? std::clamp(v, -8.0f, 8.0f) : 0.0f));
        if ((i & 4095) == 4095) {
            first.flush();
            second.flush();
        }
    }

    const auto n = static_cast<std::size_t>(std::floor(static_cast<double>(count) * kRate / sampleRate));
    if (n == 0)
        return;
    std::vector<float> y(n);
    const double step = sampleRate / kRate;
    float peak = 1e-6f;
    for (std::size_t i = 0; i < n; ++i) {
        const double p = static_cast<double>(i) * step;
        const auto o = static_cast<std::size_t>(p);
        float v = 0.0f;
        if (o + 1 < count)
            v = static_cast<float>(x[o] + (static_cast<double>(x[o + 1]) - x[o]) * (p - static_cast<double>(o)));
        y[i] = v;
        peak = std::max(peak, std::fabs(v));
    }

    PitchTracker tracker;
    tracker.prepare(kRate, 60.0f, 1100.0f, 40.0f);
    const std::size_t frames = (n - 1) / kHop + 1;
    hzOut.reserve(frames);
    clarityOut.reserve(frames);
    std::vector<float> window(kWindow);
    const auto total = static_cast<std::ptrdiff_t>(n);
    bool previousVoiced = false;
    for (std::size_t k = 0; k < frames; ++k) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(k) * kHop - kWindow / 2;
        double energy = 0.0;
        for (int j = 0; j < kWindow; ++j) {
            const std::ptrdiff_t at = start + j;
            const float v = at >= 0 && at < total ? y[static_cast<std::size_t>(at)] : 0.0f;
            window[static_cast<std::size_t>(j)] = v;
            energy += static_cast<double>(v) * v;
        }
        const PitchEstimate e = tracker.estimate(window.data());
        const bool loud = std::sqrt(energy / kWindow) / peak > 0.003;
        const bool voiced = loud && e.hz > 0.0f && e.clarity > (previousVoiced ? 0.45f : 0.62f);
        hzOut.push_back(voiced ? e.hz : 0.0f);
        clarityOut.push_back(e.clarity);
        previousVoiced = voiced;
    }
}

} // namespace quillmora
