/*
 * Measures a folder of rendered choir stems and compares the figures with a table of bounds.
 * measureFolder() loads the WAV files, lays an optional lead on their time line, finds the span of
 * the singing and the tail after it, and fills one record per stem from the signal measures.
 * report() prints the records and looks up each bound in them by its text name. The pitch and
 * level tracks share a 10 ms frame grid, and a pitch of 0 means unvoiced; the timing measures rest
 * on both conventions. Figures marked as unmeasured are left out of the bounds.
 */
#include "app/tool/ListenerCheck.h"

#include "analysis/PitchTracker.h"
#include "wav/Wav.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

namespace quillmora::listen {

namespace {

constexpr double kPi = 3.141592653589793;
// The decibel value of silence, also returned by the loudness and high-band measures when they
// cannot measure.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Bare frame counts in the pitch and level code are in this unit: 8 is 80 ms, 25 is 250 ms.
// countBursts() has its own 5 ms frames.
constexpr double kFrameSeconds = 0.01;

// A second-order filter in direct form I, with a0 already divided out. The history lives beside
// the coefficients, so each channel and each stage needs its own object; a default one passes its
// input unchanged.
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double step(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// The bilinear-transform high-pass: gain 0 at DC, where b0 + b1 + b2 = 0, and 1 at half the sample
// rate. hz must lie below half the rate.
Biquad highPass(double rate, double hz, double q) {
    const double w = 2.0 * kPi * hz / rate;
    const double alpha = std::sin(w) / (2.0 * q), c = std::cos(w), a0 = 1.0 + alpha;
    Biquad f;
    f.b0 = (1.0 + c) / 2.0 / a0;
    f.b1 = -(1.0 + c) / a0;
    f.b2 = f.b0;
    f.a1 = -2.0 * c / a0;
    f.a2 = (1.0 - alpha) / a0;
    return f;
}

// Fourth-order Butterworth high-pass at 4 kHz, two sections.
std::vector<double> aboveFourKilohertz(const std::vector<float>& x, double rate) {
    // The two Q values are those of the pole pairs of a fourth-order Butterworth. Each section's
    // gain at the cutoff equals its Q, so together they give 0.541 * 1.307 = 0.707, the usual -3
    // dB at 4 kHz.
    Biquad s1 = highPass(rate, 4000.0, 0.54119610), s2 = highPass(rate, 4000.0, 1.30656296);
    std::vector<double> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        y[i] = s2.step(s1.step(x[i]));
    return y;
}

// The octave 500-2000 Hz around 1 kHz (a band-pass biquad run twice), where voices and the hall's body sit.
std::vector<float> midBand(const std::vector<float>& x, double rate) {
    // This form has gain 1 at its centre. With a Q of 0.7071 one pass is 3 dB down near 518 and
    // 1932 Hz, so the two passes are about 6 dB down there.
    const double w = 2.0 * kPi * 1000.0 / rate, alpha = std::sin(w) / (2.0 * 0.7071), a0 = 1.0 + alpha;
    Biquad f;
    f.b0 = alpha / a0;
    f.b1 = 0.0;
    f.b2 = -alpha / a0;
    f.a1 = -2.0 * std::cos(w) / a0;
    f.a2 = (1.0 - alpha) / a0;
    // Copied before any sample runs, so the second pass starts with an empty history of its own.
    Biquad g = f;
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        y[i] = static_cast<float>(g.step(f.step(x[i])));
    return y;
}

// The two K-weighting stages of BS.1770 for any rate: the head's high shelf, then the RLB high-pass.
void kWeighting(double rate, Biquad& shelf, Biquad& hp) {
    {
        const double f0 = 1681.974450955533, gainDb = 3.999843853973347, q = 0.7071752369554196;
        const double k = std::tan(kPi * f0 / rate), vh = std::pow(10.0, gainDb / 20.0);
        const double vb = std::pow(vh, 0.4996667741545416), a0 = 1.0 + k / q + k * k;
        shelf.b0 = (vh + vb * k / q + k * k) / a0;
        shelf.b1 = 2.0 * (k * k - vh) / a0;
        shelf.b2 = (vh - vb * k / q + k * k) / a0;
        shelf.a1 = 2.0 * (k * k - 1.0) / a0;
        shelf.a2 = (1.0 - k / q + k * k) / a0;
    }
    {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan(kPi * f0 / rate), a0 = 1.0 + k / q + k * k;
        // The numerator stays 1, -2, 1 as the standard lists it and is not divided by a0.
        hp.b0 = 1.0;
        hp.b1 = -2.0;
        hp.b2 = 1.0;
        hp.a1 = 2.0 * (k * k - 1.0) / a0;
        hp.a2 = (1.0 - k / q + k * k) / a0;
    }
}

bool usable(double rate) { return usableAnalysisRate(rate); }

// Takes a copy because it sorts. An even count averages the middle two, so {1, 3, 4, 10} gives
// 3.5; an empty list gives 0, which callers must tell from a real 0 by their own count.
double median(std::vector<double> v) {
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// With no lags the count is 0 and the other fields keep their defaults, so read the count first.
// The spread divides by the count, not the count less one: {10, 20, 60} has median 20, mean 30 and
// spread about 21.6, and a single lag has spread 0.
LagFigures summarise(const std::vector<double>& lags) {
    LagFigures f;
    f.count = static_cast<int>(lags.size());
    if (lags.empty())
        return f;
    f.median = median(lags);
    double mean = 0.0;
    for (double v : lags)
        mean += v;
    mean /= static_cast<double>(lags.size());
    double var = 0.0;
    for (double v : lags)
        var += (v - mean) * (v - mean);
    f.spread = std::sqrt(var / static_cast<double>(lags.size()));
    f.least = *std::min_element(lags.begin(), lags.end());
    f.most = *std::max_element(lags.begin(), lags.end());
    return f;
}

// Callers use differences of these values, so the 440 Hz reference cancels out. hz must be above
// 0, which is why the loops test for voiced frames before they call it.
double cents(float hz) { return 1200.0 * std::log2(static_cast<double>(hz) / 440.0); }

// A legato pitch move of a track: the time (frames, fractional) at which it crosses halfway between the
// notes it leaves and reaches.
struct Move {
    double at;
    // Signed: positive when the pitch rises. noteChangeLag() pairs only moves of the same sign.
    double size; // cents
};

// Held notes of a track: runs of voiced frames that stay within 50 cents of where they settled, 80 ms or more;
// a move joins two of them with at most 150 ms between, voiced throughout.
std::vector<Move> legatoMoves(const std::vector<float>& hz) {
    struct Note {
        int first, last;
        double level;
    };
    std::vector<Note> notes;
    const int n = static_cast<int>(hz.size());
    int k = 0;
    while (k < n) {
        if (hz[static_cast<std::size_t>(k)] <= 0.0f) {
            ++k;
            continue;
        }
        // The note's level: the median of its first 50 ms, then followed while frames stay near it.
        std::vector<double> head;
        // The median keeps one stray frame at the start from setting the level. Frame k is voiced,
        // so the list has at least one entry.
        for (int j = k; j < n && j < k + 5 && hz[static_cast<std::size_t>(j)] > 0.0f; ++j)
            head.push_back(cents(hz[static_cast<std::size_t>(j)]));
        const double level = median(head);
        int j = k;
        // The level stays fixed during the run, so a slow drift ends the note at 50 cents instead
        // of carrying the level along.
        while (j < n && hz[static_cast<std::size_t>(j)] > 0.0f &&
               std::fabs(cents(hz[static_cast<std::size_t>(j)]) - level) < 50.0)
            ++j;
        // Eight frames are 80 ms. The stored level is taken again over the whole run, so a scooped
        // start counts for less than it did in the first 50 ms.
        if (j - k >= 8) {
            std::vector<double> all;
            for (int i = k; i < j; ++i)
                all.push_back(cents(hz[static_cast<std::size_t>(i)]));
            notes.push_back({k, j - 1, median(all)});
        }
        // The run can be empty: if the first frame is at 0 cents and the next four are at 200, the
        // median is 200 and frame k itself lies too far away. Stepping at least one frame keeps
        // the loop moving.
        k = std::max(j, k + 1);
    }
    std::vector<Move> moves;
    for (std::size_t i = 1; i < notes.size(); ++i) {
        const Note& a = notes[i - 1];
        const Note& b = notes[i];
        // A gap above 15 frames is too long to be one move, and a difference under 70 cents is
        // taken as the same note; a semitone, 100 cents, passes.
        if (b.first - a.last > 15 || std::fabs(b.level - a.level) < 70.0)
            continue;
        // A single unvoiced frame between the notes means that the second was started anew, so its
        // timing belongs to an onset and not to a glide.
        bool voiced = true;
        for (int f = a.last; f <= b.first; ++f)
            voiced = voiced && hz[static_cast<std::size_t>(f)] > 0.0f;
        if (!voiced)
            continue;
        const double half = 0.5 * (a.level + b.level);
        const bool up = b.level > a.level;
        // The middle of the gap serves when no crossing is found, for instance when the last frame
        // of the first note already lies past the halfway pitch.
        double at = 0.5 * (a.last + b.first);
        for (int f = a.last; f < b.first; ++f) {
            const double c0 = cents(hz[static_cast<std::size_t>(f)]), c1 = cents(hz[static_cast<std::size_t>(f + 1)]);
            if ((up && c0 < half && c1 >= half) || (!up && c0 > half && c1 <= half)) {
                // Linear interpolation inside the frame: with half at 50 cents, c0 = 20 at frame
                // 30 and c1 = 70, the crossing is at 30 + 30 / 50 = 30.6. The test above ensures
                // that c1 differs from c0.
                at = f + (half - c0) / (c1 - c0);
                break;
            }
        }
        moves.push_back({at, b.level - a.level});
    }
    return moves;
}

// The result is as long as the longest channel. The weight counts all channels, so past its end a
// shorter one acts as silence; an empty list gives an empty result.
std::vector<float> mean(const std::vector<const std::vector<float>*>& channels) {
    std::size_t n = 0;
    for (const auto* c : channels)
        n = std::max(n, c->size());
    std::vector<float> m(n, 0.0f);
    if (channels.empty())
        return m;
    const float w = 1.0f / static_cast<float>(channels.size());
    for (const auto* c : channels)
        for (std::size_t i = 0; i < c->size(); ++i)
            m[i] += w * (*c)[i];
    return m;
}

} // namespace

// Gated loudness after BS.1770: K-weighted power in overlapping blocks, averaged after an absolute
// and then a relative gate. Channels are cut to the shortest, and less than 0.4 s of sound gives
// minus infinity because no block fits.
double integratedLoudness(const std::vector<const std::vector<float>*>& channels, double rate) {
    if (channels.empty() || !usable(rate))
        return kNegInf;
    std::size_t n = channels[0]->size();
    for (const auto* c : channels)
        n = std::min(n, c->size());
    // At 48 kHz a block is 19200 samples and the hop 4800, so neighbouring blocks overlap by three
    // quarters.
    const auto block = static_cast<std::size_t>(0.4 * rate), hop = static_cast<std::size_t>(0.1 * rate);
    if (n < block || hop == 0)
        return kNegInf;
    // Squared K-weighted samples summed over the channels (each weighted 1, as for left and right).
    std::vector<double> power(n, 0.0);
    for (const auto* c : channels) {
        // New filters for each channel, so that one channel's history does not leak into the next.
        Biquad shelf, hp;
        kWeighting(rate, shelf, hp);
        for (std::size_t i = 0; i < n; ++i) {
            const double y = hp.step(shelf.step((*c)[i]));
            power[i] += y * y;
        }
    }
    // With running sums, the power of a block is one subtraction, although each sample lies in up
    // to four blocks.
    std::vector<double> prefix(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        prefix[i + 1] = prefix[i] + power[i];
    std::vector<double> blocks;
    for (std::size_t s = 0; s + block <= n; s += hop)
        blocks.push_back((prefix[s + block] - prefix[s]) / static_cast<double>(block));
    // The offset compensates the gain of the K-weighting near 1 kHz. A mean power of 0.01 reads
    // -20.69.
    auto lufs = [](double z) { return -0.691 + 10.0 * std::log10(z); };
    double sum = 0.0;
    int count = 0;
    for (double z : blocks)
        if (z > 0.0 && lufs(z) > -70.0) {
            sum += z;
            ++count;
        }
    if (count == 0)
        return kNegInf;
    // The mean is taken over power, not decibels. Blocks at -20 and -40 average to about -23,
    // which puts the gate near -33; the quiet block drops out and the result is -20, so pauses do
    // not pull the loudness down.
    const double relative = lufs(sum / count) - 10.0;
    sum = 0.0;
    count = 0;
    for (double z : blocks)
        if (z > 0.0 && lufs(z) > -70.0 && lufs(z) > relative) {
            sum += z;
            ++count;
        }
    return count == 0 ? kNegInf : lufs(sum / count);
}

// Finds the highest level on and between the samples, which can exceed the largest sample. A sine
// at a quarter of the rate may be sampled only at +-0.707 (-3 dB) while it reaches 1.0 halfway
// between two equal samples.
double truePeakDb(const std::vector<float>& x, double rate) {
    // Four-times oversampling through a Hann-windowed sinc of 24 taps per phase.
    constexpr int kHalf = 12;
    // One row for each of the three points between a sample and the next, at 0.25, 0.5 and 0.75;
    // the fourth phase is the sample itself and needs no filter.
    double coef[3][2 * kHalf];
    for (int p = 1; p <= 3; ++p) {
        const double frac = p / 4.0;
        for (int t = 0; t < 2 * kHalf; ++t) {
            const double d = (t - kHalf + 1) - frac; // distance from the tap to the point
            const double sinc = std::fabs(d) < 1e-12 ? 1.0 : std::sin(kPi * d) / (kPi * d);
            const double win = 0.5 + 0.5 * std::cos(kPi * d / (kHalf + 0.5));
            coef[p - 1][t] = sinc * win;
        }
    }
    double peak = 0.0;
    const long long n = static_cast<long long>(x.size());
    for (long long i = 0; i < n; ++i) {
        peak = std::max(peak, std::fabs(static_cast<double>(x[static_cast<std::size_t>(i)])));
        for (int p = 0; p < 3; ++p) {
            double v = 0.0;
            for (int t = 0; t < 2 * kHalf; ++t) {
                // The taps cover samples i - 11 to i + 12. Tap 11 is sample i, whose distance to
                // the first point is -0.25, so this offset and the one in the coefficients must
                // change together. Samples outside the file count as 0.
                const long long j = i + t - kHalf + 1;
                if (j >= 0 && j < n)
                    v += coef[p][t] * x[static_cast<std::size_t>(j)];
            }
            peak = std::max(peak, std::fabs(v));
        }
    }
    (void)rate;
    return peak > 0.0 ? 20.0 * std::log10(peak) : kNegInf;
}

// Energy above 4 kHz against the whole energy, with both channels pooled as energy so that their
// phase does not matter. One thousandth of the energy gives -30 dB.
double highBandRatioDb(const std::vector<float>& l, const std::vector<float>& r, double rate, std::size_t from,
                       std::size_t to) {
    if (!usable(rate))
        return kNegInf;
    double high = 0.0, whole = 0.0;
    for (const auto* c : {&l, &r}) {
        // The whole channel is filtered, not just the range, so the filter has settled by the time
        // the sums begin at from.
        const std::vector<double> h = aboveFourKilohertz(*c, rate);
        for (std::size_t i = from; i < std::min(to, c->size()); ++i) {
            high += h[i] * h[i];
            whole += static_cast<double>((*c)[i]) * (*c)[i];
        }
    }
    return whole > 0.0 && high > 0.0 ? 10.0 * std::log10(high / whole) : kNegInf;
}

// Compares left and right over [from, to), cut to the shorter channel. An empty range or a silent
// channel returns with measured unset, and the other figures then mean nothing.
PairFigures pairFigures(const std::vector<float>& l, const std::vector<float>& r, double rate, std::size_t from,
                        std::size_t to, double maxLagMs) {
    PairFigures f;
    to = std::min({to, l.size(), r.size()});
    if (from >= to || !usable(rate))
        return f;
    double ll = 0, rr = 0, lr = 0, mono = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double a = l[i], b = r[i];
        ll += a * a;
        rr += b * b;
        lr += a * b;
        // The energy of (a + b) / 2. Against the mean energy of the two channels, identical
        // channels give 0 dB, equal but unrelated ones about -3 dB, and opposite ones no energy at
        // all, reported as -200 to keep the figure finite.
        mono += 0.25 * (a + b) * (a + b);
    }
    if (ll <= 1e-20 || rr <= 1e-20)
        return f;
    f.measured = true;
    f.correlation = lr / std::sqrt(ll * rr);
    f.monoDb = mono > 0.0 ? 10.0 * std::log10(mono / (0.5 * (ll + rr))) : -200.0;
    // In samples: 1 ms at 48 kHz is 48. A limit of 0 leaves only lag 0, which saves the costly
    // search when just the correlation is wanted.
    const int maxLag = static_cast<int>(std::lround(maxLagMs * 0.001 * rate));
    f.peakCorrelation = f.correlation;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        // The energies are summed again for each lag because only pairs with both samples in the
        // range count. Dividing by the full-range energies would make long lags look weaker than
        // they are.
        double ab = 0, aa = 0, bb = 0;
        for (std::size_t i = from; i < to; ++i) {
            const long long j = static_cast<long long>(i) + lag; // R at i + lag against L at i
            if (j < static_cast<long long>(from) || j >= static_cast<long long>(to))
                continue;
            const double a = l[i], b = r[static_cast<std::size_t>(j)];
            ab += a * b;
            aa += a * a;
            bb += b * b;
        }
        // The sign counts, so a strong negative correlation is not a peak. A later lag must be
        // strictly better to replace an earlier one, and the search starts from the value at lag
        // 0.
        if (aa > 0 && bb > 0 && ab / std::sqrt(aa * bb) > f.peakCorrelation) {
            f.peakCorrelation = ab / std::sqrt(aa * bb);
            // A positive lag means that the right channel comes later: 12 samples at 48 kHz are
            // 0.25 ms.
            f.peakLagMs = 1000.0 * lag / rate;
        }
    }
    return f;
}

int countClicks(const std::vector<float>& x, double rate) {
    if (!usable(rate) || x.size() < 3)
        return 0;
    const std::size_t n = x.size();
    std::vector<double> d2(n, 0.0), prefix(n + 1, 0.0);
    for (std::size_t i = 2; i < n; ++i) {
        // The second difference is small for smooth sound and large at a jump. A lone sample of
        // 0.1 in silence gives 0.1, -0.2 and 0.1, squared 0.01, 0.04 and 0.01.
        const double v = static_cast<double>(x[i]) - 2.0 * x[i - 1] + x[i - 2];
        d2[i] = v * v;
    }
    for (std::size_t i = 0; i < n; ++i)
        prefix[i + 1] = prefix[i] + d2[i];
    const auto half = static_cast<std::size_t>(0.005 * rate), apart = static_cast<std::size_t>(0.005 * rate);
    constexpr double kFloor = 1e-6;  // (-60 dBFS)^2
    constexpr double kRatio = 144.0; // 12 times the local level of the second difference
    int clicks = 0;
    std::size_t last = 0;
    bool any = false;
    for (std::size_t i = 2; i < n; ++i) {
        if (d2[i] < kFloor)
            continue;
        const std::size_t a = i > half ? i - half : 0, b = std::min(n, i + half + 1);
        // The surroundings without the sample and its two neighbours, where the click itself lies.
        const std::size_t ca = i >= 2 ? i - 2 : 0, cb = std::min(n, i + 3);
        // Leaves out i - 2 to i + 2, since one bad sample raises three second differences in a
        // row; left in, they would raise the very average they are compared with.
        const double around = (prefix[b] - prefix[a]) - (prefix[cb] - prefix[ca]);
        const double count = static_cast<double>((b - a) - (cb - ca));
        // With a mean of 0.00001 around it, a squared difference must exceed 0.00144. In digital
        // silence the mean is 0 and the floor above decides alone.
        if (count <= 0 || d2[i] <= kRatio * around / count)
            continue;
        // Hits within 5 ms of the previous hit belong to the same click. last moves with each hit,
        // so a long crackle without such a gap counts once.
        if (!any || i - last > apart)
            ++clicks;
        any = true;
        last = i;
    }
    return clicks;
}

// Counts sudden rises of the energy above 4 kHz in the mono mix, in 5 ms frames. An incomplete
// frame at the end of the range is dropped.
int countBursts(const std::vector<float>& l, const std::vector<float>& r, double rate, std::size_t from,
                std::size_t to) {
    if (!usable(rate))
        return 0;
    std::vector<float> m(std::min(l.size(), r.size()));
    for (std::size_t i = 0; i < m.size(); ++i)
        m[i] = 0.5f * (l[i] + r[i]);
    const std::vector<double> h = aboveFourKilohertz(m, rate);
    to = std::min(to, h.size());
    const auto frame = static_cast<std::size_t>(0.005 * rate);
    if (frame == 0 || from >= to)
        return 0;
    std::vector<double> db;
    for (std::size_t s = from; s + frame <= to; s += frame) {
        double e = 0.0;
        for (std::size_t i = s; i < s + frame; ++i)
            e += h[i] * h[i];
        // The tiny addend keeps the logarithm finite: a silent frame becomes -300 dB.
        db.push_back(10.0 * std::log10(e / static_cast<double>(frame) + 1e-30));
    }
    if (db.empty())
        return 0;
    const double loudest = *std::max_element(db.begin(), db.end());
    int bursts = 0;
    long long lastBurst = -1000;
    // Each frame is compared with the 12 before it, 60 ms, so a burst in the first 60 ms of the
    // range is not counted.
    for (std::size_t k = 12; k < db.size(); ++k) {
        const double low = *std::min_element(db.begin() + static_cast<std::ptrdiff_t>(k - 12),
                                              db.begin() + static_cast<std::ptrdiff_t>(k));
        // A burst rises 10 dB above the quietest recent frame, lies within 40 dB of the loudest
        // one, and comes at least 60 ms after the last. With a low of -70 and a loudest of -30, a
        // frame at -58 passes.
        if (db[k] >= low + 10.0 && db[k] >= loudest - 40.0 && static_cast<long long>(k) - lastBurst >= 12) {
            ++bursts;
            lastBurst = static_cast<long long>(k);
        }
    }
    return bursts;
}

// Estimates rate and depth on each held stretch and returns the medians, so one odd stretch has
// little weight. With no stretch of 600 ms both are 0, which stretches == 0 tells apart from a
// measurement.
VibratoFigures vibrato(const std::vector<float>& hz) {
    VibratoFigures v;
    std::vector<double> rates, depths;
    const int n = static_cast<int>(hz.size());
    int k = 0;
    while (k < n) {
        if (hz[static_cast<std::size_t>(k)] <= 0.0f) {
            ++k;
            continue;
        }
        // A held stretch: voiced, no step above 60 cents between frames, no drift of a semitone from its start.
        int j = k + 1;
        while (j < n && hz[static_cast<std::size_t>(j)] > 0.0f &&
               std::fabs(cents(hz[static_cast<std::size_t>(j)]) - cents(hz[static_cast<std::size_t>(j - 1)])) < 60.0 &&
               std::fabs(cents(hz[static_cast<std::size_t>(j)]) - cents(hz[static_cast<std::size_t>(k)])) < 100.0)
            ++j;
        // At least 60 frames remain, so with 15 taken off each end the residual holds 30 values or
        // more and the division by its size is sound.
        if (j - k >= 60) {
            // The slow line (a 250 ms moving mean) taken away leaves the vibrato; 150 ms off each end.
            std::vector<double> c;
            for (int i = k; i < j; ++i)
                c.push_back(cents(hz[static_cast<std::size_t>(i)]));
            std::vector<double> residual;
            for (int i = 15; i + 15 < static_cast<int>(c.size()); ++i) {
                double s = 0.0;
                int cnt = 0;
                // 25 frames centred on i. Because i stays 15 frames from either end, the window
                // does not leave the stretch.
                for (int t = i - 12; t <= i + 12; ++t) {
                    s += c[static_cast<std::size_t>(t)];
                    ++cnt;
                }
                residual.push_back(c[static_cast<std::size_t>(i)] - s / cnt);
            }
            double sq = 0.0;
            for (double r : residual)
                sq += r * r;
            const double rms = std::sqrt(sq / static_cast<double>(residual.size()));
            // Rate from crossings of a small band around 0 (a quarter of the rms), counted once per swing.
            int crossings = 0, side = 0;
            for (double r : residual) {
                // Values inside the band give 0 and leave side as it was, so jitter around the
                // zero line does not add crossings.
                const int s = r > 0.25 * rms ? 1 : (r < -0.25 * rms ? -1 : 0);
                if (s != 0 && s != side) {
                    if (side != 0)
                        ++crossings;
                    side = s;
                }
            }
            const double seconds = residual.size() * kFrameSeconds;
            // A cycle crosses twice: 22 crossings in 2 s give 0.5 * 22 / 2 = 5.5 Hz.
            rates.push_back(0.5 * crossings / seconds);
            // A sine's amplitude is the square root of 2 times its rms, so an rms of 35.4 cents
            // reads as +-50 cents.
            depths.push_back(std::sqrt(2.0) * rms);
        }
        k = j;
    }
    v.stretches = static_cast<int>(rates.size());
    v.rateHz = median(rates);
    v.depthCents = median(depths);
    return v;
}

// For each legato move of the lead, takes the nearest move of the voice in the same direction,
// from 200 ms before to 300 ms after. Both tracks must start at the same moment. A lag is positive
// when the voice is late: lead at frame 100.0 and voice at 104.5 give 45 ms.
LagFigures noteChangeLag(const std::vector<float>& leadHz, const std::vector<float>& voiceHz) {
    const std::vector<Move> lead = legatoMoves(leadHz), voice = legatoMoves(voiceHz);
    std::vector<double> lags;
    for (const Move& m : lead) {
        double best = 1e9;
        for (const Move& v : voice) {
            const double lag = (v.at - m.at) * kFrameSeconds * 1000.0;
            const bool sameWay = (v.size > 0.0) == (m.size > 0.0);
            if (sameWay && lag >= -200.0 && lag <= 300.0 && std::fabs(lag) < std::fabs(best))
                best = lag;
        }
        // best keeps its huge starting value when nothing matched; such a lead move is left out
        // instead of counting as a lag.
        if (best < 1e8)
            lags.push_back(best);
    }
    return summarise(lags);
}

// Times the voice's entry against each phrase of the lead. The lead's track finds the phrases by a
// gate; then both onsets are located by the same rule, so the gate's own delay does not enter the
// lag.
LagFigures phraseOnsetLag(const std::vector<float>& leadDb, const std::vector<float>& voiceDb) {
    std::vector<double> lags;
    if (leadDb.empty() || voiceDb.empty())
        return summarise(lags);
    // An onset is the first frame within 20 dB of the loudest of the half second that follows it, so that a
    // soft entry is timed by its own phrase and not by the loudest moment of the whole take.
    auto onsetNear = [](const std::vector<float>& db, long long from, long long to) -> long long {
        const long long n = static_cast<long long>(db.size());
        from = std::max(0LL, from);
        for (long long j = from; j <= to && j < n; ++j) {
            float loudest = db[static_cast<std::size_t>(j)];
            for (long long t = j; t < std::min(n, j + 50); ++t)
                loudest = std::max(loudest, db[static_cast<std::size_t>(t)]);
            // With the coming half second peaking at -35 dB, a frame at -60 is too soft and one at
            // -50 is the onset. The test against -150 keeps silence, which frameLevels() marks as
            // -200, from matching itself.
            if (loudest > -150.0f && db[static_cast<std::size_t>(j)] >= loudest - 20.0f)
                return j;
        }
        return -1;
    };
    const float leadGate = *std::max_element(leadDb.begin(), leadDb.end()) - 30.0f;
    int quiet = 25; // the start counts as after a pause
    for (std::size_t k = 0; k < leadDb.size(); ++k) {
        if (leadDb[k] < leadGate) {
            ++quiet;
            continue;
        }
        // Only the first loud frame after 250 ms below the gate starts a phrase; shorter dips stay
        // inside it.
        if (quiet >= 25) {
            const auto at = static_cast<long long>(k);
            // Looks back up to 100 ms, since a soft entry can begin before it passes a gate set
            // from the loudest moment of the take.
            const long long lead = onsetNear(leadDb, at - 10, at);
            // The voice may enter from 200 ms before to 400 ms after the gate opens. No onset
            // gives -1, which the check below rejects.
            const long long voice = onsetNear(voiceDb, at - 20, at + 40);
            // A voice already sounding before the lead's phrase has no onset of its own here.
            if (lead >= 0 && voice > std::max(0LL, at - 20))
                lags.push_back((static_cast<double>(voice) - static_cast<double>(lead)) * kFrameSeconds * 1000.0);
        }
        quiet = 0;
    }
    return summarise(lags);
}

// The rms level in dB of each whole 10 ms frame, taken after the channels are averaged, so parts
// in opposite phase cancel here. An incomplete last frame is dropped.
std::vector<float> frameLevels(const std::vector<const std::vector<float>*>& channels, double rate) {
    std::vector<float> out;
    if (!usable(rate))
        return out;
    const std::vector<float> m = mean(channels);
    const auto frame = static_cast<std::size_t>(kFrameSeconds * rate);
    for (std::size_t s = 0; frame > 0 && s + frame <= m.size(); s += frame) {
        double e = 0.0;
        for (std::size_t i = s; i < s + frame; ++i)
            e += static_cast<double>(m[i]) * m[i];
        e /= static_cast<double>(frame);
        // Silence becomes -200 rather than minus infinity, which keeps the gates and differences
        // built on these levels finite.
        out.push_back(e > 1e-20 ? static_cast<float>(10.0 * std::log10(e)) : -200.0f);
    }
    return out;
}

std::vector<float> pitchTrack(const std::vector<const std::vector<float>*>& channels, double rate) {
    std::vector<float> hz, clarity;
    trackPitch(mean(channels), rate, hz, clarity);
    // Frames of low clarity become 0, the mark for unvoiced that vibrato() and legatoMoves() test
    // for.
    for (std::size_t i = 0; i < hz.size(); ++i)
        if (clarity[i] < 0.6f)
            hz[i] = 0.0f;
    return hz;
}

// Each row names a figure, the stems it applies to ("all", "sections" or one stem's name), the
// limits, whether it is checked, and the reason. The figure text must match figureOf() or
// spreadOf() exactly; a misspelt one yields no value, so its row would vanish without a message. A
// figure may have two rows, one checked and a stricter one that is only printed.
const std::vector<Bound>& bounds() {
    static const std::vector<Bound> kBounds = {
        {"true peak dBTP", "all", -200.0, 0.0, true, "no clipping, sample peaks or between them"},
        {"clicks", "all", 0.0, 0.0, true, "no clicks"},
        {"samples not numbers", "all", 0.0, 0.0, true, "every sample a number"},
        {"tail correlation", "Room", -0.2, 0.2, true, "the hall's tail neither cancels nor folds in mono"},
        {"tail correlation 500-2000 Hz", "Room", -0.2, 0.2, true, "nor in the band of the voices"},
        {"tail mono dB", "Room", -4.0, 0.0, true, "the tail keeps its level in mono"},
        // A spaced main pair hears each singer of a section standing to one side as one arrival 0.6-1.3 ms
        // apart at its two capsules (the stage and the pair as they are laid out), which costs a high section
        // some 6 dB in mono; below that something cancels that should not.
        {"singing mono dB", "sections", -7.0, 0.0, true, "a section does not cancel in mono"},
        {"singing mono dB", "sections", -4.5, 0.0, false, "a section of many singers survives mono"},
        // The singers' pitch glides to a new note as a damped spring whose midpoint comes about 0.65 of the
        // note's settle time (some 45 ms) after the note, on top of their human timing.
        {"note-change lag ms", "sections", -40.0, 100.0, true, "the choir moves with the lead"},
        {"note-change lag ms", "sections", -40.0, 40.0, false, "the choir's note changes meet the lead's"},
        // Human timing (up to 110 ms late) and attack times (up to 160 ms) let a section's vowel arrive well
        // after the lead's; a median beyond this is a latency.
        {"phrase-onset lag ms", "sections", -60.0, 120.0, true, "the choir enters with the lead"},
        {"section loudness spread LU", "sections", 0.0, 3.0, false, "no section far over the others"},
        // The development voice is dark by its own formulas; what air the mix has comes from breath and
        // consonants that the STUDIO shaping keeps (about -30.3 dB; the stage's air and distance take 1-2.5 dB
        // of the parts' own). Below the floor something takes them away.
        {"energy above 4 kHz dB", "Full Choir", -31.5, 0.0, true, "the STUDIO voice keeps the air"},
        {"energy above 4 kHz dB", "Full Choir", -30.0, 0.0, false, "air and consonants in the mix"},
        {"consonant bursts", "sections", 4.0, 1e9, true, "every section sings its consonants"},
        {"vibrato Hz", "sections", 5.0, 6.5, false, "vibrato audible in every section"},
    };
    return kBounds;
}

// Returns false, with value untouched, for an unknown name and for a figure that was not measured,
// so report() skips the row. A note-change median needs at least 3 moves, a phrase-onset median a
// single phrase.
bool figureOf(const StemFigures& s, const std::string& figure, double& value) {
    if (figure == "true peak dBTP")
        value = s.truePeak;
    else if (figure == "samples not numbers")
        value = s.broken;
    else if (figure == "clicks")
        value = s.clicks;
    else if (figure == "tail correlation" && s.tail.measured)
        value = s.tail.correlation;
    else if (figure == "tail correlation 500-2000 Hz" && s.tailMid.measured)
        value = s.tailMid.correlation;
    else if (figure == "tail mono dB" && s.tail.measured)
        value = s.tail.monoDb;
    else if (figure == "singing mono dB" && s.singing.measured)
        value = s.singing.monoDb;
    else if (figure == "note-change lag ms" && s.change.count >= 3)
        value = s.change.median;
    else if (figure == "phrase-onset lag ms" && s.onset.count >= 1)
        value = s.onset.median;
    else if (figure == "energy above 4 kHz dB")
        value = s.highBand;
    else if (figure == "consonant bursts")
        value = s.bursts;
    else if (figure == "vibrato Hz" && s.vib.stretches > 0)
        value = s.vib.rateHz;
    else
        return false;
    return true;
}

// The one figure that needs the stems together: loudest section less quietest. Silent sections are
// ignored and at least two others are needed; -14.0 and -16.5 LUFS give 2.5.
bool spreadOf(const std::vector<StemFigures>& stems, const std::string& figure, double& value) {
    if (figure != "section loudness spread LU")
        return false;
    double hi = kNegInf, lo = -kNegInf;
    int n = 0;
    for (const StemFigures& s : stems)
        if (s.section && std::isfinite(s.lufs)) {
            hi = std::max(hi, s.lufs);
            lo = std::min(lo, s.lufs);
            ++n;
        }
    if (n < 2)
        return false;
    value = hi - lo;
    return true;
}

// Needs files named "... - NAME.wav". A bad stem is skipped with a message on stderr, while a bad
// lead or an empty result fails with error set. Records are appended to out only at the end, so a
// failure leaves it as it was.
bool measureFolder(const std::string& folder, const std::string& leadPath, long long trim,
                   std::vector<StemFigures>& out, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_regular_file(ec) && entry.path().extension() == ".wav" &&
            entry.path().filename().string().find(" - ") != std::string::npos)
            files.push_back(entry.path());
    if (ec) {
        error = "cannot read the folder " + folder;
        return false;
    }
    // Directory order is unspecified. Sorting fixes the order of the report and decides which stem
    // comes first and so sets the rate.
    std::sort(files.begin(), files.end());

    struct Stem {
        std::string name;
        WavData wav;
        std::size_t broken = 0; // samples that were not numbers
    };
    std::vector<Stem> stems;
    for (const fs::path& p : files) {
        Stem s;
        const std::string file = p.filename().string();
        // The last separator counts, so "Song - Take 2 - Room.wav" is the stem "Room". The 3 and 4
        // below are the lengths of " - " and ".wav".
        const std::size_t dash = file.rfind(" - ");
        s.name = file.substr(dash + 3, file.size() - dash - 3 - 4);
        if (!readWav(p.string(), s.wav) || s.wav.channels.empty() || !usable(s.wav.sampleRate)) {
            std::fprintf(stderr, "skipped %s: not a readable WAV file\n", file.c_str());
            continue;
        }
        // A mono file is doubled, because the measures below read channels 0 and 1 without a
        // check.
        if (s.wav.channels.size() == 1)
            s.wav.channels.push_back(s.wav.channels[0]);
        // A float file may hold samples no speaker plays: they are counted (a fault) and measured as silence.
        for (auto& c : s.wav.channels)
            for (float& v : c)
                if (!std::isfinite(v)) {
                    // Replaced before any measuring, since one such value would stay in the
                    // recursive filters and the running sums and spoil everything after it.
                    v = 0.0f;
                    ++s.broken;
                }
        stems.push_back(std::move(s));
    }
    if (stems.empty()) {
        error = "no stem (\"... - NAME.wav\") could be read in " + folder;
        return false;
    }
    // Nothing is resampled, and one rate is used for all the frame sizes and ranges below, so
    // stems at another rate are dropped.
    const double rate = stems[0].wav.sampleRate;
    std::vector<Stem> sameRate;
    for (Stem& s : stems) {
        if (std::fabs(s.wav.sampleRate - rate) > 0.5)
            std::fprintf(stderr, "skipped %s: its rate differs from the other stems'\n", s.name.c_str());
        else
            sameRate.push_back(std::move(s));
    }
    stems = std::move(sameRate);
    std::size_t length = 0;
    for (const Stem& s : stems)
        length = std::max(length, s.wav.channels[0].size());

    // The lead on the stems' time line.
    std::vector<float> lead;
    if (!leadPath.empty()) {
        WavData w;
        if (!readWav(leadPath, w) || w.channels.empty()) {
            error = "cannot read the lead " + leadPath;
            return false;
        }
        if (std::fabs(w.sampleRate - rate) > 0.5) {
            error = "the lead's rate differs from the stems'";
            return false;
        }
        lead.assign(length, 0.0f);
        for (std::size_t i = 0; i < length; ++i) {
            // trim is where the lead's first sample falls on the stems' time line: with 480, stem
            // sample 480 takes lead sample 0 and the ones before it stay silent. A negative trim
            // cuts off the lead's start.
            const long long j = static_cast<long long>(i) - trim;
            if (j >= 0 && j < static_cast<long long>(w.channels[0].size()))
                lead[i] = w.channels[0][static_cast<std::size_t>(j)];
        }
    }

    // Any name other than these three counts as a section, so a new kind of mix stem must be added
    // here or it will be judged by the section bounds.
    auto isSection = [](const std::string& name) {
        return name != "Full Choir" && name != "Room" && name != "Lead on Stage";
    };
    // When the choir sings: the lead's own span, or without a lead the span of the loudest section stems.
    std::vector<float> activity;
    if (!lead.empty()) {
        activity = frameLevels({&lead}, rate);
    } else {
        std::vector<const std::vector<float>*> sections;
        for (const Stem& s : stems)
            if (isSection(s.name))
                sections.push_back(&s.wav.channels[0]);
        // A folder with mixes only falls back on its first stem.
        if (sections.empty())
            sections.push_back(&stems[0].wav.channels[0]);
        activity = frameLevels(sections, rate);
    }
    const auto frame = static_cast<std::size_t>(kFrameSeconds * rate);
    std::size_t first = 0, last = 0;
    if (!activity.empty()) {
        // Only the first and last frames within 35 dB of the loudest matter; pauses between them
        // stay in the range.
        const float gate = *std::max_element(activity.begin(), activity.end()) - 35.0f;
        bool any = false;
        for (std::size_t k = 0; k < activity.size(); ++k)
            if (activity[k] >= gate) {
                if (!any)
                    first = k;
                last = k;
                any = true;
            }
    }
    // The last active frame is included, hence the + 1. At 48 kHz, frames 50 to 949 give samples
    // 24000 to 456000, and the tail window runs from 470400 to 576000.
    const std::size_t singFrom = first * frame, singTo = (last + 1) * frame;
    const std::size_t tailFrom = singTo + static_cast<std::size_t>(0.3 * rate);
    const std::size_t tailTo = singTo + static_cast<std::size_t>(2.5 * rate);

    std::vector<float> leadHz, leadDb;
    if (!lead.empty()) {
        leadHz = pitchTrack({&lead}, rate);
        leadDb = frameLevels({&lead}, rate);
    }
    for (const Stem& s : stems) {
        const auto& l = s.wav.channels[0];
        const auto& r = s.wav.channels[1];
        StemFigures f;
        f.name = s.name;
        f.section = isSection(s.name);
        f.broken = static_cast<double>(s.broken);
        f.lufs = integratedLoudness({&l, &r}, rate);
        f.truePeak = std::max(truePeakDb(l, rate), truePeakDb(r, rate));
        f.highBand = highBandRatioDb(l, r, rate, singFrom, singTo);
        f.singing = pairFigures(l, r, rate, singFrom, singTo);
        // The tail is measured only if its whole window lies in the file. Otherwise it stays
        // unmeasured and its bounds are skipped, so a short render does not fail them.
        if (tailTo <= l.size()) {
            f.tail = pairFigures(l, r, rate, tailFrom, tailTo);
            // Filtered over the full length before the window is cut, so the filters' start does
            // not reach the tail.
            f.tailMid = pairFigures(midBand(l, rate), midBand(r, rate), rate, tailFrom, tailTo, 0.0);
        }
        f.clicks = countClicks(l, rate) + countClicks(r, rate);
        f.bursts = countBursts(l, r, rate, singFrom, singTo);
        // Pitch and timing are taken for sections only; for the other stems these fields keep
        // their defaults.
        if (f.section) {
            const std::vector<float> hz = pitchTrack({&l, &r}, rate);
            f.vib = vibrato(hz);
            if (!lead.empty()) {
                f.change = noteChangeLag(leadHz, hz);
                f.onset = phraseOnsetLag(leadDb, frameLevels({&l, &r}, rate));
            }
        }
        out.push_back(f);
    }
    return true;
}

// Prints the figures, then each bound, and returns how many checked figures lie outside. Figures
// that could not be measured print no bound line, so 0 means that nothing measured failed, not
// that everything was measured.
int report(const std::vector<StemFigures>& stems, bool haveLead) {
    auto num = [](double v) {
        char b[32];
        if (!std::isfinite(v))
            std::snprintf(b, sizeof b, "%s", v < 0 ? "-inf" : "inf");
        else
            std::snprintf(b, sizeof b, "%.2f", v);
        // Returned as a string by value; the temporary lives until the printf statement ends, so
        // its c_str() may be passed directly.
        return std::string(b);
    };
    for (const StemFigures& s : stems) {
        std::printf("%s\n", s.name.c_str());
        if (s.broken > 0)
            std::printf("  %.0f samples are not numbers (measured as silence)\n", s.broken);
        std::printf("  loudness %s LUFS, true peak %s dBTP, energy above 4 kHz %s dB, clicks %d, consonant bursts %d\n",
                    num(s.lufs).c_str(), num(s.truePeak).c_str(), num(s.highBand).c_str(), s.clicks, s.bursts);
        if (s.singing.measured)
            std::printf("  singing: correlation %s, mono %s dB, cross-correlation peak %s at %s ms\n",
                        num(s.singing.correlation).c_str(), num(s.singing.monoDb).c_str(),
                        num(s.singing.peakCorrelation).c_str(), num(s.singing.peakLagMs).c_str());
        if (s.tail.measured)
            std::printf("  tail: correlation %s, mono %s dB; in 500-2000 Hz correlation %s, mono %s dB\n",
                        num(s.tail.correlation).c_str(), num(s.tail.monoDb).c_str(),
                        num(s.tailMid.correlation).c_str(), num(s.tailMid.monoDb).c_str());
        if (s.section) {
            std::printf("  vibrato %s Hz +-%s cents (%d held stretches)\n", num(s.vib.rateHz).c_str(),
                        num(s.vib.depthCents).c_str(), s.vib.stretches);
            if (haveLead) {
                std::printf("  phrase onsets against the lead: median %s ms (s.d. %s, %s..%s, %d onsets)\n",
                            num(s.onset.median).c_str(), num(s.onset.spread).c_str(), num(s.onset.least).c_str(),
                            num(s.onset.most).c_str(), s.onset.count);
                std::printf("  note changes against the lead: median %s ms (s.d. %s, %s..%s, %d changes)\n",
                            num(s.change.median).c_str(), num(s.change.spread).c_str(), num(s.change.least).c_str(),
                            num(s.change.most).c_str(), s.change.count);
            }
        }
    }
    int failures = 0;
    std::printf("Bounds:\n");
    for (const Bound& b : bounds()) {
        std::vector<std::pair<std::string, double>> values;
        double v = 0.0;
        // The spread is tried first because it belongs to the whole set; any other name makes it
        // return false, and the figure is then read stem by stem.
        if (spreadOf(stems, b.figure, v)) {
            values.emplace_back("sections", v);
        } else {
            for (const StemFigures& s : stems) {
                const std::string which = b.stems;
                const bool applies = which == "all" || (which == "sections" && s.section) || which == s.name;
                if (applies && figureOf(s, b.figure, v))
                    values.emplace_back(s.name, v);
            }
        }
        for (const auto& [stem, value] : values) {
            // Both limits are inclusive. A row that is not on is printed but does not count: a
            // singing mono level of -5.0 dB is ok in the checked row from -7.0 and only listed in
            // the one from -4.5.
            const bool inside = value >= b.low && value <= b.high;
            const char* verdict = !b.on ? "not checked yet" : (inside ? "ok" : "OUT OF BOUNDS");
            if (b.on && !inside)
                ++failures;
            std::printf("  %-28s %-12s %10s in [%s, %s]: %s (%s)\n", b.figure, stem.c_str(), num(value).c_str(),
                        num(b.low).c_str(), b.high > 1e8 ? "..." : num(b.high).c_str(), verdict, b.why);
        }
    }
    // The first text has no conversion in it; printf then ignores the extra argument.
    std::printf(failures == 0 ? "Every checked figure is within its bounds.\n"
                              : "%d figure(s) out of bounds.\n",
                failures);
    return failures;
}

} // namespace quillmora::listen
