/*
 * Checks pre-rendering at two levels. The first tests set a performer's state by hand and call the
 * capture block by block, then read the track, curves and pieces it wrote for that singer. The
 * later ones run prerenderPhrases as a whole and check the cache key, the singer mask, a run with
 * neither bank nor performance, and that runs on several threads give the same results as runs in
 * sequence.
 */
#include "engine/PhrasePrerender.h"

#include "harmony/CapturedPerformance.h"
#include "voices/SingerSourceBank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace quillmora {
namespace {

std::shared_ptr<const SingerSourceBank> developmentBank() {
    return std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(4, 0x1234));
}

// Four chords of 0.5 s make 2.0 s, longer than the jobs that sing it here (0.75 to 1.5 s).
std::unique_ptr<CapturedPerformance> typedPerformance() {
    PerformanceBuildOptions options;
    options.chordText = "C F G C";
    options.secondsPerChord = 0.5;
    return buildPerformanceFromLyrics("we will rise again", 48000.0, options);
}

OfflineJob capturedJob(double seconds) {
    OfflineJob job;
    job.params.source = 1; // CAPTURED
    job.duration = seconds;
    job.blockLength = 256;
    job.transportPlaying = 1;
    return job;
}

// A prepared engine and the recording pieces around it, for calling the capture directly.
struct CaptureFixture {
    std::unique_ptr<ChoirEngine> engine = std::make_unique<ChoirEngine>();
    PhraseCache cache;
    // One slot per singer, indexed by singer number. The requests in a PrerenderResult are a
    // shorter list instead, where the singer has to be read from the entry.
    std::vector<PrerenderResult::Request> requests = std::vector<PrerenderResult::Request>(ChoirEngine::kSingers);

    explicit CaptureFixture(std::shared_ptr<const SingerSourceBank> bank = nullptr) {
        if (bank)
            engine->setSharedBank(std::move(bank));
        engine->prepare(48000.0, 128);
    }
    // The returned capture writes into this fixture's cache and requests, so the fixture must
    // outlive it.
    PrerenderCapture capture(std::int64_t startSample, std::size_t trackLength, bool keepPieces = true) {
        return PrerenderCapture(*engine, cache, requests, startSample, trackLength, keepPieces);
    }
};

TEST(PhrasePrerenderTest, CaptureWritesTrackIndexesFromTheJobStart) {
    CaptureFixture f;
    auto tap = f.capture(10000, 1000);
    std::vector<float> block(128, 0.25f);
    // A ramp from 1 to 128 makes each value tell its place in the block: the first sample at or
    // after the job start is block[64], so track index 0 must hold 65.
    for (int k = 0; k < 128; ++k)
        block[static_cast<std::size_t>(k)] = static_cast<float>(k + 1);
    tap(2, block.data(), 128, 9936); // starts 64 samples before the job: only its second half lands
    const std::vector<float>& t = f.cache.track(2);
    ASSERT_EQ(t.size(), 1000u);
    for (int k = 0; k < 64; ++k)
        EXPECT_EQ(t[static_cast<std::size_t>(k)], static_cast<float>(k + 65)) << k;
    // Index 950 of 1000 leaves room for 50 samples, so the ramp value 50 lands on the last index,
    // 999.
    tap(2, block.data(), 128, 10000 + 950); // runs past the end: the rest is dropped
    EXPECT_EQ(t[950], 1.0f);
    EXPECT_EQ(t[999], 50.0f);
    EXPECT_TRUE(f.cache.track(3).empty()); // a singer never tapped keeps no track
}

TEST(PhrasePrerenderTest, CurvesHaveOneEntryPerBlockAndZerosBeforeTheFirstTap) {
    CaptureFixture f(developmentBank());
    // The tap reads the performer's fields at the moment it is called, so they are set before each
    // call.
    SingerPerformer& p = f.engine->performers[30];
    auto tap = f.capture(0, 4096);
    std::vector<float> block(128, 0.0f);

    p.level = 0.5f;
    p.pitch = 69.0f;
    // Note 69 is 440 Hz, and 1200 cents up doubles it to the 880 Hz expected below: the curve
    // holds the sung pitch, error included, not the written note.
    p.pitchErrorCents = 1200.0f; // one octave above the note
    p.phoneme = Phoneme::AA;
    p.delay = 33.0f;
    // Starting at sample 384 puts this block at curve entry 3. Entries 0 to 2 were never tapped
    // and must be filled with zeros to keep index and time in step.
    tap(30, block.data(), 128, 3 * 128);
    // Only the pitch is dropped for a quiet block; its level of 0.005 is still recorded.
    p.level = 0.005f; // quiet: no pitch
    tap(30, block.data(), 128, 4 * 128);

    const PrerenderResult::Request& r = f.requests[30];
    EXPECT_EQ(r.singer, 30);
    // Sections are runs of 24 singers, so singer 30 is in section 1 (30 / 24).
    EXPECT_EQ(r.section, 1);
    EXPECT_DOUBLE_EQ(r.curveRate, 48000.0 / 128.0);
    ASSERT_EQ(r.f0.size(), 5u);
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(r.f0[j], 0.0f);
        EXPECT_EQ(r.level[j], 0.0f);
    }
    EXPECT_NEAR(r.f0[3], 880.0f, 0.01f);
    EXPECT_EQ(r.level[3], 0.5f);
    EXPECT_EQ(r.phoneme[3], static_cast<std::uint8_t>(Phoneme::AA));
    EXPECT_EQ(r.delay[3], 33.0f);
    EXPECT_EQ(r.f0[4], 0.0f);
    EXPECT_EQ(r.level[4], 0.005f);
    ASSERT_EQ(r.level.size(), r.phoneme.size());
    ASSERT_EQ(r.level.size(), r.delay.size());
    ASSERT_EQ(r.level.size(), r.unvoiced.size());

    // The source name is the bank's source at the singer's section and source pick.
    const SourceIdentity* source = f.engine->bank->identity(1, p.identity.voice);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(r.sourceName, source->name);
}

TEST(PhrasePrerenderTest, CapturedOutputJoinsTouchingPiecesAndSkipsSilentOnes) {
    // Without `keepPieces` (no AI singer will read them) the capture is emptied the same, and nothing is kept
    // beside the track.
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        CaptureFixture f;
        SingerPerformer& p = f.engine->performers[5];
        auto tap = f.capture(0, 4096, keep);
        std::vector<float> block(128, 0.5f);
        // Puts one full block into the performer's capture buffer. It has to be called again
        // before each tap that should find something, because the tap sets capturePosition back to
        // 0.
        const auto captured = [&](float value) {
            for (int k = 0; k < 128; ++k)
                p.capture[static_cast<std::size_t>(k)] = value;
            p.capturePosition = 128;
        };

        captured(0.1f);
        tap(5, block.data(), 128, 0);
        EXPECT_EQ(p.capturePosition, 0); // the capture is emptied after every block
        captured(0.2f);
        tap(5, block.data(), 128, 128); // touches the first piece: appended
        // The position still says 128 samples here, so the block must be skipped for its sample
        // values and not for an empty buffer.
        captured(0.0f);
        tap(5, block.data(), 128, 256); // all zero: no piece
        captured(0.3f);
        tap(5, block.data(), 128, 512); // a gap before it: a new piece
        EXPECT_EQ(p.capturePosition, 0);
        tap(5, block.data(), 128, 640); // nothing captured in this block
        // Index 700 lies in the last block (640 to 767), which had no captured samples: the track
        // is filled from the tapped block, whatever the capture holds.
        EXPECT_EQ(f.cache.track(5)[700], 0.5f);

        const auto& pieces = f.requests[5].pieces;
        if (!keep) {
            EXPECT_TRUE(pieces.empty());
            continue;
        }
        // The first two blocks join into samples 0 to 255; the third is silent, so the next piece
        // starts at 512.
        ASSERT_EQ(pieces.size(), 2u);
        EXPECT_EQ(pieces[0].start, 0);
        ASSERT_EQ(pieces[0].samples.size(), 256u);
        EXPECT_EQ(pieces[0].samples[127], 0.1f);
        EXPECT_EQ(pieces[0].samples[128], 0.2f);
        EXPECT_EQ(pieces[1].start, 512);
        EXPECT_EQ(pieces[1].samples.size(), 128u);
    }
}

TEST(PhrasePrerenderTest, CacheCarriesThePerformanceKeyAndItsPlace) {
    auto bank = developmentBank();
    auto performance = typedPerformance();
    // The performance is moved into the pre-render below, so the copy is taken first for the
    // second engine.
    const CapturedPerformance copy = *performance;
    OfflineJob job = capturedJob(1.0);
    job.startSample = 2400;
    const PrerenderResult result = prerenderPhrases(job, 48000.0, bank, std::move(performance), false, nullptr);
    ASSERT_NE(result.cache, nullptr);
    // The key is computed on the performance as the engine adopted it.
    auto adopted = std::make_unique<ChoirEngine>();
    adopted->setSharedBank(bank);
    adopted->setPerformance(std::make_unique<CapturedPerformance>(copy));
    adopted->prepare(48000.0, 256);
    ASSERT_NE(adopted->performance, nullptr);
    EXPECT_EQ(result.cache->key, ChoirEngine::phraseCacheKey(*adopted->performance, job.params, bank.get()));
    EXPECT_NE(result.cache->key, 0u);
    EXPECT_EQ(result.cache->source, "engine");
    EXPECT_EQ(result.cache->startOffset, 2400);
    EXPECT_EQ(result.cache->sampleRate, 48000.0);
    EXPECT_EQ(result.offline.sampleRate, 48000.0);
    EXPECT_TRUE(result.offline.channels[0].empty()); // no stems asked for

    // A changed hashed parameter gives another key.
    EngineParams other = job.params;
    // Flipping the lowest bit changes the seed whatever its value.
    other.seed ^= 1;
    EXPECT_NE(result.cache->key, ChoirEngine::phraseCacheKey(*adopted->performance, other, bank.get()));
}

TEST(PhrasePrerenderTest, OnlyMaskedSingersKeepTracksAndRequestsFollowTheTracks) {
    SingerMask mask;
    // With 24 singers to a section, 0, 25, 50 and 95 put one singer in each of sections 0 to 3.
    mask.set(0);
    mask.set(25);
    mask.set(50);
    mask.set(95);
    const PrerenderResult result =
        prerenderPhrases(capturedJob(1.5), 48000.0, developmentBank(), typedPerformance(), true, &mask);
    ASSERT_NE(result.cache, nullptr);
    for (int i = 0; i < ChoirEngine::kSingers; ++i) {
        // Only singers outside the mask are required to be empty. A masked singer who stays silent
        // may have no track either, so that is not treated as a failure.
        if (!mask.test(static_cast<std::size_t>(i))) {
            EXPECT_TRUE(result.cache->track(i).empty()) << i;
        }
    }
    int previous = -1;
    for (const auto& r : result.requests) {
        EXPECT_TRUE(mask.test(static_cast<std::size_t>(r.singer)));
        // Strictly greater also rules out two requests for one singer; starting from -1 lets
        // singer 0 pass.
        EXPECT_GT(r.singer, previous); // singer order
        previous = r.singer;
        EXPECT_FALSE(result.cache->track(r.singer).empty());
        EXPECT_EQ(r.section, r.singer / 24);
    }
    // A kept track is never all zero.
    for (int i = 0; i < ChoirEngine::kSingers; ++i) {
        const auto& t = result.cache->track(i);
        if (!t.empty()) {
            bool any = false;
            for (float x : t)
                any = any || x != 0.0f;
            EXPECT_TRUE(any) << i;
        }
    }
}

TEST(PhrasePrerenderTest, WithoutAPerformanceOrBankTheRunStillCompletes) {
    OfflineJob job = capturedJob(0.25);
    job.stems = true;
    const PrerenderResult result = prerenderPhrases(job, 48000.0, nullptr, nullptr, false, nullptr);
    ASSERT_NE(result.cache, nullptr);
    // 0.25 s at 48000 Hz is 12000 samples: the stems have full length even with nothing to sing.
    EXPECT_EQ(result.offline.channels[2].size(), 12000u);
    for (const auto& r : result.requests)
        EXPECT_TRUE(r.events.empty()); // an empty performance schedules no phonemes
}

// Samples and pitch curves are compared exactly, with no tolerance. Both caches must be non-null,
// and the request counts are compared first so that the last loop can index both lists.
bool sameResult(const PrerenderResult& a, const PrerenderResult& b) {
    if (a.cache->key != b.cache->key || a.requests.size() != b.requests.size())
        return false;
    for (int i = 0; i < ChoirEngine::kSingers; ++i)
        if (a.cache->track(i) != b.cache->track(i))
            return false;
    for (std::size_t r = 0; r < a.requests.size(); ++r)
        if (a.requests[r].singer != b.requests[r].singer || a.requests[r].f0 != b.requests[r].f0 ||
            a.requests[r].events.size() != b.requests[r].events.size())
            return false;
    return true;
}

TEST(PhrasePrerenderTest, SixRunsAtOnceMatchRunsOneAtATime) {
    constexpr int kThreads = 6;
    const auto bank = developmentBank();
    const auto base = typedPerformance();
    const OfflineJob job = capturedJob(0.75);
    std::vector<SingerMask> masks(kThreads);
    // Deals the singers out in turn, so singers 0, 6, 12 and so on go to mask 0. The masks don't
    // overlap and together cover every singer.
    for (int i = 0; i < ChoirEngine::kSingers; ++i)
        masks[static_cast<std::size_t>(i % kThreads)].set(static_cast<std::size_t>(i));

    std::vector<PrerenderResult> alone;
    for (int t = 0; t < kThreads; ++t)
        alone.push_back(prerenderPhrases(job, 48000.0, bank, std::make_unique<CapturedPerformance>(*base), true,
                                         &masks[static_cast<std::size_t>(t)]));

    // Sized up front so that each thread assigns only its own element and the vector never
    // reallocates; no lock is needed.
    std::vector<PrerenderResult> together(kThreads);
    std::vector<std::thread> threads;
    // The index t is captured by value because the loop changes it while threads run. The rest is
    // captured by reference and must stay alive until the joins.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const OfflineJob own = job; // each thread its own job, performance and engine; only the bank shared
            together[static_cast<std::size_t>(t)] =
                prerenderPhrases(own, 48000.0, bank, std::make_unique<CapturedPerformance>(*base), true,
                                 &masks[static_cast<std::size_t>(t)]);
        });
    // All threads must be joined before the results are read.
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_TRUE(sameResult(alone[static_cast<std::size_t>(t)], together[static_cast<std::size_t>(t)])) << t;
}

} // namespace
} // namespace quillmora
