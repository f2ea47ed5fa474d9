/*
 * Exercises a folder of sung chunks kept as raw float files: storing and reading back, eviction by
 * age and size, behaviour under threads, and the names made from a chunk's inputs. The fixture
 * gives each of its tests a folder of its own and switches the cache on there. Tests then go
 * through the cache or plant files and set back their write times behind it, because write time is
 * what pruning orders by and what a hit renews. The key tests need no folder, since a name depends
 * on the inputs alone.
 */
#include "studio/ChunkCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quillmora::studio {
namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 2; // a small chunk: 960 samples
constexpr std::size_t kSamples = ChunkCache::kSamplesPerFrame * kFrames;

class ChunkCacheFolder : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("quillmora-chunks-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what a run that ended before TearDown may have left, since the folder name is the
        // same on each run of a test.
        fs::remove_all(root);
        // Neither level exists yet. The tests write files here directly, so use() has to create
        // the whole path.
        folder = (root / "cache" / "chunks").string();
        cache.use(folder, 1u << 30);
        cache.setFreeSpaceFloorForTesting(0); // a few kilobytes are written; any volume with room takes them
    }
    void TearDown() override { fs::remove_all(root); }

    // A ramp gives each sample its own value, so shifted, cut or mixed data cannot compare equal
    // to the original.
    static std::vector<float> chunk(float start) {
        std::vector<float> v(kSamples);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = start + 0.001f * static_cast<float>(i);
        return v;
    }
    // Bypasses the cache to plant a file of any size. The temporary stream closes at the end of
    // the statement, so the file is complete on return.
    void writeBytes(const std::string& name, std::size_t bytes) const {
        std::vector<char> b(bytes, 0);
        std::ofstream(fs::path(folder) / name, std::ios::binary).write(b.data(), static_cast<std::streamsize>(bytes));
    }
    // Moves the write time into the past, which lets the tests set up an age order without
    // sleeping.
    void age(const std::string& name, std::chrono::seconds by) const {
        const fs::path p = fs::path(folder) / name;
        fs::last_write_time(p, fs::file_time_type::clock::now() - by);
    }
    // Sorted because directory iteration has no fixed order.
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(folder))
            n.push_back(e.path().filename().string());
        std::sort(n.begin(), n.end());
        return n;
    }

    fs::path root;
    std::string folder;
    ChunkCache cache;
};

TEST_F(ChunkCacheFolder, StoredChunkIsReadBackAndCounted) {
    const std::vector<float> sung = chunk(0.25f);
    // Filled with a value the ramp never takes, so a sample the lookup left unwritten would show.
    std::vector<float> read(kSamples, -1.0f);
    EXPECT_TRUE(cache.on());
    EXPECT_FALSE(cache.lookup("a.f32", read.data(), kSamples)) << "nothing stored yet";
    cache.store("a.f32", sung.data(), kSamples);
    ASSERT_TRUE(cache.lookup("a.f32", read.data(), kSamples));
    EXPECT_EQ(read, sung);
    EXPECT_EQ(cache.counts().cached, 1);
    EXPECT_EQ(names(), std::vector<std::string>{"a.f32"}) << "no temporary file stays behind";
}

TEST_F(ChunkCacheFolder, LongFileHitsAndShortFileMissesUntilRewritten) {
    // A chunk is 960 floats, 3840 bytes. The 3847-byte file holds a whole chunk and its 7 extra
    // bytes are ignored; the 3839-byte file lacks one byte and misses.
    writeBytes("long.f32", kSamples * 4 + 7);
    writeBytes("short.f32", kSamples * 4 - 1);
    std::vector<float> read(kSamples);
    EXPECT_TRUE(cache.lookup("long.f32", read.data(), kSamples));
    EXPECT_FALSE(cache.lookup("short.f32", read.data(), kSamples));
    EXPECT_EQ(cache.counts().cached, 1);

    const std::vector<float> sung = chunk(1.0f);
    cache.store("short.f32", sung.data(), kSamples); // replaces the short file
    ASSERT_TRUE(cache.lookup("short.f32", read.data(), kSamples));
    EXPECT_EQ(read, sung);
}

TEST_F(ChunkCacheFolder, HitMakesTheFileNew) {
    writeBytes("old.f32", kSamples * 4);
    age("old.f32", std::chrono::seconds(7200));
    const auto before = fs::last_write_time(fs::path(folder) / "old.f32");
    std::vector<float> read(kSamples);
    ASSERT_TRUE(cache.lookup("old.f32", read.data(), kSamples));
    // The hit should move the time by about 7200 s; 7000 leaves room for coarse file times and a
    // slow run.
    EXPECT_GT(fs::last_write_time(fs::path(folder) / "old.f32") - before, std::chrono::seconds(7000));
}

TEST_F(ChunkCacheFolder, TooLittleSpaceLeftStoresNothing) {
    EXPECT_EQ(ChunkCache().freeSpaceFloor(), 4294967296ull) << "the floor outside tests is 4 GiB";
    // No volume can have this much free, so the store must give up without leaving even a
    // temporary file.
    cache.setFreeSpaceFloorForTesting(UINT64_MAX);
    const std::vector<float> sung = chunk(0.5f);
    cache.store("x.f32", sung.data(), kSamples);
    EXPECT_TRUE(names().empty());
}

TEST_F(ChunkCacheFolder, PruneRemovesTheOldestDownToTheLimit) {
    // 12 files, a limit of 10 files' worth: the two oldest go, whatever their names.
    const std::size_t bytes = kSamples * 4;
    // The limit is 38400 bytes and the 12 files take 46080, so two of 3840 bytes must go.
    cache.use(folder, 10 * bytes);
    for (int i = 0; i < 12; ++i) {
        const std::string name = "c" + std::to_string(i) + ".f32";
        writeBytes(name, bytes);
        age(name, std::chrono::seconds(100 * (12 - i))); // c0 oldest
    }
    age("c5.f32", std::chrono::seconds(5000));
    age("c0.f32", std::chrono::seconds(200)); // made newer than most
    std::vector<float> read(kSamples);
    // Before this hit the oldest are c5 (5000 s), c1 (1100 s) and c2 (1000 s). Renewing c1 puts c2
    // next in line after c5.
    ASSERT_TRUE(cache.lookup("c1.f32", read.data(), kSamples)); // the second oldest becomes the newest
    cache.prune();
    std::vector<std::string> expected;
    for (int i : {0, 1, 10, 11, 3, 4, 6, 7, 8, 9})
        expected.push_back("c" + std::to_string(i) + ".f32");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected) << "c5 and c2 were the oldest";

    // The folder now holds exactly 38400 bytes, and a total equal to the limit counts as within
    // it.
    cache.prune();
    EXPECT_EQ(names().size(), 10u) << "within the limit nothing more goes";
}

TEST_F(ChunkCacheFolder, PruneClearsStaleTemporariesOnly) {
    writeBytes("x.tmp-123", 10);
    writeBytes("y.tmp-456", 10);
    writeBytes("notes.txt", 10);
    // A temporary over an hour old is taken as abandoned, while one a minute old may still belong
    // to a writer at work.
    age("x.tmp-123", std::chrono::seconds(3601 + 60));
    age("y.tmp-456", std::chrono::seconds(60));
    cache.prune();
    EXPECT_EQ(names(), (std::vector<std::string>{"notes.txt", "y.tmp-456"}));
}

// Workers storing and reading the same chunk at once: a reader sees the whole chunk or nothing.
TEST_F(ChunkCacheFolder, ReadersNeverSeeAHalfWrittenChunk) {
    const std::vector<float> sung = chunk(2.0f);
    std::atomic<int> torn{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t)
        workers.emplace_back([&, t] {
            std::vector<float> read(kSamples);
            for (int i = 0; i < 40; ++i) {
                // Even-numbered workers store, odd ones read. A miss is allowed, as no store may
                // have finished yet; only a hit with differing samples counts as torn.
                if (t % 2 == 0)
                    cache.store("same.f32", sung.data(), kSamples);
                else if (cache.lookup("same.f32", read.data(), kSamples) && read != sung)
                    torn.fetch_add(1);
            }
        });
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(names(), std::vector<std::string>{"same.f32"}) << "no temporary file stays behind";
}

TEST(ChunkCache, FolderThatCannotBeMadeLeavesTheCacheOff) {
    const fs::path file = fs::temp_directory_path() / "quillmora-chunks-plain-file";
    std::ofstream(file) << "x";
    ChunkCache cache;
    // A directory cannot be created beneath a plain file, so use() fails here but still records
    // the limit. The calls below must then do nothing.
    cache.use((file / "below").string(), 100);
    EXPECT_FALSE(cache.on());
    EXPECT_EQ(cache.limit(), 100u);
    std::vector<float> read(kSamples);
    EXPECT_FALSE(cache.lookup("a.f32", read.data(), kSamples));
    cache.store("a.f32", read.data(), kSamples);
    cache.prune();
    fs::remove(file);
}

TEST(ChunkCache, CountersAddUp) {
    ChunkCache cache;
    cache.countSung();
    cache.countSung();
    cache.countQuiet();
    const ChunkCache::Counts c = cache.counts();
    EXPECT_EQ(c.sung, 2);
    EXPECT_EQ(c.cached, 0);
    EXPECT_EQ(c.quiet, 1);
}

// Every input of the key, and its length, changes the name.
TEST(ChunkCacheKey, AnyInputChangesTheKey) {
    const int c = 3;
    std::vector<float> phone(768 * c, 0.1f), speaker(256, 0.2f), noise(192 * c, 0.3f), sine(480 * c, 0.4f);
    std::vector<std::int32_t> pitch(c, 60);
    // Hands over pointers to the vectors above, so an in-place change to one element shows up in
    // the next call's key.
    const auto keyNow = [&](std::string_view identity, int frames) {
        ChunkCache::KeyInputs in;
        in.identity = identity;
        in.chunkFrames = frames;
        in.phone = phone.data();
        in.pitch = pitch.data();
        in.speaker = speaker.data();
        in.noise = noise.data();
        in.sine = sine.data();
        return ChunkCache::fileName(ChunkCache::key(in));
    };
    const std::string base = keyNow("0123456789abcdef", c);
    // 64 lowercase hex digits plus the four characters of the extension.
    ASSERT_EQ(base.size(), 68u);
    EXPECT_EQ(base.substr(64), ".f32");
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(keyNow("0123456789abcdef", c), base) << "the same inputs give the same name";

    EXPECT_NE(keyNow("0123456789abcdee", c), base) << "singer";
    // One frame fewer keeps the reads inside the buffers, which are sized for c frames; one more
    // would run past them.
    EXPECT_NE(keyNow("0123456789abcdef", c - 1), base) << "chunk length";
    // First, inner and last elements are picked, so a key that skipped the end of a buffer would
    // be noticed.
    const std::pair<const char*, float*> floats[] = {
        {"phone", &phone.back()}, {"speaker", &speaker[100]}, {"noise", &noise.front()}, {"sine", &sine.back()}};
    for (const auto& [what, value] : floats) {
        const float kept = *value;
        *value += 0.5f;
        EXPECT_NE(keyNow("0123456789abcdef", c), base) << what;
        *value = kept;
        // Shows the value is truly back, so the next difference comes from one input alone.
        EXPECT_EQ(keyNow("0123456789abcdef", c), base) << what << " restored";
    }
    pitch.back() += 1;
    EXPECT_NE(keyNow("0123456789abcdef", c), base) << "pitch";
}

} // namespace
} // namespace quillmora::studio
