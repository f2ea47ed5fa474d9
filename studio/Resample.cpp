#include "studio/Resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

namespace quillmora::studio {

namespace {

constexpr double kPiFloat = 3.1415927410125732; // pi rounded to float, as the kernel has always used
constexpr double kKaiserBeta = 8.6;
constexpr double kI0OfBeta = 750.4611595631661;
constexpr double kCutoff = 0.97; // fraction of the lower Nyquist frequency
constexpr double kEqualRates = 1e-6;

// Modified Bessel function of the first kind, order 0, by its power series (30 terms).
double besselI0(double x) {
    double term = 1.0; // (x / 2)^k / k!
    double sum = 0.0;
    for (int k = 0; k < 30; ++k) {
        sum += term * term;
        term *= 0.5 * x / static_cast<double>(k + 1);
    }
    return sum;
}

std::vector<float> buildSincTable() {
    std::vector<float> table(static_cast<std::size_t>(kSincTableSize));
    for (int i = 0; i < kSincTableSize; ++i) {
        const double t = static_cast<double>(i) / kSincPointsPerCrossing;
        const double b = t / kSincZeroCrossings;
        const double window = b < 1.0 ? besselI0(kKaiserBeta * std::sqrt(1.0 - b * b)) / kI0OfBeta : 0.0;
        const double sinc = t < 1e-9 ? 1.0 : std::sin(kPiFloat * t) / (kPiFloat * t);
        table[static_cast<std::size_t>(i)] = static_cast<float>(window * sinc);
    }
    return table;
}

// Input with non-finite samples replaced by 0; points at the original when samples from .. to - 1 (the ones
// the kernel will read) are clean.
const float* cleanInput(const float* src, std::int64_t n, std::int64_t from, std::int64_t to,
                        std::vector<float>& scratch) {
    for (std::int64_t i = std::max<std::int64_t>(from, 0); i < std::min(to, n); ++i) {
        if (!std::isfinite(src[i])) {
            scratch.assign(src, src + n);
            for (auto& v : scratch)
                if (!std::isfinite(v))
                    v = 0.0f;
            return scratch.data();
        }
    }
    return src;
}

// One output sample at input position p: the kernel scaled to time scale e, summed in double.
float sampleAt(const float* x, std::int64_t n, double p, double e, const float* table) {
    const double reach = kSincZeroCrossings / e;
    const std::int64_t from = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(p - reach)));
    const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(p + reach)), n - 1);
    double sum = 0.0;
    for (std::int64_t j = from; j <= to; ++j) {
        const double u = std::fabs(p - static_cast<double>(j)) * e * kSincPointsPerCrossing;
        const int k = std::min(static_cast<int>(u), kSincTableSize - 2);
        const double w = table[k] + (static_cast<double>(table[k + 1]) - table[k]) * (u - k);
        sum += w * x[j];
    }
    return static_cast<float>(sum * e);
}

// Between whole rates the output positions repeat their fractions every L outputs (L = toRate / g, M =
// fromRate / g, g their greatest common divisor), so the kernel's weights are worked out once per phase and
// every output is a plain dot product of its taps. The weights are those of `sampleAt` at the same distances.
class Polyphase {
public:
    static constexpr std::int64_t kMaxPhases = 4096;
    static constexpr std::int64_t kMaxWeights = std::int64_t{1} << 21;

    Polyphase(double fromRate, double toRate, double e, const float* table) : e_(e) {
        if (fromRate != std::floor(fromRate) || toRate != std::floor(toRate) || fromRate > 1e9 || toRate > 1e9)
            return;
        const auto from = static_cast<std::int64_t>(fromRate), to = static_cast<std::int64_t>(toRate);
        const std::int64_t g = std::gcd(from, to);
        L_ = to / g;
        M_ = from / g;
        const double reach = kSincZeroCrossings / e;
        stride_ = static_cast<int>(std::floor(2.0 * reach)) + 2;
        if (L_ > kMaxPhases || L_ * stride_ > kMaxWeights)
            return;
        first_.resize(static_cast<std::size_t>(L_));
        count_.resize(static_cast<std::size_t>(L_));
        weights_.assign(static_cast<std::size_t>(L_ * stride_), 0.0);
        for (std::int64_t ph = 0; ph < L_; ++ph) {
            const double frac = static_cast<double>(ph) / static_cast<double>(L_);
            const auto lo = static_cast<std::int64_t>(std::ceil(frac - reach));
            const auto hi = static_cast<std::int64_t>(std::floor(frac + reach));
            const auto count = static_cast<int>(std::clamp<std::int64_t>(hi - lo + 1, 0, stride_));
            first_[static_cast<std::size_t>(ph)] = static_cast<int>(lo);
            count_[static_cast<std::size_t>(ph)] = count;
            double* w = weights_.data() + ph * stride_;
            for (int k = 0; k < count; ++k) {
                const double u = std::fabs(frac - static_cast<double>(lo + k)) * e * kSincPointsPerCrossing;
                const int t = std::min(static_cast<int>(u), kSincTableSize - 2);
                w[k] = table[t] + (static_cast<double>(table[t + 1]) - table[t]) * (u - t);
            }
        }
        ok_ = true;
    }

    bool ok() const noexcept { return ok_; }

    // Output sample i (any sign) of input x[0..n).
    float at(const float* x, std::int64_t n, std::int64_t i) const noexcept {
        const std::int64_t scaled = i * M_;
        std::int64_t base = scaled / L_;
        if (scaled % L_ != 0 && scaled < 0)
            --base;
        const std::int64_t ph = scaled - base * L_;
        const double* w = weights_.data() + ph * stride_;
        const std::int64_t j0 = base + first_[static_cast<std::size_t>(ph)];
        const std::int64_t a = std::max<std::int64_t>(0, -j0);
        const std::int64_t b = std::min<std::int64_t>(count_[static_cast<std::size_t>(ph)], n - j0);
        // Four running sums, so the products can be taken side by side.
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        const float* in = x + j0;
        std::int64_t k = a;
        for (; k + 4 <= b; k += 4) {
            s0 += w[k] * in[k];
            s1 += w[k + 1] * in[k + 1];
            s2 += w[k + 2] * in[k + 2];
            s3 += w[k + 3] * in[k + 3];
        }
        for (; k < b; ++k)
            s0 += w[k] * in[k];
        return static_cast<float>(((s0 + s1) + (s2 + s3)) * e_);
    }

private:
    double e_ = 1.0;
    std::int64_t L_ = 1, M_ = 1;
    int stride_ = 0;
    std::vector<int> first_, count_;
    std::vector<double> weights_;
    bool ok_ = false;
};

} // namespace

const std::vector<float>& sincTable() {
    static const std::vector<float> table = buildSincTable();
    return table;
}

std::vector<float> resample(const std::vector<float>& x, double fromRate, double toRate) {
    if (x.empty() || !usableResampleRate(fromRate) || !usableResampleRate(toRate))
        return {};
    if (std::fabs(fromRate - toRate) < kEqualRates)
        return x;
    const auto n = static_cast<std::int64_t>(x.size());
    const double ratio = toRate / fromRate;
    // n x toRate / fromRate rather than n x ratio: the product and one division are exact for whole rates,
    // so one second at 44.1 kHz becomes exactly 48000 samples, not 48001 through the rounding of the ratio.
    const auto count = static_cast<std::int64_t>(std::ceil(static_cast<double>(n) * toRate / fromRate));
    std::vector<float> scratch;
    const float* in = cleanInput(x.data(), n, 0, n, scratch);
    const double e = std::min(ratio, 1.0) * kCutoff;
    const float* table = sincTable().data();
    std::vector<float> out(static_cast<std::size_t>(count));
    const Polyphase poly(fromRate, toRate, e, table);
    if (poly.ok()) {
        for (std::int64_t i = 0; i < count; ++i)
            out[static_cast<std::size_t>(i)] = poly.at(in, n, i);
        return out;
    }
    for (std::int64_t i = 0; i < count; ++i)
        out[static_cast<std::size_t>(i)] = sampleAt(in, n, static_cast<double>(i) / ratio, e, table);
    return out;
}

std::vector<float> resampleRange(const float* src, std::int64_t n, double fromRate, double toRate,
                                 std::int64_t first, std::int64_t count) {
    if (count < 1 || !usableResampleRate(fromRate) || !usableResampleRate(toRate))
        return {};
    if (src == nullptr || n < 0)
        n = 0;
    std::vector<float> out(static_cast<std::size_t>(count), 0.0f);
    if (n == 0)
        return out;
    if (std::fabs(fromRate - toRate) < kEqualRates) {
        if (first >= n || first <= -count)
            return out;
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t k = first + i;
            if (k >= 0 && k < n)
                out[static_cast<std::size_t>(i)] = src[k];
        }
        return out;
    }
    const double ratio = toRate / fromRate;
    const double e = std::min(ratio, 1.0) * kCutoff;
    const double reach = kSincZeroCrossings / e;
    const double last = static_cast<double>(n - 1);
    // Only the inputs under the kernel for this range are read (and checked), so a growing lead can be
    // converted window by window without re-reading all of it.
    const double lo = std::clamp(std::floor(static_cast<double>(first) / ratio - reach), 0.0, last);
    const double hi = std::clamp(std::ceil((static_cast<double>(first) + static_cast<double>(count)) / ratio + reach),
                                 0.0, static_cast<double>(n));
    std::vector<float> scratch;
    const float* in = cleanInput(src, n, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi), scratch);
    const float* table = sincTable().data();
    const Polyphase poly(fromRate, toRate, e, table);
    for (std::int64_t i = 0; i < count; ++i) {
        const double p = (static_cast<double>(first) + static_cast<double>(i)) / ratio;
        if (p < -reach || p > last + reach)
            continue; // no tap reaches the input: stays 0
        out[static_cast<std::size_t>(i)] = poly.ok() ? poly.at(in, n, first + i) : sampleAt(in, n, p, e, table);
    }
    return out;
}

} // namespace quillmora::studio
