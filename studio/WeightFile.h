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
// its end. Entries may share their bytes; entries that read overlapping bytes of one type share one block in
// memory, so a file never takes more than eight times its data area (binary16 widened, at each alignment).

#include "voices/Json.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillmora::studio {

// How many times its data area the entries of one file may read, counted as floats, before the file is refused
// as an attack rather than a network.
inline constexpr std::uint64_t kMaxSharing = 64;

// A tensor's elements: a stretch of a block that the tensors reading the same bytes of a file share, or values
// of its own.
class TensorData {
public:
    TensorData() = default;
    TensorData(std::vector<float> values) // NOLINT: a tensor is built from its values in place
        : block_(std::make_shared<const std::vector<float>>(std::move(values))), count_(block_->size()) {}
    TensorData(std::shared_ptr<const std::vector<float>> block, std::size_t start, std::size_t count)
        : block_(std::move(block)), start_(start), count_(count) {}

    const float* data() const noexcept { return block_ != nullptr ? block_->data() + start_ : nullptr; }
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    const float& operator[](std::size_t i) const noexcept { return data()[i]; }
    const float* begin() const noexcept { return data(); }
    const float* end() const noexcept { return data() + count_; }
    std::vector<float> values() const { return std::vector<float>(begin(), end()); }
    // The block the elements lie in (null when there are none), for tests of what files share.
    const std::vector<float>* block() const noexcept { return block_.get(); }

    friend bool operator==(const TensorData& a, const std::vector<float>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    std::shared_ptr<const std::vector<float>> block_;
    std::size_t start_ = 0;
    std::size_t count_ = 0;
};

struct Tensor {
    std::vector<std::int32_t> shape; // outermost first, as the header lists it
    TensorData data;                 // row-major; its length is the element count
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
