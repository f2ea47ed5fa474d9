/*
 * Prepares what the AI singer is fed for a choir part and shapes the audio it returns.
 * buildLeadTables marks where the lead sings; AiPreparation::prepare then picks a source of
 * content rows (the lead's words, a held vowel or the guide track), derives pitch, quiet steps and
 * seed, and keeps the result until drop. In the words case it can also swap the slot's entry in
 * the shared request table for a gated copy it owns, which drop takes out again. shapeSungPart
 * later uses the same shaping data: level, envelope, tone, hiss and air first, breaths last.
 */
#include "studio/AiParts.h"

#include "analysis/Biquad.h"
#include "analysis/Fft.h"
#include "studio/MelSpectrum.h"
#include "studio/Resample.h"
#include "studio/StudioDumps.h"
#include "studio/StudioRender.h"
#include "studio/StudioVoicePart.h"
#include "studio/StudioVoices.h"
#include "studio/VoiceShaping.h"
#include "voices/ToneEq.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace quillmora::studio {

namespace {

constexpr int kWidth = AiSinger::kContentWidth;
// Seconds between two values of a loudness curve.
constexpr double kHopSeconds = static_cast<double>(kLoudnessHop) / kAnalysisRate;

// Pearson correlation of paired values, sums in double; -2 when either side does not vary.
double pearson(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = static_cast<double>(x.size());
    double sx = 0, sy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
    }
    const double mx = sx / n, my = sy / n;
    double vx = 0, vy = 0, cxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        vx += (x[i] - mx) * (x[i] - mx);
        vy += (y[i] - my) * (y[i] - my);
        cxy += (x[i] - mx) * (y[i] - my);
    }
    // Written as negated comparisons so that NaN sums also end here. No real correlation is below
    // -1, so -2 can never win the lag search in prepare, which starts from -2 and asks for more.
    if (!(vx > 0.0) || !(vy > 0.0))
        return -2.0;
    return cxy / std::sqrt(vx * vy);
}

std::size_t curveIndex(double position, std::size_t size) {
    const double p = std::max(0.0, position);
    const double last = static_cast<double>(size - 1);
    return static_cast<std::size_t>(std::min(std::trunc(p), last));
}

// The delay is in samples at the guide's rate, so callers divide by that rate. Without a delay
// curve it is 0, and past the curve's end the last value holds.
double delayAt(const PrerenderResult::Request& r, std::size_t p) {
    return r.delay.empty() ? 0.0 : static_cast<double>(r.delay[std::min(p, r.delay.size() - 1)]);
}

void copyRow(float* out, const float* row) { std::copy(row, row + kWidth, out); }

// A weight of 0 gives row a, 1 gives row b.
void blendRows(float* out, const float* a, const float* b, float w) {
    for (int k = 0; k < kWidth; ++k)
        out[k] = (1.0f - w) * a[k] + w * b[k];
}

} // namespace

// Builds the per-frame tables of the lead in order: peak loudness, threshold, substitute frames,
// then the gate. The later steps all rest on the same threshold.
LeadTables buildLeadTables(const std::vector<float>& loud, int contentFrames) {
    LeadTables t;
    const int n = std::max(contentFrames, 0);
    const auto N = static_cast<std::size_t>(n);
    const auto L = static_cast<long long>(loud.size());
    t.framePeak.assign(N, -30.0f);
    for (int i = 0; i < n; ++i) {
        // Content frame i covers the loudness values from i x 20 ms to the end of its 20 ms. The
        // extra 1 on the upper bound takes in the value that straddles the frame's end, so
        // neighbouring frames can share one. A frame past the end of the curve keeps the floor of
        // -30.
        const auto from = static_cast<long long>(std::trunc(i * 0.02 * kAnalysisRate / kLoudnessHop));
        const long long to =
            std::min(static_cast<long long>(std::trunc((i + 1) * 0.02 * kAnalysisRate / kLoudnessHop)) + 1, L);
        float& peak = t.framePeak[static_cast<std::size_t>(i)];
        for (long long j = from; j < to; ++j)
            peak = std::max(peak, loud[static_cast<std::size_t>(j)]);
    }
    if (n > 0) {
        // The partial sort works on a copy because framePeak must stay in time order. The index N
        // x 95 / 100 stays below N: 200 frames read rank 190, a single frame reads rank 0.
        std::vector<float> sorted = t.framePeak;
        const auto at = sorted.begin() + static_cast<std::ptrdiff_t>(N * 95 / 100);
        std::nth_element(sorted.begin(), at, sorted.end());
        t.threshold = *at - 4.03f;
    }
    const auto loudAt = [&](int i) { return t.framePeak[static_cast<std::size_t>(i)] >= t.threshold; };

    // Maps each frame to the one whose content is used in its place. A loud frame stands for
    // itself; a quiet run borrows a single loud frame, so that its words come from where the lead
    // really sings.
    t.sourceFrame.assign(N, 0);
    for (int i = 0; i < n;) {
        if (loudAt(i)) {
            t.sourceFrame[static_cast<std::size_t>(i)] = i;
            ++i;
            continue;
        }
        int j = i;
        while (j < n && !loudAt(j))
            ++j;
        int found = -1;
        // Looks back through at most 15 unbroken loud frames and takes the loudest; on a tie the
        // one nearest the run stays. For a quiet run at 40 to 59 after loud frames 30 to 39, the
        // search covers 39 down to 30 and all 20 quiet frames get the winner.
        for (int k = i - 1; k >= std::max(i - 15, 0) && loudAt(k); --k)
            if (found < 0 || t.framePeak[static_cast<std::size_t>(k)] > t.framePeak[static_cast<std::size_t>(found)])
                found = k;
        // Reached only by a run at the very start, as later runs always follow a loud frame. It
        // searches the first loud frames after the run in the same way.
        if (found < 0)
            for (int k = j; k < std::min(j + 15, n) && loudAt(k); ++k)
                if (found < 0 ||
                    t.framePeak[static_cast<std::size_t>(k)] > t.framePeak[static_cast<std::size_t>(found)])
                    found = k;
        for (int k = i; k < j; ++k)
            t.sourceFrame[static_cast<std::size_t>(k)] = found >= 0 ? found : k;
        i = j;
    }

    std::vector<std::uint8_t> gate(N, 0);
    for (int i = 0; i < n; ++i)
        gate[static_cast<std::size_t>(i)] = loudAt(i) ? 1 : 0;
    for (int i = 0; i < n;) {
        if (gate[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < n && gate[static_cast<std::size_t>(j)] == 0)
            ++j;
        // Bridges gaps of up to 7 frames (140 ms), but only with loud frames on both sides;
        // silence at the start or end of the lead stays closed.
        if (i > 0 && j < n && j - i <= 7)
            std::fill(gate.begin() + i, gate.begin() + j, std::uint8_t{1});
        i = j;
    }
    // Widens the opening by 2 frames before and 5 after each open one, to keep onsets and word
    // endings: a lone loud frame 10 opens 8 to 15. The max before the subtraction keeps the start
    // from going below 0.
    t.leadGate.assign(N, 0);
    for (int k = 0; k < n; ++k)
        if (gate[static_cast<std::size_t>(k)] != 0)
            for (int m = std::max(k, 2) - 2; m <= std::min(k + 5, n - 1); ++m)
                t.leadGate[static_cast<std::size_t>(m)] = 1;
    return t;
}

// Reads one singer's number from a list such as "alto:3,contralto:5". The name must match exactly,
// spaces included, and the first entry wins when a name is repeated. lo must not exceed hi.
float perSingerValue(const std::string& list, const std::string& name, float lo, float hi, float fallback) {
    if (list.empty() || list == "-" || name.empty())
        return fallback;
    // Commas are put round the list and before the key so that only whole names match: ",alto:" is
    // found at the first entry above and not inside "contralto:5".
    std::string text(1, ',');
    text.append(list).push_back(',');
    std::string key(1, ',');
    key.append(name).push_back(':');
    const std::size_t at = text.find(key);
    if (at == std::string::npos)
        return fallback;
    // The conversion stops at the comma that follows. Text that is no number reads as 0 and is
    // then clamped into the range, whereas infinity and NaN give the fallback.
    const double v = std::atof(text.c_str() + at + key.size());
    if (!std::isfinite(v))
        return fallback;
    return static_cast<float>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

// Guards the places that index the level curve through curveIndex or divide by its rate: an empty
// curve or a rate of 0 would break both.
bool usableRequest(const PrerenderResult::Request* r) noexcept {
    return r != nullptr && !r->level.empty() && r->curveRate > 0.0;
}

// A point past the end of either curve does not count as quiet on that curve's account. The gate
// in prepare closes a point by setting its level to 0, which this test then sees.
bool requestQuietAt(const PrerenderResult::Request& r, std::size_t p) noexcept {
    if (p < r.level.size() && r.level[p] < 0.01f)
        return true;
    return p < r.unvoiced.size() && r.unvoiced[p] != 0;
}

// Resamples the f0 curve to one value per 10 ms, with 0 for unvoiced steps. The nearest frame
// alone decides whether a step is voiced; the value is then interpolated between voiced frames, so
// a zero is never blended into a pitch.
std::vector<float> aiPitch(const std::vector<float>& f0, std::size_t count) {
    std::vector<float> pitch(count, 0.0f);
    const auto F = static_cast<long long>(f0.size());
    if (F == 0)
        return pitch;
    const auto clampFrame = [&](long long k) { return std::clamp(k, 0LL, F - 1); };
    const auto at = [&](long long k) { return f0[static_cast<std::size_t>(k)]; };
    for (std::size_t u = 0; u < count; ++u) {
        // Frame k is taken to be centred on sample 512 k + 256. Step 0 therefore lies at t = -0.5,
        // before the first centre, which is why the indexes below are clamped.
        const double t = (static_cast<double>(u) * 0.01 * kAnalysisRate - 256.0) / 512.0;
        const long long nearest = clampFrame(std::lround(t));
        if (at(nearest) == 0.0f)
            continue;
        const auto base = static_cast<long long>(std::floor(t));
        // Searches outward for the closest voiced frame on either side, skipping unvoiced ones.
        // With 200 Hz at frame 4, 0 at frame 5 and 220 Hz at frame 6, t = 4.25 gives a weight of
        // 0.125 and 202.5 Hz.
        long long lo = -1, hi = -1;
        for (long long k = std::min(base, F - 1); k >= 0; --k)
            if (at(k) > 0.0f) {
                lo = k;
                break;
            }
        for (long long k = std::max(base + 1, 0LL); k < F; ++k)
            if (at(k) > 0.0f) {
                hi = k;
                break;
            }
        // At the ends of the curve one side may have no voiced frame. The nearest frame, known to
        // be voiced here, then stands in for it.
        if (lo < 0)
            lo = nearest;
        if (hi < 0)
            hi = nearest;
        const double w = hi != lo ? std::clamp((t - static_cast<double>(lo)) / static_cast<double>(hi - lo), 0.0, 1.0)
                                  : 0.0;
        pitch[u] = static_cast<float>(at(lo) + w * (at(hi) - at(lo)));
    }
    return pitch;
}

// Measures the guide's RMS every 10 ms over a window of two steps centred on the step: at 48000
// Hz, value 3 covers samples 960 to 1919. shapeAiVoice measures the sung voice over the same
// windows, so the two can be compared index by index.
std::vector<double> guideRmsOf(const std::vector<float>& guide, double rate) {
    const auto h = std::max<long long>(1, std::llround(rate / 100.0));
    const auto n = static_cast<long long>(guide.size());
    std::vector<double> out(static_cast<std::size_t>(n / h + 1));
    for (std::size_t k = 0; k < out.size(); ++k) {
        const long long from = std::max(0LL, (static_cast<long long>(k) - 1) * h);
        const long long to = std::min(n, (static_cast<long long>(k) + 1) * h);
        double sum = 0.0;
        for (long long j = from; j < to; ++j)
            sum += static_cast<double>(guide[static_cast<std::size_t>(j)]) * guide[static_cast<std::size_t>(j)];
        const double c = to - from >= 2 ? static_cast<double>(to - from) : 1.0;
        // The small constant gives silence an RMS of about 1e-6 rather than 0.
        out[k] = std::sqrt(sum / c + 1e-12);
    }
    return out;
}

AiPreparation::AiPreparation(AiPrepContext context) : context_(std::move(context)) {
    table_.resize(context_.parts != nullptr ? context_.parts->size() : 0);
}

// Drops each entry instead of just freeing the table, so that the shared request table is not left
// pointing at gated copies that die here.
AiPreparation::~AiPreparation() {
    for (int i = 0; i < size(); ++i)
        drop(i);
}

void AiPreparation::drop(int i) noexcept {
    std::unique_ptr<AiPrep>& held = table_[static_cast<std::size_t>(i)];
    if (held != nullptr && held->shaping.gatedRequest != nullptr && context_.requests != nullptr) {
        const auto slot = static_cast<std::size_t>((*context_.parts)[static_cast<std::size_t>(i)].slot);
        // Restores the request only if the slot still holds this entry's own copy; a pointer set
        // by someone else since then is left alone. It has to happen before the reset, which frees
        // the copy.
        if ((*context_.requests)[slot] == held->shaping.gatedRequest.get())
            (*context_.requests)[slot] = held->received;
    }
    held.reset();
}

// The content row used for quiet moments: one second of zeros is encoded and its rows averaged. If
// the encoder returns too little, the row stays empty and is not tried again. prepare calls this
// before it makes a content source, because the sources read silence_ directly.
const std::vector<float>& AiPreparation::silence() {
    std::call_once(silenceOnce_, [this] {
        const std::vector<float> zeros(16000, 0.0f);
        int frames = 0;
        const std::vector<float> enc = context_.voices->encoder.encodeLong(zeros, frames, 1);
        if (frames < 1 || enc.size() < static_cast<std::size_t>(frames) * kWidth)
            return;
        std::vector<double> mean(kWidth, 0.0);
        for (int f = 0; f < frames; ++f)
            for (int k = 0; k < kWidth; ++k)
                mean[static_cast<std::size_t>(k)] +=
                    enc[static_cast<std::size_t>(f) * kWidth + static_cast<std::size_t>(k)] / static_cast<double>(frames);
        silence_.assign(mean.begin(), mean.end());
    });
    return silence_;
}

// Returns the held entry or builds a new one. It returns null for a singer index out of range, a
// singer the model does not know, an empty guide or missing content; nothing is stored then, so a
// later call starts afresh.
AiPrep* AiPreparation::prepare(int i) {
    if (AiPrep* held = get(i))
        return held;
    const AiPrepContext& c = context_;
    const Part& part = (*c.parts)[static_cast<std::size_t>(i)];
    const std::vector<SingerInfo>& singers = *c.singers;
    if (part.singer < 0 || static_cast<std::size_t>(part.singer) >= singers.size())
        return nullptr;
    const std::string& name = singers[static_cast<std::size_t>(part.singer)].name;
    auto prep = std::make_unique<AiPrep>();
    prep->seed = 1;
    prep->vowelIdentity = 0.75f;
    AiShaping& sh = prep->shaping;
    sh.rate = 48000.0;
    prep->speaker = c.voices->aiSinger.singer(name);
    const std::vector<float>& guide = c.guides->track(part.slot);
    if (prep->speaker < 0 || guide.empty())
        return nullptr;
    const double guideRate = c.guides->sampleRate;
    sh.guideSamples = static_cast<std::int64_t>(guide.size());
    const PrerenderResult::Request* request = (*c.requests)[static_cast<std::size_t>(part.slot)];
    // Remembered before the gate may replace it, since drop needs the original pointer.
    prep->received = request;
    const bool usable = usableRequest(request);
    const bool guideContentSwitch = switchSet("QUILLMORA_STUDIO_AI_GUIDE_CONTENT");
    const auto singon = static_cast<SingOn>(c.params.singon);
    const int N = c.contentFrames;
    const double seconds = static_cast<double>(guide.size()) / guideRate;

    // Guide is the fallback whenever the data for the wanted mode is missing, and the
    // guide-content switch forces it. Words needs a delay curve to find the lead's moment for this
    // performer, and at least one content frame to read.
    enum class Mode { Guide, Words, Vowel } mode = Mode::Guide;
    if (singon == SingOn::Words) {
        const bool wordsPossible = c.params.drone == 0 && request != nullptr && !request->delay.empty() &&
                                   request->curveRate > 0.0 && N >= 1;
        if (wordsPossible && !guideContentSwitch)
            mode = Mode::Words;
    } else {
        // The vowel table must have three dimensions, include the slab for this vowel and hold at
        // least one row, because the source below takes remainders by the row count.
        const bool slabHeld = [&] {
            if (!c.voices->vowelsOk)
                return false;
            const auto it = c.voices->vowels.tensors.find("vowels");
            const int slab = singon == SingOn::Aah ? 0 : singon == SingOn::Oh ? 1 : 2;
            return it != c.voices->vowels.tensors.end() && it->second.shape.size() == 3 &&
                   it->second.shape[0] > slab && it->second.shape[1] > 0;
        }();
        if (slabHeld && usable && !guideContentSwitch)
            mode = Mode::Vowel;
    }

    // The content sources capture this plain pointer. It stays valid when the owning pointer moves
    // into the table at the end, but not after drop.
    AiPrep* p = prep.get();
    if (mode == Mode::Words) {
        sh.leadWords = true;
        silence();
        // The lag at which the lead's loudness, read at the moments this performer sings them, best follows
        // the guide's own loudness.
        const std::vector<float>& lead = *c.leadLoudness;
        const auto L = static_cast<long long>(lead.size());
        double best = -2.0;
        // Tries 81 lags, each in loudness steps, reading every second value to save work.
        // Correlation ignores constant differences in level and scale, so only the shape of the
        // two curves counts.
        for (int k = -40; k <= 40; ++k) {
            std::vector<double> xs, ys;
            for (std::size_t j = 0; j < part.loudness.size(); j += 2) {
                const double t = static_cast<double>(j) * kHopSeconds;
                const std::size_t q = curveIndex(t * request->curveRate, request->delay.size());
                // The performer sings the lead's moment t - delay at time t, so the delay is taken
                // off before the lag is added. A positive lag reads the lead later.
                const long long m =
                    std::lround((t - delayAt(*request, q) / guideRate) * kAnalysisRate / kLoudnessHop) + k;
                if (m >= 0 && m < L) {
                    xs.push_back(lead[static_cast<std::size_t>(m)]);
                    ys.push_back(part.loudness[j]);
                }
            }
            // Fewer than 50 pairs say too little about a match. If no lag qualifies, contentLag
            // keeps its initial value.
            if (xs.size() < 50)
                continue;
            const double r = pearson(xs, ys);
            if (r > best) {
                best = r;
                sh.contentLag = k * kHopSeconds;
            }
        }
        if (!switchSet("QUILLMORA_STUDIO_NO_GATE")) {
            // The gate works on a copy so that the received request stays unchanged for drop to
            // restore. Levels become 0 wherever the lead is silent at the moment this performer
            // would be singing it, and a moment outside the lead counts as silent.
            auto gated = std::make_unique<PrerenderResult::Request>(*request);
            for (std::size_t q = 0; q < gated->level.size(); ++q) {
                const double at = static_cast<double>(q) / gated->curveRate - delayAt(*request, q) / guideRate +
                                  sh.contentLag;
                const double cf = std::floor(at * kContentRate);
                const bool open = cf >= 0.0 && cf < N && (*c.tables).leadGate[static_cast<std::size_t>(cf)] != 0;
                if (!open)
                    gated->level[q] = 0.0f;
            }
            request = gated.get();
            // Moving the owner does not move the request itself, so the pointer taken just before
            // stays good. The shared table then points at this copy too, and its readers see the
            // gated levels.
            sh.gatedRequest = std::move(gated);
            (*c.requests)[static_cast<std::size_t>(part.slot)] = request;
        }
        p->frames = static_cast<int>(std::trunc(seconds * kContentRate));
        p->contentSource = [this, p, guideRate](int first, int count, float* out) {
            const AiShaping& s = p->shaping;
            const PrerenderResult::Request& r = *s.request;
            const std::vector<float>& content = *context_.content;
            const std::vector<std::int32_t>& source = context_.tables->sourceFrame;
            const int n = context_.contentFrames;
            for (int row = 0; row < count; ++row) {
                float* o = out + static_cast<std::size_t>(row) * kWidth;
                // The centre of the 20 ms frame, used for both the curve lookup and the lead
                // position.
                const double tc = 0.02 * (first + row) + 0.01;
                const std::size_t q = curveIndex(r.curveRate * tc, r.delay.size());
                // In a quiet moment the silence row replaces the words. If there is none, the
                // output row is left as the caller passed it.
                if (requestQuietAt(r, q)) {
                    if (!silence_.empty())
                        copyRow(o, silence_.data());
                    continue;
                }
                // Half a frame is taken off because rows stand for frame centres: without delay or
                // lag, frame 10 has its centre at 0.21 s, which is 10.5 frames, and so lands on
                // row 10 with nothing blended in.
                const double x = ((tc - delayAt(r, q) / guideRate) + s.contentLag) * kContentRate - 0.5;
                const int a = static_cast<int>(std::clamp(std::floor(x), 0.0, static_cast<double>(n - 1)));
                const int b = std::min(a + 1, n - 1);
                const auto w = static_cast<float>(std::clamp(x - std::floor(x), 0.0, 1.0));
                // Both neighbours go through sourceFrame first, so a quiet lead frame contributes
                // its loud substitute.
                blendRows(o, content.data() + static_cast<std::size_t>(source[static_cast<std::size_t>(a)]) * kWidth,
                          content.data() + static_cast<std::size_t>(source[static_cast<std::size_t>(b)]) * kWidth, w);
            }
        };
    } else if (mode == Mode::Vowel) {
        sh.vowels = true;
        const Tensor& table = c.voices->vowels.tensors.at("vowels");
        sh.vowelCount = table.shape[1];
        const int slab = singon == SingOn::Aah ? 0 : singon == SingOn::Oh ? 1 : 2;
        // Points into the loaded vowel table instead of copying it, so the voices must outlive
        // this entry.
        sh.vowelTable = table.data.data() + static_cast<std::size_t>(slab) * static_cast<std::size_t>(sh.vowelCount) * kWidth;
        // The hash gives the slot a repeatable starting point in the vowel cycle, so that singers
        // on one vowel need not move through it together. A remainder of 250 with 40 rows starts
        // at row 10.
        const std::uint64_t h = slotHash(c.params.seed, static_cast<std::uint64_t>(part.slot), kVowelHashConstant);
        sh.vowelStart = sh.vowelCount * (static_cast<double>(h % 1000) / 1000.0);
        silence();
        p->frames = static_cast<int>(std::trunc(seconds * kContentRate));
        const PrerenderResult::Request* received = request;
        p->contentSource = [this, p, received](int first, int count, float* out) {
            const AiShaping& s = p->shaping;
            for (int row = 0; row < count; ++row) {
                float* o = out + static_cast<std::size_t>(row) * kWidth;
                const int f = first + row;
                const double tc = 0.02 * f + 0.01;
                const std::size_t q = curveIndex(received->curveRate * tc, received->level.size());
                if (requestQuietAt(*received, q)) {
                    if (!silence_.empty())
                        copyRow(o, silence_.data());
                    continue;
                }
                // The position moves an eighth of a row per frame, so a row lasts 160 ms. Starting
                // at 10, frame 12 is at 11.5 and blends rows 11 and 12 equally; after the last row
                // the cycle returns to the first.
                const double v = 0.125 * f + s.vowelStart;
                const auto e = static_cast<int>(static_cast<long long>(std::floor(v)) % s.vowelCount);
                const int e2 = (e + 1) % s.vowelCount;
                const auto w = static_cast<float>(v - std::floor(v));
                blendRows(o, s.vowelTable + static_cast<std::size_t>(e) * kWidth,
                          s.vowelTable + static_cast<std::size_t>(e2) * kWidth, w);
            }
        };
    } else {
        // The content is encoded from the guide itself, at the 16 kHz the encoders take. The
        // optional content model is preferred when it is loaded, otherwise the studio's own
        // encoder does the work.
        const std::vector<float> at16k = resample(guide, guideRate, 16000.0);
        int frames = 0;
        if (c.voices->aiContent.isLoaded()) {
            std::string err;
            p->content = c.voices->aiContent.encode(at16k.data(), static_cast<int>(at16k.size()), frames, err);
        } else {
            p->content = c.voices->encoder.encodeLong(at16k, frames, 1);
        }
        if (frames < 1 || p->content.empty())
            return nullptr;
        p->frames = frames;
    }

    // One pitch value per 10 ms of guide, so 3.256 s gives 326 values.
    p->pitch = aiPitch(part.f0, static_cast<std::size_t>(std::max(0LL, std::llround(seconds * 100.0))));

    if (usable) {
        sh.breaths = c.breathsOn;
        if (c.breathsOn && !switchSet("QUILLMORA_STUDIO_SING_ALL")) {
            const PrerenderResult::Request& r = *request;
            const double rate = r.curveRate;
            const auto count = static_cast<long long>(r.level.size());
            const auto F = static_cast<long long>(part.frames);
            // One flag per pitch step, 1 where the singer should stay silent. Flags start at 0, so
            // steps beyond the end of the request's curve are not quiet.
            sh.quietFlags.assign(p->pitch.size(), 0);
            for (std::size_t u = 0; u < p->pitch.size(); ++u) {
                // Looks 70 ms to either side of the step, so a step near sung material is not
                // marked. Step 100 examines 0.93 s to 1.08 s.
                const double a = static_cast<double>(u) * 0.01 - 0.07;
                const double b = static_cast<double>(u + 1) * 0.01 + 0.07;
                if (b * rate >= static_cast<double>(count))
                    continue;
                const long long q0 = std::max(static_cast<long long>(std::floor(a * rate)), 0LL);
                const long long q1 = std::min(static_cast<long long>(std::ceil(b * rate)) + 1, count);
                bool sung = false;
                for (long long q = q0; q < q1 && !sung; ++q)
                    sung = r.level[static_cast<std::size_t>(q)] >= 0.01f &&
                           !(static_cast<std::size_t>(q) < r.unvoiced.size() && r.unvoiced[static_cast<std::size_t>(q)]);
                bool voiced = false;
                // With a gated request the part's pitch is not consulted: the gate does not alter
                // it, so it could keep steps sounding that the gate has closed.
                if (!sh.gatedRequest) {
                    const long long m0 = std::clamp(
                        static_cast<long long>(std::floor((kAnalysisRate * a - 256.0) / 512.0)) - 1, 0LL, F);
                    const long long m1 = std::clamp(
                        static_cast<long long>(std::ceil((kAnalysisRate * b - 256.0) / 512.0)) + 2, 0LL, F);
                    for (long long m = m0; m < m1 && !voiced; ++m)
                        voiced = static_cast<std::size_t>(m) < part.f0.size() && part.f0[static_cast<std::size_t>(m)] > 0.0f;
                }
                sh.quietFlags[u] = !sung && !voiced ? 1 : 0;
            }
            // Points at the flags inside the same entry, so they live exactly as long as the entry
            // does.
            p->quiet = &sh.quietFlags;
        }
    }

    // Depends only on the choir seed and the slot, so a repeated render gets the same seed.
    // Setting the lowest bit keeps it from being 0.
    p->seed = slotHash(c.params.seed, static_cast<std::uint64_t>(part.slot), kSeedHashConstant) | 1u;
    if (mode == Mode::Vowel) {
        const std::string identity = switchText("QUILLMORA_STUDIO_AI_VOWEL_IDENTITY");
        if (!identity.empty()) {
            // Text that is no number reads as 0, not as the default of 0.75.
            const double v = std::atof(identity.c_str());
            p->vowelIdentity = std::isfinite(v) ? static_cast<float>(std::clamp(v, 0.0, 1.0)) : 0.75f;
        }
    }
    p->cancel = c.progress != nullptr ? &c.progress->cancel : nullptr;
    sh.rate = guideRate;
    p->rate = guideRate;
    sh.tone = c.params.tone;
    sh.choirSeed = c.params.seed;
    sh.contemporary = c.contemporary;
    // This is the gated copy when a gate was made. The words source and aiBreaths both read it, so
    // it has to be set before either runs.
    sh.request = request;
    sh.vowelShape = mode == Mode::Vowel &&
                    (singon == SingOn::Ooh || singon == SingOn::Oh || singon == SingOn::Mm) &&
                    !switchSet("QUILLMORA_STUDIO_AI_NO_VOWEL_SHAPE");

    // An unset or empty list reads as "-", no list, which perSingerValue already treats as such.
    sh.dehiss = perSingerValue(switchText("QUILLMORA_STUDIO_DEHISS"), name, 0.0f, kMaxDehissDb);
    sh.airCut = perSingerValue(switchText("QUILLMORA_STUDIO_AIR_CUT"), name, 0.0f, kMaxAirCutDb);
    // Measured now, so that shaping can follow the guide's level without the guide itself.
    sh.guideRms = guideRmsOf(guide, guideRate);

    table_[static_cast<std::size_t>(i)] = std::move(prep);
    return p;
}

// Lowers hiss in overlapping windowed spectra. Bins from 8000 Hz up are turned down throughout;
// from 1500 Hz to 8000 Hz only the space between harmonics is, and only while the voice is
// pitched; below that nothing changes.
void dehissVoice(std::vector<float>& x, double rate, const std::vector<float>& f0, int frames, float dehissDb) {
    // The negated comparison also turns away NaN.
    if (!(dehissDb > 0.05f) || frames < 1 || x.empty())
        return;
    static const FFT fft(kMelFftOrder);
    const std::vector<float>& win = hann2048();
    // Decibels to a factor: 20 dB of reduction gives 0.1.
    const double g = std::pow(10.0, -static_cast<double>(dehissDb) / 20.0);
    const auto n = static_cast<long long>(x.size());
    std::vector<double> sum(x.size(), 0.0), norm(x.size(), 0.0);
    std::vector<float> re(kMelFftSize), im(kMelFftSize);
    std::vector<float> gain(kMelBins);
    for (long long t = 0; t <= n / kMelHop; ++t) {
        const long long start = kMelHop * t - 1024;
        for (int k = 0; k < kMelFftSize; ++k) {
            const long long j = start + k;
            re[static_cast<std::size_t>(k)] =
                j >= 0 && j < n ? x[static_cast<std::size_t>(j)] * win[static_cast<std::size_t>(k)] : 0.0f;
            im[static_cast<std::size_t>(k)] = 0.0f;
        }
        fft.forward(re.data(), im.data());
        // The same frame-centre rule as in aiPitch, after converting from the audio's own rate to
        // the rate of the f0 curve.
        const double pos = (static_cast<double>(kMelHop * t) / rate * kMelRate - 256.0) / 512.0;
        const int lo = std::clamp(static_cast<int>(std::floor(pos)), 0, frames - 1);
        const int hi = std::min(lo + 1, frames - 1);
        const auto f0At = [&](int k) { return static_cast<std::size_t>(k) < f0.size() ? f0[static_cast<std::size_t>(k)] : 0.0f; };
        // Both frames must be voiced. The interpolated pitch is then above 0, which the division
        // by f below needs.
        const bool voiced = f0At(lo) > 0.0f && f0At(hi) > 0.0f;
        const double w = std::clamp(pos - lo, 0.0, 1.0);
        const double f = voiced ? f0At(lo) + w * (f0At(hi) - f0At(lo)) : 0.0;
        for (int k = 0; k < kMelBins; ++k) {
            const double nu = k * rate / kMelFftSize;
            double gk = 1.0;
            if (nu >= 8000.0) {
                gk = g;
            } else if (nu >= 1500.0 && voiced) {
                const double h = nu / f;
                // The distance to the nearest harmonic in units of the pitch, from 0 to 0.5. At
                // 200 Hz, a bin at 2050 Hz is harmonic 10.25, so d = 0.25, halfway down the slope,
                // and the gain is the mean of 1 and g.
                const double d = std::abs(h - std::round(h));
                gk = d <= 0.18 ? 1.0 : d >= 0.32 ? g : 1.0 + (d - 0.18) * (g - 1.0) / 0.14;
            }
            gain[static_cast<std::size_t>(k)] = static_cast<float>(gk);
        }
        for (int k = 0; k < kMelFftSize; ++k) {
            // The upper half mirrors the lower. Giving both halves the same gain keeps the result
            // real, which is why only the real part is read back.
            const int b = k <= kMelFftSize / 2 ? k : kMelFftSize - k;
            re[static_cast<std::size_t>(k)] *= gain[static_cast<std::size_t>(b)];
            // Conjugated, so that a second forward transform is the inverse.
            im[static_cast<std::size_t>(k)] *= -gain[static_cast<std::size_t>(b)];
        }
        fft.forward(re.data(), im.data());
        for (int k = 0; k < kMelFftSize; ++k) {
            const long long j = start + k;
            if (j < 0 || j >= n)
                continue;
            const double wk = win[static_cast<std::size_t>(k)];
            // The division completes the inverse transform. The window is applied a second time
            // here, so the matching sum holds squared windows, and dividing by it restores the
            // original level.
            sum[static_cast<std::size_t>(j)] += re[static_cast<std::size_t>(k)] / kMelFftSize * wk;
            norm[static_cast<std::size_t>(j)] += wk * wk;
        }
    }
    for (std::size_t j = 0; j < x.size(); ++j)
        x[j] = norm[j] > 1e-8 ? static_cast<float>(sum[j] / norm[j]) : 0.0f;
}

void cutAir(std::vector<float>& x, double rate, float airCutDb) {
    if (!(airCutDb > 0.05f))
        return;
    // The cap keeps the corner below half the sample rate: at 8000 Hz it is 3920 Hz, at 48000 Hz
    // the full 6000.
    const double corner = std::min(0.49 * rate, 6000.0);
    Biquad shelf;
    shelf.c = BiquadCoefs::highShelf(static_cast<float>(rate), static_cast<float>(corner),
                                     static_cast<float>(1.0 / std::sqrt(2.0)), -airCutDb);
    for (float& v : x)
        v = shelf.process(v);
}

// Fills two outputs: levelled, the voice following the guide's loudness, and shaped, the same
// voice after envelope, tone, hiss and air. The caller needs both to match their levels.
void shapeAiVoice(const std::vector<float>& audio, const Part& part, const AiShaping& sh,
                  std::vector<float>& levelled, std::vector<float>& shaped, const std::vector<float>* timbre) {
    const double rate = sh.rate;
    levelled = std::abs(rate - 48000.0) >= 0.5 ? resample(audio, 48000.0, rate) : audio;
    // Cut or padded with silence to the guide's length, so that sample positions agree with the
    // guide and the request.
    levelled.resize(static_cast<std::size_t>(std::max<std::int64_t>(sh.guideSamples, 0)), 0.0f);

    // Loudness following: gains per 10 ms toward the guide's RMS, interpolated between frame centres.
    const auto H = std::max<long long>(1, std::llround(rate / 100.0));
    const auto len = static_cast<long long>(levelled.size());
    const long long F = len / H;
    std::vector<double> gains(static_cast<std::size_t>(F + 1));
    for (long long j = 0; j <= F; ++j) {
        const double target = sh.guideRms.empty()
                                  ? 1e-6
                                  : sh.guideRms[static_cast<std::size_t>(
                                        std::min<long long>(j, static_cast<long long>(sh.guideRms.size()) - 1))];
        const long long from = std::max(0LL, (j - 1) * H), to = std::min(len, (j + 1) * H);
        double s = 0.0;
        for (long long k = from; k < to; ++k)
            s += static_cast<double>(levelled[static_cast<std::size_t>(k)]) * levelled[static_cast<std::size_t>(k)];
        const double c = to - from >= 2 ? static_cast<double>(to - from) : 1.0;
        const double r = std::sqrt(s / c + 1e-12);
        // The power of 0.75 closes three quarters of the gap in decibels and leaves some of the
        // singer's own dynamics. A guide at 0.1 and a voice at 0.4 give 0.25^0.75 = 0.354, so the
        // voice ends at 0.141. The cap of 20 limits how far near-silence is raised.
        gains[static_cast<std::size_t>(j)] = std::clamp(std::pow(target / std::max(1e-6, r), 0.75), 0.0, 20.0);
    }
    // Interpolating between steps avoids audible jumps in gain: at 48000 Hz, sample 720 is halfway
    // between gains 1 and 2.
    for (long long k = 0; k < len; ++k) {
        const double at = static_cast<double>(k) / static_cast<double>(H);
        const long long a = std::min(static_cast<long long>(at), F);
        const long long b = std::min(a + 1, F);
        const double w = at - static_cast<double>(a);
        const double gk = gains[static_cast<std::size_t>(a)] * (1.0 - w) + gains[static_cast<std::size_t>(b)] * w;
        levelled[static_cast<std::size_t>(k)] = static_cast<float>(levelled[static_cast<std::size_t>(k)] * gk);
    }

    VoiceShaping vs = partShaping(part, sh.choirSeed, sh.contemporary);
    const auto tone = static_cast<VoiceTone>(sh.tone);
    const auto kind = static_cast<VoiceKind>(part.kind);
    const ToneSettings settings = toneSettings(tone, kind);

    const int frames = part.frames;
    const std::size_t cells = static_cast<std::size_t>(std::max(frames, 0)) * kMelBands;
    std::vector<float> m;
    std::vector<float> at44k;
    // Resamples on first use and keeps the result for the second. Call it only once levelled is
    // final, as later changes would not reach the kept copy.
    const auto ensure44k = [&]() -> const std::vector<float>& {
        if (at44k.empty())
            at44k = resample(levelled, rate, kAnalysisRate);
        return at44k;
    };
    if (std::abs(settings.formantShift - 1.0f) > 0.0001f)
        m = formantShift(ensure44k(), part.f0, frames, settings.formantShift);
    // The correction is stored band after band, one value per frame. If no formant shift was made,
    // or it came out too short, it starts as zeros, meaning no change.
    if (m.size() < cells)
        m.assign(cells, 0.0f);
    if (sh.vowelShape && frames > 0 && part.mel.size() >= cells) {
        int got = 0;
        const std::vector<float> spec = melSpectrum(ensure44k(), got);
        // The measured spectrum may have more frames than the part, so its bands are repacked to
        // the part's frame count before the comparison. With fewer frames this correction is
        // skipped.
        if (got >= frames) {
            std::vector<float> first(cells);
            for (int b = 0; b < kMelBands; ++b)
                std::copy_n(spec.begin() + static_cast<std::ptrdiff_t>(b) * got, frames,
                            first.begin() + static_cast<std::ptrdiff_t>(b) * frames);
            const std::vector<float> corr = envelopeCorrection(part.mel, first, part.f0, frames);
            for (std::size_t k = 0; k < std::min(cells, corr.size()); ++k)
                m[k] = std::clamp(m[k] + corr[k], -kCorrectionLimit, kCorrectionLimit);
        }
    }
    // The timbre correction is added only when its size matches exactly. The sum is clamped again
    // so that stacked corrections stay within the limit.
    if (timbre != nullptr && !m.empty() && timbre->size() == m.size())
        for (std::size_t k = 0; k < m.size(); ++k)
            m[k] = std::clamp(m[k] + (*timbre)[k], -kCorrectionLimit, kCorrectionLimit);

    // Writes to a separate buffer; levelled stays as the reference for the loudness match in
    // shapeSungPart.
    shaped = applyEnvelope(levelled, rate, m, frames, vs);

    if (settings.bandCount >= 1) {
        ToneEq eq;
        eq.set(tone, kind, rate);
        eq.processInPlace(shaped.data(), static_cast<int>(shaped.size()));
        eq.flush();
    }
    dehissVoice(shaped, rate, part.f0, frames, sh.dehiss);
    cutAir(shaped, rate, sh.airCut);
}

// Fades the voice out where the request is quiet, then mixes in the request's breath pieces. x
// begins at sample offset of the part. Returns the seconds muted and the seconds of breath added.
std::pair<double, double> aiBreaths(std::vector<float>& x, const AiShaping& sh, std::int64_t offset) {
    const PrerenderResult::Request* r = sh.request;
    if (!usableRequest(r) || x.empty())
        return {0.0, 0.0};
    const double R = sh.rate;
    const auto n = static_cast<long long>(x.size());
    // Running totals of quiet samples, so the mean over a window costs two lookups, whatever its
    // length.
    std::vector<double> prefix(x.size() + 1, 0.0);
    double muted = 0.0;
    for (long long i = 0; i < n; ++i) {
        const std::size_t p = curveIndex(static_cast<double>(offset + i) / R * r->curveRate, r->level.size());
        const double s = requestQuietAt(*r, p) ? 1.0 : 0.0;
        muted += s;
        prefix[static_cast<std::size_t>(i + 1)] = prefix[static_cast<std::size_t>(i)] + s;
    }
    // Half of a 20 ms window, at least 1 sample: 480 at 48000 Hz. The share of quiet samples in
    // the window sets the fade, so a sample right on an edge is halved and one deep in a quiet
    // stretch becomes 0.
    const long long w = std::max<long long>(std::lround(0.02 * R), 2) / 2;
    for (long long j = 0; j < n; ++j) {
        const long long from = j - std::min(j, w), to = std::min(n, j + w);
        const double m = (prefix[static_cast<std::size_t>(to)] - prefix[static_cast<std::size_t>(from)]) /
                         static_cast<double>(std::max(to - from, 1LL));
        if (m > 0.0)
            x[static_cast<std::size_t>(j)] = static_cast<float>((1.0 - m) * x[static_cast<std::size_t>(j)]);
    }
    // The pieces are added after the muting, which would otherwise silence them too. Samples that
    // fall outside x are skipped and not counted.
    long long added = 0;
    for (const auto& piece : r->pieces)
        for (std::size_t k = 0; k < piece.samples.size(); ++k) {
            const long long at = piece.start - offset + static_cast<long long>(k);
            if (at >= 0 && at < n) {
                x[static_cast<std::size_t>(at)] += piece.samples[k];
                ++added;
            }
        }
    return {muted / R, static_cast<double>(added) / R};
}

std::vector<float> shapeSungPart(const std::vector<float>& audio, const Part& part, const AiShaping& sh,
                                 const std::vector<float>* timbre, bool profile) {
    std::vector<float> levelled, shaped;
    shapeAiVoice(audio, part, sh, levelled, shaped, timbre);
    const auto rms = [](const std::vector<float>& v) {
        double s = 0.0;
        for (float x : v)
            s += static_cast<double>(x) * x;
        return std::sqrt(s / static_cast<double>(std::max<std::size_t>(v.size(), 1)));
    };
    if (!shaped.empty()) {
        // Gives the shaped voice the overall level it had before shaping: 0.1 against 0.05 doubles
        // it. A nearly silent result is left alone, as the ratio would be huge or undefined.
        const double a = rms(levelled), b = rms(shaped);
        if (b > 1e-9)
            for (float& v : shaped)
                v = static_cast<float>(v * (a / b));
    }
    // Comes after the level match, so that muted stretches do not distort the measured level and
    // the breaths keep their own loudness.
    if (sh.breaths) {
        const auto [mutedSeconds, inhaled] = aiBreaths(shaped, sh, 0);
        if (profile)
            std::printf("    slot %2d breath: the AI singer silent for %.1f s, its own inhalations %.1f s\n", part.slot,
                        mutedSeconds, inhaled);
    }
    return shaped;
}

} // namespace quillmora::studio
