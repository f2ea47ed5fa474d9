#include "harmony/KeyEstimation.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quillmora {

namespace {

using Profile = std::array<double, 12>;

// Krumhansl-Kessler probe-tone profiles, index = semitones above the tonic.
constexpr Profile kMajorProfile = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr Profile kMinorProfile = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

// Log-probabilities of scale degrees among all sung notes and among phrase-final notes.
constexpr Profile kSungMajor = {-1.7291, -3.4541, -1.5853, -3.0824, -1.8905, -3.0408,
                                -3.7028, -2.1701, -3.5986, -2.4842, -3.5615, -2.7579};
constexpr Profile kSungMinor = {-2.0561, -3.5673, -2.5151, -1.9766, -3.5204, -1.8638,
                                -3.2817, -1.8137, -2.6897, -3.6942, -2.1285, -3.5992};
constexpr Profile kEndMajor = {-1.8056, -3.6365, -1.2765, -2.9129, -2.2856, -3.9441,
                               -4.0690, -2.0760, -3.5885, -2.6219, -4.1271, -2.3442};
constexpr Profile kEndMinor = {-2.0237, -3.4907, -2.6009, -1.9018, -3.4862, -1.9833,
                               -2.9657, -1.7923, -2.7140, -3.6321, -2.2313, -3.5975};

constexpr double kSungWeight = 7.7266;
constexpr double kEndWeight = 0.5992;
constexpr double kMinorBonus = 1.2;

// A profile centred on its mean, with its sum of squares, so a correlation needs one pass over the histogram.
struct CentredProfile {
    Profile centred{};
    double sumSquares = 0.0;
};

constexpr CentredProfile centre(const Profile& p) {
    double mean = 0.0;
    for (double v : p)
        mean += v;
    mean /= 12.0;
    CentredProfile c;
    for (std::size_t k = 0; k < 12; ++k) {
        c.centred[k] = p[k] - mean;
        c.sumSquares += c.centred[k] * c.centred[k];
    }
    return c;
}

constexpr CentredProfile kMajorCentred = centre(kMajorProfile);
constexpr CentredProfile kMinorCentred = centre(kMinorProfile);

// Pearson correlation between the histogram rotated to the tonic and the profile; 0 without variance.
double correlate(const float histogram[12], const CentredProfile& profile, int tonic) noexcept {
    double mean = 0.0;
    for (int k = 0; k < 12; ++k)
        mean += histogram[k];
    mean /= 12.0;
    double cross = 0.0;
    double squares = 0.0;
    for (int k = 0; k < 12; ++k) {
        const double x = histogram[(tonic + k) % 12] - mean;
        cross += x * profile.centred[static_cast<std::size_t>(k)];
        squares += x * x;
    }
    if (squares <= 0.0 || profile.sumSquares <= 0.0)
        return 0.0;
    return cross / std::sqrt(squares * profile.sumSquares);
}

// Pitch classes of the major scale on s: the diatonic set that a major key on s and the minor key on s - 3
// share.
std::uint16_t diatonicSet(int s) noexcept {
    std::uint16_t mask = 0;
    for (int step : {0, 2, 4, 5, 7, 9, 11})
        mask = static_cast<std::uint16_t>(mask | (1u << ((s + step) % 12)));
    return mask;
}

constexpr int minorSet(int tonic) noexcept { return (tonic + 3) % 12; }

template <typename Bins>
double total(const Bins& h) noexcept {
    double t = 0.0;
    for (int k = 0; k < 12; ++k)
        t += h[k];
    return t;
}

// Share of the histogram inside each diatonic set, and the largest share (at least 0).
template <typename Bins>
double diatonicFits(const Bins& h, double t, std::array<double, 12>& fit) noexcept {
    double maxFit = 0.0;
    for (int s = 0; s < 12; ++s) {
        const std::uint16_t set = diatonicSet(s);
        double in = 0.0;
        for (int p = 0; p < 12; ++p)
            if ((set >> p) & 1u)
                in += h[p];
        fit[static_cast<std::size_t>(s)] = in / t;
        maxFit = std::max(maxFit, fit[static_cast<std::size_t>(s)]);
    }
    return maxFit;
}

double majorScore(const float h[12], const std::array<double, 12>& fit, double maxFit, int t) noexcept {
    return correlate(h, kMajorCentred, t) - 10.0 * (maxFit - fit[static_cast<std::size_t>(t)]);
}

double minorScore(const float h[12], const std::array<double, 12>& fit, double maxFit, int t) noexcept {
    return correlate(h, kMinorCentred, t) - 10.0 * (maxFit - fit[static_cast<std::size_t>(minorSet(t))]);
}

// Every candidate key scored, with the best score per diatonic set and the overall winner.
struct HistogramScores {
    std::array<double, 12> setBest{};
    double best = -100.0;
    KeyScale winner;
    int winnerSet = 0;
};

HistogramScores scoreAllKeys(const float h[12], double t) noexcept {
    std::array<double, 12> fit{};
    const double maxFit = diatonicFits(h, t, fit);
    HistogramScores r;
    r.setBest.fill(-100.0);
    for (int tonic = 0; tonic < 12; ++tonic) {
        for (int minor = 0; minor < 2; ++minor) {
            const double score = minor ? minorScore(h, fit, maxFit, tonic) : majorScore(h, fit, maxFit, tonic);
            const int set = minor ? minorSet(tonic) : tonic;
            r.setBest[static_cast<std::size_t>(set)] = std::max(r.setBest[static_cast<std::size_t>(set)], score);
            if (score > r.best) {
                r.best = score;
                r.winner = KeyScale{tonic, minor ? ScaleType::Minor : ScaleType::Major};
                r.winnerSet = set;
            }
        }
    }
    return r;
}

// Pitch classes that some but not all of the given sets contain and that are rare in the histogram.
template <typename Bins>
std::uint16_t doubtfulNotes(std::uint16_t unionSet, std::uint16_t intersection, const Bins& h, double t) noexcept {
    std::uint16_t rare = 0;
    for (int p = 0; p < 12; ++p)
        if (h[p] < 0.015 * t)
            rare = static_cast<std::uint16_t>(rare | (1u << p));
    return static_cast<std::uint16_t>(unionSet & ~intersection & rare & 0x0fff);
}

} // namespace

float keyScore(const float histogram[12], KeyScale key) noexcept {
    const double t = total(histogram);
    if (!(t > 0.0))
        return -2.0f;
    std::array<double, 12> fit{};
    const double maxFit = diatonicFits(histogram, t, fit);
    const int tonic = pitchClass(key.tonic);
    return static_cast<float>(isMinorType(key.scale) ? minorScore(histogram, fit, maxFit, tonic)
                                                     : majorScore(histogram, fit, maxFit, tonic));
}

KeyEstimate estimateKeyFromHistogram(const float histogram[12]) noexcept {
    const double t = total(histogram);
    if (!(t > 0.0))
        return KeyEstimate{};
    const HistogramScores r = scoreAllKeys(histogram, t);
    double runnerUp = -100.0;
    for (int s = 0; s < 12; ++s)
        if (s != r.winnerSet)
            runnerUp = std::max(runnerUp, r.setBest[static_cast<std::size_t>(s)]);
    const double confidence = std::clamp(5.0 * (r.best - runnerUp), 0.0, 1.0) * std::clamp(r.best + 0.5, 0.0, 1.0);
    return KeyEstimate{r.winner, static_cast<float>(confidence), static_cast<float>(r.best)};
}

std::uint16_t ambiguousNotes(const float histogram[12], float threshold) noexcept {
    const double t = total(histogram);
    if (!(t > 0.0))
        return 0;
    const HistogramScores r = scoreAllKeys(histogram, t);
    std::uint16_t unionSet = 0;
    std::uint16_t intersection = 0x0fff;
    for (int s = 0; s < 12; ++s) {
        if (r.setBest[static_cast<std::size_t>(s)] >= r.best - threshold) {
            unionSet = static_cast<std::uint16_t>(unionSet | diatonicSet(s));
            intersection = static_cast<std::uint16_t>(intersection & diatonicSet(s));
        }
    }
    return doubtfulNotes(unionSet, intersection, histogram, t);
}

bool singsLeadingTone(const float histogram[12], KeyScale key) noexcept {
    const int tonic = pitchClass(key.tonic);
    const float raised = histogram[(tonic + 11) % 12];
    const float lowered = histogram[(tonic + 10) % 12];
    return raised > lowered && raised > 0.0f;
}

KeyEstimate estimateKey(const std::vector<LeadNote>& notes, double sampleRate, std::uint16_t* ambiguous) {
    if (ambiguous != nullptr)
        *ambiguous = 0;

    std::array<double, 12> sung{};
    std::array<double, 12> ending{};
    double t = 0.0;
    double endTotal = 0.0;
    const std::int64_t finalGap = secondsToSamples(0.25, sampleRate);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const LeadNote& n = notes[i];
        const auto pc = static_cast<std::size_t>(pitchClass(n.note));
        sung[pc] += n.length;
        t += n.length;
        const bool last = i + 1 == notes.size();
        if (last || subtractSamples(notes[i + 1].start, addSamples(n.start, n.length)) >= finalGap) {
            const double w = std::min(1.5, static_cast<double>(n.length) / sampleRate);
            ending[pc] += w;
            endTotal += w;
        }
    }
    if (notes.empty() || !(t > 0.0))
        return KeyEstimate{};

    std::array<double, 12> fit{};
    const double maxFit = diatonicFits(sung, t, fit);

    // score[2 * tonic + minor]; keys outside the best-fitting diatonic sets never win.
    constexpr double kExcluded = -1e9;
    std::array<double, 24> score{};
    double best = kExcluded;
    int winner = 0;
    for (int tonic = 0; tonic < 12; ++tonic) {
        for (int minor = 0; minor < 2; ++minor) {
            const int k = 2 * tonic + minor;
            const int set = minor ? minorSet(tonic) : tonic;
            if (fit[static_cast<std::size_t>(set)] < maxFit - 0.02 - 0.000001) {
                score[static_cast<std::size_t>(k)] = kExcluded;
                continue;
            }
            const Profile& s = minor ? kSungMinor : kSungMajor;
            const Profile& e = minor ? kEndMinor : kEndMajor;
            double sungTerm = 0.0;
            double endTerm = 0.0;
            for (int pc = 0; pc < 12; ++pc) {
                const auto degree = static_cast<std::size_t>(pitchClass(pc - tonic));
                sungTerm += s[degree] * sung[static_cast<std::size_t>(pc)];
                endTerm += e[degree] * ending[static_cast<std::size_t>(pc)];
            }
            double v = kSungWeight * sungTerm / t;
            if (endTotal > 0.0)
                v += kEndWeight * endTerm / endTotal;
            if (minor)
                v += kMinorBonus;
            score[static_cast<std::size_t>(k)] = v;
            if (v > best) {
                best = v;
                winner = k;
            }
        }
    }

    const int winnerTonic = winner / 2;
    const bool winnerMinor = (winner % 2) != 0;
    const int winnerSet = winnerMinor ? minorSet(winnerTonic) : winnerTonic;

    // Share of the likelihood held by the winner's diatonic set (the winner and its relative key).
    double y = 0.0;
    double p = 0.0;
    for (int k = 0; k < 24; ++k) {
        const double v = score[static_cast<std::size_t>(k)];
        if (v <= -1e8)
            continue;
        const double e = std::exp(v - best);
        y += e;
        const int set = (k % 2) ? minorSet(k / 2) : k / 2;
        if (set == winnerSet)
            p += e;
    }
    const double confidence = std::clamp((p / y - 0.324) / 0.676, 0.0, 1.0);

    if (ambiguous != nullptr) {
        std::uint16_t unionSet = 0;
        std::uint16_t intersection = 0x0fff;
        for (int k = 0; k < 24; ++k) {
            if (score[static_cast<std::size_t>(k)] >= best - 4.0) {
                const std::uint16_t set = diatonicSet((k % 2) ? minorSet(k / 2) : k / 2);
                unionSet = static_cast<std::uint16_t>(unionSet | set);
                intersection = static_cast<std::uint16_t>(intersection & set);
            }
        }
        *ambiguous = doubtfulNotes(unionSet, intersection, sung, t);
    }

    const KeyScale key{winnerTonic, winnerMinor ? ScaleType::Minor : ScaleType::Major};
    return KeyEstimate{key, static_cast<float>(confidence), static_cast<float>(best)};
}

} // namespace quillmora
