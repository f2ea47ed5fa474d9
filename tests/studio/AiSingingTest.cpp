// A part sung chunk by chunk by the stand-in singer, which sings its sine excitation: steps and lengths, quiet
// chunks, late starts, cancellation, the chunk cache, and the sung pitch measured on the audio.

#include "studio/AiSinger.h"

#include "analysis/PitchTracker.h"
#include "tests/support/AiSingerPackage.h"
#include "tests/support/WavTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

namespace quillmora::studio {
namespace {

namespace fs = std::filesystem;

class Singer : public ::testing::Test {
protected:
    void SetUp() override { load(300); }

    void load(int chunkFrames, bool cache = false) {
        test::AiSingerFixture f;
        f.chunkFrames = chunkFrames;
        ASSERT_TRUE(f.write(dir.file("ai")));
        singer = std::make_unique<AiSinger>();
        std::string err;
        ASSERT_TRUE(singer->load(dir.file("ai"), dir.file("cache"), err)) << err;
        if (cache) {
            singer->useChunkCache(dir.file("chunks"), AiSinger::kChunkCacheLimit);
            singer->setChunkCacheFreeSpaceFloorForTesting(0); // a few megabytes are stored
            ASSERT_TRUE(singer->chunkCacheOn());
        }
    }

    // A part of `frames` singer frames at a pitch given per frame, with a little content.
    static AiSinger::Part part(int frames, const std::function<float(int)>& hz) {
        AiSinger::Part p;
        p.pitch.resize(static_cast<std::size_t>(frames));
        for (int t = 0; t < frames; ++t)
            p.pitch[static_cast<std::size_t>(t)] = hz(t);
        const int contentFrames = (frames + 1) / 2;
        p.content.assign(static_cast<std::size_t>(contentFrames) * 768, 0.0f);
        for (std::size_t i = 0; i < p.content.size(); ++i)
            p.content[i] = 0.01f * static_cast<float>(i % 13);
        p.speaker = 1;
        p.seed = 11;
        return p;
    }

    static double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
        double sq = 0.0;
        for (std::size_t i = from; i < to; ++i)
            sq += static_cast<double>(x[i]) * x[i];
        return std::sqrt(sq / static_cast<double>(std::max<std::size_t>(to - from, 1)));
    }

    test::ScratchDir dir;
    std::unique_ptr<AiSinger> singer;
};

TEST_F(Singer, ChunksOverlapByOneSecond) {
    // 300-frame chunks over 700 frames: frames 0-299, 200-499, 400-699, emitting 200, 200 and 300 frames.
    const AiSinger::Part p = part(700, [](int) { return 220.0f; });
    AiSinger::Singing s(*singer, p);
    EXPECT_EQ(s.stepsLeft(), 3);
    const std::size_t kEmitted[] = {200, 200, 300};
    std::vector<float> out;
    std::string err;
    for (const std::size_t frames : kEmitted) {
        ASSERT_FALSE(s.finished());
        const std::size_t before = out.size();
        ASSERT_TRUE(s.step(out, err)) << err;
        EXPECT_EQ(out.size() - before, frames * 480);
        EXPECT_EQ(s.samplesDone(), static_cast<std::int64_t>(out.size()));
    }
    EXPECT_TRUE(s.finished());
    EXPECT_EQ(s.stepsLeft(), 0);
    EXPECT_TRUE(s.step(out, err)); // nothing more
    EXPECT_EQ(out.size(), 700u * 480u);
    EXPECT_EQ(singer->counts().sung, 3);
}

TEST_F(Singer, StepCountsFollowTheChunkLength) {
    const struct {
        int chunk, frames, steps;
    } kCases[] = {{300, 700, 3}, {300, 300, 1}, {300, 301, 2}, {300, 500, 2}, {300, 501, 3},
                  {101, 102, 2}, {101, 103, 3}, {300, 50, 1},  {300, 0, 0}};
    for (const auto& c : kCases) {
        load(c.chunk);
        const AiSinger::Part p = part(c.frames, [](int) { return 200.0f; });
        AiSinger::Singing s(*singer, p);
        EXPECT_EQ(s.stepsLeft(), c.steps) << c.chunk << " " << c.frames;
        std::vector<float> out;
        std::string err;
        int steps = 0;
        while (!s.finished()) {
            ASSERT_TRUE(s.step(out, err)) << err;
            ++steps;
            ASSERT_LE(steps, 100);
        }
        EXPECT_EQ(steps, c.steps) << c.chunk << " " << c.frames;
        EXPECT_EQ(out.size(), static_cast<std::size_t>(c.frames) * 480u) << c.chunk << " " << c.frames;
    }
}

TEST_F(Singer, SevenSecondsSungAndThenServedFromTheCache) {
    load(300, true);
    const AiSinger::Part p = part(700, [](int t) { return 196.0f + 0.2f * static_cast<float>(t); });
    AiSinger::Singing s(*singer, p);
    EXPECT_EQ(s.stepsLeft(), 3);
    std::string err;
    const std::vector<float> first = singer->sing(p, err);
    ASSERT_EQ(first.size(), 700u * 480u) << err;
    EXPECT_EQ(singer->counts().sung, 3);
    EXPECT_EQ(singer->counts().cached, 0);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.file("chunks")))
        files += e.path().extension() == ".f32";
    EXPECT_EQ(files, 3u);

    const std::vector<float> again = singer->sing(p, err);
    EXPECT_EQ(again, first);
    EXPECT_EQ(singer->counts().sung, 3);
    EXPECT_EQ(singer->counts().cached, 3);

    // A second singing started where a chunk of the first began (the streaming rounds' listening position)
    // finds that chunk and the ones after it in the cache.
    AiSinger::Singing second(*singer, p, 200);
    std::vector<float> tail;
    while (!second.finished())
        ASSERT_TRUE(second.step(tail, err)) << err;
    EXPECT_EQ(singer->counts().sung, 3);
    EXPECT_EQ(singer->counts().cached, 5);
    ASSERT_EQ(tail.size(), 500u * 480u);
    // Past its first second, which fades in alone, it sings what the whole part sang.
    for (std::size_t i = 48000; i < tail.size(); ++i)
        ASSERT_NEAR(tail[i], first[200 * 480 + i], 1e-6f) << i;

    // Another seed is other noise: sung anew.
    AiSinger::Part q = p;
    q.seed = 12;
    ASSERT_EQ(singer->sing(q, err).size(), first.size());
    EXPECT_EQ(singer->counts().sung, 6);
}

TEST_F(Singer, PartsSungOnSeveralThreadsAtOnceAgree) {
    // Four workers sing the same part at once through one singer: the model calls queue on its lock, the
    // cache files appear whole, and every chunk is counted once as sung or as taken from the cache.
    load(300, true);
    const AiSinger::Part p = part(700, [](int t) { return 180.0f + 0.1f * static_cast<float>(t); });
    std::vector<std::vector<float>> outs(4);
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < outs.size(); ++w)
        workers.emplace_back([&, w] {
            std::string err;
            outs[w] = singer->sing(p, err);
        });
    for (std::thread& t : workers)
        t.join();
    for (const std::vector<float>& o : outs) {
        ASSERT_EQ(o.size(), 700u * 480u);
        EXPECT_TRUE(o == outs[0]);
    }
    const ChunkCache::Counts c = singer->counts();
    EXPECT_EQ(c.sung + c.cached, 12);
    EXPECT_GE(c.sung, 3);
    for (const auto& e : fs::directory_iterator(dir.file("chunks")))
        EXPECT_EQ(e.path().extension(), ".f32") << "no temporary file is left";
}

TEST_F(Singer, SungPitchFollowsTheRequestedPitch) {
    // Two seconds gliding up a fifth from 200 Hz, a held 300 Hz and then a vibrato of half a semitone at
    // 5.5 Hz around it, across both chunk overlaps.
    auto hz = [](int t) {
        if (t < 200)
            return static_cast<float>(200.0 * std::pow(1.5, t / 200.0));
        if (t < 450)
            return 300.0f;
        return static_cast<float>(300.0 * std::pow(2.0, 0.5 / 12.0 * std::sin(2.0 * M_PI * 5.5 * (t - 450) / 100.0)));
    };
    const AiSinger::Part p = part(700, hz);
    std::string err;
    const std::vector<float> audio = singer->sing(p, err);
    ASSERT_EQ(audio.size(), 700u * 480u) << err;
    EXPECT_NEAR(rms(audio, 0, audio.size()), 0.4 / std::sqrt(2.0), 0.08); // the stand-in's 0.4 sine

    std::vector<float> track, clarity;
    trackPitch(audio, 48000.0, track, clarity);
    ASSERT_GE(track.size(), 690u);
    // Each chunk's excitation starts its phase afresh, so where two chunks cross-fade out of phase the sound
    // dips; the pitch is judged wherever the part is heard (above a quarter of its level).
    int judged = 0;
    double worst = 0.0;
    for (int t = 5; t < 695; ++t) {
        const std::size_t at = static_cast<std::size_t>(t) * 480;
        if (rms(audio, at - 480, at + 480) < 0.07)
            continue;
        const float got = track[static_cast<std::size_t>(t)];
        ASSERT_GT(got, 0.0f) << "frame " << t << " is voiced";
        const double cents = 1200.0 * std::log2(got / p.pitch[static_cast<std::size_t>(t)]);
        worst = std::max(worst, std::abs(cents));
        ++judged;
    }
    EXPECT_GT(judged, 600);
    EXPECT_LT(worst, 50.0);
}

TEST_F(Singer, QuietChunksAreNotSung) {
    // Frames 0..399 quiet, 400..699 sung. Chunk 1 (0-299) is quiet; chunk 2 (200-499) is sung since 400..499
    // is not quiet; chunk 3 (400-699) is sung.
    AiSinger::Part p = part(700, [](int) { return 250.0f; });
    std::vector<std::uint8_t> quiet(700, 0);
    for (int t = 0; t < 400; ++t)
        quiet[static_cast<std::size_t>(t)] = 1;
    p.quiet = &quiet;
    std::string err;
    const std::vector<float> audio = singer->sing(p, err);
    ASSERT_EQ(audio.size(), 700u * 480u) << err;
    EXPECT_EQ(singer->counts().quiet, 1);
    EXPECT_EQ(singer->counts().sung, 2);
    EXPECT_EQ(rms(audio, 0, 200 * 480), 0.0); // exact silence where nothing was sung
    // The first sung chunk has no partner before it and keeps its own level from its first second on.
    EXPECT_NEAR(rms(audio, 210 * 480, 300 * 480), 0.4 / std::sqrt(2.0), 0.03);

    // One loud frame within 10 frames of a chunk makes it sung.
    std::vector<std::uint8_t> nearly(700, 1);
    nearly[309] = 0;
    p.quiet = &nearly;
    const int sungBefore = singer->counts().sung;
    ASSERT_EQ(singer->sing(p, err).size(), 700u * 480u);
    // Frame 309 lies within 10 frames of chunks 0-299 and 200-499; chunk 400-699 stays quiet.
    EXPECT_EQ(singer->counts().sung - sungBefore, 2);
}

TEST_F(Singer, AllQuietIsSilenceWithoutTheModel) {
    AiSinger::Part p = part(700, [](int) { return 250.0f; });
    const std::vector<std::uint8_t> quiet(700, 1);
    p.quiet = &quiet;
    AiSinger::Singing s(*singer, p);
    const int steps = s.stepsLeft();
    std::vector<float> out;
    std::string err;
    while (!s.finished())
        ASSERT_TRUE(s.step(out, err)) << err;
    EXPECT_EQ(out, std::vector<float>(700u * 480u, 0.0f));
    EXPECT_EQ(singer->counts().sung, 0);
    EXPECT_EQ(singer->counts().quiet, steps);

    // A quiet list shorter than the part is not used.
    const std::vector<std::uint8_t> shortList(699, 1);
    p.quiet = &shortList;
    ASSERT_EQ(singer->sing(p, err).size(), 700u * 480u);
    EXPECT_EQ(singer->counts().sung, 3);
}

TEST_F(Singer, LateStartFadesInOverItsFirstSamples) {
    const AiSinger::Part p = part(1700, [](int) { return 300.0f; });
    AiSinger::Singing late(*singer, p, 1000);
    EXPECT_EQ(late.samplesDone(), 480000);
    EXPECT_EQ(late.stepsLeft(), 3); // 1000-1299, 1200-1499, 1400-1699
    std::vector<float> out;
    std::string err;
    ASSERT_TRUE(late.step(out, err)) << err;
    ASSERT_EQ(out.size(), 200u * 480u);
    // The stand-in sings four times its excitation, which for this chunk starts at frame 1000 with the seed
    // moved on by 7 x 1000. Sample l of the first second has the weight l / 48000, divided by at least 0.001:
    // the first 48 samples rise from silence, later ones keep the chunk's own level.
    const std::vector<float> sine = AiSinger::sineSource(p.pitch.data() + 1000, 300, p.seed + 7000);
    for (std::size_t l = 0; l < out.size(); ++l) {
        const float w = l < 48000 ? static_cast<float>(l) / 48000.0f : 1.0f;
        const float want = 4.0f * sine[l] * w / std::max(0.001f, w);
        ASSERT_NEAR(out[l], want, 1e-5f) << l;
    }
    EXPECT_EQ(out[0], 0.0f);

    // The same frames sung from the start hold the same pitch: the two agree after the late start's first
    // chunk has faded in, apart from the phase of the excitation.
    std::vector<float> track, clarity;
    trackPitch(out, 48000.0, track, clarity);
    for (std::size_t t = 10; t + 10 < track.size(); ++t)
        ASSERT_NEAR(track[t], 300.0f, 300.0f * 0.03f) << t;
}

TEST_F(Singer, CancelStopsAtTheNextStep) {
    AiSinger::Part p = part(700, [](int) { return 220.0f; });
    std::atomic<std::uint8_t> cancel{0};
    p.cancel = &cancel;
    AiSinger::Singing s(*singer, p);
    std::vector<float> out;
    std::string err;
    ASSERT_TRUE(s.step(out, err)) << err;
    const std::size_t before = out.size();
    cancel.store(1);
    EXPECT_FALSE(s.step(out, err));
    EXPECT_EQ(err, "cancelled");
    EXPECT_EQ(out.size(), before);
    EXPECT_TRUE(singer->sing(p, err).empty());
}

TEST_F(Singer, ContentComesInBlocksPulledTowardTheSinger) {
    // 1500 singer frames need content frames 0..749: blocks 0 (512 frames) and 1 (238 frames).
    AiSinger::Part p = part(1500, [](int) { return 220.0f; });
    p.content.clear();
    p.frames = 750;
    std::vector<std::pair<int, int>> asked;
    p.contentSource = [&](int first, int count, float* out) {
        asked.emplace_back(first, count);
        std::fill(out, out + static_cast<std::ptrdiff_t>(count) * 768, 0.5f);
    };
    std::string err;
    ASSERT_EQ(singer->sing(p, err).size(), 1500u * 480u) << err;
    EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{0, 512}, {512, 238}}));

    // No content frames: finished at once with nothing sung.
    p.frames = 0;
    AiSinger::Singing none(*singer, p);
    EXPECT_TRUE(none.finished());
}

TEST_F(Singer, AnUnknownSpeakerFailsTheStep) {
    AiSinger::Part p = part(300, [](int) { return 220.0f; });
    p.speaker = 3;
    std::string err;
    EXPECT_TRUE(singer->sing(p, err).empty());
    EXPECT_EQ(err, "the AI singers have no singer 3");
}

TEST_F(Singer, DumpsTheFirstChunks) {
    const std::string folder = dir.file("dump/inner");
    ::setenv("QUILLMORA_AI_DUMP_CHUNKS", folder.c_str(), 1);
    const AiSinger::Part p = part(300, [](int) { return 220.0f; });
    std::string err;
    const std::vector<float> audio = singer->sing(p, err);
    ::unsetenv("QUILLMORA_AI_DUMP_CHUNKS");
    ASSERT_EQ(audio.size(), 300u * 480u) << err;
    const fs::path file = fs::path(folder) / "chunk_0.bin";
    ASSERT_TRUE(fs::exists(file));
    const std::uintmax_t c = 300;
    EXPECT_EQ(fs::file_size(file), 4 + 4 * (768 * c + c + 256 + 192 * c + 480 * c + 480 * c));
}

} // namespace
} // namespace quillmora::studio
