/*
 * Writes and reads RIFF WAVE files, with audio held as one float vector per channel. The writer
 * checks that all header fields fit, interleaves the channels, and stores 32-bit floats behind a
 * fixed 44-byte header. The reader walks the chunks until it meets the samples, checks the format
 * it gathered on the way, and only then decodes 16, 24 or 32-bit slots into separate channels.
 * Both report failure by returning false; the reader can add a reason. Header fields pass through
 * the little-endian helpers, so the host's byte order does not matter to them.
 */
#include "wav/Wav.h"

#include <sys/types.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace quillmora {

namespace {

// `unique_ptr` skips the deleter for a null pointer, so a failed open never reaches `fclose`. The
// result of closing is dropped here, which suits reading; the writer closes by hand because it
// needs that result.
struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Assembling single bytes works at any alignment and on any host: 0x34 0x12 gives 0x1234.
std::uint16_t le16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened to unsigned first, since a top byte of 128 or more shifted by 24 would not
// fit a signed int.
std::uint32_t le32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Lowest byte first, the inverse of `le32`.
void put32(std::uint8_t* p, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A short read counts as a failure, so callers never use a partly filled buffer.
bool readExact(std::FILE* f, void* dst, std::size_t n) { return std::fread(dst, 1, n, f) == n; }

// Only a regular file we created or truncated is removed: never a device or pipe the caller named.
void removeIfRegular(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        std::remove(path.c_str());
}

// Writing nothing succeeds without calling `fwrite`, as an empty vector may give a null pointer.
bool writeAll(std::FILE* f, const void* src, std::size_t n) {
    return n == 0 || std::fwrite(src, 1, n, f) == n;
}

constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;

// The zero defaults matter: if no "fmt " chunk precedes the data, `channels` is still 0 and the
// reader refuses the file.
struct Format {
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t bits = 0;
};

// Bytes of one stored sample: the container is the bit depth rounded up to whole bytes, so a 20-bit file is
// read from its 3-byte slots. 0 for depths this reader cannot decode.
unsigned sampleBytes(unsigned bits) noexcept {
    if (bits < 16 || bits > 32)
        return 0;
    // Gives 2, 3 or 4 only, which `decode` relies on when it treats its default case as four
    // bytes.
    return (bits + 7) / 8;
}

// Goes through the data once per channel, stepping a whole frame at a time. The caller must supply
// `frames` complete frames and one vector of that length per channel.
void decode(const std::uint8_t* data, std::size_t frames, const Format& fmt, unsigned bytes,
            std::vector<std::vector<float>>& channels) {
    const std::size_t c = fmt.channels;
    // Four-byte slots hold either floats or integers, and only the tag tells them apart.
    const bool isFloat = fmt.tag == kTagFloat && fmt.bits == 32;
    for (std::size_t k = 0; k < c; ++k) {
        float* dst = channels[k].data();
        const std::uint8_t* p = data + k * bytes;
        const std::size_t stride = c * bytes;
        for (std::size_t i = 0; i < frames; ++i, p += stride) {
            switch (bytes) {
            case 2:
                // The signed cast restores negative values; -32768 becomes exactly -1.0 and 32767
                // just under 1.0.
                dst[i] = static_cast<float>(static_cast<std::int16_t>(le16(p))) * (1.0f / 32768.0f);
                break;
            case 3: {
                std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) |
                                                           (static_cast<std::uint32_t>(p[1]) << 8) |
                                                           (static_cast<std::uint32_t>(p[2]) << 16));
                // Extends the sign of the 24-bit value by hand: 0x800000 becomes 8388608 -
                // 16777216 = -8388608, which scales to -1.0.
                if (v & 0x800000)
                    v -= 0x1000000;
                dst[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
                break;
            }
            default: {
                const std::uint32_t raw = le32(p);
                // Float samples are taken bit for bit, so levels beyond 1 are not clipped.
                dst[i] = isFloat ? std::bit_cast<float>(raw)
                                 : static_cast<float>(static_cast<double>(static_cast<std::int32_t>(raw)) *
                                                      (1.0 / 2147483648.0));
                break;
            }
            }
        }
    }
}

} // namespace

bool writeWav(const std::string& path, const std::vector<std::vector<float>>& channels, double sampleRate) {
    if (channels.empty())
        return false;
    // The header stores the rate truncated to an unsigned 32-bit integer; refuse what it cannot hold
    // (including NaN and infinities) rather than writing a file no reader accepts.
    if (!(sampleRate >= 1.0 && sampleRate < 4294967296.0))
        return false;
    const std::uint64_t c = channels.size();
    // The first channel sets the length; longer ones are cut and shorter ones end in silence.
    const std::uint64_t frames = channels[0].size();
    const std::uint64_t rate = static_cast<std::uint64_t>(sampleRate);
    const std::uint64_t dataSize = c * frames * 4;
    // The frame size must fit 16 bits, which allows 16383 channels, and the RIFF size and byte
    // rate must fit 32 bits. A mono file can thus hold 1073741814 frames.
    if (c * 4 > 0xFFFF || dataSize + 36 > 0xFFFFFFFFull || rate * c * 4 > 0xFFFFFFFFull)
        return false;

    std::vector<float> interleaved;
    // Memory is claimed before the file is opened, so running out leaves an existing file at this
    // path untouched.
    try {
        interleaved.assign(static_cast<std::size_t>(c * frames), 0.0f);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (std::size_t k = 0; k < c; ++k) {
        const std::vector<float>& ch = channels[k];
        const std::size_t n = std::min<std::size_t>(ch.size(), static_cast<std::size_t>(frames));
        // Sample i of channel k lands at i * c + k; in stereo, frame 5 of the second channel goes
        // to 11.
        for (std::size_t i = 0; i < n; ++i)
            interleaved[i * c + k] = ch[i];
    }
    // The samples are written straight from memory, so a big-endian host has to swap their bytes
    // first.
    if constexpr (std::endian::native == std::endian::big) {
        for (float& v : interleaved) {
            const std::uint32_t u = std::bit_cast<std::uint32_t>(v);
            v = std::bit_cast<float>((u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24));
        }
    }

    std::uint8_t header[44];
    std::memcpy(header + 0, "RIFF", 4);
    // The RIFF size leaves out its own 8-byte chunk head, hence 44 - 8 = 36 bytes on top of the
    // samples.
    put32(header + 4, static_cast<std::uint32_t>(dataSize + 36));
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "fmt ", 4);
    put32(header + 16, 16);
    put16(header + 20, kTagFloat);
    put16(header + 22, static_cast<std::uint16_t>(c));
    put32(header + 24, static_cast<std::uint32_t>(rate));
    // Bytes per second, then bytes per frame: stereo at 48000 Hz gives 384000 and 8.
    put32(header + 28, static_cast<std::uint32_t>(rate * c * 4));
    put16(header + 32, static_cast<std::uint16_t>(c * 4));
    put16(header + 34, 32);
    std::memcpy(header + 36, "data", 4);
    put32(header + 40, static_cast<std::uint32_t>(dataSize));

    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = writeAll(f, header, sizeof header) &&
              writeAll(f, interleaved.data(), interleaved.size() * sizeof(float));
    // fclose flushes the buffered tail, so its result is part of the write.
    ok = (std::fclose(f) == 0) && ok;
    // A partly written file is not left behind; opening it had already emptied whatever was there.
    if (!ok)
        removeIfRegular(path);
    return ok;
}

bool writeWavMono(const std::string& path, const std::vector<float>& samples, double sampleRate) {
    return writeWav(path, std::vector<std::vector<float>>{samples}, sampleRate);
}

// `out` changes only on success and `why` only on failure.
bool readWav(const std::string& path, WavData& out, std::string* why) {
    const auto refuse = [why](const char* reason) {
        if (why != nullptr)
            *why = reason;
        return false;
    };
    // The owner closes the file on every early return below.
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return refuse("it cannot be opened");
    std::FILE* f = file.get();

    // The file's real length bounds every allocation, whatever a chunk header claims.
    if (::fseeko(f, 0, SEEK_END) != 0)
        return refuse("it cannot be read");
    const off_t end = ::ftello(f);
    if (end < 0 || ::fseeko(f, 0, SEEK_SET) != 0)
        return refuse("it cannot be read");
    const std::uint64_t fileSize = static_cast<std::uint64_t>(end);

    std::uint8_t riff[12];
    if (!readExact(f, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return refuse("it is not a RIFF WAVE file");

    Format fmt;
    std::vector<std::uint8_t> data;
    bool haveData = false;
    std::uint64_t pos = 12;
    try {
        // Ends at the data chunk or where no full chunk head can be read. Each turn moves `pos` on
        // by at least 8 bytes, so even empty chunks cannot stall it.
        while (true) {
            std::uint8_t head[8];
            if (::fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0 || !readExact(f, head, sizeof head))
                break;
            const std::uint64_t size = le32(head + 4);
            const std::uint64_t body = pos + 8;
            // The comparison prevents an unsigned wrap when the chunk head ends at the end of the
            // file.
            const std::uint64_t remaining = fileSize > body ? fileSize - body : 0;

            if (std::memcmp(head, "fmt ", 4) == 0) {
                if (size < 16 || size > remaining)
                    return refuse("its \"fmt \" chunk is damaged");
                // Nothing past byte 26 matters; the rest of the chunk is stepped over below.
                std::uint8_t b[26] = {};
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof b));
                if (!readExact(f, b, take))
                    return refuse("its \"fmt \" chunk is damaged");
                fmt.tag = le16(b + 0);
                // An extensible format keeps the real tag in the first two bytes of its
                // sub-format, at offset 24, so the chunk must reach byte 26.
                if (fmt.tag == kTagExtensible && size >= 26)
                    fmt.tag = le16(b + 24);
                fmt.channels = le16(b + 2);
                fmt.sampleRate = le32(b + 4);
                fmt.bits = le16(b + 14);
            } else if (std::memcmp(head, "data", 4) == 0) {
                // A data size larger than the file, as streamed recordings may carry, is cut to
                // the bytes that remain.
                const std::size_t want = static_cast<std::size_t>(std::min(size, remaining));
                data.resize(want);
                // Shrinks to what was really read, so that no zero filling is decoded as sound.
                data.resize(std::fread(data.data(), 1, want, f));
                haveData = true;
                break;
            }
            // Chunks start at even offsets: a 5-byte body is followed by one pad byte. The 64-bit
            // sum cannot wrap for a 32-bit size.
            pos = body + size + (size & 1);
        }
    } catch (const std::bad_alloc&) {
        return refuse("there is not enough memory for its data");
    }
    file.reset();

    if (!haveData || data.empty())
        return refuse("it holds no \"data\" chunk with samples");
    if (fmt.channels == 0)
        return refuse("it has no channels (or its \"fmt \" chunk comes after its data)");
    if (!usableWavRate(static_cast<double>(fmt.sampleRate)))
        return refuse("its sample rate is outside the 1000 to 1000000 Hz the analysis takes");
    const unsigned bytes = sampleBytes(fmt.bits);
    if (bytes == 0)
        return refuse("its samples are not of 16, 24 or 32 bits");

    // The checks above rule out zero for both factors, so the division is defined. An incomplete
    // last frame is dropped: 100 bytes of 24-bit stereo give 16 frames and leave 4 bytes over.
    const std::size_t frameSize = static_cast<std::size_t>(bytes) * fmt.channels;
    const std::size_t frames = data.size() / frameSize;
    std::vector<std::vector<float>> channels;
    try {
        channels.assign(fmt.channels, std::vector<float>(frames));
    } catch (const std::bad_alloc&) {
        return refuse("there is not enough memory for its samples");
    }
    decode(data.data(), frames, fmt, bytes, channels);
    // Nothing can be refused from here on, so `out` receives rate and channels together.
    out.sampleRate = static_cast<double>(fmt.sampleRate);
    out.channels = std::move(channels);
    return true;
}

} // namespace quillmora
