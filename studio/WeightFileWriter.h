#pragma once

// Writes voice-weight files (".qvw"): tensors with their own data, tensors that share one block of the data area
// (so a network of full size stays small on disk), and raw byte images. The build's STUDIO voice generator makes
// its files with it, and the tests and benchmarks their fixtures and malformed files; the instrument itself only
// reads such files (WeightFile).

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace quillmora::studio {

class WeightFileWriter {
public:
    using Bytes = std::vector<std::uint8_t>;

    void meta(std::string jsonText) { meta_ = std::move(jsonText); }

    // A binary32 tensor with its own data.
    void add(const std::string& name, const std::vector<std::int64_t>& shape, const std::vector<float>& values) {
        const std::uint64_t at = append(values.data(), values.size() * 4);
        entries_.push_back({name, shape, "f32", at});
    }
    // A binary16 tensor from raw half-precision bit patterns.
    void addHalf(const std::string& name, const std::vector<std::int64_t>& shape,
                 const std::vector<std::uint16_t>& bits) {
        const std::uint64_t at = append(bits.data(), bits.size() * 2);
        entries_.push_back({name, shape, "f16", at});
    }
    // Raw bytes in the data area, for tensors placed by hand; returns their offset.
    std::uint64_t block(const void* bytes, std::size_t size) { return append(bytes, size); }
    // A tensor that reads its elements at `offset` of the data area (typically inside a shared block).
    void addAt(const std::string& name, const std::vector<std::int64_t>& shape, std::uint64_t offset,
               const std::string& dtype = "f32") {
        entries_.push_back({name, shape, dtype, offset});
    }

    std::string header() const {
        std::string h = "{\"meta\": " + meta_ + ", \"tensors\": [";
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            h += i ? ", " : "";
            h += "{\"name\": \"" + e.name + "\", \"shape\": [";
            for (std::size_t d = 0; d < e.shape.size(); ++d)
                h += (d ? ", " : "") + std::to_string(e.shape[d]);
            h += "], \"dtype\": \"" + e.dtype + "\", \"offset\": " + std::to_string(e.offset) + "}";
        }
        return h + "]}";
    }

    Bytes bytes() const { return image(header(), data_); }

    bool write(const std::string& path) const { return writeFile(path, bytes()); }

    // The file for a given header text and data area.
    static Bytes image(const std::string& header, const Bytes& data) {
        Bytes b = {'Q', 'L', 'M', 'R', 'Q', 'V', 'W', '1'};
        const auto n = static_cast<std::uint32_t>(header.size());
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        b.insert(b.end(), header.begin(), header.end());
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }

    static bool writeFile(const std::string& path, const Bytes& b) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        return static_cast<bool>(f);
    }

    const Bytes& data() const { return data_; }

private:
    struct Entry {
        std::string name;
        std::vector<std::int64_t> shape;
        std::string dtype;
        std::uint64_t offset;
    };

    std::uint64_t append(const void* p, std::size_t size) {
        const std::uint64_t at = data_.size();
        const auto* bytes = static_cast<const std::uint8_t*>(p);
        data_.insert(data_.end(), bytes, bytes + size);
        return at;
    }

    std::string meta_ = "{}";
    std::vector<Entry> entries_;
    Bytes data_;
};

} // namespace quillmora::studio
