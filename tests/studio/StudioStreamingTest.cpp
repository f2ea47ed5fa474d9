// Streaming studio renders with the stand-in AI singer: the cache is handed out once and fills round by round,
// what is playable only grows, a listening position later in the take is made playable first, the last
// quarter second of a running stream waits for its end, and the finished render equals the unstreamed one
// sample for sample. A part whose singing fails while streaming ends silent; cancelling ends with "cancelled".

#include "studio/StudioStreaming.h"

#include "studio/StudioDumps.h"
#include "tests/support/StudioStreamingFixture.h"
#include "wav/Wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillmora::studio {
namespace {

using test::kStreamRate;

struct Switch {
    const char* name;
    Switch(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
    ~Switch() { unsetenv(name); }
};

struct Round {
    double ready = 0.0, total = 0.0;
    std::int64_t gapStart = 0, gapEnd = 0, readyCount = 0;
    double from = -1.0, to = -1.0; // the region reported before this round's onReady; -1: none
    bool lastQuarterSilent = true; // the last 0.25 s of every AI track still silent
};

struct Streamed {
    StudioResult result;
    int starts = 0;
    std::shared_ptr<PhraseCache> cache;
    std::vector<Round> rounds;
    std::vector<std::vector<float>> atLastRound; // every track of the streamed cache after the last round
};

Streamed streamRender(int people, double listenTime, const std::function<void(const Streamed&)>& afterRound = {},
                      StudioProgress* progress = nullptr) {
    Streamed s;
    StudioJob job = test::streamingJob(people);
    job.listenTime = listenTime;
    double from = -1.0, to = -1.0;
    job.onStreamStart = [&](std::shared_ptr<PhraseCache> cache) {
        ++s.starts;
        s.cache = std::move(cache);
    };
    job.onSecondRegion = [&](double a, double b) {
        from = a;
        to = b;
    };
    job.onReady = [&](double ready, double total) {
        Round r;
        r.ready = ready;
        r.total = total;
        r.gapStart = s.cache->gapStart.load();
        r.gapEnd = s.cache->gapEnd.load();
        r.readyCount = s.cache->readyCount.load();
        r.from = from;
        r.to = to;
        from = to = -1.0;
        const auto quarter = static_cast<std::size_t>(0.25 * kStreamRate);
        for (int t = 0; t < PhraseCache::kTracks; ++t) {
            const std::vector<float>& x = s.cache->track(t);
            for (std::size_t k = x.size() > quarter ? x.size() - quarter : 0; k < x.size(); ++k)
                r.lastQuarterSilent = r.lastQuarterSilent && x[k] == 0.0f;
        }
        s.rounds.push_back(r);
        s.atLastRound.clear();
        for (int t = 0; t < PhraseCache::kTracks; ++t)
            s.atLastRound.push_back(s.cache->track(t));
        if (afterRound)
            afterRound(s);
    };
    s.result = renderStudio(test::streamingVoices(), job, test::streamingPerformance(), test::streamingBank(), progress);
    return s;
}

StudioResult unstreamedRender(int people) {
    const Switch noStream("QUILLMORA_STUDIO_NO_STREAM", "1");
    StudioJob job = test::streamingJob(people);
    job.onStreamStart = [](std::shared_ptr<PhraseCache>) { ADD_FAILURE() << "streamed despite the switch"; };
    return renderStudio(test::streamingVoices(), job, test::streamingPerformance(), test::streamingBank(), nullptr);
}

double rms(const std::vector<float>& x) {
    double s = 0.0;
    for (float v : x)
        s += static_cast<double>(v) * v;
    return std::sqrt(s / static_cast<double>(std::max<std::size_t>(x.size(), 1)));
}

TEST(StudioStreamingTest, SecondStartNeedsRoomBeforeAndAfterIt) {
    const double R = kStreamRate;
    const std::int64_t block = streamBlock(R); // 5.12 s
    const auto T = static_cast<std::int64_t>(30.0 * R);
    struct Case {
        int chunk;
        double listen;
        std::int64_t total;
        std::int64_t start;
    } const kCases[] = {
        {600, 20.0, T, 3 * block},                // 19 s back to the block start: 15.36 s
        {600, 11.24, T, 2 * block},               // exactly two blocks, 10.24 s
        {600, 11.23, T, 0},                       // one block only: before 10 s
        {600, 0.0, T, 0},                         // nobody listening
        {600, -3.0, T, 0},
        {600, 20.0, 3 * block + static_cast<std::int64_t>(2.0 * R), 0}, // its block within 2 s of the end
        {600, 20.0, 3 * block + static_cast<std::int64_t>(2.0 * R) + 1, 3 * block},
        {100, 20.0, T, 0},                        // no room beyond the overlap
        {101, 20.0, T, 3 * block},
        {600, 1e300, T, 0},
        {600, std::nan(""), T, 0},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(secondStartOf(c.chunk, c.listen, R, c.total), c.start) << c.chunk << " " << c.listen;
    // On the chunk grid of a stream from frame 0 (steps of chunk - 100 frames), at or before the start.
    EXPECT_EQ(secondStartFrame(3 * block, R, 300), 1400);
    EXPECT_EQ(secondStartFrame(3 * block, R, 600), 1500);
    EXPECT_EQ(secondStartFrame(3 * block, R, 868), 1536);
    EXPECT_EQ(secondStartFrame(2 * block, 44100.0, 600), 1000);
}

// Per render kind: the streamed render, and the same job without streaming.
struct Kind {
    const char* name;
    int people;
    const char* aiSung; // the faster plan's target, or null
    double listen;
};
const Kind kKinds[] = {
    {"every part sung, listening at 20 s", 4, nullptr, 20.0},
    {"faster plan, listening at 20 s", 8, "3", 20.0},
    {"every part sung, from the start", 4, nullptr, 0.0},
};

TEST(StudioStreamingTest, RoundsFillTheCacheAndTheFinishedRenderIsTheUnstreamedOne) {
    ASSERT_TRUE(test::streamingVoices().aiSinger.isLoaded());
    std::map<std::string, StudioResult> plain;
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        std::unique_ptr<Switch> sung;
        if (kind.aiSung != nullptr)
            sung = std::make_unique<Switch>("QUILLMORA_STUDIO_AI_SUNG", kind.aiSung);
        const Streamed s = streamRender(kind.people, kind.listen);
        ASSERT_EQ(s.result.message, "");
        ASSERT_NE(s.result.cache, nullptr);
        EXPECT_EQ(s.starts, 1);
        ASSERT_NE(s.cache, nullptr);
        ASSERT_GE(s.rounds.size(), 3u);

        // What is playable only grows, and is reported as it grows.
        const double total = s.rounds.back().total;
        const std::int64_t T = std::llround(total * kStreamRate);
        for (std::size_t k = 1; k < s.rounds.size(); ++k) {
            EXPECT_GE(s.rounds[k].ready, s.rounds[k - 1].ready) << k;
            EXPECT_GE(s.rounds[k].gapStart, s.rounds[k - 1].gapStart) << k;
        }
        for (const Round& r : s.rounds) {
            EXPECT_EQ(r.total, total);
            EXPECT_EQ(r.gapStart, std::llround(r.ready * kStreamRate));
        }
        EXPECT_EQ(s.rounds.back().ready, total);
        EXPECT_EQ(s.cache->gapStart.load(), T);

        const std::int64_t S = secondStartOf(test::kStreamChunkFrames, kind.listen, kStreamRate, T);
        if (kind.listen > 0.0) {
            // The place being listened to becomes playable first, then the start catches up with it.
            ASSERT_EQ(S, 3 * streamBlock(kStreamRate));
            const double from = static_cast<double>(S) / kStreamRate;
            std::size_t k = 0;
            for (; k < s.rounds.size() && s.rounds[k].ready < from; ++k) {
                EXPECT_DOUBLE_EQ(s.rounds[k].from, from) << k;
                EXPECT_GT(s.rounds[k].to, from) << k;
                EXPECT_EQ(s.rounds[k].gapEnd, S);
                EXPECT_EQ(s.rounds[k].readyCount, std::llround(s.rounds[k].to * kStreamRate));
            }
            EXPECT_GE(k, 1u);
            EXPECT_LT(k, s.rounds.size());
            for (; k < s.rounds.size(); ++k) {
                EXPECT_EQ(s.rounds[k].from, 0.0) << k;
                EXPECT_EQ(s.rounds[k].to, 0.0) << k;
            }
        } else {
            ASSERT_EQ(S, 0);
            for (const Round& r : s.rounds) {
                EXPECT_EQ(r.from, -1.0); // no region without a second start
                // A running stream holds its last quarter second back.
                if (r.ready < total) {
                    EXPECT_LE(r.ready, total - 0.25 + 1e-9);
                    EXPECT_TRUE(r.lastQuarterSilent) << r.ready;
                }
            }
        }

        // The streamed cache carries the AI voices and is left as it was after the last round; the result is
        // a cache of its own.
        EXPECT_NE(s.result.cache, s.cache);
        int voiced = 0;
        for (int t = 0; t < PhraseCache::kTracks; ++t) {
            EXPECT_EQ(s.cache->track(t), s.atLastRound[static_cast<std::size_t>(t)]) << t;
            voiced += rms(s.cache->track(t)) > 1e-3 ? 1 : 0;
        }
        EXPECT_EQ(voiced, static_cast<int>(s.result.voices.size()));

        // Bit for bit the render the same job makes without streaming.
        const std::string key = std::to_string(kind.people) + (kind.aiSung != nullptr ? kind.aiSung : "-");
        if (plain.count(key) == 0)
            plain.emplace(key, unstreamedRender(kind.people));
        const StudioResult& other = plain.at(key);
        ASSERT_EQ(other.message, "");
        ASSERT_EQ(other.voices.size(), s.result.voices.size());
        EXPECT_EQ(other.cache->key, s.result.cache->key);
        EXPECT_EQ(s.result.cache->gapStart.load(), PhraseCache::kWholeTrack);
        for (int t = 0; t < PhraseCache::kTracks; ++t)
            EXPECT_TRUE(other.cache->track(t) == s.result.cache->track(t)) << "track " << t;
    }
}

TEST(StudioStreamingTest, APartWhoseSingingFailsWhileStreamingEndsSilent) {
    const StudioVoices& voices = test::streamingVoices();
    ASSERT_TRUE(voices.aiSinger.isLoaded());
    const Switch profile("QUILLMORA_STUDIO_PROFILE", "1");
    // Every part cast to this singer fails from its second chunk on, after its first round was published.
    const std::string failing = "w_alto";
    voices.aiSinger.failChunksForTesting(voices.aiSinger.singer(failing), test::kStreamChunkFrames - 100);
    const std::filesystem::path preview =
        std::filesystem::temp_directory_path() / ("studio_preview_" + std::to_string(getpid()));
    const Switch dump("QUILLMORA_STUDIO_PREVIEW_DUMP", preview.c_str());
    testing::internal::CaptureStdout();
    const Streamed s = streamRender(4, 0.0);
    const StudioResult unstreamed = unstreamedRender(4);
    const std::string out = testing::internal::GetCapturedStdout();
    voices.aiSinger.failChunksForTesting(-1, 0);
    ASSERT_EQ(s.result.message, "");
    ASSERT_EQ(unstreamed.message, "");
    int failed = 0;
    for (const auto& v : s.result.voices) {
        const double streamedRms = rms(s.result.cache->track(v.slot));
        if (v.singer == failing) {
            ++failed;
            EXPECT_EQ(streamedRms, 0.0) << v.slot;
            // Without streaming the same failure falls back to the STUDIO voice.
            EXPECT_GT(rms(unstreamed.cache->track(v.slot)), 1e-3) << v.slot;
            char line[128];
            std::snprintf(line, sizeof line, "    slot %2d: the AI singer could not sing (", v.slot);
            EXPECT_NE(out.find(line), std::string::npos) << v.slot;
        } else {
            EXPECT_GT(streamedRms, 1e-3) << v.slot;
        }
    }
    ASSERT_GE(failed, 1) << "no part was cast to " << failing;
    EXPECT_NE(out.find("): silent\n"), std::string::npos);
    EXPECT_NE(out.find("): the STUDIO voice instead\n"), std::string::npos);
    EXPECT_NE(out.find("  round 1: ready to play up to "), std::string::npos);
    EXPECT_NE(out.find("  memory streaming"), std::string::npos);
    EXPECT_NE(out.find("  memory all sung"), std::string::npos);

    // The preview holds the streamed voices: the failed parts as far as they were published, the rest whole.
    for (const auto& v : s.result.voices) {
        WavData wav;
        const std::string path = (preview / previewFileName(v.slot)).string();
        ASSERT_TRUE(readWav(path, wav)) << path;
        ASSERT_EQ(wav.channels.size(), 1u);
        EXPECT_EQ(wav.sampleRate, kStreamRate);
        EXPECT_EQ(wav.channels[0], s.cache->track(v.slot)) << v.slot;
        EXPECT_GT(rms(wav.channels[0]), 1e-3) << v.slot;
    }
    std::error_code ec;
    std::filesystem::remove_all(preview, ec);
}

TEST(StudioStreamingTest, CancellingDuringTheRoundsEndsWithCancelled) {
    StudioProgress progress;
    const Streamed s = streamRender(
        4, 0.0, [&](const Streamed&) { progress.cancel.store(1); }, &progress);
    EXPECT_EQ(s.result.message, "cancelled");
    EXPECT_EQ(s.result.cache, nullptr);
    EXPECT_EQ(s.starts, 1);
    EXPECT_EQ(s.rounds.size(), 1u);
    EXPECT_GT(progress.secondsReady.load(), 0.0);
}

} // namespace
} // namespace quillmora::studio
