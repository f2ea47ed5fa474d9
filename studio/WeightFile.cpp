#include "studio/WeightFile.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>

namespace quillmora::studio {

static_assert(std::endian::native == std::endian::little, "voice-weight files are read in place as little-endian");

namespace {

constexpr char kMagic[8] = {'Q', 'L', 'M', 'R', 'Q', 'V', 'W', '1'};

// What a header entry asks for, worked out without touching the data area.
struct EntryPlan {
    std::vector<std::int32_t> shape;
    bool half = false;
    bool fits = true;            // false: the entry's data cannot lie inside the file
    std::uint64_t count = 0;     // element count, valid when fits
    std::uint64_t position = 0;  // absolute file position of the first element, valid when fits
};

// One shape number as an unsigned element factor. Non-integral values count by their whole part; a value
// that no real file can hold (negative, NaN, beyond 64 bits) is reported as unusable.
bool dimensionFactor(double v, std::uint64_t& out) noexcept {
    if (!(v > -1.0)) // negative dimensions (and NaN) describe no data a file can hold
        return false;
    if (v >= 18446744073709551616.0)
        return false;
    out = v < 1.0 ? 0 : static_cast<std::uint64_t>(v);
    return true;
}

// The entry's shape, element count and place, checked against a data area of `dataSize` bytes at `base`.
EntryPlan planEntry(const JsonValue& entry, std::uint64_t base, std::uint64_t dataSize) {
    EntryPlan p;
    const auto& dims = entry.itemsOf("shape");
    p.shape.reserve(dims.size());
    bool zero = false;
    bool usable = true;
    std::uint64_t count = 1;
    for (const JsonValue& d : dims) {
        p.shape.push_back(truncateToInt32(d.number, 0));
        std::uint64_t f = 0;
        if (!dimensionFactor(d.number, f)) {
            usable = false;
            continue;
        }
        if (f == 0) {
            zero = true;
            continue;
        }
        if (count > std::numeric_limits<std::uint64_t>::max() / f)
            usable = false;
        else
            count *= f;
    }
    if (const JsonValue* dt = entry.find("dtype", JsonKind::String))
        p.half = dt->text == "f16";
    if (zero) { // no elements: nothing is read, wherever the offset points
        p.count = 0;
        p.position = base;
        return p;
    }
    const std::uint64_t elementSize = p.half ? 2 : 4;
    double offset = 0.0;
    if (const JsonValue* o = entry.find("offset", JsonKind::Number))
        offset = std::trunc(o->number);
    // Offsets count from the end of the header; one before it, or past the data area, cannot hold the data.
    if (!usable || !(offset >= 0.0) || offset >= 9223372036854775808.0 || count > dataSize / elementSize) {
        p.fits = false;
        return p;
    }
    const auto off = static_cast<std::uint64_t>(offset);
    const std::uint64_t bytes = count * elementSize;
    if (off > dataSize || bytes > dataSize - off) {
        p.fits = false;
        return p;
    }
    p.count = count;
    p.position = base + off;
    return p;
}

} // namespace

float halfToFloat(std::uint16_t h) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1Fu;
    std::uint32_t mantissa = h & 0x3FFu;
    std::uint32_t bits = 0;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (mantissa << 13); // infinity, or NaN with its payload on top
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal: shift the leading one up into the implicit bit, lowering the exponent as we go.
        std::uint32_t e = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
    }
    return std::bit_cast<float>(bits);
}

bool WeightFile::load(const std::string& path, std::string& err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = "cannot open " + path;
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff endPos = in.tellg();
    in.seekg(0, std::ios::beg);
    if (endPos < 0 || !in) {
        err = "cannot open " + path;
        return false;
    }
    const auto fileSize = static_cast<std::uint64_t>(endPos);

    char magic[8] = {};
    in.read(magic, 8);
    if (in.gcount() != 8 || std::memcmp(magic, kMagic, 8) != 0) {
        err = path + " is not a QUILLMORA voice file";
        return false;
    }

    unsigned char lengthBytes[4] = {};
    in.read(reinterpret_cast<char*>(lengthBytes), 4);
    std::uint32_t headerLength = 0;
    if (in.gcount() == 4)
        headerLength = static_cast<std::uint32_t>(lengthBytes[0]) | (static_cast<std::uint32_t>(lengthBytes[1]) << 8) |
                       (static_cast<std::uint32_t>(lengthBytes[2]) << 16) |
                       (static_cast<std::uint32_t>(lengthBytes[3]) << 24);
    // A header longer than the rest of the file is refused before its buffer is made.
    if (!in || headerLength > fileSize - 12) {
        err = path + ": truncated header";
        return false;
    }
    std::string header(headerLength, '\0');
    in.read(header.data(), static_cast<std::streamsize>(headerLength));
    if (!in) {
        err = path + ": truncated header";
        return false;
    }

    JsonValue root;
    if (!JsonParser::parse(header, root, err))
        return false;

    const std::uint64_t base = 12 + static_cast<std::uint64_t>(headerLength);
    const std::uint64_t dataSize = fileSize - base;

    if (const JsonValue* m = root.find("meta"))
        meta = *m;

    const JsonValue* list = root.find("tensors", JsonKind::Array);
    if (list == nullptr) {
        err = path + ": no tensor list";
        return false;
    }

    std::vector<std::uint16_t> staging;
    // Entries may share bytes, and our own STUDIO encoder does (its layers read a few seeded blocks, about
    // 33 times the file in memory); many more entries over one block are an attack, not a network.
    const std::uint64_t budget = kMaxSharing * dataSize;
    std::uint64_t taken = 0;
    for (const JsonValue& entry : list->items) {
        std::string name;
        if (const JsonValue* n = entry.find("name", JsonKind::String))
            name = n->text;
        const EntryPlan plan = planEntry(entry, base, dataSize);
        if (!plan.fits) {
            err = path + ": truncated tensor " + name;
            return false;
        }
        const std::uint64_t bytes = plan.count * sizeof(float); // count fits the data area: no overflow
        if (bytes > budget - taken) {
            err = path + ": tensor " + name + " shares data past " + std::to_string(kMaxSharing) +
                  " times the file's data area";
            return false;
        }
        taken += bytes;
        Tensor t;
        t.shape = plan.shape;
        try {
            t.data.resize(plan.count);
            if (plan.half)
                staging.resize(plan.count);
        } catch (const std::bad_alloc&) {
            // Every byte is in the file, but the memory is not there (many entries may share one block).
            err = path + ": not enough memory for tensor " + name;
            return false;
        }
        if (plan.count > 0) {
            in.clear();
            in.seekg(static_cast<std::streamoff>(plan.position), std::ios::beg);
            if (plan.half)
                in.read(reinterpret_cast<char*>(staging.data()), static_cast<std::streamsize>(plan.count * 2));
            else
                in.read(reinterpret_cast<char*>(t.data.data()), static_cast<std::streamsize>(plan.count * 4));
            if (!in) {
                err = path + ": truncated tensor " + name;
                return false;
            }
            if (plan.half)
                for (std::uint64_t i = 0; i < plan.count; ++i)
                    t.data[i] = halfToFloat(staging[i]);
        }
        tensors.insert_or_assign(std::move(name), std::move(t));
    }
    return true;
}

const Tensor& WeightFile::get(const std::string& name) const {
    const auto it = tensors.find(name);
    if (it == tensors.end())
        throw std::runtime_error("missing weight " + name);
    return it->second;
}

} // namespace quillmora::studio
