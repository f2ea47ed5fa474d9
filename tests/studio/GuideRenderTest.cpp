// The guides of a studio render: how the singers are split over the guide threads, the offline job they sing,
// the progress they publish, and that the merged guides do not depend on how many threads sang them.

#include "studio/GuideRender.h"

#include "harmony/CapturedPerformance.h"
#include "studio/StudioRender.h"
#include "studio/StudioWorkers.h"
#include "voices/DemoVocal.h"
#include "voices/SingerSourceBank.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmora::studio {
namespace {

// The takes, the jobs and the checks share this one rate, so the cache's rate can be compared with
// it exactly.
constexpr double kRate = 48000.0;

// Each call builds a new bank from the same fixed arguments.
std::shared_ptr<const SingerSourceBank> developmentBank() {
    return std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(12, 0x51d3));
}

// Owns the performance. jobFor() copies the lead but not the performance, which goes to the render
// as a pointer, so a Take must outlive the render that uses it.
struct Take {
    std::vector<float> lead;
    std::unique_ptr<CapturedPerformance> performance;
};

// Typed words: the lead is silence of the performance's length.
Take typedTake() {
    PerformanceBuildOptions options;
    options.chordText = "C F G C";
    options.secondsPerChord = 0.5;
    Take t;
    t.performance = buildPerformanceFromLyrics("we will rise again", kRate, options);
    // 1.6 s at 48000 Hz makes 76800 zero samples.
    t.lead.assign(static_cast<std::size_t>(1.6 * kRate), 0.0f);
    return t;
}

// The demo lead sung and analysed as a recorded take would be.
Take demoTake() {
    DemoVocalSpec spec;
    spec.syllableSeconds = 0.35;
    const DemoVocal demo = renderDemoVocal(spec, kRate);
    Take t;
    t.lead = demo.audio;
    t.performance = buildPerformance(demo.audio.data(), static_cast<int>(demo.audio.size()), kRate, {});
    return t;
}

StudioJob jobFor(const Take& take) {
    StudioJob job;
    job.params.source = 1; // CAPTURED
    job.params.mode = 1;   // ARRANGE
    // Spread evenly over four sections this is 12 singers each, the 48 sung slots counted further
    // down.
    job.params.people = 48;
    job.lead = take.lead;
    job.leadRate = kRate;
    // Not zero, so the startOffset check can tell a start that was carried over from one left at
    // zero. At this rate it is 0.1 s.
    job.leadStart = 4800;
    return job;
}

GuideRender sing(const StudioJob& job, const CapturedPerformance& performance, int workers,
                 StudioProgress* progress = nullptr, float mark = 0.35f) {
    // Built on the first call and kept for later ones, so two renders of the same job differ only
    // in the worker count they are given.
    static const auto bank = developmentBank();
    return renderGuides(guideJob(job), workers, job, bank, &performance, progress, mark);
}

TEST(GuideRenderTest, ThreadCountIsTheWorkerCountUpToSix) {
    // Both ends are clamped: -2 and 0 still give one thread, 8 and 40 give six.
    const int cases[][2] = {{-2, 1}, {0, 1}, {1, 1}, {2, 2}, {5, 5}, {6, 6}, {8, 6}, {40, 6}};
    for (const auto& c : cases)
        EXPECT_EQ(guideThreadCount(c[0]), c[1]) << c[0];
}

TEST(GuideRenderTest, MasksSplitTheSlotsByStride) {
    const SingerMask first = guideMask(0, 6);
    const SingerMask last = guideMask(5, 6);
    for (int s = 0; s < 96; ++s) {
        EXPECT_EQ(first.test(static_cast<std::size_t>(s)), s % 6 == 0) << s;
        EXPECT_EQ(last.test(static_cast<std::size_t>(s)), s % 6 == 5) << s;
    }
    EXPECT_EQ(first.count(), 16u); // 0, 6, ... 90
    EXPECT_TRUE(last.test(95));
    EXPECT_EQ(guideMask(0, 1).count(), 96u);

    for (const int threads : {1, 2, 3, 4, 5, 6}) {
        // Holds the slots of the threads visited so far. Testing each new mask against it before
        // merging proves that no two masks of the split overlap.
        SingerMask all;
        for (int i = 0; i < threads; ++i) {
            const SingerMask m = guideMask(i, threads);
            EXPECT_TRUE((all & m).none()) << threads << " " << i; // no slot sung twice
            all |= m;
            // Every thread sings some of every section.
            for (int section = 0; section < 4; ++section) {
                // Slots are numbered section * 24 + seat. A stride of at most 6 must hit each run
                // of 24 slots: with 5 threads, thread 4 gets seat 4 in section 0 and slot 24, seat
                // 0, in section 1.
                bool any = false;
                for (int seat = 0; seat < 24; ++seat)
                    any = any || m.test(static_cast<std::size_t>(section * 24 + seat));
                EXPECT_TRUE(any) << threads << " " << i << " " << section;
            }
        }
        // Since the masks do not overlap, a full union means each slot belongs to exactly one
        // thread.
        EXPECT_TRUE(all.all()) << threads;
    }
}

TEST(GuideRenderTest, OfflineJobSilencesTheLeadAndKeepsTheHostTiming) {
    StudioJob job;
    job.lead = {0.1f, 0.2f, 0.3f};
    // The dry level and blend differ from the values expected below, which shows that guideJob()
    // replaces them while the seed beside them passes through.
    job.params.drylevel = 3.0f;
    job.params.blend = 0.25f;
    job.params.seed = 77;
    job.leadStart = 123456;
    job.bpm = 96.0;
    job.beatAtStart = 17.5;
    job.barStart = 16.0;
    job.beatsPerBar = 3;
    job.beatUnit = 8;
    const OfflineJob o = guideJob(job);
    EXPECT_EQ(o.leadAudio, job.lead);
    EXPECT_TRUE(o.sidechainAudio.empty());
    EXPECT_TRUE(o.midi.empty());
    EXPECT_EQ(o.params.drylevel, -60.0f);
    EXPECT_EQ(o.params.blend, 1.0f);
    EXPECT_EQ(o.params.seed, 77u);
    EXPECT_EQ(o.duration, 0.0);
    EXPECT_EQ(o.tail, 1.0);
    EXPECT_EQ(o.blockLength, 256);
    EXPECT_EQ(o.transportPlaying, 1);
    EXPECT_EQ(o.startSample, 123456);
    EXPECT_EQ(o.tempo, 96.0);
    EXPECT_EQ(o.ppqAtStart, 17.5);
    EXPECT_EQ(o.barStart, 16.0);
    EXPECT_EQ(o.signatureNumerator, 3);
    EXPECT_EQ(o.signatureDenominator, 8);
    // The hooks come back empty, so a caller can install its own before rendering, as the urgency
    // test does with blockHook.
    EXPECT_FALSE(o.blockHook);
    EXPECT_FALSE(o.progressHook);
    EXPECT_FALSE(o.stems);
}

// Every slot's track and request, compared bit for bit.
void expectSameGuides(const GuideRender& a, const GuideRender& b, const std::string& what) {
    // ASSERT leaves this function on a null cache, before the lines below dereference it.
    ASSERT_NE(a.result.cache, nullptr) << what;
    ASSERT_NE(b.result.cache, nullptr) << what;
    EXPECT_EQ(a.result.cache->key, b.result.cache->key) << what;
    EXPECT_EQ(a.result.cache->sampleRate, b.result.cache->sampleRate) << what;
    EXPECT_EQ(a.result.cache->startOffset, b.result.cache->startOffset) << what;
    EXPECT_EQ(a.result.requests.size(), b.result.requests.size()) << what;
    for (int s = 0; s < 96; ++s) {
        // Comparing inside EXPECT_TRUE makes a failure name the slot without printing the track's
        // contents.
        EXPECT_TRUE(a.result.cache->track(s) == b.result.cache->track(s)) << what << " slot " << s;
        const auto* ra = a.requests[static_cast<std::size_t>(s)];
        const auto* rb = b.requests[static_cast<std::size_t>(s)];
        // The pointers belong to two separate renders, so only whether each is null can be
        // compared, not their addresses.
        ASSERT_EQ(ra == nullptr, rb == nullptr) << what << " slot " << s;
        if (ra == nullptr)
            continue;
        EXPECT_EQ(ra->singer, s);
        EXPECT_EQ(ra->curveRate, rb->curveRate) << what << " slot " << s;
        EXPECT_TRUE(ra->f0 == rb->f0 && ra->level == rb->level && ra->phoneme == rb->phoneme &&
                    ra->delay == rb->delay && ra->unvoiced == rb->unvoiced)
            << what << " slot " << s;
        // The loop below indexes both lists by the first one's count, so the counts must agree
        // first.
        ASSERT_EQ(ra->pieces.size(), rb->pieces.size()) << what << " slot " << s;
        for (std::size_t k = 0; k < ra->pieces.size(); ++k)
            EXPECT_TRUE(ra->pieces[k].start == rb->pieces[k].start && ra->pieces[k].samples == rb->pieces[k].samples)
                << what << " slot " << s;
    }
}

TEST(GuideRenderTest, OneAndEightWorkersSingTheSameGuides) {
    const Take takes[] = {typedTake(), demoTake()};
    const char* names[] = {"typed lyrics", "demo"};
    for (int t = 0; t < 2; ++t) {
        const StudioJob job = jobFor(takes[t]);
        const GuideRender one = sing(job, *takes[t].performance, 1);
        const GuideRender eight = sing(job, *takes[t].performance, 8); // six guide threads at once
        expectSameGuides(one, eight, names[t]);

        // A sung slot has a track and a request; a silent one neither.
        int sung = 0;
        for (int s = 0; s < 96; ++s) {
            const bool track = !eight.result.cache->track(s).empty();
            EXPECT_EQ(track, eight.requests[static_cast<std::size_t>(s)] != nullptr) << names[t] << " " << s;
            sung += track ? 1 : 0;
        }
        EXPECT_EQ(sung, 48) << names[t]; // 12 a section
        EXPECT_EQ(eight.result.cache->sampleRate, kRate);
        EXPECT_EQ(eight.result.cache->startOffset, job.leadStart);
        EXPECT_NE(eight.result.cache->key, 0u);
    }
}

TEST(GuideRenderTest, ProgressRisesToTheGuideMarkAndNoFurther) {
    const Take take = typedTake();
    const StudioJob job = jobFor(take);
    for (const int workers : {1, 3}) {
        StudioProgress progress;
        // Starting above the mark of 0.15 shows that the stage sets the fraction outright and does
        // not merely raise it.
        progress.fraction = 0.9f; // the stage's first block replaces whatever was there
        const GuideRender g = sing(job, *take.performance, workers, &progress, 0.15f);
        ASSERT_NE(g.result.cache, nullptr);
        EXPECT_EQ(progress.fraction.load(), 0.15f) << workers;
    }
}

// The guide threads sing from one job; each still follows the caller's urgency on its own thread, also when the
// urgency changes while they sing.
TEST(GuideRenderTest, EveryGuideThreadFollowsTheUrgencyWhileItSings) {
    const Take take = typedTake();
    StudioJob job = jobFor(take);
    // The job holds only a pointer to this byte, so it must stay alive until the render returns.
    std::uint8_t urgency = 0;
    job.urgency = &urgency;
    // Built here and not through sing(), because the hook has to be in place before the render
    // starts.
    OfflineJob offline = guideJob(job);
    std::mutex lock;
    std::map<std::thread::id, std::vector<int>> classes;
    std::atomic<int> blocks{0};
    offline.blockHook = [&](double, EngineParams&) {
        // The count runs over all guide threads together. fetch_add returns the value before
        // adding, so exactly one call, the 41st block, sees 40 and raises the urgency. The store
        // goes through atomic_ref because the byte is a plain one that other threads may be
        // reading.
        if (blocks.fetch_add(1) == 40)
            std::atomic_ref<std::uint8_t>(urgency).store(1, std::memory_order_relaxed);
        // The hook runs on several guide threads at once, and inserting into the map or growing
        // its vectors needs the lock.
        const std::lock_guard<std::mutex> hold(lock);
        classes[std::this_thread::get_id()].push_back(threadClass());
    };
    const GuideRender g = renderGuides(std::move(offline), 3, job, developmentBank(), take.performance.get(),
                                       nullptr, 0.35f);
    ASSERT_NE(g.result.cache, nullptr);
    // The map is keyed by thread id, so three entries mean that three different threads sang.
    ASSERT_EQ(classes.size(), 3u);
    bool sawUtility = false;
    for (const auto& [thread, seen] : classes) {
        ASSERT_GT(seen.size(), 2u);
        // One thread starting in the utility class is enough: another may sing its first block
        // after the urgency has already changed. The last block of each must show the new class.
        sawUtility = sawUtility || seen.front() == kUtilityClass;
        EXPECT_EQ(seen.back(), urgencyClass(1));
    }
    EXPECT_TRUE(sawUtility);
}

} // namespace
} // namespace quillmora::studio
