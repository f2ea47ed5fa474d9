/*
 * Turns the guide audio of each sung slot into the measurements in its Part record. partsOf first
 * makes one record per slot that holds a guide, then analyseSlots runs analyseSlot on them through
 * the worker pool, with one template serving both guide stores. Inside a slot the order matters:
 * resampling makes the audio that the spectrum, level and loudness steps read, the mel step sets
 * the frame count that sizes pitch and levels, and the audio is freed last. Tasks write to nothing
 * shared but the done counter and the progress fraction. classifyContent is independent of the
 * parts.
 */
#include "studio/SlotAnalysis.h"

#include "analysis/Phoneme.h"
#include "analysis/PitchTracker.h"
#include "studio/ContentEncoder.h"
#include "studio/MelSpectrum.h"
#include "studio/Resample.h"
#include "studio/StudioRender.h"
#include "studio/StudioWorkers.h"
#include "voices/Choir.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace quillmora::studio {

namespace {

// In samples at 44.1 kHz: four mel hops of 512, so the windows of neighbouring frames overlap.
constexpr int kLevelWindow = 2048;
constexpr int kTrackerHopsPerSecond = 100;
constexpr float kQuietRequest = 0.01f; // a request level at or below this is not sung
// The fraction reached when the last part is analysed. The streaming render's preparation counts
// on from the same 0.28, so the two must change together.
constexpr float kProgressEnd = 0.28f;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count()) /
           1e9;
}

// Restarts t after printing, so each printed time covers one step; without profiling t is left as
// it was.
void printStep(bool profile, int slot, const char* label, Clock::time_point& t) {
    if (!profile)
        return;
    std::printf("    slot %2d %-12s %.3f s\n", slot, label, secondsSince(t));
    t = Clock::now();
}

// Pearson correlation of a[0..n) and b[0..n); -1 when either does not vary.
double correlation(const float* a, const float* b, std::size_t n) {
    if (n == 0)
        return -1.0;
    double ma = 0.0, mb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= static_cast<double>(n);
    mb /= static_cast<double>(n);
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double da = a[i] - ma, db = b[i] - mb;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    // Written as negated comparisons so that a NaN sum also ends here and not in the division.
    if (!(saa > 0.0) || !(sbb > 0.0))
        return -1.0;
    return sab / std::sqrt(saa * sbb);
}

// Samples the request's curves at the middle of each mel frame. Each curve must hold at least one
// value, which analyseSlot checks: with count 0 the upper clamp bound would be -1, below the lower
// one. Times past the end take the last value.
void pitchFromRequest(Part& part, const PrerenderResult::Request& r) {
    const std::size_t count = std::min({r.f0.size(), r.level.size(), r.phoneme.size()});
    for (int i = 0; i < part.frames; ++i) {
        // Frame 100 is centred at (51200 + 256) / 44100 = 1.1668 s, which at a curveRate of 100
        // rounds to index 117.
        const double t = (static_cast<double>(kMelHop) * i + kMelHop / 2) / kAnalysisRate;
        const long p = std::clamp(std::lround(t * r.curveRate), 0L, static_cast<long>(count) - 1);
        const auto u = static_cast<std::size_t>(p);
        part.f0[static_cast<std::size_t>(i)] =
            voicedPhoneme(r.phoneme[u]) && r.level[u] > kQuietRequest ? r.f0[u] : 0.0f;
    }
}

// Tracks the guide at its own rate, not the resampled copy, and takes the tracker value nearest to
// the start of each mel frame. An empty track leaves f0 at the zeros analyseSlot put there.
void pitchFromTracking(Part& part, const std::vector<float>& guide, double guideRate) {
    trackPitch(guide, guideRate, part.pitchTrack, part.clarity);
    const auto n = static_cast<double>(part.pitchTrack.size());
    if (part.pitchTrack.empty())
        return;
    for (int i = 0; i < part.frames; ++i) {
        // Frame 100 starts at 51200 / 44100 = 1.161 s and so takes tracker value 116.
        const double at = std::nearbyint((static_cast<double>(kMelHop) * i / kAnalysisRate) * kTrackerHopsPerSecond);
        const auto k = static_cast<std::size_t>(std::clamp(at, 0.0, n - 1.0));
        part.f0[static_cast<std::size_t>(i)] = part.pitchTrack[k];
    }
}

// Unvoiced frames hold 0 Hz; the 30 Hz floor keeps them out of the median and out of log2. With no
// voiced frame the result is 60, the same as the field's default.
float medianNoteOf(const std::vector<float>& f0) {
    std::vector<float> notes;
    for (const float f : f0)
        if (f > 30.0f)
            notes.push_back(69.0f + 12.0f * std::log2(f / 440.0f));
    if (notes.empty())
        return 60.0f;
    // With an even count this is the upper of the two middle notes: 57 and 69 give 69.
    const auto mid = notes.begin() + static_cast<std::ptrdiff_t>(notes.size() / 2);
    std::nth_element(notes.begin(), mid, notes.end());
    return *mid;
}

template <class Sung>
std::vector<Part> partsWhere(const Sung& sung, ChoirType choir) {
    const ChoirTypeProfile& profile = choirTypeProfile(choir);
    std::vector<Part> parts;
    for (int s = 0; s < PhraseCache::kTracks; ++s) {
        if (!sung(s))
            continue;
        Part p;
        p.slot = s;
        // Slots are numbered section by section: with 24 to a section, slot 50 falls in section 2.
        p.section = s / kMaxSingersPerSection;
        p.kind = static_cast<std::uint8_t>(profile.sections[static_cast<std::size_t>(p.section)].kind);
        parts.push_back(std::move(p));
    }
    return parts;
}

// `guideOf(slot)` gives the slot's guide, by reference or as a value the task holds while it analyses.
template <class GuideOf>
void analyseEach(std::vector<Part>& parts, const GuideOf& guideOf, double guideRate, const RequestTable& requests,
                 const std::vector<float>& leadLoudness, int workers, bool profile, const SlotProgress& progress) {
    const int n = static_cast<int>(parts.size());
    parallelFor(n, workers, [&](int i) {
        Part& part = parts[static_cast<std::size_t>(i)];
        // A slot outside the request table gets no request, so its pitch is tracked from the
        // guide.
        const PrerenderResult::Request* request =
            part.slot >= 0 && part.slot < PhraseCache::kTracks ? requests[static_cast<std::size_t>(part.slot)]
                                                                : nullptr;
        analyseSlot(part, guideOf(part.slot), guideRate, request, leadLoudness, profile);
        if (progress.publish && progress.progress != nullptr && progress.done != nullptr) {
            // fetch_add returns the count before this task, hence the + 1. Relaxed order is
            // enough, since the counter guards no other data. From a start of 0.2 with four parts,
            // the second to finish stores 0.2 + 0.08 x 0.5 = 0.24.
            const int done = progress.done->fetch_add(1, std::memory_order_relaxed) + 1;
            const float share = std::min(1.0f, static_cast<float>(done) / static_cast<float>(std::max(n, 1)));
            progress.progress->fraction.exchange(progress.start + (kProgressEnd - progress.start) * share);
        }
    });
}

} // namespace

std::vector<Part> partsOf(const PhraseCache& guides, ChoirType choir) {
    return partsWhere([&](int s) { return !guides.track(s).empty(); }, choir);
}

std::vector<Part> partsOf(const CompactGuides& guides, ChoirType choir) {
    return partsWhere([&](int s) { return guides.has(s); }, choir);
}

std::vector<float> rmsEnvelope(const std::vector<float>& x, int window, int hop, int count) {
    std::vector<float> out(static_cast<std::size_t>(std::max(count, 0)), 0.0f);
    if (window < 1)
        return out;
    const auto n = static_cast<std::int64_t>(x.size());
    for (int i = 0; i < count; ++i) {
        // With window 1024, value 0 starts at -512 and sums samples 0 to 511. The sum is still
        // divided by 1024, so a constant 1.0 reads about 0.71 at the edge.
        const std::int64_t from = static_cast<std::int64_t>(i) * hop - window / 2;
        const std::int64_t a = std::max<std::int64_t>(from, 0);
        const std::int64_t b = std::min<std::int64_t>(from + window, n);
        double sum = 0.0;
        for (std::int64_t k = a; k < b; ++k) {
            const double v = x[static_cast<std::size_t>(k)];
            sum += v * v;
        }
        out[static_cast<std::size_t>(i)] = static_cast<float>(std::sqrt(sum / window));
    }
    return out;
}

std::vector<float> loudnessEnvelope(const std::vector<float>& x44k) {
    // One second, 44100 samples, gives 200 + 1 values; empty audio still gives one.
    const int count = static_cast<int>(x44k.size() / kLoudnessHop) + 1;
    std::vector<float> e = rmsEnvelope(x44k, kLoudnessWindow, kLoudnessHop, count);
    // The 1e-5 keeps the logarithm finite: silence comes out near -11.5.
    for (float& v : e)
        v = std::log(v + 1e-5f);
    return e;
}

// Classes not named here count as unvoiced, and pitchFromRequest then writes 0 Hz for them.
bool voicedPhoneme(std::uint8_t phoneme) noexcept {
    switch (phonemeInfo(static_cast<int>(phoneme)).phonemeClass) {
    case PhonemeClass::Vowel:
    case PhonemeClass::Diphthong:
    case PhonemeClass::LiquidGlide:
    case PhonemeClass::Nasal:
    case PhonemeClass::VoicedFricative:
    case PhonemeClass::VoicedStop:
        return true;
    default:
        return false;
    }
}

int loudnessLag(const std::vector<float>& loudness, const std::vector<float>& lead) {
    const std::size_t m = std::min(loudness.size(), lead.size());
    // Keeps at least 10 values in every comparison: with m = 12, delays 0 to 2 are tried. At 9
    // values or fewer the loop does not run and the lag is 0.
    const std::size_t limit = m - std::min<std::size_t>(m, 9);
    double best = -2.0;
    int lag = 0;
    for (std::size_t d = 0; d < limit && d <= static_cast<std::size_t>(kMaxLag); ++d) {
        const double c = correlation(loudness.data() + d, lead.data(), m - d);
        // best starts below correlation's lowest value, and a later delay must be strictly better,
        // so ties and flat envelopes keep the smallest delay.
        if (c > best) {
            best = c;
            lag = static_cast<int>(d);
        }
    }
    return lag;
}

void analyseSlot(Part& part, const std::vector<float>& guide, double guideRate,
                 const PrerenderResult::Request* request, const std::vector<float>& leadLoudness, bool profile) {
    Clock::time_point t = Clock::now();
    part.audio = resample(guide, guideRate, kAnalysisRate);
    printStep(profile, part.slot, "resample", t);

    part.mel = melSpectrum(part.audio, part.frames);
    printStep(profile, part.slot, "mel", t);

    part.f0.assign(static_cast<std::size_t>(part.frames), 0.0f);
    if (request != nullptr && !request->f0.empty() && !request->level.empty() && !request->phoneme.empty() &&
        request->curveRate > 0.0)
        pitchFromRequest(part, *request);
    else
        pitchFromTracking(part, guide, guideRate);
    printStep(profile, part.slot, "pitch", t);

    const std::vector<float> r = rmsEnvelope(part.audio, kLevelWindow, kMelHop, part.frames);
    part.levels.resize(r.size());
    // The 1e-6 holds silence at -120 dB.
    for (std::size_t i = 0; i < r.size(); ++i)
        part.levels[i] = 20.0f * std::log10(r[i] + 1e-6f);
    part.medianNote = medianNoteOf(part.f0);
    part.loudness = loudnessEnvelope(part.audio);
    // Hops to seconds: the largest lag, 16, becomes 16 x 220 / 44100, about 0.08 s.
    part.lag = loudnessLag(part.loudness, leadLoudness) * static_cast<double>(kLoudnessHop) / kAnalysisRate;
    // Assigning a new vector gives up the storage, where clear() would keep the capacity for as
    // long as the part lives.
    part.audio = std::vector<float>(); // frees the 44.1 kHz copy
    printStep(profile, part.slot, "loud+lag", t);
}

void analyseSlots(std::vector<Part>& parts, const PhraseCache& guides, const RequestTable& requests,
                  const std::vector<float>& leadLoudness, int workers, bool profile, const SlotProgress& progress) {
    // The spelled-out reference return matters: without it the lambda would return a copy of the
    // whole track.
    const auto guideOf = [&](int slot) -> const std::vector<float>& { return guides.track(slot); };
    analyseEach(parts, guideOf, guides.sampleRate, requests, leadLoudness, workers, profile, progress);
}

void analyseSlots(std::vector<Part>& parts, const CompactGuides& guides, double guideRate,
                  const RequestTable& requests, const std::vector<float>& leadLoudness, int workers, bool profile,
                  const SlotProgress& progress) {
    // Returned by value: the temporary lives until analyseSlot returns, so each task holds its
    // decoded guide no longer than its analysis.
    const auto guideOf = [&](int slot) { return guides.decode(slot); };
    analyseEach(parts, guideOf, guideRate, requests, leadLoudness, workers, profile, progress);
}

std::vector<std::int32_t> classifyContent(const TimbreProfiles& profiles, const std::vector<float>& content,
                                          int frames, int workers) {
    constexpr auto W = static_cast<std::size_t>(ContentEncoder::kWidth);
    // Limits the count to whole rows of content: 2000 values hold two rows of 768, and the rest is
    // not read.
    const int count = std::clamp(frames, 0, static_cast<int>(content.size() / W));
    std::vector<std::int32_t> classes(static_cast<std::size_t>(count), 0);
    if (count == 0)
        return classes;
    const auto it = profiles.file.tensors.find("centroids");
    // classify gets a bare pointer with no length, so the centroid width is compared with W before
    // a task starts. With no frames the function has already returned and does not throw.
    if (it == profiles.file.tensors.end() || it->second.shape.size() != 2 ||
        it->second.shape[1] != static_cast<std::int64_t>(W))
        throw std::runtime_error("the timbre profiles do not fit the content features");
    parallelFor(count, workers, [&](int i) {
        classes[static_cast<std::size_t>(i)] = profiles.classify(content.data() + static_cast<std::size_t>(i) * W);
    });
    return classes;
}

} // namespace quillmora::studio
