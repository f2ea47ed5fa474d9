#pragma once

// A voice-weight file (".qvw"): named float tensors and a free JSON object of settings, as the studio reads
// its trained networks, timbre profiles and speaker tables from the voices folder. The system only reads
// these files.
//
// Layout: the magic "QLMRQVW1", a little-endian 32-bit header length N, N bytes of JSON header
// {"meta": ..., "tensors": [{"name", "shape", "dtype", "offset"}, ...]} and the data area, in which each
// tensor's elements (binary32, or binary16 for dtype "f16") lie at its offset from the end of the header.
//
// The files come from the user's voices folder, so the header is distrusted: every length, shape and offset
// is checked against the size of the file before anything is read or allocated, so no tensor asks for more
// memory than the file's data area holds, and a malformed file is refused with a message, never read past
// its end. Entries may share their bytes, so the tensors of one file together may take at most kMaxSharing
// times its data area in memory.

#include "voices/Json.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillmora::studio {

// How many times its data area the tensors of one file may take once read (binary16 widened, shared blocks
// copied for every entry that reads them).
inline constexpr std::uint64_t kMaxSharing = 64;

struct Tensor {
    std::vector<std::int32_t> shape; // outermost first, as the header lists it
    std::vector<float> data;         // row-major; its length is the element count
};

class WeightFile {
public:
    std::map<std::string, Tensor> tensors;
    JsonValue meta; // null until a file with a "meta" entry is loaded

    // Reads the file at `path`, adding its tensors to those already held (a later entry of the same name
    // replaces an earlier one). On failure returns false with the reason in `err`; tensors stored before the
    // failing entry stay. `err` is untouched on success.
    bool load(const std::string& path, std::string& err);

    // The tensor of that name; throws std::runtime_error("missing weight " + name) when there is none.
    const Tensor& get(const std::string& name) const;
};

// Exact widening of an IEEE 754 binary16 value.
float halfToFloat(std::uint16_t h) noexcept;

} // namespace quillmora::studio
