#pragma once

// Seeded hashing and random streams shared by every subsystem. Everything is exact 64-bit (or 32-bit)
// unsigned arithmetic so that the same seed gives the same choir on every platform.

#include <cstddef>
#include <cstdint>

namespace quillmora {

// SplitMix64 finaliser.
constexpr std::uint64_t mix(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

constexpr std::uint64_t splitmix(std::uint64_t x) noexcept { return mix(x + 0x9e3779b97f4a7c15ull); }

constexpr std::uint64_t combine(std::uint64_t h, std::uint64_t v) noexcept {
    return h ^ ((h << 6) + (h >> 2) + splitmix(v) + 0x9e3779b97f4a7c15ull);
}

// A signed 32-bit value is sign-extended before it is combined.
constexpr std::uint64_t combine(std::uint64_t h, std::int32_t v) noexcept {
    return combine(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

// Top 24 bits as a float in [0, 1).
constexpr float unit(std::uint64_t z) noexcept {
    return static_cast<float>(z >> 40) * (1.0f / 16777216.0f);
}

// A short tag of capital ASCII letters read as one big-endian integer ("NOTE" -> 0x4e4f5445).
constexpr std::uint64_t purposeTag(const char* letters) noexcept {
    std::uint64_t t = 0;
    for (std::size_t i = 0; letters[i] != '\0' && i < 8; ++i)
        t = (t << 8) | static_cast<std::uint8_t>(letters[i]);
    return t;
}

namespace tag {
inline constexpr std::uint64_t kNote = purposeTag("NOTE");
inline constexpr std::uint64_t kConsonant = purposeTag("CONS");
inline constexpr std::uint64_t kRelease = purposeTag("REL");
inline constexpr std::uint64_t kBreath = purposeTag("BREATH");
inline constexpr std::uint64_t kStagger = purposeTag("STAGG");
} // namespace tag

// Sequential xorshift64* draws. A zero state would stick at zero; owners seed it with a non-zero value.
struct Xorshift64Star {
    std::uint64_t state = 1;

    constexpr Xorshift64Star() noexcept = default;
    constexpr explicit Xorshift64Star(std::uint64_t seed) noexcept : state(seed) {}

    constexpr std::uint64_t nextRaw() noexcept {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545f4914f6cdd1dull;
    }

    // Uniform in [0, 1).
    constexpr float next() noexcept { return unit(nextRaw()); }

    // Approximately normal, mean 0 and variance 1, from four consecutive uniforms.
    constexpr float normal() noexcept {
        const float u1 = next();
        const float u2 = next();
        const float u3 = next();
        const float u4 = next();
        return (u1 + u2 + u3 + u4 - 2.0f) * 1.7320508f;
    }
};

// Audio-rate 32-bit xorshift noise; values in [-1, 1).
struct Noise32 {
    std::uint32_t state = 0x12345678u;

    constexpr Noise32() noexcept = default;
    constexpr explicit Noise32(std::uint32_t seed) noexcept : state(seed) {}

    constexpr std::uint32_t nextRaw() noexcept {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }

    constexpr float next() noexcept {
        return static_cast<float>(static_cast<std::int32_t>(nextRaw())) * (1.0f / 2147483648.0f);
    }
};

} // namespace quillmora
