/*
 * Turns a chunk's inputs into a file name by way of a SHA-256 digest, and moves raw float samples
 * between that file and the caller's buffer. An empty folder_ is the off state, which lookup,
 * store and prune test before touching the disk. A hit renews the file's time and prune sorts by
 * that time, so the chunk longest unused goes first. Disk errors end in a miss or a skipped step
 * and are not passed on.
 */
#include "studio/ChunkCache.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmora::studio {

namespace fs = std::filesystem;

namespace {

// A younger temporary file may still be in use by another render, so prune leaves it alone.
constexpr auto kStrayAge = std::chrono::seconds(3600);

} // namespace

void ChunkCache::use(const std::string& folder, std::uint64_t limit) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    folder_ = ec ? std::string() : folder;
    limit_ = limit;
}

Sha256::Digest ChunkCache::key(const KeyInputs& in) {
    // A negative length counts as 0 for the array sizes, which would otherwise wrap to huge
    // values; the hash still gets the length as given.
    const auto c = static_cast<std::size_t>(std::max<std::int32_t>(in.chunkFrames, 0));
    Sha256 h;
    h.feed(in.identity.data(), in.identity.size());
    const auto u = static_cast<std::uint32_t>(in.chunkFrames);
    // Shifts fix the byte order whatever the machine's own is: 300 frames give 44, 1, 0, 0.
    const std::uint8_t length[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                    static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
    h.feed(length, 4);
    h.feed(in.phone, 768 * c * sizeof(float));
    h.feed(in.pitch, c * sizeof(std::int32_t));
    h.feed(in.speaker, 256 * sizeof(float));
    h.feed(in.noise, 192 * c * sizeof(float));
    h.feed(in.sine, 480 * c * sizeof(float));
    return h.final();
}

std::string ChunkCache::fileName(const Sha256::Digest& key) { return Sha256::hex(key) + ".f32"; }

bool ChunkCache::lookup(const std::string& name, float* out, std::size_t count) {
    if (!on())
        return false;
    const fs::path path = fs::path(folder_) / name;
    const auto bytes = static_cast<std::streamsize>(count * sizeof(float));
    {
        std::ifstream f(path, std::ios::binary);
        if (!f)
            return false;
        f.read(reinterpret_cast<char*>(out), bytes);
        if (!f || f.gcount() != bytes)
            return false;
    }
    cached_.fetch_add(1, std::memory_order_relaxed);
    std::error_code ec;
    fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
    return true;
}

void ChunkCache::store(const std::string& name, const float* data, std::size_t count) const {
    if (!on())
        return;
    std::error_code ec;
    const fs::space_info space = fs::space(folder_, ec);
    // The library reports an unknown amount as the largest value, which would otherwise pass for
    // plenty of room.
    if (ec || space.available == static_cast<std::uintmax_t>(-1) || space.available <= freeSpaceFloor_)
        return;
    const fs::path target = fs::path(folder_) / name;
    std::ostringstream tmpName;
    // The suffix makes the extension something other than .f32, so prune treats a file left by a
    // killed process as a stray.
    tmpName << name << ".tmp-" << std::this_thread::get_id();
    const fs::path tmp = fs::path(folder_) / tmpName.str();
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * sizeof(float)));
    }
    fs::rename(tmp, target, ec);
    if (ec)
        fs::remove(tmp, ec);
}

void ChunkCache::prune() const {
    if (!on())
        return;
    struct Entry {
        fs::file_time_type time;
        std::uintmax_t size;
        fs::path path;
    };
    const auto now = fs::file_time_type::clock::now();
    std::vector<Entry> chunks;
    std::uintmax_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(folder_, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        // Trouble with one file gets its own error code, since an error in ec would end the whole
        // scan.
        std::error_code e;
        const fs::file_time_type time = fs::last_write_time(p, e);
        if (p.extension() != ".f32") {
            if (!e && now - time > kStrayAge)
                fs::remove(p, e);
            continue;
        }
        if (e)
            continue;
        const std::uintmax_t size = fs::file_size(p, e);
        if (e)
            continue;
        chunks.push_back({time, size, p});
        total += size;
    }
    if (total <= limit_)
        return;
    std::sort(chunks.begin(), chunks.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
    for (const Entry& c : chunks) {
        if (total <= limit_)
            break;
        std::error_code e;
        // Only a deletion that happened lowers the total; when a file cannot be removed, the loop
        // goes on to the next oldest.
        if (fs::remove(c.path, e) && !e)
            total -= c.size;
    }
}

ChunkCache::Counts ChunkCache::counts() const noexcept {
    return {sung_.load(std::memory_order_relaxed), cached_.load(std::memory_order_relaxed),
            quiet_.load(std::memory_order_relaxed)};
}

} // namespace quillmora::studio
