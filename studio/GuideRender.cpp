/*
 * Splits the guide singing over T threads and joins the parts. Control runs from the job through
 * the stride masks into one pre-render per thread, where the progress hook counts finished blocks
 * in a shared atomic. Back on the calling thread, errors are raised first, then tracks and
 * requests are merged into the first thread's result. The slot lookup comes last because it points
 * into the merged request list.
 */
#include "studio/GuideRender.h"

#include "studio/StudioRender.h"
#include "studio/StudioWorkers.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

namespace quillmora::studio {

// Zero or negative worker counts become 1, so renderGuides can rely on results[0] existing.
int guideThreadCount(int workers) noexcept { return std::min(std::max(workers, 1), kMaxGuideThreads); }

// Starting at the thread's own index and stepping by the thread count keeps the masks disjoint as
// long as thread < threads: thread 1 of 4 gets slots 1, 5, 9, ..., 93. Invalid arguments give an
// empty mask.
SingerMask guideMask(int thread, int threads) noexcept {
    SingerMask mask;
    if (threads < 1 || thread < 0)
        return mask;
    for (int s = thread; s < PhraseCache::kTracks; s += threads)
        mask.set(static_cast<std::size_t>(s));
    return mask;
}

OfflineJob guideJob(const StudioJob& job) {
    OfflineJob o;
    o.leadAudio = job.lead;
    o.params = job.params;
    o.params.drylevel = -60.0f;
    o.params.blend = 1.0f;
    o.duration = 0.0;
    o.tail = kGuideTail;
    o.blockLength = kGuideBlock;
    o.transportPlaying = 1;
    o.startSample = job.leadStart;
    o.tempo = job.bpm;
    o.ppqAtStart = job.beatAtStart;
    o.barStart = job.barStart;
    o.signatureNumerator = job.beatsPerBar;
    o.signatureDenominator = job.beatUnit;
    o.stems = false;
    return o;
}

GuideRender renderGuides(OfflineJob offline, int workers, const StudioJob& job,
                         const std::shared_ptr<const SingerSourceBank>& bank, const CapturedPerformance* performance,
                         StudioProgress* progress, float mark, bool keepPieces) {
    const int T = guideThreadCount(workers);
    const double rate = job.leadRate;
    const double seconds = static_cast<double>(job.lead.size()) / rate + kGuideTail;
    // Seconds of audio all threads produce together: a 9 s lead with its 1 s tail on 4 threads
    // makes 40.
    const double whole = static_cast<double>(T) * seconds;
    const double block = static_cast<double>(offline.blockLength);

    std::vector<PrerenderResult> results(static_cast<std::size_t>(T));
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(T));
    std::atomic<int> blocks{0};

    // All threads sing from the one job, so the lead is not copied per thread. The thread calling the hook
    // takes the caller's urgency as it is now, block by block; a thread's class is its own.
    const std::uint8_t* urgency = job.urgency;
    const auto follow = [urgency] {
        const int wanted = urgencyClass(readUrgency(urgency));
        if (threadClass() != wanted)
            applyThreadClass(wanted);
    };
    // Copies of the job share this hook's one counter, which lives on this stack frame, so the
    // threads must be joined before returning.
    offline.progressHook = [&blocks, follow, progress, mark, block, rate, whole](double) {
        follow();
        const int done = blocks.fetch_add(1, std::memory_order_relaxed) + 1;
        if (progress != nullptr) {
            // With 40 s in total at 48 kHz, 3750 blocks of 256 are 20 s, a share of 0.5. The limit
            // is needed because a last block can reach past the end.
            const double share = std::min(1.0, (block * done / rate) / whole);
            progress->fraction.exchange(mark * static_cast<float>(share));
        }
    };
    const auto sing = [&](int i) noexcept {
        try {
            follow();
            const SingerMask mask = guideMask(i, T);
            auto copy = performance != nullptr ? std::make_unique<CapturedPerformance>(*performance) : nullptr;
            results[static_cast<std::size_t>(i)] =
                prerenderPhrases(offline, rate, bank, std::move(copy), true, &mask, keepPieces);
        } catch (...) {
            // An exception leaving this noexcept body would end the process, so it is stored in
            // the thread's own slot.
            failures[static_cast<std::size_t>(i)] = std::current_exception();
        }
    };

    parallelFor(T, T, sing);
    for (const std::exception_ptr& e : failures)
        if (e)
            std::rethrow_exception(e);

    GuideRender guides;
    guides.result = std::move(results[0]);
    PhraseCache* merged = guides.result.cache.get();
    if (merged != nullptr) {
        for (std::size_t k = 1; k < results.size(); ++k) {
            PrerenderResult& other = results[k];
            if (other.cache == nullptr)
                continue;
            // Since the masks do not overlap, a filled track here does not compete with one from
            // another thread.
            for (int s = 0; s < PhraseCache::kTracks; ++s) {
                if (other.cache->track(s).empty())
                    continue;
                merged->setTrack(s, other.cache->track(s));
                other.cache->allocateTrack(s, 0); // frees it, so at most one extra track exists at a time
            }
            for (PrerenderResult::Request& r : other.requests)
                guides.result.requests.push_back(std::move(r));
            other = PrerenderResult{};
        }
    }
    // Taken after the last append, which may relocate the requests. The pointers refer to this
    // result's list, so copying a GuideRender would leave the copy pointing into the source.
    for (const PrerenderResult::Request& r : guides.result.requests)
        if (r.singer >= 0 && r.singer < PhraseCache::kTracks)
            guides.requests[static_cast<std::size_t>(r.singer)] = &r;
    return guides;
}

} // namespace quillmora::studio
