// Playing a phrase cache while a producer still fills it, and handing a finished cache over in its place: the
// producer's rounds and the engine's blocks run on different threads (this program also runs under
// ThreadSanitizer), the output follows the producer without a click at its round boundaries, and a finished
// cache that differs from the streamed one takes over through a short fade instead of a step. Measured on the
// engine's rendered channels, as a listener hears them.

#include "engine/OfflineRender.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EngineBlockTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace quillmora {
namespace {

constexpr double kRate = 48000.0;
constexpr double kPi = 3.14159265358979323846;
constexpr int kSinger = 0;       // the one cached singer; every other seat is silent
constexpr std::size_t kChannel = 2; // the sopranos' left channel
constexpr std::uint64_t kKey = 0x5eed;

std::vector<float> sine(std::size_t length, double hz, double level, double phase = 0.0) {
    std::vector<float> x(length);
    for (std::size_t i = 0; i < length; ++i)
        x[i] = static_cast<float>(level * std::sin(2.0 * kPi * hz * static_cast<double>(i) / kRate + phase));
    return x;
}

// A studio cache for the export engine below: laid where the performance starts, one singer's track.
std::shared_ptr<PhraseCache> studioCache(std::vector<float> track) {
    auto cache = std::make_shared<PhraseCache>();
    cache->key = kKey;
    cache->source = "studio";
    cache->setTrack(kSinger, std::move(track));
    return cache;
}

// An export engine (singers sound only from the cache) at the host's start, so a cache at start offset 0
// plays from the first sample whatever its key.
std::unique_ptr<ChoirEngine> cacheEngine() {
    auto e = test::preparedEngine(kRate, 512);
    e->cacheOnly = true;
    e->setPerformance(std::make_unique<CapturedPerformance>());
    return e;
}

// Plays an engine in 512-sample blocks of studio quality with the transport running, from host sample 0 (back to 0
// at `wrapAt`, when set).
struct CachePlayer {
    explicit CachePlayer(ChoirEngine& engine) : e(engine) {
        params.quality = 1;
        for (std::size_t c = 0; c < channels.size(); ++c) {
            channels[c].assign(512, 0.0f);
            outputs[c] = channels[c].data();
        }
    }
    void block() {
        TransportInfo t;
        t.positionValid = t.playing = true;
        t.samplePosition = host;
        e.process(nullptr, nullptr, outputs.data(), 512, params, nullptr, 0, t);
        host += 512;
        if (wrapAt > 0)
            host %= wrapAt;
    }

    ChoirEngine& e;
    EngineParams params = test::choirOnlyParams();
    std::array<std::vector<float>, ChoirEngine::kChannels> channels;
    std::array<float*, ChoirEngine::kChannels> outputs{};
    std::int64_t host = 0;
    std::int64_t wrapAt = 0;
};

OfflineJob playJob(double seconds) {
    OfflineJob job;
    job.params = test::choirOnlyParams();
    job.params.quality = 1; // STUDIO: a studio cache plays
    job.duration = seconds;
    job.transportPlaying = 1;
    job.stems = true;
    return job;
}

// Largest sample-to-sample change (first difference) or curvature (second difference) over [from, to).
double largestDifference(const std::vector<float>& x, std::size_t from, std::size_t to, int order) {
    double m = 0.0;
    for (std::size_t i = std::max<std::size_t>(from, 2); i < std::min(to, x.size()); ++i) {
        const double d = order == 1 ? static_cast<double>(x[i]) - x[i - 1]
                                    : static_cast<double>(x[i]) - 2.0 * x[i - 1] + x[i - 2];
        m = std::max(m, std::fabs(d));
    }
    return m;
}

std::vector<float> reference(const std::shared_ptr<PhraseCache>& cache, double seconds) {
    auto e = cacheEngine();
    e->setSharedPhraseCache(cache, 0);
    return renderOffline(*e, playJob(seconds)).channels[kChannel];
}

// Where track index 0 is heard in the output (the stage places the choir ahead of the delayed lead): found
// from where a short track stops sounding.
std::int64_t trackToOutput() {
    constexpr std::size_t kLength = 24000;
    const std::vector<float> out = reference(studioCache(std::vector<float>(kLength, 0.1f)), 1.0);
    std::size_t last = 0;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i] != 0.0f)
            last = i;
    return static_cast<std::int64_t>(last + 1) - static_cast<std::int64_t>(kLength);
}

// --- Streaming --------------------------------------------------------------------------------------------------

constexpr std::int64_t kRound = 4800; // 0.1 s, not a whole number of host blocks
constexpr std::int64_t kStreamLength = 12 * kRound;

// Round boundaries heard in the output, as output sample indexes.
std::vector<std::size_t> roundBoundaries() {
    const std::int64_t lag = trackToOutput();
    std::vector<std::size_t> b;
    for (std::int64_t r = 1; r * kRound < kStreamLength; ++r)
        if (r * kRound + lag >= 2000)
            b.push_back(static_cast<std::size_t>(r * kRound + lag));
    return b;
}

// Curvature (second difference) of the output around the round boundaries against that of the finished
// signal's own output in the middle of the rounds: well above 1 is a click.
double clickAtBoundaries(const std::vector<float>& out, const std::vector<float>& whole) {
    double atBoundaries = 0.0;
    double own = 0.0;
    for (std::size_t b : roundBoundaries()) {
        atBoundaries = std::max(atBoundaries, largestDifference(out, b - 64, b + 64, 2));
        own = std::max(own, largestDifference(whole, b + 1000, b + 3800, 2));
    }
    return atBoundaries / std::max(own, 1e-12);
}

// The producer fills the cache in rounds on its own thread (samples at and beyond the old gapStart, then
// gapStart advanced with release) while the engine plays it on another. The threads pace each other with
// relaxed atomics only, so the one ordering between the writes and the engine's reads is the cache's own.
TEST(StreamedCachePlayback, TheOutputFollowsARoundByRoundProducerWithoutAClick) {
    const std::vector<float> signal = sine(static_cast<std::size_t>(kStreamLength), 220.0, 0.2);
    auto cache = studioCache(std::vector<float>(signal.size(), 0.0f));
    cache->gapStart.store(0);
    auto e = cacheEngine();
    e->setSharedPhraseCache(cache, 0);

    std::atomic<std::int64_t> played{0};
    OfflineJob job = playJob(static_cast<double>(kStreamLength) / kRate);
    // The audio side never plays past what is published, so the producer always stays ahead.
    job.blockHook = [&cache](double at, EngineParams&) {
        const auto need = std::min<std::int64_t>(std::llround(at * kRate) + 2048, kStreamLength);
        while (cache->gapStart.load(std::memory_order_relaxed) < need)
            std::this_thread::yield();
    };
    job.progressHook = [&played](double at) { played.store(std::llround(at * kRate), std::memory_order_relaxed); };

    std::thread producer([&] {
        float* samples = cache->trackData(kSinger);
        for (std::int64_t from = 0; from < kStreamLength; from += kRound) {
            // At most two rounds ahead of the listener.
            while (played.load(std::memory_order_relaxed) + 2 * kRound < from)
                std::this_thread::yield();
            const std::int64_t to = std::min(from + kRound, kStreamLength);
            for (std::int64_t i = from; i < to; ++i)
                samples[i] = signal[static_cast<std::size_t>(i)];
            cache->gapStart.store(to, std::memory_order_release);
        }
    });
    std::vector<float> out;
    std::thread audio([&] { out = renderOffline(*e, job).channels[kChannel]; });
    producer.join();
    audio.join();

    // Exactly what the finished cache plays, and no click where a round ends.
    const std::vector<float> whole = reference(studioCache(signal), static_cast<double>(kStreamLength) / kRate);
    ASSERT_EQ(out.size(), whole.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(out[i]) - whole[i]));
    EXPECT_LT(worst, 1e-6);
    EXPECT_GT(test::rms(out, 24000, 48000), 1e-3) << "the streamed singer is heard";
    EXPECT_LT(clickAtBoundaries(out, whole), 1.5);
    e->collectGarbage();
}

// The measure catches a producer that falls behind: a round published after its time has played as
// silence leaves a hole with a step at either side.
TEST(StreamedCachePlayback, ARoundPublishedLateIsHeardAsAClick) {
    const std::vector<float> signal = sine(static_cast<std::size_t>(kStreamLength), 220.0, 0.2);
    auto cache = studioCache(signal);
    cache->gapStart.store(5 * kRound);
    auto e = cacheEngine();
    e->setSharedPhraseCache(cache, 0);
    OfflineJob job = playJob(static_cast<double>(kStreamLength) / kRate);
    job.blockHook = [&cache](double at, EngineParams&) {
        if (std::llround(at * kRate) >= 7 * kRound)
            cache->gapStart.store(kStreamLength, std::memory_order_release);
    };
    const std::vector<float> out = renderOffline(*e, job).channels[kChannel];
    const std::vector<float> whole = reference(studioCache(signal), static_cast<double>(kStreamLength) / kRate);
    EXPECT_GT(clickAtBoundaries(out, whole), 10.0);
    e->collectGarbage();
}

// --- Hand-over of a finished cache ------------------------------------------------------------------------------

constexpr double kHandOverSeconds = 0.5;
constexpr double kPlaySeconds = 1.2;

struct HandOver {
    std::vector<float> out;
    std::size_t at = 0; // output sample of the first block that may play the finished cache
};

// Plays `streamed`, hands `finished` over at half a second (fading from `fadeFrom`), and lets a control
// thread's regular collection run before every block, as the processor's timer does.
HandOver playHandOver(const std::shared_ptr<PhraseCache>& streamed, const std::shared_ptr<PhraseCache>& finished,
                      const std::shared_ptr<const PhraseCache>& fadeFrom) {
    auto e = cacheEngine();
    e->setSharedPhraseCache(streamed, 0);
    HandOver h;
    OfflineJob job = playJob(kPlaySeconds);
    ChoirEngine* engine = e.get();
    job.blockHook = [&, engine](double at, EngineParams&) {
        if (h.at == 0 && at >= kHandOverSeconds) {
            h.at = static_cast<std::size_t>(std::llround(at * kRate));
            engine->setSharedPhraseCache(finished, 0, fadeFrom);
        }
        engine->collectGarbage();
    };
    h.out = renderOffline(*e, job).channels[kChannel];
    return h;
}

// The streamed and the finished take: the same part, the finished one a little louder and out of phase, so
// that switching between them at once is a step of the order of the signal itself.
std::shared_ptr<PhraseCache> streamedTake() {
    auto c = studioCache(sine(static_cast<std::size_t>(kPlaySeconds * kRate), 220.0, 0.2));
    c->gapStart.store(static_cast<std::int64_t>(0.9 * kRate)); // still streaming
    return c;
}
std::shared_ptr<PhraseCache> finishedTake() {
    return studioCache(sine(static_cast<std::size_t>(kPlaySeconds * kRate), 220.0, 0.25, 2.0));
}

TEST(FinishedCacheHandOver, FadesFromTheStreamedTakeWithoutAStepAndThenPlaysTheFinishedOne) {
    const auto streamed = streamedTake();
    const auto finished = finishedTake();
    const std::vector<float> alone = reference(finished, kPlaySeconds);

    const HandOver faded = playHandOver(streamed, finished, streamed);
    const HandOver abrupt = playHandOver(streamed, finished, nullptr);
    ASSERT_GT(faded.at, 12000u);
    ASSERT_EQ(faded.at, abrupt.at);
    const auto h = static_cast<std::size_t>(static_cast<std::int64_t>(faded.at) + trackToOutput()); // as heard

    // The signals' own sample-to-sample change: the streamed take before the hand-over, the finished one
    // long after it (and on its own).
    const double own = std::max(largestDifference(faded.out, h - 12000, h - 1000, 1),
                                largestDifference(alone, h + 12000, h + 24000, 1));
    ASSERT_GT(own, 1e-4);
    const double withFade = largestDifference(faded.out, h - 1000, h + 12000, 1);
    const double withoutFade = largestDifference(abrupt.out, h - 1000, h + 12000, 1);
    EXPECT_LT(withFade, 1.1 * own) << "no step with the fade";
    EXPECT_GT(withoutFade, 3.0 * own) << "an abrupt switch is a step the measure catches";

    // After the fade (and the room's memory of the old take) the output is the finished take's.
    double error = 0.0;
    for (std::size_t i = h + 24000; i < faded.out.size(); ++i)
        error = std::max(error, std::fabs(static_cast<double>(faded.out[i]) - alone[i]));
    EXPECT_LT(error, 0.02 * test::peakOf(alone, h + 24000));
}

// Only a cache replacing exactly the one being played, at the same place on the host timeline, fades; any
// other hand-over switches at once, and lets the fade source go at once.
TEST(FinishedCacheHandOver, FadesOnlyFromTheCacheBeingPlayed) {
    struct Case {
        const char* what;
        bool fromPlaying; // fadeFrom is the cache being played, rather than another one
        std::int64_t shift;
        bool sameCache; // the streamed cache handed over again
        bool fades;
    } cases[] = {
        {"replacing the playing cache", true, 0, false, true},
        {"naming another cache", false, 0, false, false},
        {"at another shift", true, 480, false, false},
        {"the playing cache itself", true, 0, true, false},
    };
    for (const Case& c : cases) {
        auto e = cacheEngine();
        const auto streamed = streamedTake();
        const auto finished = c.sameCache ? streamed : finishedTake();
        const auto other = streamedTake();
        e->setSharedPhraseCache(streamed, 0);
        ASSERT_TRUE(e->adoptCache());
        e->setSharedPhraseCache(finished, c.shift, c.fromPlaying ? streamed : other);
        ASSERT_TRUE(e->adoptCache()) << c.what;
        EXPECT_EQ(e->cache, finished.get()) << c.what;
        EXPECT_EQ(e->cacheFading, c.fades) << c.what;
        EXPECT_EQ(e->prerendered[kSinger].fading(), c.fades) << c.what;
        // Once the fade is over, or at once without one, a control thread's collection hands the cache over
        // again without its fade source, so nothing holds the old one after the next adoption.
        for (int i = 0; i < 20; ++i)
            e->adoptCache();
        e->collectGarbage();
        e->adoptCache();
        EXPECT_FALSE(e->cacheFading) << c.what;
        EXPECT_EQ(e->cache, finished.get()) << c.what;
        EXPECT_EQ(e->cacheSwap.current()->fadeFrom, nullptr) << c.what;
    }
}

// A deleter that counts and says whether it ran where the test allows freeing.
struct WatchedDeleter {
    std::atomic<int>* deletions;
    const std::atomic<bool>* onControlThread;
    std::atomic<bool>* freedElsewhere;
    void operator()(PhraseCache* c) const {
        if (!onControlThread->load())
            freedElsewhere->store(true);
        deletions->fetch_add(1);
        delete c;
    }
};

// The streamed cache lives through the fade, is released once it is over, and is freed by a control
// thread's collection, never inside a block; the blocks of the fade allocate nothing.
TEST(FinishedCacheHandOver, TheReplacedCacheIsFreedOnAControlThreadAfterTheFade) {
    std::atomic<int> deletions{0};
    std::atomic<bool> onControlThread{false};
    std::atomic<bool> freedElsewhere{false};
    std::shared_ptr<PhraseCache> streamed(new PhraseCache, WatchedDeleter{&deletions, &onControlThread, &freedElsewhere});
    streamed->key = kKey;
    streamed->source = "studio";
    streamed->setTrack(kSinger, sine(96000, 220.0, 0.2));
    const auto finished = finishedTake();

    auto e = cacheEngine();
    e->setSharedPhraseCache(streamed, 0);
    CachePlayer player(*e);
    const auto block = [&player] { player.block(); };
    const auto collect = [&] {
        onControlThread.store(true);
        e->collectGarbage();
        onControlThread.store(false);
    };
    for (int i = 0; i < 8; ++i)
        block();

    e->setSharedPhraseCache(finished, 0, streamed);
    const std::weak_ptr<const PhraseCache> watch = streamed;
    streamed.reset(); // the producer lets go; only the engine's references remain
    {
        test::AllocationCounter allocations;
        block(); // adopts and starts the fade
        EXPECT_TRUE(e->cacheFading);
        EXPECT_GT(test::rms(player.channels[kChannel]), 1e-3) << "the fade is heard";
        EXPECT_EQ(allocations.count(), 0u) << "no allocation while fading";
    }
    collect();
    EXPECT_FALSE(watch.expired()) << "still read by the fade";
    EXPECT_FALSE(e->cacheSwap.hasPending()) << "nothing handed over again before the fade is over";

    // 30 ms are 1440 samples: three host blocks finish the fade.
    for (int i = 0; i < 3; ++i) {
        block();
        collect();
    }
    EXPECT_FALSE(e->cacheFading);
    EXPECT_TRUE(e->cacheSwap.hasPending()) << "the finished cache is handed over again without its fade source";
    EXPECT_FALSE(watch.expired());
    block(); // adopts it and retires the reference that held the streamed cache
    EXPECT_EQ(e->cache, finished.get());
    EXPECT_EQ(deletions.load(), 0) << "never freed by a block";
    collect();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(deletions.load(), 1);
    EXPECT_FALSE(freedElsewhere.load());
    // Nothing more to hand over.
    collect();
    EXPECT_FALSE(e->cacheSwap.hasPending());
}

// The same with the engine's blocks on their own thread and the hand-over and collections on this one, as the
// processor's worker and timer do: the old cache is freed here, by a collection, once the fade is over.
TEST(FinishedCacheHandOver, AcrossThreadsTheOldCacheIsFreedByTheControlThread) {
    std::atomic<std::thread::id> freedOn{};
    struct RecordingDeleter {
        std::atomic<std::thread::id>* freedOn;
        void operator()(PhraseCache* c) const {
            freedOn->store(std::this_thread::get_id());
            delete c;
        }
    };
    std::shared_ptr<PhraseCache> streamed(new PhraseCache, RecordingDeleter{&freedOn});
    streamed->key = kKey;
    streamed->source = "studio";
    streamed->setTrack(kSinger, sine(48000, 220.0, 0.2));
    const auto finished = finishedTake();
    auto e = cacheEngine();
    e->setSharedPhraseCache(streamed, 0);

    std::atomic<int> blocks{0};
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        CachePlayer player(*e);
        player.wrapAt = 40000;
        while (!stop.load(std::memory_order_relaxed)) {
            player.block();
            blocks.fetch_add(1, std::memory_order_relaxed);
        }
    });
    while (blocks.load(std::memory_order_relaxed) < 4)
        std::this_thread::yield();
    e->setSharedPhraseCache(finished, 0, streamed);
    const std::weak_ptr<const PhraseCache> watch = streamed;
    streamed.reset();
    // The processor's timer collects every 200 ms; here as often as the blocks allow, for at most 20 s.
    for (int i = 0; i < 20000 && !watch.expired(); ++i) {
        e->collectGarbage();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop.store(true);
    audio.join();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(freedOn.load(), std::this_thread::get_id());
    e->collectGarbage();
}

// A newer hand-over during the fade ends it, and the fading cache is not handed over again over the newer
// one.
TEST(FinishedCacheHandOver, ANewerCacheDuringTheFadeWins) {
    auto e = cacheEngine();
    const auto streamed = streamedTake();
    const auto finished = finishedTake();
    const auto newer = finishedTake();
    e->setSharedPhraseCache(streamed, 0);
    e->adoptCache();
    e->setSharedPhraseCache(finished, 0, streamed);
    e->adoptCache();
    ASSERT_TRUE(e->cacheFading);
    e->setSharedPhraseCache(newer, 0);
    e->adoptCache();
    EXPECT_FALSE(e->cacheFading);
    EXPECT_FALSE(e->prerendered[kSinger].fading());
    for (int i = 0; i < 20; ++i)
        e->adoptCache();
    e->collectGarbage();
    EXPECT_FALSE(e->cacheSwap.hasPending());
    e->adoptCache();
    EXPECT_EQ(e->cache, newer.get());
}

// The renderer's fade on its own: each side plays only its ready samples, so a side outside its ready region
// fades from or to silence; after the fade the new track alone plays.
TEST(PrerenderedSingerFade, EachSideCountsOnlyItsReadySamples) {
    auto from = std::make_unique<PhraseCache>();
    from->setTrack(3, std::vector<float>(400, 1.0f));
    auto fromWithout = std::make_unique<PhraseCache>(); // nothing cached for the singer
    auto to = std::make_unique<PhraseCache>();
    to->setTrack(3, std::vector<float>(400, 3.0f));
    struct Case {
        const char* what;
        const PhraseCache* old;
        std::int64_t oldReady, newReady;
        float at0, at50, at150; // at fade positions 0 and 50 (of a fade of 100 from index 0), and past it
    } cases[] = {
        {"both ready", from.get(), 400, 400, 1.0f, 0.5f * 3.0f + 0.5f * 1.0f, 3.0f},
        {"the old side not ready", from.get(), 0, 400, 0.0f, 0.5f * 3.0f, 3.0f},
        {"no old track", fromWithout.get(), 400, 400, 0.0f, 0.5f * 3.0f, 3.0f},
        {"the new side not ready", from.get(), 400, 0, 1.0f, 0.5f * 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        from->gapStart.store(c.oldReady);
        fromWithout->gapStart.store(c.oldReady);
        to->gapStart.store(c.newReady);
        PrerenderedSingerRenderer r;
        r.bind(to.get(), 3, 0);
        r.bindFadeSource(c.old, 3, 0, 100);
        std::vector<float> out(200, -1.0f);
        r.position = 0;
        for (int k = 0; k < 200; k += 32)
            r.render(out.data() + k, std::min(32, 200 - k), VoiceFrame{});
        EXPECT_FLOAT_EQ(out[0], c.at0) << c.what;
        EXPECT_FLOAT_EQ(out[50], c.at50) << c.what;
        EXPECT_FLOAT_EQ(out[150], c.at150) << c.what;
        EXPECT_FALSE(r.fading()) << c.what;
    }
}

} // namespace
} // namespace quillmora
