// The studio render's records and its first stages on real performances: the endings before anything is
// sung, the studio cache it makes, and the parts it fills and casts from the guides of a typed-lyrics and a
// demo-built take with generated voice files.

#include "studio/StudioRender.h"

#include "studio/GuideRender.h"
#include "studio/Resample.h"
#include "studio/SingerCasting.h"
#include "studio/StudioWorkers.h"
#include "tests/support/StudioTestVoices.h"
#include "voices/DemoVocal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quillmora::studio {
namespace {

// Checks the render from two sides: through renderStudio for the endings it reaches early, and
// stage by stage in castTake, where the filled and cast parts can be looked at before anything is
// sung. Voices and bank are built once and shared. The tests that check the thread class set it
// themselves before the call, because it belongs to the running thread and outlasts a render. The
// last test leaves rendering aside and measures the resident memory of the process.
constexpr double kRate = 48000.0;

// There is one child singer, so the casting test can name the singer that every child part must
// receive.
const std::vector<test::ProfileSinger> kSingers = {
    {"w_alto", "woman", 62.0f, "Studio A"},
    {"w_soprano", "woman", 70.0f, "Tarnwell"},
    {"m_bass", "man", 45.0f, "Studio B"},
    {"m_tenor", "man", 55.0f, "Studio B"},
    {"child_g09", "child", 70.0f, ""},
};

// Generated voice files, loaded once for the whole program.
const StudioVoices& loadedVoices() {
    static const std::unique_ptr<StudioVoices> voices = [] {
        std::string err;
        auto v = test::generatedStudioVoices(kSingers, err);
        EXPECT_NE(v, nullptr) << err;
        // Empty voices stand in after a failed load, so the reference stays valid and the failure
        // recorded above is what gets reported.
        return v != nullptr ? std::move(v) : std::make_unique<StudioVoices>();
    }();
    return *voices;
}

std::shared_ptr<const SingerSourceBank> bank() {
    static const auto b = std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(8, 0x77));
    return b;
}

// The performance comes back through the parameter because the job does not hold it. renderStudio
// takes ownership of what it is given, so a caller that renders several times passes a copy each
// time.
StudioJob typedJob(std::unique_ptr<CapturedPerformance>& performance) {
    PerformanceBuildOptions options;
    options.chordText = "C Am F G";
    options.secondsPerChord = 0.5;
    performance = buildPerformanceFromLyrics("we will rise again", kRate, options);
    StudioJob job;
    job.params.source = 1; // CAPTURED
    job.params.mode = 1;   // ARRANGE
    job.params.people = 32;
    // The lead is 76800 samples of silence, which is enough here: the endings tested come before
    // its sound matters, but an empty lead would be refused.
    job.lead.assign(static_cast<std::size_t>(1.6 * kRate), 0.0f);
    job.leadRate = kRate;
    job.threads = 3;
    return job;
}

TEST(StudioRenderTest, RecordsStartAsTheProcessorExpects) {
    const StudioJob job;
    EXPECT_EQ(job.leadRate, 48000.0);
    EXPECT_EQ(job.beatsPerBar, 4);
    EXPECT_EQ(job.beatUnit, 4);
    EXPECT_EQ(job.threads, 0);
    EXPECT_EQ(job.urgency, nullptr);
    EXPECT_EQ(job.contentAhead, nullptr);
    EXPECT_EQ(job.aiSungParts, 0);
    const StudioProgress progress;
    // Progress is shared between the render and whoever watches or cancels it, so both fields must
    // be readable and writable without a lock.
    EXPECT_TRUE(progress.fraction.is_always_lock_free);
    EXPECT_TRUE(progress.cancel.is_always_lock_free);
    EXPECT_EQ(progress.cancel.load(), 0);
    const StudioResult result;
    EXPECT_EQ(result.cache, nullptr);
    EXPECT_TRUE(result.message.empty());
    EXPECT_EQ(StudioResult::Voice{}.tract, 1.0f);
}

TEST(StudioRenderTest, StudioCacheTakesTheGuidesPlaceAndNothingElse) {
    PhraseCache guides;
    guides.key = 0xabc;
    guides.sampleRate = 44100.0;
    guides.startOffset = 999;
    // One filled track in the source shows that audio is not carried over: all 96 tracks of the
    // new cache must be empty.
    guides.setTrack(3, std::vector<float>(10, 0.5f));
    const auto cache = makeStudioCache(guides);
    EXPECT_EQ(cache->key, 0xabcu);
    EXPECT_EQ(cache->sampleRate, 44100.0);
    EXPECT_EQ(cache->startOffset, 999);
    EXPECT_EQ(cache->source, "studio");
    for (int s = 0; s < 96; ++s)
        EXPECT_TRUE(cache->track(s).empty());
    // A new cache starts with nothing ready: both ends of the gap hold the whole-track mark and
    // the count is zero.
    EXPECT_EQ(cache->gapStart.load(), PhraseCache::kWholeTrack);
    EXPECT_EQ(cache->gapEnd.load(), PhraseCache::kWholeTrack);
    EXPECT_EQ(cache->readyCount.load(), 0);
}

TEST(StudioRenderTest, EndingsBeforeAnythingIsRendered) {
    std::unique_ptr<CapturedPerformance> performance;
    const StudioJob job = typedJob(performance);

    const StudioVoices none;
    StudioResult r = renderStudio(none, job, std::make_unique<CapturedPerformance>(*performance), bank(), nullptr);
    EXPECT_EQ(r.message, "the STUDIO voice files are not installed");

    // 33 differs from the class a started render leaves behind, which is 17, so the check below
    // would notice an ending that came too late.
    applyThreadClass(33); // the early endings leave the thread's class alone
    StudioJob empty = job;
    empty.lead.clear();
    r = renderStudio(loadedVoices(), empty, std::make_unique<CapturedPerformance>(*performance), bank(), nullptr);
    EXPECT_EQ(r.message, "nothing captured to render");
    r = renderStudio(loadedVoices(), job, nullptr, bank(), nullptr);
    EXPECT_EQ(r.message, "nothing captured to render");
    EXPECT_EQ(threadClass(), 33);
    EXPECT_EQ(r.cache, nullptr);
    // No guide time shows that these endings come before the first stage.
    EXPECT_EQ(r.secondsGuides, 0.0);

    // NaN is in the list because it compares false with every limit, so a plain test for zero or
    // less would let it through. The last rate is finite and positive but far too high.
    for (const double rate : {0.0, -48000.0, std::nan(""), 1e12}) {
        StudioJob bad = job;
        bad.leadRate = rate;
        r = renderStudio(loadedVoices(), bad, std::make_unique<CapturedPerformance>(*performance), bank(), nullptr);
        EXPECT_EQ(r.message, "the lead's sample rate is not usable") << rate;
    }
    // Puts the thread in class 17, so the 33 set above does not carry over into later tests.
    applyThreadClass(17);
}

TEST(StudioRenderTest, CancelledDuringTheGuidesEndsRightAfterThem) {
    std::unique_ptr<CapturedPerformance> performance;
    const StudioJob job = typedJob(performance);
    StudioProgress progress;
    // Cancel is set before the render starts, yet the guide stage still runs in full and the
    // request is acted on only after it. The content stage must not have begun.
    progress.cancel = 1;
    std::uint8_t urgency = 1;
    StudioJob urgent = job;
    urgent.urgency = &urgency;
    applyThreadClass(33);
    const StudioResult r = renderStudio(loadedVoices(), urgent, std::move(performance), bank(), &progress);
    EXPECT_EQ(r.message, "cancelled");
    EXPECT_GT(r.secondsGuides, 0.0);
    EXPECT_EQ(r.secondsContent, 0.0);
    EXPECT_EQ(r.cache, nullptr);
    // 0.35 is the guides' share of the whole progress, the same figure castTake passes to
    // renderGuides.
    EXPECT_FLOAT_EQ(progress.fraction.load(), 0.35f); // the guides ran to their end
    EXPECT_EQ(threadClass(), 17); // back to utility once the render started its scope
    // The urgency pointer refers to a local of this test, so the render must not leave it
    // registered on the thread after returning.
    EXPECT_EQ(currentUrgency(), nullptr);
}

// castTake only borrows the performance, so one take can be cast for several choirs in turn.
struct Take {
    const char* name;
    std::vector<float> lead;
    std::unique_ptr<CapturedPerformance> performance;
};

// The guides, parts, analysis and casting of a take, as the render runs them.
std::vector<Part> castTake(const Take& take, ChoirType choir, StudioWork& work) {
    StudioJob job;
    job.params.source = 1;
    job.params.mode = 1;
    job.params.people = 24;
    job.params.choir = static_cast<std::uint8_t>(choir);
    job.lead = take.lead;
    job.leadRate = kRate;
    // The guides are stored in the caller's work because the test reads their tracks and requests
    // after the parts are returned.
    work.guides = renderGuides(guideJob(job), 4, job, bank(), take.performance.get(), nullptr, 0.35f);
    EXPECT_NE(work.guides.result.cache, nullptr);
    std::vector<Part> parts = partsOf(*work.guides.result.cache, choir);
    // Loudness is measured on the lead brought to the analysis rate, and the envelope must exist
    // before analyseSlots uses it.
    work.leadLoudness = loudnessEnvelope(resample(job.lead, kRate, kAnalysisRate));
    analyseSlots(parts, *work.guides.result.cache, work.guides.requests, work.leadLoudness, 3, false, {});
    const float w = contemporaryVoices(choir);
    // The same weight goes to the casting and to the exclusion list, so both judge the singers for
    // the same choir. Casting comes last, on parts the analysis has already filled.
    castSingers(parts, loadedVoices().profiles.singers, w, job.params.seed, excludedSingers(false, w));
    return parts;
}

TEST(StudioRenderTest, PartsOfRealGuidesAreFilledAndCastByKind) {
    Take takes[2];
    {
        PerformanceBuildOptions options;
        options.chordText = "C F G C";
        options.secondsPerChord = 0.5;
        takes[0].name = "typed lyrics";
        takes[0].performance = buildPerformanceFromLyrics("we will rise again", kRate, options);
        takes[0].lead.assign(static_cast<std::size_t>(1.6 * kRate), 0.0f);
        DemoVocalSpec spec;
        spec.syllableSeconds = 0.35;
        const DemoVocal demo = renderDemoVocal(spec, kRate);
        takes[1].name = "demo";
        takes[1].lead = demo.audio;
        takes[1].performance =
            buildPerformance(demo.audio.data(), static_cast<int>(demo.audio.size()), kRate, {});
    }
    for (const Take& take : takes) {
        // The mixed choir covers the adult kinds and the children's choir the child branch below.
        for (const ChoirType choir : {ChoirType::Mixed, ChoirType::Children}) {
            StudioWork work;
            const std::vector<Part> parts = castTake(take, choir, work);
            ASSERT_EQ(parts.size(), 24u) << take.name;
            for (const Part& p : parts) {
                const std::string what = std::string(take.name) + " slot " + std::to_string(p.slot);
                const auto& guide = work.guides.result.cache->track(p.slot);
                // The guide length is converted to 44.1 kHz and cut into frames of 512 samples,
                // dropping an incomplete last one: 76800 samples become 70560, which is 137 whole
                // frames. At 128 mel values a frame that makes 17536.
                const int frames = static_cast<int>(std::ceil(guide.size() * 44100.0 / kRate)) / 512;
                EXPECT_EQ(p.frames, frames) << what;
                EXPECT_EQ(p.mel.size(), static_cast<std::size_t>(128 * frames)) << what;
                EXPECT_TRUE(p.audio.empty()) << what;
                EXPECT_TRUE(p.pitchTrack.empty()) << what << ": the engine's request gives the pitch";

                // Voiced frames carry the pitch the engine was asked for, and their median is a sung note.
                const PrerenderResult::Request* r = work.guides.requests[static_cast<std::size_t>(p.slot)];
                ASSERT_NE(r, nullptr) << what;
                int voiced = 0;
                for (const float f : p.f0)
                    voiced += f > 0.0f ? 1 : 0;
                // More than a quarter of the frames must be voiced: with 137 frames, at least 35.
                EXPECT_GT(voiced, frames / 4) << what;
                // The wide limits catch a median left at zero or one still in Hz, such as 220.
                EXPECT_GT(p.medianNote, 30.0f) << what;
                EXPECT_LT(p.medianNote, 90.0f) << what;
                EXPECT_GE(p.lag, 0.0) << what;
                // The longest lag is 16 steps of 220 samples at 44.1 kHz, 3520 samples or about
                // 0.08 s; the tiny extra allows for rounding.
                EXPECT_LE(p.lag, 16 * 220 / 44100.0 + 1e-12) << what;

                // Cast to a singer of its own kind: children to the child singer with its age's tract.
                ASSERT_GE(p.singer, 0) << what;
                // The index was checked just above because a part without a singer would have a
                // negative one, and the cast would wrap it to a huge position.
                const SingerInfo& s = loadedVoices().profiles.singers[static_cast<std::size_t>(p.singer)];
                EXPECT_EQ(s.kind, p.kind) << what;
                if (p.kind == 2) {
                    EXPECT_EQ(s.name, "child_g09");
                    EXPECT_NEAR(p.tract, 1.218f, 1e-6f);
                } else {
                    EXPECT_EQ(p.tract, 1.0f);
                }
            }
        }
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through these macros.
#define QUILLMORA_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// Clang answers through __has_feature instead. The question sits in an #if of its own because a
// compiler without it could not parse the call, even behind a defined() test in the same
// condition.
#define QUILLMORA_OWN_ALLOCATOR 1
#endif
#endif

// A song's tracks are freed stage by stage while a later one is still held. Once a 30 MB block was freed, the C
// library's own rule took the next tracks from its heap, where the freed ones stayed resident behind the last.
TEST(StudioRenderTest, FreedTracksLeaveMemoryAtOnceWhileALaterOneIsHeld) {
#if defined(QUILLMORA_OWN_ALLOCATOR) || !defined(__GLIBC__)
    GTEST_SKIP() << "the sanitizers' allocator (or a C library without the setting) keeps its own rules";
#else
    // Has to come before the blocks below are allocated, since it governs how the C library places
    // them.
    keepLargeBlocksMapped();
    const auto residentBytes = [] {
        // The VmRSS line gives the resident size in kB after a six-character label, hence the
        // offset and the factor of 1024.
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return static_cast<std::size_t>(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024;
        return std::size_t{0};
    };
    const auto touched = [](std::size_t floats) {
        std::vector<float> v(floats);
        // A step of 1024 floats is 4096 bytes, so each 4 kB page of the block is written and
        // counts as resident.
        for (std::size_t i = 0; i < v.size(); i += 1024)
            v[i] = 1.0f;
        return v;
    };
    { const std::vector<float> big = touched(30u << 18); } // 30 MB, freed
    const std::size_t before = residentBytes();
    std::vector<std::vector<float>> tracks;
    for (int i = 0; i < 20; ++i)
        tracks.push_back(touched(8u << 18)); // 8 MB each
    // Moving takes over the buffer without copying, so the block allocated last stays where it is
    // while clear frees the other 19, 152 MB in all.
    std::vector<float> last = std::move(tracks.back());
    tracks.clear();
    const std::size_t after = residentBytes();
    EXPECT_EQ(last[1024], 1.0f);
    // The held track accounts for 8 MB, which leaves 24 MB of slack, far below the 152 MB that
    // would show if the freed tracks stayed. The min in the message keeps the unsigned difference
    // from wrapping when memory shrank.
    EXPECT_LT(after, before + (32u << 20)) << "MB held: " << (after - std::min(after, before)) / 1048576.0;
#endif
}

} // namespace
} // namespace quillmora::studio
