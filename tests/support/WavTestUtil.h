#pragma once

// Hand-built RIFF/WAVE byte images and a scratch folder for the WAV tests.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace quillmora::test {

using Bytes = std::vector<std::uint8_t>;

inline void append16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void append32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::uint32_t read32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline std::uint16_t read16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The 16-byte body of a plain "fmt " chunk.
inline Bytes fmtBody(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Bytes b;
    const std::uint16_t block = static_cast<std::uint16_t>(channels * (bits / 8));
    append16(b, tag);
    append16(b, channels);
    append32(b, rate);
    append32(b, rate * block);
    append16(b, block);
    append16(b, bits);
    return b;
}

// The 40-byte body of an extensible "fmt " chunk whose sub-format begins with subTag.
inline Bytes extensibleFmtBody(std::uint16_t subTag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Bytes b = fmtBody(0xFFFE, channels, rate, bits);
    append16(b, 22);   // extension size
    append16(b, bits); // valid bits
    append32(b, 3);    // channel mask
    append16(b, subTag);
    static const std::uint8_t guidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                              0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), std::begin(guidTail), std::end(guidTail));
    return b;
}

// Builds a RIFF/WAVE image chunk by chunk; the RIFF size is filled in by bytes().
class WavImage {
public:
    // Appends a chunk with its true size and, for odd sizes, a pad byte.
    WavImage& chunk(const char* id, const Bytes& body) { return chunkWithSize(id, body, static_cast<std::uint32_t>(body.size())); }

    // Appends a chunk whose size field says `claimed` whatever the body holds (no pad byte is added).
    WavImage& chunkWithSize(const char* id, const Bytes& body, std::uint32_t claimed) {
        bytes_.insert(bytes_.end(), id, id + 4);
        append32(bytes_, claimed);
        bytes_.insert(bytes_.end(), body.begin(), body.end());
        if (claimed == body.size() && (body.size() & 1))
            bytes_.push_back(0);
        return *this;
    }

    WavImage& fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
        return chunk("fmt ", fmtBody(tag, channels, rate, bits));
    }

    WavImage& data(const Bytes& body) { return chunk("data", body); }

    Bytes bytes() const {
        Bytes out = {'R', 'I', 'F', 'F'};
        append32(out, static_cast<std::uint32_t>(bytes_.size() + 4));
        out.insert(out.end(), {'W', 'A', 'V', 'E'});
        out.insert(out.end(), bytes_.begin(), bytes_.end());
        return out;
    }

private:
    Bytes bytes_;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        std::random_device rd;
        const auto base = std::filesystem::temp_directory_path();
        do {
            path_ = base / ("quillmora-test-" + std::to_string(rd()) + std::to_string(rd()));
        } while (std::filesystem::exists(path_));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline void writeBytes(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes readBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace quillmora::test
