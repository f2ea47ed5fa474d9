/*
 * Decides which choir parts are really sung and rebuilds the others from those singers' raw
 * samples. makeFasterPlan compares pitch curves to form lines, then gives each unsung member a
 * source and, where possible, a fallback with a similar average delay behind the lead. setUpMade
 * turns one such choice into time maps, a crossfade curve and a timbre correction, once the caller
 * knows whose raw output exists. readMade and readMadeAt then resample through those maps and need
 * a Made that was set up successfully. Pitch is changed purely by reading speed, so readMapOf must
 * constantly trade staying in tune against staying in time.
 */
#include "studio/FasterPlan.h"

#include "studio/MelSpectrum.h"
#include "studio/StudioDumps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <set>

namespace quillmora::studio {

namespace {

constexpr int kFrameSamples = AiSinger::kSamplesPerFrame; // 10 ms at 48 kHz
constexpr int kKernelCrossings = 8;
constexpr int kKernelSteps = 512;
constexpr double kReadScale = 0.9;

// Sums the power series of the modified Bessel function. Each term is the previous one times (x /
// 2k) squared, so no factorial is computed, and the loop ends once a term no longer matters to the
// sum.
double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < 1e-12 * sum)
            break;
    }
    return sum;
}

// Kaiser-windowed sinc (8 zero crossings, beta 6.5) at 512 steps per crossing.
const std::vector<float>& readKernel() {
    static const std::vector<float> table = [] {
        // The two extra entries stay zero. kernelAt reads entry i + 1, and for the largest i,
        // 4095, that is entry 4096, so the interpolation runs smoothly to zero without a bounds
        // test.
        std::vector<float> t(kKernelCrossings * kKernelSteps + 2, 0.0f);
        const double norm = besselI0(6.5);
        for (std::size_t i = 0; i < t.size(); ++i) {
            const double u = static_cast<double>(i) / kKernelSteps;
            // Beyond the last crossing r would exceed 1 and the square root below would get a
            // negative number.
            if (u >= kKernelCrossings)
                continue;
            const double sinc = u == 0.0 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
            const double r = u / kKernelCrossings;
            t[i] = static_cast<float>(sinc * besselI0(6.5 * std::sqrt(1.0 - r * r)) / norm);
        }
        return t;
    }();
    return table;
}

// Takes a distance, so u must not be negative. It interpolates between neighbouring table entries:
// u = 1.001 becomes x = 512.512, which mixes entries 512 and 513 with weights 0.488 and 0.512.
float kernelAt(double u) {
    if (u >= kKernelCrossings)
        return 0.0f;
    const std::vector<float>& t = readKernel();
    const double x = u * kKernelSteps;
    const auto i = static_cast<std::size_t>(x);
    const double w = x - static_cast<double>(i);
    return static_cast<float>(t[i] * (1.0 - w) + t[i + 1] * w);
}

// Unsigned distance, 100 per semitone. Both pitches must be above zero, so callers test for voiced
// frames first.
double cents(float a, float b) { return std::abs(1200.0 * std::log2(static_cast<double>(a) / b)); }

// Takes the nearest 10 ms frame, so 0.014 s reads frame 1. Times outside the curve give 0, the
// same value as an unvoiced frame, and callers need no separate range test.
float pitchAt(const std::vector<float>& pitch, double seconds) {
    const long long k = std::llround(100.0 * seconds);
    return k >= 0 && k < static_cast<long long>(pitch.size()) ? pitch[static_cast<std::size_t>(k)] : 0.0f;
}

// Uses the curve point at or before the given time, with times outside the curve held at its first
// or last point. The level curve must have a point, because size() - 1 wraps when it is empty;
// callers test usableRequest first.
bool requestSingsAt(const PrerenderResult::Request& r, double seconds) {
    const double p = std::max(0.0, std::trunc(seconds * r.curveRate));
    const auto q = static_cast<std::size_t>(std::min(p, static_cast<double>(r.level.size() - 1)));
    return !requestQuietAt(r, q);
}

// The default line test's counts.
void lineCounts(const std::vector<float>& a, const std::vector<float>& b, int& common, int& apart) {
    common = 0;
    apart = 0;
    int run = 0;
    const std::size_t n = std::min(a.size(), b.size());
    // Runs one step past the end on purpose: at k == n the pair counts as not voiced, which closes
    // a run that lasts until the final frame.
    for (std::size_t k = 0; k <= n; ++k) {
        const bool both = k < n && a[k] > 0.0f && b[k] > 0.0f;
        if (both)
            ++common;
        if (both && cents(b[k], a[k]) >= 150.0) {
            ++run;
            continue;
        }
        // Only runs of at least 20 frames, 200 ms, count as apart. Two singers who change note 150
        // ms from each other add 15 frames to common and none to apart, so loose timing alone does
        // not split a line.
        if (run >= 20)
            apart += run;
        run = 0;
    }
}

// The pitch that results from reading the source at the map's local speed. If the source sings 200
// Hz and the map advances 0.011 s over this 10 ms frame, the listener hears 220 Hz. Frames without
// a following map entry give 0.
double heardPitch(const AiPrep& s, const std::vector<double>& map, std::size_t f) {
    if (f + 1 >= map.size())
        return 0.0;
    return pitchAt(s.pitch, map[f]) * (map[f + 1] - map[f]) / 0.01;
}

void printStatistics(const AiPreparation& prep, const FasterPlan& plan, const PlanInputs& in) {
    const int n = prep.size();
    const double rate = in.guideRate;
    // A map stays empty for a part that sings itself or lacks a preparation; the loops below use
    // emptiness to tell made parts from sung ones.
    std::vector<std::vector<double>> maps(static_cast<std::size_t>(n));
    std::size_t longest = 0;
    for (int i = 0; i < n; ++i) {
        if (const AiPrep* p = prep.get(i)) {
            longest = std::max(longest, p->pitch.size());
            const int s = plan.sourceOf[static_cast<std::size_t>(i)];
            if (s >= 0 && prep.get(s) != nullptr)
                maps[static_cast<std::size_t>(i)] = readMapOf(*p, *prep.get(s), rate);
        }
    }
    double arranged = 0.0, heard = 0.0;
    int arrangedFrames = 0, heardFrames = 0;
    for (std::size_t f = 0; f < longest; ++f) {
        // Sets of rounded semitone numbers, 69 for 440 Hz, so parts in unison count as one note.
        // Frames where nobody is voiced are left out of the averages.
        std::set<long long> a, h;
        for (int i = 0; i < n; ++i) {
            const AiPrep* p = prep.get(i);
            if (p == nullptr || f >= p->pitch.size())
                continue;
            const auto note = [](double hz) { return std::llround(69.0 + 12.0 * std::log2(hz / 440.0)); };
            if (p->pitch[f] > 0.0f)
                a.insert(note(p->pitch[f]));
            const int s = plan.sourceOf[static_cast<std::size_t>(i)];
            const double hz = s >= 0 && !maps[static_cast<std::size_t>(i)].empty()
                                  ? heardPitch(*prep.get(s), maps[static_cast<std::size_t>(i)], f)
                                  : p->pitch[f];
            if (hz > 0.0)
                h.insert(note(hz));
        }
        if (!a.empty()) {
            arranged += static_cast<double>(a.size());
            ++arrangedFrames;
        }
        if (!h.empty()) {
            heard += static_cast<double>(h.size());
            ++heardFrames;
        }
    }
    std::printf("  notes sounding at once (average): %.2f as arranged, %.2f as heard\n",
                arrangedFrames > 0 ? arranged / arrangedFrames : 0.0, heardFrames > 0 ? heard / heardFrames : 0.0);

    std::array<long long, 4> frames{}, off{}, other{};
    long long allFrames = 0, allOff = 0, allOther = 0;
    double momentSum = 0.0;
    long long momentCount = 0;
    for (int i = 0; i < n; ++i) {
        const int s = plan.sourceOf[static_cast<std::size_t>(i)];
        const AiPrep* p = prep.get(i);
        if (s < 0 || p == nullptr || maps[static_cast<std::size_t>(i)].empty())
            continue;
        const AiPrep& src = *prep.get(s);
        const std::vector<double>& map = maps[static_cast<std::size_t>(i)];
        const auto sec = static_cast<std::size_t>(std::clamp((*in.parts)[static_cast<std::size_t>(i)].section, 0, 3));
        int run = 0;
        // Adds a stretch on a wrong note only when it lasted 10 frames or more. It has to be
        // called at each unvoiced or matching frame and once after the loop, or a stretch at the
        // very end would be lost.
        const auto closeRun = [&] {
            if (run >= 10) {
                other[sec] += run;
                allOther += run;
            }
            run = 0;
        };
        for (std::size_t f = 0; f < p->pitch.size(); ++f) {
            // Compares the ideal moment from sourceTime with the position the map really reached,
            // which shows how much timing was given up for pitch.
            momentSum += std::abs(sourceTime(p, &src, 0.01 * static_cast<double>(f), rate) - map[f]);
            ++momentCount;
            const float own = p->pitch[f];
            if (!(own > 0.0f)) {
                closeRun();
                continue;
            }
            ++frames[sec];
            ++allFrames;
            const double h = heardPitch(src, map, f);
            if (!(h > 0.0) || cents(static_cast<float>(h), own) > 50.0) {
                ++off[sec];
                ++allOff;
            }
            // Uses the source's pitch before the speed change. A large gap here means the
            // performer sang another note, even where the read speed bends it onto the right
            // pitch.
            const float raw = pitchAt(src.pitch, map[f]);
            if (raw > 0.0f && cents(raw, own) >= 150.0)
                ++run;
            else
                closeRun();
        }
        closeRun();
    }
    const auto pct = [](long long a, long long b) { return b > 0 ? 100.0 * static_cast<double>(a) / b : 0.0; };
    std::printf("  made parts off their own notes (> 50 cents): %.1f %% of %lld frames (by section %.1f, %.1f, %.1f, "
                "%.1f %%); on another note for 100 ms or more: %.1f %% (by section %.1f, %.1f, %.1f, %.1f %%)\n",
                pct(allOff, allFrames), allFrames, pct(off[0], frames[0]), pct(off[1], frames[1]),
                pct(off[2], frames[2]), pct(off[3], frames[3]), pct(allOther, allFrames), pct(other[0], frames[0]),
                pct(other[1], frames[1]), pct(other[2], frames[2]), pct(other[3], frames[3]));
    std::printf("  made parts on their notes: %.1f ms on average from their own performers' moments\n",
                momentCount > 0 ? 1000.0 * momentSum / static_cast<double>(momentCount) : 0.0);

    std::array<int, 5> bins{};
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const AiPrep* a = prep.get(i);
            const AiPrep* b = prep.get(j);
            if (a == nullptr || b == nullptr ||
                (*in.parts)[static_cast<std::size_t>(i)].section != (*in.parts)[static_cast<std::size_t>(j)].section)
                continue;
            // A pair with no voiced frame in common gets a share of 1.0 and so lands in the last
            // bin.
            const double share = apartShare(a->pitch, b->pitch);
            ++bins[share <= 0.0 ? 0 : share < 0.01 ? 1 : share < 0.03 ? 2 : share < 0.1 ? 3 : 4];
        }
    std::printf("  pairs of parts in a section on different notes for 200 ms or longer: never %d, < 1 %% %d, "
                "1 - 3 %% %d, 3 - 10 %% %d, 10 %% + %d of the time\n",
                bins[0], bins[1], bins[2], bins[3], bins[4]);
}

} // namespace

// The delay curve is in guide samples and contentLag in seconds: a delay of 2400 at 48000 Hz with
// a lag of 0.01 s gives 0.04 s. The value is stepped rather than interpolated, and times past the
// curve keep its last point.
double trailOf(const AiPrep* x, double tau, double guideRate) {
    if (x == nullptr || !x->shaping.leadWords || x->shaping.request == nullptr || x->shaping.request->delay.empty())
        return 0.0;
    const PrerenderResult::Request& r = *x->shaping.request;
    const double p = std::max(0.0, std::trunc(std::max(0.0, tau * r.curveRate)));
    const auto q = static_cast<std::size_t>(std::min(p, static_cast<double>(r.delay.size() - 1)));
    return static_cast<double>(r.delay[q]) / guideRate - x->shaping.contentLag;
}

double sourceTime(const AiPrep* m, const AiPrep* s, double t, double guideRate) {
    const double lead = t - trailOf(m, t, guideRate);
    return lead + trailOf(s, lead + trailOf(s, lead, guideRate), guideRate);
}

// Walks through the source frame by frame, choosing a reading speed from the pitch ratio and the
// timing error so far. Each branch gives a speed above zero, so positions only move forward. The
// extra last entry lets every frame have an end position to interpolate towards.
std::vector<double> readMapOf(const AiPrep& m, const AiPrep& s, double guideRate) {
    const std::size_t n = m.pitch.size();
    std::vector<double> out(n + 1);
    double pos = sourceTime(&m, &s, 0.0, guideRate);
    out[0] = pos;
    const bool oldRead = switchSet("QUILLMORA_STUDIO_AI_OLD_READ");
    const PrerenderResult::Request* req = m.shaping.request;
    const bool usable = usableRequest(req);
    // A timing nudge of at most 0.3 %, about 5 cents, small enough to keep the pitch close. The
    // limit is reached at an error of 1.5 ms, so larger errors are worked off slowly over many
    // frames.
    const auto c = [](double x) { return 1.0 + std::clamp(2.0 * x, -0.003, 0.003); };
    for (std::size_t i = 0; i < n; ++i) {
        const double target = sourceTime(&m, &s, 0.01 * static_cast<double>(i), guideRate);
        const double e = m.pitch[i];
        const double h = pitchAt(s.pitch, pos);
        // Zero means that one side is unvoiced; it falls outside every ratio window below, so such
        // frames are steered by timing alone.
        const double r = e > 0.0 && h > 0.0 ? e / h : 0.0;
        const double err = target - pos;
        double rate = 1.0;
        if (oldRead) {
            rate = r > 0.89 && r < 1.12 && std::abs(err) < 0.05 ? r * c(err)
                                                                 : 1.0 + std::clamp(err / 0.05, -0.08, 0.08);
        } else if (r > 0.84 && r < 1.19) {
            // Within about three semitones the made part's pitch wins. With 220 Hz wanted, 200 Hz
            // in the source and the read 1 ms late, the speed is 1.1 * 1.002 = 1.1022.
            rate = r * c(err);
        } else if (r > 0.5 && r < 2.0 && std::abs(err) < 0.06) {
            // Up to an octave away the pitch is still matched, but only while the read is within
            // 60 ms of its target. At a ratio of 1.5 it gains 5 ms per frame, so after about 12
            // frames timing takes over.
            rate = r;
        } else if (usable && !requestSingsAt(*req, pos)) {
            rate = 1.0 + std::clamp(err / 0.05, -0.5, 1.0);
        } else {
            // Aims to close the error in 50 ms, with the speed change capped at a quarter. A read
            // 10 ms late runs at 1.2 and recovers 2 ms in this frame.
            rate = 1.0 + std::clamp(err / 0.05, -0.25, 0.25);
        }
        pos += 0.01 * rate;
        out[i + 1] = pos;
    }
    return out;
}

// Windowed-sinc resampling at the positions given by the map. from must not be negative, since it
// becomes a map index. The result always has to - from samples, or none for an inverted range, and
// is silent when there is no input or the map has no interval.
std::vector<float> readAtRange(const float* src, std::int64_t first, std::int64_t held, const std::vector<double>& map,
                               std::int64_t from, std::int64_t to) {
    std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(to - from, 0)), 0.0f);
    if (src == nullptr || held < 1 || map.size() < 2)
        return out;
    const double reach = kKernelCrossings / kReadScale;
    const auto last = static_cast<double>(map.size() - 2);
    for (std::int64_t i = from; i < to; ++i) {
        // Past the end of the map the position freezes at its last entry. Inside it is
        // interpolated: output sample 720 is frame 1.5, halfway between map[1] and map[2].
        const double f = std::min(static_cast<double>(i) / kFrameSamples, last + 1.0);
        const auto a = static_cast<std::size_t>(std::min(std::floor(f), last));
        const double w = std::min(f - static_cast<double>(a), 1.0);
        const double x = (map[a] * (1.0 - w) + map[a + 1] * w) * AiSinger::kSampleRate;
        // The window is cut to the samples still held; anything outside counts as silence. A
        // caller that drops samples too early therefore gets a quieter or empty result, not an
        // error.
        const auto j0 = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(x - reach)), first);
        const auto j1 = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(x + reach)), first + held - 1);
        double sum = 0.0;
        for (std::int64_t j = j0; j <= j1; ++j)
            sum += src[j - first] * kernelAt(std::abs(x - static_cast<double>(j)) * kReadScale);
        // The stretched kernel sums to about 1 / 0.9 over the samples, so this factor brings the
        // gain back to one.
        out[static_cast<std::size_t>(i - from)] = static_cast<float>(kReadScale * sum);
    }
    return out;
}

// Both tests want about one second of shared voiced frames before they trust a match; the old one
// looks at every second frame, hence 50 instead of 100. With a limit of 0.01, 3000 shared frames
// allow 30 apart, enough for one 200 ms run, while 1000 allow none.
bool sameLine(const std::vector<float>& a, const std::vector<float>& b, double apartLimit, bool oldRead) {
    if (oldRead) {
        int common = 0, close = 0;
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t k = 0; k < n; k += 2)
            if (a[k] > 0.0f && b[k] > 0.0f) {
                ++common;
                if (cents(b[k], a[k]) < 80.0)
                    ++close;
            }
        return common >= 50 && close >= 0.7 * common;
    }
    int common = 0, apart = 0;
    lineCounts(a, b, common, apart);
    return common >= 100 && apart <= common * apartLimit;
}

double apartShare(const std::vector<float>& a, const std::vector<float>& b) {
    int common = 0, apart = 0;
    lineCounts(a, b, common, apart);
    // No shared frames is reported as fully apart, since nothing shows that the two agree.
    return common > 0 ? static_cast<double>(apart) / common : 1.0;
}

FasterPlan makeFasterPlan(const AiPreparation& prep, const PlanInputs& in, int aiSung, bool profile) {
    const int n = prep.size();
    const auto N = static_cast<std::size_t>(n);
    const std::vector<Part>& parts = *in.parts;
    FasterPlan plan;
    plan.sourceOf.assign(N, -1);
    plan.fallbackOf.assign(N, -1);
    plan.sourceNeeded.assign(N, 0);
    plan.meanTrail.assign(N, 0.0);

    for (int i = 0; i < n; ++i) {
        const AiPrep* p = prep.get(i);
        if (p == nullptr)
            continue;
        const double d = static_cast<double>(p->shaping.guideSamples) / in.guideRate;
        double sum = 0.0;
        int count = 0;
        // Samples the trail four times a second over the guide's length. The average is used only
        // to rank and pair singers, so a coarse grid is enough.
        for (double t = 0.0; t < d; t += 0.25, ++count)
            sum += trailOf(p, t, in.guideRate);
        plan.meanTrail[static_cast<std::size_t>(i)] = count > 0 ? sum / count : 0.0;
    }

    const std::string apartText = switchText("QUILLMORA_STUDIO_AI_LINE_APART");
    // Text that is not a number reads as 0, which tolerates no run apart; infinite or NaN values
    // return to the default.
    double limit = apartText.empty() ? 0.01 : std::atof(apartText.c_str());
    if (!std::isfinite(limit))
        limit = 0.01;
    const bool oldRead = switchSet("QUILLMORA_STUDIO_AI_OLD_READ");
    for (int i = 0; i < n; ++i) {
        const AiPrep* p = prep.get(i);
        if (p == nullptr)
            continue;
        bool joined = false;
        for (auto& line : plan.lines) {
            // A part is compared with the first member alone and joins the first line that fits,
            // so the grouping depends on part order and two later members may differ more from
            // each other. Parts without a preparation enter no line, which is why prep.get(j) can
            // be used directly here.
            const int j = line.front();
            if (parts[static_cast<std::size_t>(j)].section == parts[static_cast<std::size_t>(i)].section &&
                sameLine(p->pitch, prep.get(j)->pitch, limit, oldRead)) {
                line.push_back(i);
                joined = true;
                break;
            }
        }
        if (!joined)
            plan.lines.push_back({i});
    }

    std::array<int, 4> members{};
    for (const auto& line : plan.lines)
        members[static_cast<std::size_t>(std::clamp(parts[static_cast<std::size_t>(line.front())].section, 0, 3))] +=
            static_cast<int>(line.size());
    int q[4] = {0, 0, 0, 0};
    const std::string sections = switchText("QUILLMORA_STUDIO_AI_SUNG_SECTIONS");
    if (!sections.empty() && switchIntegers(sections, q, 4)) {
        for (int s = 0; s < 4; ++s)
            plan.sectionQuota[static_cast<std::size_t>(s)] = std::clamp(q[s], 0, PhraseCache::kTracks);
    } else {
        // Shares out aiSung by weighted section size. With 10 parts in each section and aiSung =
        // 20, W is 46 and the quotas are 7, 7, 3 and 3. Rounding and the minimum of one per
        // occupied section can make the total differ from aiSung.
        const double w[4] = {1.6, 1.6, 0.7, 0.7};
        double W = 0.0;
        for (int s = 0; s < 4; ++s)
            W += w[s] * members[static_cast<std::size_t>(s)];
        W = std::max(1.0, W);
        for (int s = 0; s < 4; ++s) {
            const int m = members[static_cast<std::size_t>(s)];
            plan.sectionQuota[static_cast<std::size_t>(s)] =
                m == 0 ? 0 : std::max(1, static_cast<int>(std::lround(m * aiSung * w[s] / W)));
        }
    }

    for (const auto& line : plan.lines) {
        const auto s = static_cast<std::size_t>(std::clamp(parts[static_cast<std::size_t>(line.front())].section, 0, 3));
        const int size = static_cast<int>(line.size());
        // The line's share of its section's quota: a line of 6 among 10 members with a quota of 7
        // gets round(4.2) = 4. At least one member is sung even with a quota of 0, because the
        // others need a source.
        const int k = std::clamp(static_cast<int>(std::lround(static_cast<double>(plan.sectionQuota[s]) * size /
                                                              std::max(members[s], 1))),
                                 1, size);
        if (k >= size)
            continue;
        std::vector<int> sorted = line;
        std::stable_sort(sorted.begin(), sorted.end(), [&](int a, int b) {
            return plan.meanTrail[static_cast<std::size_t>(a)] < plan.meanTrail[static_cast<std::size_t>(b)];
        });
        std::vector<int> sung;
        // Takes the middle of k equal slices of the order by trail, so the sung parts cover early
        // and late singers alike. For 10 members and k = 3 these are positions 1, 5 and 8. As k is
        // below size, the steps are longer than one and no member is picked twice.
        for (int g = 0; g < k; ++g)
            sung.push_back(sorted[static_cast<std::size_t>(
                std::min(size - 1, static_cast<int>(std::trunc((g + 0.5) * size / k))))]);
        for (int p : line) {
            if (std::find(sung.begin(), sung.end(), p) != sung.end())
                continue;
            // The nearest trail makes the best source because the read then starts close to the
            // made part's own moments. The stable sort settles ties by the order in sung, which
            // keeps the plan repeatable. With one sung member there is no fallback.
            std::vector<int> byDistance = sung;
            const double own = plan.meanTrail[static_cast<std::size_t>(p)];
            std::stable_sort(byDistance.begin(), byDistance.end(), [&](int a, int b) {
                return std::abs(plan.meanTrail[static_cast<std::size_t>(a)] - own) <
                       std::abs(plan.meanTrail[static_cast<std::size_t>(b)] - own);
            });
            plan.sourceOf[static_cast<std::size_t>(p)] = byDistance[0];
            if (byDistance.size() >= 2)
                plan.fallbackOf[static_cast<std::size_t>(p)] = byDistance[1];
        }
    }
    int made = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (plan.sourceOf[i] >= 0) {
            ++made;
            // Fallbacks are marked as well as sources, since setUpMade may blend them in or use
            // one as the main source.
            plan.sourceNeeded[static_cast<std::size_t>(plan.sourceOf[i])] = 1;
        }
        if (plan.fallbackOf[i] >= 0)
            plan.sourceNeeded[static_cast<std::size_t>(plan.fallbackOf[i])] = 1;
    }

    if (profile) {
        const auto nameOf = [&](int i) -> const char* {
            const int s = parts[static_cast<std::size_t>(i)].singer;
            return s >= 0 && static_cast<std::size_t>(s) < in.singers->size()
                       ? (*in.singers)[static_cast<std::size_t>(s)].name.c_str()
                       : "";
        };
        std::printf("  a big choir faster: %d lines, %d parts sung by their AI singers (by section %d, %d, %d, %d), %d "
                    "made from them\n",
                    static_cast<int>(plan.lines.size()), n - made, plan.sectionQuota[0], plan.sectionQuota[1],
                    plan.sectionQuota[2], plan.sectionQuota[3], made);
        for (int i = 0; i < n; ++i) {
            const int s = plan.sourceOf[static_cast<std::size_t>(i)];
            if (s < 0)
                continue;
            const int f = plan.fallbackOf[static_cast<std::size_t>(i)];
            std::printf("    slot %2d (%s) from slot %2d (%s), %.0f ms later; else slot %d\n",
                        parts[static_cast<std::size_t>(i)].slot, nameOf(i), parts[static_cast<std::size_t>(s)].slot,
                        nameOf(s),
                        (plan.meanTrail[static_cast<std::size_t>(i)] - plan.meanTrail[static_cast<std::size_t>(s)]) *
                            1000.0,
                        f >= 0 ? parts[static_cast<std::size_t>(f)].slot : -1);
        }
        printStatistics(prep, plan, in);
        std::fflush(stdout);
    }
    return plan;
}

// sourceRaw and fallbackRaw tell whether those parts' raw output can be used. If the source's
// cannot, the fallback takes its place and nothing backs it up; if neither can, made is cleared
// and the result is false. True does not promise a timbre correction, which may stay empty.
bool setUpMade(Made& made, int m, const FasterPlan& plan, const AiPreparation& prep, const PlanInputs& in,
               bool sourceRaw, bool fallbackRaw) {
    const auto M = static_cast<std::size_t>(m);
    int o = -1, l = -1;
    const bool haveFallback = plan.fallbackOf[M] >= 0 && fallbackRaw;
    if (sourceRaw) {
        o = plan.sourceOf[M];
        l = haveFallback ? plan.fallbackOf[M] : -1;
    } else if (haveFallback) {
        o = plan.fallbackOf[M];
    }
    const AiPrep* pm = prep.get(m);
    if (o < 0 || pm == nullptr || prep.get(o) == nullptr || (l >= 0 && prep.get(l) == nullptr)) {
        made = Made{};
        return false;
    }
    // Repeated calls with the same choice keep the finished maps. When the choice changes,
    // everything is rebuilt, because the maps, blend and timbre all belong to one particular pair
    // of singers.
    if (made.source == o && made.fallback == l && !made.readMap.empty())
        return true;
    const double rate = in.guideRate;
    made = Made{};
    made.source = o;
    made.fallback = l;
    made.readMap = readMapOf(*pm, *prep.get(o), rate);
    const std::size_t D = pm->pitch.size();
    made.fallbackBlend.assign(D + 1, 0.0f);
    if (l >= 0) {
        made.fallbackMap = readMapOf(*pm, *prep.get(l), rate);
        const PrerenderResult::Request* rm = pm->shaping.request;
        const PrerenderResult::Request* ro = prep.get(o)->shaping.request;
        const PrerenderResult::Request* rl = prep.get(l)->shaping.request;
        std::vector<std::uint8_t> use(D + 1, 0);
        bool any = false;
        for (std::size_t i = 0; i <= D; ++i) {
            // The fallback is wanted only where the made part sings, the source is silent and the
            // fallback sings at its own mapped time. Without a usable request a part counts as
            // singing, so a source of unknown state is never replaced.
            const bool mSings = !usableRequest(rm) || requestSingsAt(*rm, 0.01 * static_cast<double>(i));
            const bool oSilent = usableRequest(ro) && !requestSingsAt(*ro, made.readMap[i]);
            const bool lSings = !usableRequest(rl) || requestSingsAt(*rl, made.fallbackMap[i]);
            use[i] = mSings && oSilent && lSings ? 1 : 0;
            any = any || use[i] != 0;
        }
        if (any) {
            const auto L = static_cast<long long>(D + 1);
            std::vector<float> v(D + 1, 0.0f);
            // Widens each flagged frame by two on both sides before the averaging below. A single
            // flagged frame 100 then keeps full weight and gets ramps of 0.8, 0.6, 0.4 and 0.2 on
            // either side; averaging alone would leave it at 0.2.
            for (long long i = 0; i < L; ++i)
                for (long long k = std::max(0LL, i - 2); k <= std::min(L - 1, i + 2); ++k)
                    if (use[static_cast<std::size_t>(k)] != 0)
                        v[static_cast<std::size_t>(i)] = 1.0f;
            for (long long i = 0; i < L; ++i) {
                double s = 0.0;
                int c = 0;
                for (long long k = std::max(0LL, i - 2); k <= std::min(L - 1, i + 2); ++k, ++c)
                    s += v[static_cast<std::size_t>(k)];
                made.fallbackBlend[static_cast<std::size_t>(i)] = static_cast<float>(s / c);
            }
        }
    }

    const std::string strengthText = switchText("QUILLMORA_STUDIO_AI_TIMBRE");
    double F = strengthText.empty() ? 0.5 : std::atof(strengthText.c_str());
    F = std::isfinite(F) ? std::clamp(F, 0.0, 1.0) : 0.5;
    const std::vector<Part>& parts = *in.parts;
    const Part& part = parts[M];
    const auto tractOf = [&](int x) { return parts[static_cast<std::size_t>(x)].tract; };
    // The correction is left out unless every singer involved has a neutral tract factor and the
    // class and profile data exist. The maps are complete by now, so the part can still be made
    // without it.
    const bool skip = switchSet("QUILLMORA_STUDIO_AI_NO_TIMBRE") || F <= 0.0 || part.frames < 1 ||
                      tractOf(m) != 1.0f || tractOf(o) != 1.0f || (l >= 0 && tractOf(l) != 1.0f) ||
                      in.classes == nullptr || in.classes->empty() || in.profiles == nullptr;
    if (skip)
        return true;
    const int frames = part.frames;
    const auto N = static_cast<long long>(in.classes->size());
    const auto singerOf = [&](int x) { return parts[static_cast<std::size_t>(x)].singer; };
    if (singerOf(m) < 0 || singerOf(o) < 0 || (l >= 0 && singerOf(l) < 0))
        return true;
    std::vector<float> diff(static_cast<std::size_t>(frames) * kMelBands);
    std::vector<float> em(kMelBands), eo(kMelBands), el(kMelBands);
    for (int i = 0; i < frames; ++i) {
        const auto fi = static_cast<std::size_t>(i);
        float w = 0.0f;
        if (l >= 0) {
            // Converts the middle of mel frame i to a 10 ms frame, so the timbre mix follows the
            // same crossfade as the audio.
            const long long at = std::clamp(std::llround((512.0 * i + 256.0) / kAnalysisRate * 100.0), 0LL,
                                            static_cast<long long>(D));
            w = made.fallbackBlend[static_cast<std::size_t>(at)];
        }
        // Classes are indexed on the lead's time, so the part's lag is taken off first; the clamp
        // keeps early and late frames on the first and last class.
        const long long cf = std::clamp(std::llround((512.0 * i / kAnalysisRate - part.lag) * kContentRate), 0LL, N - 1);
        const int cls = (*in.classes)[static_cast<std::size_t>(cf)];
        const float hz = fi < part.f0.size() ? part.f0[fi] : 0.0f;
        const float level = fi < part.levels.size() ? part.levels[fi] : 0.0f;
        in.profiles->envelope(singerOf(m), cls, hz, level, em.data());
        in.profiles->envelope(singerOf(o), cls, hz, level, eo.data());
        // Filled only when it is needed; otherwise el still holds an earlier frame, which the mix
        // below must not read.
        if (w > 0.0f)
            in.profiles->envelope(singerOf(l), cls, hz, level, el.data());
        for (int b = 0; b < kMelBands; ++b) {
            const auto fb = static_cast<std::size_t>(b);
            const float mix = w > 0.0f ? (1.0f - w) * eo[fb] + w * el[fb] : eo[fb];
            // How far the made singer's envelope lies from what the read audio already carries, at
            // the same class, pitch and level.
            diff[fb * static_cast<std::size_t>(frames) + fi] = em[fb] - mix;
        }
    }
    made.timbre.assign(diff.size(), 0.0f);
    for (int b = 0; b < kMelBands; ++b)
        for (int i = 0; i < frames; ++i) {
            // Averages over up to five neighbouring frames in time so that class changes do not
            // make the timbre jump, then scales by the strength: a steady difference of 6 at
            // strength 0.5 is stored as 3.
            double s = 0.0;
            int c = 0;
            for (int k = std::max(0, i - 2); k <= std::min(frames - 1, i + 2); ++k, ++c)
                s += diff[static_cast<std::size_t>(b) * static_cast<std::size_t>(frames) + static_cast<std::size_t>(k)];
            made.timbre[static_cast<std::size_t>(b) * static_cast<std::size_t>(frames) + static_cast<std::size_t>(i)] =
                static_cast<float>(F * s / c);
        }
    return true;
}

// For complete outputs, which start at sample 0. An empty fallback reads as silence.
std::vector<float> readMade(const Made& made, const std::vector<float>& source, const std::vector<float>& fallback,
                            std::int64_t from, std::int64_t to) {
    return readMadeAt(made, MadeInput{source.data(), 0, static_cast<std::int64_t>(source.size())},
                      MadeInput{fallback.data(), 0, static_cast<std::int64_t>(fallback.size())}, from, to);
}

std::vector<float> readMadeAt(const Made& made, const MadeInput& source, const MadeInput& fallback, std::int64_t from,
                              std::int64_t to) {
    std::vector<float> out = readAtRange(source.samples, source.first, source.held, made.readMap, from, to);
    const std::vector<float>& blend = made.fallbackBlend;
    if (made.fallback < 0 || blend.size() < 2)
        return out;
    const auto count = static_cast<std::int64_t>(blend.size());
    const std::int64_t f0 = std::clamp<std::int64_t>(from / kFrameSamples, 0, count - 1);
    // One frame beyond the range is included because the crossfade interpolates towards the next
    // frame's weight. Samples 4800 to 9599 check frames 10 to 21.
    const std::int64_t f1 = std::clamp<std::int64_t>(to / kFrameSamples + 1, 0, count - 1);
    bool some = false;
    for (std::int64_t f = f0; f <= f1 && !some; ++f)
        some = blend[static_cast<std::size_t>(f)] > 0.0f;
    // The second resampling costs as much as the first, so it is skipped when the fallback has no
    // weight in this range.
    if (!some)
        return out;
    const std::vector<float> fb =
        readAtRange(fallback.samples, fallback.first, fallback.held, made.fallbackMap, from, to);
    for (std::size_t j = 0; j < out.size(); ++j) {
        const double x = static_cast<double>(from + static_cast<std::int64_t>(j)) / kFrameSamples;
        // Stops at the second last entry so that a + 1 exists; beyond the curve the last weight is
        // held.
        const auto a = static_cast<std::size_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(x), 0, count - 2));
        const double w = std::min(x - static_cast<double>(a), 1.0);
        const double u = blend[a] * (1.0 - w) + blend[a + 1] * w;
        // Linear crossfade with weights that sum to one: u = 0.25 keeps three quarters of the
        // source. Both reads cover the same from and to, so index j is the same moment in each.
        out[j] = static_cast<float>((1.0 - u) * out[j] + u * fb[j]);
    }
    return out;
}

} // namespace quillmora::studio
