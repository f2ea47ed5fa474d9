#pragma once

// Bit-for-bit comparison of personas. The record has padding between the three leading integers and the hash
// and may have some after the last field, so only the two runs of fields are compared.

#include "voices/SingerIdentity.h"

#include <cstddef>
#include <cstring>

namespace quillmora::test {

inline bool samePersona(const SingerIdentity& a, const SingerIdentity& b) {
    constexpr std::size_t headEnd = offsetof(SingerIdentity, index) + sizeof(SingerIdentity::index);
    constexpr std::size_t tailStart = offsetof(SingerIdentity, hash);
    constexpr std::size_t tailEnd = offsetof(SingerIdentity, breathMs) + sizeof(SingerIdentity::breathMs);
    const auto* pa = reinterpret_cast<const unsigned char*>(&a);
    const auto* pb = reinterpret_cast<const unsigned char*>(&b);
    return std::memcmp(pa, pb, headEnd) == 0 &&
           std::memcmp(pa + tailStart, pb + tailStart, tailEnd - tailStart) == 0;
}

} // namespace quillmora::test
