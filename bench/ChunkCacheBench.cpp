// The chunk cache's own costs beside the model call they save: the SHA-256 key over one chunk's inputs and
// the read of a cached chunk, for a chunk of 200 frames (96000 output samples).

#include "studio/ChunkCache.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

namespace {

using quillmora::studio::ChunkCache;
constexpr int kFrames = 200;

// One chunk's buffers. Phone, pitch, noise and sine grow with the frame count (768, 1, 192 and 480
// values a frame), while the speaker vector stays at 256 floats whatever the length.
struct Inputs {
    std::vector<float> phone = std::vector<float>(768 * kFrames, 0.25f);
    std::vector<std::int32_t> pitch = std::vector<std::int32_t>(kFrames, 60);
    std::vector<float> speaker = std::vector<float>(256, 0.5f);
    std::vector<float> noise = std::vector<float>(192 * kFrames, 0.125f);
    std::vector<float> sine = std::vector<float>(480 * kFrames, 0.75f);

    // The pointers refer to this object's vectors, so the Inputs must live until the hash is done.
    // A temporary Inputs() lasts to the end of its full expression, which is long enough for a
    // nested ChunkCache::key call.
    ChunkCache::KeyInputs key() const {
        ChunkCache::KeyInputs in;
        in.identity = "0123456789abcdef";
        in.chunkFrames = kFrames;
        in.phone = phone.data();
        in.pitch = pitch.data();
        in.speaker = speaker.data();
        in.noise = noise.data();
        in.sine = sine.data();
        return in;
    }
};

void BM_ChunkKey(benchmark::State& state) {
    const Inputs in;
    for (auto _ : state)
        benchmark::DoNotOptimize(ChunkCache::key(in.key()));
    // Per-frame values come to 1441 * 200 * 4 = 1152800 bytes, and the 256 speaker floats add
    // 1024. Change this sum together with Inputs, or the reported throughput drifts.
    const double bytes = (768.0 + 1 + 192 + 480) * kFrames * 4 + 1024 + 20;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ChunkKey);

void BM_ChunkHit(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / "quillmora-chunk-bench";
    ChunkCache cache;
    cache.use(folder.string(), 1u << 30);
    cache.setFreeSpaceFloorForTesting(0);
    std::vector<float> chunk(480 * kFrames, 0.1f);
    const std::string name = ChunkCache::fileName(ChunkCache::key(Inputs().key()));
    cache.store(name, chunk.data(), chunk.size());
    for (auto _ : state) {
        const bool hit = cache.lookup(name, chunk.data(), chunk.size());
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size() * 4));
    // Removed after timing, so a repeated run stores its entry afresh.
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ChunkHit);

} // namespace
