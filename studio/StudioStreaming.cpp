/*
 * Sings the AI parts of a render in rounds, while a player may already be playing the cache they
 * are written into. Each round advances one stream of each part that still has singing to do,
 * shapes what it gained, writes it into the cache track, and then lets the made parts read the
 * audio their source parts just gained. Only after that does the calling thread move the shared
 * sample positions that say what is playable. A part can have two streams, one from the start and
 * one from a later second start near the listening point, so playback there need not wait. When
 * the rounds end, every AI part is shaped once more in one piece into a new cache, which is
 * returned.
 */
#include "studio/StudioStreaming.h"

#include "studio/MelSpectrum.h"
#include "studio/StudioDumps.h"
#include "studio/StudioVoices.h"
#include "studio/StudioWorkers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace quillmora::studio {

namespace {

using Clock = std::chrono::steady_clock;

// The block is the grid on which the sample and mel positions meet without rounding: 245760
// samples at 48 kHz and 441 hops of 512 at 44.1 kHz (225792 samples) both last exactly 5.12 s.
// Windows start on this grid, so the three views of a part line up; change one constant and the
// others must follow.
constexpr std::int64_t kBlock48 = 245760; // 5.12 s at 48 kHz
constexpr int kBlockMelFrames = 441;      // 5.12 s of mel frames (hop 512 at 44.1 kHz)
constexpr int kMelHop = 512;
constexpr std::int64_t kReadMargin = 16; // source samples a made read stays behind, for the reading kernel

double secondsBetween(Clock::time_point a, Clock::time_point b) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e9;
}

// Only the value 1 counts as a cancel, and without a progress record nothing can cancel. Relaxed
// order is enough because the flag carries no other data with it.
bool cancelled(const StudioProgress* progress) {
    return progress != nullptr && progress->cancel.load(std::memory_order_relaxed) == 1;
}

// Two clocks run in here: `raw`, `rawStart` and `readPos` count samples at the singer's rate,
// while `ready` counts samples at the cache's rate. `singing` stays null for a made part, whose
// audio is read from other parts' streams instead.
struct Stream {
    bool exists = false;
    std::unique_ptr<AiSinger::Singing> singing;
    std::vector<float> raw;
    // Position in the part of `raw[0]`. It moves forward as old audio is dropped, so an index into
    // `raw` is always a position minus this.
    std::int64_t rawStart = 0;
    // End of what this stream has written to the track. Samples before it are not written again by
    // this stream, as the player may be reading them.
    std::int64_t ready = 0;
    std::int64_t firstBlock = 0;
    std::int64_t readPos = 0;
    // Running energy of the published span before and after shaping. Each sample is counted once,
    // in the round that publishes it.
    double levelledEnergy = 0.0;
    double shapedEnergy = 0.0;
    bool failed = false;
    bool complete = false;
    // This stream's last shaping of the samples just past its published end, faded into by the next round.
    std::vector<float> tail;
};

struct PartStreams {
    Stream main, second;
    bool made = false;
};

// The published end, in samples, of a stream that is still running when its input reaches `end`.
std::int64_t publishedEnd(std::int64_t end, std::int64_t length, std::int64_t holdBack) {
    // The last stretch of a running stream is shaped again next round, when the audio that follows
    // it is known, so it is held back. With 480000 samples reached at 48 kHz and a hold-back of
    // 12000, 468000 are published. The result can be negative early on, which the caller treats as
    // nothing new.
    return std::min(length, end - holdBack);
}

// Mel frames covered by a window of `samples` at `rate`.
int windowFrames(std::int64_t samples, double rate) {
    // Whole hops only: 245760 samples at 48 kHz become 225792 at 44.1 kHz and give 441 frames,
    // while anything under one hop gives 0.
    const auto at44k = static_cast<std::int64_t>(std::ceil(static_cast<double>(samples) * kAnalysisRate / rate));
    if (at44k < kMelHop)
        return 0;
    return static_cast<int>((at44k - kMelHop) / kMelHop + 1);
}

// During a parallel loop a task writes only to its own part's streams and track, so the streams
// need no locks. The progress counters are atomic because tasks of different parts add to them at
// once, and everything else shared is changed on the calling thread between the loops.
class Streaming {
public:
    // Members are initialised in the order they are declared, so `work_` must stay ahead of
    // `cache_`, and `rate_` ahead of the lengths worked out from it. The object keeps a reference
    // to `in`, which must outlive it, and the studio cache must already exist.
    explicit Streaming(const StreamingInputs& in)
        : in_(in), work_(*in.work), prep_(*in.prep), voices_(*in.voices), cache_(*work_.cache),
          rate_(work_.guides.result.cache->sampleRate), block_(streamBlock(rate_)), context_(streamContext(rate_)),
          holdBack_(streamHoldBack(rate_)), seam_(streamSeam(rate_)), n_(static_cast<int>(work_.parts.size())),
          streams_(work_.parts.size()), made_(work_.parts.size()) {}

    std::shared_ptr<PhraseCache> run(std::string& message);

private:
    // Without a plan no part is made, and every AI part sings for itself.
    bool isMade(int i) const {
        return in_.plan != nullptr && in_.plan->sourceOf[static_cast<std::size_t>(i)] >= 0;
    }
    void setUp();
    void round(int number);
    void stepTask(int i, Stream& s);
    void readMadeStream(int i, Stream& s, bool secondKind);
    void publish(int i, Stream& s, bool secondKind);
    void bookkeeping(int number);
    void advanceProgress();
    std::shared_ptr<PhraseCache> finalPass();

    const StreamingInputs& in_;
    StudioWork& work_;
    AiPreparation& prep_;
    const StudioVoices& voices_;
    PhraseCache& cache_;
    const double rate_;
    const std::int64_t block_, context_, holdBack_, seam_;
    const int n_;
    std::vector<PartStreams> streams_;
    std::vector<Made> made_;
    std::int64_t total_ = 0; // T
    // Second start in cache samples, a whole number of blocks; 0 means there are no second
    // streams.
    std::int64_t second_ = 0; // S
    std::int64_t lastReady_ = 0;
    std::int64_t stepsTotal_ = 0;
    std::int64_t madeTotal_ = 0;
    std::atomic<std::int64_t> stepsDone_{0};
    std::atomic<std::int64_t> madeRead_{0};
};

void Streaming::setUp() {
    // Tracks at their full lengths before the player sees the cache: the finished STUDIO voices, and silence
    // where an AI singer will sing.
    for (int i = 0; i < n_; ++i) {
        const auto u = static_cast<std::size_t>(i);
        const int slot = work_.parts[u].slot;
        if (const AiPrep* p = prep_.get(i)) {
            cache_.allocateTrack(slot, static_cast<std::size_t>(std::max<std::int64_t>(p->shaping.guideSamples, 0)));
        } else {
            cache_.setTrack(slot, std::move((*in_.finished)[u]));
        }
        total_ = std::max(total_, static_cast<std::int64_t>(cache_.track(slot).size()));
    }
    // A fresh cache counts as fully playable, so the gap is opened at 0 before the cache is handed
    // out; otherwise the player would take the unsung tracks for finished silence.
    cache_.gapStart.store(0, std::memory_order_release);
    if (in_.job->onStreamStart)
        in_.job->onStreamStart(work_.cache);

    for (int i = 0; i < n_; ++i) {
        AiPrep* p = prep_.get(i);
        if (p == nullptr)
            continue;
        PartStreams& ps = streams_[static_cast<std::size_t>(i)];
        ps.main.exists = true;
        if (isMade(i)) {
            ps.made = true;
            // The two flags say that the source's and the fallback's audio can be counted on. That
            // is assumed here, before anything is sung; the final pass calls this again with what
            // was really kept.
            if (!setUpMade(made_[static_cast<std::size_t>(i)], i, *in_.plan, prep_, *in_.planInputs, true, true))
                ps.main.failed = true;
        } else {
            ps.main.singing = std::make_unique<AiSinger::Singing>(voices_.aiSinger, *p, 0);
        }
    }

    const int K = voices_.aiSinger.chunkFrames();
    second_ = secondStartOf(K, in_.job->listenTime, rate_, total_);
    if (second_ > 0) {
        // Singing starts at or before the second start, on a chunk boundary. The samples in
        // between are sung but not published, because `ready` and `firstBlock` begin at the second
        // start itself.
        const int f0 = secondStartFrame(second_, rate_, K);
        for (int i = 0; i < n_; ++i) {
            AiPrep* p = prep_.get(i);
            if (p == nullptr)
                continue;
            PartStreams& ps = streams_[static_cast<std::size_t>(i)];
            Stream& s = ps.second;
            s.exists = true;
            if (!ps.made)
                s.singing = std::make_unique<AiSinger::Singing>(voices_.aiSinger, *p, f0);
            s.failed = ps.main.failed;
            s.rawStart = static_cast<std::int64_t>(AiSinger::kSamplesPerFrame) * f0;
            s.readPos = s.rawStart;
            s.ready = second_;
            s.firstBlock = second_ / block_;
        }
        // With `gapStart` still 0, equal values here make the second region empty: it begins at
        // the second start and grows as `readyCount` moves.
        cache_.gapEnd.store(second_, std::memory_order_release);
        cache_.readyCount.store(second_, std::memory_order_release);
    }

    // Work totals: a main stream with a second stream beside it only has to reach the second start.
    const int k1 = std::max(K, AiSinger::kOverlapFrames + 1);
    // Frames the main stream must cover beyond its overlap to reach the second start; the division
    // below rounds up to whole steps. If chunks were 1000 frames with 100 of overlap and the
    // second start lay at frame 2560, x would be 2460 and the count 1 + 2459 / 900 = 3 steps,
    // which cover 2800 frames.
    const auto x = static_cast<std::int64_t>(k1) +
                   static_cast<std::int64_t>(static_cast<double>(second_) * 100.0 / rate_) -
                   AiSinger::kOverlapFrames - K;
    for (int i = 0; i < n_; ++i) {
        const PartStreams& ps = streams_[static_cast<std::size_t>(i)];
        if (ps.second.singing)
            stepsTotal_ += ps.second.singing->stepsLeft();
        if (ps.main.singing) {
            const std::int64_t left = ps.main.singing->stepsLeft();
            stepsTotal_ += ps.second.singing ? std::min<std::int64_t>(left, 1 + (std::max<std::int64_t>(x, 1) - 1) /
                                                                                    (k1 - AiSinger::kOverlapFrames))
                                             : left;
        }
        // Counted once per part even with two streams, since the main one is only needed up to
        // about where the second begins. `advanceProgress` caps the share at 1 for the overlap
        // between them.
        if (ps.made)
            madeTotal_ += static_cast<std::int64_t>(AiSinger::kSamplesPerFrame) *
                          static_cast<std::int64_t>(prep_.get(i)->pitch.size());
    }
}

void Streaming::advanceProgress() {
    if (in_.progress == nullptr)
        return;
    // Streaming fills the fraction from 0.4 to 0.93, half for singing and half for reading made
    // parts. With no made parts the singing share counts twice, so half the steps done gives 0.4 +
    // 0.265 * 1.0 = 0.665.
    const double a = std::min(1.0, static_cast<double>(stepsDone_.load(std::memory_order_relaxed)) /
                                       static_cast<double>(std::max<std::int64_t>(stepsTotal_, 1)));
    const double b = madeTotal_ > 0 ? std::min(1.0, static_cast<double>(madeRead_.load(std::memory_order_relaxed)) /
                                                        static_cast<double>(madeTotal_))
                                    : a;
    in_.progress->fraction.exchange(static_cast<float>(0.4 + 0.265 * (a + b)));
}

void Streaming::stepTask(int i, Stream& s) {
    AiPrep* p = prep_.get(i);
    // Both streams of a part report into the same `p->error`, which is sound because a round never
    // steps both at once. A failed step still counts as done, and the stream publishes nothing
    // more.
    if (!s.singing->step(s.raw, p->error))
        s.failed = true;
    else
        publish(i, s, &s == &streams_[static_cast<std::size_t>(i)].second);
    stepsDone_.fetch_add(1, std::memory_order_relaxed);
    advanceProgress();
}

void Streaming::readMadeStream(int i, Stream& s, bool secondKind) {
    const auto u = static_cast<std::size_t>(i);
    const Made& m = made_[u];
    const auto kindOf = [&](int part) -> Stream* {
        if (part < 0)
            return nullptr;
        PartStreams& ps = streams_[static_cast<std::size_t>(part)];
        return secondKind ? &ps.second : &ps.main;
    };
    Stream* src = kindOf(m.source);
    Stream* fb = kindOf(m.fallback);
    // A source must sing for itself: a made stream has no `singing` and so never qualifies. If the
    // source, or a fallback the part relies on, has failed, this stream fails as well, though the
    // final pass still tries the part again.
    const auto usable = [](const Stream* x) { return x != nullptr && x->exists && x->singing && !x->failed; };
    if (!usable(src) || (m.fallback >= 0 && !usable(fb))) {
        s.failed = true;
        return;
    }
    const AiPrep* p = prep_.get(i);
    const std::int64_t whole = static_cast<std::int64_t>(AiSinger::kSamplesPerFrame) *
                               static_cast<std::int64_t>(p->pitch.size());
    // How far the made part can be read from what this source has sung. The map gives, for each
    // output frame, the source time in seconds it reads from, so the answer is the last frame
    // whose time is already sung, less the kernel's margin. At 48000 samples a second, 96016
    // samples done give t = 2.0 s. A finished source has no more to wait for, so all of it is
    // open.
    const auto reach = [&](const Stream& x, const std::vector<double>& map) -> std::int64_t {
        if (x.singing->finished())
            return whole;
        const double t = static_cast<double>(x.singing->samplesDone() - kReadMargin) / AiSinger::kSampleRate;
        if (map.size() < 2 || map[1] > t)
            return 0;
        std::size_t k = map.size() - 1;
        while (k > 0 && map[k] > t)
            --k;
        return static_cast<std::int64_t>(k) * AiSinger::kSamplesPerFrame;
    };
    std::int64_t end = reach(*src, m.readMap);
    // Both inputs must reach a frame before it is read, so the slower one sets the end.
    if (fb != nullptr)
        end = std::min(end, reach(*fb, m.fallbackMap));
    end = std::min(end, whole);
    if (end > s.readPos) {
        // The inputs carry their own start positions because the sources drop old audio as they
        // publish. Reading them without a lock works because the sources are stepped in an earlier
        // loop, which has ended by now.
        const MadeInput a{src->raw.data(), src->rawStart, static_cast<std::int64_t>(src->raw.size())};
        const MadeInput b = fb != nullptr ? MadeInput{fb->raw.data(), fb->rawStart, static_cast<std::int64_t>(fb->raw.size())}
                                          : MadeInput{};
        const std::vector<float> audio = readMadeAt(m, a, b, s.readPos, end);
        s.raw.insert(s.raw.end(), audio.begin(), audio.end());
        madeRead_.fetch_add(end - s.readPos, std::memory_order_relaxed);
        s.readPos = end;
        if (s.readPos >= whole)
            s.complete = true;
        advanceProgress();
    }
    publish(i, s, secondKind);
}

void Streaming::publish(int i, Stream& s, bool secondKind) {
    const auto u = static_cast<std::size_t>(i);
    const PartStreams& ps = streams_[u];
    const AiPrep* p = prep_.get(i);
    const AiShaping& sh = p->shaping;
    const Part& part = work_.parts[u];
    const std::int64_t length = std::max<std::int64_t>(sh.guideSamples, 0);
    const bool over = ps.made ? s.complete : s.singing->finished();
    const std::int64_t done48 = ps.made ? s.readPos : s.singing->samplesDone();
    // A finished stream publishes to the full guide length even if its audio falls short; the
    // missing end is filled with zeros below. A running one goes only as far as its samples reach
    // at the cache's rate, less the hold-back.
    std::int64_t e = length, published = length;
    if (!over) {
        e = std::min(static_cast<std::int64_t>(std::floor(static_cast<double>(done48) * rate_ / AiSinger::kSampleRate)),
                     length);
        published = publishedEnd(e, length, holdBack_);
    }
    // Also covers a finished stream that has already published everything, and a round too short
    // to get past the hold-back.
    if (published <= s.ready)
        return;

    // The window: whole blocks from at least 12 s before the new audio, up to what has been sung.
    const std::int64_t firstBlock = std::max(std::max<std::int64_t>(0, s.ready - context_) / block_, s.firstBlock);
    // Rounding down to a block gives 12 to 17.12 s of context, less only near the stream's first
    // block. At 48 kHz, with 1000000 samples ready, (1000000 - 576000) / 245760 = 1, so the window
    // starts at sample 245760. It never starts after `ready`, so the offset `a` below cannot be
    // negative.
    const std::int64_t w0 = block_ * firstBlock;
    const std::int64_t windowLength = e - w0;
    const std::int64_t rawFrom = std::clamp<std::int64_t>(kBlock48 * firstBlock - s.rawStart, 0,
                                                          static_cast<std::int64_t>(s.raw.size()));
    const std::vector<float> input(s.raw.begin() + static_cast<std::ptrdiff_t>(rawFrom), s.raw.end());

    Part window;
    window.slot = part.slot;
    window.kind = part.kind;
    // Pitch and mel are cut at the same block as the audio. Where the part has fewer frames than
    // the window, `count` shrinks or falls to 0, and the pitch is padded with zeros to match.
    const int m0 = static_cast<int>(std::min<std::int64_t>(kBlockMelFrames * firstBlock, part.frames));
    const int count = std::min(part.frames - m0, windowFrames(windowLength, rate_));
    window.frames = std::max(count, 0);
    const auto f0End = std::min<std::size_t>(part.f0.size(), static_cast<std::size_t>(m0 + window.frames));
    if (static_cast<std::size_t>(m0) < f0End)
        window.f0.assign(part.f0.begin() + m0, part.f0.begin() + static_cast<std::ptrdiff_t>(f0End));
    window.f0.resize(static_cast<std::size_t>(window.frames), 0.0f);
    const std::size_t wholeCells = static_cast<std::size_t>(std::max(part.frames, 0)) * kMelBands;
    // The window's frames of a band-major matrix over the whole part.
    const auto inWindow = [&](const std::vector<float>& whole) {
        std::vector<float> out(static_cast<std::size_t>(window.frames) * kMelBands);
        // All frames of one band lie together, so the window is cut from each band in turn; one
        // continuous copy would mix bands.
        for (int b = 0; b < kMelBands; ++b)
            std::copy_n(whole.begin() + static_cast<std::ptrdiff_t>(b) * part.frames + m0, window.frames,
                        out.begin() + static_cast<std::ptrdiff_t>(b) * window.frames);
        return out;
    };
    if (sh.vowelShape && !part.mel.empty() && part.mel.size() >= wholeCells)
        window.mel = inWindow(part.mel);
    std::vector<float> timbre;
    const std::vector<float>* timbreIn = nullptr;
    // The timbre is used only when it covers the whole part, since `inWindow` indexes it by the
    // part's frame count without checking.
    if (ps.made && made_[u].timbre.size() == wholeCells && !made_[u].timbre.empty()) {
        timbre = inWindow(made_[u].timbre);
        timbreIn = &timbre;
    }

    AiShaping ws;
    ws.rate = sh.rate;
    ws.tone = sh.tone;
    ws.vowelShape = sh.vowelShape;
    ws.choirSeed = sh.choirSeed;
    ws.contemporary = sh.contemporary;
    ws.request = sh.request;
    ws.airCut = sh.airCut;
    ws.dehiss = sh.dehiss;
    ws.breaths = sh.breaths;
    // The shaping is told the window is the whole piece, so its length and its guide loudness must
    // both be counted from `w0`.
    ws.guideSamples = windowLength;
    // Guide loudness has one value every 10 ms. A block start falls exactly on one: 245760 / 480 =
    // 512 at 48 kHz, and 225792 / 441 = 512 at 44.1 kHz.
    const std::int64_t hop = std::max<long long>(1, std::llround(rate_ / 100.0));
    const auto g0 = static_cast<std::size_t>(std::min<std::int64_t>(w0 / hop, static_cast<std::int64_t>(sh.guideRms.size())));
    ws.guideRms.assign(sh.guideRms.begin() + static_cast<std::ptrdiff_t>(g0), sh.guideRms.end());

    std::vector<float> levelled, shaped;
    shapeAiVoice(input, window, ws, levelled, shaped, timbreIn);
    // Both outputs get the window's exact length, because the loops below index them up to
    // `published` without further checks.
    shaped.resize(static_cast<std::size_t>(std::max<std::int64_t>(windowLength, 0)), 0.0f);
    levelled.resize(shaped.size(), 0.0f);

    // The new span keeps the level the levelled audio has had so far.
    const auto a = static_cast<std::size_t>(s.ready - w0), z = static_cast<std::size_t>(published - w0);
    for (std::size_t k = a; k < z; ++k) {
        s.levelledEnergy += static_cast<double>(levelled[k]) * levelled[k];
        s.shapedEnergy += static_cast<double>(shaped[k]) * shaped[k];
    }
    // The ratio is taken over everything published so far rather than this span alone, so a single
    // loud or quiet round cannot swing the level much. Energies of 4.0 levelled and 1.0 shaped
    // give a gain of 2.0; near silence the gain is 1, which avoids dividing by zero.
    const double gain = s.shapedEnergy <= 1e-30 ? 1.0 : std::sqrt(s.levelledEnergy / s.shapedEnergy);
    for (std::size_t k = a; k < z; ++k)
        shaped[k] = static_cast<float>(shaped[k] * gain);
    if (sh.breaths)
        (void)aiBreaths(shaped, ws, w0);

    // Each round shapes its window anew, so its first samples differ a little from what the last round made of
    // them: fade from the last round's samples into the new ones instead of stepping.
    const std::size_t fade = std::min({s.tail.size(), static_cast<std::size_t>(seam_), z - a});
    for (std::size_t k = 0; k < fade; ++k) {
        // The half-sample offset keeps both weights strictly between 0 and 1: over 480 samples, w
        // runs from 0.5 / 480 to 479.5 / 480. In a stream's first round the tail is empty and
        // nothing is faded.
        const double w = (static_cast<double>(k) + 0.5) / static_cast<double>(fade);
        shaped[a + k] = static_cast<float>(s.tail[k] * (1.0 - w) + shaped[a + k] * w);
    }

    // Into the playing track, only at or past this stream's published end; a main stream leaves alone what a
    // second stream beside it has published (and will publish) from the second start on.
    float* track = cache_.trackData(part.slot);
    const auto trackLength = static_cast<std::int64_t>(cache_.track(part.slot).size());
    std::int64_t keepFrom = std::numeric_limits<std::int64_t>::max(), keepTo = keepFrom;
    // While the second stream is good, the main one writes nothing from the second start on. Once
    // the second has failed, only the span it had published is protected and the main stream fills
    // in what follows.
    if (!secondKind && ps.second.exists && second_ > 0) {
        keepFrom = second_;
        keepTo = ps.second.failed ? ps.second.ready : std::numeric_limits<std::int64_t>::max();
    }
    if (track != nullptr)
        for (std::int64_t t = s.ready; t < std::min(published, trackLength); ++t)
            if (t < keepFrom || t >= keepTo)
                track[t] = shaped[static_cast<std::size_t>(t - w0)];

    s.tail.assign(shaped.begin() + static_cast<std::ptrdiff_t>(z),
                  shaped.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(shaped.size(), z + static_cast<std::size_t>(seam_))));
    s.ready = published;

    // Raw audio older than the context of the next window is no longer needed.
    const std::int64_t keep = kBlock48 * (std::max<std::int64_t>(0, published - context_) / block_);
    const std::int64_t drop = std::clamp<std::int64_t>(keep - s.rawStart, 0, static_cast<std::int64_t>(s.raw.size()));
    if (drop > 0) {
        s.raw.erase(s.raw.begin(), s.raw.begin() + static_cast<std::ptrdiff_t>(drop));
        s.rawStart += drop;
    }
}

void Streaming::bookkeeping(int number) {
    // A is the end every live main stream has reached, B the same for the second streams. Failed
    // streams are left out, so one part that cannot sing does not hold the others back. With
    // nothing live, the limit becomes the whole length.
    std::int64_t A = std::numeric_limits<std::int64_t>::max(), B = A;
    bool anyMain = false, anySecond = false;
    for (const PartStreams& ps : streams_) {
        const bool live = ps.main.exists && (ps.main.singing || ps.made) && !ps.main.failed;
        if (!live)
            continue;
        anyMain = true;
        A = std::min(A, ps.main.ready);
        if (second_ > 0 && ps.second.exists && !ps.second.failed) {
            // A finished second stream counts as the full length, so a part with a shorter track
            // does not limit the longer ones.
            const bool over = ps.made ? ps.second.complete : (ps.second.singing && ps.second.singing->finished());
            anySecond = true;
            B = std::min(B, over ? total_ : ps.second.ready);
        }
    }
    if (!anyMain)
        A = total_;
    if (!anySecond)
        B = total_;
    // Until the main streams reach the second start there are two playable regions with a gap
    // between them; afterwards they are one, ending at the further of A and B.
    const bool before = second_ > 0 && A < second_;
    std::int64_t readyEnd = second_ > 0 && A >= second_ ? std::max(A, B) : A;
    readyEnd = std::max(readyEnd, lastReady_); // what was playable stays playable
    lastReady_ = readyEnd;
    if (before)
        cache_.readyCount.store(std::max(B, second_), std::memory_order_release);
    // Release order makes the track samples written this round visible to a player that reads the
    // position with acquire, so this must come after the writes.
    cache_.gapStart.store(readyEnd, std::memory_order_release);
    if (in_.progress != nullptr)
        in_.progress->secondsReady.exchange(static_cast<double>(readyEnd) / rate_);
    const StudioJob& job = *in_.job;
    if (second_ > 0 && job.onSecondRegion) {
        if (before)
            job.onSecondRegion(static_cast<double>(second_) / rate_, static_cast<double>(std::max(B, second_)) / rate_);
        else
            job.onSecondRegion(0.0, 0.0);
    }
    if (job.onReady)
        job.onReady(static_cast<double>(readyEnd) / rate_, static_cast<double>(total_) / rate_);

    if (in_.profile) {
        const double into = secondsBetween(in_.contentEnd, Clock::now());
        if (before)
            std::printf("  round %d: ready to play from %.1f to %.1f, and up to %.1f, of %.1f s (%.1f s into the voices)\n",
                        number, static_cast<double>(second_) / rate_, static_cast<double>(std::max(B, second_)) / rate_,
                        static_cast<double>(readyEnd) / rate_, static_cast<double>(total_) / rate_, into);
        else
            std::printf("  round %d: ready to play up to %.1f of %.1f s (%.1f s into the voices)\n", number,
                        static_cast<double>(readyEnd) / rate_, static_cast<double>(total_) / rate_, into);
    }
    if ((number - 1) % 5 == 0)
        memo("streaming");
}

std::shared_ptr<PhraseCache> Streaming::run(std::string& message) {
    setUp();
    for (int number = 1;; ++number) {
        // Cancel is looked at between rounds, so a round already begun is finished first.
        if (cancelled(in_.progress))
            break;
        // One stream per part a round: its second stream first, its main stream once that is done (or failed)
        // or while the main stream has not yet reached the second start.
        std::vector<std::pair<int, Stream*>> tasks;
        for (int i = 0; i < n_; ++i) {
            PartStreams& ps = streams_[static_cast<std::size_t>(i)];
            const auto running = [](const Stream& s) { return s.singing && !s.failed && !s.singing->finished(); };
            // Once its second stream is finished, a part's main stream stops at the second start,
            // as the rest is already in the track. It sings on to the end only if there is no
            // second stream or that one failed.
            if (running(ps.second))
                tasks.emplace_back(i, &ps.second);
            else if (running(ps.main) && (!ps.second.exists || ps.second.failed || ps.main.ready < second_))
                tasks.emplace_back(i, &ps.main);
        }
        if (tasks.empty())
            break;
        parallelFor(static_cast<int>(tasks.size()), in_.workers,
                    [&](int k) { stepTask(tasks[static_cast<std::size_t>(k)].first, *tasks[static_cast<std::size_t>(k)].second); });
        // Runs after the singing loop because it reads the raw audio that loop appends to. A
        // source that finishes in this round is read to its end in the same round, so no extra
        // round is needed for the made parts.
        if (in_.plan != nullptr)
            parallelFor(n_, in_.workers, [&](int i) {
                PartStreams& ps = streams_[static_cast<std::size_t>(i)];
                if (!ps.made)
                    return;
                for (const bool secondKind : {true, false}) {
                    Stream& s = secondKind ? ps.second : ps.main;
                    if (secondKind && second_ <= 0)
                        continue;
                    if (s.exists && !s.complete && !s.failed)
                        readMadeStream(i, s, secondKind);
                }
            });
        bookkeeping(number);
    }
    if (cancelled(in_.progress)) {
        message = "cancelled";
        return nullptr;
    }
    const std::string preview = switchText("QUILLMORA_STUDIO_PREVIEW_DUMP");
    if (!preview.empty())
        dumpPreview(preview, work_.parts, cache_, rate_);
    // Nothing more will be written to this cache, so all of it becomes playable, including the
    // silence of parts that failed.
    cache_.gapStart.store(total_, std::memory_order_release);
    memo("all sung");
    return finalPass();
}

std::shared_ptr<PhraseCache> Streaming::finalPass() {
    const bool profile = in_.profile;
    std::vector<std::vector<float>> results(work_.parts.size());
    // Raw audio of the parts that made parts read from, held at the singer's rate. An empty entry
    // means that the part gave nothing or that no one needs it.
    std::vector<std::vector<float>> kept(work_.parts.size());
    std::atomic<int> done{0};
    const auto finishedOne = [&] {
        const int d = done.fetch_add(1, std::memory_order_relaxed) + 1;
        // Takes the last stretch from 0.93 up: with 4 parts, the first one finished gives 0.93 +
        // 0.07 / 4 = 0.9475.
        if (in_.progress != nullptr)
            in_.progress->fraction.exchange(0.93f + 0.07f * static_cast<float>(d) / static_cast<float>(std::max(n_, 1)));
    };
    // Sung parts whole, from frame 0: every chunk the rounds sang now comes from the chunk cache.
    parallelFor(n_, in_.workers, [&](int i) {
        const auto u = static_cast<std::size_t>(i);
        AiPrep* p = prep_.get(i);
        if (p == nullptr || isMade(i))
            return;
        // A part whose main stream failed is not tried again: its result stays empty and becomes
        // silence below.
        if (!streams_[u].main.failed) {
            AiSinger::Singing singing(voices_.aiSinger, *p, 0);
            std::vector<float> raw;
            bool ok = true;
            while (ok && !singing.finished())
                ok = singing.step(raw, p->error);
            if (ok) {
                results[u] = shapeSungPart(raw, work_.parts[u], p->shaping, nullptr, profile);
                if (in_.plan != nullptr && in_.plan->sourceNeeded[u] != 0)
                    kept[u] = std::move(raw);
            }
        }
        finishedOne();
    });
    // Then the made parts, from the outputs just kept; a made part whose sources gave nothing is sung itself.
    if (in_.plan != nullptr)
        parallelFor(n_, in_.workers, [&](int i) {
            const auto u = static_cast<std::size_t>(i);
            AiPrep* p = prep_.get(i);
            if (p == nullptr || !isMade(i))
                return;
            const int source = in_.plan->sourceOf[u];
            const int fallback = in_.plan->fallbackOf[u];
            const bool sourceRaw = !kept[static_cast<std::size_t>(source)].empty();
            const bool fallbackRaw = fallback >= 0 && !kept[static_cast<std::size_t>(fallback)].empty();
            Made& m = made_[u];
            if (setUpMade(m, i, *in_.plan, prep_, *in_.planInputs, sourceRaw, fallbackRaw)) {
                static const std::vector<float> kNone;
                const std::vector<float>& fb = m.fallback >= 0 ? kept[static_cast<std::size_t>(m.fallback)] : kNone;
                const std::vector<float> audio =
                    readMade(m, kept[static_cast<std::size_t>(m.source)], fb, 0,
                             static_cast<std::int64_t>(p->pitch.size()) * AiSinger::kSamplesPerFrame);
                results[u] = shapeSungPart(audio, work_.parts[u], p->shaping, m.timbre.empty() ? nullptr : &m.timbre,
                                           profile);
            } else {
                const std::vector<float> audio = voices_.aiSinger.sing(*p, p->error);
                if (!audio.empty())
                    results[u] = shapeSungPart(audio, work_.parts[u], p->shaping, nullptr, profile);
            }
            finishedOne();
        });

    // A new cache: the streamed one keeps playing untouched until the player takes this one over.
    std::shared_ptr<PhraseCache> out = makeStudioCache(*work_.guides.result.cache);
    for (int i = 0; i < n_; ++i) {
        const auto u = static_cast<std::size_t>(i);
        const int slot = work_.parts[u].slot;
        const std::vector<float>& streamed = cache_.track(slot);
        const AiPrep* p = prep_.get(i);
        if (p == nullptr) {
            // Copied, not moved, because the player may still be reading the streamed track.
            out->setTrack(slot, streamed);
            continue;
        }
        if (results[u].empty() && profile)
            std::printf("    slot %2d: the AI singer could not sing (%s): silent\n", slot, p->error.c_str());
        // Each track keeps the streamed length, so the player can change caches at the same
        // position; an empty result becomes a silent track.
        results[u].resize(streamed.size(), 0.0f);
        out->setTrack(slot, std::move(results[u]));
    }
    return out;
}

} // namespace

std::int64_t streamBlock(double rate) noexcept { return std::llround(5.12 * rate); }
std::int64_t streamContext(double rate) noexcept { return static_cast<std::int64_t>(12.0 * rate); }
std::int64_t streamHoldBack(double rate) noexcept { return std::llround(0.25 * rate); }
std::int64_t streamSeam(double rate) noexcept { return std::max<std::int64_t>(1, std::llround(0.01 * rate)); }

// Picks the last block start at least 1 s before the listening time, or 0 when a second region is
// not worth having: it must lie at least 10 s in and more than 2 s before the end. At 48 kHz,
// listening at 30 s of 120 s gives 29 / 5.12 = 5 whole blocks, or 25.6 s; listening at 11 s gives
// 5.12 s, which is too early, so 0.
std::int64_t secondStartOf(int chunkFrames, double listenTime, double rate, std::int64_t total) noexcept {
    if (chunkFrames <= AiSinger::kOverlapFrames || !(listenTime > 0.0) || !std::isfinite(listenTime) || !(rate > 0.0))
        return 0;
    const std::int64_t block = std::max<std::int64_t>(1, streamBlock(rate));
    const double blocks = std::floor((listenTime - 1.0) * rate / static_cast<double>(block));
    // Checked before the cast, since a huge listening time would not fit the integer. The negated
    // comparison also turns away NaN.
    if (!(blocks >= 0.0) || blocks > static_cast<double>(total / block + 1))
        return 0;
    const std::int64_t S = static_cast<std::int64_t>(blocks) * block;
    const auto from = static_cast<std::int64_t>(10.0 * rate);
    const std::int64_t to = total - static_cast<std::int64_t>(2.0 * rate);
    return S >= from && S < to ? S : 0;
}

int secondStartFrame(std::int64_t start, double rate, int chunkFrames) noexcept {
    const int step = chunkFrames - AiSinger::kOverlapFrames;
    if (step <= 0 || !(rate > 0.0))
        return 0;
    const auto f = static_cast<long long>(std::llround(static_cast<double>(start) / rate * 100.0));
    // Rounds down to a multiple of the chunk step, so that these chunks fall where those of a
    // singing from frame 0 do and the final pass can reuse them. With a step of 900 frames, 25.6 s
    // is frame 2560 and gives 1800.
    return static_cast<int>(f - f % step);
}

std::shared_ptr<PhraseCache> streamParts(const StreamingInputs& in, std::string& message) {
    Streaming streaming(in);
    return streaming.run(message);
}

} // namespace quillmora::studio
