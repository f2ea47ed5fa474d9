#include "studio/StudioRender.h"

#include "studio/AiParts.h"
#include "studio/FasterPlan.h"
#include "studio/GuideRender.h"
#include "studio/LeadContent.h"
#include "studio/Resample.h"
#include "studio/SingerCasting.h"
#include "studio/SlotAnalysis.h"
#include "studio/StudioDumps.h"
#include "studio/StudioStreaming.h"
#include "studio/StudioVoicePart.h"
#include "studio/StudioWorkers.h"
#include "voices/Choir.h"

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <exception>
#include <limits>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <new>
#include <utility>

namespace quillmora::studio {

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e9;
}

bool cancelled(const StudioProgress* progress) {
    return progress != nullptr && progress->cancel.load(std::memory_order_relaxed) == 1;
}

void failed(StudioResult& result, std::string message) {
    result.cache.reset();
    result.voices.clear();
    result.message = std::move(message);
}

// The stages of one render; every ending sets the result's message, success leaves it empty.
void render(const StudioVoices& voices, const StudioJob& job, std::unique_ptr<CapturedPerformance> performance,
            const std::shared_ptr<const SingerSourceBank>& bank, StudioProgress* progress, StudioResult& result,
            Clock::time_point start) {
    memo("start");
    const bool ai = voices.aiSinger.isLoaded();
    const bool streams = static_cast<bool>(job.onStreamStart) && ai && voices.aiSinger.chunkCacheOn();
    const float guideMark = streams ? 0.15f : 0.35f;
    const float contentMark = streams ? 0.2f : 0.45f;

    if (!voices.encoder.loaded() || !voices.profiles.loaded) {
        result.message = "the STUDIO voice files are not installed";
        return;
    }
    if (job.lead.empty() || performance == nullptr) {
        result.message = "nothing captured to render";
        return;
    }
    // Outside input: a rate no stage could work at would reach the engine and the resampler.
    if (!usableResampleRate(job.leadRate)) {
        result.message = "the lead's sample rate is not usable";
        return;
    }

    const int workers = renderWorkerCount(job.threads, job.urgency, hardwareThreads());
    const UrgencyScope urgency(job.urgency);
    StudioWork work;

    // The offline job (with its copy of the lead) lives only for the guide stage.
    // What the engine captures beside the guides is read only by the AI singers' preparation.
    work.guides = renderGuides(guideJob(job), workers, job, bank, performance.get(), progress, guideMark, ai);
    performance.reset();
    // Without an AI singer every later stage reads a guide only in its own part's task, so the guides wait
    // compactly; the AI singers' preparation and streaming read many whole guides at once and keep the floats.
    if (!ai && work.guides.result.cache != nullptr) {
        work.compactGuides.take(*work.guides.result.cache, workers);
        work.compact = true;
    }
    // The guide threads' engines are gone: their pages go back before the next stages grow.
    returnFreeMemory();
    const Clock::time_point guidesEnd = Clock::now();
    result.secondsGuides = secondsBetween(start, guidesEnd);
    memo("guides");
    if (cancelled(progress)) {
        result.message = "cancelled";
        return;
    }
    if (work.guides.result.cache == nullptr) {
        result.message = "the choir could not be rendered";
        return;
    }

    // Content: computed ahead while the lead was captured (read where the caller keeps it), else from the
    // whole lead now.
    const bool ahead = job.contentAhead != nullptr && !job.contentAhead->empty();
    if (ahead)
        work.contentFrames = std::clamp(job.contentAheadFrames, 0,
                                        static_cast<int>(job.contentAhead->size() / ContentEncoder::kWidth));
    else
        work.content = leadContent(voices, job.lead, job.leadRate, work.contentFrames, workers);
    const std::vector<float>& content = ahead ? *job.contentAhead : work.content;
    work.lead44k = resample(job.lead, job.leadRate, kAnalysisRate);
    const Clock::time_point contentEnd = Clock::now();
    result.secondsContent = secondsBetween(guidesEnd, contentEnd);
    if (progress != nullptr)
        progress->fraction.exchange(contentMark);
    if (cancelled(progress)) {
        result.message = "cancelled";
        return;
    }
    if (work.contentFrames < 1) {
        result.message = "the lead is too short";
        return;
    }
    memo("content");

    const auto choir = static_cast<ChoirType>(job.params.choir);
    const PhraseCache& guides = *work.guides.result.cache;
    work.parts = work.compact ? partsOf(work.compactGuides, choir) : partsOf(guides, choir);
    work.leadLoudness = loudnessEnvelope(work.lead44k);

    const bool profile = switchSet("QUILLMORA_STUDIO_PROFILE");
    std::atomic<int> finished{0};
    SlotProgress slotProgress;
    slotProgress.progress = progress;
    slotProgress.done = &finished;
    slotProgress.publish = streams;
    slotProgress.start = contentMark;
    if (work.compact)
        analyseSlots(work.parts, work.compactGuides, guides.sampleRate, work.guides.requests, work.leadLoudness,
                     workers, profile, slotProgress);
    else
        analyseSlots(work.parts, guides, work.guides.requests, work.leadLoudness, workers, profile, slotProgress);
    finished.exchange(0);
    if (cancelled(progress)) {
        result.message = "cancelled";
        return;
    }

    const float contemporary = contemporaryVoices(choir);
    work.excluded = excludedSingers(ai, contemporary);
    work.uses = castSingers(work.parts, voices.profiles.singers, contemporary, job.params.seed, work.excluded);

    const std::string dump = switchText("QUILLMORA_STUDIO_DUMP");
    if (!dump.empty()) {
        const bool dumpOnly = switchSet("QUILLMORA_STUDIO_DUMP_ONLY");
        PhraseCache decoded; // the guides as floats again, only for the dump
        if (work.compact)
            for (const Part& p : work.parts)
                decoded.setTrack(p.slot, work.compactGuides.decode(p.slot));
        dumpParts(dump, work.parts, voices.profiles.singers, work.compact ? decoded : guides, job.leadRate,
                  dumpOnly);
        if (dumpOnly) {
            result.message = "dump only";
            return;
        }
    }

    work.classes = classifyContent(voices.profiles, content, work.contentFrames, workers);
    work.cache = makeStudioCache(guides);

    // Lead tables for the AI parts; the request table becomes the render's own, since gating moves a slot's
    // entry to its gated copy.
    const LeadTables tables = buildLeadTables(work.leadLoudness, work.contentFrames);
    RequestTable requests = work.guides.requests;

    const int n = static_cast<int>(work.parts.size());
    const bool aiOn = ai && switchText("QUILLMORA_STUDIO_AI_PARTS").empty();
    int target = job.aiSungParts;
    const std::string sungText = switchText("QUILLMORA_STUDIO_AI_SUNG");
    if (!sungText.empty())
        target = switchInteger(sungText, 0, std::numeric_limits<int>::max(), 0);
    if (target < 1)
        target = 0;
    const bool faster = aiOn && target >= 1 && target < n;
    const bool streaming = aiOn && streams && !switchSet("QUILLMORA_STUDIO_NO_STREAM");

    AiPrepContext context;
    context.parts = &work.parts;
    context.guides = &guides;
    context.voices = &voices;
    context.singers = &voices.profiles.singers;
    context.requests = &requests;
    context.params = job.params;
    context.content = &content;
    context.contentFrames = work.contentFrames;
    context.tables = &tables;
    context.leadLoudness = &work.leadLoudness;
    context.breathsOn = !switchSet("QUILLMORA_STUDIO_NO_BREATHS");
    context.progress = progress;
    context.contemporary = contemporary;
    AiPreparation prep(context);

    std::vector<std::vector<float>> sung(work.parts.size());
    const auto studioVoice = [&](int i) {
        const auto u = static_cast<std::size_t>(i);
        StudioVoiceInput in;
        in.part = &work.parts[u];
        std::vector<float> decoded =
            work.compact ? work.compactGuides.decode(work.parts[u].slot) : std::vector<float>();
        in.guide = work.compact ? &decoded : &guides.track(work.parts[u].slot);
        if (work.compact)
            in.ownGuide = &decoded; // a copy of its own: the voice is sung over it
        in.guideRate = guides.sampleRate;
        in.classes = &work.classes;
        in.profiles = &voices.profiles;
        in.contemporary = contemporary;
        in.seed = job.params.seed;
        in.profile = profile;
        Clock::time_point timer = Clock::now();
        return renderStudioVoicePart(in, timer);
    };
    const auto stepDone = [&](int slot, const char* label, Clock::time_point& timer) {
        const Clock::time_point now = Clock::now();
        if (profile)
            std::printf("    slot %2d %-12s %.3f s\n", slot, label, secondsBetween(timer, now));
        timer = now;
    };
    // The part sung by its AI singer and shaped; empty when the singing gave nothing (the preparation is then
    // dropped, so that nothing later treats the part as AI-sung). The raw output goes to `raw` when asked.
    const auto aiSung = [&](int i, std::vector<float>* raw) {
        AiPrep* p = prep.get(i);
        if (p == nullptr)
            return std::vector<float>();
        Clock::time_point timer = Clock::now();
        std::vector<float> audio = voices.aiSinger.sing(*p, p->error);
        stepDone(work.parts[static_cast<std::size_t>(i)].slot, "ai sing", timer);
        if (audio.empty()) {
            if (profile && !cancelled(progress))
                std::printf("    slot %2d: the AI singer could not sing (%s): the STUDIO voice instead\n",
                            work.parts[static_cast<std::size_t>(i)].slot, p->error.c_str());
            prep.drop(i);
            return std::vector<float>();
        }
        if (raw != nullptr)
            *raw = audio;
        return shapeSungPart(audio, work.parts[static_cast<std::size_t>(i)], p->shaping, nullptr, profile);
    };
    const auto published = [&] {
        const int done = finished.fetch_add(1, std::memory_order_relaxed) + 1;
        if (progress != nullptr)
            progress->fraction.exchange(0.8f + 0.2f * static_cast<float>(done) / static_cast<float>(std::max(n, 1)));
    };

    // A part sung or made is done with its guide, and with its mel spectrum unless its vowel is shaped;
    // each task frees only its own.
    PhraseCache& guideStore = *work.guides.result.cache;
    const auto release = [&](int i) {
        Part& part = work.parts[static_cast<std::size_t>(i)];
        guideStore.setTrack(part.slot, {});
        work.compactGuides.drop(part.slot);
        const AiPrep* p = prep.get(i);
        if (p == nullptr || !p->shaping.vowelShape)
            std::vector<float>().swap(part.mel);
    };
    // A part whose STUDIO voice is finished on the plain path needs nothing more of its guide or analysis
    // (only its slot, singer and tract are read afterwards): freed as it finishes, so the guides and the
    // finished voices are not held whole at the same time.
    const auto releaseAnalysis = [&](int i) {
        Part& part = work.parts[static_cast<std::size_t>(i)];
        guideStore.setTrack(part.slot, {});
        work.compactGuides.drop(part.slot);
        for (std::vector<float>* v : {&part.mel, &part.f0, &part.levels, &part.pitchTrack, &part.clarity,
                                      &part.loudness})
            std::vector<float>().swap(*v);
    };
    // The part's AI preparation, timed and told when profiling.
    const auto prepared = [&](int i) {
        Clock::time_point timer = Clock::now();
        AiPrep* p = prep.prepare(i);
        if (p != nullptr) {
            const int slot = work.parts[static_cast<std::size_t>(i)].slot;
            stepDone(slot, "ai content", timer);
            if (profile && p->shaping.leadWords)
                std::printf("    slot %2d words from the lead\n", slot);
        }
        return p;
    };

    PlanInputs inputs;
    inputs.parts = &work.parts;
    inputs.singers = &voices.profiles.singers;
    inputs.profiles = &voices.profiles;
    inputs.classes = &work.classes;
    inputs.guideRate = guides.sampleRate;
    FasterPlan plan;
    if (faster) {
        parallelFor(n, workers, [&](int i) {
            if (!cancelled(progress))
                prep.prepare(i);
        });
        if (cancelled(progress)) {
            result.message = "cancelled";
            return;
        }
        plan = makeFasterPlan(prep, inputs, target, profile);
        if (profile && switchSet("QUILLMORA_STUDIO_PLAN_ONLY")) {
            result.message = "plan only";
            return;
        }
    }

    std::shared_ptr<PhraseCache> finishedCache;
    if (streaming) {
        // Nothing is sung yet: the AI parts are prepared and wait for the rounds; the others get the STUDIO
        // voice now.
        parallelFor(n, workers, [&](int i) {
            if (cancelled(progress))
                return;
            if (prepared(i) != nullptr) {
                release(i);
                const int done = finished.fetch_add(1, std::memory_order_relaxed) + 1;
                if (!faster && progress != nullptr)
                    progress->fraction.exchange(
                        0.28f + 0.12f * std::min(1.0f, static_cast<float>(done) / static_cast<float>(std::max(n, 1))));
                return;
            }
            sung[static_cast<std::size_t>(i)] = studioVoice(i);
            published();
        });
        if (cancelled(progress)) {
            result.message = "cancelled";
            return;
        }
        memo("parts prepared");
        StreamingInputs in;
        in.voices = &voices;
        in.job = &job;
        in.work = &work;
        in.prep = &prep;
        in.plan = faster ? &plan : nullptr;
        in.planInputs = &inputs;
        in.finished = &sung;
        in.progress = progress;
        in.workers = workers;
        in.profile = profile;
        in.contentEnd = contentEnd;
        std::string message;
        finishedCache = streamParts(in, message);
        if (finishedCache == nullptr) {
            result.message = message.empty() ? "cancelled" : message;
            return;
        }
    } else if (faster) {

        // Sung parts first, in index order, then made parts in the order their sources come.
        std::vector<int> order;
        std::vector<int> position(work.parts.size(), 0);
        for (int i = 0; i < n; ++i)
            if (plan.sourceOf[static_cast<std::size_t>(i)] < 0) {
                position[static_cast<std::size_t>(i)] = static_cast<int>(order.size());
                order.push_back(i);
            }
        std::vector<int> madeOrder;
        for (int i = 0; i < n; ++i)
            if (plan.sourceOf[static_cast<std::size_t>(i)] >= 0)
                madeOrder.push_back(i);
        const auto after = [&](int i) {
            const int f = plan.fallbackOf[static_cast<std::size_t>(i)];
            return std::max(position[static_cast<std::size_t>(plan.sourceOf[static_cast<std::size_t>(i)])],
                            f >= 0 ? position[static_cast<std::size_t>(f)] : 0);
        };
        std::stable_sort(madeOrder.begin(), madeOrder.end(), [&](int a, int b) { return after(a) < after(b); });
        order.insert(order.end(), madeOrder.begin(), madeOrder.end());

        std::vector<std::vector<float>> aiRaw(work.parts.size());
        std::vector<Made> made(work.parts.size());
        std::vector<std::uint8_t> done(work.parts.size(), 0);
        std::mutex doneLock;
        std::condition_variable doneSignal;
        parallelFor(n, workers, [&](int k) {
            const int i = order[static_cast<std::size_t>(k)];
            const auto u = static_cast<std::size_t>(i);
            const int slot = work.parts[u].slot;
            if (plan.sourceOf[u] < 0) {
                // Whatever happens, the made parts waiting for this one are woken.
                struct Marker {
                    std::mutex& lock;
                    std::condition_variable& signal;
                    std::uint8_t& flag;
                    ~Marker() {
                        {
                            const std::lock_guard<std::mutex> hold(lock);
                            flag = 1;
                        }
                        signal.notify_all();
                    }
                } marker{doneLock, doneSignal, done[u]};
                if (cancelled(progress))
                    return;
                std::vector<float> voice = aiSung(i, plan.sourceNeeded[u] != 0 ? &aiRaw[u] : nullptr);
                if (voice.empty()) {
                    sung[u] = studioVoice(i);
                } else {
                    sung[u] = std::move(voice);
                    release(i);
                }
                published();
                return;
            }
            const int source = plan.sourceOf[u];
            const int fallback = plan.fallbackOf[u];
            {
                std::unique_lock<std::mutex> hold(doneLock);
                while (!cancelled(progress) &&
                       !(done[static_cast<std::size_t>(source)] != 0 &&
                         (fallback < 0 || done[static_cast<std::size_t>(fallback)] != 0)))
                    doneSignal.wait_for(hold, std::chrono::milliseconds(50));
            }
            if (cancelled(progress))
                return;
            const bool sourceRaw = !aiRaw[static_cast<std::size_t>(source)].empty();
            const bool fallbackRaw = fallback >= 0 && !aiRaw[static_cast<std::size_t>(fallback)].empty();
            AiPrep* p = prep.get(i);
            if (p == nullptr || !setUpMade(made[u], i, plan, prep, inputs, sourceRaw, fallbackRaw)) {
                std::vector<float> voice = prep.prepare(i) != nullptr ? aiSung(i, nullptr) : std::vector<float>();
                sung[u] = voice.empty() ? studioVoice(i) : std::move(voice);
                published();
                return;
            }
            Clock::time_point timer = Clock::now();
            const Made& m = made[u];
            static const std::vector<float> kNone;
            const std::vector<float>& fb = m.fallback >= 0 ? aiRaw[static_cast<std::size_t>(m.fallback)] : kNone;
            const std::vector<float> audio =
                readMade(m, aiRaw[static_cast<std::size_t>(m.source)], fb, 0,
                         static_cast<std::int64_t>(p->pitch.size()) * AiSinger::kSamplesPerFrame);
            stepDone(slot, "read", timer);
            sung[u] = shapeSungPart(audio, work.parts[u], p->shaping, m.timbre.empty() ? nullptr : &m.timbre,
                                    profile);
            stepDone(slot, "ai shape", timer);
            release(i);
            published();
        });
    } else {
        // Every part on its own: its AI singer when it has one, else the STUDIO voice.
        parallelFor(n, workers, [&](int i) {
            if (cancelled(progress))
                return;
            std::vector<float> voice;
            if (aiOn && prepared(i) != nullptr)
                voice = aiSung(i, nullptr);
            if (voice.empty()) {
                sung[static_cast<std::size_t>(i)] = studioVoice(i);
                if (!aiOn)
                    releaseAnalysis(i);
            } else {
                sung[static_cast<std::size_t>(i)] = std::move(voice);
                release(i);
            }
            published();
        });
    }
    if (cancelled(progress)) {
        result.message = "cancelled";
        return;
    }
    if (finishedCache != nullptr) {
        // The streamed cache stays with the player; the result is the cache the final pass filled.
        work.cache = std::move(finishedCache);
    } else {
        memo("parts prepared");
        for (std::size_t i = 0; i < sung.size(); ++i)
            work.cache->setTrack(work.parts[i].slot, std::move(sung[i]));
    }
    memo("done");
    if (ai) {
        if (profile) {
            const ChunkCache::Counts counts = voices.aiSinger.counts();
            std::printf("  AI singers' chunks so far: %d sung, %d taken from earlier renders, %d quiet (not sung)\n",
                        static_cast<int>(counts.sung), static_cast<int>(counts.cached), static_cast<int>(counts.quiet));
        }
        voices.aiSinger.pruneChunkCache();
    }

    if (cancelled(progress)) {
        result.message = "cancelled";
        return;
    }
    const Clock::time_point end = Clock::now();
    result.secondsSinging = secondsBetween(contentEnd, end);
    for (const Part& p : work.parts) {
        const auto& singers = voices.profiles.singers;
        const bool cast = p.singer >= 0 && static_cast<std::size_t>(p.singer) < singers.size();
        result.voices.push_back({p.slot, cast ? singers[static_cast<std::size_t>(p.singer)].name : std::string(),
                                 p.tract});
    }
    result.cache = work.cache;
    result.secondsTotal = secondsBetween(start, end);
    if (progress != nullptr)
        progress->fraction.exchange(1.0f);
}

} // namespace

void returnFreeMemory() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void keepLargeBlocksMapped() noexcept {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
#endif
}

std::unique_ptr<PhraseCache> makeStudioCache(const PhraseCache& guides) {
    auto cache = std::make_unique<PhraseCache>();
    cache->key = guides.key;
    cache->sampleRate = guides.sampleRate;
    cache->startOffset = guides.startOffset;
    cache->source = "studio";
    return cache;
}

StudioResult renderStudio(const StudioVoices& voices, const StudioJob& job,
                          std::unique_ptr<CapturedPerformance> performance,
                          std::shared_ptr<const SingerSourceBank> bank, StudioProgress* progress) {
    const Clock::time_point start = Clock::now();
    StudioResult result;
    // Whatever a stage or one of its threads throws (memory exhaustion, a malformed voice file) ends the render
    // here with a message, after every thread has been joined and the render's state released.
    try {
        render(voices, job, std::move(performance), bank, progress, result, start);
    } catch (const std::bad_alloc&) {
        failed(result, "the render ran out of memory");
    } catch (const std::exception& e) {
        failed(result, std::string("the render failed: ") + e.what());
    } catch (...) {
        failed(result, "the render failed");
    }
    // The render's working memory went back to the allocator with its locals; hand the free pages back to
    // the system too, so a long take does not leave the process holding its peak.
    returnFreeMemory();
    return result;
}

} // namespace quillmora::studio
