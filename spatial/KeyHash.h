#pragma once

// The hashing of change-detecting keys and digests (performances, phrase caches, renders, exports) and of the
// engine's per-singer random draws. These are not analysis/Random.h's helpers of the same names: here
// `combine` finishes with a full splitmix64 round and `unit` mixes before it takes the top bits, so the two
// families give different numbers for the same input and must never stand in for one another. Keys computed
// with these helpers are compared across runs, so the arithmetic is exact 64-bit unsigned and must not change.

#include <cstdint>

namespace quillmora::keyhash {

constexpr std::uint64_t splitmix64(std::uint64_t x) noexcept {
    std::uint64_t z = x + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// One hash step: folds v into h.
constexpr std::uint64_t combine(std::uint64_t h, std::uint64_t v) noexcept {
    return splitmix64(h ^ (splitmix64(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)));
}

// A deterministic draw in [0, 1) from a key: the top 24 bits of the mixed key.
constexpr float unit(std::uint64_t h) noexcept {
    return static_cast<float>(splitmix64(h) >> 40) * (1.0f / 16777216.0f);
}

} // namespace quillmora::keyhash
