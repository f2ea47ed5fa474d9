#pragma once

// The on-disk cache of sung chunks. Singing a chunk is the dearest step of a studio render and renders repeat
// whenever a setting changes, so every chunk the AI singer model produces is kept as a raw float file named by
// the SHA-256 of everything that decides the model's output; a later render, in this or another process, reads
// the file instead of singing again. The folder is trimmed to a size limit after each render, oldest first.
//
// The cache never fails a render: an unreadable, missing or short file is a miss, and storing is skipped on a
// volume with too little space left. Lookups and stores run on every studio worker at once without a lock:
// a file is written under a per-thread temporary name and appears under its final name only by a rename, so a
// reader never sees a half-written chunk. `use` runs before the workers start and `prune` after they end.

#include "studio/Sha256.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmora::studio {

class ChunkCache {
public:
    static constexpr std::uint64_t kFreeSpaceFloor = 4294967296ull; // 4 GiB left on the volume to store at all
    static constexpr int kSamplesPerFrame = 480;

    struct Counts {
        int sung = 0;   // chunks the model sang
        int cached = 0; // chunks read from earlier renders
        int quiet = 0;  // chunks skipped as quiet
    };

    // What decides one chunk's output, hashed in this order as in-memory bytes: the singer identity text, the
    // chunk length c (32-bit little-endian), "phone" (768c floats), "pitch" (c ints), the speaker row (256
    // floats), "noise" (192c floats) and "sine" (480c floats).
    struct KeyInputs {
        std::string_view identity;
        std::int32_t chunkFrames = 0;
        const float* phone = nullptr;
        const std::int32_t* pitch = nullptr;
        const float* speaker = nullptr;
        const float* noise = nullptr;
        const float* sine = nullptr;
    };

    ChunkCache() = default;
    ChunkCache(const ChunkCache&) = delete;
    ChunkCache& operator=(const ChunkCache&) = delete;

    // Turns the cache on at `folder` (created with its parents) with a size limit in bytes; a folder that
    // cannot be created leaves the cache off.
    void use(const std::string& folder, std::uint64_t limit);
    bool on() const noexcept { return !folder_.empty(); }
    const std::string& folder() const noexcept { return folder_; }
    std::uint64_t limit() const noexcept { return limit_; }

    static Sha256::Digest key(const KeyInputs& in);
    // The cache file name of a key: 64 hex digits + ".f32".
    static std::string fileName(const Sha256::Digest& key);

    // Reads `count` floats of the named chunk into `out`. A hit needs at least that many bytes (a longer file
    // still hits); it counts as cached and the file's time becomes now, so pruning keeps it. Nothing on a miss
    // or with the cache off; `out` may then hold part of a short file.
    bool lookup(const std::string& name, float* out, std::size_t count);
    // Stores `count` floats under the name when the volume has more than the free-space floor left. Errors
    // are ignored; a failed rename leaves no temporary file behind.
    void store(const std::string& name, const float* data, std::size_t count) const;
    // Removes stray non-chunk files older than an hour, then the oldest chunks while the folder's chunks
    // exceed the limit. Nothing with the cache off.
    void prune() const;

    void countSung() noexcept { sung_.fetch_add(1, std::memory_order_relaxed); }
    void countQuiet() noexcept { quiet_.fetch_add(1, std::memory_order_relaxed); }
    Counts counts() const noexcept;

    // Test hook: tests lower the free-space floor so that they can store a few small chunks on any machine
    // (and raise it to see storing skipped); they never write more than a few kilobytes.
    void setFreeSpaceFloorForTesting(std::uint64_t bytes) noexcept { freeSpaceFloor_ = bytes; }
    std::uint64_t freeSpaceFloor() const noexcept { return freeSpaceFloor_; }

private:
    std::string folder_;
    std::uint64_t limit_ = 0;
    std::uint64_t freeSpaceFloor_ = kFreeSpaceFloor;
    std::atomic<int> sung_{0};
    std::atomic<int> cached_{0};
    std::atomic<int> quiet_{0};
};

} // namespace quillmora::studio
